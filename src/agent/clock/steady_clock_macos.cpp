// macOS: mach_continuous_time, which counts on while the machine sleeps, in the units of the
// machine's timebase (1/1 on Intel, 125/3 on Apple silicon); mach_absolute_time stops then.
#include <mach/kern_return.h>
#include <mach/mach_time.h>

#include "agent/clock/steady_clock.h"

namespace velanto {

namespace {

const mach_timebase_info_data_t& timebase() {
    static const mach_timebase_info_data_t info = [] {
        mach_timebase_info_data_t read{1, 1};
        if (mach_timebase_info(&read) != KERN_SUCCESS || read.denom == 0) read = {1, 1};
        return read;
    }();
    return info;
}

}  // namespace

double system_steady_ms() { return ticks_to_ms(mach_continuous_time(), timebase().numer, timebase().denom); }

double system_asleep_ms() {
    const std::uint64_t awake = mach_absolute_time();
    const std::uint64_t total = mach_continuous_time();
    return total > awake ? ticks_to_ms(total - awake, timebase().numer, timebase().denom) : 0;
}

}  // namespace velanto
