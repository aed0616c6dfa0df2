/*
 * Ties a system hold to the lifetime of a JoinedHold and logs the first outcome of the process.
 * The constructor asks the keeper's backend, keeps its token and hands the text to log_once; the
 * destructor gives the token back if something held. A backend that throws leaves the session
 * running without a hold.
 */
#include "agent/realtime/joined_hold.h"

#include <utility>

#include "agent/log/logsetup.h"

namespace velanto {

HoldKeeper::HoldKeeper(std::unique_ptr<HoldBackend> backend) : backend_(std::move(backend)) {}

void HoldKeeper::log_once(bool held, const std::string& what) {
    // The exchange lets one thread through, and an empty text uses up that turn too.
    if (!backend_ || logged_.exchange(true)) return;
    if (what.empty()) return;
    if (held)
        log_info("加入房间期间系统保持唤醒（" + what + "）");
    else
        log_warning("未能阻止系统睡眠（" + what + "），演出期间请关闭自动睡眠");
}

HoldKeeper& system_hold_keeper() {
    // Never destroyed: an engine thread may still leave its room while the process ends.
    static auto* keeper = new HoldKeeper(system_hold_backend());
    return *keeper;
}

JoinedHold::JoinedHold(HoldKeeper& keeper) : keeper_(keeper) {
    if (!keeper_.backend_) return;
    // The session goes on whatever happens here.
    HoldAnswer answer;
    try {
        answer = keeper_.backend_->begin_hold();
    } catch (...) {
        answer = HoldAnswer{};
        try {
            answer.what = keeper_.backend_->describe_unanswered();
        } catch (...) {
        }
    }
    // Stored before the logging, which may throw: the destructor still gives the hold back.
    held_ = answer.held;
    token_ = answer.token;
    try {
        keeper_.log_once(held_, answer.what);
    } catch (...) {
    }
}

JoinedHold::~JoinedHold() {
    if (held_) keeper_.backend_->end_hold(token_);
}

}  // namespace velanto
