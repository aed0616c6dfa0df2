#include "agent/clock/scheduler.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "agent/clock/timeutil.h"

namespace velanto {

void CancelFlag::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    cv_.notify_all();
}

bool CancelFlag::is_set() const { return set_.load(std::memory_order_acquire); }

bool CancelFlag::wait_for(double seconds) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::duration<double>(std::max(seconds, 0.0)), [&] { return set_.load(); });
    return set_.load();
}

WaitResult precise_wait_until(double deadline_ms, CancelFlag* cancel_event,
                              double spin_threshold_ms) {
    if (auto cancelled = sleep_until_spin(deadline_ms, cancel_event, spin_threshold_ms))
        return *cancelled;
    return spin_until(deadline_ms, cancel_event);
}

std::optional<WaitResult> sleep_until_spin(double deadline_ms, CancelFlag* cancel_event,
                                           double spin_threshold_ms) {
    ensure_timer_resolution();
    for (;;) {
        const double remaining = deadline_ms - now_ms();
        if (remaining <= spin_threshold_ms) return std::nullopt;
        const double chunk_s = std::min((remaining - spin_threshold_ms) / 1000.0, COARSE_SLEEP_CHUNK_S);
        if (chunk_s <= 0) return std::nullopt;
        if (cancel_event) {
            if (cancel_event->wait_for(chunk_s)) return WaitResult{now_ms(), true};
        } else {
            std::this_thread::sleep_for(std::chrono::duration<double>(chunk_s));
        }
    }
}

WaitResult spin_until(double deadline_ms, CancelFlag* cancel_event) {
    // No sleep, no yield; only the flag is looked at.
    for (;;) {
        const double now = now_ms();
        if (now >= deadline_ms) return {now, false};
        if (cancel_event && cancel_event->is_set()) return {now_ms(), true};
    }
}

}  // namespace velanto
