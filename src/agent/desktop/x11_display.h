#pragma once
// A connection to an X display that is ours. Xlib's error handlers are one each for the
// process, and both default to ending it: the first display opened here installs one handler
// of each kind for the whole process, which keeps the errors of our displays (counted: a window
// that vanished between two requests) and their lost server (flagged: a logout, a restart) from
// ending the process, and hands every other display to the handler that was there before. The
// key injector and the foreground each own one of these; they share the one chain.

#include <atomic>
#include <memory>
#include <string>

#include "agent/desktop/x11_calls.h"

namespace velanto {

class X11Display {
public:
    // Opens `name` through `calls`; null when the server cannot be reached. Any thread.
    static std::unique_ptr<X11Display> open(const X11Calls& calls, const std::string& name);
    // Closes the connection; its errors go to the handlers before ours again. Any thread, once
    // no other call on the display runs.
    ~X11Display();
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    // The Display* for the calls. Any thread.
    void* get() const { return display_; }
    // Whether Xlib found the server gone inside a call on this display since the last ask;
    // the display is of no use then and its owner drops it. The thread that made the call.
    bool lost() { return lost_.exchange(false); }
    // The protocol errors seen on this display so far. Any thread.
    int errors() const;

private:
    X11Display(void* display, int (*close)(void*)) : display_(display), close_(close) {}
    static void on_connection_lost(void* display, void* self);

    void* const display_;
    int (*const close_)(void* display);
    std::atomic<bool> lost_{false};  // set by Xlib inside a call on display_ that found it gone
};

}  // namespace velanto
