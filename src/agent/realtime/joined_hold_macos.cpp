// macOS: the joined hold is an NSProcessInfo activity (joined_hold_foundation.h).
#include "agent/realtime/joined_hold.h"
#include "agent/realtime/joined_hold_foundation.h"

namespace velanto {

std::unique_ptr<HoldBackend> system_hold_backend() {
    return std::make_unique<MacHold>(OBJC_RUNTIME_PATH, FOUNDATION_PATH);
}

}  // namespace velanto
