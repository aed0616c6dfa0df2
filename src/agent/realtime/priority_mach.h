#pragma once
// The boost and the hold on macOS, as logic that builds and runs everywhere. The final stretch
// runs under the Mach time-constraint policy, reached through MachThreadApi (filled by
// priority_macos.cpp, by fakes in tests); the hold is an NSProcessInfo activity, begun through
// the Objective-C runtime loaded at run time like the other frameworks.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "agent/realtime/priority.h"

namespace velanto {

inline constexpr char OBJC_RUNTIME_PATH[] = "/usr/lib/libobjc.A.dylib";
inline constexpr char FOUNDATION_PATH[] =
    "/System/Library/Frameworks/Foundation.framework/Foundation";

// NSActivityUserInitiated | NSActivityLatencyCritical | NSActivityIdleDisplaySleepDisabled:
// no App Nap, no timer coalescing, no idle sleep of the system or the display.
inline constexpr std::uint64_t SHOW_ACTIVITY_OPTIONS =
    0x00FFFFFFull | (1ull << 20) | 0xFF00000000ull | (1ull << 40);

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
    MacPriority(const MachThreadApi& api, std::string objc_path, std::string foundation_path);

    Grant raise_thread() noexcept override;
    void restore_thread(std::int64_t saved) noexcept override;
    std::string describe_raise(const Grant& grant) const override;

    Grant begin_hold() override;
    void end_hold(std::int64_t saved) noexcept override;
    std::string describe_hold(const Grant& grant) const override;

private:
    struct Runtime {
        void* (*get_class)(const char* name);
        void* (*selector)(const char* name);
        void* msg_send;  // cast to each call's own type
        void* (*pool_push)();
        void (*pool_pop)(void* pool);
    };
    const Runtime* runtime();

    const MachThreadApi& api_;
    int timebase_error_ = 0;
    TimeConstraint policy_{};
    const std::string objc_path_;
    const std::string foundation_path_;
    std::once_flag load_once_;
    std::optional<Runtime> runtime_;
};

}  // namespace velanto
