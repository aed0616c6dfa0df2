#pragma once
// The one thing the engine asks of a key sender: press and release a key now, with its
// modifiers held around it.

#include "agent/keys/key_chord.h"

namespace velanto {

class KeyPresser {
public:
    virtual ~KeyPresser() = default;
    // Called on a fire thread. Throws on failure; the exception's what() is the text the
    // receipt reports (an empty text means the failure has none). No modifier stays held
    // after it returns or throws.
    virtual void press(const KeyChord& chord) = 0;
};

}  // namespace velanto
