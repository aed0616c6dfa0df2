#pragma once
// One installer per system: it installs a verified package and, as this system's RollbackTarget,
// rolls back, finds the previous installation and cleans leftovers. The program chooses one at
// start (make_system_installer) and hands it to AgentUpdater and to the start-up health gate.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/updater/state/rollback_target.h"

namespace velanto {

// What an installer asks of the orchestrator around its swap.
struct RestartSteps {
    // Writes the pending update state, then runs the before-restart callback.
    std::function<void(const std::string& version)> prepare_restart;
    // Withdraws that state when the swap was not carried out.
    std::function<void(const std::string& version)> discard_pending_state;
};

// A downloaded package whose digest matched the manifest, and what the manifest said of it.
struct InstallRequest {
    std::filesystem::path package;
    std::string version;
    // The manifest's digest of the package; every installer checks it again on the bytes it
    // installs from (the copy that runs on Windows, the archive as it is extracted elsewhere).
    std::string sha256;
    // The signing authority the manifest names for the package, if any (macOS).
    std::optional<std::string> codesign_authority;
};

class SystemInstaller : public RollbackTarget {
public:
    // Installs the package. Does not return on success (the process ends); throws UpdateError
    // on every expected failure, the installed program then being as it was. "update-apply"
    // thread.
    virtual void install(const RestartSteps& steps, const InstallRequest& request) = 0;
};

// The installer of the system named as platform_id() names it ("win32", "darwin", "linux");
// any other system gets one that installs nothing and has no previous installation.
std::shared_ptr<SystemInstaller> make_system_installer(std::string_view platform);

}  // namespace velanto
