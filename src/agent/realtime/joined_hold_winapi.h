#pragma once
// The joined hold on Windows, as logic that builds and runs everywhere. The system calls are
// reached through WinHoldApi, which joined_hold_windows.cpp fills with the real ones and tests
// with fakes. No <windows.h> and no Qt here: joined_hold_windows.cpp includes this file.

#include <cstdint>
#include <string>

#include "agent/realtime/joined_hold.h"

namespace velanto {

// The system's values, under names of our own: <windows.h> defines its names as macros.
inline constexpr std::uint32_t CONTINUOUS_STATE = 0x80000000u;          // ES_CONTINUOUS
inline constexpr std::uint32_t SYSTEM_REQUIRED_STATE = 0x1;             // ES_SYSTEM_REQUIRED
inline constexpr std::uint32_t DISPLAY_REQUIRED_STATE = 0x2;            // ES_DISPLAY_REQUIRED
inline constexpr std::uint32_t THROTTLE_EXECUTION_SPEED = 0x1;          // PROCESS_POWER_THROTTLING_EXECUTION_SPEED
inline constexpr std::uint32_t THROTTLE_IGNORE_TIMER_RESOLUTION = 0x4;  // ..._IGNORE_TIMER_RESOLUTION

// kernel32 calls, each on the calling thread or the current process.
struct WinHoldApi {
    std::uint32_t (*get_last_error)();
    // SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, {1, control, state})
    bool (*set_power_throttling)(std::uint32_t control_mask, std::uint32_t state_mask);
    std::uint32_t (*set_thread_execution_state)(std::uint32_t flags);  // 0 on failure
};

// What a begin asked of the system: each call's error, 0 when it did what was asked.
struct WindowsHoldOutcome {
    std::uint32_t awake_error = 0;     // SetThreadExecutionState
    std::uint32_t throttle_error = 0;  // SetProcessInformation
    bool held = false;
};

// The outcome for the log ("系统和显示器保持唤醒；已关闭节能降频").
std::string describe_windows_hold(const WindowsHoldOutcome& outcome);

class WindowsHold final : public HoldBackend {
public:
    explicit WindowsHold(const WinHoldApi& api) : api_(api) {}

    // The process opts out of execution-speed throttling and of having its timer resolution
    // ignored (Windows 11 ignores timeBeginPeriod for throttled or hidden windows), for the
    // rest of its life, like the timer resolution itself; the calling thread asks for system
    // and display until end_hold on the same thread (or its end).
    HoldAnswer begin_hold() override;
    // The thread of the begin: the thread's request ends.
    void end_hold(std::int64_t token) noexcept override;
    std::string describe_unanswered() const override { return describe_windows_hold({}); }

private:
    const WinHoldApi& api_;
};

}  // namespace velanto
