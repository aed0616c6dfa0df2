/*
 * Presses chords on an X display by sending fake key events through the XTest extension. The first
 * use loads the libraries, opens the display and checks for the extension and a space key; the
 * connection is then kept until it is found lost. A press translates the whole chord into key
 * codes, sends the downs and ups, and lets release_locked() lift the modifiers and flush. One
 * mutex serialises presses and prepare(), and the methods ending in _locked rely on it.
 */
#include "agent/keys/keysender_xtest.h"

#include <utility>

#include "agent/keys/keysender_errors.h"

namespace velanto {

namespace {

constexpr char NO_DISPLAY[] =
    "未设置 DISPLAY，没有可用的 X 显示，无法注入按键。按键只能送到 X11 会话中的程序，"
    "或 Wayland 会话中经 XWayland 运行的 X 程序；纯 Wayland 程序收不到模拟按键";

std::string quoted(const std::string& display) { return "「" + display + "」"; }

}  // namespace

X11Calls load_xtest_api(const std::string& x11_path, const std::string& xtst_path) {
    auto calls = bind_x11(x11_path);
    if (!calls) throw KeySendError("无法加载 " + x11_path + "，无法注入按键。请安装 libX11（Debian/Ubuntu 软件包 libx11-6）");
    // Adds the XTest functions to the table that bind_x11() made, so libX11 has to be bound first.
    if (!bind_xtest(*calls, xtst_path))
        throw KeySendError("无法加载 " + xtst_path + "，无法注入按键。请安装 libXtst（Debian/Ubuntu 软件包 libxtst6）");
    return *calls;
}

XTestKeyInjector::XTestKeyInjector(std::function<X11Calls()> load_api, std::optional<std::string> display_name)
    : load_api_(std::move(load_api)), display_name_(std::move(display_name)) {}

void XTestKeyInjector::connect_locked() {
    if (display_) return;
    if (!display_name_) throw KeySendError(NO_DISPLAY);
    // If the loader throws, api_ stays empty and the next attempt runs it again, so a library
    // installed meanwhile can be picked up.
    if (!api_) api_ = load_api_();
    auto display = X11Display::open(*api_, *display_name_);
    if (!display)
        throw KeySendError("无法连接 X 显示" + quoted(*display_name_) +
                           "，无法注入按键。请确认图形会话正在运行，且本程序有权访问该显示（XAUTHORITY）");
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!api_->query_extension(display->get(), &event_base, &error_base, &major, &minor))
        throw KeySendError("X 显示" + quoted(*display_name_) + "不支持 XTest 扩展，无法注入按键");
    // Looked up once per connection, since key codes belong to the display's own mapping. Zero is
    // Xlib's answer for a keysym that no key produces.
    const unsigned char code = api_->keysym_to_keycode(display->get(), SPACE_KEYSYM);
    if (code == 0) throw KeySendError("X 显示" + quoted(*display_name_) + "的键盘映射中没有空格键，无法注入按键");
    space_keycode_ = code;
    display_ = std::move(display);
}

unsigned int XTestKeyInjector::keycode_locked(const KeyCodes& codes) {
    const unsigned char code = api_->keysym_to_keycode(display_->get(), codes.x_keysym);
    if (code == 0)
        throw KeySendError("X 显示" + quoted(*display_name_) + "的键盘映射中没有 " + codes.name +
                           " 键，未注入按键");
    return code;
}

void XTestKeyInjector::release_locked(const unsigned int* codes, int count) {
    for (int i = count - 1; i >= 0; --i) api_->fake_key_event(display_->get(), codes[i], 0, 0);
    // Needed even when count is 0: this flush also sends the key events queued before the call.
    api_->flush(display_->get());
}

void XTestKeyInjector::send_chord(const KeyChord& chord) {
    std::lock_guard lock(mutex_);
    connect_locked();
    // All codes are resolved before the first event goes out, so a key missing from the mapping
    // throws while nothing is pressed.
    const unsigned int key = chord == SPACE_CHORD ? space_keycode_ : keycode_locked(key_codes(chord));
    unsigned int modifiers[MODIFIER_COUNT];
    int held = 0;
    for (int i = 0; i < MODIFIER_COUNT; ++i)
        if (chord.modifiers & modifier_at(i)) modifiers[held++] = keycode_locked(modifier_codes(modifier_at(i)));
    const int wanted = held;
    held = 0;
    void* const display = display_->get();
    // CurrentTime (0): the server stamps and delivers each event at once. An event the library
    // refuses is never retried; whatever went down before it comes up again.
    bool refused = false;
    for (; held < wanted && !refused; ++held)
        refused = !api_->fake_key_event(display, modifiers[held], 1, 0);
    // The loop's increment also ran for the refused modifier. If the second of two is refused,
    // held is 2 here and drops to 1, so only the first is released.
    if (refused) --held;
    if (!refused && !api_->fake_key_event(display, key, 1, 0)) refused = true;
    else if (!refused && !api_->fake_key_event(display, key, 0, 0)) refused = true;
    release_locked(modifiers, held);
    // Tested before refused, because a dead connection must be dropped whether or not an event was
    // refused as well.
    if (display_->lost()) {
        display_.reset();
        throw KeySendError("与 X 显示" + quoted(*display_name_) + "的连接已断开，按键未送达；下次按键时重新连接");
    }
    if (refused)
        throw KeySendError("X 显示" + quoted(*display_name_) + "拒绝了模拟按键 " + chord_text(chord) +
                           "，已松开按下的修饰键");
}

// The failure can be swallowed because display_ stays null: the next press connects again and
// throws the error itself.
void XTestKeyInjector::prepare() {
    std::lock_guard lock(mutex_);
    try {
        connect_locked();
    } catch (const KeySendError&) {
    }
}

}  // namespace velanto
