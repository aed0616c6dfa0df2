// Windows: the real window calls behind WinWindowApi. Qt-free, so that the cross compiler can
// check this file on any machine.
#include "agent/foreground/foreground_winapi.h"
#include "agent/foreground/foreground_xlib.h"

#include <windows.h>

#include <iterator>
#include <string>
#include <vector>

namespace velanto {

namespace {

void* foreground_window() { return GetForegroundWindow(); }

std::uint32_t window_process(void* window) {
    DWORD pid = 0;
    GetWindowThreadProcessId(static_cast<HWND>(window), &pid);
    return pid;
}

std::u16string process_image(std::uint32_t pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return {};
    wchar_t path[MAX_PATH * 4];
    DWORD size = static_cast<DWORD>(std::size(path));
    const BOOL ok = QueryFullProcessImageNameW(process, 0, path, &size);
    CloseHandle(process);
    if (!ok) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(path), size);
}

BOOL CALLBACK collect(HWND window, LPARAM list) {
    if (IsWindowVisible(window) && !GetWindow(window, GW_OWNER))
        reinterpret_cast<std::vector<void*>*>(list)->push_back(window);
    return TRUE;
}

std::vector<void*> main_windows() {
    std::vector<void*> windows;
    EnumWindows(&collect, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

bool set_foreground(void* window) {
    const HWND hwnd = static_cast<HWND>(window);
    if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
    return SetForegroundWindow(hwnd) != FALSE;
}

const WinWindowApi SYSTEM_API{&foreground_window, &window_process, &process_image, &main_windows, &set_foreground};

}  // namespace

const WinWindowApi* system_win_window_api() { return &SYSTEM_API; }

// Windows names a window's program itself; X clients on Windows are none of ours.
std::string process_program(long) { return {}; }

}  // namespace velanto
