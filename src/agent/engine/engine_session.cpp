#include "agent/engine/engine_session.h"

#include <QEventLoop>
#include <QNetworkRequest>
#include <QUrl>

#include "agent/log/logsetup.h"
#include "agent/net/tls.h"

namespace velanto {

namespace {

void single_shot(QTimer& timer, int ms) {
    timer.setSingleShot(true);
    timer.setInterval(ms);
}

}  // namespace

AgentEngine::Session::Session(AgentEngine& engine, const EngineTimings& timings)
    : engine_(engine), timings_(timings) {
    socket_.setMaxAllowedIncomingMessageSize(MAX_INCOMING_MESSAGE_BYTES);
    socket_.setMaxAllowedIncomingFrameSize(MAX_INCOMING_MESSAGE_BYTES);

    single_shot(open_timer_, timings_.open_timeout_ms);
    single_shot(join_timer_, timings_.join_timeout_ms);
    single_shot(pong_timer_, timings_.pong_timeout_ms);
    ping_timer_.setInterval(timings_.ping_interval_ms);
    dense_timer_.setInterval(timings_.dense_sync_interval_ms);
    heartbeat_timer_.setInterval(timings_.heartbeat_interval_ms);
    maintain_timer_.setSingleShot(true);
    round_timer_.setInterval(timings_.dense_sync_interval_ms);
    loose_timer_.setInterval(timings_.loose_sync_interval_ms);

    // Every slot runs guarded: an exception ends the engine's run, never the process.
    connect(&open_timer_, &QTimer::timeout, this, guard([this] { finish(false, "连接服务器超时"); }));
    connect(&join_timer_, &QTimer::timeout, this, guard([this] { finish(false, "等待加入应答超时"); }));
    connect(&pong_timer_, &QTimer::timeout, this,
            guard([this] { finish(false, "服务器心跳超时（未收到 pong）"); }));
    connect(&ping_timer_, &QTimer::timeout, this, guard([this] { send_ping(); }));
    connect(&socket_, &QWebSocket::pong, this, [this] { pong_timer_.stop(); });

    connect(&dense_timer_, &QTimer::timeout, this, guard([this] { dense_tick(); }));
    connect(&heartbeat_timer_, &QTimer::timeout, this, guard([this] { heartbeat_tick(); }));
    connect(&maintain_timer_, &QTimer::timeout, this, guard([this] { maintain_tick(); }));
    connect(&round_timer_, &QTimer::timeout, this, guard([this] { round_tick(); }));
    connect(&loose_timer_, &QTimer::timeout, this, guard([this] { loose_tick(); }));

    connect(&socket_, &QWebSocket::connected, this, guard([this] { on_connected(); }));
    connect(&socket_, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        engine_.guarded([&] { on_text(text); });
    });
    connect(&socket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            guard([this] { on_socket_error(); }));
    connect(&socket_, &QWebSocket::disconnected, this, guard([this] { on_disconnected(); }));
    // Emitted when either side starts the closing handshake: a server's close frame makes the
    // end orderly even when its TCP close then races ours.
    connect(&socket_, &QWebSocket::aboutToClose, this, [this] { close_handshake_ = true; });
}

AgentEngine::Session::~Session() {
    // Nothing may call back into the engine while the socket is torn down.
    socket_.disconnect(this);
    socket_.abort();
}

void AgentEngine::Session::start() {
    const QUrl url(QString::fromStdString(engine_.server_url_));
    if (url.scheme() == "wss") socket_.setSslConfiguration(make_tls_config());
    open_timer_.start();
    socket_.open(QNetworkRequest(url));
}

bool AgentEngine::Session::send(const std::string& text) {
    if (state_ == State::Connecting || state_ == State::Ended ||
        socket_.state() != QAbstractSocket::ConnectedState)
        return false;
    return socket_.sendTextMessage(QString::fromStdString(text)) > 0;
}

void AgentEngine::Session::close_requested() {
    switch (state_) {
        case State::Connecting:
        case State::Joining:
            // Leaving while the connection is still opening or joining: abandon it at once.
            finish(true, {});
            break;
        case State::Joined:
            socket_.close(QWebSocketProtocol::CloseCodeNormal);
            break;
        case State::Ended:
            break;
    }
}

void AgentEngine::Session::on_connected() {
    if (state_ != State::Connecting) return;
    open_timer_.stop();
    state_ = State::Joining;
    ping_timer_.start();
    send(engine_.join_msg().dump(-1, ' ', true, Json::error_handler_t::replace));
    join_timer_.start();
}

void AgentEngine::Session::send_ping() {
    if (!pong_timer_.isActive()) pong_timer_.start();
    socket_.ping();
}

void AgentEngine::Session::on_text(const QString& text) {
    if (state_ == State::Joining) return on_join_reply(text);
    if (state_ != State::Joined) return;
    if (const auto failure = engine_.handle_message(text.toStdString())) finish(false, *failure);
}

void AgentEngine::Session::on_join_reply(const QString& text) {
    join_timer_.stop();
    if (const auto failure = engine_.handle_join_reply(text.toStdString())) return finish(false, *failure);
    state_ = State::Joined;
    start_tasks();
}

void AgentEngine::Session::start_tasks() {
    // Same order as they first run: dense sync, heartbeat, maintenance sync. The first clock
    // request and the first heartbeat leave at once.
    dense_timer_.start();
    dense_tick();
    heartbeat_timer_.start();
    heartbeat_tick();
    maintain_timer_.start(timings_.warmup_sync_rounds > 0 ? timings_.warmup_sync_interval_ms
                                                          : timings_.maintain_sync_interval_ms);
    round_started_ms_ = now_ms();
    loose_timer_.start();
}

// A failed send ends that task only; the receive loop notices a broken connection itself.
void AgentEngine::Session::dense_tick() {
    if (dense_sent_ >= timings_.dense_sync_samples || !send(engine_.clock_.make_request().dump())) {
        dense_timer_.stop();
        return;
    }
    if (++dense_sent_ >= timings_.dense_sync_samples) dense_timer_.stop();
}

void AgentEngine::Session::heartbeat_tick() {
    if (!send(engine_.heartbeat_msg().dump(-1, ' ', true, Json::error_handler_t::replace)))
        heartbeat_timer_.stop();
}

void AgentEngine::Session::maintain_tick() {
    engine_.clock_.start_round();
    round_started_ms_ = now_ms();
    round_left_ = timings_.maintain_sync_burst;
    ++rounds_;
    maintain_timer_.start(rounds_ < timings_.warmup_sync_rounds ? timings_.warmup_sync_interval_ms
                                                                : timings_.maintain_sync_interval_ms);
    round_timer_.start();
    round_tick();
}

void AgentEngine::Session::round_tick() {
    if (round_left_ <= 0 || !send(engine_.clock_.make_request().dump())) {
        round_timer_.stop();
        if (round_left_ > 0) maintain_timer_.stop();  // a failed send ends the task
        return;
    }
    if (--round_left_ <= 0) round_timer_.stop();
}

// Between the bursts, one more answer for the current round while the estimate is loose: with
// delays that scatter, only many answers hold enough near the least delay on each way.
void AgentEngine::Session::loose_tick() {
    if (dense_timer_.isActive() || round_timer_.isActive() || engine_.clock_.tight()) return;
    if (now_ms() - round_started_ms_ >= timings_.loose_round_ms) {
        engine_.clock_.start_round();
        round_started_ms_ = now_ms();
    }
    if (!send(engine_.clock_.make_request().dump())) loose_timer_.stop();
}

void AgentEngine::Session::on_socket_error() {
    if (state_ == State::Ended || close_handshake_) return;
    socket_error_ = socket_.errorString().toStdString();
    if (state_ == State::Connecting) return finish(false, socket_error_);
    // A broken connection is followed by disconnected(); make sure the session ends even when
    // the socket does not say so.
    QTimer::singleShot(0, this, guard([this] {
        if (state_ != State::Ended && socket_.state() == QAbstractSocket::UnconnectedState)
            finish(false, socket_error_);
    }));
}

void AgentEngine::Session::on_disconnected() {
    if (state_ == State::Ended) return;
    if (state_ == State::Joined) {
        // Orderly means a closing handshake that ended normally; Qt itself closes with 1009
        // when a message is over our size cap, and that is a failure.
        const auto code = socket_.closeCode();
        if (close_handshake_ && (code == QWebSocketProtocol::CloseCodeNormal ||
                                 code == QWebSocketProtocol::CloseCodeGoingAway))
            return finish(true, {});
        if (!socket_error_.empty()) return finish(false, socket_error_);
        return finish(false, "连接已关闭（代码 " + std::to_string(static_cast<int>(code)) + "）");
    }
    finish(false, socket_error_.empty() ? "连接在加入前被关闭" : socket_error_);
}

void AgentEngine::Session::finish(bool orderly, const std::string& failure) {
    if (state_ == State::Ended) return;
    const bool was_joined = state_ == State::Joined;
    state_ = State::Ended;
    for (QTimer* t : {&open_timer_, &join_timer_, &ping_timer_, &pong_timer_, &dense_timer_,
                      &heartbeat_timer_, &maintain_timer_, &round_timer_, &loose_timer_})
        t->stop();
    if (was_joined) {
        engine_.connected_ = false;
        engine_.emit_event(Disconnected{});
    }
    socket_.disconnect(this);
    if (socket_.state() != QAbstractSocket::UnconnectedState) socket_.abort();
    // Report from a fresh stack: the engine deletes this session in its handler.
    QTimer::singleShot(0, engine_.loop_, [e = &engine_, orderly, failure] {
        e->guarded([&] { e->on_session_end(orderly, failure); });
    });
}

}  // namespace velanto
