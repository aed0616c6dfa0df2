#include "gui/gui_app.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>

#include "agent/logsetup.h"
#include "agent/updater/state.h"
#include "gui/compact_panel.h"
#include "gui/main_window.h"
#include "gui/run_log_view.h"
#include "gui/settings.h"
#include "gui/stderr_silence.h"
#include "gui/theme.h"

namespace velanto {

GuiApp::GuiApp(GuiDeps deps) : deps_(std::move(deps)) {
    if (!deps_.boxes) deps_.boxes = std::make_shared<QtMessageBoxes>();
    if (!deps_.now) deps_.now = now_ms;
    log_path_ = setup_logging();
    cfg_ = load_config();
    // The updater is created here, before the window: the window asks it whether a previous
    // version can be restored.
    StderrSilence silence;
    build_ui();
}

GuiApp::~GuiApp() {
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
    values.compensation = QString::number(config_int(cfg_, "compensation", 0));
    values.topmost = config_bool(cfg_, "topmost", false);

    MainWindowHandlers handlers;
    handlers.join = [this] { join(); };
    handlers.leave = [this] { leave(); };
    handlers.toggle_ready = [this] { toggle_ready(); };
    handlers.apply_comp = [this] { apply_comp(); };
    handlers.toggle_topmost = [this] { toggle_topmost(); };
    handlers.open_log = [this] { open_log(); };
    handlers.open_panel = [this] { open_panel(); };
    handlers.close_requested = [this] { on_close(); };
    window_ = new MainWindow(values, std::move(handlers));

    toggle_topmost();

    // The pump dies with the window: records put after that are never handled.
    auto* pump = new QTimer(window_);
    pump->setSingleShot(true);
    QObject::connect(pump, &QTimer::timeout, window_, [this, pump] {
        poll_events();
        pump->start(POLL_MS);  // 60 ms from the end of this tick
    });
    pump->start(POLL_MS);
}

void GuiApp::run() {
    if (!window_) return;
    window_->show();
    // The updater's periodic check starts here; then the start-up checks (the macOS
    // permission gate, the key self-check) and the one-shot health-confirmation timer.
    QObject::connect(window_, &QObject::destroyed, qApp, &QCoreApplication::quit);
    QApplication::exec();
    note_clean_exit();
}

std::shared_ptr<AgentEngine> GuiApp::engine() const {
    std::lock_guard lock(engine_mutex_);
    return engine_;
}

void GuiApp::set_engine(std::shared_ptr<AgentEngine> engine) {
    std::lock_guard lock(engine_mutex_);
    engine_ = std::move(engine);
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
    // Here the updater is stopped.
    if (auto engine = this->engine()) engine->disconnect();
}

}  // namespace velanto
