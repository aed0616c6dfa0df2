#pragma once
// The X11 binding: libX11's calls that the key injector and the foreground make, and libXtst's
// two, bound at run time so that the core, the probe and the tests start on machines without
// them. Tests fill the table with stand-ins for what a real server cannot be made to do. No X
// headers here: the core builds without them (the X tests check the records against them).

#include <optional>
#include <string>

namespace velanto {

inline constexpr char LIBX11_PATH[] = "libX11.so.6";
inline constexpr char LIBXTST_PATH[] = "libXtst.so.6";

using XWindow = unsigned long;
using XAtom = unsigned long;

// Xlib's XWindowAttributes, field for field.
struct XWindowAttributesRecord {
    int x, y, width, height, border_width, depth;
    void* visual;
    XWindow root;
    int window_class, bit_gravity, win_gravity, backing_store;
    unsigned long backing_planes, backing_pixel;
    int save_under;
    unsigned long colormap;
    int map_installed;
    int map_state;
    long all_event_masks, your_event_mask, do_not_propagate_mask;
    int override_redirect;
    void* screen;
};
inline constexpr int X_IS_VIEWABLE = 2;  // map_state IsViewable

// Xlib's XClientMessageEvent inside the XEvent union.
struct XClientMessageRecord {
    int type;
    unsigned long serial;
    int send_event;
    void* display;
    XWindow window;
    XAtom message_type;
    int format;
    long data[5];
};
union XEventRecord {
    XClientMessageRecord client;
    long pad[24];
};
inline constexpr int X_CLIENT_MESSAGE = 33;

// The calls with their prototypes; a Display* is an opaque pointer here. A call a stand-in
// table leaves out is null.
struct X11Calls {
    void* (*open_display)(const char* name) = nullptr;
    int (*close_display)(void* display) = nullptr;
    int (*flush)(void* display) = nullptr;
    int (*sync)(void* display, int discard) = nullptr;
    int (*free)(void* data) = nullptr;
    unsigned char (*keysym_to_keycode)(void* display, unsigned long keysym) = nullptr;
    XWindow (*default_root_window)(void* display) = nullptr;
    XAtom (*intern_atom)(void* display, const char* name, int only_if_exists) = nullptr;
    int (*get_window_property)(void* display, XWindow window, XAtom property, long offset, long length,
                               int remove, XAtom req_type, XAtom* actual_type, int* actual_format,
                               unsigned long* items, unsigned long* bytes_after, unsigned char** data) = nullptr;
    int (*get_input_focus)(void* display, XWindow* focus, int* revert_to) = nullptr;
    int (*query_tree)(void* display, XWindow window, XWindow* root, XWindow* parent, XWindow** children,
                      unsigned int* count) = nullptr;
    int (*get_window_attributes)(void* display, XWindow window, XWindowAttributesRecord* attributes) = nullptr;
    int (*send_event)(void* display, XWindow window, int propagate, long event_mask, XEventRecord* event) = nullptr;
    int (*set_input_focus)(void* display, XWindow window, int revert_to, unsigned long time) = nullptr;
    int (*raise_window)(void* display, XWindow window) = nullptr;
    // XSetErrorHandler, XSetIOErrorHandler and XSetIOErrorExitHandler: only X11Display calls
    // them (x11_display.h). The last two are null when libX11 is older than 1.7; without them a
    // lost connection ends the whole process inside the call that notices it.
    using ErrorHandler = int (*)(void* display, void* error);
    ErrorHandler (*set_error_handler)(ErrorHandler handler) = nullptr;
    using IOErrorHandler = int (*)(void* display);
    IOErrorHandler (*set_io_error_handler)(IOErrorHandler handler) = nullptr;
    void (*set_io_error_exit_handler)(void* display, void (*handler)(void* display, void* data), void* data) = nullptr;
    // libXtst's, null until bind_xtest() adds them.
    int (*query_extension)(void* display, int* event_base, int* error_base, int* major, int* minor) = nullptr;
    int (*fake_key_event)(void* display, unsigned int keycode, int is_press, unsigned long delay) = nullptr;
};

// libX11's calls, libXtst's left null. Empty when the library does not load or lacks a call.
// Never throws; any thread.
std::optional<X11Calls> bind_x11(const std::string& path = LIBX11_PATH);

// Adds libXtst's calls to `calls`; false (and `calls` unchanged) when the library does not load
// or lacks one. Never throws; any thread.
bool bind_xtest(X11Calls& calls, const std::string& path = LIBXTST_PATH);

// The DISPLAY of this process's environment, absent when unset or empty. Any thread.
std::optional<std::string> environment_display();

}  // namespace velanto
