#pragma once
// Installing and rolling back on Windows, where the packaged program is one executable file:
// the running file is renamed aside (it can be moved while it runs, not overwritten), the new
// one moved into its place, the successor started detached and this process ended.
//
//   stage                        <exe>   <exe>.old        <exe>.rollback-tmp
//   before the first install     A       -                -
//   after installing B           B       A                -
//   after installing C           C       B (A deleted)    -
//   after a rollback from C      B       -                C, until the next start-up
//
// The steps run on the "update-apply" or "update-rollback" thread, or on the main thread for
// the start-up gate's rollback. Everything here is portable; Linux tests run it on temporary
// trees with the platform identity overridden.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agent/updater/authenticode.h"
#include "agent/updater/orchestrator.h"
#include "agent/updater/selftest.h"

namespace velanto {

// The file operations of the swap. Each throws std::filesystem_error (or std::system_error)
// when it fails. Tests replace them to make one step fail: they run as root, where permission
// bits stop nothing.
struct InstallFileOps {
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    std::function<void(const std::filesystem::path& path)> remove;
    // Content, modification time and permission bits; `to` does not exist yet.
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> copy;
};
// The real operations.
InstallFileOps system_file_ops();
// Tests only: the swaps use `ops` until called again with std::nullopt.
void override_install_file_ops(std::optional<InstallFileOps> ops);

// What follows a successful swap: the successor's start and this process's end.
struct HandOver {
    DetachedStart start = popen_detached;
    // Returns only when a test replaced it; the swap function then returns too.
    std::function<void()> exit;  // empty: end_process()
};

// Puts `new_exe` in the place of the running `exe`, keeping the running version as `<exe>.old`
// (an earlier `.old` is deleted first), starts `<exe>` and ends the process. A failed move puts
// the running version back; so does a failed start of the new program, so that every failure
// leaves the installation as it was (less the earlier `.old`). Throws the first failure.
void replace_windows(const std::filesystem::path& exe, const std::filesystem::path& new_exe,
                     const HandOver& hand_over = {});

// Puts `<exe>.old` back in the place of `exe`, keeping the replaced version as
// `<exe>.rollback-tmp`, starts `<exe>` and ends the process. UpdateError "没有可回退的上一版本"
// without `.old`; a failed rename is undone. A failed start after the swap leaves the swap in
// place (the after-rollback state then stays true) and throws.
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
