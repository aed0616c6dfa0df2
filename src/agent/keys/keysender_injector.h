#pragma once
// What one system offers the key sender. One implementation per system; the key sender's
// factory picks it.

#include "agent/keys/key_chord.h"

namespace velanto {

class KeyInjector {
public:
    virtual ~KeyInjector() = default;
    // Presses the chord's modifiers, presses and releases its key, and releases the modifiers in
    // reverse order, in the foreground application. Any thread; throws on failure, and releases
    // every modifier it pressed before it throws.
    virtual void send_chord(const KeyChord& chord) = 0;
    // Gets ready to press (connects where a press needs a connection), so that the first press
    // does not pay for it; a failure is left for the press to report. Any thread.
    virtual void prepare() {}
    // Whether the system lets this process inject keys at all. Throws AccessibilityCheckError
    // when that cannot be tested. UI thread.
    virtual bool may_inject() { return true; }
};

}  // namespace velanto
