#pragma once
// The one thing the engine asks of a key sender: press and release Space now.

namespace velanto {

class KeyPresser {
public:
    virtual ~KeyPresser() = default;
    // Called on a fire thread. Throws on failure; the exception's what() is the text the
    // receipt reports (an empty text means the failure has none).
    virtual void press_space() = 0;
};

}  // namespace velanto
