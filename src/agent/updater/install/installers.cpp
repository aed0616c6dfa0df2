/*
 * Binds each system's install and rollback function to the slot its caller picks from. All three
 * slots are filled whatever the running system, so choosing the right one is up to the caller.
 */
#include "agent/updater/install/installers.h"

#include "agent/updater/install/linux_install.h"
#include "agent/updater/install/macos_install.h"
#include "agent/updater/install/windows_install.h"

namespace velanto {

Installers system_installers() {
    Installers installers;
    installers.windows = [](const RestartSteps& steps, const std::filesystem::path& package,
                            const std::string& version, const std::string& sha256) {
        // The digest is passed on here alone; the macOS slot takes a manifest authority instead,
        // and the Linux slot neither.
        apply_windows(steps, package, version, sha256);
    };
    installers.macos = [](const RestartSteps& steps, const std::filesystem::path& package,
                          const std::string& version,
                          const std::optional<std::string>& manifest_authority) {
        apply_macos(steps, package, version, manifest_authority);
    };
    installers.linux_ = [](const RestartSteps& steps, const std::filesystem::path& package,
                           const std::string& version) { apply_linux(steps, package, version); };
    return installers;
}

RollbackSteps system_rollback_steps() {
    RollbackSteps steps;
    steps.windows = [](const std::filesystem::path& exe) { rollback_windows(exe); };
    steps.macos = [](const std::filesystem::path& bundle) { rollback_macos(bundle); };
    // The lambda lets the default HandOver apply, which a std::function holding the bare
    // two-parameter function could not supply.
    steps.linux_ = [](const std::filesystem::path& exe) { rollback_executable(exe); };
    return steps;
}

}  // namespace velanto
