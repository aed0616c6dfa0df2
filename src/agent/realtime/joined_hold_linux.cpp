// Linux: the desktop's D-Bus services hold the screen and the machine awake while joined
// (joined_hold_dbus.h).
#include "agent/realtime/joined_hold.h"
#include "agent/realtime/joined_hold_dbus.h"

namespace velanto {

std::unique_ptr<HoldBackend> system_hold_backend() { return std::make_unique<DbusHold>(); }

}  // namespace velanto
