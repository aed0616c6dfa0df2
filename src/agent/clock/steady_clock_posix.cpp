// Linux and other POSIX systems: CLOCK_MONOTONIC, the clock the standard library's steady waits
// use too.
#include <time.h>

#include "agent/clock/steady_clock.h"

namespace velanto {

double steady_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace velanto
