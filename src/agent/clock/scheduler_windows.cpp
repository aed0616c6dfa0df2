// Windows: ask the multimedia timer for 1 ms resolution once per process, so coarse sleeps
// overshoot little. No matching release: it lasts for the life of the process.
#include "agent/clock/scheduler.h"

// After our headers: <windows.h> defines macros (ERROR, ...) that clash with our names.
#include <windows.h>

namespace velanto {

// The wait from the timer also ends on the 1 ms timer tick.
const double FINAL_SPIN_MS = 4;

void ensure_timer_resolution() {
    static const bool done = [] {
        // winmm may be absent; any failure is ignored.
        if (HMODULE winmm = LoadLibraryW(L"winmm.dll")) {
            using TimeBeginPeriod = UINT(WINAPI*)(UINT);
            if (auto fn = reinterpret_cast<TimeBeginPeriod>(
                    reinterpret_cast<void*>(GetProcAddress(winmm, "timeBeginPeriod"))))
                fn(1);
        }
        return true;
    }();
    (void)done;
}

}  // namespace velanto
