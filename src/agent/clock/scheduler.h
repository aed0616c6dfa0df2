#pragma once
// Precise waiting: coarse sleeps that a cancel flag can cut short, then a busy-wait for the
// last stretch, because a plain sleep can overshoot by 15 ms or more.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/protocol.h"

namespace velanto {

inline constexpr double COARSE_SLEEP_CHUNK_S = 0.25;

// One-shot flag: any thread may set it; a waiter wakes as soon as it is set.
class CancelFlag {
public:
    void set();                        // any thread
    bool is_set() const;               // any thread, never blocks
    bool wait_for(double seconds);     // any thread; true when the flag is (or becomes) set

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> set_{false};  // read lock-free by the spin loop
};

struct WaitResult {
    double returned_at_ms;  // now_ms() when the wait returned
    bool cancelled;
};

// Blocks the calling thread until deadline_ms (local now_ms() base) or until the flag is set.
// A deadline already past returns at once with cancelled == false, without looking at the flag.
WaitResult precise_wait_until(double deadline_ms, CancelFlag* cancel_event = nullptr,
                              double spin_threshold_ms = SPIN_THRESHOLD_MS);

// The two phases of precise_wait_until, for a caller that acts between them (the fire worker
// raises its thread for the spin). sleep_until_spin sleeps until the spin should start and
// returns nothing then, or the result when the flag ended the wait; spin_until busy-waits the
// rest. Together they behave exactly as precise_wait_until.
std::optional<WaitResult> sleep_until_spin(double deadline_ms, CancelFlag* cancel_event,
                                           double spin_threshold_ms = SPIN_THRESHOLD_MS);
WaitResult spin_until(double deadline_ms, CancelFlag* cancel_event);

// Raises the system timer resolution where the system needs it (Windows: 1 ms, once per
// process); a no-op elsewhere. Failures are ignored.
void ensure_timer_resolution();

}  // namespace velanto
