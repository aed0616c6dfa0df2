#pragma once
// Pressing Space on Linux: XTest fake key events on the X display, which reach X11 sessions and
// X applications under XWayland (never a native Wayland window). libX11 and libXtst are bound at
// run time, so the core, the probe and the tests start on machines without them. The calls are
// reached through XTestApi, which tests fill with stand-ins for what a real server cannot be made
// to do. No X headers here: the core builds without them.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "agent/keys/keysender_injector.h"

namespace velanto {

inline constexpr char LIBX11_PATH[] = "libX11.so.6";
inline constexpr char LIBXTST_PATH[] = "libXtst.so.6";
inline constexpr unsigned long SPACE_KEYSYM = 0x20;  // XK_space

// The libX11/libXtst calls with their prototypes; a Display* is an opaque pointer here.
struct XTestApi {
    void* (*open_display)(const char* name);
    int (*close_display)(void* display);
    unsigned char (*keysym_to_keycode)(void* display, unsigned long keysym);
    int (*flush)(void* display);
    int (*query_extension)(void* display, int* event_base, int* error_base, int* major, int* minor);
    int (*fake_key_event)(void* display, unsigned int keycode, int is_press, unsigned long delay);
    // XSetIOErrorHandler and XSetIOErrorExitHandler, both null when libX11 is older than 1.7.
    // Without them a lost connection ends the whole process inside the call that notices it.
    using IOErrorHandler = int (*)(void* display);
    IOErrorHandler (*set_io_error_handler)(IOErrorHandler handler);
    void (*set_io_error_exit_handler)(void* display, void (*handler)(void* display, void* data), void* data);
};

// Binds the calls from the two libraries. Throws KeySendError naming the library and the
// package that brings it when either does not load or lacks a call.
XTestApi load_xtest_api(const std::string& x11_path = LIBX11_PATH,
                        const std::string& xtst_path = LIBXTST_PATH);

class XTestKeyInjector final : public KeyInjector {
public:
    // `load_api` runs on the first press (again after a failure); `display_name` is the
    // DISPLAY to connect to, absent when the environment has none.
    XTestKeyInjector(std::function<XTestApi()> load_api, std::optional<std::string> display_name);
    ~XTestKeyInjector() override;
    XTestKeyInjector(const XTestKeyInjector&) = delete;
    XTestKeyInjector& operator=(const XTestKeyInjector&) = delete;

    // The modifiers down, the key down and up, the modifiers up in reverse, handed to the server
    // in one flush; when an event is refused midway, the modifiers already down are released
    // before the press fails. Every key code is looked up before the first event, so a key the
    // keyboard map lacks presses nothing. The display is opened on the first press and kept; a failed opening is tried again on the next press, and a lost
    // connection fails the press that noticed it and is opened anew by the next. Any thread:
    // presses are serialised, so two fire threads never interleave their events.
    void send_chord(const KeyChord& chord) override;
    // Opens the display now; a failure is reported by the next press.
    void prepare() override;

    // The key code that carries Space on the display's keyboard map (opens the display as a
    // press would). Any thread.
    unsigned int space_keycode();

private:
    void connect_locked();
    // The key code of `codes` on the display's map; throws KeySendError naming the key when none.
    unsigned int keycode_locked(const KeyCodes& codes);
    // Releases the first `count` modifiers of `codes` in reverse order and flushes.
    void release_locked(const unsigned int* codes, int count);
    static void on_connection_lost(void* display, void* self);

    const std::function<XTestApi()> load_api_;
    const std::optional<std::string> display_name_;
    std::mutex mutex_;
    std::optional<XTestApi> api_;
    void* display_ = nullptr;
    unsigned int space_keycode_ = 0;
    std::atomic<bool> lost_{false};  // set by Xlib inside a call on display_ that found it gone
};

// The DISPLAY of this process's environment, absent when unset or empty.
std::optional<std::string> environment_display();

}  // namespace velanto
