#include "agent/updater/installers.h"

#include "agent/updater/windows_install.h"

namespace velanto {

Installers system_installers() {
    Installers installers;
    installers.windows = [](const RestartSteps& steps, const std::filesystem::path& package,
                            const std::string& version) { apply_windows(steps, package, version); };
    return installers;
}

RollbackSteps system_rollback_steps() {
    RollbackSteps steps;
    steps.windows = [](const std::filesystem::path& exe) { rollback_windows(exe); };
    return steps;
}

}  // namespace velanto
