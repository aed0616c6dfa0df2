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
// The fire worker's final stretch sleeps on an absolute timer up to this much before the moment
// and spins only the rest: long enough to cover a raised thread's wake-up from that timer (on a
// virtual machine now and then 1-2 ms late; on Windows the wait also ends on the 1 ms timer
// tick), short enough that the other threads of the machine (the display server, the player)
// are not crowded onto the remaining cores around the press. Each system's half sets it.
extern const double FINAL_SPIN_MS;

// One-shot flag: any thread may set it; a waiter wakes as soon as it is set.
class CancelFlag {
public:
    void set();                        // any thread
    bool is_set() const;               // any thread, never blocks
    bool wait_for(double seconds);     // any thread; true when the flag is (or becomes) set
    // Any thread: like wait_for, up to the absolute moment `deadline_ms` (now_ms() base).
    bool wait_until(double deadline_ms);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> set_{false};  // read lock-free by the spin loop
};

struct WaitResult {
    double returned_at_ms;  // now_ms() when the wait returned
    bool cancelled;
    double longest_gap_ms = 0;  // the spin's longest time between two looks at the clock
    double spin_from_ms = 0;    // now_ms() when the spin began
};

// Blocks the calling thread until deadline_ms (local now_ms() base) or until the flag is set.
// A deadline already past returns at once with cancelled == false, without looking at the flag.
// Every wait below throws std::invalid_argument for a deadline that is not a finite number.
WaitResult precise_wait_until(double deadline_ms, CancelFlag* cancel_event = nullptr,
                              double spin_threshold_ms = SPIN_THRESHOLD_MS);

// The two phases of precise_wait_until, for a caller that acts between them (the fire worker
// raises its thread for the spin). sleep_until_spin sleeps until the spin should start and
// returns nothing then, or the result when the flag ended the wait; spin_until busy-waits the
// rest. Together they behave exactly as precise_wait_until.
std::optional<WaitResult> sleep_until_spin(double deadline_ms, CancelFlag* cancel_event,
                                           double spin_threshold_ms = SPIN_THRESHOLD_MS);
WaitResult spin_until(double deadline_ms, CancelFlag* cancel_event);

// The fire worker's final stretch, after sleep_until_spin: sleeps on an absolute timer that the
// flag wakes until `spin_ms` before the deadline, then spins the rest. Ends like spin_until: at
// or after the deadline, or cancelled within one pass once the flag is set.
WaitResult finish_wait(double deadline_ms, CancelFlag* cancel_event, double spin_ms = FINAL_SPIN_MS);

// Raises the system timer resolution where the system needs it (Windows: 1 ms, once per
// process); a no-op elsewhere. Failures are ignored.
void ensure_timer_resolution();

}  // namespace velanto
