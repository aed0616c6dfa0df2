/*
 * Runs a WebSocket room server on a thread of its own and lets other threads steer it. The worker
 * owns the sockets and is reached through its mailbox, while shared state sits behind mutex_. A
 * message goes from its socket, through a possible slow-link hold, to handle(), which records it
 * and may return a reply that goes back the same way. Methods ending in _locked expect mutex_ to
 * be held; log lines and observers run after it is released. Calls that wait for the server thread
 * must be made without that lock.
 */
#include "roomserver/roomserver.h"

#include <QEventLoop>
#include <QTcpSocket>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketServer>

#include <chrono>
#include <stdexcept>

#include "agent/protocol.h"
#include "agent/system/mailbox.h"
#include "roomserver/agent_text.h"
#include "roomserver/roomserver_http.h"
#include "roomserver/roomserver_text.h"

namespace velanto::roomserver {

using detail::bool_of;
using detail::kept_text;
using detail::num_of;
using detail::str_of;

namespace {
// Agents send a few hundred bytes (a join with its names, a heartbeat, a receipt with its
// detail); a pushed manifest travels the other way. Above the bound the WebSocket layer closes
// the connection before the server reads or parses anything: a megabyte parsed on the server
// thread would hold up every agent's clock answer for tens of milliseconds.
constexpr qint64 MAX_AGENT_MESSAGE_BYTES = 64 * 1024;
}  // namespace

// Owns the sockets; every method runs on the server thread.
class RoomServer::Worker : public QObject {
public:
    explicit Worker(RoomServer& owner) : owner_(owner), mailbox_(new Mailbox(this)) {}
    Mailbox& mailbox() { return *mailbox_; }

    // Returns the bound port; throws when the address cannot be listened on.
    int listen(const Options& options) {
        // This server never listens itself: the front door accepts the connections, is given the
        // TLS setup, and passes sockets in through handleConnection(). Hence the non-secure mode
        // here even when a certificate is set.
        server_ = new QWebSocketServer("velanto-room-server", QWebSocketServer::NonSecureMode, this);
        QObject::connect(server_, &QWebSocketServer::newConnection, this, [this] { accept(); });
        std::optional<QSslConfiguration> tls;
        if (!options.tls_cert.empty() || !options.tls_key.empty())
            tls = detail::server_tls(options.tls_cert, options.tls_key);
        auto* door = new detail::FrontDoor(
            options.updates_dir, options.limits, options.ws_origins, [this](QTcpSocket* socket) { server_->handleConnection(socket); },
            [this](const std::string& line) { owner_.note_http(line); },
            [this](const std::string& path) { return owner_.plan_http(path); }, this);
        if (options.http_side) door->set_other_paths(options.http_side(owner_, this));
        return door->listen(options.host, options.port, tls);
    }

    // Closing may remove a socket from the map at once, so each loop walks a copy.
    void send_text(const QString& text) {
        for (auto& [id, ws] : std::map(sockets_)) send_one(id, ws, text);
    }
    void send_to(const std::vector<int>& ids, const QString& text) {
        // Each id is looked up just before its send, so a connection that has closed, even during
        // this loop, is skipped.
        for (int id : ids)
            if (auto it = sockets_.find(id); it != sockets_.end()) send_one(id, it->second, text);
    }
    // abort() ends the connection without a closing handshake, unlike close_all(), which sends a
    // normal close code. The disconnected handler then does the bookkeeping.
    void drop(const std::vector<int>& ids) {
        for (int id : ids)
            if (auto it = sockets_.find(id); it != sockets_.end()) it->second->abort();
    }
    void close_all() {
        for (auto& [id, ws] : std::map(sockets_)) ws->close(QWebSocketProtocol::CloseCodeNormal, "bye");
    }
    void drop_all() {
        for (auto& [id, ws] : std::map(sockets_)) ws->abort();
    }

private:
    void accept() {
        // Drains the queue until it is empty, so that no connection waits for another signal.
        while (QWebSocket* ws = server_->nextPendingConnection()) {
            ws->setParent(this);
            // Both limits are needed: one bounds a message put together from many frames, the
            // other a single frame.
            ws->setMaxAllowedIncomingMessageSize(MAX_AGENT_MESSAGE_BYTES);
            ws->setMaxAllowedIncomingFrameSize(MAX_AGENT_MESSAGE_BYTES);
            // Ids only count up and are not reused, so a task delayed for a closed connection
            // can't reach a newer one.
            const int id = ++next_id_;
            sockets_[id] = ws;
            owner_.note_event(id, "open", +1);
            QObject::connect(ws, &QWebSocket::textMessageReceived, this,
                             [this, id, ws](const QString& text) { on_text(id, ws, text); });
            QObject::connect(ws, &QWebSocket::disconnected, this, [this, id, ws] {
                owner_.slow_links_.forget(id);
                // Only the erase that really removes the id reports the close, which keeps the
                // open count at one step down per connection.
                if (sockets_.erase(id)) owner_.note_event(id, "close", -1);
                // Deleted later, not here, because the signal can fire inside a call on this very
                // socket, and a loop over a copy of the map may still hold the pointer.
                ws->deleteLater();
            });
        }
    }

    // Runs `task` on this thread after a slow link's hold, or now on a plain one.
    void through_link(int id, SlowLinks::Way way, std::function<void()> task) {
        const auto hold = owner_.slow_links_.hold(id, owner_.nickname_of(id), way);
        if (!hold) return task();
        owner_.delay_line_->at(*hold, [this, id, way, task = std::move(task)] {
            mailbox_->post([this, id, way, task] {
                owner_.slow_links_.release(id, way);
                if (sockets_.count(id)) task();
            });
        });
    }
    void send_one(int id, QWebSocket* ws, const QString& text) {
        through_link(id, SlowLinks::Way::out, [ws, text] { ws->sendTextMessage(text); });
    }

    void on_text(int id, QWebSocket* ws, const QString& text) {
        through_link(id, SlowLinks::Way::in, [this, id, ws, text] { take(id, ws, text); });
    }

    void take(int id, QWebSocket* ws, const QString& text) {
        // Starts after any inbound hold, so the recorded answer time covers the server's own work
        // and not the simulated link.
        const auto arrived = std::chrono::steady_clock::now();
        const std::optional<Json> reply = owner_.take_text(id, text.toStdString());
        if (!reply) return;
        const QString answer = QString::fromStdString(reply->dump());
        // Only a clock answer on a link that isn't slow takes the direct path below. On a slow
        // link it must go through send_one() like other replies, or it would escape the hold.
        if (str_of(*reply, "type") != CLOCK_SYNC_RES ||
            owner_.slow_links_.slow(id, owner_.nickname_of(id), SlowLinks::Way::out))
            return send_one(id, ws, answer);
        ws->sendTextMessage(answer);
        // Out now, not after the rest of this pass of the event loop: the agent times the trip.
        ws->flush();
        owner_.answer_times_.record(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - arrived).count());
    }

    RoomServer& owner_;
    Mailbox* mailbox_;  // child: moves to the server thread with the worker
    QWebSocketServer* server_ = nullptr;
    std::map<int, QWebSocket*> sockets_;
    int next_id_ = 0;
};

RoomServer::RoomServer() : RoomServer(Options{}) {}

// Returns only once the server thread is listening or has failed. The lambda uses this function's
// locals by reference, so it must not touch them after the block that sets `ready`.
RoomServer::RoomServer(Options options) : options_(std::move(options)) {
    // Everything the server thread owns is built on it and published through our own lock.
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    std::string failure;
    thread_ = std::thread([&, this] {
        server_thread_ = std::this_thread::get_id();  // published with the rest below
        QEventLoop loop;
        Worker worker(*this);
        int port = 0;
        std::string error;
        try {
            port = worker.listen(options_);
        } catch (const std::exception& e) {
            error = e.what();
        }
        {
            std::lock_guard lock(m);
            // The worker and the loop live on the server thread's stack, so both pointers are
            // valid only while that thread's loop runs.
            worker_ = &worker;
            loop_ = &loop;
            port_ = port;
            failure = error;
            ready = true;
            cv.notify_all();  // under the lock: the waiter's cv dies as soon as it wakes
        }
        if (error.empty()) loop.exec();
    });
    std::unique_lock lock(m);
    // The predicate covers a spurious wake-up and a thread that was ready before the wait began.
    cv.wait(lock, [&] { return ready; });
    // When a constructor throws, its destructor does not run, so the thread has to be joined here;
    // destroying a joinable std::thread ends the program.
    if (!failure.empty()) {
        lock.unlock();
        thread_.join();
        throw std::runtime_error(failure);
    }
}

// The order matters: a frozen server thread would never reach the posted quit, so thaw() comes
// before it, and the join comes last. It must not run on the server thread, which can't join
// itself.
RoomServer::~RoomServer() {
    delay_line_->close();  // no held answer reaches the worker while it goes away
    thaw();
    worker_->mailbox().post([this] { loop_->quit(); });
    thread_.join();
}

// Blocks the caller until `fn` has run on the server thread, and so also for as long as that
// thread is frozen. Don't call it with mutex_ held: the worker takes that lock to look up
// nicknames and note events, and both threads would wait forever.
void RoomServer::run_on_server(const std::function<void()>& fn) {
    // The operator's page calls the controller from the server thread itself.
    if (std::this_thread::get_id() == server_thread_) return fn();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    worker_->mailbox().post([&] {
        fn();
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

std::string RoomServer::http_url() const {
    std::string host = options_.host;
    if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const bool tls = !options_.tls_cert.empty() || !options_.tls_key.empty();
    return (tls ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

// Replaces a room that has the same code. No last-use time is stored, so a room added only here
// does not count towards the room limit and is not cleared when empty.
void RoomServer::add_room(const std::string& code, Room room) {
    std::lock_guard lock(mutex_);
    rooms_[code] = std::move(room);
    ++revision_;
}

void RoomServer::set_clock_offset_ms(double offset) {
    std::lock_guard lock(mutex_);
    clock_offset_ms_ = offset;
}

// Banks the drift gathered at the old rate before the new one starts, so the clock changes speed
// without a jump. At 100 ppm, 10,000 ms add 1 ms to the run-up.
void RoomServer::set_clock_drift_ppm(double ppm) {
    std::lock_guard lock(mutex_);
    const double now = now_ms();
    drift_run_up_ms_ += clock_drift_ppm_ * 1e-6 * (now - drift_since_ms_);
    drift_since_ms_ = now;
    clock_drift_ppm_ = ppm;
}

void RoomServer::set_clock_jitter_ms(double mean_ms) {
    std::lock_guard lock(mutex_);
    // Zero turns the jitter off; the mean is later used as a divisor, so it must not be zero or
    // negative there.
    clock_jitter_ms_ = mean_ms > 0 ? mean_ms : 0;
}

void RoomServer::set_clock_stamp_delay_ms(double delay_ms) {
    std::lock_guard lock(mutex_);
    clock_stamp_delay_ms_ = delay_ms > 0 ? delay_ms : 0;
}

// Returns the answer when no delay is configured; otherwise hands it to the delay line and returns
// none, so the caller sends nothing itself. The stamp is put in before the wait, which makes the
// extra delay look like travel time to the agent.
std::optional<Json> RoomServer::answer_clock_locked(int conn, const Json& id, double stamp) {
    const ClockView* view = clock_view_locked(conn);
    Json answer{{"type", CLOCK_SYNC_RES}, {"id", id}, {"ts", view ? view->seen(stamp) : stamp}};
    if (clock_jitter_ms_ <= 0 && clock_stamp_delay_ms_ <= 0 && clock_jitter_out_ms_ <= 0) return answer;
    // The distribution takes a rate, hence the inverse: a mean of 5 ms is a rate of 0.2.
    const double delay =
        clock_jitter_ms_ > 0 ? std::exponential_distribution<double>(1 / clock_jitter_ms_)(jitter_rng_) : 0;
    delay_line_->after(delay, [this, conn, text = QString::fromStdString(answer.dump())] {
        worker_->mailbox().post([this, conn, text] { worker_->send_to({conn}, text); });
    });
    return std::nullopt;
}

// Local time plus the set offset, the banked drift and the drift since the last rate change. With
// an offset of 50, 1 ms banked and 200 ppm for 5000 ms, the result is 52 ms ahead of local time.
double RoomServer::server_clock_locked(double local_ms) const {
    return local_ms + clock_offset_ms_ + drift_run_up_ms_ +
           clock_drift_ppm_ * 1e-6 * (local_ms - drift_since_ms_);
}

void RoomServer::set_lead_ms(std::optional<double> lead) {
    std::lock_guard lock(mutex_);
    lead_ms_ = lead;
}

void RoomServer::set_answer_clock(bool on) {
    std::lock_guard lock(mutex_);
    answer_clock_ = on;
}

void RoomServer::set_line_sink(LineSink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

void RoomServer::set_observer(Observer observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

// Replaces what is left of an earlier script. Each join uses up one entry ahead of the normal
// checks, and a null entry leaves that join unanswered.
void RoomServer::script_join_replies(std::vector<Json> replies) {
    std::lock_guard lock(mutex_);
    join_script_.assign(replies.begin(), replies.end());
}

void RoomServer::script_http(const std::string& path, std::vector<HttpScript> answers) {
    std::lock_guard lock(mutex_);
    http_scripts_[path].assign(answers.begin(), answers.end());
}

int RoomServer::http_requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = http_counts_.find(path);
    return it == http_counts_.end() ? 0 : it->second;
}

// Counts the request even when nothing is scripted. The last answer stays in place and repeats: a
// script of A and B yields A, B, B and so on. None means there is no scripted answer.
std::optional<HttpScript> RoomServer::plan_http(const std::string& path) {
    std::lock_guard lock(mutex_);
    ++http_counts_[path];
    auto it = http_scripts_.find(path);
    if (it == http_scripts_.end() || it->second.empty()) return std::nullopt;
    HttpScript next = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return next;
}

double RoomServer::server_now_ms() const { return server_ms_at(now_ms()); }

// Takes mutex_ itself; code that already holds it uses server_clock_locked() instead.
double RoomServer::server_ms_at(double local_ms) const {
    std::lock_guard lock(mutex_);
    return server_clock_locked(local_ms);
}

double RoomServer::lead_ms() const {
    std::lock_guard lock(mutex_);
    return lead_ms_.value_or(DEFAULT_LEAD_MS);
}

void RoomServer::send_json(const Json& msg) { send_text(msg.dump()); }

void RoomServer::send_text(const std::string& text) {
    const QString q = QString::fromStdString(text);
    run_on_server([this, q] { worker_->send_text(q); });
}

void RoomServer::send_to(const std::vector<int>& conns, const Json& msg) {
    const QString q = QString::fromStdString(msg.dump());
    run_on_server([this, conns, q] { worker_->send_to(conns, q); });
}

void RoomServer::close_all() {
    run_on_server([this] { worker_->close_all(); });
}

void RoomServer::drop_all() {
    run_on_server([this] { worker_->drop_all(); });
}

// Returns without waiting for the thread to park, so work already in the mailbox may still run
// first.
void RoomServer::freeze() {
    {
        std::lock_guard lock(mutex_);
        frozen_ = true;
    }
    // Park the server thread until thaw(); nothing is read meanwhile, pings included.
    worker_->mailbox().post([this] {
        std::unique_lock lock(mutex_);
        // The wait gives up mutex_, so other threads can still read state and thaw() can clear the
        // flag. If thaw() came before this task ran, it doesn't park at all.
        freeze_cv_.wait(lock, [this] { return !frozen_; });
    });
}

void RoomServer::thaw() {
    {
        std::lock_guard lock(mutex_);
        frozen_ = false;
    }
    freeze_cv_.notify_all();
}

void RoomServer::freeze_for(double ms) {
    {
        std::lock_guard lock(mutex_);
        frozen_ = true;
    }
    // The deadline counts from the call, so time spent waiting in the mailbox shortens the freeze.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double, std::milli>(ms));
    worker_->mailbox().post([this, until] {
        std::unique_lock lock(mutex_);
        freeze_cv_.wait_until(lock, until, [this] { return !frozen_; });
        // After a timeout nobody has cleared the flag, so it is done here.
        frozen_ = false;
    });
}

// A nickname may be shared, so every matching connection is dropped; the result is the number
// found. The lock is released first, because dropping a socket leads to note_event(), which takes
// it.
int RoomServer::drop_agent(const std::string& nickname) {
    std::vector<int> conns;
    {
        std::lock_guard lock(mutex_);
        for (auto& [conn, agent] : agents_)
            if (agent.info.nickname == nickname) conns.push_back(conn);
    }
    run_on_server([this, conns] { worker_->drop(conns); });
    return static_cast<int>(conns.size());
}

void RoomServer::set_slow_link(const std::string& nickname, std::optional<SlowLinks::Shape> shape) {
    slow_links_.set(nickname, shape);
}

double RoomServer::exec_command(const std::string& id, const std::string& command, double lead_ms) {
    const double at = server_now_ms() + lead_ms;
    {
        std::lock_guard lock(mutex_);
        // Recorded before it is sent, so that a fast receipt finds its command. The record lists
        // the joined connections, while the send below goes to every open socket.
        record_command_locked(id, command, at, joined_conns_locked());
    }
    send_json(Json{{"type", CMD_EXEC}, {"command_id", id}, {"command", command}, {"at", at}});
    return at;
}

std::vector<Received> RoomServer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<Received> RoomServer::received_of(const std::string& type) const {
    std::vector<Received> out;
    for (auto& r : received())
        if (str_of(r.msg, "type") == type) out.push_back(r);
    return out;
}

std::vector<ServerEvent> RoomServer::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

int RoomServer::open_connections() const {
    std::lock_guard lock(mutex_);
    return open_;
}

// The predicate runs with mutex_ held, so it must not call methods that take the lock. It is
// checked at once and after each notification; the result is its last value, false on timeout.
bool RoomServer::wait_until(
    const std::function<bool(const std::vector<Received>&, const std::vector<ServerEvent>&)>& pred,
    double timeout_s) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s),
                        [&] { return pred(received_, events_); });
}

// Counts the messages still kept, including those from before the call. Old ones are trimmed, so a
// very high `n` may never be reached.
bool RoomServer::wait_for_count(const std::string& type, std::size_t n, double timeout_s) const {
    return wait_until(
        [&](const std::vector<Received>& rs, const std::vector<ServerEvent>&) {
            std::size_t count = 0;
            for (auto& r : rs)
                if (str_of(r.msg, "type") == type) ++count;
            return count >= n;
        },
        timeout_s);
}

void RoomServer::note_event(int conn, const std::string& what, int delta) {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        keep_event_locked(conn, what);
        open_ += delta;
        if (what == "close") {
            tokens_.erase(conn);
            if (auto it = agents_.find(conn); it != agents_.end()) {
                // Marks the moment the room lost this agent, from which its keep time as an empty
                // room runs. It has to precede the erase below, which destroys the room code.
                note_room_used_locked(it->second.info.room_code);
                ++revision_;
                lines.push_back("leave " + it->second.info.nickname + " (room " +
                                it->second.info.room_code + ")");
                agents_.erase(it);
            }
        }
    }
    cv_.notify_all();
    say(lines);
    observe(conn, what, Json());
}

void RoomServer::observe(int conn, const std::string& what, const Json& msg) const {
    Observer observer;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and called outside it, so the observer may call back into the
        // server and can be replaced while it runs.
        observer = observer_;
    }
    if (observer) observer(conn, what, msg);
}

std::string RoomServer::nickname_of(int conn) const {
    std::lock_guard lock(mutex_);
    const auto it = agents_.find(conn);
    return it == agents_.end() ? std::string() : it->second.info.nickname;
}

std::optional<Json> RoomServer::take_text(int conn, const std::string& raw) {
    // Through the guarded reader: copying a value nested without limit overflows the stack.
    return handle(conn, read_json(raw), raw);
}

std::optional<Json> RoomServer::handle(int conn, const JsonRead& read, const std::string& raw) {
    // Text that can't be read goes on as a null value, so it is still kept and reported along with
    // its read status.
    const Json msg = read.ok() ? read.value : Json();
    std::optional<Json> reply;
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        const double now = server_clock_locked(now_ms());
        keep_received_locked(conn, msg, raw, now);
        const std::string type = str_of(msg, "type");
        if (type == AGENT_JOIN) {
            reply = join_reply_locked(msg, now, lines);
            // Links the connection to its token only after an accepted join; a later compensation
            // message is stored under that token.
            if (reply && str_of(*reply, "type") == AGENT_JOINED) tokens_[conn] = str_of(*reply, "token");
            note_join_locked(conn, msg, reply, lines);
        } else if (type == CLOCK_SYNC_REQ && answer_clock_) {
            // With any jitter, the request reaches the delay line's thread before the stamp as
            // its answer leaves from there after it: each way then carries one hand-over between
            // threads, and neither way's least delay is longer than the other's by that alone.
            if (clock_stamp_delay_ms_ > 0 || clock_jitter_out_ms_ > 0 || clock_jitter_ms_ > 0) {
                const double in = clock_jitter_out_ms_ > 0
                    ? std::exponential_distribution<double>(1 / clock_jitter_out_ms_)(jitter_rng_) : 0;
                // Runs on the delay line's thread without our lock, so it takes mutex_ itself and
                // reads the clock only after the wait.
                delay_line_->after(clock_stamp_delay_ms_ + in, [this, conn, id = msg.value("id", Json())] {
                    std::lock_guard lock(mutex_);
                    answer_clock_locked(conn, id, server_clock_locked(now_ms()));
                });
            } else {
                reply = answer_clock_locked(conn, msg.value("id", Json()), now);
            }
        } else {
            if (type == AGENT_SET_COMP) {
                // Later resumes hand back the compensation the agent last reported.
                if (auto it = tokens_.find(conn); it != tokens_.end())
                    hold_comp_locked(it->second, num_of(msg, "compensation_ms").value_or(0.0));
            }
            note_agent_message_locked(conn, type, msg, read.status, lines);
        }
    }
    cv_.notify_all();
    say(lines);
    observe(conn, "message", msg);
    return reply;
}

std::optional<Json> RoomServer::join_reply_locked(const Json& msg, double now,
                                                  std::vector<std::string>& lines) {
    if (!join_script_.empty()) {
        Json scripted = join_script_.front();
        join_script_.pop_front();
        // None means no reply at all, which differs from an error reply.
        if (scripted.is_null()) return std::nullopt;
        return scripted;
    }
    auto error = [](const char* code, const char* message) {
        return Json{{"type", ERROR}, {"code", code}, {"message", message}};
    };
    if (msg.value("proto", Json()) != Json(PROTO_VERSION)) return error(ERR_BAD_PROTO, "协议版本不匹配");
    const std::string code = kept_text(msg, "room_code", detail::MAX_NAME_CHARS);
    const std::string password = kept_text(msg, "password", detail::MAX_SECRET_CHARS);
    auto room = rooms_.find(code);
    if (room == rooms_.end()) {
        if (!bool_of(msg, "auto_create")) return error(ERR_ROOM_NOT_FOUND, "房间不存在");
        // Called before the new room is added, since it may have to remove another to stay within
        // the limit.
        if (!room_space_locked(code)) return error(ERR_ROOM_NOT_FOUND, "房间数已达上限");
        std::string name = kept_text(msg, "room_name", detail::MAX_NAME_CHARS);
        if (name.empty()) name = code;
        // The first joiner's password becomes the room's own, so that join passes the check below
        // and later ones must match it.
        room = rooms_.emplace(code, Room{name, password}).first;
        room_used_ms_[code] = now_ms();
        ++revision_;
        lines.push_back("room " + code + " created (name " + name + ", " +
                        (room->second.password.empty() ? "no password" : "with password") + ")");
    }
    note_room_used_locked(code);
    // A room with an empty password accepts whatever the agent sends.
    if (!room->second.password.empty() && password != room->second.password)
        return error(ERR_BAD_PASSWORD, "密码错误");

    Json reply{{"type", AGENT_JOINED}};
    const std::string offered = str_of(msg, "token");
    bool resumed = false;
    std::string token;
    double comp = num_of(msg, "compensation_ms").value_or(0.0);
    // For a known token the held compensation wins over the one in the join: if 12 is held and the
    // message says 0, the reply says 12. A token pushed out of the bounded store is treated as
    // new.
    if (auto held = held_comp_.find(offered); !offered.empty() && held != held_comp_.end()) {
        resumed = true;
        token = offered;
        comp = held->second;
    } else {
        // Drawn, not counted: a restarted server's counter would hand a token still held by an
        // agent of the old server to a new one, and that agent's resume would take its place.
        token = "tok-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        hold_comp_locked(token, comp);
    }
    reply["token"] = token;
    reply["resumed"] = resumed;
    reply["compensation_ms"] = comp;
    // Sent only when a lead was set explicitly; lead_ms() fills in the default for local callers,
    // but the agent is not told of it.
    if (lead_ms_) reply["lead_ms"] = *lead_ms_;
    // Looked up by the nickname in the message, because handle() calls note_join_locked() for this
    // connection only after the reply is built.
    const ClockView* view = clock_view_locked(str_of(msg, "nickname"));
    reply["server_time"] = view ? view->seen(now) : now;
    return reply;
}

}  // namespace velanto::roomserver
