// wayland_key_recorder: a window of the Wayland compositor named by $WAYLAND_DISPLAY that prints
// one line per Space key event as it arrives, once it has the keyboard focus:
//   press <ns>
//   release <ns>
// <ns> being the wall clock (CLOCK_REALTIME, the agent's own time base) in nanoseconds since
// the Unix epoch, read as soon as the event is handled. Started with "--all" it prints every
// key event with the keysym the compositor's keymap gives it (read with xkbcommon, as toolkits
// do) and the modifiers in effect ("-" for none):
//   press <ns> <keysym name> <Control+Shift+Mod1+Mod4>
// "ready" is printed when the window first has the keyboard focus, "focus" and "unfocus" on
// later changes. Its app_id is the program's file name, so that the same program built under a
// second name stands for another program. Ends when standard input closes; exits 1 when the
// compositor cannot be reached or lacks what a window needs.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "xdg-shell-client-protocol.h"

namespace {

// Widens the seconds to long long before multiplying, so the sum is done in 64 bits: 2 s and 5 ns
// give 2000000005.
long long realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The state shared by all the listeners: main passes its address as each listener's data pointer,
// so it must outlive the dispatch loop. The registry fills the globals, the seat adds the
// keyboard, and the keyboard's events then maintain the keymap and state that key() reads.
struct Recorder {
    bool all = false;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wm_base = nullptr;
    wl_seat* seat = nullptr;
    wl_keyboard* keyboard = nullptr;
    wl_surface* surface = nullptr;
    // Set by the first xdg_surface configure; main attaches no buffer before that.
    bool configured = false;
    bool told_ready = false;
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_keymap* keymap = nullptr;
    // Stays null until a keymap has compiled, so each use checks it first.
    xkb_state* state = nullptr;
};

// Flushes each line, since stdout into a pipe is block buffered and a waiting reader would
// otherwise see nothing.
void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Names come out in the order of the list, whatever order the keys went down: Logo held before
// Control still gives "Control+Mod4". A null state gives "-".
std::string modifier_names(xkb_state* state) {
    std::string names;
    for (const char* name : {XKB_MOD_NAME_CTRL, XKB_MOD_NAME_SHIFT, XKB_MOD_NAME_ALT, XKB_MOD_NAME_LOGO}) {
        // The call returns -1 for a modifier the keymap does not have, hence the test for more
        // than 0 and not for nonzero.
        if (state && xkb_state_mod_name_is_active(state, name, XKB_STATE_MODS_EFFECTIVE) > 0)
            names += (names.empty() ? "" : "+") + std::string(name);
    }
    return names.empty() ? "-" : names;
}

// The compositor passes the keymap as a file descriptor that the receiver owns, so it is closed on
// every path.
void keymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
    auto* r = static_cast<Recorder*>(data);
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
        close(fd);
        return;
    }
    void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping stays valid without the descriptor.
    close(fd);
    if (text == MAP_FAILED) return;
    xkb_keymap* map = xkb_keymap_new_from_string(r->context, static_cast<const char*>(text), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                 XKB_KEYMAP_COMPILE_NO_FLAGS);
    munmap(text, size);
    if (!map) {
        std::fprintf(stderr, "wayland_key_recorder: the compositor's keymap does not compile\n");
        return;
    }
    // The old pair is released only once the new keymap has compiled, so a keymap that fails
    // leaves the previous one working.
    if (r->state) xkb_state_unref(r->state);
    if (r->keymap) xkb_keymap_unref(r->keymap);
    r->keymap = map;
    r->state = xkb_state_new(map);
}

void enter(void* data, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {
    auto* r = static_cast<Recorder*>(data);
    say(r->told_ready ? "focus" : "ready");
    r->told_ready = true;
}

void leave(void*, wl_keyboard*, uint32_t, wl_surface*) { say("unfocus"); }

void key(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t code, uint32_t key_state) {
    // Read before the lookup and the printing, so that their cost does not enter the reported
    // time.
    const long long at = realtime_ns();
    auto* r = static_cast<Recorder*>(data);
    const char* kind = key_state == WL_KEYBOARD_KEY_STATE_PRESSED ? "press" : "release";
    // Wayland sends evdev key codes, and XKB key codes are those plus 8: Space is 57 on the wire
    // and 65 in the keymap. Without a state there is no symbol, so the plain mode prints nothing
    // and "--all" prints "?".
    const xkb_keysym_t sym = r->state ? xkb_state_key_get_one_sym(r->state, code + 8) : XKB_KEY_NoSymbol;
    if (r->all) {
        char name[64] = "?";
        if (sym != XKB_KEY_NoSymbol) xkb_keysym_get_name(sym, name, sizeof name);
        std::printf("%s %lld %s %s\n", kind, at, name, modifier_names(r->state).c_str());
    } else if (sym == XKB_KEY_space) {
        std::printf("%s %lld\n", kind, at);
    }
    std::fflush(stdout);
}

// The compositor computes the modifier masks and the client only copies them in, so key() must not
// feed key presses into the state as well. The group goes in as the locked layout, with the
// depressed and latched layouts at 0.
void modifiers(void* data, wl_keyboard*, uint32_t, uint32_t depressed, uint32_t latched, uint32_t locked,
               uint32_t group) {
    auto* r = static_cast<Recorder*>(data);
    if (r->state) xkb_state_update_mask(r->state, depressed, latched, locked, 0, 0, group);
}

void repeat_info(void*, wl_keyboard*, int32_t, int32_t) {}

const wl_keyboard_listener KEYBOARD = {keymap, enter, leave, key, modifiers, repeat_info};

void capabilities(void* data, wl_seat* seat, uint32_t caps) {
    auto* r = static_cast<Recorder*>(data);
    // Capabilities can be announced again; the check on the keyboard keeps a second object from
    // printing each event twice.
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !r->keyboard) {
        r->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(r->keyboard, &KEYBOARD, r);
    }
}

void seat_name(void*, wl_seat*, const char*) {}

const wl_seat_listener SEAT = {capabilities, seat_name};

// A compositor may treat a client that leaves pings unanswered as hung.
void ping(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }

const xdg_wm_base_listener WM_BASE = {ping};

// Runs once per global announced. Each bind asks for a fixed version, which decides the events
// that can arrive: seat version 5 covers the name and repeat_info events handled here. Of several
// seats only the first is used.
void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* r = static_cast<Recorder*>(data);
    if (!std::strcmp(interface, wl_compositor_interface.name))
        r->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    else if (!std::strcmp(interface, wl_shm_interface.name))
        r->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    else if (!std::strcmp(interface, xdg_wm_base_interface.name)) {
        r->wm_base = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        xdg_wm_base_add_listener(r->wm_base, &WM_BASE, r);
    } else if (!std::strcmp(interface, wl_seat_interface.name) && !r->seat) {
        r->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 5));
        wl_seat_add_listener(r->seat, &SEAT, r);
    }
}

void global_remove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener REGISTRY = {global, global_remove};

void surface_configure(void* data, xdg_surface* surface, uint32_t serial) {
    // The configure has to be acknowledged before the commit that attaches the first buffer.
    xdg_surface_ack_configure(surface, serial);
    static_cast<Recorder*>(data)->configured = true;
}

const xdg_surface_listener XDG_SURFACE = {surface_configure};

void toplevel_configure(void*, xdg_toplevel*, int32_t, int32_t, wl_array*) {}
void toplevel_close(void*, xdg_toplevel*) {}
void toplevel_bounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void toplevel_capabilities(void*, xdg_toplevel*, wl_array*) {}

const xdg_toplevel_listener TOPLEVEL = {toplevel_configure, toplevel_close, toplevel_bounds, toplevel_capabilities};

// A plain white buffer: a window needs content to be shown and focused.
wl_buffer* white_buffer(wl_shm* shm, int width, int height) {
    // Four bytes per pixel: 200 by 100 gives a stride of 800 and a size of 80000 bytes.
    const int stride = width * 4, size = stride * height;
    const int fd = memfd_create("recorder", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, size) != 0) return nullptr;
    void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) return nullptr;
    std::memset(pixels, 0xff, size);
    munmap(pixels, size);
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    // The buffer keeps the pool's memory alive, so the pool object can go at once.
    wl_shm_pool_destroy(pool);
    close(fd);
    return buffer;
}

}  // namespace

int main(int argc, char** argv) {
    Recorder r;
    for (int i = 1; i < argc; ++i) r.all = r.all || std::string(argv[i]) == "--all";
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "wayland_key_recorder: cannot reach the compositor\n");
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &REGISTRY, &r);
    // One round trip lets the registry report its present globals, so the check below sees them
    // all.
    wl_display_roundtrip(display);
    if (!r.compositor || !r.shm || !r.wm_base || !r.seat) {
        std::fprintf(stderr, "wayland_key_recorder: the compositor lacks a window's globals\n");
        return 1;
    }
    std::string name = argv[0];
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
    name = name.substr(name.rfind('/') + 1);
    r.surface = wl_compositor_create_surface(r.compositor);
    xdg_surface* shell_surface = xdg_wm_base_get_xdg_surface(r.wm_base, r.surface);
    xdg_surface_add_listener(shell_surface, &XDG_SURFACE, &r);
    xdg_toplevel* toplevel = xdg_surface_get_toplevel(shell_surface);
    xdg_toplevel_add_listener(toplevel, &TOPLEVEL, &r);
    xdg_toplevel_set_app_id(toplevel, name.c_str());
    xdg_toplevel_set_title(toplevel, name.c_str());
    // This first commit carries no buffer: it asks for the initial configure, which the loop below
    // waits for.
    wl_surface_commit(r.surface);
    while (!r.configured)
        if (wl_display_dispatch(display) < 0) return 1;
    wl_buffer* buffer = white_buffer(r.shm, 200, 100);
    if (!buffer) return 1;
    wl_surface_attach(r.surface, buffer, 0, 0);
    wl_surface_commit(r.surface);
    wl_display_flush(display);

    pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
        // Requests made by the handlers, such as a pong, must leave before poll blocks.
        wl_display_flush(display);
        if (poll(fds, 2, -1) < 0) {
            wl_display_cancel_read(display);
            continue;
        }
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            wl_display_cancel_read(display);
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            if (wl_display_read_events(display) < 0) return 1;
        } else {
            wl_display_cancel_read(display);
        }
        if (wl_display_dispatch_pending(display) < 0) return 1;
        // Any event counts, as a closed pipe may report only POLLHUP. Input that does arrive is
        // discarded; end of file or a read error ends the loop.
        if (fds[1].revents) {
            char input[256];
            if (read(STDIN_FILENO, input, sizeof input) <= 0) break;
        }
    }
    // The keyboard is null if the seat never announced one. The window's roles go before its
    // wl_surface, and every proxy before the display is disconnected.
    if (r.keyboard) wl_keyboard_destroy(r.keyboard);
    xdg_toplevel_destroy(toplevel);
    xdg_surface_destroy(shell_surface);
    wl_surface_destroy(r.surface);
    wl_buffer_destroy(buffer);
    wl_seat_destroy(r.seat);
    xdg_wm_base_destroy(r.wm_base);
    wl_shm_destroy(r.shm);
    wl_compositor_destroy(r.compositor);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    if (r.state) xkb_state_unref(r.state);
    if (r.keymap) xkb_keymap_unref(r.keymap);
    xkb_context_unref(r.context);
    return 0;
}
