/*
 * Keeps one compositor connection: open() asks for the registry, the listener fills globals_
 * during the first round trip, and bind() then picks from that list. Events are dispatched inside
 * roundtrip(), so the callbacks run on its caller's thread and globals_ changes nowhere else.
 * Proxies in owned_ live until the destructor unless disowned.
 */
#include "agent/desktop/wayland_display.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "agent/desktop/wayland_files.h"

namespace velanto {

namespace {

constexpr std::uint32_t DISPLAY_SYNC = 0;
constexpr std::uint32_t DISPLAY_GET_REGISTRY = 1;
constexpr std::uint32_t REGISTRY_BIND = 0;

}  // namespace

std::unique_ptr<WaylandDisplay> WaylandDisplay::open(const WaylandCalls& calls, const std::string& name) {
    if (name.empty()) return nullptr;
    void* display = calls.display_connect(name.c_str());
    if (!display) return nullptr;
    // From here on the destructor cleans up, so each early return below also disconnects.
    std::unique_ptr<WaylandDisplay> self(new WaylandDisplay(calls, display));
    // The trailing null holds the place of the new object's id, which libwayland fills in.
    self->registry_ = calls.proxy_marshal_flags(display, DISPLAY_GET_REGISTRY, calls.registry_interface,
                                                calls.proxy_get_version(display), 0, nullptr);
    if (!self->registry_) return nullptr;
    // Static because libwayland keeps the pointer instead of copying the array. The order is that
    // of wl_registry's events.
    static void (*const LISTENER[])(void) = {reinterpret_cast<void (*)(void)>(&WaylandDisplay::on_global),
                                              reinterpret_cast<void (*)(void)>(&WaylandDisplay::on_global_remove)};
    calls.proxy_add_listener(self->registry_, const_cast<void (**)(void)>(LISTENER), self.get());
    if (!self->roundtrip()) return nullptr;
    return self;
}

WaylandDisplay::~WaylandDisplay() {
    // Newest first, so that an object goes before the one it was made from, and all before the
    // disconnect, since a proxy needs its display.
    for (auto it = owned_.rbegin(); it != owned_.rend(); ++it) calls_.proxy_destroy(*it);
    if (registry_) calls_.proxy_destroy(registry_);
    calls_.display_disconnect(display_);
}

void WaylandDisplay::on_global(void* self, void*, std::uint32_t name, const char* interface, std::uint32_t version) {
    static_cast<WaylandDisplay*>(self)->globals_.push_back({name, interface ? interface : "", version});
}

// A proxy already bound to the global stays in owned_.
void WaylandDisplay::on_global_remove(void* self, void*, std::uint32_t name) {
    auto& globals = static_cast<WaylandDisplay*>(self)->globals_;
    std::erase_if(globals, [name](const Global& g) { return g.name == name; });
}

bool WaylandDisplay::has(const char* interface) const {
    return std::any_of(globals_.begin(), globals_.end(), [&](const Global& g) { return g.interface == interface; });
}

void* WaylandDisplay::bind(const WlInterface& interface, std::uint32_t version) {
    const auto global = std::find_if(globals_.begin(), globals_.end(),
                                     [&](const Global& g) { return g.interface == interface.name; });
    if (global == globals_.end()) return nullptr;
    // Binding above the announced version is a protocol error that ends the connection: asked for
    // 3 where the compositor announces 2, this binds 2.
    const std::uint32_t v = std::min(version, global->version);
    // The registry's bind does not fix the new object's type, so the interface name and version
    // travel as arguments as well.
    void* proxy = calls_.proxy_marshal_flags(registry_, REGISTRY_BIND, &interface, v, 0, global->name, interface.name,
                                             v, nullptr);
    if (proxy) own(proxy);
    return proxy;
}

void WaylandDisplay::disown(void* proxy) { std::erase(owned_, proxy); }

void WaylandDisplay::on_sync_done(void* done, void*, std::uint32_t) { *static_cast<bool*>(done) = true; }

bool WaylandDisplay::roundtrip(int timeout_ms) {
    // wl_display_roundtrip waits without end: ours reads the socket with a deadline.
    bool done = false;
    void* callback = calls_.proxy_marshal_flags(display_, DISPLAY_SYNC, calls_.callback_interface,
                                                calls_.proxy_get_version(display_), 0, nullptr);
    if (!callback) return false;
    static void (*const LISTENER[])(void) = {reinterpret_cast<void (*)(void)>(&WaylandDisplay::on_sync_done)};
    // `done` lives in this stack frame, so the callback must be destroyed before returning; that
    // is why the loop leaves by break.
    calls_.proxy_add_listener(callback, const_cast<void (**)(void)>(LISTENER), &done);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done) {
        // Dispatching may itself deliver the answer; without the second test the loop would go on
        // to wait for events that need not come.
        if (calls_.display_dispatch_pending(display_) < 0 || done) break;
        if (calls_.display_prepare_read(display_) != 0) continue;  // events came in meanwhile
        // EAGAIN means the socket's buffer is full: the rest is sent on a later pass. After a
        // successful prepare_read, each path must either read or cancel.
        if (calls_.display_flush(display_) < 0 && errno != EAGAIN) {
            calls_.display_cancel_read(display_);
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (wait_readable(calls_.display_get_fd(display_), static_cast<int>(left.count())) <= 0) {
            calls_.display_cancel_read(display_);
            break;  // no answer in time
        }
        // A failed read has already given up the prepared read, so no cancel follows.
        if (calls_.display_read_events(display_) < 0) break;
    }
    calls_.proxy_destroy(callback);  // an answer that comes later finds no listener
    return done && !failed();
}

bool WaylandDisplay::failed() const { return calls_.display_get_error(display_) != 0; }

bool compositor_offers(const std::string& name, const char* interface) {
    // Bound once for the process, and a failure is kept too: a library installed later is not
    // noticed.
    static const std::optional<WaylandCalls> calls = bind_wayland();
    if (!calls) return false;
    const auto display = WaylandDisplay::open(*calls, name);
    return display && display->has(interface);
}

}  // namespace velanto
