#pragma once
// The operator page's live feed: server-sent events on GET /api/feed, each event the whole state
// (operator_state.h) whenever it changed, checked a few times a second while anyone listens.
// Lives on the server thread.

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <vector>

class QHttpServerResponder;
class QTcpSocket;

namespace velanto::roomserver {

class RoomServer;

class LiveFeed : public QObject {
  public:
    static constexpr int MAX_LISTENERS = 32;

    LiveFeed(RoomServer& server, QObject* parent);
    // Answers the request with an event stream that starts with the state now; false (and
    // nothing written) when MAX_LISTENERS already listen.
    bool add(QHttpServerResponder&& responder);
    int listeners() const;

  private:
    void tick();
    void send(QTcpSocket* socket, const QByteArray& event);

    RoomServer& server_;
    QTimer timer_;
    std::vector<QPointer<QTcpSocket>> sockets_;
    std::uint64_t revision_ = 0;
    int quiet_ticks_ = 0;
};

}  // namespace velanto::roomserver
