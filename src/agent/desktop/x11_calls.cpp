/*
 * Fills the X11Calls table from libX11 and, in a separate step, from libXtst, so that a machine
 * without libXtst can still use the window calls. bind_x11() comes first and leaves the two XTest
 * entries null; bind_xtest() completes the same table.
 */
#include "agent/desktop/x11_calls.h"

#include "agent/system/environment.h"
#include "agent/system/runtimelib.h"

namespace velanto {

namespace {

template <typename T>
T bound(void* symbol) {
    return reinterpret_cast<T>(symbol);
}

}  // namespace

std::optional<X11Calls> bind_x11(const std::string& path) {
    // The names' order must match the indexes below, and the initializers the order of X11Calls'
    // members.
    const auto x = load_symbols(
        path, {"XOpenDisplay", "XCloseDisplay", "XFlush", "XSync", "XFree", "XKeysymToKeycode", "XDefaultRootWindow",
               "XInternAtom", "XGetWindowProperty", "XGetInputFocus", "XQueryTree", "XGetWindowAttributes",
               "XSendEvent", "XSetInputFocus", "XRaiseWindow", "XSetErrorHandler"});
    if (!x) return std::nullopt;
    // Optional, and taken as a pair: where the exit handler is missing, the plain I/O error
    // handler is left null as well, since returning from it without an exit handler would still
    // end the process.
    const auto io = load_symbols(path, {"XSetIOErrorHandler", "XSetIOErrorExitHandler"});
    const auto& s = *x;
    return X11Calls{
        bound<decltype(X11Calls::open_display)>(s[0]),
        bound<decltype(X11Calls::close_display)>(s[1]),
        bound<decltype(X11Calls::flush)>(s[2]),
        bound<decltype(X11Calls::sync)>(s[3]),
        bound<decltype(X11Calls::free)>(s[4]),
        bound<decltype(X11Calls::keysym_to_keycode)>(s[5]),
        bound<decltype(X11Calls::default_root_window)>(s[6]),
        bound<decltype(X11Calls::intern_atom)>(s[7]),
        bound<decltype(X11Calls::get_window_property)>(s[8]),
        bound<decltype(X11Calls::get_input_focus)>(s[9]),
        bound<decltype(X11Calls::query_tree)>(s[10]),
        bound<decltype(X11Calls::get_window_attributes)>(s[11]),
        bound<decltype(X11Calls::send_event)>(s[12]),
        bound<decltype(X11Calls::set_input_focus)>(s[13]),
        bound<decltype(X11Calls::raise_window)>(s[14]),
        bound<decltype(X11Calls::set_error_handler)>(s[15]),
        io ? bound<decltype(X11Calls::set_io_error_handler)>((*io)[0]) : nullptr,
        io ? bound<decltype(X11Calls::set_io_error_exit_handler)>((*io)[1]) : nullptr,
        nullptr,
        nullptr,
    };
}

bool bind_xtest(X11Calls& calls, const std::string& path) {
    // Both symbols are resolved before either is stored, so a failure cannot leave the table half
    // filled.
    const auto xtst = load_symbols(path, {"XTestQueryExtension", "XTestFakeKeyEvent"});
    if (!xtst) return false;
    calls.query_extension = bound<decltype(X11Calls::query_extension)>((*xtst)[0]);
    calls.fake_key_event = bound<decltype(X11Calls::fake_key_event)>((*xtst)[1]);
    return true;
}

std::optional<std::string> environment_display() {
    std::string display = environment_variable("DISPLAY");
    if (display.empty()) return std::nullopt;
    return display;
}

}  // namespace velanto
