// The event pump, the engine's events as the window shows them, the countdown and the panel.
#include <QLabel>

#include "agent/log/logsetup.h"
#include "gui/app/countdown_view.h"
#include "gui/app/event_fields.h"
#include "gui/app/gui_app.h"
#include "gui/controls/compact_panel.h"
#include "gui/platform/stderr_silence.h"
#include "gui/style/constants.h"
#include "gui/style/theme.h"
#include "gui/window/main_window.h"

namespace velanto {

// Takes queued events until try_take() finds none, so a pass handles whatever has piled up and
// then returns. The result says whether an event was taken, and one whose handling threw counts
// too.
bool GuiApp::poll_events() {
    bool took = false;
    while (auto event = session_->events().try_take()) {
        took = true;
        try {
            std::visit(Overloaded{[this](const EngineEvent& e) { handle_event(e); },
                                  [this](const UpdateEvent& e) { handle_update_event(e); }},
                       *event);
        } catch (...) {
            // One bad event must not stop the pump.
            log_current_exception(LogLevel::ERROR, "处理事件出错");
        }
    }
    // Redrawn even when no event came, because the remaining time depends on deps_.now() as well
    // as on the list of commands.
    update_countdown();
    ++pump_ticks_;
    return took;
}

// Turns one engine event into a connection state, a clock line or a log line. std::visit needs a
// handler for each alternative, so an event with nothing to show still has its empty lambda, and a
// new event type has to be given one here.
void GuiApp::handle_event(const EngineEvent& event) {
    const QString green = QString::fromUtf8(COLOR_GREEN);
    const QString amber = QString::fromUtf8(COLOR_AMBER);
    const QString red = QString::fromUtf8(COLOR_RED);

    std::visit(
        Overloaded{
            [&](const Connecting&) { set_conn(QStringLiteral("连接中…"), amber); },
            [&](const Connected& e) {
                set_conn(QStringLiteral("已连接"), green);
                append_log(QStringLiteral("已加入房间 %1，开始时钟同步").arg(shown(e.room_code)));
            },
            [&](const Disconnected&) { set_conn(QStringLiteral("连接断开"), red); },
            [&](const Reconnecting& e) {
                set_conn(QStringLiteral("断线重连中（%1s）").arg(e.delay_s), amber);
            },
            [&](const EngineError& e) { append_log(QStringLiteral("错误: %1").arg(shown(e.message))); },
            [&](const ClockSample& e) {
                window_->set_clock_line(QStringLiteral("时钟：%1 · 偏移 %2ms · RTT %3ms（样本 %4）")
                                            .arg(shown(e.quality), shown(e.offset_ms), shown(e.rtt_ms),
                                                 QString::number(e.samples)));
            },
            [&](const CommandScheduled& e) {
                // An event without a command name is passed on as an empty string, so
                // command_text() has to cope with one.
                const std::string command = e.command.value_or(std::string());
                append_log(QStringLiteral("收到%1指令，%2ms 后触发")
                               .arg(QString::fromStdString(command_text(command)), shown(e.remaining_ms)));
            },
            [&](const CommandFired& e) {
                // When a detail is present it takes the place of the status: the line then ends in
                // the detail and e.status is not shown.
                QString line = e.detail  // the target check kept the keys back
                                   ? QStringLiteral("指令到点（偏差 %1ms），%2").arg(shown(e.delta_ms), shown(*e.detail))
                                   : QStringLiteral("已触发，偏差 %1ms（%2）").arg(shown(e.delta_ms), shown(e.status));
                // Appended to either form of the line; an empty action text adds nothing, not even
                // the separator.
                if (!e.actions.empty()) line += QStringLiteral("，动作 %1").arg(QString::fromStdString(e.actions));
                append_log(line);
            },
            [&](const ActionProblem& e) { append_log(shown(e.problem)); },
            [&](const CommandCancelled&) {
                append_log(QStringLiteral("指令已取消"));
            },
            [&](const FireSkipped& e) {
                append_log(QStringLiteral("触发跳过：%1").arg(shown(e.reason)));
            },
            [&](const CompChanged& e) {
                // Shown only: the engine has applied it already, and it is not stored.
                const QString ms = shown(number_json(e.compensation_ms));
                window_->show_compensation(ms);
                append_log(QStringLiteral("补偿值已更新为 %1ms（来自主控端）").arg(ms));
            },
            // The session has handed the pushed manifest to the updater already.
            [&](const UpdatePushed&) {},
        },
        event);
}

// Works from a snapshot of the pending commands, so their lock is not held while the labels are
// updated.
void GuiApp::update_countdown() {
    const CountdownView view = countdown_view(session_->pending().snapshot(), deps_.now());
    const QString text = QString::fromStdString(view.text);
    window_->set_countdown(text, QString::fromStdString(view.colour));
    // The panel's label is touched only when the text differs, so passes that give the same text
    // cost it no update. The comparison does not look at the colour.
    if (CompactPanel* open = panel())
        if (open->count_label()->text() != text) open->set_countdown(text);
}

void GuiApp::open_panel() {
    // One panel at a time: a second request brings the open one to the front and leaves its
    // contents alone.
    if (CompactPanel* open = panel()) {
        open->raise();
        return;
    }
    {
        // The inner block ends the silence right after construction, so messages from show() and
        // later reach standard error again.
        StderrSilence silence;
        panel_ = new CompactPanel(window_);
    }
    panel_->show();
    // Both calls find the new panel through panel(), so they must follow the assignment to panel_.
    // Between them they fill in its status and target straight away instead of at the next change.
    update_panel();
    show_foreground();
}

void GuiApp::update_panel() {
    CompactPanel* open = panel();
    if (!open) return;
    if (session_->connected()) {
        open->set_status(QStringLiteral("已连接 · %1").arg(ready() ? QStringLiteral("就绪") : QStringLiteral("未就绪")),
                         QString::fromUtf8(PANEL_OK_FG));
    } else {
        // Without a connection the panel repeats the main window's wording, so connecting,
        // reconnecting and disconnected read the same in both places.
        open->set_status(window_->connection_text(), QString::fromUtf8(PANEL_BAD_FG));
    }
}

}  // namespace velanto
