#pragma once
// One connection of the engine: open, join, periodic tasks, keep-alive and the receive loop.
// Lives on the engine thread; reports its end once through AgentEngine::on_session_end.

#include <QObject>
#include <QTimer>
#include <QWebSocket>

#include "agent/engine/engine.h"

namespace velanto {

class AgentEngine::Session : public QObject {
public:
    Session(AgentEngine& engine, const EngineTimings& timings);
    ~Session() override;

    void start();
    // Sends one text; false when no open connection took it.
    bool send(const std::string& text);
    // The owner leaves: close a joined connection in order, abandon one still opening.
    void close_requested();

private:
    enum class State { Connecting, Joining, Joined, Ended };

    void on_connected();
    void on_text(const QString& text);
    void on_join_reply(const QString& text);
    void on_socket_error();
    void on_disconnected();
    void start_tasks();
    void dense_tick();
    void heartbeat_tick();
    void maintain_tick();
    void round_tick();
    void loose_tick();
    void send_ping();
    // Ends the session once: stops the tasks, emits "disconnected" for a joined session,
    // closes the connection and tells the engine.
    void finish(bool orderly, const std::string& failure);

    template <class F>
    auto guard(F slot) {
        return [this, slot] { engine_.guarded(slot); };
    }

    AgentEngine& engine_;
    const EngineTimings timings_;
    State state_ = State::Connecting;
    QWebSocket socket_;
    QTimer open_timer_, join_timer_, ping_timer_, pong_timer_;
    QTimer dense_timer_, heartbeat_timer_, maintain_timer_, round_timer_, loose_timer_;
    int dense_sent_ = 0;
    int rounds_ = 0;      // maintenance rounds started in this session
    int round_left_ = 0;  // requests still to send in the current round
    double round_started_ms_ = 0;  // now_ms() when the current round started
    bool close_handshake_ = false;
    std::string socket_error_;
};

}  // namespace velanto
