#pragma once
// GuiApp: the window controller. Owns for the whole run the settings map, the event queue,
// the current engine with its key sender, the commands counted down, the main window and the
// compact panel. Every method runs on the UI thread unless it says otherwise.

#include <QPointer>
#include <QTimer>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/actions/command_actions.h"
#include "agent/engine/engine.h"
#include "agent/foreground/foreground.h"
#include "agent/json/json.h"
#include "agent/keys/keypresser.h"
#include "agent/updater/orchestrator.h"
#include "agent/updater/state/state.h"
#include "gui/app/event_queue.h"
#include "gui/app/pending.h"
#include "gui/controls/compact_panel.h"
#include "gui/controls/message_boxes.h"
#include "gui/startup/startup_checks.h"
#include "gui/style/constants.h"
#include "gui/window/main_window.h"

namespace velanto {

// What tests replace; every empty member takes the real part.
struct GuiDeps {
    std::shared_ptr<MessageBoxes> boxes;
    // Throws KeySendError where key presses cannot be injected.
    std::function<std::shared_ptr<KeyPresser>()> make_key_sender;
    std::function<double()> now;
    // Runs on each new engine before its thread starts (tests shorten its time limits).
    std::function<void(AgentEngine&)> prepare_engine;
    // What program is in front; absent: this system's.
    std::function<std::shared_ptr<ForegroundApps>()> make_foreground;
    // The updater's options; the program passes its installer here (gui_main).
    UpdaterOptions updater;
    // The start-up checks' system parts: empty members take the system's.
    AccessibilityOps accessibility;
    InjectorFactory key_injector;
    int health_confirm_ms = HEALTH_CONFIRM_S * 1000;
    // Installs a downloaded package without asking (the update rehearsal; never the program's
    // default, see gui_main).
    bool install_unasked = false;
};

// What update threads read of the window. Written on the UI thread; any thread reads it. Shared
// with the updater's callbacks, so an update thread that outlives the window still finds it.
struct WindowShare {
    std::shared_ptr<AgentEngine> engine() const;
    void set_engine(std::shared_ptr<AgentEngine> engine);
    std::string server_url() const;
    void set_server_url(std::string url);

    PendingCommands pending;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<AgentEngine> engine_;
    std::string server_url_;
};

// The room code as a join sends it: trimmed, in upper case.
QString join_room_code(const QString& typed);
// The warning with which a join refuses this room code (as join_room_code gives it), or an
// empty text when the code is accepted. An empty code is refused earlier, with the nickname.
QString room_code_warning(const QString& room);

class GuiApp {
public:
    // Sets up the log file, loads the settings, creates the updater, builds the window
    // (standard error silenced meanwhile), applies and saves the keep-on-top choice and arms the
    // event pump.
    explicit GuiApp(GuiDeps deps = {});
    ~GuiApp();
    GuiApp(const GuiApp&) = delete;
    GuiApp& operator=(const GuiApp&) = delete;

    // Starts the updater, runs the start-up checks, arms the health confirmation, shows the
    // window and runs the event loop until the window has been destroyed; 0 then. 1 when the
    // user gave up the macOS permission gate: the clean exit is recorded, the window destroyed
    // and the log flushed, and the caller ends the process.
    int run();

    MainWindow* window() const { return window_; }
    // Null when the panel is closed.
    CompactPanel* panel() const;
    const Json& cfg() const { return cfg_; }
    bool ready() const { return ready_; }
    const std::filesystem::path& log_path() const { return log_path_; }
    // The queue's puts, as handed to every engine and to the updater. Any thread.
    std::function<void(const EngineEvent&)> engine_emit_fn() const { return EventQueue::engine_put_fn(queue_); }
    std::function<void(const UpdateEvent&)> update_emit_fn() const { return EventQueue::update_put_fn(queue_); }
    // Any thread.
    std::shared_ptr<AgentEngine> engine() const { return share_->engine(); }
    const PendingCommands& pending() const { return share_->pending; }
    // How many times the event pump has run.
    std::uint64_t pump_ticks() const { return pump_ticks_; }
    AgentUpdater& updater() { return *updater_; }
    // What can be installed, as the window knows it; absent when nothing.
    const std::optional<AgentUpdater::Ready>& update_ready() const { return update_ready_; }
    bool selftest_ok() const { return selftest_ok_; }
    // The server address the drop-down and the custom address show now. Any thread (the
    // updater's server_url_fn).
    std::string current_server_url() const { return share_->server_url(); }

private:
    void build_ui();
    void set_engine(std::shared_ptr<AgentEngine> engine) { share_->set_engine(std::move(engine)); }
    void remember_server_choice();

    // form handlers (gui_app_form.cpp)
    void join();
    void leave();
    void toggle_ready();
    void apply_comp();
    void toggle_topmost();
    void open_log();
    void save_cfg();
    void show_ready_look();
    std::shared_ptr<KeyPresser> create_key_sender();
    // the commands' actions (gui_app_actions.cpp)
    void load_actions();
    std::shared_ptr<const CommandActions> prepare_actions();
    void open_action_dialog();
    void set_actions(std::size_t command, const std::vector<Action>& list);
    bool warn(const QString& text);

    // target program (gui_app_target.cpp)
    std::shared_ptr<ForegroundApps> foreground();  // this system's, made on first use; null where none
    QStringList list_programs();
    std::string typed_target() const;
    // From a join: shows the program in front once a second while `target` is set.
    void start_foreground_watch(const std::string& target);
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
    void panel_countdown(const QString& text);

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
    // Update threads, just before the program is replaced: disconnect, flush the log.
    static void before_update_restart(const WindowShare& share);

    // start-up (gui_app.cpp): false when the user gave up the permission gate
    bool startup_check();

    void on_close();

    GuiDeps deps_;
    std::filesystem::path log_path_;
    Json cfg_;
    std::shared_ptr<EventQueue> queue_ = std::make_shared<EventQueue>();
    const std::shared_ptr<WindowShare> share_ = std::make_shared<WindowShare>();
    std::shared_ptr<KeyPresser> key_sender_;
    ActionSettings actions_;
    bool selftest_ok_ = false;
    std::optional<AgentUpdater::Ready> update_ready_;
    std::unique_ptr<AgentUpdater> updater_;
    bool ready_ = false;
    bool told_keys_unavailable_ = false;
    std::uint64_t pump_ticks_ = 0;
    QPointer<MainWindow> window_;
    QPointer<QTimer> pump_;  // the window's child
    QPointer<CompactPanel> panel_;
    std::shared_ptr<ForegroundApps> foreground_;
    std::string watched_target_;  // the target of the joined engine; empty while not joined
    QPointer<QTimer> foreground_timer_;  // the window's child
    QPointer<QWidget> action_dialog_;
};

}  // namespace velanto
