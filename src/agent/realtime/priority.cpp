#include "agent/realtime/priority.h"

#include <utility>

#include "agent/log/logsetup.h"

namespace velanto {

namespace {

constexpr char UNSUPPORTED[] = "此系统不支持";

}  // namespace

PriorityBooster::PriorityBooster(std::unique_ptr<PriorityBackend> backend)
    : backend_(std::move(backend)) {}

void PriorityBooster::log_raise_once(const Grant& grant) {
    if (raise_logged_.exchange(true)) return;
    const std::string what = backend_ ? backend_->describe_raise(grant) : UNSUPPORTED;
    if (grant.granted)
        log_info("触发线程优先级已提升（" + what + "）");
    else
        log_warning("未能提升触发线程优先级（" + what + "），按普通优先级等待");
}

PriorityBooster& system_priority_booster() {
    // Never destroyed: fire threads may still fire while the process ends.
    static auto* booster = new PriorityBooster(system_priority_backend());
    return *booster;
}

StretchBoost::StretchBoost(PriorityBooster& booster) noexcept
    : booster_(booster), grant_(booster.backend_ ? booster.backend_->raise_thread() : Grant{}) {}

StretchBoost::~StretchBoost() {
    if (grant_.granted) booster_.backend_->restore_thread(grant_.saved);
    try {
        booster_.log_raise_once(grant_);
    } catch (...) {
        // A log line that cannot be written must not end the fire thread.
    }
}

}  // namespace velanto
