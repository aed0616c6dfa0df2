#include "roomserver/roomserver_http.h"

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

namespace velanto::roomserver::detail {

namespace {

constexpr qint64 MAX_HEAD_BYTES = 16384;
constexpr int IDLE_TIMEOUT_MS = 10000;  // a silent or stalled client is dropped after this
constexpr qint64 CHUNK_BYTES = 65536;
constexpr int PACE_TICK_MS = 50;

struct Head {
    QByteArray method;
    std::string path;  // without the query
    bool upgrade = false;
};

std::optional<Head> parse_head(const QByteArray& head) {
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
    if (request.size() != 3 || !request[2].startsWith("HTTP/1.")) return std::nullopt;
    Head h;
    h.method = request[0];
    QByteArray target = request[1];
    if (const qsizetype q = target.indexOf('?'); q >= 0) target.truncate(q);
    h.path = target.toStdString();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon < 0) continue;
        if (lines[i].left(colon).trimmed().toLower() == "upgrade" &&
            lines[i].mid(colon + 1).toLower().contains("websocket"))
            h.upgrade = true;
    }
    return h;
}

// The file that a path below /update/ names: one plain name inside the directory, or nothing.
std::optional<std::filesystem::path> file_for(const std::filesystem::path& dir, const std::string& path) {
    static const std::string prefix = "/update/";
    if (dir.empty() || path.rfind(prefix, 0) != 0) return std::nullopt;
    const std::string name =
        QUrl::fromPercentEncoding(QByteArray::fromStdString(path.substr(prefix.size()))).toStdString();
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        return std::nullopt;
    const std::filesystem::path file = dir / std::filesystem::u8path(name);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    return file;
}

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

QByteArray content_type(const std::string& path) {
    return path.ends_with(".json") ? "application/json" : "application/octet-stream";
}

// One connection until it is answered or handed over; a child of its socket.
class HttpConnection : public QObject {
public:
  HttpConnection(QTcpSocket* socket, const std::filesystem::path& updates_dir,
                 FrontDoor::Upgrade upgrade, FrontDoor::Upgrade other, FrontDoor::Note note,
                 FrontDoor::Plan plan)
      : QObject(socket),
        socket_(socket),
        updates_dir_(updates_dir),
        upgrade_(std::move(upgrade)),
        other_(std::move(other)),
        note_(std::move(note)),
        plan_(std::move(plan)) {
      idle_.setSingleShot(true);
      idle_.setInterval(IDLE_TIMEOUT_MS);
      QObject::connect(&idle_, &QTimer::timeout, this, [this] { socket_->abort(); });
      QObject::connect(&pace_, &QTimer::timeout, this, [this] {
          budget_ += std::max<qint64>(1, script_.bytes_per_s * PACE_TICK_MS / 1000);
          pump();
      });
      QObject::connect(socket_, &QTcpSocket::readyRead, this, [this] { on_ready(); });
      QObject::connect(socket_, &QTcpSocket::bytesWritten, this, [this] { pump(); });
      QObject::connect(socket_, &QTcpSocket::disconnected, this,
                       [s = socket_] { s->deleteLater(); });
      idle_.start();
      if (socket_->bytesAvailable() > 0) on_ready();
  }

private:
    void on_ready() {
        if (answered_) return;
        idle_.start();
        // Peek only: an upgrade goes on to the WebSocket side with its head unread.
        const QByteArray data = socket_->peek(MAX_HEAD_BYTES);
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (end < 0) {
            if (data.size() >= MAX_HEAD_BYTES) respond("-", 431);
            return;
        }
        const std::optional<Head> head = parse_head(data.left(end));
        if (!head) return respond("-", 400);
        if (head->upgrade && head->path == "/ws") return hand_over(upgrade_);
        head_only_ = head->method == "HEAD";
        const bool plain_get = head->method == "GET" || head_only_;
        const std::optional<HttpScript> script =
            plain_get && !head->upgrade && plan_ ? plan_(head->path) : std::nullopt;
        if (!script && other_ && !head->upgrade && !head->path.starts_with("/update/"))
            return hand_over(other_);
        socket_->read(end + 4);
        const std::string what = head->method.toStdString() + " " + head->path;
        if (head->upgrade) return respond(what, 404);
        if (!plain_get) return respond(what, 405);
        script_ = script.value_or(HttpScript{});
        answer(what, head->path, script.has_value());
    }

    void hand_over(const FrontDoor::Upgrade& to) {
        answered_ = true;
        idle_.stop();
        QObject::disconnect(socket_, nullptr, this, nullptr);
        QTcpSocket* socket = socket_;
        const auto take = to;  // a copy: this object goes away
        setParent(nullptr);
        deleteLater();
        take(socket);
    }

    // The script's body, or the file; a status without either gets its reason as the body.
    void answer(const std::string& what, const std::string& path, bool scripted) {
        if (script_.body)
            return send(what, script_.status, buffer(*script_.body), content_type(path), scripted);
        if (script_.status != 200 || !script_.location.empty())
            return respond(what, script_.status, scripted);
        const auto file = file_for(updates_dir_, path);
        if (!file) return respond(what, 404, scripted);
        auto source = std::make_unique<QFile>(*file);
        if (!source->open(QIODevice::ReadOnly)) return respond(what, 404, scripted);
        send(what, 200, std::move(source), content_type(path), scripted);
    }

    void respond(const std::string& what, int status, bool scripted = false) {
        send(what, status, buffer(std::string(reason_of(status)) + "\n"),
             "text/plain; charset=utf-8", scripted);
    }

    std::unique_ptr<QIODevice> buffer(const std::string& data) {
        auto b = std::make_unique<QBuffer>();
        b->setData(QByteArray::fromStdString(data));
        b->open(QIODevice::ReadOnly);
        return b;
    }

    void send(const std::string& what, int status, std::unique_ptr<QIODevice> source,
              const QByteArray& type, bool scripted) {
        answered_ = true;
        const qint64 size = source->size();
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " " + reason_of(status) +
                          "\r\nContent-Type: " + type + "\r\n";
        const std::string length = script_.content_length.value_or(std::to_string(size));
        if (!length.empty())
            head += "Content-Length: " + QByteArray::fromStdString(length) + "\r\n";
        if (!script_.location.empty())
            head += "Location: " + QByteArray::fromStdString(script_.location) + "\r\n";
        socket_->write(head + "Connection: close\r\n\r\n");
        note(what, status, size, scripted);
        source_ = std::move(source);
        if (head_only_) source_->close();
        if (script_.bytes_per_s > 0) pace_.start(PACE_TICK_MS);
        if (script_.pause_ms > 0) {
            paused_ = true;
            idle_.stop();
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
        if (!source_ || paused_) return;
        idle_.start();
        while (source_->isOpen() && !source_->atEnd() &&
               socket_->bytesToWrite() < 4 * CHUNK_BYTES) {
            qint64 want = CHUNK_BYTES;
            if (script_.bytes_per_s > 0) want = std::min(want, budget_);
            if (script_.cut_after >= 0) want = std::min(want, script_.cut_after - sent_);
            if (want <= 0) break;
            const QByteArray chunk = source_->read(want);
            if (chunk.isEmpty()) break;
            socket_->write(chunk);
            sent_ += chunk.size();
            budget_ -= chunk.size();
        }
        const bool cut = script_.cut_after >= 0 && sent_ >= script_.cut_after;
        if (!source_->isOpen() || source_->atEnd() || cut) {
            source_.reset();
            pace_.stop();
            socket_->disconnectFromHost();  // after what is still queued
        }
    }

    void note(const std::string& what, int status, qint64 bytes, bool scripted) {
        std::string line = "http " + what + " -> " + std::to_string(status);
        if (status == 200) line += " (" + std::to_string(bytes) + " bytes)";
        if (scripted) line += " (scripted)";
        line += " from " + socket_->peerAddress().toString().toStdString();
        if (note_) note_(line);
    }

    QTcpSocket* socket_;
    const std::filesystem::path updates_dir_;
    FrontDoor::Upgrade upgrade_;
    FrontDoor::Upgrade other_;
    FrontDoor::Note note_;
    FrontDoor::Plan plan_;
    HttpScript script_;
    QTimer idle_;
    QTimer pace_;
    std::unique_ptr<QIODevice> source_;
    qint64 sent_ = 0;
    qint64 budget_ = 0;
    bool answered_ = false;
    bool head_only_ = false;
    bool paused_ = false;
};

QByteArray read_pem(const std::filesystem::path& path, const char* what) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(std::string("cannot read the TLS ") + what + " " + path.string() +
                                 ": " + file.errorString().toStdString());
    return file.readAll();
}

}  // namespace

QSslConfiguration server_tls(const std::filesystem::path& cert, const std::filesystem::path& key) {
    const auto chain = QSslCertificate::fromData(read_pem(cert, "certificate"), QSsl::Pem);
    if (chain.isEmpty()) throw std::runtime_error("no certificate in " + cert.string());
    const QByteArray key_pem = read_pem(key, "key");
    QSslKey private_key;
    for (auto algorithm : {QSsl::Ec, QSsl::Rsa, QSsl::Dsa}) {
        private_key = QSslKey(key_pem, algorithm, QSsl::Pem);
        if (!private_key.isNull()) break;
    }
    if (private_key.isNull()) throw std::runtime_error("no usable private key in " + key.string());
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(private_key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    return config;
}

FrontDoor::FrontDoor(std::filesystem::path updates_dir, Upgrade upgrade, Note note, Plan plan,
                     QObject* parent)
    : QObject(parent),
      updates_dir_(std::move(updates_dir)),
      upgrade_(std::move(upgrade)),
      note_(std::move(note)),
      plan_(std::move(plan)) {}

int FrontDoor::listen(const std::string& host, int port,
                      const std::optional<QSslConfiguration>& tls) {
    if (tls) {
        auto* secure = new QSslServer(this);
        secure->setSslConfiguration(*tls);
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
        const QHostInfo info = QHostInfo::fromName(QString::fromStdString(host));
        if (info.addresses().isEmpty()) throw std::runtime_error("cannot resolve host " + host);
        address = info.addresses().first();
    }
    if (port < 0 || port > 65535) throw std::runtime_error("port out of range: " + std::to_string(port));
    if (!server_->listen(address, static_cast<quint16>(port)))
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                                 server_->errorString().toStdString());
    return server_->serverPort();
}

void FrontDoor::accept() {
    while (QTcpSocket* socket = server_->nextPendingConnection())
        new HttpConnection(socket, updates_dir_, upgrade_, other_, note_, plan_);
}

}  // namespace velanto::roomserver::detail
