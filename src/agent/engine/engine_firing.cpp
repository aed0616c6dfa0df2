// Commands: the dispatcher, scheduling on the engine thread, and the fire worker that waits,
// beeps, presses Space and sends the receipt on a thread of its own.
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>

#include "agent/engine/countdown.h"
#include "agent/engine/engine.h"
#include "agent/log/logsetup.h"
#include "agent/net/jsonread.h"
#include "agent/realtime/awake_cpus.h"
#include "agent/system/threadname.h"

namespace velanto {

namespace {

const Json& field(const Json& msg, const char* key) {
    static const Json null_value;
    const auto it = msg.find(key);
    return it == msg.end() ? null_value : *it;
}

bool finite_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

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
            emit_event(Json{{"event", "clock_sample"},
                            {"offset_ms", round1(clock_.offset_at(sample->taken_at).value_or(sample->offset))},
                            {"rtt_ms", round1(sample->rtt)},
                            {"quality", clock_.quality()},
                            {"samples", clock_.sample_count()}});
    } else if (t == CMD_EXEC) {
        schedule_fire(msg);
    } else if (t == CMD_CANCEL) {
        const Json& id = field(msg, "command_id");
        if (id.is_string() && cancel_pending(id.get<std::string>()))
            emit_event(Json{{"event", "command_cancelled"}, {"command_id", id}});
    } else if (t == COMP_UPDATE) {
        // A value that is not a finite number keeps the current one: every later scheduling
        // subtracts it and every report carries it.
        const Json& comp = field(msg, "compensation_ms");
        if (finite_number(comp)) compensation_ms_ = comp.get<double>();
        emit_event(Json{{"event", "comp_changed"}, {"compensation_ms", number_json(compensation_ms_)}});
    } else if (t == UPDATE_AVAILABLE) {
        const Json& manifest = field(msg, "manifest");
        if (manifest.is_object())
            emit_event(Json{{"event", "update_available"}, {"source", "server"}, {"manifest", manifest}});
    } else if (t == ERROR) {
        emit_event(Json{{"event", "error"},
                        {"code", field(msg, "code")},
                        {"message", field(msg, "message")}});
    }
}

void AgentEngine::schedule_fire(const Json& msg) {
    const Json& id_value = field(msg, "command_id");
    const Json& command = field(msg, "command");
    const Json& at = field(msg, "at");
    if (!id_value.is_string() || id_value.get_ref<const std::string&>().empty() ||
        id_value.get_ref<const std::string&>().size() > MAX_COMMAND_ID_BYTES || !finite_number(at))
        return;
    const std::string id = id_value.get<std::string>();

    const auto line = clock_.line();
    if (!line) return refuse_command(id, REASON_CLOCK_UNSYNCED);
    const double compensation = compensation_ms_;
    // local_fire = target - offset(local_fire). One step from the offset now leaves an error of
    // rate^2 times the lead: below a microsecond for an hour's lead at the largest rate.
    const double target = at.get<double>() - compensation;
    const double local_fire = target - line->at(target - line->at(now_ms()));
    const double offset = line->at(local_fire);
    if (local_fire - now_ms() > COMMAND_HORIZON_MS) return refuse_command(id, REASON_BEYOND_HORIZON);
    auto flag = std::make_shared<CancelFlag>();
    if (const auto refusal = store_pending(id, flag)) return refuse_command(id, *refusal);
    const double remaining = local_fire - now_ms();
    emit_event(Json{{"event", "command_scheduled"},
                    {"command_id", id},
                    {"command", command},
                    {"at", at},
                    {"local_fire", local_fire},
                    {"remaining_ms", round1(remaining)},
                    {"offset_ms", round1(offset)},
                    {"compensation_ms", number_json(compensation)}});
    try {
        start_thread_([self = shared_from_this(), id, command, at, local_fire, line = *line, flag] {
            set_current_thread_name("fire-" + utf8_prefix(id, 8));
            self->fire_worker(id, command, at, local_fire, line, flag);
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
    emit_event(Json{{"event", "fire_skipped"}, {"command_id", id}, {"reason", reason}});
}

void AgentEngine::fire_worker(const std::string& id, const Json& command, const Json& at,
                              double local_fire, const OffsetLine& line,
                              const std::shared_ptr<CancelFlag>& flag) {
    try {
        if (beep_fn_ && !run_countdown(local_fire, *flag, beep_fn_, real_countdown_clock())) {
            remove_pending(flag.get());
            return;
        }
        if (sleep_until_spin(local_fire, flag.get())) {  // cancelled while sleeping
            remove_pending(flag.get());
            return;
        }
        const double sleep_end = now_ms();
        WaitResult waited;
        std::exception_ptr press_failure;
        std::optional<AwakeCpus> awake;
        int awake_cpus = 0;
        double press_end = 0;
        bool boosted = false;
        {
            // The final stretch runs raised, so that the timer's wake-up pre-empts ordinary
            // threads: the wait's last sleep, its short spin and the press, nothing else. The
            // receipt and every log line come after it.
            const StretchBoost boost(*booster_);
            boosted = boost.granted();
            // From here until the key is delivered no CPU idles: the press wakes the display
            // server and the player, and a CPU that must first leave its sleep delays them.
            if (boosted) awake.emplace(*booster_);
            waited = finish_wait(local_fire, flag.get());
            // Nothing but the table removal stands between the wait and the key press. A wait
            // that starts past its deadline returns without looking at the flag, so it is read
            // here once more: after the removal no cancel can reach this firing.
            remove_pending(flag.get());
            if (waited.cancelled || flag->is_set()) return;
            awake_cpus = awake ? awake->spinning() : 0;
            if (key_sender_) {
                try {
                    key_sender_->press_space();
                } catch (...) {
                    press_failure = std::current_exception();
                }
            }
            press_end = now_ms();
        }
        // The display server and the player deliver the key now: step aside before the receipt.
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(PRESS_SETTLE_MS));
        // Joined at the end of the firing: a spinner may wait a while for its CPU to see this.
        if (awake) awake->stop();

        std::string status = "ok";
        std::string detail;
        if (press_failure) {
            status = "error";
            try {
                std::rethrow_exception(press_failure);
            } catch (const std::exception& e) {
                detail = e.what();
                log_current_exception(LogLevel::ERROR,
                                      "按键注入失败 #" + utf8_prefix(id, 8) + ": " + detail);
            } catch (...) {
                log_current_exception(LogLevel::ERROR, "按键注入失败 #" + utf8_prefix(id, 8) + ": ");
            }
        }

        // The line of the scheduling converts the moment back to the server's clock.
        const std::int64_t fired_at = round_int(waited.returned_at_ms + line.at(waited.returned_at_ms));
        Json receipt{{"type", CMD_RECEIPT}, {"command_id", id}, {"fired_at", fired_at}, {"status", status}};
        if (!detail.empty()) receipt["detail"] = detail;
        send_threadsafe(receipt);
        emit_event(Json{{"event", "command_fired"},
                        {"command_id", id},
                        {"command", command},
                        {"fired_at", fired_at},
                        {"delta_ms", round1(static_cast<double>(fired_at) - at.get<double>())},
                        {"status", status},
                        // Where the time of this press went, in ms from its local moment.
                        {"stages", Json{{"sleep_end", sleep_end - local_fire},
                                        {"spin_from", waited.spin_from_ms - local_fire},
                                        {"wait_end", waited.returned_at_ms - local_fire},
                                        {"spin_gap", waited.longest_gap_ms},
                                        {"press_end", press_end - local_fire},
                                        {"boosted", boosted},
                                        {"awake_cpus", awake_cpus}}}});
    } catch (...) {
        log_current_exception(LogLevel::ERROR, "触发线程异常 #" + utf8_prefix(id, 8));
    }
    remove_pending(flag.get());
}

}  // namespace velanto
