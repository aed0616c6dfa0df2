/*
 * Finds and switches the front window over one X connection, which is opened at the first query
 * and shared under a mutex. A query connects, reads window properties and the window tree, then
 * checks that the connection survived before it gives its result, since a lost connection would
 * otherwise look like missing windows. Where a living window manager supports activation, its
 * properties are used; otherwise the focus and the root's children stand in for them. A window is
 * named by its process and its class, searched for down through the frames around it. Methods
 * ending in _locked expect the mutex to be held.
 */
#include "agent/foreground/foreground_xlib.h"

#include <algorithm>
#include <utility>

namespace velanto {

namespace {

constexpr XAtom ATOM_TYPE = 4;       // XA_ATOM
constexpr XAtom CARDINAL_TYPE = 6;   // XA_CARDINAL
constexpr XAtom STRING_TYPE = 31;    // XA_STRING
constexpr XAtom WINDOW_TYPE = 33;    // XA_WINDOW
constexpr int REVERT_TO_PARENT = 2;  // RevertToParent
constexpr long SUBSTRUCTURE_MASKS = (1L << 19) | (1L << 20);  // SubstructureNotify | SubstructureRedirect
constexpr long ACTIVATION_BY_TOOL = 2;  // a pager or tool acting for the user: not focus stealing
constexpr int SEARCH_DEPTH = 2;         // a window manager's frame holds the client one or two down
// Counted in 32-bit units, so one read brings up to 4096 atoms or windows, or 16384 bytes of text.
constexpr long PROPERTY_WORDS = 4096;

std::string quoted(const std::string& display) { return "「" + display + "」"; }

}  // namespace

X11Calls load_xlib_window_api() {
    const auto calls = bind_x11(LIBX11_PATH);
    if (!calls) throw ForegroundError(std::string("无法加载 ") + LIBX11_PATH + "，无法查询前台程序。请安装 libX11（Debian/Ubuntu 软件包 libx11-6）");
    return *calls;
}

XlibForeground::XlibForeground(std::function<X11Calls()> load_api, std::optional<std::string> display_name,
                               ProgramOf program_of)
    : load_api_(std::move(load_api)), display_name_(std::move(display_name)), program_of_(std::move(program_of)) {}

// display_ doubles as the sign of being connected. It is set only once the connection is open, so
// a failure before that leaves the next query to try again; a library already loaded is kept.
void XlibForeground::connect_locked() {
    if (display_) return;
    if (!display_name_) throw ForegroundError("未设置 DISPLAY，没有可用的 X 显示，无法查询前台程序");
    if (!api_) api_ = load_api_();
    connection_ = X11Display::open(*api_, *display_name_);
    if (!connection_) throw ForegroundError("无法连接 X 显示" + quoted(*display_name_) + "，无法查询前台程序");
    display_ = connection_->get();
    root_ = api_->default_root_window(display_);
}

// Call after the X calls of a query and before using their results. The atoms go with the
// connection because a restarted server may number them differently. With display_ null, the next
// query reconnects.
void XlibForeground::check_connection_locked() {
    if (!connection_->lost()) return;
    connection_.reset();
    display_ = nullptr;
    atoms_.clear();
    throw ForegroundError("与 X 显示" + quoted(*display_name_) + "的连接已断开；下次查询时重新连接");
}

XAtom XlibForeground::atom_locked(const char* name) {
    // Atoms live as long as the server: one round trip per name and connection.
    const auto known = atoms_.find(name);
    if (known != atoms_.end()) return known->second;
    // The last argument, 0, has the server create an atom that does not exist yet, so the name
    // gets a usable number even if no program has used it.
    const XAtom atom = api_->intern_atom(display_, name, 0);
    atoms_.emplace(name, atom);
    return atom;
}

// Reads a property made of 32-bit items. No value means that it is absent, unreadable or of
// another type; a present property without items gives an empty vector, so callers test for both
// before calling front().
std::optional<std::vector<unsigned long>> XlibForeground::property_locked(XWindow window, const char* name,
                                                                          XAtom type) {
    const XAtom atom = atom_locked(name);
    XAtom actual_type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = api_->get_window_property(display_, window, atom, 0, PROPERTY_WORDS, 0, type, &actual_type,
                                                 &format, &items, &after, &data);
    std::optional<std::vector<unsigned long>> values;
    // Format 32 arrives as longs, whatever the long's size.
    if (status == 0 && actual_type == type && format == 32 && data) {
        const auto* words = reinterpret_cast<const unsigned long*>(data);
        values.emplace(words, words + items);
    }
    // The library allocated the data, so it is freed whether or not the checks above accepted it.
    if (data) api_->free(data);
    return values;
}

bool XlibForeground::window_manager_locked() {
    // A window manager that died leaves its properties behind: its check window must still name itself.
    const auto check = property_locked(root_, "_NET_SUPPORTING_WM_CHECK", WINDOW_TYPE);
    if (!check || check->empty()) return false;
    const auto own = property_locked(check->front(), "_NET_SUPPORTING_WM_CHECK", WINDOW_TYPE);
    if (!own || own->empty() || own->front() != check->front()) return false;
    // A living window manager that does not list _NET_ACTIVE_WINDOW is treated as none, because
    // both reading the active window and asking for activation depend on it.
    const auto supported = property_locked(root_, "_NET_SUPPORTED", ATOM_TYPE);
    const XAtom active = atom_locked("_NET_ACTIVE_WINDOW");
    return supported && std::find(supported->begin(), supported->end(), active) != supported->end();
}

// Returns 0 when no window is active. With a usable window manager its answer is final: the input
// focus is not consulted, even if the property is empty.
XWindow XlibForeground::active_window_locked() {
    if (window_manager_locked()) {
        const auto active = property_locked(root_, "_NET_ACTIVE_WINDOW", WINDOW_TYPE);
        return active && !active->empty() ? active->front() : 0;
    }
    XWindow window = 0;
    int revert = 0;
    api_->get_input_focus(display_, &window, &revert);
    if (window <= 1) return 0;  // None or PointerRoot: no window holds the focus
    // Up to the top-level window, the root's child.
    for (;;) {
        XWindow root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        const int ok = api_->query_tree(display_, window, &root, &parent, &children, &count);
        if (children) api_->free(children);
        // With the focus on 0x30 inside 0x20 inside the root, the first pass moves to 0x20 and the
        // second returns it. A parent of 0 means the window is itself a root. If the tree query
        // fails, the last window reached is the answer.
        if (!ok || parent == 0 || parent == root_) return window;
        window = parent;
    }
}

std::vector<XWindow> XlibForeground::children_locked(XWindow window) {
    XWindow root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    std::vector<XWindow> out;
    if (api_->query_tree(display_, window, &root, &parent, &children, &count) && children)
        out.assign(children, children + count);
    if (children) api_->free(children);
    return out;
}

std::vector<std::string> XlibForeground::classes_locked(XWindow window) {
    XAtom actual_type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<std::string> classes;
    const int status = api_->get_window_property(display_, window, atom_locked("WM_CLASS"), 0, PROPERTY_WORDS, 0,
                                                 STRING_TYPE, &actual_type, &format, &items, &after, &data);
    // res_name and res_class, each ended by a NUL.
    if (status == 0 && actual_type == STRING_TYPE && format == 8 && data) {
        const std::string text(reinterpret_cast<const char*>(data), items);
        for (std::size_t from = 0; from < text.size();) {
            // For xterm NUL XTerm NUL, 12 characters, the ends are 5 and 11, and the next start,
            // 12, stops the loop. If the last NUL is missing, min takes the end of the text
            // instead. Empty names are skipped.
            const std::size_t end = std::min(text.find('\0', from), text.size());
            if (end > from) classes.push_back(text.substr(from, end - from));
            from = end + 1;
        }
    }
    if (data) api_->free(data);
    return classes;
}

// Depth 0 looks at the window alone; depth 2 also reaches its children and grandchildren.
FrontWindow XlibForeground::names_of_window_locked(XWindow window, int depth) {
    FrontWindow names;
    names.classes = classes_locked(window);
    const auto pid = property_locked(window, "_NET_WM_PID", CARDINAL_TYPE);
    if (pid && !pid->empty()) names.program = program_of_(static_cast<long>(pid->front()));
    // A process number stops the descent even when no program name came of it, since it already
    // marks the client window. A window with neither mark is taken for a frame and searched
    // further.
    if (pid || !names.classes.empty() || depth == 0) return names;
    for (const XWindow child : children_locked(window)) {
        // Each child is searched with its whole subtree before the next one, and the first to
        // yield a name wins.
        FrontWindow found = names_of_window_locked(child, depth - 1);
        if (!found.program.empty() || !found.classes.empty()) return found;
    }
    return names;
}

std::vector<XlibForeground::Client> XlibForeground::clients_locked() {
    std::vector<Client> clients;
    // The window manager's list of the windows it manages; without one, the root's viewable children.
    std::optional<std::vector<unsigned long>> windows;
    // If the list cannot be read, windows stays empty and the root's children are used, as without
    // a window manager.
    if (window_manager_locked()) windows = property_locked(root_, "_NET_CLIENT_LIST", WINDOW_TYPE);
    if (windows) {
        // The list holds the client windows themselves, not their frames, so no search below them
        // is needed.
        for (const XWindow window : *windows)
            if (FrontWindow names = names_of_window_locked(window, 0); !names.program.empty() || !names.classes.empty())
                clients.push_back({window, std::move(names)});
        return clients;
    }
    for (const XWindow window : children_locked(root_)) {
        XWindowAttributesRecord attributes{};
        // A window may be closed between the listing and this call; it is then skipped.
        if (!api_->get_window_attributes(display_, window, &attributes)) continue;
        // Override-redirect windows are typically menus and tooltips, which are not a program's
        // main window.
        if (attributes.map_state != X_IS_VIEWABLE || attributes.override_redirect) continue;
        // The names may come from a window further down, but the root's child is what is stored,
        // so raising acts on the whole top-level window.
        if (FrontWindow names = names_of_window_locked(window, SEARCH_DEPTH); !names.program.empty() || !names.classes.empty())
            clients.push_back({window, std::move(names)});
    }
    return clients;
}

std::string XlibForeground::front_program() { return front_window().program; }

FrontWindow XlibForeground::front_window() {
    std::lock_guard lock(mutex_);
    connect_locked();
    const XWindow window = active_window_locked();
    FrontWindow names = window ? names_of_window_locked(window, SEARCH_DEPTH) : FrontWindow{};
    check_connection_locked();
    return names;
}

std::vector<std::string> XlibForeground::visible_programs() {
    std::lock_guard lock(mutex_);
    connect_locked();
    std::vector<std::string> programs;
    // Clients known only by their class are left out here, although bring_forward can still match
    // them by it.
    for (auto& client : clients_locked())
        if (!client.names.program.empty()) programs.push_back(std::move(client.names.program));
    check_connection_locked();
    std::sort(programs.begin(), programs.end());
    programs.erase(std::unique(programs.begin(), programs.end()), programs.end());
    return programs;
}

bool XlibForeground::bring_forward(const std::string& target) {
    std::lock_guard lock(mutex_);
    connect_locked();
    const auto clients = clients_locked();
    // The first the window manager took on (or the lowest in the stack): a program's main window.
    const auto client = std::find_if(clients.begin(), clients.end(), [&](const Client& c) {
        return program_matches(c.names.program, target) ||
               std::any_of(c.names.classes.begin(), c.names.classes.end(),
                           [&](const std::string& name) { return program_matches(name, target); });
    });
    if (client == clients.end()) {
        // Without this check, a connection lost during the listing would be reported as a program
        // that has no window.
        check_connection_locked();
        return false;
    }
    // Asked before the count: the look at a dead window manager's check window is an error of its own.
    const bool managed = window_manager_locked();
    // The counter runs for the whole connection, so only a change from here on is put down to the
    // switch request.
    const int errors_before = connection_->errors();
    if (managed) {
        XEventRecord event{};
        // Sent to the root with the substructure masks, which is how the message reaches the
        // window manager. The window field names the client to activate, and 32 says that the data
        // are longs.
        event.client = {X_CLIENT_MESSAGE, 0, 1, display_, client->window,
                        atom_locked("_NET_ACTIVE_WINDOW"), 32,
                        {ACTIVATION_BY_TOOL, 0, 0, 0, 0}};
        api_->send_event(display_, root_, 0, SUBSTRUCTURE_MASKS, &event);
    } else {
        api_->raise_window(display_, client->window);
        api_->set_input_focus(display_, client->window, REVERT_TO_PARENT, 0);
    }
    // Waits until the server has handled everything sent, so that an error caused by the request
    // is counted before the comparison below.
    api_->sync(display_, 0);
    check_connection_locked();
    if (connection_->errors() != errors_before)
        throw ForegroundError("X 显示" + quoted(*display_name_) + "拒绝了切换前台窗口的请求");
    // Means the server raised no error. A window manager decides for itself whether to follow the
    // activation message.
    return true;
}

void XlibForeground::prepare() {
    std::lock_guard lock(mutex_);
    // Connecting ahead only saves the first query the wait; a failure is left for that query to
    // meet and report.
    try {
        connect_locked();
    } catch (const ForegroundError&) {
    }
}

}  // namespace velanto
