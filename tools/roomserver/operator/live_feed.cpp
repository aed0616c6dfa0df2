#include "roomserver/operator/live_feed.h"

#include <QHttpServerResponder>
#include <QTcpSocket>

#include <algorithm>

#include "roomserver/operator/operator_state.h"
#include "roomserver/roomserver.h"

namespace velanto::roomserver {

namespace {

constexpr int TICK_MS = 150;
// A comment line now and then keeps proxies and the browser from taking the stream for dead.
constexpr int KEEP_ALIVE_TICKS = 100;
// A listener that reads slower than the state changes is dropped; its browser reconnects.
constexpr qint64 MAX_QUEUED_BYTES = 8 * 1024 * 1024;

QByteArray state_event(const RoomServer& server) {
    return "data: " + QByteArray::fromStdString(state_json(server).dump()) + "\n\n";
}

}  // namespace

LiveFeed::LiveFeed(RoomServer& server, QObject* parent) : QObject(parent), server_(server) {
    timer_.setInterval(TICK_MS);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
}

int LiveFeed::listeners() const {
    return static_cast<int>(
        std::count_if(sockets_.begin(), sockets_.end(), [](auto& s) { return !s.isNull(); }));
}

bool LiveFeed::add(QHttpServerResponder&& responder) {
    if (listeners() >= MAX_LISTENERS) return false;
    QTcpSocket* socket = responder.socket();
    responder.writeStatusLine();
    responder.writeHeaders({{"Content-Type", "text/event-stream; charset=utf-8"},
                            {"Cache-Control", "no-store"},
                            {"X-Content-Type-Options", "nosniff"}});
    // Reconnect soon after a restart of the server.
    responder.writeBody("retry: 1000\n\n");
    revision_ = server_.revision();
    send(socket, state_event(server_));
    sockets_.emplace_back(socket);
    timer_.start();
    return true;
}

void LiveFeed::send(QTcpSocket* socket, const QByteArray& event) {
    if (socket->bytesToWrite() > MAX_QUEUED_BYTES) {
        socket->abort();
        return;
    }
    socket->write(event);
}

void LiveFeed::tick() {
    std::erase_if(sockets_, [](const QPointer<QTcpSocket>& s) {
        return s.isNull() || s->state() != QAbstractSocket::ConnectedState;
    });
    if (sockets_.empty()) return timer_.stop();
    const std::uint64_t revision = server_.revision();
    QByteArray event;
    if (revision != revision_) {
        revision_ = revision;
        event = state_event(server_);
    } else if (++quiet_ticks_ >= KEEP_ALIVE_TICKS) {
        event = ": keep-alive\n\n";
    } else {
        return;
    }
    quiet_ticks_ = 0;
    for (auto& socket : std::vector(sockets_))
        if (socket) send(socket, event);
}

}  // namespace velanto::roomserver
