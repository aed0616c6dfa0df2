// Windows: the performance counter, the system's finest steady clock.
#include "agent/clock/steady_clock.h"

// After our headers: <windows.h> defines macros (ERROR, ...) that clash with our names.
#include <windows.h>

namespace velanto {

double steady_ms() {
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

}  // namespace velanto
