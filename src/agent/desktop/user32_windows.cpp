// Windows: the real calls behind WinInputApi and WinWindowApi. Qt-free, so that the cross
// compiler can check this file on any machine.
#include "agent/desktop/user32.h"

#include <windows.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

namespace velanto {

// Our records go to SendInput as they are, so they must match the system's field for field.
static_assert(sizeof(InputRecord) == sizeof(INPUT));
static_assert(offsetof(InputRecord, type) == offsetof(INPUT, type));
// This also covers the padding after type: the union starts at 8 in a 64-bit build and at 4 in a
// 32-bit one.
static_assert(offsetof(InputRecord, ki) == offsetof(INPUT, ki));
static_assert(sizeof(KeyboardInput) == sizeof(KEYBDINPUT));
static_assert(offsetof(KeyboardInput, vk) == offsetof(KEYBDINPUT, wVk));
static_assert(offsetof(KeyboardInput, scan) == offsetof(KEYBDINPUT, wScan));
static_assert(offsetof(KeyboardInput, flags) == offsetof(KEYBDINPUT, dwFlags));
static_assert(offsetof(KeyboardInput, time) == offsetof(KEYBDINPUT, time));
static_assert(offsetof(KeyboardInput, extra_info) == offsetof(KEYBDINPUT, dwExtraInfo));
static_assert(sizeof(MouseInput) == sizeof(MOUSEINPUT));
static_assert(KEYBOARD_INPUT_TYPE == INPUT_KEYBOARD);
static_assert(KEY_UP_FLAG == KEYEVENTF_KEYUP);
static_assert(EXTENDED_KEY_FLAG == KEYEVENTF_EXTENDEDKEY);
static_assert(SPACE_VIRTUAL_KEY == VK_SPACE);
static_assert(FROM_SYSTEM_FLAG == FORMAT_MESSAGE_FROM_SYSTEM);
// The casts between char16_t and wchar_t buffers below rely on this equal width.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

namespace {

// size is that of one record, not of the whole array. The result is the number of events inserted,
// so less than count means some were not.
std::uint32_t send_input(std::uint32_t count, InputRecord* inputs, std::int32_t size) {
    return SendInput(count, reinterpret_cast<LPINPUT>(inputs), size);
}

// The error code is kept per thread and later system calls may overwrite it: read it on the same
// thread, straight after the call that failed.
std::uint32_t get_last_error() { return GetLastError(); }

std::uint32_t format_message(std::uint32_t flags, const void* source, std::uint32_t message_id,
                             std::uint32_t language_id, char16_t* buffer, std::uint32_t size,
                             void* arguments) {
    return FormatMessageW(flags, source, message_id, language_id,
                          reinterpret_cast<LPWSTR>(buffer), size,
                          static_cast<va_list*>(arguments));
}

const WinInputApi INPUT_API{&send_input, &get_last_error, &format_message};

void* foreground_window() { return GetForegroundWindow(); }

std::uint32_t window_process(void* window) {
    // Stays 0 when the window handle is invalid. process_integrity reads 0 as our own process, so
    // the two meanings must be kept apart.
    DWORD pid = 0;
    GetWindowThreadProcessId(static_cast<HWND>(window), &pid);
    return pid;
}

std::u16string process_image(std::uint32_t pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return {};
    wchar_t path[MAX_PATH * 4];
    DWORD size = static_cast<DWORD>(std::size(path));
    // size goes in as the buffer's capacity in characters and comes back as the path's length
    // without the terminator, which is why the string is built from it.
    const BOOL ok = QueryFullProcessImageNameW(process, 0, path, &size);
    CloseHandle(process);
    if (!ok) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(path), size);
}

BOOL CALLBACK collect(HWND window, LPARAM list) {
    if (IsWindowVisible(window) && !GetWindow(window, GW_OWNER))
        reinterpret_cast<std::vector<void*>*>(list)->push_back(window);
    // FALSE would end the enumeration at this window.
    return TRUE;
}

std::vector<void*> main_windows() {
    std::vector<void*> windows;
    // EnumWindows runs the callback before it returns, so passing the address of a local vector is
    // fine.
    EnumWindows(&collect, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

bool set_foreground(void* window) {
    const HWND hwnd = static_cast<HWND>(window);
    // Restoring comes first because SetForegroundWindow does not restore a minimised window.
    if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
    return SetForegroundWindow(hwnd) != FALSE;
}

std::int64_t token_integrity(HANDLE token) {
    DWORD size = 0;
    // Meant to fail: with no buffer it only reports the size needed, which the second call then
    // uses.
    GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size ? size : 1);
    if (!size || !GetTokenInformation(token, TokenIntegrityLevel, buffer.data(), size, &size))
        return INTEGRITY_UNREADABLE;
    // The label's Sid points into buffer, so buffer must outlive the reads below.
    const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer.data());
    const DWORD count = *GetSidSubAuthorityCount(label->Label.Sid);
    if (count == 0) return INTEGRITY_UNREADABLE;
    // The level is the SID's last part: S-1-16-8192 has count 1, so index 0 gives 8192, which is
    // 0x2000, medium.
    return *GetSidSubAuthority(label->Label.Sid, count - 1);
}

std::int64_t process_integrity(std::uint32_t pid) {
    HANDLE process = pid ? OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid) : GetCurrentProcess();
    if (!process) return INTEGRITY_UNREADABLE;
    HANDLE token = nullptr;
    const BOOL opened = OpenProcessToken(process, TOKEN_QUERY, &token);
    // GetCurrentProcess returns a pseudo handle that needs no closing, so only a handle from
    // OpenProcess is closed. The token stays valid without it.
    if (pid) CloseHandle(process);
    if (!opened) return INTEGRITY_UNREADABLE;
    const std::int64_t level = token_integrity(token);
    CloseHandle(token);
    return level;
}

// Filled by position, so the order must follow the members of WinWindowApi.
const WinWindowApi WINDOW_API{&foreground_window, &window_process, &process_image,
                              &main_windows,      &set_foreground, &process_integrity};

}  // namespace

const WinInputApi* system_win_input_api() { return &INPUT_API; }

const WinWindowApi* system_win_window_api() { return &WINDOW_API; }

}  // namespace velanto
