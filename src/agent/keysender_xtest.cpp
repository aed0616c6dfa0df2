/*
 * Sends Space key presses to an X display through XTest. send_space(), prepare() and
 * space_keycode() all take the mutex and then call connect_locked(), which sets up the connection
 * on its first success and returns at once afterwards. A failed connection leaves display_ null,
 * so the next call tries again.
 */
#include "agent/keysender_xtest.h"

#include <cstdlib>
#include <utility>

#include "agent/keysender_errors.h"
#include "agent/runtimelib.h"

namespace velanto {

namespace {

constexpr char NO_DISPLAY[] =
    "未设置 DISPLAY，没有可用的 X 显示，无法注入按键。按键只能送到 X11 会话中的程序，"
    "或 Wayland 会话中经 XWayland 运行的 X 程序；纯 Wayland 程序收不到模拟按键";

std::string quoted(const std::string& display) { return "「" + display + "」"; }

}  // namespace

XTestApi load_xtest_api(const std::string& x11_path, const std::string& xtst_path) {
    const auto x11 = load_symbols(x11_path, {"XOpenDisplay", "XCloseDisplay", "XKeysymToKeycode", "XFlush"});
    if (!x11) throw KeySendError("无法加载 " + x11_path + "，无法注入按键。请安装 libX11（Debian/Ubuntu 软件包 libx11-6）");
    const auto xtst = load_symbols(xtst_path, {"XTestQueryExtension", "XTestFakeKeyEvent"});
    if (!xtst)
        throw KeySendError("无法加载 " + xtst_path + "，无法注入按键。请安装 libXtst（Debian/Ubuntu 软件包 libxtst6）");
    // The indexes follow the order of the names in the two lists above; a reordered name would be
    // called through the wrong signature.
    return XTestApi{
        reinterpret_cast<void* (*)(const char*)>((*x11)[0]),
        reinterpret_cast<int (*)(void*)>((*x11)[1]),
        reinterpret_cast<unsigned char (*)(void*, unsigned long)>((*x11)[2]),
        reinterpret_cast<int (*)(void*)>((*x11)[3]),
        reinterpret_cast<int (*)(void*, int*, int*, int*, int*)>((*xtst)[0]),
        reinterpret_cast<int (*)(void*, unsigned int, int, unsigned long)>((*xtst)[1]),
    };
}

XTestKeyInjector::XTestKeyInjector(std::function<XTestApi()> load_api,
                                   std::optional<std::string> display_name)
    : load_api_(std::move(load_api)), display_name_(std::move(display_name)) {}

XTestKeyInjector::~XTestKeyInjector() {
    // display_ is stored only after api_ was filled, so api_ holds a value here.
    if (display_) api_->close_display(display_);
}

void XTestKeyInjector::connect_locked() {
    if (display_) return;
    if (!display_name_) throw KeySendError(NO_DISPLAY);
    // Kept across failed connections; if load_api_ throws, api_ stays empty and the next call
    // loads again.
    if (!api_) api_ = load_api_();
    void* display = api_->open_display(display_name_->c_str());
    if (!display)
        throw KeySendError("无法连接 X 显示" + quoted(*display_name_) +
                           "，无法注入按键。请确认图形会话正在运行，且本程序有权访问该显示（XAUTHORITY）");
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // Collected instead of thrown on the spot, so that one branch closes the display for both
    // refusals.
    std::string refusal;
    if (!api_->query_extension(display, &event_base, &error_base, &major, &minor))
        refusal = "X 显示" + quoted(*display_name_) + "不支持 XTest 扩展，无法注入按键";
    else if (const unsigned char code = api_->keysym_to_keycode(display, SPACE_KEYSYM); code == 0)
        refusal = "X 显示" + quoted(*display_name_) + "的键盘映射中没有空格键，无法注入按键";
    else
        space_keycode_ = code;
    if (!refusal.empty()) {
        api_->close_display(display);
        throw KeySendError(refusal);
    }
    // Stored last: a non-null display_ means that space_keycode_ is set too.
    display_ = display;
}

void XTestKeyInjector::send_space() {
    std::lock_guard lock(mutex_);
    connect_locked();
    // CurrentTime (0): the server stamps and delivers each event at once.
    api_->fake_key_event(display_, space_keycode_, 1, 0);
    api_->fake_key_event(display_, space_keycode_, 0, 0);
    // Xlib may hold requests in its output buffer; the flush sends both events now.
    api_->flush(display_);
}

void XTestKeyInjector::prepare() {
    std::lock_guard lock(mutex_);
    try {
        // The error is dropped because display_ stays null: the next send_space() repeats the
        // attempt and throws to its caller.
        connect_locked();
    } catch (const KeySendError&) {
    }
}

unsigned int XTestKeyInjector::space_keycode() {
    std::lock_guard lock(mutex_);
    connect_locked();
    return space_keycode_;
}

std::optional<std::string> environment_display() {
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as unset.
    if (!display || !*display) return std::nullopt;
    return std::string(display);
}

}  // namespace velanto
