// The installation and rollback workers. Each ends the process when it succeeds; a failure
// comes back as the "update_failed" event to deliver, and an installation's package stays
// ready for a retry.
#include <filesystem>
#include <system_error>

#include "agent/files/app_paths.h"
#include "agent/log/logsetup.h"
#include "agent/updater/orchestrator_shared.h"
#include "agent/updater/state/state.h"
#include "agent/updater/update_error.h"

namespace velanto {

namespace {

constexpr FailureWords APPLY_FAILURE{"更新应用失败: ", "更新应用异常", "更新失败："};
constexpr FailureWords ROLLBACK_FAILURE{"回退失败: ", "回退异常", "回退失败："};

}  // namespace

UpdateFailed AgentUpdater::Shared::apply_worker(const Ready& record) {
    const std::string version = record.version.empty() ? std::string("?") : record.version;
    const auto failure = failure_of([&] {
        if (!safety_ok())
            throw UpdateError("当前演出进行中（已连接且就绪或有待触发指令），已取消更新");
        std::error_code ec;
        if (!std::filesystem::is_regular_file(record.path, ec))
            throw UpdateError("更新包文件不存在，请重新检查更新以下载");

        deliver(UpdateApplying{version});
        log_info("开始应用更新 v" + version + "（" + path_text(record.path) + "）");

        installer->install(restart_steps(),
                           InstallRequest{record.path, version, record.sha256, record.codesign_authority});
        // An installer that returns has not replaced anything; say so rather than claim success.
        throw UpdateError("更新未能完成，当前版本保持不变");
    }, APPLY_FAILURE);
    set_ready(record);
    return UpdateFailed{true, failure.value_or(std::string()), std::nullopt, record};
}

UpdateFailed AgentUpdater::Shared::rollback_worker() {
    const auto failure = failure_of([&] {
        if (!safety_ok())
            throw UpdateError("当前演出进行中（已连接且就绪或有待触发指令），已取消回退");
        if (!installer->previous_installation()) throw UpdateError("没有可回退的上一版本");

        std::string target = "上一版本";
        if (const auto state = load_state_file()) {
            const auto it = state->find("previous_version");
            if (it != state->end() && it->is_string() && !it->get<std::string>().empty())
                target = it->get<std::string>();
        }
        deliver(UpdateApplying{target, true});
        log_warning("用户触发回退到上一版本");

        perform_rollback(*installer, callbacks.on_before_restart);
        throw UpdateError("回退未能完成，当前版本保持不变");
    }, ROLLBACK_FAILURE);
    return UpdateFailed{true, failure.value_or(std::string())};
}

}  // namespace velanto
