#pragma once
// Pressing keys on Linux: XTest fake key events on the X display, which reach X11 sessions and
// X applications under XWayland (never a native Wayland window). The calls come from the X11
// binding (agent/desktop/x11_calls.h), which tests fill with stand-ins for what a real server
// cannot be made to do.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/desktop/x11_calls.h"
#include "agent/desktop/x11_display.h"
#include "agent/keys/keysender_injector.h"

namespace velanto {

inline constexpr unsigned long SPACE_KEYSYM = 0x20;  // XK_space

// Binds libX11 and libXtst (agent/desktop/x11_calls.h). Throws KeySendError naming the library
// and the package that brings it when either does not load or lacks a call. Any thread.
X11Calls load_xtest_api(const std::string& x11_path = LIBX11_PATH,
                        const std::string& xtst_path = LIBXTST_PATH);

class XTestKeyInjector final : public KeyInjector {
public:
    // `load_api` runs on the first press (again after a failure); `display_name` is the
    // DISPLAY to connect to, absent when the environment has none.
    XTestKeyInjector(std::function<X11Calls()> load_api, std::optional<std::string> display_name);
    ~XTestKeyInjector() override = default;
    XTestKeyInjector(const XTestKeyInjector&) = delete;
    XTestKeyInjector& operator=(const XTestKeyInjector&) = delete;

    // The modifiers down, the key down and up, the modifiers up in reverse, handed to the server
    // in one flush; when an event is refused midway, the modifiers already down are released
    // before the press fails. Every key code is looked up before the first event, so a key the
    // keyboard map lacks presses nothing. The display is opened on the first press and kept; a failed opening is tried again on the next press, and a lost
    // connection fails the press that noticed it and is opened anew by the next. Any thread:
    // presses are serialised, so two fire threads never interleave their events.
    void send_chord(const KeyChord& chord) override;
    // Opens the display now; a failure is reported by the next press. Any thread.
    void prepare() override;

private:
    void connect_locked();
    // The key code of `codes` on the display's map; throws KeySendError naming the key when none.
    unsigned int keycode_locked(const KeyCodes& codes);
    // Releases the first `count` modifiers of `codes` in reverse order and flushes.
    void release_locked(const unsigned int* codes, int count);

    const std::function<X11Calls()> load_api_;
    const std::optional<std::string> display_name_;
    std::mutex mutex_;
    std::optional<X11Calls> api_;
    std::unique_ptr<X11Display> display_;
    unsigned int space_keycode_ = 0;
};

}  // namespace velanto
