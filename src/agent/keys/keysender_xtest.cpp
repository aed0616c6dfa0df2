#include "agent/keys/keysender_xtest.h"

#include <set>
#include <utility>

#include "agent/keys/keysender_errors.h"
#include "agent/system/environment.h"
#include "agent/system/runtimelib.h"

namespace velanto {

namespace {

constexpr char NO_DISPLAY[] =
    "未设置 DISPLAY，没有可用的 X 显示，无法注入按键。按键只能送到 X11 会话中的程序，"
    "或 Wayland 会话中经 XWayland 运行的 X 程序；纯 Wayland 程序收不到模拟按键";

std::string quoted(const std::string& display) { return "「" + display + "」"; }

// Xlib's I/O error handler is one for the process, and its default ends the process. Ours
// returns for our own displays, so that their exit handler (on_connection_lost) runs and the
// process lives on, and hands every other display to the handler that was there before.
std::mutex handler_mutex;
std::set<void*>* own_displays = new std::set<void*>;  // never destroyed: fire threads may outlive main
XTestApi::IOErrorHandler previous_handler = nullptr;

int on_io_error(void* display) {
    XTestApi::IOErrorHandler previous = nullptr;
    {
        std::lock_guard lock(handler_mutex);
        if (own_displays->count(display)) return 0;
        previous = previous_handler;
    }
    return previous ? previous(display) : 0;
}

void watch_display(const XTestApi& api, void* display) {
    std::lock_guard lock(handler_mutex);
    static bool installed = false;
    if (!installed) {
        previous_handler = api.set_io_error_handler(&on_io_error);
        installed = true;
    }
    own_displays->insert(display);
}

void forget_display(void* display) {
    std::lock_guard lock(handler_mutex);
    own_displays->erase(display);
}

}  // namespace

XTestApi load_xtest_api(const std::string& x11_path, const std::string& xtst_path) {
    const auto x11 = load_symbols(x11_path, {"XOpenDisplay", "XCloseDisplay", "XKeysymToKeycode", "XFlush"});
    if (!x11) throw KeySendError("无法加载 " + x11_path + "，无法注入按键。请安装 libX11（Debian/Ubuntu 软件包 libx11-6）");
    const auto xtst = load_symbols(xtst_path, {"XTestQueryExtension", "XTestFakeKeyEvent"});
    if (!xtst)
        throw KeySendError("无法加载 " + xtst_path + "，无法注入按键。请安装 libXtst（Debian/Ubuntu 软件包 libxtst6）");
    const auto io_handlers = load_symbols(x11_path, {"XSetIOErrorHandler", "XSetIOErrorExitHandler"});
    return XTestApi{
        reinterpret_cast<void* (*)(const char*)>((*x11)[0]),
        reinterpret_cast<int (*)(void*)>((*x11)[1]),
        reinterpret_cast<unsigned char (*)(void*, unsigned long)>((*x11)[2]),
        reinterpret_cast<int (*)(void*)>((*x11)[3]),
        reinterpret_cast<int (*)(void*, int*, int*, int*, int*)>((*xtst)[0]),
        reinterpret_cast<int (*)(void*, unsigned int, int, unsigned long)>((*xtst)[1]),
        io_handlers ? reinterpret_cast<XTestApi::IOErrorHandler (*)(XTestApi::IOErrorHandler)>((*io_handlers)[0])
                    : nullptr,
        io_handlers ? reinterpret_cast<void (*)(void*, void (*)(void*, void*), void*)>((*io_handlers)[1])
                    : nullptr,
    };
}

XTestKeyInjector::XTestKeyInjector(std::function<XTestApi()> load_api,
                                   std::optional<std::string> display_name)
    : load_api_(std::move(load_api)), display_name_(std::move(display_name)) {}

XTestKeyInjector::~XTestKeyInjector() {
    if (!display_) return;
    api_->close_display(display_);
    forget_display(display_);
}

void XTestKeyInjector::connect_locked() {
    if (display_) return;
    if (!display_name_) throw KeySendError(NO_DISPLAY);
    if (!api_) api_ = load_api_();
    void* display = api_->open_display(display_name_->c_str());
    if (!display)
        throw KeySendError("无法连接 X 显示" + quoted(*display_name_) +
                           "，无法注入按键。请确认图形会话正在运行，且本程序有权访问该显示（XAUTHORITY）");
    int event_base = 0, error_base = 0, major = 0, minor = 0;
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
    // Xlib's default ends the process when the server goes away (a logout, a restart).
    if (api_->set_io_error_handler && api_->set_io_error_exit_handler) {
        api_->set_io_error_exit_handler(display, &on_connection_lost, this);
        watch_display(*api_, display);
    }
    display_ = display;
}

void XTestKeyInjector::on_connection_lost(void*, void* self) {
    static_cast<XTestKeyInjector*>(self)->lost_ = true;
}

unsigned int XTestKeyInjector::keycode_locked(const KeyCodes& codes) {
    const unsigned char code = api_->keysym_to_keycode(display_, codes.x_keysym);
    if (code == 0)
        throw KeySendError("X 显示" + quoted(*display_name_) + "的键盘映射中没有 " + codes.name +
                           " 键，未注入按键");
    return code;
}

void XTestKeyInjector::release_locked(const unsigned int* codes, int count) {
    for (int i = count - 1; i >= 0; --i) api_->fake_key_event(display_, codes[i], 0, 0);
    api_->flush(display_);
}

void XTestKeyInjector::send_chord(const KeyChord& chord) {
    std::lock_guard lock(mutex_);
    connect_locked();
    const unsigned int key = chord == SPACE_CHORD ? space_keycode_ : keycode_locked(key_codes(chord));
    unsigned int modifiers[MODIFIER_COUNT];
    int held = 0;
    for (int i = 0; i < MODIFIER_COUNT; ++i)
        if (chord.modifiers & modifier_at(i)) modifiers[held++] = keycode_locked(modifier_codes(modifier_at(i)));
    const int wanted = held;
    held = 0;
    // CurrentTime (0): the server stamps and delivers each event at once. An event the library
    // refuses is never retried; whatever went down before it comes up again.
    bool refused = false;
    for (; held < wanted && !refused; ++held)
        refused = !api_->fake_key_event(display_, modifiers[held], 1, 0);
    if (refused) --held;
    if (!refused && !api_->fake_key_event(display_, key, 1, 0)) refused = true;
    else if (!refused && !api_->fake_key_event(display_, key, 0, 0)) refused = true;
    release_locked(modifiers, held);
    if (lost_.exchange(false)) {
        api_->close_display(display_);
        forget_display(display_);
        display_ = nullptr;
        throw KeySendError("与 X 显示" + quoted(*display_name_) + "的连接已断开，按键未送达；下次按键时重新连接");
    }
    if (refused)
        throw KeySendError("X 显示" + quoted(*display_name_) + "拒绝了模拟按键 " + chord_text(chord) +
                           "，已松开按下的修饰键");
}

void XTestKeyInjector::prepare() {
    std::lock_guard lock(mutex_);
    try {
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
    std::string display = environment_variable("DISPLAY");
    if (display.empty()) return std::nullopt;
    return display;
}

}  // namespace velanto
