// Commands: the dispatcher, scheduling on the engine thread, and the fire worker that waits,
// beeps, runs the command's actions (Space unless told otherwise) and sends the receipt on a thread of its own.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>

#include "agent/clock/steady_clock.h"
#include "agent/engine/countdown.h"
#include "agent/engine/engine.h"
#include "agent/log/logsetup.h"
#include "agent/log/shown_text.h"
#include "agent/net/jsonread.h"
#include "agent/realtime/awake_cpus.h"
#include "agent/system/threadname.h"
#include "agent/text/text.h"

namespace velanto {

namespace {

const Json& field(const Json& msg, const char* key) {
    static const Json null_value;
    const auto it = msg.find(key);
    return it == msg.end() ? null_value : *it;
}

// The label a command keeps: the server may send any value of any size, and only text names it.
std::optional<std::string> command_label(const Json& command) {
    if (!command.is_string()) return std::nullopt;
    return shown_text(command.get_ref<const std::string&>(), COMMAND_LABEL_MAX_CHARS);
}

}  // namespace

std::optional<std::string> AgentEngine::handle_message(const std::string& text) {
    const JsonRead read = read_json(text);
    if (read.status == JsonRead::Status::Invalid) return std::nullopt;  // not JSON: skipped
    if (read.status == JsonRead::Status::TooDeep) return "收到的消息 " + read.error;
    try {
        dispatch(read.value);
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        return std::string("处理消息失败");
    }
    return std::nullopt;
}

void AgentEngine::dispatch(const Json& msg) {
    if (!msg.is_object()) throw std::runtime_error("收到的消息不是 JSON 对象");
    const Json& type = field(msg, "type");
    if (!type.is_string()) return;
    const std::string& t = type.get_ref<const std::string&>();

    if (t == CLOCK_SYNC_RES) {
        // The offset reported is the estimate's at this answer, the one moments are converted with.
        if (const auto sample = clock_.handle_response(msg))
            emit_event(ClockSample{round1(clock_.offset_at(sample->taken_at).value_or(sample->offset)),
                                   round1(sample->rtt), clock_.quality(), clock_.sample_count()});
    } else if (t == CMD_EXEC) {
        schedule_fire(msg);
    } else if (t == CMD_CANCEL) {
        const Json& id = field(msg, "command_id");
        if (id.is_string() && cancel_pending(id.get<std::string>()))
            emit_event(CommandCancelled{id.get<std::string>()});
    } else if (t == COMP_UPDATE) {
        // A value that is not a number within an hour keeps the current one: every later
        // scheduling subtracts it and every report carries it.
        if (const auto comp = number_within(field(msg, "compensation_ms"), MAX_SERVER_COMPENSATION_MS))
            compensation_ms_ = *comp;
        emit_event(CompChanged{compensation_ms_});
    } else if (t == UPDATE_AVAILABLE) {
        const Json& manifest = field(msg, "manifest");
        if (manifest.is_object()) emit_event(UpdatePushed{manifest});
    } else if (t == ERROR) {
        emit_event(EngineError{shown_value(field(msg, "code")), shown_value(field(msg, "message"))});
    }
}

void AgentEngine::schedule_fire(const Json& msg) {
    const Json& id_value = field(msg, "command_id");
    const Json& at = field(msg, "at");
    if (!id_value.is_string() || id_value.get_ref<const std::string&>().empty() ||
        id_value.get_ref<const std::string&>().size() > MAX_COMMAND_ID_BYTES || !at.is_number())
        return;
    const std::string id = id_value.get<std::string>();
    const std::optional<double> at_ms = number_within(at, MAX_SERVER_TIME_MS);
    if (!at_ms) return refuse_command(id, REASON_BAD_MOMENT);

    const auto line = clock_.line();
    if (!line) return refuse_command(id, REASON_CLOCK_UNSYNCED);
    const double compensation = compensation_ms_;
    const double asleep_at = asleep_ms();  // before anyone hears of the command
    // local_fire = target - offset(local_fire). One step from the offset now leaves an error of
    // rate^2 times the lead: below a microsecond for an hour's lead at the largest rate.
    const double target = *at_ms - compensation;
    const double local_fire = target - line->at(target - line->at(now_ms()));
    const double offset = line->at(local_fire);
    // Both tests fail on NaN: a moment that is not a number is never waited for.
    if (!std::isfinite(local_fire) || !std::isfinite(offset)) return refuse_command(id, REASON_BAD_MOMENT);
    if (!(local_fire - now_ms() <= COMMAND_HORIZON_MS)) return refuse_command(id, REASON_BEYOND_HORIZON);
    auto flag = std::make_shared<CancelFlag>();
    if (const auto refusal = store_pending(id, flag)) return refuse_command(id, *refusal);
    const double remaining = local_fire - now_ms();
    const std::optional<std::string> label = command_label(field(msg, "command"));
    emit_event(CommandScheduled{id, label, at, local_fire, round1(remaining), round1(offset), compensation});
    try {
        start_thread_([self = shared_from_this(),
                       firing = Firing{id, label, *at_ms, local_fire, *line, asleep_at, flag,
                                       &actions_->for_command(label)}] {
            set_current_thread_name("fire-" + utf8_prefix(firing.id, 8));
            self->fire_worker(firing);
        });
    } catch (...) {
        remove_pending(flag.get());
        log_current_exception(LogLevel::ERROR, "无法启动触发线程 #" + utf8_prefix(id, 8));
        // The scheduled command needs a closing event, or the window would count it down for ever.
        refuse_command(id, REASON_NO_FIRE_THREAD);
    }
}

void AgentEngine::refuse_command(const std::string& id, const std::string& reason) {
    send_threadsafe(Json{{"type", CMD_RECEIPT}, {"command_id", id}, {"status", "error"}, {"detail", reason}});
    emit_event(FireSkipped{id, reason});
}

void AgentEngine::fire_worker(const Firing& firing) {
    const CancelFlag* flag = firing.flag.get();
    try {
        if (beep_fn_ && !run_countdown(firing.local_fire, *firing.flag, beep_fn_, real_countdown_clock())) {
            remove_pending(flag);
            return;
        }
        // The target guards keys only: a command of OSC messages alone goes whatever is in front.
        const bool targeted = !target_app_.empty() && firing.actions->presses_keys();
        // Where the session asked for a look, keys go only where the system will not drop them.
        const bool guarded = targeted || ((foreground_ || keys_need_front_) && firing.actions->presses_keys());
        ForwardAttempt forward;
        if (targeted && !bring_target_forward_before(firing, forward)) {
            remove_pending(flag);
            return;
        }
        // A look the system may hold up starts early enough to end before the final stretch.
        const double look_lead = guarded && foreground_ ? foreground_->look_bound_ms() : 0;
        if (sleep_until_spin(firing.local_fire - look_lead, firing.flag.get())) {  // cancelled while sleeping
            remove_pending(flag);
            return;
        }
        // The last look at what is in front, outside the final stretch: it talks to the system.
        std::optional<TargetCheck> target;
        const double look_from = now_ms();
        if (targeted)
            target = foreground_ ? check_target(*foreground_, target_app_, forward)
                                 : TargetCheck{{}, "本系统无法确认前台程序，目标程序 " + target_app_ + " 未确认在前台，未按键", std::nullopt};
        else if (guarded)
            target = foreground_ ? check_front(*foreground_, keys_need_front_) : TargetCheck{{}, *keys_need_front_, std::nullopt};
        // A look that ran past the moment made the press late: what it saw may be gone by now.
        if (target && !target->refusal && look_from < firing.local_fire && now_ms() >= firing.local_fire)
            target->refusal = std::string(REASON_LOOK_TOO_LONG);
        const double sleep_end = now_ms();
        // Outlives the press: the spinners keep their CPUs awake until after the settling pause.
        std::optional<AwakeCpus> awake;
        std::optional<Press> press = press_at_moment(firing, awake, std::move(target));
        if (!press) return;
        // The display server and the player deliver the key now: step aside before the receipt.
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(PRESS_SETTLE_MS));
        // Joined at the end of the firing: a spinner may wait a while for its CPU to see this.
        if (awake) awake->stop();
        confirm_actions(*firing.actions, press->failures);
        report_press(firing, *press, sleep_end);
        if (firing.actions->holds_notes()) release_notes_after_hold(firing);
    } catch (...) {
        log_current_exception(LogLevel::ERROR, "触发线程异常 #" + utf8_prefix(firing.id, 8));
    }
    remove_pending(flag);
}

void AgentEngine::release_notes_after_hold(const Firing& firing) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                  std::chrono::duration<double, std::milli>(
                                      std::max(0.0, firing.local_fire + NOTE_HOLD_MS - now_ms())));
    for (const std::string& problem : release_notes(*firing.actions))
        log_warning(problem + " #" + utf8_prefix(firing.id, 8));
}

bool AgentEngine::bring_target_forward_before(const Firing& firing, ForwardAttempt& forward) {
    const double at = firing.local_fire - BRING_FORWARD_LEAD_MS;
    if (now_ms() < at && firing.flag->wait_until(at)) return false;
    if (!foreground_) return true;  // the last look refuses the keys
    forward = bring_target_forward(*foreground_, target_app_);
    if (forward.failure) log_warning("目标程序未能切换到前台 #" + utf8_prefix(firing.id, 8) + ": " + *forward.failure);
    return true;
}

std::optional<AgentEngine::Press> AgentEngine::press_at_moment(const Firing& firing,
                                                                std::optional<AwakeCpus>& awake,
                                                                std::optional<TargetCheck> target) {
    Press press;
    press.target = std::move(target);
    // Decided before the stretch: another program in front gets no key.
    const bool keys_may_go = !press.target || !press.target->refusal;
    // The final stretch runs raised, so that the timer's wake-up pre-empts ordinary threads: the
    // wait's last sleep, its short spin and the press, nothing else. The receipt and every log
    // line come after it.
    const StretchBoost boost(*booster_);
    press.boosted = boost.granted();
    // From here until the key is delivered no CPU idles: the press wakes the display server and
    // the player, and a CPU that must first leave its sleep delays them.
    if (press.boosted) awake.emplace(*booster_);
    press.waited = finish_wait(firing.local_fire, firing.flag.get());
    // Nothing but the table removal stands between the wait and the key press. A wait that starts
    // past its deadline returns without looking at the flag, so it is read here once more: after
    // the removal no cancel can reach this firing.
    remove_pending(firing.flag.get());
    if (press.waited.cancelled || firing.flag->is_set()) return std::nullopt;
    press.awake_cpus = awake ? awake->spinning() : 0;
    // A refused target check leaves the keys out; the command's OSC messages still go.
    run_actions(*firing.actions, keys_may_go ? key_sender_.get() : nullptr, press.failures);
    press.press_end = now_ms();
    return press;
}

void AgentEngine::report_press(const Firing& firing, const Press& press, double sleep_end) {
    const std::string& id = firing.id;
    std::string status = press.failures.empty() ? "ok" : "error";
    std::string detail = failure_detail(*firing.actions, press.failures);
    if (press.target && press.target->note) detail = *press.target->note + (detail.empty() ? "" : "；" + detail);
    if (press.target && press.target->refusal) {
        status = "error";
        detail = *press.target->refusal + (detail.empty() ? "" : "；" + detail);
        log_warning("未按键 #" + utf8_prefix(id, 8) + ": " + *press.target->refusal);
    }
    for (const ActionFailure& failure : press.failures) {
        // A key keeps the line it always had; an OSC message names its action.
        const bool key = failure.action->starts_with("key:");
        std::string line = (key ? "按键注入失败 #" : "动作失败 #") + utf8_prefix(id, 8) + ": ";
        if (!key) line += *failure.action + ": ";
        try {
            std::rethrow_exception(failure.error);
        } catch (const std::exception& e) {
            log_current_exception(LogLevel::ERROR, line + e.what());
        } catch (...) {
            log_current_exception(LogLevel::ERROR, line);
        }
    }

    // The line of the scheduling converts the moment back to the server's clock, unless the
    // machine slept since: that line was measured before the suspend, the current one after it.
    const WaitResult& waited = press.waited;
    const double slept = asleep_ms() - firing.asleep_at;
    const OffsetLine line = slept > SLEEP_NOTICE_MS ? clock_.line().value_or(firing.line) : firing.line;
    const std::int64_t fired_at = round_int(waited.returned_at_ms + line.at(waited.returned_at_ms));
    if (slept > SLEEP_NOTICE_MS && waited.returned_at_ms - firing.local_fire > SLEEP_NOTICE_MS) {
        const std::string late = "等待期间本机休眠了 " + number_text(round1(slept / 1000)) + " 秒，按键比时刻晚 " +
                                 number_text(round1((waited.returned_at_ms - firing.local_fire) / 1000)) + " 秒";
        log_warning(late + " #" + utf8_prefix(id, 8));
        detail = detail.empty() ? late : late + "；" + detail;
    }
    Json receipt{{"type", CMD_RECEIPT}, {"command_id", id}, {"fired_at", fired_at}, {"status", status}};
    if (!detail.empty()) receipt["detail"] = detail;
    send_threadsafe(receipt);
    const double local_fire = firing.local_fire;
    emit_event(CommandFired{id, firing.command, fired_at, round1(static_cast<double>(fired_at) - firing.at),
                            status,
                            FireStages{sleep_end - local_fire, waited.spin_from_ms - local_fire,
                                       waited.returned_at_ms - local_fire, waited.longest_gap_ms,
                                       press.press_end - local_fire, press.boosted, press.awake_cpus},
                            firing.actions->text,
                            press.target ? std::optional<std::string>(press.target->front) : std::nullopt,
                            press.target ? press.target->refusal : std::nullopt});
}

}  // namespace velanto
