// The join form's controls and the other buttons of the main window, as session calls.
#include <QDir>

#include "agent/log/logsetup.h"
#include "agent/system/platform.h"
#include "gui/app/gui_app.h"
#include "gui/platform/open_log.h"
#include "gui/style/constants.h"
#include "gui/window/main_window.h"

namespace velanto {

// Hands back the box's answer, which the callers that only inform the user ignore.
bool GuiApp::warn(const QString& text) {
    return deps_.boxes->show(window_, {BoxKind::Warning, QString::fromUtf8(APP_NAME), text});
}

void GuiApp::join() {
    // A non-empty refusal means no join took place: the user is told in a box and the form stays
    // as it was.
    const JoinOutcome outcome = session_->join(window_->form());
    if (!outcome.refusal.empty()) {
        warn(QString::fromStdString(outcome.refusal));
        return;
    }
    show_join(outcome);
}

void GuiApp::rejoin_last_room() {
    // No password: it is never stored. A room that needs one refuses, and the engine says so.
    const std::optional<JoinOutcome> rejoined = session_->rejoin_at_start();
    // No outcome at all means there is nothing to report, so neither the log nor the window
    // changes.
    if (!rejoined) return;
    const JoinOutcome& outcome = *rejoined;
    if (!outcome.refusal.empty()) {
        // Unlike join(), a refusal here goes to the run log and opens no box.
        append_log(QStringLiteral("未能自动加入上次的房间：%1").arg(QString::fromStdString(outcome.refusal)));
        return;
    }
    append_log(QStringLiteral("自动加入上次的房间"));
    show_join(outcome);
}

// The common end of join() and rejoin_last_room(). It must run after the session has joined, since
// start_foreground_watch() reads the joined target from the session. Problems are logged ahead of
// the ordinary lines.
void GuiApp::show_join(const JoinOutcome& outcome) {
    window_->set_joined(true);
    start_foreground_watch();
    for (const auto& lines : {outcome.problems, outcome.lines})
        for (const std::string& line : lines) append_log(QString::fromStdString(line));
}

void GuiApp::leave() {
    // The session leaves first: stop_foreground_watch() below redraws the target line, and that
    // line goes by the target the session still holds.
    session_->leave();
    window_->set_ready_look(false);
    window_->set_joined(false);
    stop_foreground_watch();
    set_conn(QStringLiteral("未连接"), QString::fromUtf8(COLOR_RED));
    append_log(QStringLiteral("已断开连接"));
}

void GuiApp::toggle_ready() {
    // False means the state did not change, so the button and the panel keep their look.
    if (!session_->toggle_ready()) return;
    // Read back from the session, so the button shows the state it really holds.
    window_->set_ready_look(session_->ready());
    update_panel();
}

void GuiApp::apply_comp() {
    const auto value = window_->compensation();
    // The number is dereferenced below only when no warning came back, so the session must answer
    // a missing value with a warning.
    if (const std::string warning = session_->apply_compensation(value); !warning.empty()) {
        warn(QString::fromStdString(warning));
        return;
    }
    window_->set_compensation_line(QString::number(*value));
}

void GuiApp::toggle_topmost() {
    const bool on = window_->keep_on_top_checked();
    window_->set_keep_on_top(on);
    session_->set_topmost(on);
}

void GuiApp::open_log() {
    if (auto error = open_log_location(log_path_, platform_id(), system_win_shell_api())) {
        // Going through UTF-16 keeps non-ASCII folder names intact whatever the system's 8-bit
        // encoding; native separators make the path fit to paste.
        const QString path = QDir::toNativeSeparators(QString::fromStdU16String(log_path_.u16string()));
        deps_.boxes->show(window_, {BoxKind::Error, QString::fromUtf8(APP_NAME),
                                    QStringLiteral("无法打开日志目录：\n%1\n\n日志路径：%2")
                                        .arg(QString::fromStdString(*error), path)});
    }
}

void GuiApp::open_settings() {
    // An open dialog is reused. A closed one is deleted by WA_DeleteOnClose, so the next is built
    // from the settings as they are then; this test relies on the member reading null after that.
    if (!settings_dialog_) {
        const AgentSettings& settings = session_->settings();
        settings_dialog_ = new SettingsDialog(
            settings.actions,
            [this](std::size_t command, const std::vector<Action>& list) { session_->set_actions(command, list); },
            {settings.autostart, settings.rejoin_last_room, settings.start_in_panel}, window_);
        settings_dialog_->setAttribute(Qt::WA_DeleteOnClose);
        StartSwitches* start = settings_dialog_->start();
        // With the switches as context object, these connections end when the dialog is deleted.
        QObject::connect(start, &StartSwitches::autostart_toggled, start, [this](bool on) { set_autostart(on); });
        QObject::connect(start, &StartSwitches::rejoin_toggled, start,
                         [this](bool on) { session_->set_rejoin_last_room(on); });
        QObject::connect(start, &StartSwitches::panel_toggled, start,
                         [this](bool on) { session_->set_start_in_panel(on); });
    }
    settings_dialog_->show();
    settings_dialog_->raise();
}

void GuiApp::set_autostart(bool on) {
    // A warning means the change failed, so the switch, if the dialog is still open, goes back to
    // the opposite of what was asked before the box appears.
    if (const std::string warning = session_->set_autostart(on); !warning.empty()) {
        // The switch shows what the system holds.
        if (settings_dialog_) settings_dialog_->start()->show_autostart(!on);
        warn(QString::fromStdString(warning));
    }
}

}  // namespace velanto
