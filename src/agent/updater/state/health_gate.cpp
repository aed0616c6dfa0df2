// The start-up health gate and the operations that move the state between installation,
// start-ups, orderly ends and the health confirmation.
#include <string>

#include "agent/log/logsetup.h"
#include "agent/updater/state/accepted_signature.h"
#include "agent/updater/state/state.h"

namespace velanto {

namespace {

std::string count_text(std::int64_t n) { return std::to_string(n); }

}  // namespace

void startup_health_gate(RollbackTarget& installation) {
    try {
        installation.clean_leftovers();
        std::optional<detail::GateDecision> decision;
        {
            const auto lock = lock_state_file();
            const auto state = load_state_file();
            if (!state) return;
            decision = detail::decide_gate(*state);
            if (!decision) return;
            if (decision->previous_crashed)
                log_warning("上次启动未正常收尾（连崩计数 " + count_text(decision->streak) + "/" +
                            count_text(ROLLBACK_AFTER_CRASHES) + "）");
            // Armed before any rollback: a rollback that fails without a swap puts this back.
            save_state_file(decision->armed);
        }
        if (!decision->roll_back) return;
        const std::string streak = count_text(decision->streak);
        if (!installation.previous_installation()) {
            log_warning("更新后连续 " + streak + " 次启动未正常收尾，但未找到 .old，继续运行当前版本");
            return;
        }
        log_error("更新后连续 " + streak + " 次启动未正常收尾，自动回退到上一版本");
        try {
            perform_rollback(installation);
        } catch (...) {
            log_current_exception(LogLevel::ERROR, "自动回退失败，继续以当前版本运行");
        }
    } catch (...) {
        log_current_exception(LogLevel::ERROR, "启动健康检查失败（已忽略，继续启动）");
    }
}

void note_clean_exit() {
    try {
        const auto lock = lock_state_file();
        auto state = load_state_file();
        if (!state || !detail::is_watched(*state)) return;
        // A second call at the same close finds the mark and writes nothing.
        if ((*state)["clean_exit"] == true) return;
        (*state)["clean_exit"] = true;
        save_state_file(*state);
    } catch (...) {
        log_current_exception(LogLevel::ERROR, "写入正常退出标记失败（已忽略）");
    }
}

void mark_healthy() {
    const auto lock = lock_state_file();
    auto state = load_state_file();
    if (!state || !detail::is_watched(*state)) return;
    (*state)["confirmed"] = true;
    // The previous version (.old) stays: the user may still roll back by hand.
    if (!detail::save_state(*state)) return;  // the warning said why; nothing was confirmed
    log_info("更新健康确认: v" + value_text(state->value("applied_version", Json())) + " 已稳定运行 " +
             std::to_string(HEALTH_CONFIRM_S) + "s");
}

void prepare_restart(const std::string& version, const std::string& running_version,
                     const std::function<void()>& on_before_restart) {
    // launch_armed false: the end of this process, which records no orderly exit, does not
    // count against the new version. A fresh record: unknown members are dropped.
    save_state_file(Json{{"applied_version", version},
                         {"previous_version", running_version},
                         {"applied_at", now_iso()},
                         {"confirmed", false},
                         {"crash_streak", 0},
                         {"launch_armed", false},
                         {"clean_exit", false}});
    if (!on_before_restart) return;
    try {
        on_before_restart();
    } catch (...) {
        log_current_exception(LogLevel::ERROR, "重启前收尾失败（已忽略）");
    }
}

void discard_pending_state(const std::string& version) {
    const auto lock = lock_state_file();
    const auto state = load_state_file();
    if (!state || !detail::is_watched(*state)) return;
    const auto applied = state->find("applied_version");
    if (applied == state->end() || *applied != Json(version)) return;
    clear_state_record();
}

}  // namespace velanto
