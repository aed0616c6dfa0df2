#include "roomserver/operator/live_feed.h"

#include <QHttpServerResponder>
#include <QTcpSocket>

#include <algorithm>
#include <utility>

#include "agent/clock/timeutil.h"
#include "agent/system/mailbox.h"
#include "roomserver/connection_guard.h"
#include "roomserver/roomserver.h"

namespace velanto::roomserver {

namespace {

// A comment line now and then keeps proxies and the browser from taking the stream for dead.
constexpr int KEEP_ALIVE_TICKS = 60;
// A listener that reads slower than the state changes is dropped; its browser reconnects.
constexpr qint64 MAX_QUEUED_BYTES = 8 * 1024 * 1024;

void prune(std::vector<QPointer<QTcpSocket>>& sockets) {
    std::erase_if(sockets, [](const QPointer<QTcpSocket>& s) {
        return s.isNull() || s->state() != QAbstractSocket::ConnectedState;
    });
}

}  // namespace

LiveFeed::LiveFeed(RoomServer& server, QObject* parent)
    : QObject(parent), server_(server), mailbox_(new Mailbox(this)) {
    timer_.setInterval(TICK_MS);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
    builder_ = std::make_unique<FeedBuilder>(server_, [this](FeedBuilder::Built built) {
        mailbox_->post([this, built = std::move(built)]() mutable { deliver(std::move(built)); });
    });
}

LiveFeed::~LiveFeed() { builder_.reset(); }

int LiveFeed::listeners() const {
    auto live = [](auto& list) {
        return std::count_if(list.begin(), list.end(), [](auto& s) { return !s.isNull(); });
    };
    return static_cast<int>(live(sockets_) + live(waiting_) + live(joining_));
}

bool LiveFeed::add(QHttpServerResponder&& responder) {
    if (listeners() >= MAX_LISTENERS) return false;
    QTcpSocket* socket = responder.socket();
    socket->setProperty(detail::STREAM_PROPERTY, true);
    responder.writeStatusLine();
    responder.writeHeaders({{"Content-Type", "text/event-stream; charset=utf-8"},
                            {"Cache-Control", "no-store"},
                            {"X-Content-Type-Options", "nosniff"}});
    // Reconnect soon after a restart of the server.
    responder.writeBody("retry: 1000\n\n");
    waiting_.emplace_back(socket);
    timer_.start();
    tick();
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
    prune(sockets_);
    prune(waiting_);
    if (sockets_.empty() && waiting_.empty() && !building_) return timer_.stop();
    if (building_) return;
    const bool full = !waiting_.empty();
    if (full) joining_ = std::exchange(waiting_, {});
    const bool changed = server_.revision() != revision_;
    if (!full && !changed) {
        if (++quiet_ticks_ >= KEEP_ALIVE_TICKS) {
            quiet_ticks_ = 0;
            for (auto& socket : std::vector(sockets_))
                if (socket) send(socket, ": keep-alive\n\n");
        }
        return;
    }
    building_ = true;
    builder_->request({revision_, full, full || now_ms() - agents_sent_ms_ >= AGENTS_EVERY_MS});
}

void LiveFeed::deliver(FeedBuilder::Built built) {
    building_ = false;
    // Those who came while it was built wait in waiting_ for the next whole state.
    sockets_.insert(sockets_.end(), joining_.begin(), joining_.end());
    joining_.clear();
    prune(sockets_);
    // Changes after the revision read may be in the message too; they come again, harmlessly.
    revision_ = built.revision;
    if (built.with_agents) agents_sent_ms_ = now_ms();
    if (built.event.isEmpty()) return;
    quiet_ticks_ = 0;
    for (auto& socket : std::vector(sockets_))
        if (socket) send(socket, built.event);
}

}  // namespace velanto::roomserver
