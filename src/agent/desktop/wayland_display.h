#pragma once
// A connection of ours to the Wayland compositor, with the globals it announced. The key
// injector and the foreground each own one; neither is shared between threads without its
// owner's lock.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/desktop/wayland_calls.h"

namespace velanto {

// Far beyond a live compositor's answer (well under a millisecond, a few on a machine under
// load), short enough that a fire thread that meets a hung one ends its command within a second.
inline constexpr int ROUNDTRIP_TIMEOUT_MS = 1000;

class WaylandDisplay {
public:
    // Connects to `name` (WAYLAND_DISPLAY's form: a socket name under XDG_RUNTIME_DIR or an
    // absolute path) and reads the compositor's globals; null when it cannot be reached.
    // Any thread.
    static std::unique_ptr<WaylandDisplay> open(const WaylandCalls& calls, const std::string& name);
    // Destroys every proxy handed to own() and disconnects. The owner's thread.
    ~WaylandDisplay();
    WaylandDisplay(const WaylandDisplay&) = delete;
    WaylandDisplay& operator=(const WaylandDisplay&) = delete;

    const WaylandCalls& calls() const { return calls_; }
    void* get() const { return display_; }
    // Whether the compositor announced a global of that interface.
    bool has(const char* interface) const;
    // Binds the first global of `interface`, at most at `version`; null when there is none.
    // The proxy is destroyed with the connection unless the caller destroys it first and says
    // so with disown().
    void* bind(const WlInterface& interface, std::uint32_t version);
    void own(void* proxy) { owned_.push_back(proxy); }
    void disown(void* proxy);
    // A round trip: every event sent before it has been handled. False once the connection
    // has failed (the compositor went away, or a protocol error ended it) or when the compositor
    // did not answer within `timeout_ms` (a hung compositor must not hold up a fire thread); the
    // connection is of no use after a false.
    bool roundtrip(int timeout_ms = ROUNDTRIP_TIMEOUT_MS);
    bool failed() const;

private:
    struct Global {
        std::uint32_t name;
        std::string interface;
        std::uint32_t version;
    };
    WaylandDisplay(const WaylandCalls& calls, void* display) : calls_(calls), display_(display) {}
    static void on_global(void* self, void* registry, std::uint32_t name, const char* interface,
                          std::uint32_t version);
    static void on_global_remove(void* self, void* registry, std::uint32_t name);
    static void on_sync_done(void* done, void* callback, std::uint32_t serial);

    const WaylandCalls calls_;
    void* const display_;
    void* registry_ = nullptr;
    std::vector<Global> globals_;
    std::vector<void*> owned_;
};

// Whether the compositor at `name` offers the virtual keyboard; false when it cannot be reached
// or libwayland-client does not load. Any thread.
bool compositor_offers(const std::string& name, const char* interface);

}  // namespace velanto
