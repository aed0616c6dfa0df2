#pragma once
// The keys an action may press, each with its code on every system, and a chord: one key with
// the modifiers held around it. The table is fixed, so a chord is two small numbers and pressing
// one looks nothing up by name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velanto {

struct KeyCodes {
    const char* name;            // as written in an action: "space", "pagedown", "f5", "a"
    std::uint32_t x_keysym;      // X11 keysym
    std::uint16_t windows_vk;    // Windows virtual-key code
    std::uint16_t mac_key;       // macOS virtual key code (ANSI layout)
    bool windows_extended;       // a navigation key: sent with the extended-key flag
    std::uint16_t linux_evdev;   // Linux input event code (KEY_*), the Wayland virtual keyboard's
};

// Modifier bits, in the order they go down (and come up in reverse). Not MOD_*: <windows.h>
// defines those as macros.
enum KeyModifier : std::uint8_t {
    MODIFIER_CTRL = 1,
    MODIFIER_SHIFT = 2,
    MODIFIER_ALT = 4,
    MODIFIER_META = 8,  // Super on Linux, the Windows key, Command on macOS
};
inline constexpr int MODIFIER_COUNT = 4;

struct KeyChord {
    std::uint8_t key = 0;        // index into key_table(); 0 is Space
    std::uint8_t modifiers = 0;  // KeyModifier bits
    friend bool operator==(const KeyChord&, const KeyChord&) = default;
};

inline constexpr KeyChord SPACE_CHORD{};

// Every key an action may name, Space first.
const KeyCodes* key_table();
int key_count();
const KeyCodes& key_codes(const KeyChord& chord);

// The modifier's name in an action ("ctrl") and its own key's codes; `bit` is one KeyModifier.
const char* modifier_name(std::uint8_t bit);
const KeyCodes& modifier_codes(std::uint8_t bit);
// The bit of the modifier at `position` in press order (0 = ctrl, ... 3 = meta).
inline std::uint8_t modifier_at(int position) { return static_cast<std::uint8_t>(1u << position); }

// The key of that name (lower case), or nothing.
std::optional<std::uint8_t> find_key(std::string_view name);
// The modifier bit of that name, or 0.
std::uint8_t find_modifier(std::string_view name);

// The chord as an action writes it after "key:": "ctrl+shift+right".
std::string chord_text(const KeyChord& chord);

}  // namespace velanto
