/*
 * Keeps a local copy of the compositor's window list and answers queries from it. A query takes
 * the mutex, connects if there is no connection, and makes a round trip during which the static
 * event handlers update the list; closed windows are then removed before the list is read. The
 * handlers run inside these round trips, under the caller's lock, so they take none themselves. A
 * broken connection or an ended list drops the connection state and throws, and the next query
 * starts again from an empty list.
 */
#include "agent/foreground/foreground_wlroots.h"

#include <algorithm>
#include <utility>

namespace velanto {

namespace {

constexpr std::uint32_t TOPLEVEL_VERSION = 3;
constexpr std::uint32_t SEAT_VERSION = 1;

using Callback = void (*)(void);

// Listener tables are untyped arrays of function pointers; the library calls each entry with the
// signature its event has in the protocol, so a handler's parameters must match its slot.
template <typename F>
Callback callback(F* f) {
    return reinterpret_cast<Callback>(f);
}

std::string quoted(const std::string& name) { return "「" + name + "」"; }

}  // namespace

WaylandCalls load_wayland_window_api() {
    auto calls = bind_wayland();
    if (!calls)
        throw ForegroundError(std::string("无法加载 ") + LIBWAYLAND_CLIENT_PATH +
                              "，无法查询前台程序。请安装 libwayland-client（Debian/Ubuntu 软件包 libwayland-client0）");
    return *calls;
}

WlrootsForeground::WlrootsForeground(std::function<WaylandCalls()> load_api, std::string display_name)
    : load_api_(std::move(load_api)), display_name_(std::move(display_name)) {}

WlrootsForeground::~WlrootsForeground() {
    std::lock_guard lock(mutex_);
    drop_locked();
}

// Needs the mutex held. The bound library calls in api_ stay, so a reconnect does not load them
// again. Clearing finished_ matters: left set, it would end the next connection at its first
// refresh.
void WlrootsForeground::drop_locked() {
    toplevels_.clear();
    seat_ = nullptr;
    finished_ = false;
    display_.reset();  // destroys every proxy it owns, the handles among them
}

void WlrootsForeground::connect_locked() {
    if (display_) return;
    if (!api_) {
        api_ = load_api_();
    }
    auto display = WaylandDisplay::open(*api_, display_name_);
    if (!display) throw ForegroundError("无法连接 Wayland 合成器" + quoted(display_name_));
    const WlrootsInterfaces& protocols = wlroots_interfaces(*api_);
    void* manager = display->bind(*protocols.toplevel_manager, TOPLEVEL_VERSION);
    // Throwing here leaves display_ null, as the connection is still a local, so the next query
    // tries again from the start.
    if (!manager)
        throw ForegroundError("Wayland 合成器" + quoted(display_name_) +
                              "不提供窗口列表协议（zwlr_foreign_toplevel_manager_v1），无法确认前台程序");
    seat_ = display->bind(*api_->seat_interface, SEAT_VERSION);
    // Slots follow the protocol's event order. The table is static because libwayland keeps the
    // pointer rather than a copy.
    static const Callback MANAGER_EVENTS[] = {callback(&on_toplevel), callback(&on_finished)};
    api_->proxy_add_listener(manager, const_cast<Callback*>(MANAGER_EVENTS), this);
    // Must come before the round trips: on_toplevel runs inside them and reaches the connection
    // through display_.
    display_ = std::move(display);
    // The first round trip brings every toplevel and the second their first state.
    if (!display_->roundtrip() || !display_->roundtrip()) {
        drop_locked();
        throw ForegroundError("Wayland 合成器" + quoted(display_name_) + "没有应答或连接已断开");
    }
}

void WlrootsForeground::refresh_locked() {
    connect_locked();
    if (!display_->roundtrip()) {
        drop_locked();
        throw ForegroundError("Wayland 合成器" + quoted(display_name_) + "没有应答或连接已断开，下次查询时重新连接");
    }
    for (auto it = toplevels_.begin(); it != toplevels_.end();) {
        if (!it->closed) {
            ++it;
            continue;
        }
        // Ownership is given up before the proxy is destroyed; otherwise dropping the connection
        // later would destroy the same handle a second time.
        display_->disown(it->handle);
        api_->proxy_marshal_flags(it->handle, TOPLEVEL_DESTROY, nullptr, api_->proxy_get_version(it->handle),
                                  WL_MARSHAL_FLAG_DESTROY);
        it = toplevels_.erase(it);
    }
    // Checked after the round trip, which is where the finished event arrives; from then on the
    // list would no longer change.
    if (finished_) {
        drop_locked();
        throw ForegroundError("Wayland 合成器" + quoted(display_name_) + "停止了窗口列表，下次查询时重新连接");
    }
}

void WlrootsForeground::on_toplevel(void* self, void*, void* handle) {
    auto* owner = static_cast<WlrootsForeground*>(self);
    // The handle's listener gets the address of this list element, so the element must not move or
    // be erased while the handle can still deliver events.
    Toplevel& toplevel = owner->toplevels_.emplace_back(Toplevel{owner, handle, {}, {}});
    owner->display_->own(handle);
    // The order is the protocol's: title, app_id, output enter, output leave, state, done, closed,
    // parent. Events of no interest still need a handler, since libwayland aborts on a null slot.
    static const Callback HANDLE_EVENTS[] = {callback(&on_title),  callback(&on_app_id),  callback(&on_output),
                                            callback(&on_output), callback(&on_state),   callback(&on_done),
                                            callback(&on_closed), callback(&on_parent)};
    owner->api_->proxy_add_listener(handle, const_cast<Callback*>(HANDLE_EVENTS), &toplevel);
}

void WlrootsForeground::on_finished(void* self, void*) { static_cast<WlrootsForeground*>(self)->finished_ = true; }

void WlrootsForeground::on_title(void*, void*, const char*) {}

void WlrootsForeground::on_app_id(void* toplevel, void*, const char* app_id) {
    static_cast<Toplevel*>(toplevel)->pending_app_id = app_id ? app_id : "";
}

void WlrootsForeground::on_output(void*, void*, void*) {}

// The array is sized in bytes: 8 bytes are two states. An empty one means not activated.
void WlrootsForeground::on_state(void* toplevel, void*, WlArray* state) {
    const auto* states = static_cast<const std::uint32_t*>(state->data);
    const std::size_t count = state->size / sizeof(std::uint32_t);
    static_cast<Toplevel*>(toplevel)->pending_activated =
        std::find(states, states + count, TOPLEVEL_STATE_ACTIVATED) != states + count;
}

// Changes to a window arrive in pieces and take effect together here, so a query does not see a
// new app_id beside an old activation state.
void WlrootsForeground::on_done(void* toplevel, void*) {
    auto* t = static_cast<Toplevel*>(toplevel);
    t->app_id = t->pending_app_id;
    t->activated = t->pending_activated;
}

void WlrootsForeground::on_closed(void* toplevel, void*) { static_cast<Toplevel*>(toplevel)->closed = true; }

void WlrootsForeground::on_parent(void*, void*, void*) {}

std::string WlrootsForeground::front_program() { return front_window().program; }

FrontWindow WlrootsForeground::front_window() {
    std::lock_guard lock(mutex_);
    refresh_locked();
    // No activated window gives an empty result, not an error.
    for (const Toplevel& t : toplevels_)
        if (t.activated) return {t.app_id, {}, std::nullopt};
    return {};
}

bool WlrootsForeground::bring_forward(const std::string& target) {
    std::lock_guard lock(mutex_);
    refresh_locked();
    const auto match = std::find_if(toplevels_.begin(), toplevels_.end(),
                                    [&](const Toplevel& t) { return program_matches(t.app_id, target); });
    if (match == toplevels_.end()) return false;
    if (!seat_) throw ForegroundError("Wayland 合成器" + quoted(display_name_) + "没有输入座位（wl_seat），无法切换前台窗口");
    // Only sends the request. A true result means that it went out, not that the compositor has
    // already switched windows.
    api_->proxy_marshal_flags(match->handle, TOPLEVEL_ACTIVATE, nullptr, api_->proxy_get_version(match->handle), 0,
                              seat_);
    // A negative flush alone can mean a full socket, so the connection is dropped only when it has
    // failed as well.
    if (api_->display_flush(display_->get()) < 0 && display_->failed()) {
        drop_locked();
        throw ForegroundError("与 Wayland 合成器" + quoted(display_name_) + "的连接已断开，下次查询时重新连接");
    }
    return true;
}

std::vector<std::string> WlrootsForeground::visible_programs() {
    std::lock_guard lock(mutex_);
    refresh_locked();
    std::vector<std::string> names;
    for (const Toplevel& t : toplevels_)
        if (!t.app_id.empty()) names.push_back(t.app_id);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

void WlrootsForeground::prepare() {
    std::lock_guard lock(mutex_);
    // A failure is swallowed because connecting early is optional: the next query tries again and
    // reports it.
    try {
        connect_locked();
    } catch (const ForegroundError&) {
    }
}

}  // namespace velanto
