#include "gui/app/gui_app.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include "agent/log/logsetup.h"
#include "agent/system/platform.h"
#include "gui/app/safety_window.h"
#include "gui/controls/compact_panel.h"
#include "gui/platform/stderr_silence.h"
#include "gui/settings/settings.h"
#include "gui/style/theme.h"
#include "gui/window/main_window.h"
#include "gui/window/run_log_view.h"
#include "gui/window/target_row.h"

namespace velanto {

std::shared_ptr<AgentEngine> WindowShare::engine() const {
    std::lock_guard lock(mutex_);
    return engine_;
}

void WindowShare::set_engine(std::shared_ptr<AgentEngine> engine) {
    std::lock_guard lock(mutex_);
    engine_ = std::move(engine);
}

std::string WindowShare::server_url() const {
    std::lock_guard lock(mutex_);
    return server_url_;
}

void WindowShare::set_server_url(std::string url) {
    std::lock_guard lock(mutex_);
    server_url_ = std::move(url);
}

GuiApp::GuiApp(GuiDeps deps) : deps_(std::move(deps)) {
    if (!deps_.boxes) deps_.boxes = std::make_shared<QtMessageBoxes>();
    if (!deps_.now) deps_.now = now_ms;
    if (!deps_.accessibility.trusted) deps_.accessibility = system_accessibility_ops();
    log_path_ = setup_logging();
    cfg_ = load_config();
    load_actions();
    // Before the window: the window asks the updater whether a previous version can be restored.
    // The callbacks hold the shared view, never the controller, since update threads may outlive it.
    UpdaterCallbacks callbacks;
    callbacks.emit_fn = update_emit_fn();
    callbacks.safety_ok = [share = share_] {
        return safety_window(share->engine().get(), share->pending.snapshot().size());
    };
    callbacks.server_url_fn = [share = share_] { return share->server_url(); };
    callbacks.on_before_restart = [share = share_] { before_update_restart(*share); };
    updater_ = std::make_unique<AgentUpdater>(std::move(callbacks), deps_.updater);
    StderrSilence silence;
    build_ui();
}

GuiApp::~GuiApp() {
    updater_->stop();
    if (auto engine = this->engine()) engine->disconnect();
    delete window_.data();
}

void GuiApp::build_ui() {
    FormValues values;
    values.server_choice = QString::fromStdString(config_text(cfg_, "server_preset", DEFAULT_PRESET));
    if (values.server_choice != QString::fromUtf8(CHOICE_CUSTOM) &&
        preset_address(values.server_choice.toStdString()).empty())
        values.server_choice = QString::fromUtf8(DEFAULT_PRESET);
    values.server_custom = QString::fromStdString(config_text(cfg_, "server_custom"));
    values.room = QString::fromStdString(config_text(cfg_, "room"));
    values.nickname = QString::fromStdString(config_text(cfg_, "nickname"));
    values.target_app = QString::fromStdString(config_text(cfg_, "target_app"));
    values.compensation = QString::number(config_int(cfg_, "compensation", 0));
    values.topmost = config_bool(cfg_, "topmost", false);
    values.rollback_available = updater_->previous_install().has_value();

    MainWindowHandlers handlers;
    handlers.server_chosen = [this] { remember_server_choice(); };
    handlers.server_edited = [this] { remember_server_choice(); };
    handlers.join = [this] { join(); };
    handlers.leave = [this] { leave(); };
    handlers.toggle_ready = [this] { toggle_ready(); };
    handlers.apply_comp = [this] { apply_comp(); };
    handlers.toggle_topmost = [this] { toggle_topmost(); };
    handlers.open_log = [this] { open_log(); };
    handlers.open_panel = [this] { open_panel(); };
    handlers.edit_actions = [this] { open_action_dialog(); };
    handlers.check_update = [this] { manual_check_update(); };
    handlers.rollback = [this] { manual_rollback(); };
    handlers.update_line_clicked = [this] { on_update_label_click(); };
    handlers.close_requested = [this] { on_close(); };
    handlers.list_programs = [this] { return list_programs(); };
    window_ = new MainWindow(values, std::move(handlers));
    remember_server_choice();
    // Until a join, the line follows what is typed.
    QObject::connect(window_->cmb_target(), &QComboBox::editTextChanged, window_, [this] {
        if (watched_target_.empty()) show_foreground();
    });
    show_foreground();

    toggle_topmost();

    // The pump dies with the window: records put after that are never handled. No handler
    // waits for the user (their boxes only inform, see MessageBoxes::notify), and a box that
    // does wait (a dialog of a button) runs a nested loop in which this timer goes on firing.
    pump_ = new QTimer(window_);
    pump_->setSingleShot(true);
    QObject::connect(pump_, &QTimer::timeout, window_, [this] { pump_tick(); });
    // A waiting window sleeps: each tick of an idle pump cost about 0.15 ms of CPU (a wake-up
    // of the event loop), a third of the joined window's idle load. A put wakes it; a post to
    // the window is dropped when the window is gone, and the waker goes with the window.
    queue_->set_waker([window = window_.data(), this] {
        QMetaObject::invokeMethod(window, [this] { wake_pump(); }, Qt::QueuedConnection);
    });
    QObject::connect(window_, &QObject::destroyed, [queue = queue_] { queue->set_waker({}); });
    pump_->start(POLL_MS);
}

void GuiApp::pump_tick() {
    const bool took = poll_events();
    // Every 60 ms from the end of a tick while there is work: events coming in, or a command
    // counting down.
    if (took || !share_->pending.empty()) pump_->start(POLL_MS);
}

void GuiApp::wake_pump() {
    if (pump_ && !pump_->isActive()) pump_->start(0);
}

void GuiApp::remember_server_choice() {
    std::string address = preset_address(window_->cmb_server()->currentText().toStdString());
    if (address.empty()) address = window_->ent_server()->text().trimmed().toStdString();
    share_->set_server_url(std::move(address));
}

int GuiApp::run() {
    if (!window_) return 0;
    updater_->start();
    // Before show(): once shown, the focus sits in the server drop-down, and the self-check's
    // real press would land in this window instead of the player that has the focus.
    if (!startup_check()) {
        note_clean_exit();
        delete window_.data();
        flush_log();
        return 1;
    }
    if (!window_) return 0;
    QTimer::singleShot(deps_.health_confirm_ms, window_, [this] { confirm_update_health(); });
    window_->show();
    QObject::connect(window_, &QObject::destroyed, qApp, &QCoreApplication::quit);
    QApplication::exec();
    note_clean_exit();
    return 0;
}

bool GuiApp::startup_check() {
    if (platform_id() == "darwin" && !accessibility_gate(deps_.accessibility, *deps_.boxes, window_)) return false;
    const KeyCheckResult check = key_self_check(deps_.key_injector);
    selftest_ok_ = check.passed;
    if (!check.passed) {
        log_error("开机自检失败: " + check.explanation);
        deps_.boxes->show(window_, {BoxKind::Error, QString::fromUtf8(APP_NAME),
                                    QStringLiteral("开机自检失败：\n%1").arg(QString::fromStdString(check.explanation))});
    } else {
        log_info("按键自检: " + check.explanation);
        append_log(QString::fromStdString(check.explanation));
    }
    return true;
}

CompactPanel* GuiApp::panel() const {
    return panel_ && panel_->is_open() ? panel_.data() : nullptr;
}

void GuiApp::append_log(const QString& text) { window_->txt_log()->append_entry(text); }

void GuiApp::set_conn(const QString& text, const QString& colour) {
    window_->lbl_conn()->setText(text);
    set_text_colour(window_->lbl_conn(), colour);
    update_panel();
}

void GuiApp::on_close() {
    log_info("用户关闭窗口，退出");
    note_clean_exit();
    updater_->stop();
    if (auto engine = this->engine()) engine->disconnect();
}

}  // namespace velanto
