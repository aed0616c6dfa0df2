// POSIX systems without a file of their own (priority_linux.cpp, priority_macos.cpp): no boost,
// logged as not supported.
#include "agent/realtime/priority.h"

namespace velanto {

std::unique_ptr<PriorityBackend> system_priority_backend() { return nullptr; }

}  // namespace velanto
