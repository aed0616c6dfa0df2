#pragma once
// Installing and rolling back on Linux, where the packaged program is one executable file in a
// directory its user owns, swapped as exe_swap.h describes. The package is a gzip-compressed tar
// archive holding that file alone; it is extracted under the archive rules into a staging
// directory beside the program (program_staging_dir), which the next start-up removes.
// Everything here is portable; tests run it with the platform identity overridden.

#include <filesystem>
#include <string>

#include "agent/updater/install/exe_swap.h"
#include "agent/updater/install/system_installer.h"
#include "agent/updater/process/selftest.h"

namespace velanto {

// Seconds that the self-test of a downloaded Linux program may take.
inline constexpr int SELFTEST_TIMEOUT_LINUX_S = 90;

struct LinuxInstallOptions {
    int selftest_timeout_s = SELFTEST_TIMEOUT_LINUX_S;
    ChildRunner run_selftest_child = run_child;
    HandOver hand_over;
};

// The Linux installation. Refuses a development run, extracts the package (which must still
// have the manifest's digest `sha256`), runs the extracted program's self-test, writes the
// pending state and swaps. Does not return on success; throws
// UpdateError on every expected failure (std::runtime_error for an unreadable archive), the
// installation then being as it was and the staging directory gone. "update-apply" thread.
void apply_linux(const RestartSteps& steps, const std::filesystem::path& package,
                 const std::string& version, const std::string& sha256,
                 const LinuxInstallOptions& options = {});

// The Linux installer: apply_linux, and rollback_executable of the packaged program.
class LinuxInstaller final : public OneFileInstaller {
public:
    explicit LinuxInstaller(LinuxInstallOptions options = {});
    void install(const RestartSteps& steps, const InstallRequest& request) override;
    // Refuses a development run ("当前为开发运行（非打包产物），不支持应用内回退").
    void roll_back() override;

private:
    LinuxInstallOptions options_;
};

}  // namespace velanto
