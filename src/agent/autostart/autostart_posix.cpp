/*
 * Selects the XDG entry, its directory worked out from XDG_CONFIG_HOME and the home directory.
 */
#include "agent/autostart/autostart.h"
#include "agent/autostart/autostart_xdg.h"
#include "agent/system/environment.h"

namespace velanto {

std::unique_ptr<Autostart> make_autostart() {
    return std::make_unique<XdgAutostart>(xdg_autostart_dir(environment_variable("XDG_CONFIG_HOME"), home_directory()));
}

}  // namespace velanto
