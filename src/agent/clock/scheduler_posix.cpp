// Systems other than Windows: only Windows needs a finer timer; see scheduler_windows.cpp.
#include "agent/clock/scheduler.h"

namespace velanto {

const double FINAL_SPIN_MS = 2;

void ensure_timer_resolution() {}

}  // namespace velanto
