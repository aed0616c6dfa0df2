#include "agent/session/agent_session.h"

#include <mutex>
#include <thread>
#include <variant>

#include "agent/desktop/desktop_session.h"
#include "agent/keys/keysender.h"
#include "agent/keys/keysender_errors.h"
#include "agent/log/logsetup.h"
#include "agent/session/safety_window.h"
#include "agent/session/server_presets.h"
#include "agent/session/unavailable_key.h"
#include "agent/system/platform.h"

namespace velanto {

namespace {

// Said once per join: the password is part of the join message, which ws:// sends in the clear.
constexpr char UNENCRYPTED_PASSWORD_TEXT[] =
    "房间密码经 ws:// 明文传输，同一网络中的他人可能看到；改用 wss:// 地址可避免";

}  // namespace

// Reached by the engine's threads, the fire threads and the update threads, which may outlive
// the session: the callbacks keep it alive.
struct AgentSession::Shared {
    EventQueue queue;
    PendingCommands pending;
    std::weak_ptr<AgentUpdater> updater;

    mutable std::mutex mutex;
    std::shared_ptr<AgentEngine> engine;
    std::uint64_t join_serial = 0;  // the current join's; an engine left behind keeps its own
    std::string server_url;

    std::shared_ptr<AgentEngine> current_engine() const {
        std::lock_guard lock(mutex);
        return engine;
    }

    // The engine's thread and its fire threads. The list of waiting commands follows the events
    // of the current join only: a late event of an engine that was left cannot bring a command
    // back into the countdown.
    void on_engine_event(std::uint64_t serial, const EngineEvent& event) {
        const bool current = [&] {
            std::lock_guard lock(mutex);
            return serial == join_serial;
        }();
        std::visit(Overloaded{
                       [&](const CommandScheduled& e) {
                           if (current) pending.put(e.command_id, {e.command.value_or(std::string()), e.local_fire});
                       },
                       [&](const CommandFired& e) { pending.remove(e.command_id); },
                       [&](const CommandCancelled& e) { pending.remove(e.command_id); },
                       // A command that was scheduled and then could not fire must stop counting down.
                       [&](const FireSkipped& e) { pending.remove(e.command_id); },
                       // The updater decides; the view need not be awake for it.
                       [&](const UpdatePushed& e) {
                           if (const auto u = updater.lock()) u->offer_server_manifest(e.manifest);
                       },
                       [](const auto&) {},
                   },
                   event);
        queue.put(event);
    }

    // Update threads, just before the program is replaced: leave the room, flush the log.
    void before_restart() const {
        try {
            if (auto e = current_engine()) e->disconnect();
        } catch (...) {
            log_current_exception(LogLevel::ERROR, "重启前断开连接失败");
        }
        try {
            flush_log();
        } catch (...) {
        }
    }
};

AgentSession::AgentSession(SessionDeps deps, SettingsStore settings)
    : deps_(std::move(deps)), settings_(std::move(settings)), shared_(std::make_shared<Shared>()) {
    if (!deps_.make_beep) deps_.make_beep = [] { return make_beep_fn(); };
    set_server_choice(settings_.values().server_preset, settings_.values().server_custom);
    // The callbacks hold the shared part, never the session, since update threads may outlive it.
    UpdaterCallbacks callbacks;
    callbacks.emit_fn = update_emit_fn();
    callbacks.safety_ok = [shared = shared_] {
        return safety_window(shared->current_engine().get(), shared->pending.size());
    };
    callbacks.server_url_fn = [shared = shared_] {
        std::lock_guard lock(shared->mutex);
        return ServerAddress(shared->server_url);
    };
    callbacks.on_before_restart = [shared = shared_] { shared->before_restart(); };
    updater_ = std::make_shared<AgentUpdater>(std::move(callbacks), deps_.updater);
    if (deps_.follow_pushed_updates) shared_->updater = updater_;
}

AgentSession::~AgentSession() {
    updater_->stop();
    // The engine's callback keeps the shared part alive: the engine must not stay in it.
    leave();
}

EventQueue& AgentSession::events() { return shared_->queue; }

const PendingCommands& AgentSession::pending() const { return shared_->pending; }

std::function<void(const EngineEvent&)> AgentSession::engine_emit_fn() const {
    const std::uint64_t serial = [&] {
        std::lock_guard lock(shared_->mutex);
        return shared_->join_serial;
    }();
    return [shared = shared_, serial](const EngineEvent& event) { shared->on_engine_event(serial, event); };
}

std::function<void(const UpdateEvent&)> AgentSession::update_emit_fn() const {
    return [shared = shared_](const UpdateEvent& event) { shared->queue.put(event); };
}

void AgentSession::set_topmost(bool on) { settings_.save_topmost(on); }

void AgentSession::set_actions(std::size_t command, const std::vector<Action>& list) {
    settings_.save_actions(command, list);
}

std::unique_ptr<Autostart> AgentSession::autostart() const {
    return deps_.make_autostart ? deps_.make_autostart() : make_autostart();
}

std::string AgentSession::set_autostart(bool on) {
    const auto entry = autostart();
    const std::string failed = on ? entry->enable(running_executable()) : entry->disable();
    if (!failed.empty()) {
        log_warning((on ? "无法写入开机自动启动项: " : "无法移除开机自动启动项: ") + failed);
        return (on ? "无法设置开机自动启动：\n" : "无法取消开机自动启动：\n") + failed;
    }
    log_info((on ? "已写入开机自动启动项: " : "已移除开机自动启动项: ") + entry->where());
    settings_.save_autostart(on);
    return {};
}

std::string AgentSession::renew_autostart() {
    if (!settings().autostart) return {};
    const std::string failed = autostart()->enable(running_executable());
    if (failed.empty()) return {};
    log_warning("无法更新开机自动启动项: " + failed);
    return "无法更新开机自动启动项：" + failed;
}

void AgentSession::set_rejoin_last_room(bool on) { settings_.save_rejoin_last_room(on); }

void AgentSession::set_start_in_panel(bool on) { settings_.save_start_in_panel(on); }

void AgentSession::set_server_choice(const std::string& choice, const std::string& custom) {
    std::string address = preset_address(choice);
    if (address.empty()) address = entry_text(custom);
    std::lock_guard lock(shared_->mutex);
    shared_->server_url = std::move(address);
}

std::string AgentSession::server_url() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->server_url;
}

JoinOutcome AgentSession::join(const JoinForm& form) {
    auto checked = check_join_form(form);
    if (auto* refusal = std::get_if<std::string>(&checked)) return {std::move(*refusal), {}, {}};
    const JoinRequest& request = std::get<JoinRequest>(checked);
    settings_.save_form({form.server_choice, entry_text(form.server_custom), request.room, request.nickname,
                         request.target_app});
    return join(request);
}

JoinOutcome AgentSession::join_saved(const std::string& password) {
    const AgentSettings& saved = settings();
    return join(JoinForm{saved.server_preset, saved.server_custom, saved.room, password, saved.nickname,
                         saved.target_app, saved.compensation_ms});
}

std::optional<JoinOutcome> AgentSession::rejoin_at_start() {
    if (!settings().rejoin_last_room) return std::nullopt;
    return join_saved();
}

JoinOutcome AgentSession::join(const JoinRequest& request) {
    // One membership at a time: a join while joined leaves the room first.
    if (engine()) leave();
    JoinOutcome outcome;
    const auto key_sender = create_key_sender(outcome.problems);
    // Every OSC destination is resolved now, before the join; one that fails is told here and
    // again by the receipt of each command that would use it.
    auto actions = std::make_shared<const CommandActions>(settings_.values().actions);
    for (const std::string& problem : actions->problems()) {
        log_warning(problem);
        outcome.problems.push_back(problem);
    }

    AgentEngine::Options options;
    options.server_url = request.server;
    options.room_code = request.room;
    options.nickname = request.nickname;
    options.password = request.password;
    options.room_name = request.room_name;
    options.key_sender = key_sender;
    options.actions = std::move(actions);
    options.beep_fn = deps_.make_beep();
    options.compensation_ms = static_cast<double>(request.compensation_ms);
    options.target_app = request.target_app;
    // Where a press cannot be seen to arrive, the fire thread looks at the front before every
    // press and refuses rather than report a press that went nowhere: under XWayland only an X11
    // program it can see takes keys, on a wlroots compositor only a window that is in front.
    const DesktopBinding binding = desktop_binding();
    if (binding == DesktopBinding::xwayland) options.keys_need_front = WAYLAND_REFUSAL_TEXT;
    if (binding == DesktopBinding::wlroots) options.keys_need_front = WLROOTS_REFUSAL_TEXT;
    // Windows drops keys into a program of higher rights without an error: look every time there.
    if (!request.target_app.empty() || binding != DesktopBinding::x11 || platform_id() == "win32")
        options.foreground = foreground();
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->join_serial;
    }
    shared_->pending.clear();
    options.on_event = engine_emit_fn();
    auto engine = AgentEngine::create(std::move(options));
    if (deps_.prepare_engine) deps_.prepare_engine(*engine);
    {
        std::lock_guard lock(shared_->mutex);
        shared_->engine = engine;
    }
    // A background thread: nobody waits for it, the engine keeps itself alive while it runs.
    start_engine_thread(std::move(engine)).detach();
    joined_target_ = request.target_app;

    outcome.lines.push_back("正在通过「" + request.server_label + "」加入房间 " + request.room + " ...");
    if (!request.target_app.empty())
        outcome.lines.push_back("目标程序：" + request.target_app + "（到点前切换到前台，不在前台时不按键）");
    if (binding == DesktopBinding::xwayland) {
        log_warning(WAYLAND_KEYS_TEXT);
        outcome.lines.emplace_back(WAYLAND_KEYS_TEXT);
    }
    if (binding == DesktopBinding::wlroots) outcome.lines.push_back(key_path_text(binding));
    if (request.password && request.server.websocket_url().starts_with("ws://")) {
        log_warning(UNENCRYPTED_PASSWORD_TEXT);
        outcome.lines.emplace_back(UNENCRYPTED_PASSWORD_TEXT);
    }
    return outcome;
}

std::shared_ptr<KeyPresser> AgentSession::create_key_sender(std::vector<std::string>& problems) {
    try {
        if (deps_.make_key_sender) return deps_.make_key_sender();
        return std::make_shared<KeySender>(/*dry_run=*/false);
    } catch (const KeySendError& e) {
        log_warning(std::string("按键注入不可用: ") + e.what());
        if (!told_keys_unavailable_) {
            told_keys_unavailable_ = true;
            problems.push_back(std::string("本系统无法注入按键（") + e.what() + "），指令到点时不会按下空格");
        }
        return std::make_shared<UnavailableKeySender>(e.what());
    }
}

void AgentSession::leave() {
    std::shared_ptr<AgentEngine> engine;
    {
        std::lock_guard lock(shared_->mutex);
        engine = std::move(shared_->engine);
        ++shared_->join_serial;
    }
    if (engine) engine->disconnect();
    shared_->pending.clear();
    // Every new engine starts not ready.
    ready_ = false;
    joined_target_.clear();
}

std::shared_ptr<AgentEngine> AgentSession::engine() const { return shared_->current_engine(); }

bool AgentSession::connected() const {
    const auto engine = this->engine();
    return engine && engine->connected();
}

bool AgentSession::set_ready(bool ready) {
    const auto engine = this->engine();
    if (!engine) return false;
    ready_ = ready;
    engine->set_ready(ready_);
    return true;
}

std::string AgentSession::apply_compensation(std::optional<std::int64_t> ms) {
    if (!ms) return "补偿值必须是整数毫秒";
    if (auto engine = this->engine()) engine->set_compensation(*ms);
    settings_.save_compensation(*ms);
    return {};
}

std::shared_ptr<ForegroundApps> AgentSession::foreground() {
    if (!foreground_) foreground_ = deps_.make_foreground ? deps_.make_foreground() : system_foreground(platform_id());
    return foreground_;
}

std::vector<std::string> AgentSession::visible_programs() {
    const auto apps = foreground();
    if (!apps) return {};
    try {
        return apps->visible_programs();
    } catch (const ForegroundError&) {
        // The list only helps typing: without it the field takes any name.
        return {};
    }
}

FrontProgram AgentSession::front_program() {
    const auto apps = foreground();
    if (!apps) return {std::nullopt, "本系统无法查询前台程序"};
    try {
        return {apps->front_program(), {}};
    } catch (const ForegroundError& e) {
        return {std::nullopt, e.what()};
    }
}

bool AgentSession::safety_ok() const {
    return safety_window(shared_->current_engine().get(), shared_->pending.size());
}

}  // namespace velanto
