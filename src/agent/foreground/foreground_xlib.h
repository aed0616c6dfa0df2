#pragma once
// The foreground on an X display: the window manager's active window (_NET_ACTIVE_WINDOW) or,
// without one, the input focus walked up to its top-level window; its program from _NET_WM_PID,
// and its window class (WM_CLASS) beside it for a sandboxed program, whose _NET_WM_PID is a
// process number of its sandbox.
// Brought forward by the window manager's activation request where one runs and supports it,
// by raising the window and giving it the focus otherwise. The calls come from the X11 binding
// (agent/desktop/x11_calls.h).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/desktop/x11_calls.h"
#include "agent/desktop/x11_display.h"
#include "agent/foreground/foreground.h"

namespace velanto {

// Binds libX11 (agent/desktop/x11_calls.h). Throws ForegroundError naming the package when it
// does not load. Any thread.
X11Calls load_xlib_window_api();

// The executable name of a process of this machine; empty when it cannot be told.
std::string process_program(long pid);

class XlibForeground final : public ForegroundApps {
public:
    using ProgramOf = std::function<std::string(long pid)>;
    // `load_api` runs at the first query (again after a failure); `display_name` absent when the
    // environment has none.
    XlibForeground(std::function<X11Calls()> load_api, std::optional<std::string> display_name,
                   ProgramOf program_of);
    ~XlibForeground() override = default;
    XlibForeground(const XlibForeground&) = delete;
    XlibForeground& operator=(const XlibForeground&) = delete;

    // Any thread: queries are serialised on the one connection.
    std::string front_program() override;
    FrontWindow front_window() override;
    bool bring_forward(const std::string& target) override;
    std::vector<std::string> visible_programs() override;
    void prepare() override;

private:
    struct Client {
        XWindow window;
        FrontWindow names;
    };
    void connect_locked();
    void check_connection_locked();
    XAtom atom_locked(const char* name);
    std::optional<std::vector<unsigned long>> property_locked(XWindow window, const char* name, XAtom type);
    bool window_manager_locked();
    XWindow active_window_locked();
    std::vector<XWindow> children_locked(XWindow window);  // bottom to top
    std::vector<std::string> classes_locked(XWindow window);
    // The names of the client window at or under `window`: the first `depth` levels down that
    // carries _NET_WM_PID or WM_CLASS.
    FrontWindow names_of_window_locked(XWindow window, int depth);
    std::vector<Client> clients_locked();

    const std::function<X11Calls()> load_api_;
    const std::optional<std::string> display_name_;
    const ProgramOf program_of_;
    std::mutex mutex_;
    std::optional<X11Calls> api_;
    std::unique_ptr<X11Display> connection_;
    void* display_ = nullptr;  // connection_'s, for the calls
    XWindow root_ = 0;
    std::map<std::string, XAtom> atoms_;
};

}  // namespace velanto
