/*
 * Serves HTTP and the agents' WebSocket upgrades on one listening port, over plain TCP or TLS.
 * FrontDoor::listen opens the port, and accept passes each new socket through admit, which
 * enforces the total and per-address limits, before giving it a ConnectionGuard and an
 * HttpConnection. HttpConnection peeks at the request head, then either hands the socket on with
 * the head unread or writes a single answer and closes. Such an answer comes from a script, a file
 * of the updates directory or the status text, and pump feeds it to the socket in chunks. Counters
 * and maps carry no lock, so everything has to run on FrontDoor's thread.
 */
#include "roomserver/roomserver_http.h"

#include "agent/clock/timeutil.h"
#include "roomserver/connection_guard.h"

#include <QBuffer>
#include <QFile>
#include <QHostAddress>
#include <QHostInfo>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace velanto::roomserver::detail {

namespace {

constexpr int IDLE_TIMEOUT_MS = 10000;  // a client that stops reading an answer is dropped after this
// The text in note_refusal says "for a minute", so the two must change together.
constexpr double REFUSAL_NOTE_EVERY_MS = 60000;
// Bounds the memory that refusal_noted_ms_ can take when refusals come from very many addresses.
constexpr std::size_t MAX_NOTED_PEERS = 1024;
constexpr qint64 CHUNK_BYTES = 65536;
constexpr int PACE_TICK_MS = 50;

struct Head {
    QByteArray method;
    std::string path;  // without the query
    bool upgrade = false;
    std::optional<std::string> origin;
};

// Expects the head without its closing blank line. Gives nothing unless the request line has
// exactly three parts separated by single spaces and names HTTP/1.x; a double space makes a
// fourth, empty part and fails too. Lines are split at the line feed, and trimming removes the
// carriage return.
std::optional<Head> parse_head(const QByteArray& head) {
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
    if (request.size() != 3 || !request[2].startsWith("HTTP/1.")) return std::nullopt;
    Head h;
    h.method = request[0];
    QByteArray target = request[1];
    // "/update/manifest.json?x=1" becomes "/update/manifest.json". Percent escapes stay as they
    // are; file_for decodes them.
    if (const qsizetype q = target.indexOf('?'); q >= 0) target.truncate(q);
    h.path = target.toStdString();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon < 0) continue;
        const QByteArray name = lines[i].left(colon).trimmed().toLower();
        // A contains, since the Upgrade header may list several protocols.
        if (name == "upgrade" && lines[i].mid(colon + 1).toLower().contains("websocket"))
            h.upgrade = true;
        if (name == "origin") h.origin = lines[i].mid(colon + 1).trimmed().toStdString();
    }
    return h;
}

// The file that a path below /update/ names: one plain name inside the directory, or nothing.
std::optional<std::filesystem::path> file_for(const std::filesystem::path& dir, const std::string& path) {
    static const std::string prefix = "/update/";
    if (dir.empty() || path.rfind(prefix, 0) != 0) return std::nullopt;
    // Decoded before the checks, so that "%2e%2e" is judged as ".." and "%2F" as a slash.
    const std::string name =
        QUrl::fromPercentEncoding(QByteArray::fromStdString(path.substr(prefix.size()))).toStdString();
    // The explicit length 3 takes in the NUL character, at which a plain string literal would end.
    // A name with a NUL, a slash or a backslash is not one plain name.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        return std::nullopt;
    const std::filesystem::path file = dir / std::filesystem::u8path(name);
    std::error_code ec;
    // The overload with an error code returns false for a missing or unreadable entry instead of
    // throwing inside a Qt slot.
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    return file;
}


QByteArray content_type(const std::string& path) {
    return path.ends_with(".json") ? "application/json" : "application/octet-stream";
}

// One connection until it is answered or handed over; a child of its socket.
class HttpConnection : public QObject {
public:
  HttpConnection(QTcpSocket* socket, ConnectionGuard* guard, qint64 max_head_bytes,
                 const std::vector<std::string>& ws_origins,
                 const std::filesystem::path& updates_dir, FrontDoor::Upgrade upgrade,
                 FrontDoor::Upgrade other, FrontDoor::Note note, FrontDoor::Plan plan)
      : QObject(socket),
        socket_(socket),
        guard_(guard),
        max_head_bytes_(max_head_bytes),
        ws_origins_(ws_origins),
        updates_dir_(updates_dir),
        upgrade_(std::move(upgrade)),
        other_(std::move(other)),
        note_(std::move(note)),
        plan_(std::move(plan)) {
      // Set up here but first started by pump; until an answer is under way this timer does not
      // run.
      idle_.setSingleShot(true);
      idle_.setInterval(IDLE_TIMEOUT_MS);
      QObject::connect(&idle_, &QTimer::timeout, this, [this] { socket_->abort(); });
      QObject::connect(&pace_, &QTimer::timeout, this, [this] {
          // A paced answer earns its bytes tick by tick: 100000 bytes per second gives 5000 every
          // 50 ms. At 10 per second the division gives 0, so the minimum of 1 byte keeps the
          // answer moving.
          budget_ += std::max<qint64>(1, script_.bytes_per_s * PACE_TICK_MS / 1000);
          pump();
      });
      QObject::connect(socket_, &QTcpSocket::readyRead, this, [this] { on_ready(); });
      QObject::connect(socket_, &QTcpSocket::bytesWritten, this, [this] { pump(); });
      // Deleting the socket deletes this object too, as its child. hand_over removes this
      // connection, so after that the new owner decides when the socket goes.
      QObject::connect(socket_, &QTcpSocket::disconnected, this,
                       [s = socket_] { s->deleteLater(); });
      // Bytes that arrived before readyRead was connected raise no new signal, and a client that
      // has sent its whole request would otherwise wait in vain.
      if (socket_->bytesAvailable() > 0) on_ready();
  }

private:
    // Runs again on each arrival until the head is complete, then decides once: WebSocket, script,
    // the other handler or an answer from here.
    void on_ready() {
        if (answered_ || socket_->state() != QAbstractSocket::ConnectedState) return;
        // Peek only: an upgrade goes on to the WebSocket side with its head unread.
        const QByteArray data = socket_->peek(max_head_bytes_);
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (end < 0) {
            // peek returns at most max_head_bytes_, so a full buffer without the blank line means
            // the head is too long. A shorter one just waits for more bytes.
            if (data.size() >= max_head_bytes_) respond("-", 431);
            return;
        }
        const std::optional<Head> head = parse_head(data.left(end));
        if (!head) return respond("-", 400);
        if (head->upgrade && head->path == "/ws") {
            // Agents send no Origin; a browser always does, so a web page cannot reach /ws.
            if (head->origin && std::find(ws_origins_.begin(), ws_origins_.end(), *head->origin) ==
                                    ws_origins_.end()) {
                // Marks the request as decided, so bytes that still arrive do not start a second
                // decision.
                answered_ = true;
                return guard_->refuse(403);
            }
            guard_->finish();  // the WebSocket side bounds its own messages
            return hand_over(upgrade_);
        }
        head_only_ = head->method == "HEAD";
        const bool plain_get = head->method == "GET" || head_only_;
        // A script is asked for first and so wins over both the other handler and a real file, but
        // only for GET and HEAD without an upgrade.
        const std::optional<HttpScript> script =
            plain_get && !head->upgrade && plan_ ? plan_(head->path) : std::nullopt;
        if (!script && other_ && !head->upgrade && !head->path.starts_with("/update/")) {
            // Kept in a local because hand_over gives this object up. The guard is told of the
            // reader only once other_ has taken the socket.
            ConnectionGuard* guard = guard_;
            hand_over(other_);
            return guard->reader_attached();
        }
        // Now the head is really consumed; the 4 covers the blank line's "\r\n\r\n". It has to
        // stay below both hand-overs, whose receivers read the head themselves.
        socket_->read(end + 4);
        const std::string what = head->method.toStdString() + " " + head->path;
        if (head->upgrade) return respond(what, 404);
        if (!plain_get) return respond(what, 405);
        // Set before answer, because send and pump read their length, pace, pause and cut from
        // script_.
        script_ = script.value_or(HttpScript{});
        answer(what, head->path, script.has_value());
    }

    // Passes the socket on and retires this object. Signals are cut first, so no later readyRead
    // lands here. Leaving the socket's children keeps the object's life apart from the socket's,
    // and deleteLater is needed because the call comes from this object's own slot.
    void hand_over(const FrontDoor::Upgrade& to) {
        answered_ = true;
        QObject::disconnect(socket_, nullptr, this, nullptr);
        QTcpSocket* socket = socket_;
        const auto take = to;  // a copy: this object goes away
        setParent(nullptr);
        deleteLater();
        take(socket);
    }

    // The script's body, or the file; a status without either gets its reason as the body.
    void answer(const std::string& what, const std::string& path, bool scripted) {
        // A scripted body is sent with whatever status the script gives, and no file is looked up.
        if (script_.body)
            return send(what, script_.status, buffer(*script_.body), content_type(path), scripted);
        if (script_.status != 200 || !script_.location.empty())
            return respond(what, script_.status, scripted);
        // Also reached by a script that sets only things like pace, pause or cut, which then apply
        // to the real file.
        const auto file = file_for(updates_dir_, path);
        if (!file) return respond(what, 404, scripted);
        auto source = std::make_unique<QFile>(*file);
        if (!source->open(QIODevice::ReadOnly)) return respond(what, 404, scripted);
        send(what, 200, std::move(source), content_type(path), scripted);
    }

    // Goes through send like a file does, so script_ shapes it too; for errors found before a
    // script was chosen, script_ still has its defaults.
    void respond(const std::string& what, int status, bool scripted = false) {
        send(what, status, buffer(std::string(reason_of(status)) + "\n"),
             "text/plain; charset=utf-8", scripted);
    }

    // The QBuffer keeps its own copy of the bytes, so the string passed in may go while the answer
    // is still being sent.
    std::unique_ptr<QIODevice> buffer(const std::string& data) {
        auto b = std::make_unique<QBuffer>();
        b->setData(QByteArray::fromStdString(data));
        b->open(QIODevice::ReadOnly);
        return b;
    }

    // Writes the head at once and leaves the body to pump. A scripted pause therefore falls
    // between the two: the client has its status line and headers and then waits.
    void send(const std::string& what, int status, std::unique_ptr<QIODevice> source,
              const QByteArray& type, bool scripted) {
        answered_ = true;
        guard_->finish();  // answered here and closed: no further request is read
        // Measured before a HEAD request closes the source below, so HEAD announces the same
        // length as GET.
        const qint64 size = source->size();
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " " + reason_of(status) +
                          "\r\nContent-Type: " + type + "\r\n";
        // A script may announce a length that differs from the body, and an empty text leaves the
        // header out.
        const std::string length = script_.content_length.value_or(std::to_string(size));
        if (!length.empty())
            head += "Content-Length: " + QByteArray::fromStdString(length) + "\r\n";
        if (!script_.location.empty())
            head += "Location: " + QByteArray::fromStdString(script_.location) + "\r\n";
        socket_->write(head + "Connection: close\r\n\r\n");
        note(what, status, size, scripted);
        source_ = std::move(source);
        // A closed source makes pump skip its loop and go straight to closing the connection.
        if (head_only_) source_->close();
        // budget_ starts at 0, so a paced body begins with the first tick. Ticks go on adding
        // during a pause, and what they saved up may be sent when it ends.
        if (script_.bytes_per_s > 0) pace_.start(PACE_TICK_MS);
        if (script_.pause_ms > 0) {
            paused_ = true;
            idle_.stop();
            // Tied to this object, so the callback is dropped if the connection goes away during
            // the pause.
            QTimer::singleShot(script_.pause_ms, this, [this] {
                paused_ = false;
                pump();
            });
            return;
        }
        pump();
    }

    // Keeps a few chunks in flight so a large package never sits in memory whole.
    void pump() {
        // bytesWritten also fires for the head, during a pause and after the end; those calls must
        // do nothing.
        if (!source_ || paused_) return;
        // For an unpaced answer this restarts when queued bytes have gone out, so the limit counts
        // from the last progress and a long download is not cut off for its total time.
        idle_.start();
        // Stops reading once 262144 bytes are queued; bytesWritten calls pump again as the queue
        // drains.
        while (source_->isOpen() && !source_->atEnd() &&
               socket_->bytesToWrite() < 4 * CHUNK_BYTES) {
            qint64 want = CHUNK_BYTES;
            if (script_.bytes_per_s > 0) want = std::min(want, budget_);
            // With cut_after 100000 the chunks are 65536 and 34464 bytes, and then want is 0. A
            // negative cut_after means no cut.
            if (script_.cut_after >= 0) want = std::min(want, script_.cut_after - sent_);
            // Either the budget is used up, and the next tick goes on, or the cut is reached,
            // which the check after the loop recognises.
            if (want <= 0) break;
            const QByteArray chunk = source_->read(want);
            if (chunk.isEmpty()) break;
            socket_->write(chunk);
            sent_ += chunk.size();
            budget_ -= chunk.size();
        }
        const bool cut = script_.cut_after >= 0 && sent_ >= script_.cut_after;
        if (!source_->isOpen() || source_->atEnd() || cut) {
            // Without a source, later calls return at the top, so the connection is closed once.
            source_.reset();
            pace_.stop();
            socket_->disconnectFromHost();  // after what is still queued
        }
    }

    // The byte count is the size of the source, even for HEAD or a cut answer, not what was really
    // sent.
    void note(const std::string& what, int status, qint64 bytes, bool scripted) {
        std::string line = "http " + what + " -> " + std::to_string(status);
        if (status == 200) line += " (" + std::to_string(bytes) + " bytes)";
        if (scripted) line += " (scripted)";
        line += " from " + socket_->peerAddress().toString().toStdString();
        if (note_) note_(line);
    }

    QTcpSocket* socket_;
    ConnectionGuard* guard_;
    const qint64 max_head_bytes_;
    const std::vector<std::string> ws_origins_;
    const std::filesystem::path updates_dir_;
    FrontDoor::Upgrade upgrade_;
    FrontDoor::Upgrade other_;
    FrontDoor::Note note_;
    FrontDoor::Plan plan_;
    HttpScript script_;
    QTimer idle_;
    QTimer pace_;
    std::unique_ptr<QIODevice> source_;
    // Body bytes handed to the socket, without the head; cut_after is measured against this.
    qint64 sent_ = 0;
    // Bytes a paced answer may still send now. Without a pace it just counts down and is not
    // consulted.
    qint64 budget_ = 0;
    // Set by an answer, a refusal or a hand-over, and never reset: one connection serves one
    // request.
    bool answered_ = false;
    bool head_only_ = false;
    bool paused_ = false;
};

// Throws instead of returning empty data, naming the path and, through what, which of the two TLS
// files failed.
QByteArray read_pem(const std::filesystem::path& path, const char* what) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(std::string("cannot read the TLS ") + what + " " + path.string() +
                                 ": " + file.errorString().toStdString());
    return file.readAll();
}

}  // namespace

// Serves both as the status line's reason and, through respond, as the body. A scripted status not
// listed here still gets a valid line, with the word "Status".
const char* reason_of(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Throws if either file is unreadable or holds nothing usable, so a wrong setup shows before a
// port is opened with it.
QSslConfiguration server_tls(const std::filesystem::path& cert, const std::filesystem::path& key) {
    const auto chain = QSslCertificate::fromData(read_pem(cert, "certificate"), QSsl::Pem);
    if (chain.isEmpty()) throw std::runtime_error("no certificate in " + cert.string());
    const QByteArray key_pem = read_pem(key, "key");
    QSslKey private_key;
    // QSslKey must be told the algorithm and is null when the PEM does not fit, so each is tried
    // until one reads the key.
    for (auto algorithm : {QSsl::Ec, QSsl::Rsa, QSsl::Dsa}) {
        private_key = QSslKey(key_pem, algorithm, QSsl::Pem);
        if (!private_key.isNull()) break;
    }
    if (private_key.isNull()) throw std::runtime_error("no usable private key in " + key.string());
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(private_key);
    // Clients are not asked for a certificate of their own.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    return config;
}

FrontDoor::FrontDoor(std::filesystem::path updates_dir, ServerLimits limits,
                     std::vector<std::string> ws_origins, Upgrade upgrade, Note note, Plan plan,
                     QObject* parent)
    : QObject(parent),
      updates_dir_(std::move(updates_dir)),
      limits_(limits),
      ws_origins_(std::move(ws_origins)),
      upgrade_(std::move(upgrade)),
      note_(std::move(note)),
      plan_(std::move(plan)) {}

// Returns the port really bound, which matters for port 0, where the system picks a free one. A
// failure to resolve or bind throws.
int FrontDoor::listen(const std::string& host, int port,
                      const std::optional<QSslConfiguration>& tls) {
    if (tls) {
        auto* secure = new QSslServer(this);
        secure->setSslConfiguration(*tls);
        // A handshake that drags on is dropped like a request that does.
        secure->setHandshakeTimeout(limits_.request_deadline_ms);
        server_ = secure;
    } else {
        server_ = new QTcpServer(this);
    }
    // Both announce a connection here; the TLS server once its handshake is done.
    QObject::connect(server_, &QTcpServer::pendingConnectionAvailable, this, [this] { accept(); });

    QHostAddress address;
    if (host == "localhost") {
        address = QHostAddress::LocalHost;
    } else if (!address.setAddress(QString::fromStdString(host))) {
        // This lookup blocks the thread until it is done. Only the first address found is used,
        // even if the name has several.
        const QHostInfo info = QHostInfo::fromName(QString::fromStdString(host));
        if (info.addresses().isEmpty()) throw std::runtime_error("cannot resolve host " + host);
        address = info.addresses().first();
    }
    // Hundreds of agents may reconnect at once after a network blip; the kernel queues them.
    server_->setListenBacklogSize(limits_.max_connections);
    // Checked before the cast to 16 bits, which would turn 65536 into 0 and so silently into any
    // free port.
    if (port < 0 || port > 65535) throw std::runtime_error("port out of range: " + std::to_string(port));
    if (!server_->listen(address, static_cast<quint16>(port)))
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                                 server_->errorString().toStdString());
    return server_->serverPort();
}

void FrontDoor::accept() {
    // Several connections may be waiting when the signal comes, so the queue is emptied each time.
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        // admit has already answered a refused socket and arranged its deletion.
        if (!admit(socket)) continue;
        auto* guard = new ConnectionGuard(socket, limits_, [this](QTcpSocket* s, int status) {
            note_refusal(s, status, status == 408   ? "request not complete in time"
                                    : status == 403 ? "a web page's Origin on /ws"
                                                    : "request over the bounds");
        });
        // Gets the handlers as they are now; a later change of other_ affects new connections
        // only.
        new HttpConnection(socket, guard, static_cast<qint64>(limits_.max_head_bytes), ws_origins_,
                           updates_dir_, upgrade_, other_, note_, plan_);
    }
}

// Returns true if the socket may go on, and then it is counted. Otherwise it is answered with 503
// without waiting for its request, and the caller must leave it alone.
bool FrontDoor::admit(QTcpSocket* socket) {
    const std::string peer = socket->peerAddress().toString().toStdString();
    // Creates the entry with 0 if the address is new; the reference stays valid until that entry
    // is erased.
    int& from_peer = open_per_peer_[peer];
    if (open_ >= limits_.max_connections || from_peer >= limits_.max_connections_per_peer) {
        // Removes the entry just created, so refused addresses do not pile up in the map.
        // from_peer must not be used after this.
        if (from_peer == 0) open_per_peer_.erase(peer);
        note_refusal(socket, 503, open_ >= limits_.max_connections ? "too many connections"
                                                                   : "too many connections from this address");
        socket->write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        socket->disconnectFromHost();
        return false;
    }
    ++open_;
    ++from_peer;
    // Counted until the connection closes or its socket goes, whichever comes first, whoever
    // owns it by then (the WebSocket side keeps a closed socket until it is deleted itself).
    auto counted = std::make_shared<bool>(true);
    // Both signals below usually fire for one socket. The copies of this lambda share the counted
    // flag, so the first call lowers the counters and the second does nothing. The address was
    // copied because a closed socket may no longer report it.
    auto release = [this, peer, counted] {
        if (!std::exchange(*counted, false)) return;
        --open_;
        if (auto it = open_per_peer_.find(peer); it != open_per_peer_.end() && --it->second <= 0)
            open_per_peer_.erase(it);
    };
    // With FrontDoor as context, neither call comes after it has been destroyed.
    QObject::connect(socket, &QAbstractSocket::disconnected, this, release);
    QObject::connect(socket, &QObject::destroyed, this, release);
    return true;
}

// Limits the log to one line per address and minute. The time is stored only when a line is
// written, so with refusals at 0, 30 and 61 seconds the first and third are shown.
void FrontDoor::note_refusal(QTcpSocket* socket, int status, const std::string& why) {
    const std::string peer = socket->peerAddress().toString().toStdString();
    const double now = now_ms();
    if (const auto it = refusal_noted_ms_.find(peer);
        it != refusal_noted_ms_.end() && now - it->second < REFUSAL_NOTE_EVERY_MS)
        return;
    // Expired entries are cleared out only when the map is full, which spares ordinary refusals a
    // walk through it.
    if (refusal_noted_ms_.size() >= MAX_NOTED_PEERS)
        std::erase_if(refusal_noted_ms_, [&](auto& p) { return now - p.second >= REFUSAL_NOTE_EVERY_MS; });
    if (refusal_noted_ms_.size() >= MAX_NOTED_PEERS) return;  // a flood of addresses: quiet
    refusal_noted_ms_[peer] = now;
    if (note_)
        note_("http refused " + std::to_string(status) + " (" + why + ") from " + peer +
              "; further refusals of this address are not shown for a minute");
}

}  // namespace velanto::roomserver::detail
