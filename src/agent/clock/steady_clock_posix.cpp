// Linux: CLOCK_BOOTTIME, CLOCK_MONOTONIC with the time of every suspend added; their difference
// is the time asleep. Other POSIX systems have CLOCK_MONOTONIC only.
#include <time.h>

#include "agent/clock/steady_clock.h"

namespace velanto {

namespace {

double read_ms(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

#ifdef CLOCK_BOOTTIME
constexpr clockid_t COUNTS_SLEEP = CLOCK_BOOTTIME;
#else
constexpr clockid_t COUNTS_SLEEP = CLOCK_MONOTONIC;
#endif

}  // namespace

double system_steady_ms() { return read_ms(COUNTS_SLEEP); }

double system_asleep_ms() {
    // Monotonic first: a suspend between the two reads shows now rather than at the next call.
    const double awake = read_ms(CLOCK_MONOTONIC);
    return read_ms(COUNTS_SLEEP) - awake;
}

}  // namespace velanto
