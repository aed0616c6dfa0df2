#pragma once
// A small, real room server: WebSocket at /ws and plain HTTP GET below /update/ on one port,
// rooms with optional passwords, resume tokens, clock answers on a clock that can be shifted,
// and the controller's side (commands, cancels, compensation, update pushes). Tests script it
// (replies to the next joins, silence, orderly closes, dropped connections, a frozen server,
// HTTP faults) and read back everything the agents sent; the developer tool drives it from a
// console. With a certificate and key it serves https:// and wss:// instead, on the same port.
// It runs on a thread of its own, so callers may block.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/clock/timeutil.h"
#include "agent/json/json.h"
#include "agent/net/jsonread.h"
#include "roomserver/answer_times.h"
#include "roomserver/clock_view.h"
#include "roomserver/delay_line.h"
#include "roomserver/http_script.h"
#include "roomserver/server_limits.h"
#include "roomserver/slow_links.h"

class QEventLoop;
class QObject;
class QTcpSocket;

namespace velanto::roomserver {

struct Received {
    int conn = 0;          // connection number, 1 for the first accepted one
    Json msg;              // parsed message (null when the text was not JSON or nested too deep)
    std::string text;      // as it came over the wire
    double server_ms = 0;  // server clock when it arrived
};

struct ServerEvent {
    int conn = 0;
    std::string what;  // "open" or "close"
};

class RoomServer {
public:
    struct Room {
        std::string name;
        std::string password;  // empty: none
    };

    struct Options {
        std::string host = "127.0.0.1";
        int port = 0;                       // 0: any free port
        std::filesystem::path updates_dir;  // served below /update/; empty: nothing is
        // PEM files; both given: every connection is TLS (https:// and wss://).
        std::filesystem::path tls_cert;
        std::filesystem::path tls_key;
        // The HTTP side beside /ws and /update/ (the operator's page): built on the server thread
        // with the server it serves and a parent for its objects; it takes each connection whose
        // request is for another path, its head unread. None: those paths get 404.
        std::function<std::function<void(QTcpSocket*)>(RoomServer&, QObject*)> http_side;
        ServerLimits limits;
        // Origin headers a WebSocket upgrade may carry (agents send none; browsers always do).
        std::vector<std::string> ws_origins;
    };

    // A joined agent as the controller sees it: its join and its last heartbeat.
    struct AgentInfo {
        int conn = 0;
        std::string room_code;
        std::string nickname;
        std::string version;  // build_version of its join
        bool ready = false;
        std::string quality = "none";
        std::optional<double> offset_ms;
        std::optional<double> rtt_ms;
        double compensation_ms = 0;
        std::string pending;  // pending_command of the last heartbeat; empty: none
    };

    // A command as the controller sent it.
    struct SentCommand {
        std::string id;
        std::string command;
        double at = 0;   // server clock, ms
        int agents = 0;  // joined agents it went to
    };

    // An agent's receipt of a sent command; texts from the agent are cut to a line's length.
    struct Receipt {
        int conn = 0;
        std::string agent;  // nickname
        std::string status;
        std::string detail;
        std::optional<double> fired_at;      // server clock, ms
        std::optional<double> deviation_ms;  // fired_at - at
    };

    // A sent command with whom it went to and what came back, for the operator's page and the
    // rehearsal report.
    struct CommandRecord {
        std::string id;
        std::string command;
        double at = 0;       // server clock, ms
        double sent_ms = 0;  // server clock when it was sent
        std::vector<std::string> sent_to;  // nicknames, in join order
        bool cancelled = false;
        std::vector<Receipt> receipts;  // in arrival order, one per connection at most
        std::uint64_t revision = 0;     // the server's revision() when it last changed
    };

    // A room as the operator sees it (never its password).
    struct RoomInfo {
        std::string code;
        std::string name;
        bool has_password = false;
        int agents = 0;
    };

    // Receives one human-readable line per event; called on the server thread and on the
    // thread of a controller call, up to the server's destruction.
    using LineSink = std::function<void(const std::string&)>;
    // Sees every connection's "open" and "close" and every "message" (its parsed text, null
    // when it was not JSON) after the server has handled it; called on the server thread, never
    // under the server's lock. For rehearsals that keep a ledger of their own.
    using Observer = std::function<void(int conn, const std::string& what, const Json& msg)>;

    RoomServer();  // 127.0.0.1, any free port, no updates
    // Throws std::runtime_error when the address cannot be listened on or the TLS files are
    // unusable.
    explicit RoomServer(Options options);
    ~RoomServer();
    RoomServer(const RoomServer&) = delete;
    RoomServer& operator=(const RoomServer&) = delete;

    // ---- set-up (any thread) ----
    int port() const { return port_; }
    // "http://<host>:<port>" ("https://" with TLS), loopback when bound to any address.
    std::string http_url() const;
    void add_room(const std::string& code, Room room);
    void set_clock_offset_ms(double offset);
    // The server's clock runs this many parts per million fast (negative: slow) from now on;
    // it stays continuous when the rate changes.
    void set_clock_drift_ppm(double ppm);
    // Each clock answer is stamped at once and then held back on its way to the agent for an
    // exponentially distributed time of this mean (a jittery venue network's return path);
    // 0: answered at once.
    void set_clock_jitter_ms(double mean_ms);
    // Each clock request waits this long after it arrived before the server reads its clock for
    // the answer, as a server with a busy event loop does; combines with the jitter; 0: at once.
    void set_clock_stamp_delay_ms(double delay_ms);
    // Each clock request is held back on its way in for an exponentially distributed time of
    // this mean before the server reads its clock (a jittery venue network's way out); after any
    // stamp delay, before any jitter back; 0: none.
    void set_clock_jitter_out_ms(double mean_ms);
    // Agents that join with this nickname see the server's clock shifted by `offset_ms` and
    // running `rate_ppm` fast from now on (clock_view.h): their clock answers, the moments of
    // their commands and the server time of their join; the fired_at of their receipts is read
    // back onto the server's clock. A machine of their own, on this one.
    void set_agent_clock(const std::string& nickname, double offset_ms, double rate_ppm);
    void set_lead_ms(std::optional<double> lead);
    void set_answer_clock(bool on);
    void set_line_sink(LineSink sink);
    void set_observer(Observer observer);
    // Replies to the next joins, in order, instead of the room logic; a null Json means
    // "never answer this join".
    void script_join_replies(std::vector<Json> replies);

    // ---- HTTP faults (any thread) ----
    // The answers to the next requests for `path` (as requested, without the query), one
    // script each in order; the last one stays in force. A default HttpScript is the plain
    // answer, so {faulty, HttpScript{}} fails once and then serves normally; an empty list
    // restores the plain answer at once. Any path may be scripted, not only those below /update/.
    void script_http(const std::string& path, std::vector<HttpScript> answers);
    // How many GET or HEAD requests for `path` arrived, scripted or not.
    int http_requests(const std::string& path) const;

    // ---- the server's clock ----
    double server_now_ms() const;
    // The server's clock at a moment of this machine's now_ms() base.
    double server_ms_at(double local_ms) const;
    // The lead the controller's commands use: the one sent in joins, else the default.
    double lead_ms() const;

    // ---- actions (any thread; they run on the server thread) ----
    void send_json(const Json& msg);         // to every open connection
    void send_text(const std::string& text); // raw text, to every open connection
    void close_all();                        // orderly close handshake
    void drop_all();                         // abort without a close frame
    void freeze();                           // stop reading anything (pings included)
    void thaw();
    // Stops reading anything for `ms`, as freeze() and thaw() would (the destructor ends it early).
    void freeze_for(double ms);
    // Aborts the connections of the agents joined with this nickname; returns how many.
    int drop_agent(const std::string& nickname);
    // A slow network on that agent's connections, both ways (slow_links.h); none: plain again.
    void set_slow_link(const std::string& nickname, std::optional<SlowLinks::Shape> shape);
    // Sends "command.exec" to every open connection; returns the command's `at`.
    double exec_command(const std::string& id, const std::string& command, double lead_ms);

    // ---- the controller (any thread) ----
    // "command.exec" with a fresh id and a whole-millisecond `at` to every joined agent.
    SentCommand command_all(const std::string& command, std::optional<double> lead_ms = {});
    // "command.cancel" to every joined agent; `id` may be a unique prefix of a sent command's.
    // Returns the id sent.
    std::string cancel_command(const std::string& id);
    // "comp.update" to the agents with this nickname, held for their resumes; returns how many.
    int set_agent_comp(const std::string& nickname, double ms);
    // "update.available" with <updates>/manifest.json to every joined agent; returns how many.
    // Throws std::runtime_error with the reason when there is no readable manifest object
    // (nesting deeper than MAX_JSON_DEPTH included).
    int push_update();
    std::vector<AgentInfo> agents() const;
    std::vector<RoomInfo> rooms() const;
    // The last commands sent (ServerLimits::max_commands), oldest first.
    std::vector<CommandRecord> commands() const;
    // Those of them that changed after `revision` (a value of revision()), oldest first.
    std::vector<CommandRecord> commands_changed_since(std::uint64_t revision) const;
    const ServerLimits& limits() const { return options_.limits; }
    // Grows whenever what agents(), rooms() or commands() return changes.
    std::uint64_t revision() const;

    // What the server does with a text that connection `conn` sent (any bytes): its answer, if
    // one goes back at once. The server thread calls it for each message; fuzzing calls it
    // directly, on any thread.
    std::optional<Json> take_text(int conn, const std::string& raw);
    // The server's own time over each clock request answered at once, in µs (answer_times.h).
    AnswerTimes& clock_answer_times() { return answer_times_; }

    // ---- observation (any thread) ----
    // The last messages received: a ring of at most MAX_RECEIVED of them and MAX_RECEIVED_BYTES
    // of their texts; a text over MAX_KEPT_MESSAGE_BYTES is kept cut, its message as null.
    static constexpr std::size_t MAX_RECEIVED = 2048;
    // A parsed message takes several times its text's bytes: a megabyte of texts stays tens.
    static constexpr std::size_t MAX_RECEIVED_BYTES = 1024 * 1024;
    static constexpr std::size_t MAX_KEPT_MESSAGE_BYTES = 16 * 1024;
    std::vector<Received> received() const;
    std::vector<Received> received_of(const std::string& type) const;
    std::vector<ServerEvent> events() const;
    int open_connections() const;
    // One line to the line sink, for the HTTP sides' requests.
    void note_http(const std::string& line) const;
    // Waits until pred(received, events) holds; false on time-out.
    bool wait_until(const std::function<bool(const std::vector<Received>&,
                                             const std::vector<ServerEvent>&)>& pred,
                    double timeout_s = 5.0) const;
    // Waits until at least n messages of the given type arrived.
    bool wait_for_count(const std::string& type, std::size_t n, double timeout_s = 5.0) const;

private:
    class Worker;
    struct Agent {
        AgentInfo info;
        std::string token;
    };
    void record_command_locked(const std::string& id, const std::string& command, double at,
                               const std::vector<int>& conns);
    void note_receipt_locked(int conn, const Json& msg, std::string& line);

    void run_on_server(const std::function<void()>& fn);
    void send_to(const std::vector<int>& conns, const Json& msg);
    std::vector<int> joined_conns_locked() const;
    void say(const std::vector<std::string>& lines) const;
    double server_clock_locked(double local_ms) const;
    // The clock view of a joined connection or a nickname; null: the server's own clock.
    const ClockView* clock_view_locked(int conn) const;
    const ClockView* clock_view_locked(const std::string& nickname) const;
    // The answer to a clock request stamped `stamp`: returned when it goes out at once, else
    // handed to the delay line (jitter on the way back, or a stamp taken late off the worker).
    std::optional<Json> answer_clock_locked(int conn, const Json& id, double stamp);
    // Called by the worker on the server thread.
    void note_event(int conn, const std::string& what, int delta);
    void observe(int conn, const std::string& what, const Json& msg) const;
    // The nickname connection `conn` joined with; empty before its join.
    std::string nickname_of(int conn) const;
    std::optional<HttpScript> plan_http(const std::string& path);
    std::optional<Json> handle(int conn, const JsonRead& read, const std::string& raw);
    std::optional<Json> join_reply_locked(const Json& msg, double now, std::vector<std::string>& lines);
    void note_join_locked(int conn, const Json& msg, const std::optional<Json>& reply,
                          std::vector<std::string>& lines);
    void note_agent_message_locked(int conn, const std::string& type, const Json& msg,
                                   JsonRead::Status status, std::vector<std::string>& lines);
    // The bounds of what is kept (room_bounds.cpp).
    void keep_received_locked(int conn, const Json& msg, const std::string& raw, double now);
    void keep_event_locked(int conn, const std::string& what);
    void forget_old_commands_locked();
    void hold_comp_locked(const std::string& token, double comp);
    // Forgets rooms that joins created and that stayed empty too long; false when a new room
    // would exceed ServerLimits::max_rooms even so.
    bool room_space_locked(const std::string& code);
    void note_room_used_locked(const std::string& code);

    Options options_;
    std::thread thread_;
    std::thread::id server_thread_;
    Worker* worker_ = nullptr;  // built and destroyed on thread_
    QEventLoop* loop_ = nullptr;
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Received> received_;
    std::vector<ServerEvent> events_;
    int open_ = 0;
    double clock_offset_ms_ = 0;
    double clock_drift_ppm_ = 0;
    double drift_since_ms_ = now_ms();  // local moment the current rate took effect
    double drift_run_up_ms_ = 0;        // what earlier rates added up to before it
    double clock_jitter_ms_ = 0;
    double clock_stamp_delay_ms_ = 0;
    double clock_jitter_out_ms_ = 0;
    std::map<std::string, ClockView> agent_clocks_;  // nickname -> its view of the clock
    std::mt19937_64 jitter_rng_{std::random_device{}()};
    std::optional<double> lead_ms_ = 3000;
    bool answer_clock_ = true;
    std::deque<Json> join_script_;
    std::map<std::string, Room> rooms_;
    std::size_t received_bytes_ = 0;
    std::map<std::string, double> held_comp_;  // token -> compensation
    std::deque<std::string> held_order_;       // its tokens, oldest first
    std::map<std::string, double> room_used_ms_;  // rooms joins created -> last join or leave
    std::map<int, std::string> tokens_;         // connection -> token it joined with
    std::map<int, Agent> agents_;               // joined connections
    std::map<std::string, CommandRecord> commands_;  // id -> what was sent and its receipts
    std::vector<std::string> command_order_;         // ids in the order sent
    std::uint64_t revision_ = 0;
    LineSink sink_;
    Observer observer_;
    SlowLinks slow_links_;
    std::map<std::string, std::deque<HttpScript>> http_scripts_;  // path -> answers to come
    std::map<std::string, int> http_counts_;                      // path -> requests

    bool frozen_ = false;
    std::condition_variable freeze_cv_;
    AnswerTimes answer_times_;
    std::unique_ptr<DelayLine> delay_line_ = std::make_unique<DelayLine>();  // jittered answers

    friend class Worker;
};

}  // namespace velanto::roomserver
