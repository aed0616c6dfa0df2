// Systems other than Windows and Linux: no /proc to name a process by, no window calls of
// Windows.
#include "agent/foreground/foreground_winapi.h"
#include "agent/foreground/foreground_xlib.h"

namespace velanto {

std::string process_program(long) { return {}; }

const WinWindowApi* system_win_window_api() { return nullptr; }

}  // namespace velanto
