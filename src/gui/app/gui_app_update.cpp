// The window's side of the self-update: the update line and its buttons driven by the updater's
// events, and the confirmations asked before the session's updater installs or rolls back.

#include "agent/log/logsetup.h"
#include "gui/app/event_fields.h"
#include "gui/app/gui_app.h"
#include "gui/style/constants.h"
#include "gui/window/main_window.h"

namespace velanto {

namespace {

// Shown when safety_ok() says no, before any question is asked.
constexpr char SHOW_ON_UPDATE[] =
    "当前正在演出（已连接且已就绪或有待触发指令），\n为避免影响演出，暂不能更新。\n\n"
    "请先取消就绪并等待指令执行完，或断开连接后再试。";
constexpr char SHOW_ON_ROLLBACK[] =
    "当前正在演出（已连接且已就绪或有待触发指令），\n为避免影响演出，暂不能回退。\n\n"
    "请先取消就绪并等待指令执行完，或断开连接后再试。";

QString app_version() { return QString::fromUtf8(APP_VERSION); }

}  // namespace

// Moves the update line through its states. update_ready_ ties the events to the buttons: it holds
// the downloaded package, and a click on the line acts only while it is set.
void GuiApp::handle_update_event(const UpdateEvent& event) {
    std::visit(
        Overloaded{
            [&](const UpdateAvailable& e) { on_update_available(e); },
            [&](const UpdateProgress& e) {
                window_->show_update_progress(e.percent);
                // The marker %2 is followed by a literal percent sign: version 1.2.0 at 40 gives
                // "正在下载 v1.2.0 … 40%".
                set_update_label(QStringLiteral("正在下载 v%1 … %2%").arg(shown(e.version)).arg(e.percent),
                                 COLOR_UPDATE_WARN);
            },
            [&](const UpdateDownloaded& e) {
                // Stored before start_update() can run, because that call clears it again once the
                // updater accepts.
                update_ready_ = e.ready;
                window_->hide_update_progress();
                show_update_ready(e.ready);
                const QString version = shown(e.ready.version);
                append_log(QStringLiteral("新版本 v%1 已下载完成，点击版本行可更新").arg(version));
                // Skips both questions of confirm_and_apply_update(), but updater().apply() can
                // still refuse.
                if (deps_.install_unasked) start_update(version);
            },
            [&](const UpdateNone& e) {
                // A check that the user did not ask for ends silently when there is nothing new.
                if (!e.manual) return;
                QString message = shown(e.message);
                if (message.isEmpty()) message = QStringLiteral("当前已是最新版本 v%1").arg(app_version());
                deps_.boxes->notify(window_, {BoxKind::Information, QString::fromUtf8(APP_NAME), message});
            },
            [&](const UpdateFailed& e) { on_update_failed(e); },
            [&](const UpdateStale& e) {
                append_log(QStringLiteral("更新提示：%1").arg(shown(e.message)));
                // A package already ready keeps its line: the warning is in the run log.
                if (!update_ready_)
                    set_update_label(QStringLiteral("当前版本 v%1（更新清单的签名已有 %2 天未更新）")
                                         .arg(app_version())
                                         .arg(e.age_days),
                                     COLOR_UPDATE_WARN);
            },
            [&](const UpdateApplying& e) {
                window_->hide_update_progress();
                const QString action = e.rollback ? QStringLiteral("回退到") : QStringLiteral("更新到");
                set_update_label(QStringLiteral("正在%1 v%2，程序即将重启…").arg(action, shown(e.version)),
                                 COLOR_UPDATE_BUSY);
            },
        },
        event);
}

// Three cases: the package is already downloaded and can be offered at once, the download waits
// for an idle moment, or it is running now.
void GuiApp::on_update_available(const UpdateAvailable& e) {
    const QString version = shown(e.version);
    if (e.downloaded) {
        // Takes the same steps as a finished download, since no download has to run first.
        update_ready_ = e.downloaded;
        window_->hide_update_progress();
        show_update_ready(*e.downloaded);
        if (deps_.install_unasked) start_update(version);
    } else if (e.waiting) {
        set_update_label(QStringLiteral("发现新版本 v%1（等待演出空闲后下载）").arg(version), COLOR_UPDATE_WARN);
    } else {
        // A package held from before is dropped, so clicking the line does nothing until the new
        // download is reported complete.
        update_ready_.reset();
        window_->show_update_progress(0);
        set_update_label(QStringLiteral("发现新版本 v%1（正在下载…）").arg(version), COLOR_UPDATE_WARN);
    }
}

// Undoes what start_update() and manual_rollback() did to the window: progress hidden, buttons
// usable again, and the line back to something that can be acted on.
void GuiApp::on_update_failed(const UpdateFailed& e) {
    window_->hide_update_progress();
    window_->set_check_update_enabled(true);
    // Rollback comes back only if there is a previous version to return to.
    if (updater().previous_install()) window_->set_rollback_enabled(true);
    const QString message = shown(e.message);
    if (!message.isEmpty()) append_log(QStringLiteral("更新提示：%1").arg(message));
    // The event carries the package when it can be tried again. It has to be stored anew, because
    // start_update() cleared update_ready_. With no package in the event or in hand, the line
    // falls back to the current version; a package still in hand keeps its line.
    if (e.ready) {
        update_ready_ = e.ready;
        show_update_ready(*e.ready, /*retry=*/true);
    } else if (!update_ready_) {
        set_update_label(QStringLiteral("当前版本 v%1").arg(app_version()));
    }
    // A failure the user did not ask for stays in the log and the update line; one that was asked
    // for also gets a notice, with a general text if the event has no message.
    if (e.manual)
        deps_.boxes->notify(window_, {BoxKind::Warning, QString::fromUtf8(APP_NAME),
                                      message.isEmpty() ? QStringLiteral("更新失败") : message});
}

// The retry flag changes only the wording: "点击更新" becomes "点击重试更新". The click leads to the same
// place.
void GuiApp::show_update_ready(const AgentUpdater::Ready& ready, bool retry) {
    set_update_label(QStringLiteral("发现新版本 v%1（已下载，%2）")
                         .arg(shown(ready.version), retry ? QStringLiteral("点击重试更新") : QStringLiteral("点击更新")),
                     COLOR_UPDATE_READY);
}

void GuiApp::set_update_label(const QString& text, const char* colour) {
    window_->set_update_line(text, QString::fromUtf8(colour));
}

void GuiApp::set_update_buttons(bool enabled) {
    window_->set_check_update_enabled(enabled);
    window_->set_rollback_enabled(enabled);
}

// The line can be clicked in any state, so a click without a downloaded package is ignored here.
void GuiApp::on_update_label_click() {
    if (update_ready_) confirm_and_apply_update();
}

void GuiApp::confirm_and_apply_update() {
    // The click handler has checked that a package is held; the empty fallback only keeps this
    // line valid for a call without one.
    const AgentUpdater::Ready ready = update_ready_.value_or(AgentUpdater::Ready{});
    // Asked before the boxes, so nobody confirms an update that is already ruled out.
    if (!session_->safety_ok()) {
        warn(QString::fromUtf8(SHOW_ON_UPDATE));
        return;
    }
    const QString version = shown(ready.version);
    QString notes = shown(ready.notes).trimmed();
    if (notes.isEmpty()) notes = QStringLiteral("（本次发布未提供更新说明）");
    // Read once, so the text of the first question and the decision to ask the second rest on the
    // same answer.
    const bool connected = session_->connected();
    const QString state = (connected ? QStringLiteral("当前仍在房间连接中") : QStringLiteral("当前未连接")) +
                          (session_->pending().empty() ? QStringLiteral("，无待触发指令") : QStringLiteral("，有待触发指令"));
    const QString title = QString::fromUtf8(APP_NAME);
    if (!deps_.boxes->show(window_, {BoxKind::YesNo, title,
                                     QStringLiteral("即将更新到 v%1 并自动重启程序。\n\n更新内容：\n%2\n\n"
                                                    "更新会断开当前房间连接并重启程序，重启后需重新加入房间。\n%3。\n\n"
                                                    "确定现在更新吗？")
                                         .arg(version, notes, state)}))
        return;
    // The second question comes only while connected, where the restart also cuts the user off
    // from the room. A no to either question leaves the package ready for another click.
    if (connected && !deps_.boxes->show(window_, {BoxKind::YesNo, title,
                                                  QStringLiteral("再次确认：当前仍在房间连接中，\n"
                                                                 "更新将立即断开连接并重启程序。\n\n确要继续吗？")}))
        return;
    start_update(version);
}

// Both ways in, the confirmed click and the unasked installation, end here.
void GuiApp::start_update(const QString& version) {
    append_log(QStringLiteral("开始更新到 v%1 …").arg(version));
    // Refused: the updater has emitted the event that says why.
    if (!updater().apply()) return;
    // Only after the updater accepted: clearing the package makes further clicks on the line do
    // nothing, and the disabled buttons prevent a check or rollback during the installation.
    // on_update_failed() restores them.
    update_ready_.reset();
    set_update_buttons(false);
    set_update_label(QStringLiteral("正在更新到 v%1，程序即将重启…").arg(version), COLOR_UPDATE_BUSY);
}

void GuiApp::manual_check_update() {
    append_log(QStringLiteral("正在检查更新…"));
    // Nothing is returned here; the result arrives as an update event through poll_events().
    updater().request_manual_check();
}

// Checks in order that a previous version exists, that the moment is safe and that the user
// agrees, so each refusal comes before the next question.
void GuiApp::manual_rollback() {
    const QString title = QString::fromUtf8(APP_NAME);
    if (!updater().previous_install()) {
        deps_.boxes->show(window_, {BoxKind::Information, title, QStringLiteral("没有可回退的上一版本")});
        return;
    }
    if (!session_->safety_ok()) {
        warn(QString::fromUtf8(SHOW_ON_ROLLBACK));
        return;
    }
    if (!deps_.boxes->show(window_, {BoxKind::YesNo, title,
                                     QStringLiteral("回退到上一版本将替换当前程序并自动重启。\n"
                                                    "回退会断开当前房间连接，重启后需重新加入房间。\n\n确定回退吗？")}))
        return;
    append_log(QStringLiteral("开始回退到上一版本 …"));
    // A refusal leaves the buttons and the update line untouched.
    if (!updater().request_rollback()) return;
    set_update_buttons(false);
    set_update_label(QStringLiteral("正在回退到上一版本，程序即将重启…"), COLOR_UPDATE_BUSY);
}

void GuiApp::confirm_update_health() {
    if (!selftest_ok_) log_warning("健康确认窗口内按键自检未通过（按环境因素处理，不影响更新确认）");
    // A new version's health rests on its window having run this long, not on the key check.
    updater().mark_healthy();
}

}  // namespace velanto
