#include "agent/realtime/awake_cpus.h"

#include <algorithm>

#include "agent/system/threadname.h"

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#endif

namespace velanto {

namespace {

// Leaves the core to its other hardware thread, which may be running the player.
inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
    _mm_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

}  // namespace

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
    // First of all: a thread started by a raised one starts raised.
    if (!backend.lower_thread_onto(cpu)) return;
    try {
        set_current_thread_name("keep-awake");
    } catch (...) {
    }
    ++spinning_;
    while (!stop_.load(std::memory_order_relaxed)) relax();
    --spinning_;
}

}  // namespace velanto
