// Systems other than Windows: no user32, so no tables (user32_windows.cpp has the real ones).
#include "agent/desktop/user32.h"

namespace velanto {

const WinInputApi* system_win_input_api() { return nullptr; }

const WinWindowApi* system_win_window_api() { return nullptr; }

}  // namespace velanto
