#pragma once
// The foreground on Windows, as logic that builds and runs everywhere: the foreground window's
// process and its image name; brought forward with SetForegroundWindow, which the system grants
// only under its foreground rules (roughly: to the process that received the last input event,
// which the agent is when its own press was the last one). The calls are reached through
// WinWindowApi, which tests fill with fakes. No <windows.h> and no Qt here.

#include <cstdint>
#include <string>
#include <vector>

#include "agent/foreground/foreground.h"

namespace velanto {

// user32/kernel32 calls, each a thin wrapper of the system's (foreground_windows.cpp).
struct WinWindowApi {
    void* (*foreground_window)();                       // GetForegroundWindow
    std::uint32_t (*window_process)(void* window);      // GetWindowThreadProcessId
    // QueryFullProcessImageNameW of the process; empty when it cannot be opened.
    std::u16string (*process_image)(std::uint32_t pid);
    // EnumWindows: the top-level windows, visible, without an owner (a program's own windows,
    // not its dialogs and tool windows).
    std::vector<void*> (*main_windows)();
    // ShowWindow(SW_RESTORE) when minimised, then SetForegroundWindow; false when refused.
    bool (*set_foreground)(void* window);
};

// The real calls on Windows (foreground_windows.cpp); null on every other system.
const WinWindowApi* system_win_window_api();

class WindowsForeground final : public ForegroundApps {
public:
    explicit WindowsForeground(const WinWindowApi& api) : api_(api) {}
    std::string front_program() override;
    bool bring_forward(const std::string& target) override;
    std::vector<std::string> visible_programs() override;

private:
    std::string program_of(void* window) const;
    const WinWindowApi& api_;
};

}  // namespace velanto
