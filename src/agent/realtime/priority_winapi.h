#pragma once
// The boost on Windows, as logic that builds and runs everywhere. The system calls are reached
// through WinPriorityApi, which priority_windows.cpp fills with the real ones and tests with
// fakes. No <windows.h> and no Qt here: priority_windows.cpp includes this file.

#include <atomic>
#include <cstdint>

#include "agent/realtime/priority.h"

namespace velanto {

// The system's values, under names of our own: <windows.h> defines its names as macros.
inline constexpr int TIME_CRITICAL_PRIORITY = 15;                     // THREAD_PRIORITY_TIME_CRITICAL
inline constexpr int IDLE_PRIORITY = -15;                             // THREAD_PRIORITY_IDLE
inline constexpr int PRIORITY_ERROR_RETURN = 0x7fffffff;              // THREAD_PRIORITY_ERROR_RETURN

// kernel32 calls, each on the calling thread or the current process.
struct WinPriorityApi {
    int (*get_thread_priority)();                 // GetThreadPriority(GetCurrentThread())
    bool (*set_thread_priority)(int priority);    // SetThreadPriority(GetCurrentThread(), …)
    std::uint32_t (*get_last_error)();
    std::uint64_t (*get_process_affinity)();      // GetProcessAffinityMask's process mask; 0 on failure
    bool (*set_thread_affinity)(std::uint64_t mask);  // SetThreadAffinityMask(GetCurrentThread(), …)
};

class WindowsPriority final : public PriorityBackend {
public:
    explicit WindowsPriority(const WinPriorityApi& api) : api_(api) {}

    // THREAD_PRIORITY_TIME_CRITICAL: the highest level without special rights.
    Grant raise_thread() noexcept override;
    void restore_thread(std::int64_t saved) noexcept override;
    std::string describe_raise(const Grant& grant) const override;
    // The index-th CPU of the process's affinity mask, THREAD_PRIORITY_IDLE.
    bool lower_thread_onto(unsigned index) noexcept override;

private:
    const WinPriorityApi& api_;
};

// The real calls on Windows (priority_windows.cpp).
const WinPriorityApi& system_win_priority_api();

}  // namespace velanto
