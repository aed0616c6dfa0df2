// The join form's controls and the other buttons of the main window, as session calls.
#include <QDir>

#include "agent/log/logsetup.h"
#include "agent/system/platform.h"
#include "gui/app/gui_app.h"
#include "gui/platform/open_log.h"
#include "gui/style/constants.h"
#include "gui/window/action_dialog.h"
#include "gui/window/main_window.h"

namespace velanto {

bool GuiApp::warn(const QString& text) {
    return deps_.boxes->show(window_, {BoxKind::Warning, QString::fromUtf8(APP_NAME), text});
}

void GuiApp::join() {
    const JoinOutcome outcome = session_->join(window_->form());
    if (!outcome.refusal.empty()) {
        warn(QString::fromStdString(outcome.refusal));
        return;
    }
    window_->set_joined(true);
    start_foreground_watch();
    for (const auto& lines : {outcome.problems, outcome.lines})
        for (const std::string& line : lines) append_log(QString::fromStdString(line));
}

void GuiApp::leave() {
    session_->leave();
    window_->set_ready_look(false);
    window_->set_joined(false);
    stop_foreground_watch();
    set_conn(QStringLiteral("未连接"), QString::fromUtf8(COLOR_RED));
    append_log(QStringLiteral("已断开连接"));
}

void GuiApp::toggle_ready() {
    if (!session_->toggle_ready()) return;
    window_->set_ready_look(session_->ready());
    update_panel();
}

void GuiApp::apply_comp() {
    const auto value = window_->compensation();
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
        const QString path = QDir::toNativeSeparators(QString::fromStdU16String(log_path_.u16string()));
        deps_.boxes->show(window_, {BoxKind::Error, QString::fromUtf8(APP_NAME),
                                    QStringLiteral("无法打开日志目录：\n%1\n\n日志路径：%2")
                                        .arg(QString::fromStdString(*error), path)});
    }
}

void GuiApp::open_action_dialog() {
    if (!action_dialog_) {
        auto* dialog = new ActionDialog(
            session_->settings().actions,
            [this](std::size_t command, const std::vector<Action>& list) { session_->set_actions(command, list); },
            window_);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        action_dialog_ = dialog;
    }
    action_dialog_->show();
    action_dialog_->raise();
}

}  // namespace velanto
