/*
 * Selects the LaunchAgent entry for macOS, kept under the user's home directory.
 */
#include "agent/autostart/autostart.h"
#include "agent/autostart/autostart_launchd.h"
#include "agent/system/environment.h"

namespace velanto {

std::unique_ptr<Autostart> make_autostart() {
    return std::make_unique<LaunchAgentAutostart>(home_directory() / "Library" / "LaunchAgents");
}

}  // namespace velanto
