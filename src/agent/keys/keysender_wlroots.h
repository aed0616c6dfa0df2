#pragma once
// Pressing keys on a wlroots compositor (Sway, labwc): a virtual keyboard of ours, whose keymap
// holds every key of the key table at its PC keyboard place, so that a press means the same
// key whatever layout the user's own keyboard has. The compositor delivers its keys to the
// window that has the keyboard focus, native Wayland or XWayland. The calls come from the
// Wayland binding (agent/desktop/wayland_calls.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/desktop/wayland_calls.h"
#include "agent/desktop/wayland_display.h"
#include "agent/keys/keysender_injector.h"

namespace velanto {

// Binds libwayland-client. Throws KeySendError naming the package when it does not load. Any
// thread.
WaylandCalls load_wayland_key_api();

// The keymap (XKB text) the virtual keyboard announces: the key table's keys and the four
// modifiers, nothing borrowed from the system's keyboard descriptions.
std::string virtual_keymap();

// The modifier state bit of the modifier at `position` in press order (ctrl, shift, alt, meta):
// XKB's Control, Shift, Mod1 and Mod4.
std::uint32_t virtual_modifier_mask(int position);

class WlrootsKeyInjector final : public KeyInjector {
public:
    // `load_api` runs on the first press (again after a failure); `display_name` as
    // WAYLAND_DISPLAY names the compositor.
    WlrootsKeyInjector(std::function<WaylandCalls()> load_api, std::string display_name);
    ~WlrootsKeyInjector() override;
    WlrootsKeyInjector(const WlrootsKeyInjector&) = delete;
    WlrootsKeyInjector& operator=(const WlrootsKeyInjector&) = delete;

    // The modifiers down (each followed by the modifier state the compositor hands the window),
    // the key down and up, the modifiers up in reverse, handed over in one flush. The
    // connection is made on the first press and kept; a lost one fails the press that noticed it
    // and is made anew by the next. Any thread: presses are serialised.
    void send_chord(const KeyChord& chord) override;
    // Connects now; a failure is reported by the next press. Any thread.
    void prepare() override;

private:
    void connect_locked();
    void key_locked(std::uint32_t code, std::uint32_t state);
    void modifiers_locked(std::uint32_t depressed);

    const std::function<WaylandCalls()> load_api_;
    const std::string display_name_;
    std::mutex mutex_;
    std::optional<WaylandCalls> api_;
    std::unique_ptr<WaylandDisplay> display_;
    void* keyboard_ = nullptr;  // display_'s
};

}  // namespace velanto
