#pragma once
// The installer of a system without one of its own: it installs nothing, rolls nothing back
// and knows no previous installation.

#include "agent/updater/install/system_installer.h"

namespace velanto {

class NoInstaller final : public SystemInstaller {
public:
    // Throws UpdateError "当前系统不支持应用内更新，请手动下载".
    void install(const RestartSteps& steps, const InstallRequest& request) override;
    // Throws UpdateError "当前系统不支持应用内回退，请手动下载".
    void roll_back() override;
    std::optional<std::filesystem::path> previous_installation() const override;
    void clean_leftovers() override;
};

}  // namespace velanto
