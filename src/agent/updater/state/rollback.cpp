// Rolling the installation back to the previous version kept beside it.
#include <filesystem>
#include <mutex>
#include <system_error>

#include "agent/log/logsetup.h"
#include "agent/system/platform.h"
#include "agent/updater/process/process_end.h"
#include "agent/updater/state/state.h"
#include "agent/updater/update_error.h"

namespace velanto {

namespace {

constexpr char UNSUPPORTED[] = "当前系统不支持应用内回退，请手动下载";

std::mutex steps_mutex;
RollbackSteps steps_table;

RollbackSteps current_steps() {
    std::lock_guard lock(steps_mutex);
    return steps_table;
}

// Ends or throws. A system whose step is not built in yet fails like an unsupported one.
void run_platform_step() {
    const RollbackSteps steps = current_steps();
    const std::string platform = platform_id();
    if (platform == "win32" || platform == "linux") {
        if (!running_as_packaged_app())
            throw UpdateError("当前为开发运行（非打包产物），不支持应用内回退");
        const auto& step = platform == "win32" ? steps.windows : steps.linux_;
        if (!step) throw UpdateError(UNSUPPORTED);
        step(running_executable());
    } else if (platform == "darwin") {
        const auto bundle = locate_bundle();
        if (!bundle) throw UpdateError("未找到 .app 应用位置，无法回退");
        if (!steps.macos) throw UpdateError(UNSUPPORTED);
        steps.macos(*bundle);
    } else {
        throw UpdateError(UNSUPPORTED);
    }
}

// After a failed step: the file system tells whether the swap happened. Without a swap the
// record from before goes back (or the file goes, when there was none).
void put_back(const std::optional<Json>& before, bool had_old) noexcept {
    try {
        const auto lock = lock_state_file();
        if (had_old && !previous_install_path()) return;  // swapped: the after-rollback record stays
        if (before) {
            save_state_file(*before);
        } else {
            std::error_code ec;
            std::filesystem::remove(state_path(), ec);
        }
    } catch (...) {
        // The step's failure is what the caller must see.
    }
}

}  // namespace

void set_rollback_steps(RollbackSteps steps) {
    std::lock_guard lock(steps_mutex);
    steps_table = std::move(steps);
}

void perform_rollback(const std::function<void()>& on_before_restart) {
    std::optional<Json> before;
    bool had_old = false;
    {
        // First, because a successful step ends the process at once.
        const auto lock = lock_state_file();
        before = load_state_file();
        had_old = previous_install_path().has_value();
        save_state_file(state_after_rollback(before));
    }
    if (on_before_restart) {
        try {
            on_before_restart();
        } catch (...) {
            log_current_exception(LogLevel::ERROR, "回退前收尾失败（已忽略）");
        }
    }
    try {
        run_platform_step();
    } catch (...) {
        put_back(before, had_old);
        throw;
    }
    end_process();
}

}  // namespace velanto
