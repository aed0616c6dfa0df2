#include "agent/updater/install/windows_install.h"

#include "agent/system/platform.h"
#include "agent/updater/update_error.h"

namespace velanto {

namespace fs = std::filesystem;

void replace_windows(const fs::path& exe, const fs::path& new_exe, const HandOver& hand) {
    replace_executable(exe, new_exe, hand);
}

void rollback_windows(const fs::path& exe, const HandOver& hand) { rollback_executable(exe, hand); }

void apply_windows(const RestartSteps& steps, const fs::path& package, const std::string& version,
                   const WindowsInstallOptions& options) {
    if (!running_as_packaged_app())
        throw UpdateError("当前为开发运行（非打包产物），不支持应用内更新");
    const fs::path exe = running_executable();
    // Before anything of the package runs: it must come from the running program's publisher.
    check_package_signature(options.trust ? options.trust : system_wintrust_api(), exe, package);
    const SelftestResult selftest =
        run_selftest(package, options.selftest_timeout_s, options.run_selftest_child);
    if (!selftest.passed)
        throw UpdateError("更新包预检未通过：" + selftest.explanation + "；已保留现有版本");
    install_executable(steps, exe, package, version, options.hand_over);
}

}  // namespace velanto
