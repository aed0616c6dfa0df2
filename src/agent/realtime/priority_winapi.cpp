/*
 * Raises the calling thread to time-critical and later restores its level, or pins a thread to one
 * CPU at idle level.
 */
#include "agent/realtime/priority_winapi.h"

#include <string>

namespace velanto {

Grant WindowsPriority::raise_thread() noexcept {
    const int old = api_.get_thread_priority();
    // Read before raising, so a granted raise has a level to restore.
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
        // Only allowed CPUs use up index: with mask 0b1010 and index 1, CPU 1 is passed over and
        // CPU 3 chosen. A zero mask matches none.
        if (!(allowed & bit) || index-- > 0) continue;
        return api_.set_thread_affinity(bit) && api_.set_thread_priority(IDLE_PRIORITY);
    }
    return false;
}

std::string WindowsPriority::describe_raise(const Grant& grant) const {
    if (grant.granted) return "THREAD_PRIORITY_TIME_CRITICAL";
    return "SetThreadPriority 失败，系统错误 " + std::to_string(grant.code);
}

}  // namespace velanto
