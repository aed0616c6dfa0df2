#pragma once
// The operator page's live feed: server-sent events on GET /api/feed. A new listener's first
// message holds the whole state; then each message holds what changed: the commands changed
// since the last one, the rooms and agents at most once a second (heartbeats change them all
// the time). Checked a few times a second while anyone listens; the messages are built off the
// server thread (feed_builder.h). Lives on the server thread.

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <vector>

#include "roomserver/operator/feed_builder.h"

class QHttpServerResponder;
class QTcpSocket;

namespace velanto {
class Mailbox;
}

namespace velanto::roomserver {

class RoomServer;

class LiveFeed : public QObject {
  public:
    static constexpr int MAX_LISTENERS = 32;
    static constexpr int TICK_MS = 250;
    static constexpr int AGENTS_EVERY_MS = 1000;

    LiveFeed(RoomServer& server, QObject* parent);
    ~LiveFeed() override;
    // Answers the request with an event stream whose first message (soon) is the whole state;
    // false (and nothing written) when MAX_LISTENERS already listen.
    bool add(QHttpServerResponder&& responder);
    int listeners() const;

  private:
    void tick();
    void deliver(FeedBuilder::Built built);
    void send(QTcpSocket* socket, const QByteArray& event);

    RoomServer& server_;
    Mailbox* mailbox_;  // child: the builder's messages come back through it
    QTimer timer_;
    std::vector<QPointer<QTcpSocket>> sockets_;
    std::vector<QPointer<QTcpSocket>> waiting_;  // listeners that have not had a whole state
    std::vector<QPointer<QTcpSocket>> joining_;  // those whose whole state is being built
    std::uint64_t revision_ = 0;                 // what the listeners have seen
    bool building_ = false;
    double agents_sent_ms_ = 0;
    int quiet_ticks_ = 0;
    std::unique_ptr<FeedBuilder> builder_;  // last: stopped before the rest goes
};

}  // namespace velanto::roomserver
