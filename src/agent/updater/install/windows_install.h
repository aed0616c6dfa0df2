#pragma once
// Installing and rolling back on Windows, where the packaged program is one executable file
// swapped as exe_swap.h describes; the package is that file itself. Everything here is portable;
// Linux tests run it on temporary trees with the platform identity overridden.

#include <filesystem>
#include <string>

#include "agent/updater/install/exe_swap.h"
#include "agent/updater/install/installers.h"
#include "agent/updater/process/selftest.h"
#include "agent/updater/signature/authenticode.h"

namespace velanto {

// replace_executable and rollback_executable (exe_swap.h) under their Windows names.
void replace_windows(const std::filesystem::path& exe, const std::filesystem::path& new_exe,
                     const HandOver& hand_over = {});
void rollback_windows(const std::filesystem::path& exe, const HandOver& hand_over = {});

struct WindowsInstallOptions {
    int selftest_timeout_s = SELFTEST_TIMEOUT_WIN_S;
    ChildRunner run_selftest_child = run_child;
    // Authenticode calls; null: the system's (absent where the system has none).
    const WinTrustApi* trust = nullptr;
    HandOver hand_over;
};

// The orchestrator's Windows installer (Installers::windows). Refuses a development run,
// verifies the package's signature against the running program's, runs the package's
// self-test, writes the pending state and swaps. Does not return on success; throws
// UpdateError on every expected failure, the installation then being as it was.
void apply_windows(const RestartSteps& steps, const std::filesystem::path& package,
                   const std::string& version, const WindowsInstallOptions& options = {});

}  // namespace velanto
