// Systems other than Windows: no SendInput, so no table (keysender_windows.cpp has the real one).
#include "agent/keys/keysender_sendinput.h"

namespace velanto {

const WinInputApi* system_win_input_api() { return nullptr; }

}  // namespace velanto
