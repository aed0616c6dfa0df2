#pragma once
// What one system offers the key sender. One implementation per system; the key sender's
// factory picks it.

namespace velanto {

class KeyInjector {
public:
    virtual ~KeyInjector() = default;
    // Presses and releases Space in the foreground application. Any thread; throws on failure.
    virtual void send_space() = 0;
    // Gets ready to press (connects where a press needs a connection), so that the first press
    // does not pay for it; a failure is left for the press to report. Any thread.
    virtual void prepare() {}
    // Whether the system lets this process inject keys at all. Throws AccessibilityCheckError
    // when that cannot be tested. UI thread.
    virtual bool may_inject() { return true; }
};

}  // namespace velanto
