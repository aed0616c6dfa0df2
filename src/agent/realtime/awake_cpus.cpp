#include "agent/realtime/awake_cpus.h"

#include <algorithm>

#include "agent/system/threadname.h"

namespace velanto {

AwakeCpus::AwakeCpus(PriorityBooster& booster) noexcept {
    PriorityBackend* backend = booster.backend_.get();
    const unsigned cpus = std::min(std::thread::hardware_concurrency(), MAX_AWAKE_CPUS);
    if (!backend || cpus < 2) return;
    try {
        threads_.reserve(cpus);
        for (unsigned i = 0; i < cpus; ++i) threads_.emplace_back([this, backend, i] { spin(*backend, i); });
    } catch (...) {
        // Fewer CPUs kept awake; the firing goes on.
    }
}

AwakeCpus::~AwakeCpus() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
}

void AwakeCpus::spin(PriorityBackend& backend, unsigned cpu) noexcept {
    try {
        set_current_thread_name("keep-awake");
    } catch (...) {
    }
    if (!backend.lower_thread_onto(cpu)) return;
    ++spinning_;
    // No pause instruction: under a hypervisor a pausing loop is taken for a waiting lock and
    // its virtual CPU given away, which is the sleep this loop is here to prevent.
    while (!stop_.load(std::memory_order_relaxed)) {
    }
    --spinning_;
}

}  // namespace velanto
