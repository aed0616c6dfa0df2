#include "agent/scheduler.h"

namespace velanto {

// Only Windows needs a finer timer; see scheduler_windows.cpp.
#ifndef _WIN32
void ensure_timer_resolution() {}
#endif

}  // namespace velanto
