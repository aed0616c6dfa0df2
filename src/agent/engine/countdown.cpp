/*
 * Waits until three seconds before a firing moment, then calls the beep at one-second steps,
 * reading time and waiting through the clock it is given.
 */
#include "agent/engine/countdown.h"

#include <algorithm>

#include "agent/clock/timeutil.h"

namespace velanto {

CountdownClock real_countdown_clock() {
    return {now_ms, [](double deadline, CancelFlag& flag) {
                return precise_wait_until(deadline, &flag).cancelled;
            }};
}

bool run_countdown(double fire_at_ms, CancelFlag& flag, const std::function<void()>& beep,
                   const CountdownClock& clock) {
    const double beep_from = fire_at_ms - BEEP_COUNTDOWN_MS;
    if (clock.now() < beep_from && clock.wait_until(beep_from, flag)) return false;
    // Later beeps follow at whole seconds from the anchor, however long a beep takes.
    double next = std::max(clock.now(), beep_from);
    for (int i = 0; i < BEEP_COUNT_MAX; ++i) {
        // Started at 8200 for a moment at 10000, it beeps at 8200 and 9200, then stops because
        // 10200 is past the moment.
        if (flag.is_set() || fire_at_ms - clock.now() < BEEP_MARGIN_MS) break;
        try {
            beep();
        } catch (...) {
        }
        next += BEEP_SPACING_MS;
        if (next >= fire_at_ms) break;
        if (clock.wait_until(next, flag)) return false;
    }
    return true;
}

}  // namespace velanto
