// Systems other than Windows: no Beep or MessageBeep, so no table (beep_windows.cpp has the
// real one).
#include "agent/system/beep.h"

namespace velanto {

const WinBeepApi* system_win_beep_api() { return nullptr; }

}  // namespace velanto
