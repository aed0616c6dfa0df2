// macOS: mach_absolute_time, in the units of the machine's timebase (1/1 on Intel, 125/3 on
// Apple silicon).
#include <mach/kern_return.h>
#include <mach/mach_time.h>

#include "agent/clock/steady_clock.h"

namespace velanto {

double steady_ms() {
    static const mach_timebase_info_data_t timebase = [] {
        mach_timebase_info_data_t info{1, 1};
        if (mach_timebase_info(&info) != KERN_SUCCESS || info.denom == 0) info = {1, 1};
        return info;
    }();
    return ticks_to_ms(mach_absolute_time(), timebase.numer, timebase.denom);
}

}  // namespace velanto
