#include "agent/realtime/joined_hold_winapi.h"

namespace velanto {

HoldAnswer WindowsHold::begin_hold() {
    WindowsHoldOutcome outcome;
    // Control bits set with their state bits clear: never throttle these two.
    if (!api_.set_power_throttling(THROTTLE_EXECUTION_SPEED | THROTTLE_IGNORE_TIMER_RESOLUTION, 0))
        outcome.throttle_error = api_.get_last_error();
    if (api_.set_thread_execution_state(CONTINUOUS_STATE | SYSTEM_REQUIRED_STATE | DISPLAY_REQUIRED_STATE) == 0)
        outcome.awake_error = api_.get_last_error();
    else
        outcome.held = true;
    // The request belongs to the thread: end_hold needs no token.
    return {outcome.held, 0, describe_windows_hold(outcome)};
}

void WindowsHold::end_hold(std::int64_t) noexcept { api_.set_thread_execution_state(CONTINUOUS_STATE); }

std::string describe_windows_hold(const WindowsHoldOutcome& outcome) {
    std::string text = outcome.held ? "系统和显示器保持唤醒"
                                    : "SetThreadExecutionState 失败，系统错误 " + std::to_string(outcome.awake_error);
    if (outcome.throttle_error == 0) return text + "；已关闭节能降频";
    return text + "；未能关闭节能降频，系统错误 " + std::to_string(outcome.throttle_error);
}

}  // namespace velanto
