#pragma once
// AgentEngine: one membership in one room. It connects, joins, keeps the clock estimate fed,
// sends heartbeats, fires commands at their moment and reconnects with back-off, reporting
// everything through typed events. It knows nothing of the window.

#include <QtGlobal>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/clock/clocksync.h"
#include "agent/clock/scheduler.h"
#include "agent/engine/engine_events.h"
#include "agent/foreground/foreground.h"
#include "agent/foreground/target_check.h"
#include "agent/json/json.h"
#include "agent/actions/command_actions.h"
#include "agent/keys/keypresser.h"
#include "agent/net/server_address.h"
#include "agent/protocol.h"
#include "agent/realtime/joined_hold.h"
#include "agent/realtime/priority.h"
#include "agent/system/mailbox.h"

class QEventLoop;

namespace velanto {

class AwakeCpus;

// Largest text message the engine accepts; a pushed manifest may be up to 1 MiB.
inline constexpr qint64 MAX_INCOMING_MESSAGE_BYTES = 2 * 1024 * 1024;
// What a server can make the engine hold: a real controller sends a handful of commands with
// 36-character ids. Each waiting command holds a thread.
inline constexpr std::size_t MAX_COMMAND_ID_BYTES = 128;
inline constexpr std::size_t MAX_PENDING_FIRES = 32;
// How far ahead a command may fire. A show cue comes seconds to minutes ahead; a day still
// takes a show start set the evening before. A command held longer would keep the update
// check waiting for a safe window and hold a place among the waiting commands for as long.
inline constexpr double HOUR_MS = 3600.0 * 1000;
inline constexpr double COMMAND_HORIZON_MS = 24 * HOUR_MS;
inline constexpr long long COMMAND_HORIZON_HOURS = static_cast<long long>(COMMAND_HORIZON_MS / HOUR_MS);
static_assert(COMMAND_HORIZON_HOURS * HOUR_MS == COMMAND_HORIZON_MS, "its refusal names it in whole hours");
// After a press the fire thread steps aside this long before its receipt, event and log line:
// on a machine of few cores they would take a processor from the display server and the player
// just when these must deliver the key.
inline constexpr double PRESS_SETTLE_MS = 2;
// How long a note action's note sounds: its note off follows the moment by this much.
inline constexpr double NOTE_HOLD_MS = 100;
// With a target program, it is brought forward this long before the moment (after the last
// beep), so that the window manager and the program have settled before the last look.
inline constexpr double BRING_FORWARD_LEAD_MS = 1000;
// A suspend longer than this while a command waited shows in its receipt. Windows counts the
// time asleep in timer ticks of ~16 ms.
inline constexpr double SLEEP_NOTICE_MS = 100;

// Why a command does not fire: the "fire_skipped" reason and the refused receipt's detail.
inline constexpr char REASON_CLOCK_UNSYNCED[] = "时钟未同步";
inline constexpr char REASON_LEFT_ROOM[] = "已离开房间，不再执行新指令";
inline constexpr char REASON_NO_FIRE_THREAD[] = "无法启动触发线程";
inline const std::string REASON_BEYOND_HORIZON =
    "指令触发时间在 " + std::to_string(COMMAND_HORIZON_HOURS) + " 小时之后，已拒绝";
inline constexpr char REASON_BAD_MOMENT[] = "指令触发时间无效，已拒绝";
// A receipt's detail: the last look at the front ended after the moment.
inline constexpr char REASON_LOOK_TOO_LONG[] = "确认前台程序用时过长，到点时仍未完成，未按键";

// Every time limit of a session. The defaults are the real ones; tests shorten them.
struct EngineTimings {
    int open_timeout_ms = 10000;
    int join_timeout_ms = 10000;
    int ping_interval_ms = 10000;
    int pong_timeout_ms = 20000;
    int heartbeat_interval_ms = HEARTBEAT_INTERVAL_S * 1000;
    int dense_sync_samples = DENSE_SYNC_SAMPLES;
    int dense_sync_interval_ms = DENSE_SYNC_INTERVAL_MS;
    int maintain_sync_interval_ms = MAINTAIN_SYNC_INTERVAL_S * 1000;
    int maintain_sync_burst = MAINTAIN_SYNC_BURST;
    int warmup_sync_rounds = WARMUP_SYNC_ROUNDS;
    int warmup_sync_interval_ms = WARMUP_SYNC_INTERVAL_S * 1000;
    int loose_sync_interval_ms = LOOSE_SYNC_INTERVAL_MS;
    int loose_round_ms = LOOSE_ROUND_MS;
    int backoff_unit_ms = 1000;  // the length of one second of the back-off table
    ClockLine::Params clock_line;
};

class AgentEngine : public std::enable_shared_from_this<AgentEngine> {
public:
    using EventCallback = std::function<void(const EngineEvent&)>;
    using BeepFn = std::function<void()>;

    struct Options {
        ServerAddress server_url;
        std::string room_code;
        std::string nickname;
        std::optional<std::string> password;
        std::optional<std::string> room_name;  // non-empty: ask the server to create the room
        std::shared_ptr<KeyPresser> key_sender;
        // What each command does at its moment; absent: every command presses Space.
        std::shared_ptr<const CommandActions> actions;
        EventCallback on_event;  // called on the engine thread and on fire threads
        BeepFn beep_fn;          // absent: no countdown beeps
        double compensation_ms = 0;
        // Raises fire threads for their final stretch; absent: the system's.
        std::shared_ptr<PriorityBooster> booster;
        // Holds the machine awake from join to leave; absent: the system's.
        std::shared_ptr<HoldKeeper> hold;
        // The program the keys are meant for: brought forward before each moment, and no key is
        // pressed while another is in front. Empty: keys go to whatever is in front.
        std::string target_app;
        // Given: a last look before every press, which refuses keys the system would drop
        // (FrontWindow::unreachable). Absent: keys go unchecked, and a target refuses them.
        std::shared_ptr<ForegroundApps> foreground;
        // Set where a key reaches only a program that `foreground` can see in front (a Wayland
        // session, whose native programs XTest cannot reach): without a target, keys go only
        // when such a program is in front, and are refused with this text otherwise.
        std::optional<std::string> keys_need_front;
    };

    // Fire threads keep the engine alive, so it is always shared.
    static std::shared_ptr<AgentEngine> create(Options options);
    ~AgentEngine();

    // Engine thread: runs the reconnection loop on a fresh event loop until the engine stops.
    void run();

    // Any thread; each returns at once and never fails.
    void set_ready(bool ready);
    void set_compensation(std::int64_t ms);
    void stop();
    void disconnect();

    // Any thread.
    bool connected() const { return connected_.load(); }
    bool ready() const { return ready_.load(); }
    double compensation_ms() const { return compensation_ms_.load(); }
    double lead_ms() const { return lead_ms_.load(); }
    bool has_pending_fires() const;
    const std::string& server_url() const { return server_url_; }
    const std::string& room_code() const { return room_code_; }
    const std::string& nickname() const { return nickname_; }
    const ClockSync& clock() const { return clock_; }

    // Engine thread (the session calls these; the fuzz targets too, without a connection).
    // The reply to "agent.join": the failure text, or nothing when the room was joined.
    std::optional<std::string> handle_join_reply(const std::string& text);
    // One message of a joined session: the failure text when it ends the session.
    std::optional<std::string> handle_message(const std::string& text);
    ClockSync& clock() { return clock_; }

    // Before run(): shortened limits for tests.
    void set_timings_for_test(const EngineTimings& timings) {
        timings_ = timings;
        clock_.set_line_params(timings.clock_line);
    }

private:
    class Session;
    friend class Session;
    friend struct EngineTestAccess;
    explicit AgentEngine(Options options);

    // reconnection loop (engine thread)
    void start_attempt();
    // Looks the actions' OSC hosts up again on a thread of its own; new problems become events.
    void look_up_destinations();
    void on_session_end(bool orderly, const std::string& failure);
    QEventLoop* loop_ = nullptr;
    std::unique_ptr<Session> session_;
    int failures_ = 0;

    // An exception that escapes a task of the engine thread ends the run as a failure instead
    // of the process.
    void guarded(const std::function<void()>& task) noexcept;
    void fail_run() noexcept;  // inside a catch block
    std::optional<std::string> run_failure_;

    // join state (engine thread)
    Json join_msg() const;
    void on_joined(const Json& reply);
    std::optional<std::string> token_;
    bool auto_create_;

    // sending
    Json heartbeat_msg() const;
    void send_threadsafe(const Json& msg);
    void send_now(const std::string& text);  // engine thread

    // commands
    void dispatch(const Json& msg);  // engine thread; throws on a non-object
    void schedule_fire(const Json& msg);
    void refuse_command(const std::string& id, const std::string& reason);
    // One command on its way to the key press, as its fire thread holds it.
    struct Firing {
        std::string id;
        std::optional<std::string> command;
        double at;          // the server's moment
        double local_fire;  // the same moment on our clock
        OffsetLine line;    // the offset line of the scheduling
        double asleep_at;   // asleep_ms() at the scheduling
        std::shared_ptr<CancelFlag> flag;
        const PreparedList* actions;  // the command's, owned by actions_
    };
    // What the final stretch measured of one press.
    struct Press {
        WaitResult waited;
        std::vector<ActionFailure> failures;  // of the actions, in the order they ran
        std::optional<TargetCheck> target;  // the look before the final stretch, with a target
        double press_end = 0;
        bool boosted = false;
        int awake_cpus = 0;
    };
    void fire_worker(const Firing& firing);
    // After the last beep: brings the target forward unless it is in front. False when cancelled.
    bool bring_target_forward_before(const Firing& firing, ForwardAttempt& forward);
    // The raised final stretch: the last wait and the press, unless `target` refuses the keys.
    // Nothing when cancelled.
    std::optional<Press> press_at_moment(const Firing& firing, std::optional<AwakeCpus>& awake,
                                         std::optional<TargetCheck> target);
    // The receipt to the server and the "command_fired" event.
    void report_press(const Firing& firing, const Press& press, double sleep_end);
    // The note offs of the command's notes, NOTE_HOLD_MS after its moment.
    void release_notes_after_hold(const Firing& firing);
    // The reason a new command cannot be stored, or nothing when it was stored.
    std::optional<std::string> store_pending(const std::string& id, std::shared_ptr<CancelFlag> flag);
    void remove_pending(const CancelFlag* flag);  // a worker removes only its own entry
    bool cancel_pending(const std::string& id);   // reaches every firing of the id

    // Starts a detached fire thread; throws when the system cannot start one. Tests replace it.
    using ThreadStarter = std::function<void(std::function<void()>)>;
    ThreadStarter start_thread_;

    // events and their log lines
    void emit_event(const EngineEvent& event);
    void log_event(const EngineEvent& event) const;
    void log_startup() const;

    const std::string server_url_;
    const std::string room_code_;
    const std::string nickname_;
    const std::string password_;
    const std::string room_name_;
    const std::shared_ptr<KeyPresser> key_sender_;
    const std::shared_ptr<const CommandActions> actions_;
    const EventCallback on_event_;
    const BeepFn beep_fn_;
    const std::shared_ptr<PriorityBooster> booster_;
    const std::shared_ptr<HoldKeeper> hold_;
    const std::string target_app_;
    const std::optional<std::string> keys_need_front_;
    const std::shared_ptr<ForegroundApps> foreground_;  // set: a look before every key press
    EngineTimings timings_;
    ClockSync clock_;

    std::atomic<double> compensation_ms_;
    std::atomic<double> lead_ms_{DEFAULT_LEAD_MS};
    std::atomic<bool> ready_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> stopped_{false};

    // Posts from other threads go here; null before run() and after it has ended, so a post
    // then is dropped.
    void post(std::function<void()> task);
    std::mutex mailbox_mutex_;
    Mailbox* mailbox_ = nullptr;

    // Commands waiting to fire, in the order stored; a repeated id has one entry per firing.
    struct PendingFire {
        std::string id;
        std::shared_ptr<CancelFlag> flag;
    };
    mutable std::mutex pending_mutex_;
    std::vector<PendingFire> pending_fires_;
};

// Starts run() on a new thread named "engine"; the caller joins or detaches it.
std::thread start_engine_thread(std::shared_ptr<AgentEngine> engine);

}  // namespace velanto
