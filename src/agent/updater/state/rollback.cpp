// Rolling the installation back to the previous version kept beside it.
#include "agent/log/logsetup.h"
#include "agent/updater/process/process_end.h"
#include "agent/updater/state/accepted_signature.h"
#include "agent/updater/state/state.h"

namespace velanto {

namespace {

// After a failed step: the file system tells whether the swap happened. Without a swap the
// record from before goes back (or the file goes, when there was none).
void put_back(const RollbackTarget& installation, const std::optional<Json>& before,
              bool had_old) noexcept {
    try {
        const auto lock = lock_state_file();
        // Swapped: the after-rollback record stays.
        if (had_old && !installation.previous_installation()) return;
        if (before) {
            save_state_file(*before);
        } else {
            clear_state_record();
        }
    } catch (...) {
        // The step's failure is what the caller must see.
    }
}

}  // namespace

void perform_rollback(RollbackTarget& installation, const std::function<void()>& on_before_restart) {
    std::optional<Json> before;
    bool had_old = false;
    {
        // First, because a successful step ends the process at once.
        const auto lock = lock_state_file();
        before = load_state_file();
        had_old = installation.previous_installation().has_value();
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
        installation.roll_back();
    } catch (...) {
        put_back(installation, before, had_old);
        throw;
    }
    end_process();
}

}  // namespace velanto
