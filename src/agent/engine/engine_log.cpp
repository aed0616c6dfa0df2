// Every engine event becomes one log line before it reaches the owner.
#include "agent/engine/engine_log.h"

#include <QSysInfo>
#include <QtGlobal>

#include "agent/engine/engine.h"
#include "agent/log/logsetup.h"
#include "agent/log/shown_text.h"
#include "agent/system/version.h"
#include "agent/text/text.h"

namespace velanto {

namespace {

// Fields may carry the server's text of any length: a line shows a bounded start of it.
std::string text_of(const Json& value) { return shown_text(value_text(value)); }
std::string text_of(const std::string& text) { return shown_text(text); }
// Json converts implicitly from a double or a string, so these exact overloads are what keeps such
// values away from the Json one.
std::string text_of(double value) { return number_text(value); }
// A command whose label was not text shows as [null] in its lines.
std::string text_of(const std::optional<std::string>& text) { return text ? text_of(*text) : "null"; }

// `at` and compensation show no decimal point when integral.
std::string integral_text(const Json& value) {
    // Only floats are normalised: 1500.0 reads 1500, while an integer stays exactly as the server
    // wrote it.
    return value_text(value.is_number_float() ? number_json(value.get<double>()) : value);
}
std::string integral_text(double value) { return value_text(number_json(value)); }

// The cut matches the one the firing code uses for its thread name and warnings, so one command
// can be followed through the log.
std::string id8(const std::string& id) { return utf8_prefix(shown_text(id), 8); }

// One overload per kind: a kind without its line does not compile.
EventLine line_of(const Connecting& e) { return {LogLevel::INFO, "正在连接 " + text_of(e.url) + " ..."}; }

EventLine line_of(const Connected& e) {
    return {LogLevel::INFO, "已加入房间 " + text_of(e.room_code) + "，server_time=" + text_of(e.server_time)};
}

EventLine line_of(const Disconnected&) { return {LogLevel::INFO, "连接已断开"}; }

EventLine line_of(const Reconnecting& e) { return {LogLevel::INFO, std::to_string(e.delay_s) + " 秒后重连..."}; }

// A failure of our own carries no code and reads the same as a server error that left its code
// out: both fall back to JSON null.
EventLine line_of(const EngineError& e) {
    return {LogLevel::ERROR,
            "错误: code=" + text_of(e.code.value_or(Json())) + " message=" + text_of(e.message)};
}

EventLine line_of(const ClockSample& e) {
    return {LogLevel::DEBUG, "时钟采样 #" + std::to_string(e.samples) + ": 偏移=" + text_of(e.offset_ms) +
                                 "ms RTT=" + text_of(e.rtt_ms) + "ms 质量=" + text_of(e.quality)};
}

EventLine line_of(const CommandScheduled& e) {
    return {LogLevel::INFO, "收到指令 [" + text_of(e.command) + "] #" + id8(e.command_id) + " 将于 " +
                                text_of(e.remaining_ms) + "ms 后触发 (at=" + integral_text(e.at) +
                                " 偏移=" + text_of(e.offset_ms) + "ms 补偿=" +
                                integral_text(e.compensation_ms) + "ms)"};
}

// Stays at INFO even when the status is "error": report_press has already logged each failure on
// its own line. The detail here is only the target check's refusal, so a failed action shows just
// as the status.
EventLine line_of(const CommandFired& e) {
    std::string line = "已触发 [" + text_of(e.command) + "] #" + id8(e.command_id) + " 偏差=" + text_of(e.delta_ms) +
                       "ms 状态=" + text_of(e.status);
    if (!e.actions.empty()) line += " 动作=" + e.actions;
    if (e.foreground) line += " 前台=" + text_of(*e.foreground);
    if (e.detail) line += " (" + text_of(*e.detail) + ")";
    return {LogLevel::INFO, line};
}

EventLine line_of(const CommandCancelled& e) { return {LogLevel::INFO, "指令已取消 #" + id8(e.command_id)}; }

// Usually the command's only line; when the firing thread could not start, it follows the
// scheduled line.
EventLine line_of(const FireSkipped& e) {
    return {LogLevel::WARNING, "触发跳过 #" + id8(e.command_id) + ": " + text_of(e.reason)};
}

// Also written when the server's value was rejected; it then repeats the compensation still in
// force.
EventLine line_of(const CompChanged& e) {
    return {LogLevel::INFO, "补偿值更新为 " + integral_text(e.compensation_ms) + "ms（来自主控端）"};
}

EventLine line_of(const ActionProblem& e) { return {LogLevel::WARNING, text_of(e.problem)}; }

// A pushed manifest is logged as its whole record.
EventLine line_of(const UpdatePushed& e) {
    // With the default handler, dump throws on invalid UTF-8, and log_event runs outside
    // emit_event's try block.
    return {LogLevel::DEBUG, "事件: " + shown_text(to_json(e).dump(-1, ' ', false, Json::error_handler_t::replace))};
}

std::string os_text() {
    if (QSysInfo::kernelType() == QLatin1String("winnt"))
        return "Windows " + QSysInfo::productVersion().toStdString();
    std::string kernel = QSysInfo::kernelType().toStdString();  // "darwin", "linux"
    // toupper is undefined for negative values, hence the cast; "linux" becomes "Linux".
    if (!kernel.empty()) kernel[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kernel[0])));
    return kernel + " " + QSysInfo::kernelVersion().toStdString();
}

}  // namespace

EventLine event_line(const EngineEvent& event) {
    return std::visit([](const auto& e) { return line_of(e); }, event);
}

// Called on the engine thread and on firing threads, so on_event_ must cope with both. Logging
// comes first, so the line stands even if the callback throws. The exception ends here: escaping
// from schedule_fire, it would leave a pending command with no thread and reach handle_message as
// a session failure.
void AgentEngine::emit_event(const EngineEvent& event) {
    log_event(event);
    try {
        on_event_(event);
    } catch (...) {
        log_current_exception(LogLevel::ERROR, "on_event 回调异常");
    }
}

void AgentEngine::log_event(const EngineEvent& event) const {
    const EventLine line = event_line(event);
    log(line.level, line.text);
}

void AgentEngine::log_startup() const {
    // qVersion() gives the Qt library loaded at run time, which may differ from the one compiled
    // against.
    log_info(std::string("==== 被控端启动 v") + APP_VERSION + " proto=v" +
             std::to_string(PROTO_VERSION) + " os=" + os_text() + " qt=" + qVersion() + " ====");
    log_info("启动参数: server=" + server_url_ + " room=" + room_code_ + " nickname=" + nickname_ +
             " auto_create=" + (auto_create_ ? "True" : "False"));
}

}  // namespace velanto
