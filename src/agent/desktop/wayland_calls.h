#pragma once
// The Wayland binding: libwayland-client's calls, bound at run time so that the core, the probe
// and the tests start on machines without it, and the request and event tables of the two
// wlroots protocols we speak (the virtual keyboard and the foreign toplevels), written by hand:
// they are a few lines each and need no generated code. No Wayland headers here: the records
// below are libwayland's wl_message and wl_interface, field for field.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velanto {

inline constexpr char LIBWAYLAND_CLIENT_PATH[] = "libwayland-client.so.0";

struct WlInterface;
struct WlMessage {
    const char* name;
    const char* signature;
    const WlInterface** types;
};
struct WlInterface {
    const char* name;
    int version;
    int method_count;
    const WlMessage* methods;
    int event_count;
    const WlMessage* events;
};

// libwayland's struct wl_array, as an event hands it over.
struct WlArray {
    std::size_t size;
    std::size_t alloc;
    void* data;
};

inline constexpr std::uint32_t WL_MARSHAL_FLAG_DESTROY = 1;

// The calls with their prototypes; a wl_display and a wl_proxy are opaque pointers here.
struct WaylandCalls {
    void* (*display_connect)(const char* name) = nullptr;
    void (*display_disconnect)(void* display) = nullptr;
    int (*display_flush)(void* display) = nullptr;
    int (*display_get_error)(void* display) = nullptr;
    int (*display_get_fd)(void* display) = nullptr;
    int (*display_prepare_read)(void* display) = nullptr;
    int (*display_read_events)(void* display) = nullptr;
    void (*display_cancel_read)(void* display) = nullptr;
    int (*display_dispatch_pending)(void* display) = nullptr;
    void* (*proxy_marshal_flags)(void* proxy, std::uint32_t opcode, const WlInterface* interface,
                                 std::uint32_t version, std::uint32_t flags, ...) = nullptr;
    int (*proxy_add_listener)(void* proxy, void (**listener)(void), void* data) = nullptr;
    void (*proxy_destroy)(void* proxy) = nullptr;
    std::uint32_t (*proxy_get_version)(void* proxy) = nullptr;
    // The core protocol's interfaces, which the library itself holds.
    const WlInterface* registry_interface = nullptr;
    const WlInterface* callback_interface = nullptr;
    const WlInterface* seat_interface = nullptr;
    const WlInterface* output_interface = nullptr;
    const WlInterface* surface_interface = nullptr;
};

// libwayland-client's calls and interfaces. Empty when the library does not load or lacks one
// (wl_proxy_marshal_flags came with 1.20). Never throws; any thread.
std::optional<WaylandCalls> bind_wayland(const std::string& path = LIBWAYLAND_CLIENT_PATH);

// The protocols' interfaces, their types pointing at the core ones of `calls` (the first call
// fills them; later calls return the same tables). Any thread.
struct WlrootsInterfaces {
    const WlInterface* virtual_keyboard_manager;  // zwp_virtual_keyboard_manager_v1, version 1
    const WlInterface* virtual_keyboard;          // zwp_virtual_keyboard_v1
    const WlInterface* toplevel_manager;          // zwlr_foreign_toplevel_manager_v1, version 3
    const WlInterface* toplevel_handle;           // zwlr_foreign_toplevel_handle_v1
};
const WlrootsInterfaces& wlroots_interfaces(const WaylandCalls& calls);

// Request numbers of those protocols.
inline constexpr std::uint32_t VIRTUAL_KEYBOARD_MANAGER_CREATE = 0;
inline constexpr std::uint32_t VIRTUAL_KEYBOARD_KEYMAP = 0, VIRTUAL_KEYBOARD_KEY = 1, VIRTUAL_KEYBOARD_MODIFIERS = 2,
                               VIRTUAL_KEYBOARD_DESTROY = 3;
inline constexpr std::uint32_t TOPLEVEL_MANAGER_STOP = 0;
inline constexpr std::uint32_t TOPLEVEL_ACTIVATE = 4, TOPLEVEL_DESTROY = 7;
inline constexpr std::uint32_t TOPLEVEL_STATE_ACTIVATED = 2;
inline constexpr std::uint32_t KEYMAP_FORMAT_XKB_V1 = 1;
inline constexpr std::uint32_t KEY_RELEASED = 0, KEY_PRESSED = 1;

}  // namespace velanto
