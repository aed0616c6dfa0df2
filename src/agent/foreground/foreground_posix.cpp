// Systems other than Windows and Linux: no /proc to name a process by.
#include "agent/foreground/foreground_xlib.h"

namespace velanto {

std::string process_program(long) { return {}; }

}  // namespace velanto
