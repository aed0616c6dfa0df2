// macOS: the real Mach calls behind MachThreadApi, and this system's backend. The Mach
// functions live in libSystem, which every program links, so they are called directly.
#include <mach/mach.h>
#include <mach/mach_time.h>
#include <mach/thread_policy.h>
#include <pthread.h>

#include "agent/realtime/priority_mach.h"

namespace velanto {

namespace {

int timebase(std::uint32_t* numer, std::uint32_t* denom) {
    mach_timebase_info_data_t info{};
    const kern_return_t result = mach_timebase_info(&info);
    *numer = info.numer;
    *denom = info.denom;
    return result;
}

int set_time_constraint(const TimeConstraint& policy) {
    thread_time_constraint_policy_data_t data{};
    data.period = policy.period;
    data.computation = policy.computation;
    data.constraint = policy.constraint;
    data.preemptible = policy.preemptible ? TRUE : FALSE;
    // pthread_mach_thread_np gives the thread's port without a new reference to release.
    return thread_policy_set(pthread_mach_thread_np(pthread_self()), THREAD_TIME_CONSTRAINT_POLICY,
                             reinterpret_cast<thread_policy_t>(&data),
                             THREAD_TIME_CONSTRAINT_POLICY_COUNT);
}

int set_standard() {
    thread_standard_policy_data_t data{};
    return thread_policy_set(pthread_mach_thread_np(pthread_self()), THREAD_STANDARD_POLICY,
                             reinterpret_cast<thread_policy_t>(&data), THREAD_STANDARD_POLICY_COUNT);
}

const MachThreadApi SYSTEM_API{&timebase, &set_time_constraint, &set_standard};

}  // namespace

std::unique_ptr<PriorityBackend> system_priority_backend() {
    return std::make_unique<MacPriority>(SYSTEM_API);
}

}  // namespace velanto
