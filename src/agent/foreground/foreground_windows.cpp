// Windows: the system names a window's program itself (WindowsForeground); X clients on Windows
// are none of ours.
#include "agent/foreground/foreground_xlib.h"

namespace velanto {

std::string process_program(long) { return {}; }

}  // namespace velanto
