/*
 * Turns libwayland-client into a table of function pointers and supplies the wlroots protocol
 * descriptions that libwayland needs to encode requests and decode events. bind_wayland() resolves
 * the symbols, and wlroots_interfaces() then completes the descriptions with the core interfaces
 * found in that table. The type arrays are shared by the whole process and start out null, so
 * wlroots_interfaces() has to run before one of these protocols is bound.
 */
#include "agent/desktop/wayland_calls.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "agent/log/logsetup.h"

#include "agent/system/runtimelib.h"

namespace velanto {

namespace {

// The cast checks nothing: a prototype in WaylandCalls that differs from the library's goes
// unnoticed until the call misbehaves.
template <typename T>
T bound(void* symbol) {
    return reinterpret_cast<T>(symbol);
}

// A types array holds one entry per argument: the interface of an object or new id, else null.
const WlInterface* NONE[5] = {};
// Not const, because the core interfaces' addresses are known once the library is loaded. The
// message tables below already point at these arrays, so filling an entry later is enough.
const WlInterface* manager_create_types[2];
const WlInterface* toplevel_new_types[1];
const WlInterface* seat_types[1];
const WlInterface* output_types[1];
// Five entries for "oiiii": the surface goes in the first, the four integers keep their nulls.
const WlInterface* rectangle_types[5];
const WlInterface* parent_types[1];

extern const WlInterface KEYBOARD;
extern const WlInterface HANDLE;

const WlMessage MANAGER_REQUESTS[] = {{"create_virtual_keyboard", "on", manager_create_types}};
const WlInterface MANAGER = {"zwp_virtual_keyboard_manager_v1", 1, 1, MANAGER_REQUESTS, 0, nullptr};

// A request's position is its opcode, so the order must match the VIRTUAL_KEYBOARD_ constants:
// "destroy" is fourth and has number 3. In a signature u is an unsigned integer and h a file
// descriptor.
const WlMessage KEYBOARD_REQUESTS[] = {
    {"keymap", "uhu", NONE}, {"key", "uuu", NONE}, {"modifiers", "uuuu", NONE}, {"destroy", "", NONE}};
const WlInterface KEYBOARD = {"zwp_virtual_keyboard_v1", 1, 4, KEYBOARD_REQUESTS, 0, nullptr};

const WlMessage TOPLEVEL_MANAGER_REQUESTS[] = {{"stop", "", NONE}};
// For the new id in "toplevel" libwayland creates the proxy itself, from the interface in
// toplevel_new_types.
const WlMessage TOPLEVEL_MANAGER_EVENTS[] = {{"toplevel", "n", toplevel_new_types}, {"finished", "", NONE}};
const WlInterface TOPLEVEL_MANAGER = {"zwlr_foreign_toplevel_manager_v1", 3, 1, TOPLEVEL_MANAGER_REQUESTS,
                                     2, TOPLEVEL_MANAGER_EVENTS};

// A leading digit is the protocol version that brought the message in, and ? allows a null object:
// "2?o" takes an optional output since version 2.
const WlMessage HANDLE_REQUESTS[] = {
    {"set_maximized", "", NONE},   {"unset_maximized", "", NONE},        {"set_minimized", "", NONE},
    {"unset_minimized", "", NONE}, {"activate", "o", seat_types},        {"close", "", NONE},
    {"set_rectangle", "oiiii", rectangle_types}, {"destroy", "", NONE},  {"set_fullscreen", "2?o", output_types},
    {"unset_fullscreen", "2", NONE}};
// A listener's function array follows this order: "title" calls slot 0, "parent" slot 7.
const WlMessage HANDLE_EVENTS[] = {{"title", "s", NONE},           {"app_id", "s", NONE},
                                   {"output_enter", "o", output_types}, {"output_leave", "o", output_types},
                                   {"state", "a", NONE},           {"done", "", NONE},
                                   {"closed", "", NONE},           {"parent", "3?o", parent_types}};
// The counts 10 and 8 are written by hand and must follow the arrays' lengths, as libwayland
// cannot check them.
const WlInterface HANDLE = {"zwlr_foreign_toplevel_handle_v1", 3, 10, HANDLE_REQUESTS, 8, HANDLE_EVENTS};

// libwayland prints its complaints (no runtime directory, a protocol error) on standard error,
// which the window's program keeps closed: they go to our log instead.
void log_libwayland(const char* format, va_list args) {
    // A longer message is cut to 511 characters and its NUL.
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = std::string("libwayland: ") + text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    log_debug(line);
}

}  // namespace

std::optional<WaylandCalls> bind_wayland(const std::string& path) {
    // The order is a contract with the indexes below: a name inserted in the middle shifts each
    // one after it.
    const auto s = load_symbols(
        path, {"wl_display_connect", "wl_display_disconnect", "wl_display_flush",
               "wl_display_get_error", "wl_display_get_fd", "wl_display_prepare_read", "wl_display_read_events",
               "wl_display_cancel_read", "wl_display_dispatch_pending", "wl_proxy_marshal_flags",
               "wl_proxy_add_listener", "wl_proxy_destroy", "wl_proxy_get_version", "wl_registry_interface",
               "wl_callback_interface", "wl_seat_interface", "wl_output_interface", "wl_surface_interface"});
    if (!s) return std::nullopt;
    // The handler is one for the process: set it once, before any connection of ours.
    static std::once_flag handler_once;
    // Loaded apart from the rest, so that a library without this symbol still binds and merely
    // keeps its own logging.
    std::call_once(handler_once, [&] {
        if (const auto handler = load_symbols(path, {"wl_log_set_handler_client"}))
            bound<void (*)(void (*)(const char*, va_list))>((*handler)[0])(&log_libwayland);
    });
    const auto& x = *s;
    return WaylandCalls{
        bound<decltype(WaylandCalls::display_connect)>(x[0]),
        bound<decltype(WaylandCalls::display_disconnect)>(x[1]),
        bound<decltype(WaylandCalls::display_flush)>(x[2]),
        bound<decltype(WaylandCalls::display_get_error)>(x[3]),
        bound<decltype(WaylandCalls::display_get_fd)>(x[4]),
        bound<decltype(WaylandCalls::display_prepare_read)>(x[5]),
        bound<decltype(WaylandCalls::display_read_events)>(x[6]),
        bound<decltype(WaylandCalls::display_cancel_read)>(x[7]),
        bound<decltype(WaylandCalls::display_dispatch_pending)>(x[8]),
        bound<decltype(WaylandCalls::proxy_marshal_flags)>(x[9]),
        bound<decltype(WaylandCalls::proxy_add_listener)>(x[10]),
        bound<decltype(WaylandCalls::proxy_destroy)>(x[11]),
        bound<decltype(WaylandCalls::proxy_get_version)>(x[12]),
        static_cast<const WlInterface*>(x[13]),
        static_cast<const WlInterface*>(x[14]),
        static_cast<const WlInterface*>(x[15]),
        static_cast<const WlInterface*>(x[16]),
        static_cast<const WlInterface*>(x[17]),
    };
}

const WlrootsInterfaces& wlroots_interfaces(const WaylandCalls& calls) {
    static std::once_flag once;
    // The entries point into the loaded library, which must therefore stay loaded while the tables
    // are in use.
    std::call_once(once, [&] {
        manager_create_types[0] = calls.seat_interface;
        manager_create_types[1] = &KEYBOARD;
        toplevel_new_types[0] = &HANDLE;
        seat_types[0] = calls.seat_interface;
        output_types[0] = calls.output_interface;
        rectangle_types[0] = calls.surface_interface;
        parent_types[0] = &HANDLE;
    });
    static const WlrootsInterfaces interfaces{&MANAGER, &KEYBOARD, &TOPLEVEL_MANAGER, &HANDLE};
    return interfaces;
}

}  // namespace velanto
