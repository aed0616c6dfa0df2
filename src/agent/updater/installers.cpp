/*
 * Builds the function tables through which macOS installation and rollback are reached. Only the
 * macos entry is assigned here; any other member keeps the default that its struct gives it.
 */
#include "agent/updater/installers.h"

#include "agent/updater/macos_install.h"

namespace velanto {

namespace fs = std::filesystem;

Installers system_installers() {
    Installers installers;
    installers.macos = [](const RestartSteps& steps, const fs::path& package, const std::string& version,
                          const std::optional<std::string>& manifest_authority) {
        apply_macos(steps, package, version, manifest_authority);
    };
    return installers;
}

RollbackSteps system_rollback_steps() {
    RollbackSteps steps;
    steps.macos = [](const fs::path& bundle) { rollback_macos(bundle); };
    return steps;
}

}  // namespace velanto
