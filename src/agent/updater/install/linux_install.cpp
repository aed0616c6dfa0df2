/*
 * Carries out the Linux install by giving a shared one-file routine the running executable's path
 * and a callback that extracts the package. That routine stages, self-tests and swaps the program;
 * rollback skips staging and goes straight to the executable swap with the same hand-over option.
 */
#include "agent/updater/install/linux_install.h"

#include "agent/system/platform.h"
#include "agent/updater/install/private_copy.h"
#include "agent/updater/unpack/extract.h"
#include "agent/updater/update_error.h"

namespace velanto {

namespace fs = std::filesystem;

void apply_linux(const RestartSteps& steps, const fs::path& package, const std::string& version,
                 const std::string& sha256, const LinuxInstallOptions& options) {
    if (!running_as_packaged_app())
        throw UpdateError("当前为开发运行（非打包产物），不支持应用内更新");
    // The lambda captures by reference, which holds because the routine calls it before it
    // returns.
    install_staged_program(steps, running_executable(), version, options.selftest_timeout_s,
                           options.run_selftest_child, options.hand_over,
                           [&](const fs::path& staging) { return extract_program(package, staging, sha256); });
}

LinuxInstaller::LinuxInstaller(LinuxInstallOptions options) : options_(std::move(options)) {}

void LinuxInstaller::install(const RestartSteps& steps, const InstallRequest& request) {
    apply_linux(steps, request.package, request.version, request.sha256, options_);
}

void LinuxInstaller::roll_back() { rollback_executable(packaged_program(), options_.hand_over); }

}  // namespace velanto
