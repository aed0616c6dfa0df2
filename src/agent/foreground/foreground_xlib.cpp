#include "agent/foreground/foreground_xlib.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "agent/system/runtimelib.h"

namespace velanto {

namespace {

constexpr char LIBX11[] = "libX11.so.6";
constexpr XAtom ATOM_TYPE = 4;       // XA_ATOM
constexpr XAtom CARDINAL_TYPE = 6;   // XA_CARDINAL
constexpr XAtom WINDOW_TYPE = 33;    // XA_WINDOW
constexpr int REVERT_TO_PARENT = 2;  // RevertToParent
constexpr long SUBSTRUCTURE_MASKS = (1L << 19) | (1L << 20);  // SubstructureNotify | SubstructureRedirect
constexpr long ACTIVATION_BY_TOOL = 2;  // a pager or tool acting for the user: not focus stealing
constexpr int SEARCH_DEPTH = 2;         // a window manager's frame holds the client one or two down
constexpr long PROPERTY_WORDS = 4096;

std::string quoted(const std::string& display) { return "「" + display + "」"; }

// Xlib's error handlers are one each for the process, and both default to ending it. Ours keep
// the errors of our own displays (a window that vanished between two requests) and hand every
// other display to the handler that was there before.
std::mutex handler_mutex;
std::set<void*>* own_displays = new std::set<void*>;  // never destroyed: fire threads may outlive main
std::map<void*, int>* errors_seen = new std::map<void*, int>;
XlibWindowApi::ErrorHandler previous_error_handler = nullptr;
XlibWindowApi::IOErrorHandler previous_io_handler = nullptr;

int on_error(void* display, void* error) {
    XlibWindowApi::ErrorHandler previous = nullptr;
    {
        std::lock_guard lock(handler_mutex);
        if (own_displays->count(display)) {
            ++(*errors_seen)[display];
            return 0;
        }
        previous = previous_error_handler;
    }
    return previous ? previous(display, error) : 0;
}

int on_io_error(void* display) {
    XlibWindowApi::IOErrorHandler previous = nullptr;
    {
        std::lock_guard lock(handler_mutex);
        if (own_displays->count(display)) return 0;
        previous = previous_io_handler;
    }
    return previous ? previous(display) : 0;
}

void watch_display(const XlibWindowApi& api, void* display) {
    std::lock_guard lock(handler_mutex);
    static bool installed = false;
    if (!installed) {
        previous_error_handler = api.set_error_handler(&on_error);
        if (api.set_io_error_handler) previous_io_handler = api.set_io_error_handler(&on_io_error);
        installed = true;
    }
    own_displays->insert(display);
}

void forget_display(void* display) {
    std::lock_guard lock(handler_mutex);
    own_displays->erase(display);
    errors_seen->erase(display);
}

int errors_of(void* display) {
    std::lock_guard lock(handler_mutex);
    const auto it = errors_seen->find(display);
    return it == errors_seen->end() ? 0 : it->second;
}

template <typename T>
T bound(void* symbol) {
    return reinterpret_cast<T>(symbol);
}

}  // namespace

XlibWindowApi load_xlib_window_api() {
    const auto x = load_symbols(
        LIBX11, {"XOpenDisplay", "XCloseDisplay", "XDefaultRootWindow", "XInternAtom", "XGetWindowProperty", "XFree",
                 "XGetInputFocus", "XQueryTree", "XGetWindowAttributes", "XSendEvent", "XSetInputFocus",
                 "XRaiseWindow", "XSync", "XSetErrorHandler"});
    if (!x) throw ForegroundError(std::string("无法加载 ") + LIBX11 + "，无法查询前台程序。请安装 libX11（Debian/Ubuntu 软件包 libx11-6）");
    const auto io = load_symbols(LIBX11, {"XSetIOErrorHandler", "XSetIOErrorExitHandler"});
    const auto& s = *x;
    return XlibWindowApi{
        bound<decltype(XlibWindowApi::open_display)>(s[0]),
        bound<decltype(XlibWindowApi::close_display)>(s[1]),
        bound<decltype(XlibWindowApi::default_root_window)>(s[2]),
        bound<decltype(XlibWindowApi::intern_atom)>(s[3]),
        bound<decltype(XlibWindowApi::get_window_property)>(s[4]),
        bound<decltype(XlibWindowApi::free)>(s[5]),
        bound<decltype(XlibWindowApi::get_input_focus)>(s[6]),
        bound<decltype(XlibWindowApi::query_tree)>(s[7]),
        bound<decltype(XlibWindowApi::get_window_attributes)>(s[8]),
        bound<decltype(XlibWindowApi::send_event)>(s[9]),
        bound<decltype(XlibWindowApi::set_input_focus)>(s[10]),
        bound<decltype(XlibWindowApi::raise_window)>(s[11]),
        bound<decltype(XlibWindowApi::sync)>(s[12]),
        bound<decltype(XlibWindowApi::set_error_handler)>(s[13]),
        io ? bound<decltype(XlibWindowApi::set_io_error_handler)>((*io)[0]) : nullptr,
        io ? bound<decltype(XlibWindowApi::set_io_error_exit_handler)>((*io)[1]) : nullptr,
    };
}

XlibForeground::XlibForeground(std::function<XlibWindowApi()> load_api, std::optional<std::string> display_name,
                               ProgramOf program_of)
    : load_api_(std::move(load_api)), display_name_(std::move(display_name)), program_of_(std::move(program_of)) {}

XlibForeground::~XlibForeground() {
    if (!display_) return;
    api_->close_display(display_);
    forget_display(display_);
}

void XlibForeground::connect_locked() {
    if (display_) return;
    if (!display_name_) throw ForegroundError("未设置 DISPLAY，没有可用的 X 显示，无法查询前台程序");
    if (!api_) api_ = load_api_();
    void* display = api_->open_display(display_name_->c_str());
    if (!display) throw ForegroundError("无法连接 X 显示" + quoted(*display_name_) + "，无法查询前台程序");
    watch_display(*api_, display);
    // Without the exit handler Xlib ends the process when the server goes away.
    if (api_->set_io_error_exit_handler) api_->set_io_error_exit_handler(display, &on_connection_lost, this);
    display_ = display;
    root_ = api_->default_root_window(display);
}

void XlibForeground::on_connection_lost(void*, void* self) { static_cast<XlibForeground*>(self)->lost_ = true; }

void XlibForeground::check_connection_locked() {
    if (!lost_) return;
    lost_ = false;
    api_->close_display(display_);
    forget_display(display_);
    display_ = nullptr;
    atoms_.clear();
    throw ForegroundError("与 X 显示" + quoted(*display_name_) + "的连接已断开；下次查询时重新连接");
}

XAtom XlibForeground::atom_locked(const char* name) {
    // Atoms live as long as the server: one round trip per name and connection.
    const auto known = atoms_.find(name);
    if (known != atoms_.end()) return known->second;
    const XAtom atom = api_->intern_atom(display_, name, 0);
    atoms_.emplace(name, atom);
    return atom;
}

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
    if (data) api_->free(data);
    return values;
}

bool XlibForeground::window_manager_locked() {
    // A window manager that died leaves its properties behind: its check window must still name itself.
    const auto check = property_locked(root_, "_NET_SUPPORTING_WM_CHECK", WINDOW_TYPE);
    if (!check || check->empty()) return false;
    const auto own = property_locked(check->front(), "_NET_SUPPORTING_WM_CHECK", WINDOW_TYPE);
    if (!own || own->empty() || own->front() != check->front()) return false;
    const auto supported = property_locked(root_, "_NET_SUPPORTED", ATOM_TYPE);
    const XAtom active = atom_locked("_NET_ACTIVE_WINDOW");
    return supported && std::find(supported->begin(), supported->end(), active) != supported->end();
}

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

std::string XlibForeground::program_of_window_locked(XWindow window, int depth) {
    if (const auto pid = property_locked(window, "_NET_WM_PID", CARDINAL_TYPE); pid && !pid->empty())
        return program_of_(static_cast<long>(pid->front()));
    if (depth == 0) return {};
    for (const XWindow child : children_locked(window))
        if (std::string program = program_of_window_locked(child, depth - 1); !program.empty()) return program;
    return {};
}

std::vector<XlibForeground::Client> XlibForeground::clients_locked() {
    std::vector<Client> clients;
    // The window manager's list of the windows it manages; without one, the root's viewable children.
    std::optional<std::vector<unsigned long>> windows;
    if (window_manager_locked()) windows = property_locked(root_, "_NET_CLIENT_LIST", WINDOW_TYPE);
    if (windows) {
        for (const XWindow window : *windows)
            if (std::string program = program_of_window_locked(window, 0); !program.empty())
                clients.push_back({window, std::move(program)});
        return clients;
    }
    for (const XWindow window : children_locked(root_)) {
        XWindowAttributesRecord attributes{};
        if (!api_->get_window_attributes(display_, window, &attributes)) continue;
        if (attributes.map_state != X_IS_VIEWABLE || attributes.override_redirect) continue;
        if (std::string program = program_of_window_locked(window, SEARCH_DEPTH); !program.empty())
            clients.push_back({window, std::move(program)});
    }
    return clients;
}

std::string XlibForeground::front_program() {
    std::lock_guard lock(mutex_);
    connect_locked();
    const XWindow window = active_window_locked();
    std::string program = window ? program_of_window_locked(window, SEARCH_DEPTH) : std::string();
    check_connection_locked();
    return program;
}

std::vector<std::string> XlibForeground::visible_programs() {
    std::lock_guard lock(mutex_);
    connect_locked();
    std::vector<std::string> programs;
    for (auto& client : clients_locked()) programs.push_back(std::move(client.program));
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
    const auto client = std::find_if(clients.begin(), clients.end(),
                                     [&](const Client& c) { return program_matches(c.program, target); });
    if (client == clients.end()) {
        check_connection_locked();
        return false;
    }
    const int errors_before = errors_of(display_);
    if (window_manager_locked()) {
        XEventRecord event{};
        event.client = {X_CLIENT_MESSAGE, 0, 1, display_, client->window,
                        atom_locked("_NET_ACTIVE_WINDOW"), 32,
                        {ACTIVATION_BY_TOOL, 0, 0, 0, 0}};
        api_->send_event(display_, root_, 0, SUBSTRUCTURE_MASKS, &event);
    } else {
        api_->raise_window(display_, client->window);
        api_->set_input_focus(display_, client->window, REVERT_TO_PARENT, 0);
    }
    api_->sync(display_, 0);
    check_connection_locked();
    if (errors_of(display_) != errors_before)
        throw ForegroundError("X 显示" + quoted(*display_name_) + "拒绝了切换前台窗口的请求");
    return true;
}

void XlibForeground::prepare() {
    std::lock_guard lock(mutex_);
    try {
        connect_locked();
    } catch (const ForegroundError&) {
    }
}

}  // namespace velanto
