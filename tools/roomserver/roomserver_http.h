#pragma once
// The room server's one port: reads each new connection's request head without consuming it,
// hands WebSocket upgrades on /ws to the WebSocket side and answers plain GETs below /update/
// from a directory, or as a test scripted; any other request goes, its head unread, to the
// HTTP side set for other paths (the operator's page). With a certificate every connection is encrypted
// first, so https:// and wss:// share the port. Lives on the server thread.

#include <QObject>
#include <QSslConfiguration>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "roomserver/http_script.h"

class QTcpServer;
class QTcpSocket;

namespace velanto::roomserver::detail {

class FrontDoor : public QObject {
public:
    using Upgrade = std::function<void(QTcpSocket*)>;
    using Note = std::function<void(const std::string&)>;  // one line per HTTP request
    // The scripted answer for a request's path; none: the plain one.
    using Plan = std::function<std::optional<HttpScript>(const std::string&)>;

    FrontDoor(std::filesystem::path updates_dir, Upgrade upgrade, Note note, Plan plan,
              QObject* parent);
    // Takes the connections whose request is neither for /ws nor below /update/ nor scripted.
    void set_other_paths(Upgrade other) { other_ = std::move(other); }
    // Returns the bound port, or throws std::runtime_error with the reason. With `tls`, only
    // encrypted connections are served.
    int listen(const std::string& host, int port, const std::optional<QSslConfiguration>& tls);

private:
    void accept();

    QTcpServer* server_ = nullptr;
    std::filesystem::path updates_dir_;
    Upgrade upgrade_;
    Upgrade other_;
    Note note_;
    Plan plan_;
};

// The server side of TLS from PEM files: the certificate (then its chain) and its private key.
// Throws std::runtime_error when either cannot be read.
QSslConfiguration server_tls(const std::filesystem::path& cert, const std::filesystem::path& key);

}  // namespace velanto::roomserver::detail
