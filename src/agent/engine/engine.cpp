/*
 * Runs one room membership on its own thread: an event loop holds a session, and when that ends
 * the loop either quits or pauses and starts the next. Tasks from other threads reach the session
 * through a mailbox that is open only while run() is active. Atomics carry the simple settings
 * between threads, and a mutex guards the table of commands waiting to fire. The token and the
 * wish to create the room outlive a session, so each join message builds on the last reply. An
 * exception in a task stops the loop and is reported once it has ended.
 */
#include "agent/engine/engine.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <system_error>
#include <thread>

#include "agent/actions/destination_lookup.h"
#include "agent/engine/engine_session.h"
#include "agent/log/logsetup.h"
#include "agent/log/shown_text.h"
#include "agent/net/jsonread.h"
#include "agent/system/threadname.h"
#include "agent/system/version.h"
#include "agent/text/text.h"

namespace velanto {

namespace {

// Only ASCII letters change; bytes from 0x80 up pass through, so a multi-byte UTF-8 character is
// not torn apart.
std::string upper(std::string_view text) {
    std::string s(text);
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return c < 0x80 ? std::toupper(c) : c; });
    return s;
}

}  // namespace

// The constructor is private, out of reach of std::make_shared, hence the plain new.
std::shared_ptr<AgentEngine> AgentEngine::create(Options options) {
    return std::shared_ptr<AgentEngine>(new AgentEngine(std::move(options)));
}

AgentEngine::AgentEngine(Options o)
    : auto_create_(o.room_name && !o.room_name->empty()),
      server_url_(o.server_url.websocket_url()),
      room_code_(upper(trim(o.room_code))),
      nickname_(std::move(o.nickname)),
      password_(o.password.value_or("")),
      room_name_(o.room_name.value_or("")),
      key_sender_(std::move(o.key_sender)),
      actions_(o.actions ? std::move(o.actions) : std::make_shared<const CommandActions>()),
      on_event_(o.on_event ? std::move(o.on_event) : [](const EngineEvent&) {}),
      beep_fn_(std::move(o.beep_fn)),
      // The process's booster and keeper are never destroyed: shared without an owner.
      booster_(o.booster ? std::move(o.booster)
                         : std::shared_ptr<PriorityBooster>(std::shared_ptr<void>(),
                                                            &system_priority_booster())),
      hold_(o.hold ? std::move(o.hold)
                   : std::shared_ptr<HoldKeeper>(std::shared_ptr<void>(), &system_hold_keeper())),
      target_app_(trim(o.target_app)),
      keys_need_front_(std::move(o.keys_need_front)),
      foreground_(std::move(o.foreground)),
      compensation_ms_(o.compensation_ms) {
    // std::thread throws std::system_error when the system refuses a thread, so the caller of
    // start_thread_ must be ready for that.
    start_thread_ = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
    // Connected now, so that no fire thread pays for it.
    if (foreground_) foreground_->prepare();
}

AgentEngine::~AgentEngine() = default;

// ---- reconnection loop (engine thread) ----

void AgentEngine::run() {
    try {
        log_startup();
    } catch (...) {
        log_current_exception(LogLevel::ERROR, "引擎启动日志写入失败");
    }
    // From join to leave, on this thread: Windows keeps the request per thread.
    const JoinedHold hold(*hold_);
    QEventLoop loop;
    Mailbox mailbox;
    loop_ = &loop;
    {
        std::lock_guard lock(mailbox_mutex_);
        mailbox_ = &mailbox;
    }
    failures_ = 0;
    // A stop before this point would be lost if it only quit a loop that is not running yet.
    if (!stopped_) {
        guarded([this] { start_attempt(); });
        // A failure in the first attempt has already called quit(), which does nothing to a loop
        // not yet running; exec() would then wait with no session to end it.
        if (!run_failure_) loop.exec();
    }
    {
        // From here every post is dropped; tasks still queued die with the mailbox.
        std::lock_guard lock(mailbox_mutex_);
        mailbox_ = nullptr;
    }
    // The session goes while the loop on this stack still exists and loop_ still points to it.
    session_.reset();
    loop_ = nullptr;
    if (run_failure_) {
        // Disconnected is sent only if a join had succeeded, and before the error. A callback that
        // throws here ends in fail_run(), which keeps the first failure and finds loop_ already
        // null.
        const bool was_connected = connected_.exchange(false);
        guarded([&] {
            if (was_connected) emit_event(Disconnected{});
            emit_event(EngineError{std::nullopt, *run_failure_});
        });
    }
}

void AgentEngine::guarded(const std::function<void()>& task) noexcept {
    try {
        task();
    } catch (...) {
        fail_run();
    }
}

void AgentEngine::fail_run() noexcept {
    try {
        log_current_exception(LogLevel::ERROR, "引擎线程异常，引擎已停止");
        std::string what;
        try {
            // Rethrows the exception being handled to reach its text, which is why this may only
            // run inside a catch block.
            throw;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        if (!run_failure_) run_failure_ = "引擎内部错误，已停止，请重新加入房间：" + what;
    } catch (...) {
        // Building the message can itself throw, for instance when memory runs out; an empty text
        // still marks the run as failed, and run() tests only whether one is set.
        if (!run_failure_) run_failure_ = std::string();
    }
    // The run ends without reconnecting; commands already waiting fire as scheduled.
    stopped_ = true;
    if (loop_) loop_->quit();
}

void AgentEngine::start_attempt() {
    emit_event(Connecting{server_url_});
    look_up_destinations();
    session_ = std::make_unique<Session>(*this, timings_);
    session_->start();
}

void AgentEngine::look_up_destinations() {
    if (!actions_->has_osc()) return;
    // A name may keep the resolver for seconds: neither the join nor a stop waits for it. A
    // command that comes meanwhile goes to the address found before, or says why there is none.
    try {
        // The captured shared pointer keeps the engine and its actions alive until the detached
        // lookup ends, even if the run is over by then.
        std::thread([self = shared_from_this()] {
            set_current_thread_name("osc-lookup");
            for (std::string& problem : self->actions_->look_up(DESTINATION_LOOKUP_DEADLINE_S))
                self->emit_event(ActionProblem{std::move(problem)});
        }).detach();
    } catch (const std::system_error&) {
        log_warning("无法启动 OSC 目标解析线程，沿用加入时的地址");
    }
}

void AgentEngine::on_session_end(bool orderly, const std::string& failure) {
    session_.reset();
    if (orderly) {
        failures_ = 0;
    } else {
        emit_event(EngineError{std::nullopt, failure});
        log_warning("会话异常: " + failure);
    }
    connected_ = false;
    if (stopped_) return loop_->quit();

    // The table index stops at 3, so from the fourth failure in a row the delay no longer grows.
    // An orderly end sets the count to 0 first: it waits by entry 0, and a failure right after it
    // by entry 1.
    const int delay_s = std::min(
        RECONNECT_BACKOFF_S[static_cast<std::size_t>(std::min(failures_, 3))], RECONNECT_BACKOFF_MAX_S);
    ++failures_;
    // The timer below has the loop as its context, so it cannot go off once run() has returned and
    // the loop is gone.
    emit_event(Reconnecting{delay_s});
    // The pause is not cut short by stop or disconnect; the flag is tested after it.
    QTimer::singleShot(delay_s * timings_.backoff_unit_ms, loop_, [this] {
        guarded([this] {
            if (stopped_)
                loop_->quit();
            else
                start_attempt();
        });
    });
}

// ---- join ----

Json AgentEngine::join_msg() const {
    Json msg{{"type", AGENT_JOIN},
             {"proto", PROTO_VERSION},
             {"room_code", room_code_},
             {"nickname", nickname_},
             {"build_version", APP_VERSION},
             {"compensation_ms", number_json(compensation_ms_)}};
    if (!password_.empty()) msg["password"] = password_;
    // The token comes from an earlier join of this same engine; the first join goes without one.
    if (token_) msg["token"] = *token_;
    if (auto_create_) {
        msg["auto_create"] = true;
        // The name is empty when creation was switched on by a "room not found" reply instead of
        // the options; the room code then serves as the name.
        msg["room_name"] = room_name_.empty() ? room_code_ : room_name_;
    }
    return msg;
}

std::optional<std::string> AgentEngine::handle_join_reply(const std::string& text) {
    const JsonRead read = read_json(text);
    if (read.status == JsonRead::Status::TooDeep) return "加入应答 " + read.error;
    if (!read.ok()) return read.error;
    const Json& reply = read.value;
    if (!reply.is_object()) return std::string("加入应答不是 JSON 对象");
    const Json type = reply.value("type", Json());
    if (type == ERROR) {
        const Json code = reply.value("code", Json());
        // This attempt still fails, but the next one, after the back-off, asks the server to
        // create the room.
        if (code == ERR_ROOM_NOT_FOUND) auto_create_ = true;
        return "加入房间失败: " + value_text(reply.value("message", Json())) + " (" + value_text(code) + ")";
    }
    if (type != AGENT_JOINED) return "意外的应答: " + value_text(type);
    on_joined(reply);
    return std::nullopt;
}

void AgentEngine::on_joined(const Json& reply) {
    const Json token = reply.value("token", Json());
    // A reply without a string token also drops the old one, so the next join does not present it.
    token_ = token.is_string() ? std::optional(token.get<std::string>()) : std::nullopt;

    const auto comp = number_within(reply.value("compensation_ms", Json()), MAX_SERVER_COMPENSATION_MS);
    // The server's compensation replaces the local one only for a resumed membership with a
    // non-empty token, and only if it passes the range check. The comparison needs a JSON true; a
    // 1 or a "true" does not count.
    if (comp && token_ && !token_->empty() && reply.value("resumed", Json()) == true) compensation_ms_ = *comp;

    lead_ms_ = number_within(reply.value("lead_ms", Json()), MAX_SERVER_TIME_MS).value_or(DEFAULT_LEAD_MS);

    // Once joined, later reconnects no longer ask for the room to be created, unless the server
    // again reports it missing.
    auto_create_ = false;
    clock_.reset();
    // Set before the event, so a callback that asks connected() already gets true.
    connected_ = true;
    emit_event(Connected{room_code_, shown_value(reply.value("server_time", Json()))});
}

// ---- sending ----

Json AgentEngine::heartbeat_msg() const {
    const auto estimate = clock_.estimate();
    Json msg{{"type", AGENT_HEARTBEAT},
             {"ready", ready_.load()},
             {"clock_quality", estimate.quality},
             {"compensation_ms", number_json(compensation_ms_)}};
    // The offset is read off the line at the present moment, not at the time of the best sample;
    // without an estimate both clock fields are left out.
    if (estimate.best && estimate.line) {
        msg["clock_offset_ms"] = round1(estimate.line->at(now_ms()));
        msg["clock_rtt_ms"] = round1(estimate.best->rtt);
    }
    std::lock_guard lock(pending_mutex_);
    // Names only the command stored first among those waiting, which need not be the next to fire.
    if (!pending_fires_.empty()) msg["pending_command"] = pending_fires_.front().id;
    return msg;
}

void AgentEngine::send_threadsafe(const Json& msg) {
    // Contents are fixed now; the connection is whichever is open when the task runs.
    post([this, text = msg.dump(-1, ' ', true, Json::error_handler_t::replace)] { send_now(text); });
}

void AgentEngine::post(std::function<void()> task) {
    std::lock_guard lock(mailbox_mutex_);
    // Posting under the lock keeps run() from retiring the mailbox midway. The guard wraps each
    // task, so its exceptions end the run and not the process.
    if (mailbox_) mailbox_->post([this, task = std::move(task)] { guarded(task); });
}

void AgentEngine::send_now(const std::string& text) {
    // Between sessions the text is dropped, not queued for the next connection.
    if (session_) session_->send(text);
}

void AgentEngine::set_ready(bool ready) {
    // Stored first, because the heartbeat built next reads it.
    ready_ = ready;
    send_threadsafe(heartbeat_msg());
}

void AgentEngine::set_compensation(std::int64_t ms) {
    compensation_ms_ = static_cast<double>(ms);
    log_info("补偿值更新为 " + std::to_string(ms) + "ms（本地）");
    send_threadsafe(Json{{"type", AGENT_SET_COMP}, {"compensation_ms", ms}});
}

// Sets the flag and nothing more: waiting commands keep their flags unset and the session is not
// asked to close, unlike in disconnect().
void AgentEngine::stop() { stopped_ = true; }

void AgentEngine::disconnect() {
    stopped_ = true;
    {
        // Under the same lock as store_pending's test of the flag: a command handled after this
        // point is refused, one stored before it is cancelled here.
        std::lock_guard lock(pending_mutex_);
        for (auto& entry : pending_fires_) entry.flag->set();
    }
    // The session belongs to the engine thread, so the request to close travels there as a task.
    post([this] {
        if (session_) session_->close_requested();
    });
}

// ---- the table of commands waiting to fire ----

bool AgentEngine::has_pending_fires() const {
    std::lock_guard lock(pending_mutex_);
    return !pending_fires_.empty();
}

std::optional<std::string> AgentEngine::store_pending(const std::string& id,
                                                      std::shared_ptr<CancelFlag> flag) {
    std::lock_guard lock(pending_mutex_);
    if (stopped_) return std::string(REASON_LEFT_ROOM);
    // With 32 commands waiting, the 33rd is refused; a place frees only when an entry is removed,
    // not when it is cancelled.
    if (pending_fires_.size() >= MAX_PENDING_FIRES)
        return "等待执行的指令过多（上限 " + std::to_string(MAX_PENDING_FIRES) + " 条），已拒绝";
    pending_fires_.push_back({id, std::move(flag)});
    return std::nullopt;
}

void AgentEngine::remove_pending(const CancelFlag* flag) {
    std::lock_guard lock(pending_mutex_);
    // Matches the flag's address and not the id: two firings of one id have separate flags, and
    // the first to finish must leave the other's entry.
    std::erase_if(pending_fires_, [&](const PendingFire& e) { return e.flag.get() == flag; });
}

bool AgentEngine::cancel_pending(const std::string& id) {
    std::lock_guard lock(pending_mutex_);
    // Goes through the whole table instead of stopping at the first match: an id stored twice has
    // both flags set.
    bool found = false;
    for (auto& entry : pending_fires_)
        if (entry.id == id) {
            entry.flag->set();  // the entry stays until its fire thread removes it
            found = true;
        }
    return found;
}

std::thread start_engine_thread(std::shared_ptr<AgentEngine> engine) {
    // The thread owns a reference for the length of run(), so the caller may let go of its own at
    // once.
    return std::thread([engine = std::move(engine)] {
        set_current_thread_name("engine");
        engine->run();
    });
}

}  // namespace velanto
