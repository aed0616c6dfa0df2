#pragma once
// The foreground on an X display: the window manager's active window (_NET_ACTIVE_WINDOW) or,
// without one, the input focus walked up to its top-level window; its program from _NET_WM_PID.
// Brought forward by the window manager's activation request where one runs and supports it,
// by raising the window and giving it the focus otherwise. libX11 is bound at run time and its
// calls reached through XlibWindowApi; no X headers here, so the core builds without them.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/foreground/foreground.h"

namespace velanto {

using XWindow = unsigned long;
using XAtom = unsigned long;

// Xlib's XWindowAttributes, field for field (the X tests check it against <X11/Xlib.h>).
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

struct XlibWindowApi {
    void* (*open_display)(const char* name);
    int (*close_display)(void* display);
    XWindow (*default_root_window)(void* display);
    XAtom (*intern_atom)(void* display, const char* name, int only_if_exists);
    int (*get_window_property)(void* display, XWindow window, XAtom property, long offset, long length,
                               int remove, XAtom req_type, XAtom* actual_type, int* actual_format,
                               unsigned long* items, unsigned long* bytes_after, unsigned char** data);
    int (*free)(void* data);
    int (*get_input_focus)(void* display, XWindow* focus, int* revert_to);
    int (*query_tree)(void* display, XWindow window, XWindow* root, XWindow* parent, XWindow** children,
                      unsigned int* count);
    int (*get_window_attributes)(void* display, XWindow window, XWindowAttributesRecord* attributes);
    int (*send_event)(void* display, XWindow window, int propagate, long event_mask, XEventRecord* event);
    int (*set_input_focus)(void* display, XWindow window, int revert_to, unsigned long time);
    int (*raise_window)(void* display, XWindow window);
    int (*sync)(void* display, int discard);
    // XSetErrorHandler: a window that goes away between two requests must not end the process.
    using ErrorHandler = int (*)(void* display, void* error);
    ErrorHandler (*set_error_handler)(ErrorHandler handler);
    // XSetIOErrorHandler and XSetIOErrorExitHandler, both null when libX11 is older than 1.7.
    using IOErrorHandler = int (*)(void* display);
    IOErrorHandler (*set_io_error_handler)(IOErrorHandler handler);
    void (*set_io_error_exit_handler)(void* display, void (*handler)(void* display, void* data), void* data);
};

// Binds the calls from libX11. Throws ForegroundError naming the package when it does not load.
XlibWindowApi load_xlib_window_api();

// The executable name of a process of this machine; empty when it cannot be told.
std::string process_program(long pid);

class XlibForeground final : public ForegroundApps {
public:
    using ProgramOf = std::function<std::string(long pid)>;
    // `load_api` runs at the first query (again after a failure); `display_name` absent when the
    // environment has none.
    XlibForeground(std::function<XlibWindowApi()> load_api, std::optional<std::string> display_name,
                   ProgramOf program_of);
    ~XlibForeground() override;
    XlibForeground(const XlibForeground&) = delete;
    XlibForeground& operator=(const XlibForeground&) = delete;

    // Any thread: queries are serialised on the one connection.
    std::string front_program() override;
    bool bring_forward(const std::string& target) override;
    std::vector<std::string> visible_programs() override;
    void prepare() override;

private:
    struct Client {
        XWindow window;
        std::string program;
    };
    void connect_locked();
    void check_connection_locked();
    XAtom atom_locked(const char* name);
    std::optional<std::vector<unsigned long>> property_locked(XWindow window, const char* name, XAtom type);
    bool window_manager_locked();
    XWindow active_window_locked();
    std::vector<XWindow> children_locked(XWindow window);  // bottom to top
    std::string program_of_window_locked(XWindow window, int depth);
    std::vector<Client> clients_locked();
    static void on_connection_lost(void* display, void* self);

    const std::function<XlibWindowApi()> load_api_;
    const std::optional<std::string> display_name_;
    const ProgramOf program_of_;
    std::mutex mutex_;
    std::optional<XlibWindowApi> api_;
    void* display_ = nullptr;
    XWindow root_ = 0;
    std::map<std::string, XAtom> atoms_;
    bool lost_ = false;  // set by Xlib inside a call on display_ that found it gone
};

}  // namespace velanto
