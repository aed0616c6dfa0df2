#include "agent/desktop/desktop_session.h"

#include "agent/system/environment.h"
#include "agent/system/platform.h"

namespace velanto {

bool wayland_session() {
    if (platform_id() != "linux") return false;
    return environment_variable("XDG_SESSION_TYPE") == "wayland" || !environment_variable("WAYLAND_DISPLAY").empty();
}

}  // namespace velanto
