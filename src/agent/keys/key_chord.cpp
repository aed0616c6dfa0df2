/*
 * Holds the fixed table of keys with their codes for each system, and translates between names,
 * table positions and modifier bits. The table is built at compile time from thirteen written rows
 * followed by generated runs of function keys, letters and digits. A chord stores a position in
 * that table, so the order of the rows is part of its meaning. Nothing changes at run time, so any
 * thread may read it without a lock.
 */
#include "agent/keys/key_chord.h"

#include <array>

namespace velanto {

namespace {

// First codes of runs without gaps, so the table adds an offset: f5 is VK_F1 + 4. The letter
// keysyms start at lower-case a.
constexpr std::uint16_t VK_A = 0x41, VK_0 = 0x30, VK_F1 = 0x70;
constexpr std::uint32_t XK_A = 0x61, XK_0 = 0x30, XK_F1 = 0xffbe;

// macOS numbers its keys by their place on the ANSI keyboard, not alphabetically.
constexpr std::uint16_t MAC_LETTERS[26] = {0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40, 37, 46,
                                           45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,  16, 6};
// Indexed by the digit itself. The codes do not follow the digits (5 is 23, 6 is 22), so they
// cannot be computed from a first one.
constexpr std::uint16_t MAC_DIGITS[10] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
constexpr std::uint16_t MAC_F[12] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};

// Linux input event codes: the key's place on a PC keyboard, which the Wayland virtual keyboard
// sends (its keymap, ours, gives each place the keysym above).
constexpr std::uint16_t EVDEV_LETTERS[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                             49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
// Indexed by the digit too: 0 comes first here although its key sits after 9 on the keyboard and
// has the higher code.
constexpr std::uint16_t EVDEV_DIGITS[10] = {11, 2, 3, 4, 5, 6, 7, 8, 9, 10};
// The codes jump from 68 for f10 to 87 for f11, hence a list instead of an offset.
constexpr std::uint16_t EVDEV_F[12] = {59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 87, 88};

constexpr const char* LETTER_NAMES[26] = {"a", "b", "c", "d", "e", "f", "g", "h", "i",
                                          "j", "k", "l", "m", "n", "o", "p", "q", "r",
                                          "s", "t", "u", "v", "w", "x", "y", "z"};
constexpr const char* DIGIT_NAMES[10] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
constexpr const char* F_NAMES[12] = {"f1", "f2", "f3", "f4", "f5",  "f6",
                                     "f7", "f8", "f9", "f10", "f11", "f12"};

// Must equal the number of rows written out in make_table. With a row added and this left as it
// is, f1 would overwrite that row.
constexpr int NAMED_KEYS = 13;
// 61 keys in all. Positions are stored in a std::uint8_t, so the count must not pass 256.
constexpr int KEY_COUNT = NAMED_KEYS + 12 + 26 + 10;

// Space must stay first: SPACE_CHORD and the fallback in key_codes both rely on position 0.
constexpr std::array<KeyCodes, KEY_COUNT> make_table() {
    std::array<KeyCodes, KEY_COUNT> t{{
        {"space", 0x0020, 0x20, 49, false, 57},
        {"return", 0xff0d, 0x0d, 36, false, 28},
        {"tab", 0xff09, 0x09, 48, false, 15},
        {"escape", 0xff1b, 0x1b, 53, false, 1},
        {"backspace", 0xff08, 0x08, 51, false, 14},
        {"left", 0xff51, 0x25, 123, true, 105},
        {"right", 0xff53, 0x27, 124, true, 106},
        {"up", 0xff52, 0x26, 126, true, 103},
        {"down", 0xff54, 0x28, 125, true, 108},
        {"pageup", 0xff55, 0x21, 116, true, 104},
        {"pagedown", 0xff56, 0x22, 121, true, 109},
        {"home", 0xff50, 0x24, 115, true, 102},
        {"end", 0xff57, 0x23, 119, true, 107},
    }};
    // The runs continue behind the named rows: f1 lands at 13, "a" at 25 and "0" at 51, and the
    // last digit fills position 60.
    int i = NAMED_KEYS;
    // In these loops a std::uint16_t plus an int is an int, which braces refuse to narrow, hence
    // the casts; the 32-bit keysyms need none.
    for (int n = 0; n < 12; ++n)
        t[i++] = {F_NAMES[n], XK_F1 + n, static_cast<std::uint16_t>(VK_F1 + n), MAC_F[n], false, EVDEV_F[n]};
    for (int n = 0; n < 26; ++n)
        t[i++] = {LETTER_NAMES[n], XK_A + n, static_cast<std::uint16_t>(VK_A + n), MAC_LETTERS[n], false, EVDEV_LETTERS[n]};
    for (int n = 0; n < 10; ++n)
        t[i++] = {DIGIT_NAMES[n], XK_0 + n, static_cast<std::uint16_t>(VK_0 + n), MAC_DIGITS[n], false, EVDEV_DIGITS[n]};
    return t;
}

constexpr std::array<KeyCodes, KEY_COUNT> KEYS = make_table();

// Control_L, Shift_L, Alt_L, Super_L; VK_CONTROL, VK_SHIFT, VK_MENU, VK_LWIN; macOS Control,
// Shift, Option, Command.
constexpr KeyCodes MODIFIERS[MODIFIER_COUNT] = {
    {"ctrl", 0xffe3, 0x11, 59, false, 29},
    {"shift", 0xffe1, 0x10, 56, false, 42},
    {"alt", 0xffe9, 0x12, 58, false, 56},
    {"meta", 0xffeb, 0x5b, 55, true, 125},
};

// A slot in MODIFIERS matches its bit's place: MODIFIER_ALT is 4, or 1 << 2, so slot 2. The
// argument must be a single bit; 0 or a combination such as 3 matches none and gives slot 0, ctrl.
int modifier_index(std::uint8_t bit) {
    for (int i = 0; i < MODIFIER_COUNT; ++i)
        if (bit == modifier_at(i)) return i;
    return 0;
}

}  // namespace

const KeyCodes* key_table() { return KEYS.data(); }
int key_count() { return KEY_COUNT; }
// A position outside the table yields Space's codes instead of reading past the end.
const KeyCodes& key_codes(const KeyChord& chord) { return KEYS[chord.key < KEY_COUNT ? chord.key : 0]; }

const char* modifier_name(std::uint8_t bit) { return MODIFIERS[modifier_index(bit)].name; }
const KeyCodes& modifier_codes(std::uint8_t bit) { return MODIFIERS[modifier_index(bit)]; }

// Exact comparison, so "F5" is not found.
std::optional<std::uint8_t> find_key(std::string_view name) {
    for (int i = 0; i < KEY_COUNT; ++i)
        if (name == KEYS[i].name) return static_cast<std::uint8_t>(i);
    return std::nullopt;
}

// 0 can mean "none" because every modifier has a bit that is not zero.
std::uint8_t find_modifier(std::string_view name) {
    for (int i = 0; i < MODIFIER_COUNT; ++i)
        if (name == MODIFIERS[i].name) return modifier_at(i);
    return 0;
}

// Modifiers come out in press order: modifiers 5 (ctrl and alt) with key 13 give "ctrl+alt+f1".
std::string chord_text(const KeyChord& chord) {
    std::string text;
    for (int i = 0; i < MODIFIER_COUNT; ++i)
        if (chord.modifiers & modifier_at(i)) text += std::string(MODIFIERS[i].name) + "+";
    return text + key_codes(chord).name;
}

}  // namespace velanto
