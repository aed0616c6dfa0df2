// Windows: the performance counter, the system's finest steady clock. It counts the time the
// machine spends in standby or hibernation too.
#include "agent/clock/steady_clock.h"

// After our headers: <windows.h> defines macros (ERROR, ...) that clash with our names.
#include <windows.h>

namespace velanto {

double system_steady_ms() {
    // The frequency is fixed at boot.
    static const std::uint64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return static_cast<std::uint64_t>(f.QuadPart);
    }();
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    return ticks_to_ms(static_cast<std::uint64_t>(counter.QuadPart), 1'000'000'000u, frequency);
}

double system_asleep_ms() {
    // Both count the interrupt time; the unbiased one leaves out standby and hibernation.
    ULONGLONG unbiased = 0;  // in 100 ns
    if (!QueryUnbiasedInterruptTime(&unbiased)) return 0;
    const double asleep = static_cast<double>(GetTickCount64()) - static_cast<double>(unbiased) / 1e4;
    return asleep > 0 ? asleep : 0;
}

}  // namespace velanto
