#include "roomserver/connection_guard.h"

#include <QTcpSocket>

#include "roomserver/roomserver_http.h"

namespace velanto::roomserver::detail {

namespace {

constexpr int LINGER_MS = 1000;

}  // namespace

ConnectionGuard::ConnectionGuard(QTcpSocket* socket, const ServerLimits& limits, Refused refused)
    : QObject(socket),
      socket_(socket),
      limits_(limits),
      refused_(std::move(refused)),
      framing_(limits.max_head_bytes, limits.max_body_bytes) {
    deadline_.setSingleShot(true);
    deadline_.setInterval(limits.request_deadline_ms);
    idle_.setSingleShot(true);
    idle_.setInterval(limits.keep_alive_idle_ms);
    QObject::connect(&deadline_, &QTimer::timeout, this, [this] { refuse(408); });
    QObject::connect(&idle_, &QTimer::timeout, this, [this] {
        if (socket_->property(STREAM_PROPERTY).toBool()) return;
        finish();
        socket_->disconnectFromHost();
    });
    // First of all the socket's readers.
    QObject::connect(socket_, &QTcpSocket::readyRead, this, [this] { on_ready(); });
    deadline_.start();
}

void ConnectionGuard::reader_attached() {
    if (done_) return;
    QObject::connect(socket_, &QTcpSocket::readyRead, this, [this] { after_reader(); });
    after_reader();
}

void ConnectionGuard::finish() {
    done_ = true;
    deadline_.stop();
    idle_.stop();
}

void ConnectionGuard::after_reader() { examined_ = socket_->bytesAvailable(); }

void ConnectionGuard::on_ready() {
    if (done_) return;
    const qint64 available = socket_->bytesAvailable();
    if (available <= examined_) return;
    const QByteArray fresh = socket_->peek(available).mid(examined_);
    examined_ = available;
    const auto before = framing_.completed();
    framing_.feed(std::string_view(fresh.constData(), static_cast<std::size_t>(fresh.size())));
    if (framing_.refusal() != 0) return refuse(framing_.refusal());
    if (framing_.in_request()) {
        idle_.stop();
        // A new request's deadline runs from its first byte; the running one is never extended.
        if (framing_.completed() != before || !deadline_.isActive()) deadline_.start();
    } else {
        deadline_.stop();
        idle_.start();
    }
}

void ConnectionGuard::refuse(int status) {
    if (done_ && refusing_) return;
    finish();
    refusing_ = true;
    // Nothing of the refused request reaches the reader behind, now or later.
    socket_->skip(socket_->bytesAvailable());
    QObject::connect(socket_, &QTcpSocket::readyRead, this, [this] { socket_->skip(socket_->bytesAvailable()); });
    const QByteArray body = QByteArray(reason_of(status)) + "\n";
    socket_->write("HTTP/1.1 " + QByteArray::number(status) + " " + reason_of(status) +
                   "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                   QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    socket_->flush();
    if (refused_) refused_(socket_, status);
    // Closed a moment later: closing while the peer still sends resets the connection, and a
    // reset can take the answer with it before the peer has read it.
    QTimer::singleShot(LINGER_MS, this, [this] { socket_->disconnectFromHost(); });
}

}  // namespace velanto::roomserver::detail
