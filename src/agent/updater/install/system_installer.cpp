/*
 * Maps a platform name to an installer built with its default options. The match is exact and
 * case-sensitive, and any other name gets NoInstaller, so callers never receive a null pointer.
 */
#include "agent/updater/install/system_installer.h"

#include "agent/updater/install/linux_install.h"
#include "agent/updater/install/macos_install.h"
#include "agent/updater/install/no_install.h"
#include "agent/updater/install/windows_install.h"

namespace velanto {

std::shared_ptr<SystemInstaller> make_system_installer(std::string_view platform) {
    if (platform == "win32") return std::make_shared<WindowsInstaller>();
    if (platform == "darwin") return std::make_shared<MacInstaller>();
    if (platform == "linux") return std::make_shared<LinuxInstaller>();
    return std::make_shared<NoInstaller>();
}

}  // namespace velanto
