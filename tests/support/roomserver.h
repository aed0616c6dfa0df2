#pragma once
// A small, real room server on loopback: WebSocket at /ws, rooms with optional passwords,
// resume tokens, clock answers on a clock that can be shifted. Tests script it (replies to the
// next joins, silence, orderly closes, dropped connections, a frozen server) and read back
// everything the agents sent. It runs on a thread of its own, so callers may block.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/timeutil.h"

class QEventLoop;
class QWebSocket;
class QWebSocketServer;

namespace velanto::fixture {

struct Received {
    int conn = 0;          // connection number, 1 for the first accepted one
    Json msg;              // parsed message (null when the text was not JSON)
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

    RoomServer();
    ~RoomServer();
    RoomServer(const RoomServer&) = delete;
    RoomServer& operator=(const RoomServer&) = delete;

    // ---- set-up (any thread) ----
    int port() const { return port_; }
    std::string http_url() const;  // "http://127.0.0.1:<port>"
    void add_room(const std::string& code, Room room);
    void set_clock_offset_ms(double offset);
    void set_lead_ms(std::optional<double> lead);
    void set_answer_clock(bool on);
    // Replies to the next joins, in order, instead of the room logic; a null Json means
    // "never answer this join".
    void script_join_replies(std::vector<Json> replies);

    // ---- the server's clock ----
    double server_now_ms() const;

    // ---- actions (any thread; they run on the server thread) ----
    void send_json(const Json& msg);         // to every open connection
    void send_text(const std::string& text); // raw text, to every open connection
    void close_all();                        // orderly close handshake
    void drop_all();                         // abort without a close frame
    void freeze();                           // stop reading anything (pings included)
    void thaw();
    // Sends "command.exec" to every open connection; returns the command's `at`.
    double exec_command(const std::string& id, const std::string& command, double lead_ms);

    // ---- observation (any thread) ----
    std::vector<Received> received() const;
    std::vector<Received> received_of(const std::string& type) const;
    std::vector<ServerEvent> events() const;
    int open_connections() const;
    // Waits until pred(received, events) holds; false on time-out.
    bool wait_until(const std::function<bool(const std::vector<Received>&,
                                             const std::vector<ServerEvent>&)>& pred,
                    double timeout_s = 5.0) const;
    // Waits until at least n messages of the given type arrived.
    bool wait_for_count(const std::string& type, std::size_t n, double timeout_s = 5.0) const;

private:
    class Worker;
    void run_on_server(const std::function<void()>& fn);
    // Called by the worker on the server thread.
    void note_event(int conn, const std::string& what, int delta);
    std::optional<Json> handle(int conn, const Json& msg, const std::string& raw);
    std::optional<Json> join_reply_locked(const Json& msg, double now);

    std::thread thread_;
    Worker* worker_ = nullptr;  // built and destroyed on thread_
    QEventLoop* loop_ = nullptr;
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Received> received_;
    std::vector<ServerEvent> events_;
    int open_ = 0;
    double clock_offset_ms_ = 0;
    std::optional<double> lead_ms_ = 3000;
    bool answer_clock_ = true;
    std::deque<Json> join_script_;
    std::map<std::string, Room> rooms_;
    std::map<std::string, double> held_comp_;  // token -> compensation
    std::map<int, std::string> tokens_;         // connection -> token it joined with
    int next_token_ = 0;

    bool frozen_ = false;
    std::condition_variable freeze_cv_;

    friend class Worker;
};

}  // namespace velanto::fixture
