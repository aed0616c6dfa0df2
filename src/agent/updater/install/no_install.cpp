/*
 * Refuses installation and rollback with an error that points to a manual download, while the
 * lookup and the cleanup do nothing and raise no error.
 */
#include "agent/updater/install/no_install.h"

#include "agent/updater/update_error.h"

namespace velanto {

void NoInstaller::install(const RestartSteps&, const InstallRequest&) {
    throw UpdateError("当前系统不支持应用内更新，请手动下载");
}

void NoInstaller::roll_back() { throw UpdateError("当前系统不支持应用内回退，请手动下载"); }

std::optional<std::filesystem::path> NoInstaller::previous_installation() const { return std::nullopt; }

void NoInstaller::clean_leftovers() {}

}  // namespace velanto
