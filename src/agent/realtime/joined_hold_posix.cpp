// POSIX systems without a file of their own (joined_hold_linux.cpp, joined_hold_macos.cpp):
// nothing to hold, and no log line about it.
#include "agent/realtime/joined_hold.h"

namespace velanto {

std::unique_ptr<HoldBackend> system_hold_backend() { return nullptr; }

}  // namespace velanto
