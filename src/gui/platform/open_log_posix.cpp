// Systems other than Windows: no ShellExecuteW, so no table (open_log_windows.cpp has the real
// one).
#include "gui/platform/open_log.h"

namespace velanto {

const WinShellApi* system_win_shell_api() { return nullptr; }

}  // namespace velanto
