#include "agent/updater/install/linux_install.h"

#include <system_error>

#include "agent/system/platform.h"
#include "agent/updater/install/extract.h"
#include "agent/updater/install/private_copy.h"
#include "agent/updater/install/staged_file.h"
#include "agent/updater/update_error.h"

namespace velanto {

namespace fs = std::filesystem;

void apply_linux(const RestartSteps& steps, const fs::path& package, const std::string& version,
                 const LinuxInstallOptions& options) {
    if (!running_as_packaged_app())
        throw UpdateError("当前为开发运行（非打包产物），不支持应用内更新");
    const fs::path exe = running_executable();
    detail::refuse_shared_dir(exe.parent_path());
    const fs::path staging = program_staging_dir(exe);
    std::error_code ec;
    fs::remove_all(staging, ec);
    try {
        detail::make_private_dir(staging);
        const fs::path program = extract_program(package, staging);
        // Nothing is written to the state or the installation before this has passed.
        const SelftestResult selftest =
            run_selftest(program, options.selftest_timeout_s, options.run_selftest_child);
        if (!selftest.passed)
            throw UpdateError("更新包预检未通过：" + selftest.explanation + "；已保留现有版本");
        install_executable(steps, exe, program, version, options.hand_over);
    } catch (...) {
        fs::remove_all(staging, ec);
        throw;
    }
}

}  // namespace velanto
