/*
 * Works out one Mach time-constraint policy at construction and applies it on each raise. A failed
 * timebase query is kept, so every later raise is refused with that code.
 */
#include "agent/realtime/priority_mach.h"

#include <algorithm>
#include <cmath>

#include "agent/protocol.h"

namespace velanto {

TimeConstraint time_constraint_for(double stretch_ms, std::uint32_t numer, std::uint32_t denom) {
    const double ms = std::clamp(stretch_ms, MIN_RT_COMPUTATION_MS, MAX_RT_COMPUTATION_MS);
    // The timebase gives nanoseconds as units * numer / denom, so this inverts it: 10 ms at 125/3
    // is 240000 units.
    const auto units = static_cast<std::uint32_t>(std::llround(ms * 1e6 * denom / numer));
    return {0, units, units, true};
}

MacPriority::MacPriority(const MachThreadApi& api) : api_(api) {
    std::uint32_t numer = 0;
    std::uint32_t denom = 0;
    timebase_error_ = api_.timebase(&numer, &denom);
    // A zero numer would be a divisor above; -1 marks it as a failure.
    if (timebase_error_ == 0 && (numer == 0 || denom == 0)) timebase_error_ = -1;
    if (timebase_error_ == 0) policy_ = time_constraint_for(SPIN_THRESHOLD_MS, numer, denom);
}

Grant MacPriority::raise_thread() noexcept {
    if (timebase_error_) return {false, timebase_error_, 0};
    const int result = api_.set_time_constraint(policy_);
    return {result == 0, result, 0};
}

// No earlier policy is saved, so the thread goes to the standard one.
void MacPriority::restore_thread(std::int64_t) noexcept { api_.set_standard(); }

std::string MacPriority::describe_raise(const Grant& grant) const {
    if (grant.granted)
        return "Mach 时间约束策略，computation = constraint = " +
               std::to_string(policy_.computation) + " 时基单位";
    if (timebase_error_) return "mach_timebase_info 失败，返回 " + std::to_string(grant.code);
    return "thread_policy_set 返回 " + std::to_string(grant.code);
}

}  // namespace velanto
