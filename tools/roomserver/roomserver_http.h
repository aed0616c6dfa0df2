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
#include <map>
#include <string>
#include <vector>

#include "roomserver/http_script.h"
#include "roomserver/server_limits.h"

class QTcpServer;
class QTcpSocket;

namespace velanto::roomserver::detail {

// The reason phrase of an HTTP status this server answers with.
const char* reason_of(int status);

class FrontDoor : public QObject {
public:
    using Upgrade = std::function<void(QTcpSocket*)>;
    using Note = std::function<void(const std::string&)>;  // one line per HTTP request
    // The scripted answer for a request's path; none: the plain one.
    using Plan = std::function<std::optional<HttpScript>(const std::string&)>;

    // `ws_origins`: the Origin headers a WebSocket upgrade may carry; agents send none, so an
    // upgrade naming a web page is refused unless its origin is listed.
    FrontDoor(std::filesystem::path updates_dir, ServerLimits limits,
              std::vector<std::string> ws_origins, Upgrade upgrade, Note note, Plan plan,
              QObject* parent);
    // Takes the connections whose request is neither for /ws nor below /update/ nor scripted.
    void set_other_paths(Upgrade other) { other_ = std::move(other); }
    // Returns the bound port, or throws std::runtime_error with the reason. With `tls`, only
    // encrypted connections are served.
    int listen(const std::string& host, int port, const std::optional<QSslConfiguration>& tls);

private:
    void accept();
    // Counts the socket against the caps; false (and the socket answered 503) when over them.
    bool admit(QTcpSocket* socket);
    // One line per peer and minute, whatever the number of refusals.
    void note_refusal(QTcpSocket* socket, int status, const std::string& why);

    QTcpServer* server_ = nullptr;
    std::filesystem::path updates_dir_;
    ServerLimits limits_;
    std::vector<std::string> ws_origins_;
    int open_ = 0;
    std::map<std::string, int> open_per_peer_;
    std::map<std::string, double> refusal_noted_ms_;  // peer -> when its last refusal was shown
    Upgrade upgrade_;
    Upgrade other_;
    Note note_;
    Plan plan_;
};

// The server side of TLS from PEM files: the certificate (then its chain) and its private key.
// Throws std::runtime_error when either cannot be read.
QSslConfiguration server_tls(const std::filesystem::path& cert, const std::filesystem::path& key);

}  // namespace velanto::roomserver::detail
