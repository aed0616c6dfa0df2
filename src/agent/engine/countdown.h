#pragma once
// The countdown before a command fires: up to three beeps, one second apart, anchored on
// T - 3 s or on the moment the fire thread starts when that is later.

#include <functional>

#include "agent/clock/scheduler.h"

namespace velanto {

inline constexpr double BEEP_COUNTDOWN_MS = 3000;
inline constexpr int BEEP_COUNT_MAX = 3;
inline constexpr double BEEP_SPACING_MS = 1000;
inline constexpr double BEEP_MARGIN_MS = 500;  // no beep starts closer than this to the moment

struct CountdownClock {
    std::function<double()> now;
    // Waits until the deadline; true when the flag ended the wait.
    std::function<bool(double deadline_ms, CancelFlag& flag)> wait_until;
};

// The real clock: now_ms() and precise_wait_until().
CountdownClock real_countdown_clock();

// Plays the countdown for a command firing at fire_at_ms; beep failures are ignored.
// Returns false when the flag ended a wait (the command is cancelled).
bool run_countdown(double fire_at_ms, CancelFlag& flag, const std::function<void()>& beep,
                   const CountdownClock& clock);

}  // namespace velanto
