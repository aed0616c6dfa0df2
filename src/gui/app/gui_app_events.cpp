// The event pump, the engine's events as the window shows them, the countdown and the panel.
#include <QLabel>

#include "agent/log/logsetup.h"
#include "gui/app/event_fields.h"
#include "gui/app/gui_app.h"
#include "gui/controls/comp_spin.h"
#include "gui/controls/compact_panel.h"
#include "gui/platform/stderr_silence.h"
#include "gui/style/constants.h"
#include "gui/style/theme.h"
#include "gui/window/main_window.h"

namespace velanto {

void GuiApp::poll_events() {
    while (auto record = queue_->try_take()) {
        try {
            handle_event(*record);
        } catch (...) {
            // One bad record must not stop the pump.
            log_current_exception(LogLevel::ERROR, "处理事件出错");
        }
    }
    update_countdown();
    ++pump_ticks_;
}

void GuiApp::handle_event(const Json& record) {
    const std::string kind = text_field(record, "event");
    const QString green = QString::fromUtf8(COLOR_GREEN);
    const QString amber = QString::fromUtf8(COLOR_AMBER);
    const QString red = QString::fromUtf8(COLOR_RED);

    if (kind == "connecting") {
        set_conn(QStringLiteral("连接中…"), amber);
    } else if (kind == "connected") {
        set_conn(QStringLiteral("已连接"), green);
        append_log(QStringLiteral("已加入房间 %1，开始时钟同步").arg(field(record, "room_code")));
    } else if (kind == "disconnected") {
        set_conn(QStringLiteral("连接断开"), red);
    } else if (kind == "reconnecting") {
        set_conn(QStringLiteral("断线重连中（%1s）").arg(field(record, "delay_s")), amber);
    } else if (kind == "error") {
        append_log(QStringLiteral("错误: %1").arg(field(record, "message")));
    } else if (kind == "clock_sample") {
        window_->lbl_clock()->setText(QStringLiteral("时钟：%1 · 偏移 %2ms · RTT %3ms（样本 %4）")
                                          .arg(field(record, "quality"), field(record, "offset_ms"),
                                               field(record, "rtt_ms"), field(record, "samples")));
    } else if (kind == "command_scheduled") {
        const std::string command = text_field(record, "command");
        const auto local_fire = record.find("local_fire");
        const std::string id = text_field(record, "command_id");
        if (!id.empty() && local_fire != record.end() && local_fire->is_number())
            share_->pending.put(id, {command, local_fire->get<double>()});
        append_log(QStringLiteral("收到%1指令，%2ms 后触发")
                       .arg(QString::fromStdString(command_text(command)), field(record, "remaining_ms")));
    } else if (kind == "command_fired") {
        share_->pending.remove(text_field(record, "command_id"));
        append_log(QStringLiteral("已触发，偏差 %1ms（%2）").arg(field(record, "delta_ms"), field(record, "status")));
    } else if (kind == "command_cancelled") {
        share_->pending.remove(text_field(record, "command_id"));
        append_log(QStringLiteral("指令已取消"));
    } else if (kind == "fire_skipped") {
        // A command that was scheduled and then could not fire must stop counting down.
        share_->pending.remove(text_field(record, "command_id"));
        append_log(QStringLiteral("触发跳过：%1").arg(field(record, "reason")));
    } else if (kind == "comp_changed") {
        // Shown only: the engine has applied it already, and it is not stored.
        QString ms = field(record, "compensation_ms");
        if (ms.isEmpty()) ms = QStringLiteral("0");
        window_->spn_comp()->set_text(ms);
        window_->lbl_comp()->setText(QStringLiteral("补偿值：%1ms").arg(ms));
        append_log(QStringLiteral("补偿值已更新为 %1ms（来自主控端）").arg(ms));
    } else if (kind.rfind("update_", 0) == 0) {
        handle_update_event(kind, record);
    }
    // Every other kind is ignored.
}

void GuiApp::update_countdown() {
    const CountdownView view = countdown_view(share_->pending.snapshot(), deps_.now());
    const QString text = QString::fromStdString(view.text);
    QLabel* label = window_->lbl_countdown();
    if (label->text() != text) label->setText(text);
    set_text_colour(label, QString::fromStdString(view.colour));
    panel_countdown(text);
}

void GuiApp::open_panel() {
    if (CompactPanel* open = panel()) {
        open->raise();
        return;
    }
    {
        StderrSilence silence;
        panel_ = new CompactPanel(window_);
    }
    panel_->show();
    update_panel();
}

void GuiApp::update_panel() {
    CompactPanel* open = panel();
    if (!open) return;
    const auto engine = this->engine();
    if (engine && engine->connected()) {
        open->set_status(QStringLiteral("已连接 · %1").arg(ready_ ? QStringLiteral("就绪") : QStringLiteral("未就绪")),
                         QString::fromUtf8(PANEL_OK_FG));
    } else {
        open->set_status(window_->lbl_conn()->text(), QString::fromUtf8(PANEL_BAD_FG));
    }
}

void GuiApp::panel_countdown(const QString& text) {
    if (CompactPanel* open = panel())
        if (open->count_label()->text() != text) open->set_countdown(text);
}

}  // namespace velanto
