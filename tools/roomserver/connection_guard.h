#pragma once
// The bounds of one HTTP connection on the room server's port, whoever reads it (the front door,
// then Qt's HTTP server for the operator's page): every request's head and body sizes, a
// deadline from a request's first byte to its last that slow bytes cannot extend, and an idle
// bound between kept-alive requests. It sees each byte before the reader does (its slot is
// connected first) and answers a refusal before the reader can act on it. Server thread only.

#include <QObject>
#include <QTimer>

#include <functional>

#include "roomserver/http_framing.h"
#include "roomserver/server_limits.h"

class QTcpSocket;

namespace velanto::roomserver::detail {

// Set to true on a socket that answers with an endless stream (the live feed): never idle.
inline constexpr char STREAM_PROPERTY[] = "velanto_stream";

class ConnectionGuard : public QObject {
  public:
    // Called once with the status of a refusal.
    using Refused = std::function<void(QTcpSocket*, int status)>;

    // A child of `socket`; the first request's deadline runs from now.
    ConnectionGuard(QTcpSocket* socket, const ServerLimits& limits, Refused refused);

    // The socket's reader from now consumes what it reads (Qt's HTTP server): call after it has
    // connected its own slots.
    void reader_attached();
    // The connection left HTTP (a WebSocket) or is answered and closing: guard nothing more.
    void finish();
    // Answers `status` (400, 403, 408, 413, 431), drops what the peer sent and closes.
    void refuse(int status);

  private:
    void on_ready();
    void after_reader();

    QTcpSocket* socket_;
    ServerLimits limits_;
    Refused refused_;
    RequestFraming framing_;
    QTimer deadline_;
    QTimer idle_;
    qint64 examined_ = 0;  // bytes at the front of the socket's buffer already read by framing_
    bool done_ = false;
    bool refusing_ = false;
};

}  // namespace velanto::roomserver::detail
