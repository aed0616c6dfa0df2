#include "agent/realtime/priority_winapi.h"

#include <string>

namespace velanto {

Grant WindowsPriority::raise_thread() noexcept {
    const int old = api_.get_thread_priority();
    if (old == PRIORITY_ERROR_RETURN) return {false, api_.get_last_error(), 0};
    if (!api_.set_thread_priority(TIME_CRITICAL_PRIORITY)) return {false, api_.get_last_error(), 0};
    return {true, TIME_CRITICAL_PRIORITY, old};
}

void WindowsPriority::restore_thread(std::int64_t saved) noexcept {
    api_.set_thread_priority(static_cast<int>(saved));
}

bool WindowsPriority::lower_thread_onto(unsigned index) noexcept {
    const std::uint64_t allowed = api_.get_process_affinity();
    for (unsigned cpu = 0; cpu < 64; ++cpu) {
        const std::uint64_t bit = std::uint64_t{1} << cpu;
        if (!(allowed & bit) || index-- > 0) continue;
        return api_.set_thread_affinity(bit) && api_.set_thread_priority(IDLE_PRIORITY);
    }
    return false;
}

std::string WindowsPriority::describe_raise(const Grant& grant) const {
    if (grant.granted) return "THREAD_PRIORITY_TIME_CRITICAL";
    return "SetThreadPriority 失败，系统错误 " + std::to_string(grant.code);
}

Grant WindowsPriority::begin_hold() {
    // Control bits set with their state bits clear: never throttle these two.
    const std::uint32_t throttle_error =
        api_.set_power_throttling(THROTTLE_EXECUTION_SPEED | THROTTLE_IGNORE_TIMER_RESOLUTION, 0)
            ? 0
            : api_.get_last_error();
    if (api_.set_thread_execution_state(CONTINUOUS_STATE | SYSTEM_REQUIRED_STATE |
                                        DISPLAY_REQUIRED_STATE) == 0)
        return {false, api_.get_last_error(), throttle_error};
    return {true, 0, throttle_error};
}

void WindowsPriority::end_hold(std::int64_t) noexcept {
    api_.set_thread_execution_state(CONTINUOUS_STATE);
}

std::string WindowsPriority::describe_hold(const Grant& grant) const {
    std::string text = grant.granted
                           ? "系统和显示器保持唤醒"
                           : "SetThreadExecutionState 失败，系统错误 " + std::to_string(grant.code);
    if (grant.saved == 0) return text + "；已关闭节能降频";
    return text + "；未能关闭节能降频，系统错误 " + std::to_string(grant.saved);
}

}  // namespace velanto
