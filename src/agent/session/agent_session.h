#pragma once
// AgentSession: the agent's decisions, shared by the window, the probe and the headless agent.
// It owns the settings, the join and the leave with their checks, the commands' actions and the
// target program prepared at each join, the one list of commands waiting to fire, the show's
// safety rule and the updater, to which pushed manifests go straight from the engine. It
// publishes one stream of typed events (events()) and knows nothing of any window.
//
// The thread that made it (the owner: the window's UI thread, the headless agent's main thread)
// calls every method unless one says otherwise.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/autostart/autostart.h"
#include "agent/engine/engine.h"
#include "agent/foreground/foreground.h"
#include "agent/keys/keypresser.h"
#include "agent/session/event_queue.h"
#include "agent/session/join_form.h"
#include "agent/session/pending_commands.h"
#include "agent/session/settings.h"
#include "agent/system/beep.h"
#include "agent/updater/orchestrator.h"

namespace velanto {

// What tests and the programs replace; every empty member takes the real part.
struct SessionDeps {
    // Throws KeySendError where key presses cannot be injected; empty: this system's key sender.
    std::function<std::shared_ptr<KeyPresser>()> make_key_sender;
    // The warning beep handed to each engine; empty: this system's (none on some systems).
    std::function<BeepFn()> make_beep;
    // Runs on each new engine before its thread starts (tests shorten its time limits).
    std::function<void(AgentEngine&)> prepare_engine;
    // What program is in front; empty: this system's.
    std::function<std::shared_ptr<ForegroundApps>()> make_foreground;
    // The updater's options; the program passes its installer here.
    UpdaterOptions updater;
    // Whether a manifest the server pushes goes to the updater (the probe only prints it).
    bool follow_pushed_updates = true;
    // The entry that starts the program with the user's session; empty: this system's.
    std::function<std::unique_ptr<Autostart>()> make_autostart;
};

// What a join did, for the view to show: the warning that refused it (nothing else happened
// then), else the problems found while preparing it and the lines that tell the join.
struct JoinOutcome {
    std::string refusal;
    std::vector<std::string> problems;
    std::vector<std::string> lines;
};

// The program in front, as the target program's line shows it while joined.
struct FrontProgram {
    std::optional<std::string> name;  // empty text when no program can be told; absent on failure
    std::string error;                // why the query failed
};

class AgentSession {
public:
    AgentSession(SessionDeps deps, SettingsStore settings);
    // Stops the updater and leaves the room.
    ~AgentSession();
    AgentSession(const AgentSession&) = delete;
    AgentSession& operator=(const AgentSession&) = delete;

    // ---- events ----
    // Any thread puts (the engines, the fire threads, the updater); the owner takes.
    EventQueue& events();
    // The puts every engine and the updater of this session use. Any thread.
    std::function<void(const EngineEvent&)> engine_emit_fn() const;
    std::function<void(const UpdateEvent&)> update_emit_fn() const;

    // ---- settings ----
    const AgentSettings& settings() const { return settings_.values(); }
    void set_topmost(bool on);
    void set_actions(std::size_t command, const std::vector<Action>& list);
    // Writes (on) or removes (off) the entry that starts this program with the user's session,
    // then stores the switch. The warning when the entry could not be changed: nothing is stored then.
    std::string set_autostart(bool on);
    void set_rejoin_last_room(bool on);
    void set_start_in_panel(bool on);
    // At the window's start, while the switch is on: the entry is written again for the program
    // that runs now, since an update may have moved it. The problem (also logged), empty when none.
    std::string renew_autostart();
    // The server the form names now: what update checks ask, joined or not.
    void set_server_choice(const std::string& choice, const std::string& custom);
    std::string server_url() const;  // any thread

    // ---- the room ----
    // Checks the form, saves it and joins; a refused join changes nothing.
    JoinOutcome join(const JoinForm& form);
    // Joins the room of the saved form (at the start, and the headless agent). The password is
    // never stored: it is given here, or the join goes without one. Nothing new is stored.
    JoinOutcome join_saved(const std::string& password = {});
    // At the window's start: the saved room joined without a password while its switch is on;
    // absent while it is off.
    std::optional<JoinOutcome> rejoin_at_start();
    // Joins with a request checked elsewhere (a command line); saves nothing of it.
    JoinOutcome join(const JoinRequest& request);
    void leave();
    std::shared_ptr<AgentEngine> engine() const;  // any thread; null while not joined
    bool connected() const;                       // any thread
    // Sets readiness and reports it; false (and nothing changes) while not joined.
    bool set_ready(bool ready);
    bool toggle_ready() { return set_ready(!ready_); }
    bool ready() const { return ready_; }
    // Applies (while joined) and stores a compensation; the warning when `ms` is absent.
    std::string apply_compensation(std::optional<std::int64_t> ms);
    const PendingCommands& pending() const;  // any thread

    // ---- the target program ----
    // The target of the current join; empty while not joined or joined without one.
    const std::string& joined_target() const { return joined_target_; }
    // The programs that show a window now; empty where that cannot be told.
    std::vector<std::string> visible_programs();
    FrontProgram front_program();

    // ---- updates ----
    AgentUpdater& updater() { return *updater_; }
    // The safety rule: whether an installation or a rollback may start now. Any thread.
    bool safety_ok() const;

private:
    struct Shared;
    std::shared_ptr<KeyPresser> create_key_sender(std::vector<std::string>& problems);
    std::shared_ptr<ForegroundApps> foreground();
    std::unique_ptr<Autostart> autostart() const;

    SessionDeps deps_;
    SettingsStore settings_;
    // What the engine's and the updater's threads reach; they may outlive the session.
    const std::shared_ptr<Shared> shared_;
    std::shared_ptr<AgentUpdater> updater_;
    std::shared_ptr<ForegroundApps> foreground_;
    std::string joined_target_;
    bool ready_ = false;
    bool told_keys_unavailable_ = false;
};

}  // namespace velanto
