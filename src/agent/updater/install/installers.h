#pragma once
// The installers of the systems that have one, as the program hands them to AgentUpdater and to
// the rollback of the start-up health gate.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agent/updater/state/state.h"

namespace velanto {

// What an installer asks of the orchestrator around its swap.
struct RestartSteps {
    // Writes the pending update state, then runs the before-restart callback.
    std::function<void(const std::string& version)> prepare_restart;
    // Withdraws that state when the swap was not carried out.
    std::function<void(const std::string& version)> discard_pending_state;
};

// The installers of the systems that have one. An installer that succeeds ends the process;
// one that fails throws, leaving the installed program as it was. Absent: no installer.
struct Installers {
    // `sha256`: the package's digest as the manifest named it, checked again on the copy that runs.
    std::function<void(const RestartSteps&, const std::filesystem::path& package,
                       const std::string& version, const std::string& sha256)>
        windows;
    std::function<void(const RestartSteps&, const std::filesystem::path& package,
                       const std::string& version,
                       const std::optional<std::string>& manifest_authority)>
        macos;
    // Named with a trailing underscore: `linux` is a predefined macro in GNU C++ dialects.
    std::function<void(const RestartSteps&, const std::filesystem::path& package,
                       const std::string& version)>
        linux_;
};

Installers system_installers();
RollbackSteps system_rollback_steps();

}  // namespace velanto
