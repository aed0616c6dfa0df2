#include "gui/app/gui_app.h"

#include <QApplication>
#include <QTimer>

#include "agent/log/logsetup.h"
#include "agent/system/platform.h"
#include "gui/controls/compact_panel.h"
#include "gui/platform/stderr_silence.h"
#include "gui/window/main_window.h"

namespace velanto {

GuiApp::GuiApp(GuiDeps deps) : deps_(std::move(deps)) {
    if (!deps_.boxes) deps_.boxes = std::make_shared<QtMessageBoxes>();
    if (!deps_.now) deps_.now = now_ms;
    if (!deps_.accessibility.trusted) deps_.accessibility = system_accessibility_ops();
    log_path_ = setup_logging();
    // Before the window: the window asks the updater whether a previous version can be restored.
    session_ = std::make_unique<AgentSession>(std::move(deps_.session), SettingsStore::load());
    StderrSilence silence;
    build_ui();
}

GuiApp::~GuiApp() {
    // The window first: its last signals still reach the session.
    delete window_.data();
    session_.reset();
}

void GuiApp::build_ui() {
    const AgentSettings& settings = session_->settings();
    FormValues values;
    values.server_choice = QString::fromStdString(settings.server_preset);
    values.server_custom = QString::fromStdString(settings.server_custom);
    values.room = QString::fromStdString(settings.room);
    values.nickname = QString::fromStdString(settings.nickname);
    values.target_app = QString::fromStdString(settings.target_app);
    values.compensation = QString::number(settings.compensation_ms);
    values.topmost = settings.topmost;
    values.rollback_available = session_->updater().previous_install().has_value();
    window_ = new MainWindow(values);
    connect_window();
    remember_server_choice();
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
    session_->events().set_waker([window = window_.data(), this] {
        QMetaObject::invokeMethod(window, [this] { wake_pump(); }, Qt::QueuedConnection);
    });
    QObject::connect(window_, &QObject::destroyed, [&queue = session_->events()] { queue.set_waker({}); });
    pump_->start(POLL_MS);
}

void GuiApp::connect_window() {
    MainWindow* w = window_;
    window_->set_program_lister([this] {
        QStringList names;
        for (const auto& program : session_->visible_programs()) names << QString::fromStdString(program);
        return names;
    });
    QObject::connect(w, &MainWindow::server_chosen, w, [this] { remember_server_choice(); });
    QObject::connect(w, &MainWindow::server_edited, w, [this] { remember_server_choice(); });
    // Until a join, the target's line follows what is typed.
    QObject::connect(w, &MainWindow::target_edited, w, [this] {
        if (session_->joined_target().empty()) show_foreground();
    });
    QObject::connect(w, &MainWindow::join_clicked, w, [this] { join(); });
    QObject::connect(w, &MainWindow::leave_clicked, w, [this] { leave(); });
    QObject::connect(w, &MainWindow::ready_clicked, w, [this] { toggle_ready(); });
    QObject::connect(w, &MainWindow::apply_comp_clicked, w, [this] { apply_comp(); });
    QObject::connect(w, &MainWindow::topmost_toggled, w, [this] { toggle_topmost(); });
    QObject::connect(w, &MainWindow::open_log_clicked, w, [this] { open_log(); });
    QObject::connect(w, &MainWindow::open_panel_clicked, w, [this] { open_panel(); });
    QObject::connect(w, &MainWindow::settings_clicked, w, [this] { open_settings(); });
    QObject::connect(w, &MainWindow::check_update_clicked, w, [this] { manual_check_update(); });
    QObject::connect(w, &MainWindow::rollback_clicked, w, [this] { manual_rollback(); });
    QObject::connect(w, &MainWindow::update_line_clicked, w, [this] { on_update_label_click(); });
    QObject::connect(w, &MainWindow::close_requested, w, [this] { on_close(); });
}

void GuiApp::pump_tick() {
    const bool took = poll_events();
    // Every 60 ms from the end of a tick while there is work: events coming in, or a command
    // counting down.
    if (took || !session_->pending().empty()) pump_->start(POLL_MS);
}

void GuiApp::wake_pump() {
    if (pump_ && !pump_->isActive()) pump_->start(0);
}

void GuiApp::remember_server_choice() {
    const JoinForm form = window_->form();
    session_->set_server_choice(form.server_choice, form.server_custom);
}

int GuiApp::run() {
    if (!window_) return 0;
    session_->updater().start();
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
    if (const std::string problem = session_->renew_autostart(); !problem.empty())
        append_log(QString::fromStdString(problem));
    if (session_->settings().start_in_panel) {
        // Minimised, not hidden: the task bar still leads back to it, and closing it ends the program.
        window_->showMinimized();
        open_panel();
    } else {
        window_->show();
    }
    rejoin_last_room();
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

void GuiApp::append_log(const QString& text) { window_->append_log(text); }

void GuiApp::set_conn(const QString& text, const QString& colour) {
    window_->set_connection(text, colour);
    update_panel();
}

void GuiApp::on_close() {
    log_info("用户关闭窗口，退出");
    note_clean_exit();
    session_->updater().stop();
    if (auto engine = this->engine()) engine->disconnect();
}

}  // namespace velanto
