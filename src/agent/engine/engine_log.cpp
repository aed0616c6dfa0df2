// Every engine event becomes one log line before it reaches the owner.
#include <QSysInfo>
#include <QtGlobal>

#include "agent/engine/engine.h"
#include "agent/log/logsetup.h"
#include "agent/log/shown_text.h"
#include "agent/system/version.h"

namespace velanto {

namespace {

// Fields may carry the server's text of any length: a line shows a bounded start of it.
std::string text_of(const Json& record, const char* key) {
    const auto it = record.find(key);
    return shown_text(value_text(it == record.end() ? Json() : *it));
}

// `at` and compensation show no decimal point when integral.
std::string integral_text(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end()) return "null";
    return value_text(it->is_number_float() ? number_json(it->get<double>()) : *it);
}

std::string id8(const Json& record) { return utf8_prefix(text_of(record, "command_id"), 8); }

std::string os_text() {
    if (QSysInfo::kernelType() == QLatin1String("winnt"))
        return "Windows " + QSysInfo::productVersion().toStdString();
    std::string kernel = QSysInfo::kernelType().toStdString();  // "darwin", "linux"
    if (!kernel.empty()) kernel[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kernel[0])));
    return kernel + " " + QSysInfo::kernelVersion().toStdString();
}

}  // namespace

void AgentEngine::emit_event(const Json& record) {
    log_event(record);
    try {
        on_event_(record);
    } catch (...) {
        log_current_exception(LogLevel::ERROR, "on_event 回调异常");
    }
}

void AgentEngine::log_event(const Json& r) const {
    const std::string event = text_of(r, "event");
    if (event == "connecting") {
        log_info("正在连接 " + text_of(r, "url") + " ...");
    } else if (event == "connected") {
        log_info("已加入房间 " + text_of(r, "room_code") + "，server_time=" + text_of(r, "server_time"));
    } else if (event == "disconnected") {
        log_info("连接已断开");
    } else if (event == "reconnecting") {
        log_info(text_of(r, "delay_s") + " 秒后重连...");
    } else if (event == "error") {
        log_error("错误: code=" + text_of(r, "code") + " message=" + text_of(r, "message"));
    } else if (event == "clock_sample") {
        log_debug("时钟采样 #" + text_of(r, "samples") + ": 偏移=" + text_of(r, "offset_ms") +
                  "ms RTT=" + text_of(r, "rtt_ms") + "ms 质量=" + text_of(r, "quality"));
    } else if (event == "command_scheduled") {
        log_info("收到指令 [" + text_of(r, "command") + "] #" + id8(r) + " 将于 " +
                 text_of(r, "remaining_ms") + "ms 后触发 (at=" + integral_text(r, "at") +
                 " 偏移=" + text_of(r, "offset_ms") + "ms 补偿=" +
                 integral_text(r, "compensation_ms") + "ms)");
    } else if (event == "command_fired") {
        log_info("已触发 [" + text_of(r, "command") + "] #" + id8(r) + " 偏差=" +
                 text_of(r, "delta_ms") + "ms 状态=" + text_of(r, "status"));
    } else if (event == "command_cancelled") {
        log_info("指令已取消 #" + id8(r));
    } else if (event == "fire_skipped") {
        log_warning("触发跳过 #" + id8(r) + ": " + text_of(r, "reason"));
    } else if (event == "comp_changed") {
        log_info("补偿值更新为 " + integral_text(r, "compensation_ms") + "ms（来自主控端）");
    } else {
        log_debug("事件: " + shown_text(r.dump(-1, ' ', false, Json::error_handler_t::replace)));
    }
}

void AgentEngine::log_startup() const {
    log_info(std::string("==== 被控端启动 v") + APP_VERSION + " proto=v" +
             std::to_string(PROTO_VERSION) + " os=" + os_text() + " qt=" + qVersion() + " ====");
    log_info("启动参数: server=" + server_url_ + " room=" + room_code_ + " nickname=" + nickname_ +
             " auto_create=" + (auto_create_ ? "True" : "False"));
}

}  // namespace velanto
