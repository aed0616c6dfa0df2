#pragma once
// The boost on macOS, as logic that builds and runs everywhere. The final stretch runs under the
// Mach time-constraint policy, reached through MachThreadApi (filled by priority_macos.cpp, by
// fakes in tests).

#include <cstdint>
#include <string>

#include "agent/realtime/priority.h"

namespace velanto {

// thread_time_constraint_policy, in Mach absolute time units.
struct TimeConstraint {
    std::uint32_t period;
    std::uint32_t computation;
    std::uint32_t constraint;
    bool preemptible;
};

// The kernel takes a computation between 50 µs and 50 ms.
inline constexpr double MIN_RT_COMPUTATION_MS = 0.05;
inline constexpr double MAX_RT_COMPUTATION_MS = 50;

// A policy that fits a stretch of `stretch_ms`: no period (the stretch happens once), the
// whole stretch as computation and as constraint, within the kernel's bounds; pre-emptible,
// so that the system's own real-time work (audio) still runs. Units from mach_timebase_info.
TimeConstraint time_constraint_for(double stretch_ms, std::uint32_t numer, std::uint32_t denom);

// libSystem's Mach calls, each on the calling thread.
struct MachThreadApi {
    int (*timebase)(std::uint32_t* numer, std::uint32_t* denom);  // mach_timebase_info
    int (*set_time_constraint)(const TimeConstraint& policy);     // thread_policy_set
    int (*set_standard)();                                         // THREAD_STANDARD_POLICY
};

class MacPriority final : public PriorityBackend {
public:
    explicit MacPriority(const MachThreadApi& api);

    Grant raise_thread() noexcept override;
    void restore_thread(std::int64_t saved) noexcept override;
    std::string describe_raise(const Grant& grant) const override;

private:
    const MachThreadApi& api_;
    int timebase_error_ = 0;
    TimeConstraint policy_{};
};

}  // namespace velanto
