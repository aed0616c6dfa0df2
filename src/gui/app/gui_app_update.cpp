// The window's side of the self-update: the update line and its buttons driven by the updater's
// events, the confirmation dialogs, and the updater's callbacks that read the window.
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <climits>
#include <cmath>

#include "agent/log/logsetup.h"
#include "gui/app/event_fields.h"
#include "gui/app/gui_app.h"
#include "gui/style/constants.h"
#include "gui/style/theme.h"
#include "gui/window/main_window.h"

namespace velanto {

namespace {

constexpr char SHOW_ON_UPDATE[] =
    "当前正在演出（已连接且已就绪或有待触发指令），\n为避免影响演出，暂不能更新。\n\n"
    "请先取消就绪并等待指令执行完，或断开连接后再试。";
constexpr char SHOW_ON_ROLLBACK[] =
    "当前正在演出（已连接且已就绪或有待触发指令），\n为避免影响演出，暂不能回退。\n\n"
    "请先取消就绪并等待指令执行完，或断开连接后再试。";

bool flag(const Json& record, const char* key) { return detail::true_like(record, key); }

// `percent` as a whole number; absent or unreadable counts as 0.
int percent_of(const Json& record) {
    const auto it = record.find("percent");
    if (it == record.end()) return 0;
    double value = 0;
    if (it->is_number()) value = it->get<double>();
    else if (it->is_boolean()) value = it->get<bool>() ? 1 : 0;
    else if (it->is_string()) value = QString::fromStdString(it->get<std::string>()).trimmed().toInt();
    if (!std::isfinite(value)) return 0;
    return static_cast<int>(std::clamp(std::trunc(value), double(INT_MIN), double(INT_MAX)));
}

QString app_version() { return QString::fromUtf8(APP_VERSION); }

}  // namespace

void GuiApp::handle_update_event(const std::string& kind, const Json& record) {
    const QString version = field(record, "version");
    if (kind == "update_available") {
        if (text_field(record, "source") == "server") {
            // The engine's record of a pushed manifest: the updater decides, the window waits.
            const auto manifest = record.find("manifest");
            if (manifest != record.end() && manifest->is_object()) updater_->offer_server_manifest(*manifest);
            return;
        }
        on_update_available(record);
    } else if (kind == "update_progress") {
        const int percent = percent_of(record);
        window_->show_update_progress(percent);
        set_update_label(QStringLiteral("正在下载 v%1 … %2%").arg(version).arg(percent), COLOR_UPDATE_WARN);
    } else if (kind == "update_downloaded") {
        update_ready_ = record;
        window_->hide_update_progress();
        show_update_ready(record);
        append_log(QStringLiteral("新版本 v%1 已下载完成，点击版本行可更新").arg(version));
        if (deps_.install_unasked) start_update(version);
    } else if (kind == "update_none") {
        if (!flag(record, "manual")) return;
        QString message = field(record, "message");
        if (message.isEmpty()) message = QStringLiteral("当前已是最新版本 v%1").arg(app_version());
        deps_.boxes->notify(window_, {BoxKind::Information, QString::fromUtf8(APP_NAME), message});
    } else if (kind == "update_failed") {
        window_->hide_update_progress();
        window_->btn_check_update()->setEnabled(true);
        if (updater_->previous_install()) window_->btn_rollback()->setEnabled(true);
        const QString message = field(record, "message");
        if (!message.isEmpty()) append_log(QStringLiteral("更新提示：%1").arg(message));
        const auto ready = record.find("ready");
        if (ready != record.end() && ready->is_object()) {
            update_ready_ = *ready;
            show_update_ready(*ready, /*retry=*/true);
        } else if (!update_ready_) {
            set_update_label(QStringLiteral("当前版本 v%1").arg(app_version()));
        }
        if (flag(record, "manual"))
            deps_.boxes->notify(window_, {BoxKind::Warning, QString::fromUtf8(APP_NAME),
                                          message.isEmpty() ? QStringLiteral("更新失败") : message});
    } else if (kind == "update_applying") {
        window_->hide_update_progress();
        const QString action = flag(record, "rollback") ? QStringLiteral("回退到") : QStringLiteral("更新到");
        set_update_label(QStringLiteral("正在%1 v%2，程序即将重启…").arg(action, version), COLOR_UPDATE_BUSY);
    }
}

void GuiApp::on_update_available(const Json& record) {
    const QString version = field(record, "version");
    if (flag(record, "downloaded")) {
        update_ready_ = record;
        window_->hide_update_progress();
        show_update_ready(record);
        if (deps_.install_unasked) start_update(version);
    } else if (flag(record, "waiting")) {
        set_update_label(QStringLiteral("发现新版本 v%1（等待演出空闲后下载）").arg(version), COLOR_UPDATE_WARN);
    } else {
        update_ready_.reset();
        window_->show_update_progress(0);
        set_update_label(QStringLiteral("发现新版本 v%1（正在下载…）").arg(version), COLOR_UPDATE_WARN);
    }
}

void GuiApp::show_update_ready(const Json& record, bool retry) {
    set_update_label(QStringLiteral("发现新版本 v%1（已下载，%2）")
                         .arg(field(record, "version"), retry ? QStringLiteral("点击重试更新") : QStringLiteral("点击更新")),
                     COLOR_UPDATE_READY);
}

void GuiApp::set_update_label(const QString& text, const char* colour) {
    window_->lbl_update()->setText(text);
    set_text_colour(window_->lbl_update(), QString::fromUtf8(colour));
}

void GuiApp::set_update_buttons(bool enabled) {
    window_->btn_check_update()->setEnabled(enabled);
    window_->btn_rollback()->setEnabled(enabled);
}

void GuiApp::on_update_label_click() {
    if (update_ready_) confirm_and_apply_update();
}

void GuiApp::confirm_and_apply_update() {
    const Json ready = update_ready_.value_or(Json::object());
    if (!updater_->safety_ok()) {
        warn(QString::fromUtf8(SHOW_ON_UPDATE));
        return;
    }
    const QString version = field(ready, "version");
    QString notes = field(ready, "notes").trimmed();
    if (notes.isEmpty()) notes = QStringLiteral("（本次发布未提供更新说明）");
    const auto engine = this->engine();
    const bool connected = engine && engine->connected();
    const QString state = (connected ? QStringLiteral("当前仍在房间连接中") : QStringLiteral("当前未连接")) +
                          (share_->pending.empty() ? QStringLiteral("，无待触发指令") : QStringLiteral("，有待触发指令"));
    const QString title = QString::fromUtf8(APP_NAME);
    if (!deps_.boxes->show(window_, {BoxKind::YesNo, title,
                                     QStringLiteral("即将更新到 v%1 并自动重启程序。\n\n更新内容：\n%2\n\n"
                                                    "更新会断开当前房间连接并重启程序，重启后需重新加入房间。\n%3。\n\n"
                                                    "确定现在更新吗？")
                                         .arg(version, notes, state)}))
        return;
    if (connected && !deps_.boxes->show(window_, {BoxKind::YesNo, title,
                                                  QStringLiteral("再次确认：当前仍在房间连接中，\n"
                                                                 "更新将立即断开连接并重启程序。\n\n确要继续吗？")}))
        return;
    start_update(version);
}

void GuiApp::start_update(const QString& version) {
    append_log(QStringLiteral("开始更新到 v%1 …").arg(version));
    // Refused: the updater has emitted the event that says why.
    if (!updater_->apply()) return;
    update_ready_.reset();
    set_update_buttons(false);
    set_update_label(QStringLiteral("正在更新到 v%1，程序即将重启…").arg(version), COLOR_UPDATE_BUSY);
}

void GuiApp::manual_check_update() {
    append_log(QStringLiteral("正在检查更新…"));
    updater_->request_manual_check();
}

void GuiApp::manual_rollback() {
    const QString title = QString::fromUtf8(APP_NAME);
    if (!updater_->previous_install()) {
        deps_.boxes->show(window_, {BoxKind::Information, title, QStringLiteral("没有可回退的上一版本")});
        return;
    }
    if (!updater_->safety_ok()) {
        warn(QString::fromUtf8(SHOW_ON_ROLLBACK));
        return;
    }
    if (!deps_.boxes->show(window_, {BoxKind::YesNo, title,
                                     QStringLiteral("回退到上一版本将替换当前程序并自动重启。\n"
                                                    "回退会断开当前房间连接，重启后需重新加入房间。\n\n确定回退吗？")}))
        return;
    append_log(QStringLiteral("开始回退到上一版本 …"));
    if (!updater_->request_rollback()) return;
    set_update_buttons(false);
    set_update_label(QStringLiteral("正在回退到上一版本，程序即将重启…"), COLOR_UPDATE_BUSY);
}

void GuiApp::confirm_update_health() {
    if (!selftest_ok_) log_warning("健康确认窗口内按键自检未通过（按环境因素处理，不影响更新确认）");
    // A new version's health rests on its window having run this long, not on the key check.
    updater_->mark_healthy();
}

void GuiApp::before_update_restart(const WindowShare& share) {
    try {
        if (auto engine = share.engine()) engine->disconnect();
    } catch (...) {
        log_current_exception(LogLevel::ERROR, "重启前断开连接失败");
    }
    try {
        flush_log();
    } catch (...) {
    }
}

}  // namespace velanto
