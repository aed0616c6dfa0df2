#pragma once
// Installing and rolling back on Windows, where the packaged program is one executable file
// swapped as exe_swap.h describes; the package is that file itself. Everything here is portable;
// Linux tests run it on temporary trees with the platform identity overridden. The swaps
// (windows_install.cpp) build without Qt for the Windows tests under Wine; the installer is in
// windows_apply.cpp.

#include <filesystem>
#include <string>

#include "agent/updater/install/exe_swap.h"
#include "agent/updater/install/system_installer.h"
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

// The Windows installation. Refuses a development run and a program directory open to other users;
// copies the package into a private staging directory beside the program (program_staging_dir)
// under the program's name, where the copy must have the manifest's digest `sha256`, pass the
// publisher check against the running program and its self-test; then writes the pending state and
// moves the copy into place. Nothing of the package runs from the download directory. Does not
// return on success; throws UpdateError on every expected failure, the installation then being as
// it was and the staging directory gone. "update-apply" thread.
void apply_windows(const RestartSteps& steps, const std::filesystem::path& package,
                   const std::string& version, const std::string& sha256,
                   const WindowsInstallOptions& options = {});

// The Windows installer: apply_windows, and rollback_windows of the packaged program.
class WindowsInstaller final : public OneFileInstaller {
public:
    explicit WindowsInstaller(WindowsInstallOptions options = {});
    void install(const RestartSteps& steps, const InstallRequest& request) override;
    // Refuses a development run ("当前为开发运行（非打包产物），不支持应用内回退").
    void roll_back() override;

private:
    WindowsInstallOptions options_;
};

}  // namespace velanto
