#pragma once
// GuiApp: the window controller, a view of the agent's session. It turns the session's events
// into what the window and the compact panel show, and clicks into session calls; what the agent
// decides (settings, joins, actions, the target program, the waiting commands, the safety rule,
// updates) is the session's. It also owns the start-up checks and the confirmations an update
// asks of the user. Every method runs on the UI thread unless it says otherwise.

#include <QPointer>
#include <QTimer>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/session/agent_session.h"
#include "agent/updater/orchestrator.h"
#include "agent/updater/state/state.h"
#include "gui/controls/compact_panel.h"
#include "gui/controls/message_boxes.h"
#include "gui/startup/startup_checks.h"
#include "gui/style/constants.h"
#include "gui/window/main_window.h"
#include "gui/window/settings_dialog.h"

namespace velanto {

// What tests replace; every empty member takes the real part.
struct GuiDeps {
    std::shared_ptr<MessageBoxes> boxes;
    std::function<double()> now;
    // The session's parts: key sender, foreground, the engine's preparation, the updater's options
    // (the program passes its installer there, gui_main).
    SessionDeps session;
    // The start-up checks' system parts: empty members take the system's.
    AccessibilityOps accessibility;
    InjectorFactory key_injector;
    int health_confirm_ms = HEALTH_CONFIRM_S * 1000;
    // Installs a downloaded package without asking (the update rehearsal; never the program's
    // default, see gui_main).
    bool install_unasked = false;
};

class GuiApp {
public:
    // Sets up the log file, loads the settings into a new session, builds the window (standard
    // error silenced meanwhile), applies and saves the keep-on-top choice and arms the event pump.
    explicit GuiApp(GuiDeps deps = {});
    ~GuiApp();
    GuiApp(const GuiApp&) = delete;
    GuiApp& operator=(const GuiApp&) = delete;

    // Starts the updater, runs the start-up checks, arms the health confirmation, renews the
    // autostart entry (while its switch is on), shows the window (minimised beside the compact
    // panel when that switch is on), joins the saved room (when that switch is on) and runs the
    // event loop until the window has been destroyed; 0 then. 1 when the
    // user gave up the macOS permission gate: the clean exit is recorded, the window destroyed
    // and the log flushed, and the caller ends the process.
    int run();

    MainWindow* window() const { return window_; }
    // Null while the settings dialog is closed.
    SettingsDialog* settings_dialog() const { return settings_dialog_; }
    // Null when the panel is closed.
    CompactPanel* panel() const;
    AgentSession& session() { return *session_; }
    bool ready() const { return session_->ready(); }
    const std::filesystem::path& log_path() const { return log_path_; }
    // The session's puts, as handed to every engine and to the updater. Any thread.
    std::function<void(const EngineEvent&)> engine_emit_fn() const { return session_->engine_emit_fn(); }
    std::function<void(const UpdateEvent&)> update_emit_fn() const { return session_->update_emit_fn(); }
    // Any thread.
    std::shared_ptr<AgentEngine> engine() const { return session_->engine(); }
    const PendingCommands& pending() const { return session_->pending(); }
    // How many times the event pump has run.
    std::uint64_t pump_ticks() const { return pump_ticks_; }
    AgentUpdater& updater() { return session_->updater(); }
    // What can be installed, as the window knows it; absent when nothing.
    const std::optional<AgentUpdater::Ready>& update_ready() const { return update_ready_; }
    bool selftest_ok() const { return selftest_ok_; }
    // The server address the drop-down and the custom address show now. Any thread.
    std::string current_server_url() const { return session_->server_url(); }

private:
    void build_ui();
    void connect_window();
    void remember_server_choice();

    // the form's controls (gui_app_form.cpp)
    void join();
    void leave();
    void toggle_ready();
    void apply_comp();
    void toggle_topmost();
    void open_log();
    void open_settings();
    void set_autostart(bool on);
    // At the start: the saved room joined when its switch is on.
    void rejoin_last_room();
    // The run log's lines of a join that went ahead.
    void show_join(const JoinOutcome& outcome);
    bool warn(const QString& text);

    // target program (gui_app_target.cpp): the program in front once a second while joined with
    // a target
    void start_foreground_watch();
    void stop_foreground_watch();
    void show_foreground();

    // shared outputs
    void append_log(const QString& text);
    void set_conn(const QString& text, const QString& colour);

    // event pump and status display (gui_app_events.cpp, the pump's rhythm in gui_app.cpp)
    void pump_tick();
    void wake_pump();
    // Handles every waiting event and refreshes the countdown; whether there was an event.
    bool poll_events();
    void handle_event(const EngineEvent& event);
    void update_countdown();
    void open_panel();
    void update_panel();

    // update row and dialogs (gui_app_update.cpp)
    void handle_update_event(const UpdateEvent& event);
    void on_update_available(const UpdateAvailable& event);
    void on_update_failed(const UpdateFailed& event);
    void set_update_label(const QString& text, const char* colour = COLOR_UPDATE_IDLE);
    // Says on the update line that `ready` can be installed.
    void show_update_ready(const AgentUpdater::Ready& ready, bool retry = false);
    void on_update_label_click();
    void confirm_and_apply_update();
    void start_update(const QString& version);  // after the confirmations
    void manual_check_update();
    void manual_rollback();
    void set_update_buttons(bool enabled);
    void confirm_update_health();

    // start-up (gui_app.cpp): false when the user gave up the permission gate
    bool startup_check();

    void on_close();

    GuiDeps deps_;
    std::filesystem::path log_path_;
    std::unique_ptr<AgentSession> session_;
    bool selftest_ok_ = false;
    std::optional<AgentUpdater::Ready> update_ready_;
    std::uint64_t pump_ticks_ = 0;
    QPointer<MainWindow> window_;
    QPointer<QTimer> pump_;  // the window's child
    QPointer<CompactPanel> panel_;
    QPointer<QTimer> foreground_timer_;  // the window's child
    QPointer<SettingsDialog> settings_dialog_;
};

}  // namespace velanto
