#pragma once
// What one system offers the key sender. One implementation per system; the key sender's
// factory picks it.

namespace velanto {

class KeyInjector {
public:
    virtual ~KeyInjector() = default;
    // Presses and releases Space in the foreground application. Any thread; throws on failure.
    virtual void send_space() = 0;
    // Whether the system lets this process inject keys at all. Throws AccessibilityCheckError
    // when that cannot be tested. UI thread.
    virtual bool may_inject() { return true; }
};

}  // namespace velanto
