/*
 * Runs update work on detached threads around one shared state and turns their outcomes into
 * events. Each thread holds a shared pointer to that state, so destroying the updater neither
 * joins nor invalidates it. Installation and rollback take one flag on the calling thread before a
 * worker starts, and the worker clears it before it delivers the failure. The downloaded package
 * is a record under its own mutex: apply takes it out, and every failed installation puts it back.
 */
#include "agent/updater/orchestrator.h"

#include <thread>

#include "agent/files/app_paths.h"
#include "agent/log/logsetup.h"
#include "agent/system/threadname.h"
#include "agent/text/exception_text.h"
#include "agent/updater/install/no_install.h"
#include "agent/updater/orchestrator_shared.h"
#include "agent/updater/state/state.h"
#include "agent/updater/update_error.h"

namespace velanto {

// The text of an UpdateError reaches the user unchanged, while anything else gets the prefix from
// `words`. With apply_worker's words, an UpdateError "X" yields "X", but another exception "X"
// yields "更新失败：X".
std::optional<std::string> failure_of(const std::function<void()>& body, const FailureWords& words) {
    try {
        body();
        return std::nullopt;
    } catch (const UpdateError& e) {
        log_warning(std::string(words.warning) + e.what());
        return std::string(e.what());
    } catch (const std::exception& e) {
        log_current_exception(LogLevel::ERROR, words.error);
        return words.message + std::string(e.what());
    } catch (...) {
        log_current_exception(LogLevel::ERROR, words.error);
        return words.message + std::string(UNKNOWN_ERROR_TEXT);
    }
}

// The outer catch covers only the creation of the thread, so false means that `body` never ran and
// the caller must undo whatever flag it took. Needs an object owned by a shared_ptr, since
// shared_from_this throws otherwise.
bool AgentUpdater::Shared::spawn(const std::string& name, std::function<void(Shared&)> body) {
    try {
        std::thread([self = shared_from_this(), name, body = std::move(body)] {
            set_current_thread_name(name);
            try {
                body(*self);
            } catch (...) {
                // The bodies catch what they expect; this only keeps a surprise from ending
                // the process.
                log_current_exception(LogLevel::ERROR, "更新线程 " + name + " 异常结束");
            }
        }).detach();
        return true;
    } catch (...) {
        log_current_exception(LogLevel::ERROR, "无法启动更新线程 " + name);
        return false;
    }
}

void AgentUpdater::Shared::deliver(const UpdateEvent& event) {
    try {
        if (callbacks.emit_fn) callbacks.emit_fn(event);
    } catch (...) {
        log_current_exception(LogLevel::ERROR, "更新事件投递失败");
    }
}

void AgentUpdater::Shared::deliver_none(const std::string& message) { deliver(UpdateNone{true, message}); }

bool AgentUpdater::Shared::safety_ok() {
    try {
        return callbacks.safety_ok ? callbacks.safety_ok() : false;
    } catch (...) {
        log_current_exception(LogLevel::ERROR, "安全窗口判定失败，按不安全处理");
        return false;
    }
}

bool AgentUpdater::Shared::take_action_lock() {
    // exchange tests and takes the flag in one step, so two callers can't both see it free.
    if (!action_busy.exchange(true)) return true;
    deliver_none("另有一个更新/回退任务正在进行中，请稍候");
    return false;
}

void AgentUpdater::Shared::set_ready(std::optional<Ready> record) {
    std::lock_guard lock(ready_mutex);
    ready = std::move(record);
}

RestartSteps AgentUpdater::Shared::restart_steps() {
    RestartSteps steps;
    // Holds a shared pointer rather than `this`, so the step can still reach the options and
    // callbacks for as long as an installer keeps it.
    steps.prepare_restart = [self = shared_from_this()](const std::string& version) {
        velanto::prepare_restart(version, self->options.app_version, self->callbacks.on_before_restart);
    };
    steps.discard_pending_state = [](const std::string& version) {
        velanto::discard_pending_state(version);
    };
    return steps;
}

AgentUpdater::AgentUpdater(Callbacks callbacks, Options options) {
    // The installer is picked before `options` is moved into the shared state, and the fallback
    // keeps Shared::installer from being null.
    std::shared_ptr<SystemInstaller> installer =
        options.installer ? options.installer : std::make_shared<NoInstaller>();
    shared_ = std::make_shared<Shared>(std::move(callbacks), std::move(options), std::move(installer));
}

AgentUpdater::~AgentUpdater() = default;

void AgentUpdater::start() {
    // The flag is cleared when the loop ends or when no thread could start, so a second call
    // during a running loop does nothing.
    if (shared_->periodic_alive.exchange(true)) return;
    if (!shared_->spawn("update-check", [](Shared& s) {
            s.loop();
            s.periodic_alive = false;
        }))
        shared_->periodic_alive = false;
}

void AgentUpdater::stop() { shared_->stop.set(); }

void AgentUpdater::request_manual_check() {
    shared_->spawn("update-check-manual",
                   [](Shared& s) { s.check_and_download(true, std::nullopt, false); });
}

void AgentUpdater::offer_server_manifest(const Json& manifest) {
    // A server may push faster than a check ends: each push would be a thread of its own.
    if (shared_->offer_busy.exchange(true)) {
        log_debug("上一个推送的更新清单仍在处理，忽略本次推送");
        return;
    }
    // The manifest is copied into the thread, because the caller's reference may be gone before
    // the body runs. Once the thread runs, Release clears the flag on every way out, exceptions
    // included; the line after the call covers only a failed start.
    if (!shared_->spawn("update-offer", [manifest](Shared& s) {
            struct Release {
                std::atomic<bool>& busy;
                ~Release() { busy = false; }
            } release{s.offer_busy};
            s.check_and_download(false, manifest, true);
        }))
        shared_->offer_busy = false;
}

bool AgentUpdater::apply() {
    Shared& s = *shared_;
    if (!s.take_action_lock()) return false;
    std::optional<Ready> record;
    {
        std::lock_guard lock(s.ready_mutex);
        // Taking the record out under the mutex leaves nothing for a second apply to install. The
        // reset is needed because a moved-from optional still counts as holding a value.
        record = std::move(s.ready);
        s.ready.reset();
    }
    if (!record) {
        s.action_busy = false;
        s.deliver(UpdateFailed{true, "没有已下载的更新包，请先检查更新"});
        return false;
    }
    if (s.spawn("update-apply", [record = *record](Shared& w) {
            // apply_worker has stored the record again by the time it returns, so a retry finds
            // the package as well as the free flag.
            const UpdateFailed failed = w.apply_worker(record);
            w.action_busy = false;
            w.deliver(failed);
        }))
        return true;
    // No thread: nothing started, so the package stays ready and the lock free.
    UpdateFailed failed{true, "更新失败：无法启动更新线程", std::nullopt, record};
    // `failed` already has its own copy of the record, so this one can be moved. It goes back
    // before the flag is cleared, or a quick retry could find no package.
    s.set_ready(std::move(record));
    s.action_busy = false;
    s.deliver(failed);
    return false;
}

bool AgentUpdater::request_rollback() {
    Shared& s = *shared_;
    if (!s.take_action_lock()) return false;
    if (s.spawn("update-rollback", [](Shared& w) {
            const UpdateFailed failed = w.rollback_worker();
            w.action_busy = false;
            w.deliver(failed);
        }))
        return true;
    s.action_busy = false;
    s.deliver(UpdateFailed{true, "回退失败：无法启动更新线程"});
    return false;
}

bool AgentUpdater::safety_ok() { return shared_->safety_ok(); }

std::optional<std::filesystem::path> AgentUpdater::previous_install() const {
    return shared_->installer->previous_installation();
}

void AgentUpdater::mark_healthy() { velanto::mark_healthy(); }

std::optional<AgentUpdater::Ready> AgentUpdater::ready() const {
    std::lock_guard lock(shared_->ready_mutex);
    return shared_->ready;
}

const std::string& AgentUpdater::app_version() const { return shared_->options.app_version; }

void AgentUpdater::check_and_download(bool manual, std::optional<Json> manifest, bool from_server) {
    shared_->check_and_download(manual, manifest, from_server);
}

}  // namespace velanto
