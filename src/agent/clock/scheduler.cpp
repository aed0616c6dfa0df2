#include "agent/clock/scheduler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "agent/clock/timeutil.h"

namespace velanto {

namespace {

// A moment that is not a number would never come, and each pass would end at once: a spinning
// core for as long as the wait lasts.
void check_deadline(double deadline_ms) {
    if (!std::isfinite(deadline_ms)) throw std::invalid_argument("the moment to wait for is not a number");
}

}  // namespace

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

bool CancelFlag::wait_until(double deadline_ms) {
    check_deadline(deadline_ms);
    std::unique_lock lock(mutex_);
    // Each pass is an absolute timer on the steady clock: the wake-up does not drift by the time
    // spent getting here, and a step of the wall clock does not move it. The library's steady
    // clock stops while the machine sleeps and now_ms() does not, so a pass lasts at most a
    // chunk: after a resume the wait notices the moment within it. Again, too, when the timer
    // ended a rounding step before the moment as now_ms() reads it.
    while (!set_.load()) {
        const double remaining_ms = deadline_ms - now_ms();
        if (remaining_ms <= 0) break;
        const auto pass = std::chrono::duration<double, std::milli>(
            std::min(remaining_ms, COARSE_SLEEP_CHUNK_S * 1000));
        cv_.wait_until(lock, std::chrono::steady_clock::now() +
                                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(pass));
    }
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
    check_deadline(deadline_ms);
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
    check_deadline(deadline_ms);
    // No sleep, no yield; only the flag is looked at.
    const double from = now_ms();
    double last = from;
    double longest_gap = 0;
    for (;;) {
        const double now = now_ms();
        longest_gap = std::max(longest_gap, now - last);
        last = now;
        if (now >= deadline_ms) return {now, false, longest_gap, from};
        if (cancel_event && cancel_event->is_set()) return {now_ms(), true, longest_gap, from};
    }
}

WaitResult finish_wait(double deadline_ms, CancelFlag* cancel_event, double spin_ms) {
    check_deadline(deadline_ms);
    const double wake_at = deadline_ms - spin_ms;
    CancelFlag never_set;
    CancelFlag& flag = cancel_event ? *cancel_event : never_set;
    if (now_ms() < wake_at && flag.wait_until(wake_at)) return {now_ms(), true};
    return spin_until(deadline_ms, cancel_event);
}

}  // namespace velanto
