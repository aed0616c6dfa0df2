// The key sender's real SendInput: a window of this program has the focus and records every key
// message that reaches it.
#include <memory>
#include <utility>
#include <vector>

#include "agent/keys/key_chord.h"
#include "agent/keys/keysender.h"
#include "agent/keys/keysender_sendinput.h"
#include "agent/text/text.h"
#include "agent/text/utf16.h"
#include "wintest.h"

// After our headers: <windows.h> defines macros (ERROR, ...) that clash with our names.
#include <windows.h>

using namespace velanto;

namespace {

// The window procedure is a plain function with no object to reach, so the living FocusedWindow
// lends it its key list through this pointer. Null means nothing is recorded. There is one slot,
// so only one FocusedWindow may live at a time.
std::vector<std::pair<UINT, WPARAM>>* received = nullptr;

// Only WM_KEYDOWN and WM_KEYUP are kept, so the WM_CHAR that TranslateMessage makes from a Space
// never counts as an extra entry. Everything still goes on to DefWindowProcW.
LRESULT CALLBACK record_keys(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (received && (message == WM_KEYDOWN || message == WM_KEYUP)) received->emplace_back(message, w);
    return DefWindowProcW(window, message, w, l);
}

// A visible window that holds the focus while it lives.
class FocusedWindow {
public:
    FocusedWindow() {
        // Set before the window exists, because CreateWindowExW already calls record_keys while it
        // runs.
        received = &keys;
        WNDCLASSW type{};
        type.lpfnWndProc = record_keys;
        type.hInstance = GetModuleHandleW(nullptr);
        type.lpszClassName = L"velanto-wintest";
        // The result is not looked at: for a second FocusedWindow in the same process the name is
        // already registered, and that class with the same procedure serves again.
        RegisterClassW(&type);
        window_ = CreateWindowExW(0, type.lpszClassName, L"player", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                  0, 0, 320, 200, nullptr, nullptr, type.hInstance, nullptr);
        SetForegroundWindow(window_);
        SetFocus(window_);
        // Running out of the 3 seconds is not reported here; a test that depends on the focus asks
        // has_focus() itself.
        pump_until([&] { return GetForegroundWindow() == window_; }, 3000);
    }
    ~FocusedWindow() {
        DestroyWindow(window_);
        received = nullptr;
    }
    bool has_focus() const { return GetForegroundWindow() == window_ && GetFocus() == window_; }

    // Injected keys reach record_keys only while this thread takes messages from its queue, so
    // every wait has to go through here. It returns silently on a time-out, and the caller checks
    // the outcome. A condition that is always false turns it into a fixed wait.
    template <class Done>
    static void pump_until(Done done, DWORD timeout_ms) {
        const DWORD start = GetTickCount();
        MSG message;
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // gives 0x20, 32 ms.
        while (!done() && GetTickCount() - start < timeout_ms) {
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
            Sleep(5);
        }
    }

    std::vector<std::pair<UINT, WPARAM>> keys;

private:
    HWND window_ = nullptr;
};

void check_one_press(const std::vector<std::pair<UINT, WPARAM>>& keys, std::size_t first) {
    CHECK(keys.size() >= first + 2);
    // Keeps the two index accesses below inside the list: first = 2 needs four entries and reads
    // numbers 2 and 3.
    if (keys.size() < first + 2) return;
    CHECK(keys[first] == std::make_pair(UINT(WM_KEYDOWN), WPARAM(VK_SPACE)));
    CHECK(keys[first + 1] == std::make_pair(UINT(WM_KEYUP), WPARAM(VK_SPACE)));
}

}  // namespace

WINTEST(key_sender_presses_space_once_into_the_focused_window) {
    FocusedWindow player;
    CHECK(player.has_focus());

    KeySender sender(false);
    // The self-check presses Space for real: entries 0 and 1 come from it, before any press()
    // call.
    const KeyCheckResult result = sender.check();
    CHECK(result.passed);
    CHECK_STR(result.explanation, "按键注入自检通过");
    FocusedWindow::pump_until([&] { return player.keys.size() >= 2; }, 2000);
    check_one_press(player.keys, 0);

    // The fire path's call: one more press, nothing else.
    sender.press(SPACE_CHORD);
    FocusedWindow::pump_until([&] { return player.keys.size() >= 4; }, 2000);
    FocusedWindow::pump_until([] { return false; }, 200);  // anything extra would show now
    CHECK_EQ(player.keys.size(), std::size_t{4});
    check_one_press(player.keys, 2);
}

WINTEST(short_injection_gives_count_error_number_and_the_systems_text) {
    // SendInput refuses records of a wrong size: a real failure with a real error number.
    static const WinInputApi& real = *system_win_input_api();
    // `real` is static, so the lambda can use it without a capture. Only the size argument is
    // changed to 0; the error number and its text still come from the system.
    static const WinInputApi wrong_size{
        [](std::uint32_t count, InputRecord* inputs, std::int32_t) {
            return real.send_input(count, inputs, 0);
        },
        real.get_last_error, real.format_message};
    FocusedWindow player;
    KeySender sender(false, std::make_shared<WindowsKeyInjector>(wrong_size));
    std::string message;
    try {
        sender.press(SPACE_CHORD);
    } catch (const KeySendError& e) {
        message = e.what();
    }
    // The expected text is asked from the system because it depends on its language. The zeroed
    // buffer stays empty if the lookup fails, and trim takes off the line break such texts end
    // with.
    wchar_t text[256] = {};
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_INVALID_PARAMETER, 0, text, 256, nullptr);
    const std::string system_text(trim(utf16_to_utf8(reinterpret_cast<const char16_t*>(text))));
    std::printf("  system text for 87: \"%s\"\n", system_text.c_str());
    CHECK(!system_text.empty());
    // 0/2: one Space press is two events, down and up, and neither went in.
    CHECK_STR(message, "SendInput 失败（仅注入 0/2，系统错误 87: " + system_text +
                           "）。请确认：1) 本程序未被安全软件拦截；2) 前台窗口（播放器等）"
                           "不是以管理员身份运行");
    FocusedWindow::pump_until([] { return false; }, 200);
    CHECK(player.keys.empty());
}

namespace {

using KeyMessages = std::vector<std::pair<UINT, WPARAM>>;

// Gives a braced list its type, since a bare one cannot stand on the right of ==.
KeyMessages chord_messages(std::initializer_list<std::pair<UINT, WPARAM>> messages) { return messages; }

// What the window got, for a failure's report: "+11 +10 -10" (down/up and the virtual key in hex).
void print_keys(const KeyMessages& keys) {
    std::printf("  received:");
    for (const auto& [message, key] : keys) std::printf(" %c%x", message == WM_KEYDOWN ? '+' : '-', unsigned(key));
    std::printf("\n");
}

// The top bit says the key is down now; the other bits are masked off.
bool held(int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }

}  // namespace

WINTEST(a_chord_reaches_the_focused_window_with_its_modifiers_around_the_key) {
    FocusedWindow player;
    CHECK(player.has_focus());
    KeySender sender(false);
    // Two modifiers and one key make six messages: three down, then three up in reverse order.
    sender.press(KeyChord{*find_key("right"), MODIFIER_CTRL | MODIFIER_SHIFT});
    FocusedWindow::pump_until([&] { return player.keys.size() >= 6; }, 2000);
    FocusedWindow::pump_until([] { return false; }, 200);
    print_keys(player.keys);
    CHECK(player.keys == chord_messages({{WM_KEYDOWN, VK_CONTROL}, {WM_KEYDOWN, VK_SHIFT}, {WM_KEYDOWN, VK_RIGHT},
                                         {WM_KEYUP, VK_RIGHT}, {WM_KEYUP, VK_SHIFT}, {WM_KEYUP, VK_CONTROL}}));
    // Asks the system's key state as well, which does not depend on what the window received.
    CHECK(!held(VK_CONTROL) && !held(VK_SHIFT));
}

WINTEST(a_chord_cut_short_after_the_main_key_went_down_leaves_no_key_held) {
    // The real SendInput, but only the first three events (Control, Shift, the key down) go in,
    // as when something blocks the injection midway.
    static const WinInputApi& real = *system_win_input_api();
    static const WinInputApi first_three{
        [](std::uint32_t count, InputRecord* inputs, std::int32_t size) {
            // The limit holds for each call, not in total: a chord of six events is cut to three,
            // while a later call with three or fewer passes whole. That lets the releases through.
            return real.send_input(count < 3 ? count : 3, inputs, size);
        },
        real.get_last_error, real.format_message};
    FocusedWindow player;
    KeySender sender(false, std::make_shared<WindowsKeyInjector>(first_three));
    std::string message;
    try {
        sender.press(KeyChord{*find_key("pagedown"), MODIFIER_CTRL | MODIFIER_SHIFT});
    } catch (const KeySendError& e) {
        message = e.what();
    }
    // Only the start is compared: 3 of 6 events went in.
    CHECK(message.find("SendInput 失败（仅注入 3/6") == 0);
    FocusedWindow::pump_until([&] { return player.keys.size() >= 6; }, 2000);
    FocusedWindow::pump_until([] { return false; }, 200);
    print_keys(player.keys);
    // The first three entries are the part that got in; the three key-ups can only come from a
    // further injection after the short one.
    CHECK(player.keys == chord_messages({{WM_KEYDOWN, VK_CONTROL}, {WM_KEYDOWN, VK_SHIFT}, {WM_KEYDOWN, VK_NEXT},
                                         {WM_KEYUP, VK_NEXT}, {WM_KEYUP, VK_SHIFT}, {WM_KEYUP, VK_CONTROL}}));
    CHECK(!held(VK_CONTROL) && !held(VK_SHIFT) && !held(VK_NEXT));
}
