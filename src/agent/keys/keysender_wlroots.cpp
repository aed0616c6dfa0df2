/*
 * Presses chords through a virtual keyboard that it creates on the Wayland compositor and
 * describes with a keymap generated from the key table. Connecting binds the keyboard manager and
 * the seat, creates the keyboard and uploads the keymap, and the result is stored only when a
 * round trip confirms it. A press then queues its key and modifier requests and flushes them
 * together. The methods ending in _locked expect mutex_ to be held, since they share the
 * connection and the keyboard. A broken connection is dropped, so the next press or prepare()
 * builds a new one.
 */
#include "agent/keys/keysender_wlroots.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "agent/desktop/wayland_files.h"
#include "agent/keys/keysender_errors.h"

namespace velanto {

namespace {

// The seat is only passed as an argument when the keyboard is created, so the lowest version is
// enough.
constexpr std::uint32_t SEAT_VERSION = 1;
constexpr std::uint32_t EVDEV_OFFSET = 8;  // XKB key codes are the input event codes plus 8

// Control, Shift, Mod1, Mod4: the real modifiers' bits in XKB's fixed order
// (Shift, Lock, Control, Mod1 ... Mod5).
constexpr std::uint32_t MODIFIER_MASKS[MODIFIER_COUNT] = {1u << 2, 1u << 0, 1u << 3, 1u << 6};
constexpr const char* MODIFIER_KEYSYMS[MODIFIER_COUNT] = {"Control_L", "Shift_L", "Alt_L", "Super_L"};
// Indexed like MODIFIER_MASKS and MODIFIER_KEYSYMS, and the rows must stay in step: Mod1 here is
// the fourth real modifier, hence 1u << 3 there. Otherwise the announced state would disagree with
// the keymap.
constexpr const char* MODIFIER_MAPS[MODIFIER_COUNT] = {"Control", "Shift", "Mod1", "Mod4"};

std::string quoted(const std::string& name) { return "「" + name + "」"; }

// XKB limits key names to four characters. The keymap's maximum of 255 caps the event code at 247,
// so K and three digits still fit.
std::string key_name(std::uint16_t evdev) { return "<K" + std::to_string(evdev) + ">"; }

// Digits are taken from the low end and put in front: 32 gives "0", then "20", so "0x20". The
// do-while makes zero come out as "0x0" rather than a bare prefix.
std::string hex(std::uint32_t value) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), DIGITS[value % 16]);
        value /= 16;
    } while (value);
    return "0x" + text;
}

// The protocol's timestamp has 32 bits, so the cast wraps about every 49.7 days. The steady clock
// keeps it unaffected by changes to the wall time.
std::uint32_t now_ms() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

WaylandCalls load_wayland_key_api() {
    auto calls = bind_wayland();
    if (!calls)
        throw KeySendError(std::string("无法加载 ") + LIBWAYLAND_CLIENT_PATH +
                           "，无法通过 Wayland 注入按键。请安装 libwayland-client（Debian/Ubuntu 软件包 libwayland-client0）");
    return *calls;
}

// The position is not checked; it must lie between 0 and MODIFIER_COUNT - 1.
std::uint32_t virtual_modifier_mask(int position) { return MODIFIER_MASKS[position]; }

// One pass over the keys and one over the modifiers fill the section bodies, which are joined at
// the end. Event code 57, for example, yields "<K57> = 65;" among the key codes and a symbols
// entry under the same name. The single ONE_LEVEL type gives a key one keysym, whatever modifiers
// are down.
std::string virtual_keymap() {
    std::string codes, symbols, modifiers;
    const auto add = [&](const KeyCodes& key, const std::string& keysym) {
        codes += "  " + key_name(key.linux_evdev) + " = " + std::to_string(key.linux_evdev + EVDEV_OFFSET) + ";\n";
        symbols += "  key " + key_name(key.linux_evdev) + " { [ " + keysym + " ] };\n";
    };
    for (int i = 0; i < key_count(); ++i) add(key_table()[i], hex(key_table()[i].x_keysym));
    std::string compat;
    for (int i = 0; i < MODIFIER_COUNT; ++i) {
        const KeyCodes& m = modifier_codes(modifier_at(i));
        add(m, MODIFIER_KEYSYMS[i]);
        compat += std::string("  interpret ") + MODIFIER_KEYSYMS[i] + " { action = SetMods(modifiers = " +
                  MODIFIER_MAPS[i] + "); };\n";
        modifiers += std::string("  modifier_map ") + MODIFIER_MAPS[i] + " { " + key_name(m.linux_evdev) + " };\n";
    }
    return "xkb_keymap {\n"
           "xkb_keycodes \"velanto\" {\n  minimum = 8;\n  maximum = 255;\n" + codes + "};\n"
           "xkb_types \"velanto\" {\n  type \"ONE_LEVEL\" {\n    modifiers = none;\n    level_name[Level1] = \"Any\";\n  };\n};\n"
           "xkb_compatibility \"velanto\" {\n" + compat + "};\n"
           "xkb_symbols \"velanto\" {\n" + symbols + modifiers + "};\n"
           "};\n";
}

WlrootsKeyInjector::WlrootsKeyInjector(std::function<WaylandCalls()> load_api, std::string display_name)
    : load_api_(std::move(load_api)), display_name_(std::move(display_name)) {}

WlrootsKeyInjector::~WlrootsKeyInjector() = default;

// Works on a local display until everything has succeeded. A throw on the way destroys it and
// leaves display_ null, so the next call starts over, though an api_ that did load is kept.
void WlrootsKeyInjector::connect_locked() {
    if (display_) return;
    if (!api_) api_ = load_api_();
    auto display = WaylandDisplay::open(*api_, display_name_);
    if (!display)
        throw KeySendError("无法连接 Wayland 合成器" + quoted(display_name_) +
                           "，无法注入按键。请确认图形会话正在运行，且 WAYLAND_DISPLAY 指向它");
    const WlrootsInterfaces& protocols = wlroots_interfaces(*api_);
    void* manager = display->bind(*protocols.virtual_keyboard_manager, 1);
    if (!manager)
        throw KeySendError("Wayland 合成器" + quoted(display_name_) +
                           "不提供虚拟键盘协议（zwp_virtual_keyboard_manager_v1），无法注入按键");
    void* seat = display->bind(*api_->seat_interface, SEAT_VERSION);
    if (!seat) throw KeySendError("Wayland 合成器" + quoted(display_name_) + "没有输入座位（wl_seat），无法注入按键");
    // The last null stands for the id of the new object, which libwayland fills in itself.
    void* keyboard = api_->proxy_marshal_flags(manager, VIRTUAL_KEYBOARD_MANAGER_CREATE, protocols.virtual_keyboard,
                                               1, 0, seat, nullptr);
    if (!keyboard) throw KeySendError("无法创建 Wayland 虚拟键盘，无法注入按键");
    display->own(keyboard);
    std::uint32_t size = 0;
    const int fd = text_file(virtual_keymap(), size);
    if (fd < 0) throw KeySendError("无法为 Wayland 虚拟键盘写入键盘映射，无法注入按键");
    // The keymap must come before any key or modifier request, which the protocol rejects on a
    // keyboard without one.
    api_->proxy_marshal_flags(keyboard, VIRTUAL_KEYBOARD_KEYMAP, nullptr, 1, 0, KEYMAP_FORMAT_XKB_V1, fd, size);
    // The fd is duplicated into the outgoing buffer; ours is closed once it has gone out.
    const bool accepted = display->roundtrip();
    // Closed before the answer is examined, so that a refusal does not leak the descriptor.
    close_file(fd);
    if (!accepted)
        throw KeySendError("Wayland 合成器" + quoted(display_name_) + "拒绝了虚拟键盘（或其键盘映射）或没有应答，无法注入按键");
    keyboard_ = keyboard;
    display_ = std::move(display);
}

void WlrootsKeyInjector::key_locked(std::uint32_t code, std::uint32_t state) {
    api_->proxy_marshal_flags(keyboard_, VIRTUAL_KEYBOARD_KEY, nullptr, 1, 0, now_ms(), code, state);
}

void WlrootsKeyInjector::modifiers_locked(std::uint32_t depressed) {
    // The zeros are the latched and locked modifiers and the layout group: nothing outlasts the
    // chord, and the keymap has only the first group.
    api_->proxy_marshal_flags(keyboard_, VIRTUAL_KEYBOARD_MODIFIERS, nullptr, 1, 0, depressed, 0u, 0u, 0u);
}

void WlrootsKeyInjector::send_chord(const KeyChord& chord) {
    std::lock_guard lock(mutex_);
    connect_locked();
    // The compositor takes the modifier state as we say it (a virtual keyboard's keys do not
    // change it), so each modifier's key is followed by the state it makes.
    std::uint32_t depressed = 0;
    // For Control with Shift the announced state goes 4, 5 on the way down and 4, 0 on the way up.
    for (int i = 0; i < MODIFIER_COUNT; ++i) {
        if (!(chord.modifiers & modifier_at(i))) continue;
        key_locked(modifier_codes(modifier_at(i)).linux_evdev, KEY_PRESSED);
        modifiers_locked(depressed |= MODIFIER_MASKS[i]);
    }
    // Requests carry the plain event code; the offset of 8 belongs only in the keymap.
    const std::uint32_t key = key_codes(chord).linux_evdev;
    key_locked(key, KEY_PRESSED);
    key_locked(key, KEY_RELEASED);
    for (int i = MODIFIER_COUNT - 1; i >= 0; --i) {
        if (!(chord.modifiers & modifier_at(i))) continue;
        key_locked(modifier_codes(modifier_at(i)).linux_evdev, KEY_RELEASED);
        modifiers_locked(depressed &= ~MODIFIER_MASKS[i]);
    }
    int flushed = api_->display_flush(display_->get());
    // A full socket buffer: the compositor reads it at once; wait for room a few times.
    for (int tries = 0; flushed < 0 && errno == EAGAIN && tries < 100; ++tries) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        flushed = api_->display_flush(display_->get());
    }
    // A buffer still full after the 100 waits (at least 10 ms in all, with the mutex held) counts
    // as a lost connection too. keyboard_ is cleared along with display_, which owns it.
    if (flushed < 0 || display_->failed()) {
        keyboard_ = nullptr;
        display_.reset();
        throw KeySendError("与 Wayland 合成器" + quoted(display_name_) +
                           "的连接已断开，按键 " + chord_text(chord) + " 未送达；下次按键时重新连接");
    }
}

void WlrootsKeyInjector::prepare() {
    std::lock_guard lock(mutex_);
    try {
        connect_locked();
    } catch (const KeySendError&) {
    }
}

}  // namespace velanto
