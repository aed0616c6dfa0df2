// The Windows installer: the package is checked and run only as a private copy.
#include "agent/system/platform.h"
#include "agent/updater/install/private_copy.h"
#include "agent/updater/install/windows_install.h"
#include "agent/updater/update_error.h"

namespace velanto {

namespace fs = std::filesystem;

void apply_windows(const RestartSteps& steps, const fs::path& package, const std::string& version,
                   const std::string& sha256, const WindowsInstallOptions& options) {
    if (!running_as_packaged_app())
        throw UpdateError("当前为开发运行（非打包产物），不支持应用内更新");
    const fs::path exe = running_executable();
    install_staged_program(steps, exe, version, options.selftest_timeout_s, options.run_selftest_child,
                           options.hand_over, [&](const fs::path& staging) {
                               const fs::path program = copy_verified(package, staging, exe.filename(), sha256);
                               // Before anything of the package runs: it must come from the
                               // running program's publisher (only a packaged program gets here).
                               check_package_signature(options.trust ? options.trust : system_wintrust_api(),
                                                       exe, program, running_as_packaged_app());
                               return program;
                           });
}

WindowsInstaller::WindowsInstaller(WindowsInstallOptions options) : options_(std::move(options)) {}

void WindowsInstaller::install(const RestartSteps& steps, const InstallRequest& request) {
    apply_windows(steps, request.package, request.version, request.sha256, options_);
}

void WindowsInstaller::roll_back() { rollback_windows(packaged_program(), options_.hand_over); }

}  // namespace velanto
