#pragma once
// GuiApp: the window controller. Owns for the whole run the settings map, the event queue,
// the current engine with its key sender, the commands counted down, the main window and the
// compact panel. Every method runs on the UI thread unless it says otherwise.

#include <QPointer>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "agent/engine.h"
#include "agent/keypresser.h"
#include "agent/timeutil.h"
#include "gui/compact_panel.h"
#include "gui/event_queue.h"
#include "gui/main_window.h"
#include "gui/message_boxes.h"
#include "gui/pending.h"

namespace velanto {

// What tests replace; every empty member takes the real part.
struct GuiDeps {
    std::shared_ptr<MessageBoxes> boxes;
    // Throws KeySendError where key presses cannot be injected.
    std::function<std::shared_ptr<KeyPresser>()> make_key_sender;
    std::function<double()> now;
    // Runs on each new engine before its thread starts (tests shorten its time limits).
    std::function<void(AgentEngine&)> prepare_engine;
};

// The room code as a join sends it: trimmed, in upper case.
QString join_room_code(const QString& typed);
// The warning with which a join refuses this room code (as join_room_code gives it), or an
// empty text when the code is accepted. An empty code is refused earlier, with the nickname.
QString room_code_warning(const QString& room);

class GuiApp {
public:
    // Sets up the log file, loads the settings, builds the window (standard error silenced
    // meanwhile), applies and saves the keep-on-top choice and arms the event pump.
    explicit GuiApp(GuiDeps deps = {});
    ~GuiApp();
    GuiApp(const GuiApp&) = delete;
    GuiApp& operator=(const GuiApp&) = delete;

    // Shows the window and runs the event loop until the window has been destroyed.
    void run();

    MainWindow* window() const { return window_; }
    // Null when the panel is closed.
    CompactPanel* panel() const;
    const Json& cfg() const { return cfg_; }
    bool ready() const { return ready_; }
    const std::filesystem::path& log_path() const { return log_path_; }
    // The queue's put, as handed to every engine. Any thread.
    std::function<void(const Json&)> emit_fn() const { return EventQueue::put_fn(queue_); }
    // Any thread.
    std::shared_ptr<AgentEngine> engine() const;
    const PendingCommands& pending() const { return pending_; }
    // How many times the event pump has run.
    std::uint64_t pump_ticks() const { return pump_ticks_; }

private:
    void build_ui();
    void set_engine(std::shared_ptr<AgentEngine> engine);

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
    bool warn(const QString& text);

    // shared outputs
    void append_log(const QString& text);
    void set_conn(const QString& text, const QString& colour);

    // event pump and status display (gui_app_events.cpp)
    void poll_events();
    void handle_event(const Json& record);
    void update_countdown();
    void open_panel();
    void update_panel();
    void panel_countdown(const QString& text);

    void on_close();

    GuiDeps deps_;
    std::filesystem::path log_path_;
    Json cfg_;
    std::shared_ptr<EventQueue> queue_ = std::make_shared<EventQueue>();
    // Written here; read by update threads through engine().
    mutable std::mutex engine_mutex_;
    std::shared_ptr<AgentEngine> engine_;
    std::shared_ptr<KeyPresser> key_sender_;
    PendingCommands pending_;
    bool ready_ = false;
    bool told_keys_unavailable_ = false;
    std::uint64_t pump_ticks_ = 0;
    QPointer<MainWindow> window_;
    QPointer<CompactPanel> panel_;
};

}  // namespace velanto
