#include "roomserver/roomserver_http.h"

#include <QFile>
#include <QHostAddress>
#include <QHostInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace velanto::fixture::detail {

namespace {

constexpr qint64 MAX_HEAD_BYTES = 16384;
constexpr int IDLE_TIMEOUT_MS = 10000;  // a silent or stalled client is dropped after this
constexpr qint64 CHUNK_BYTES = 65536;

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

// One plain connection until it is answered or handed over; a child of its socket.
class HttpConnection : public QObject {
public:
    HttpConnection(QTcpSocket* socket, const std::filesystem::path& updates_dir,
                   FrontDoor::Upgrade upgrade, FrontDoor::Note note)
        : QObject(socket), socket_(socket), updates_dir_(updates_dir),
          upgrade_(std::move(upgrade)), note_(std::move(note)) {
        idle_.setSingleShot(true);
        idle_.setInterval(IDLE_TIMEOUT_MS);
        QObject::connect(&idle_, &QTimer::timeout, this, [this] { socket_->abort(); });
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
            if (data.size() >= MAX_HEAD_BYTES) respond("-", 431, "Request Header Fields Too Large");
            return;
        }
        const std::optional<Head> head = parse_head(data.left(end));
        if (!head) return respond("-", 400, "Bad Request");
        if (head->upgrade && head->path == "/ws") return hand_over();
        socket_->read(end + 4);
        head_only_ = head->method == "HEAD";
        const std::string what = head->method.toStdString() + " " + head->path;
        if (head->upgrade) return respond(what, 404, "Not Found");
        if (head->method != "GET" && !head_only_) return respond(what, 405, "Method Not Allowed");
        const auto file = file_for(updates_dir_, head->path);
        if (!file) return respond(what, 404, "Not Found");
        serve(what, *file);
    }

    void hand_over() {
        answered_ = true;
        idle_.stop();
        QObject::disconnect(socket_, nullptr, this, nullptr);
        QTcpSocket* socket = socket_;
        const auto upgrade = upgrade_;
        setParent(nullptr);
        deleteLater();
        upgrade(socket);
    }

    void respond(const std::string& what, int status, const char* reason) {
        answered_ = true;
        const QByteArray body = QByteArray(reason) + "\n";
        socket_->write(status_head(status, reason, "text/plain; charset=utf-8", body.size()));
        if (!head_only_) socket_->write(body);
        note(what, status, 0);
        socket_->disconnectFromHost();
    }

    void serve(const std::string& what, const std::filesystem::path& path) {
        answered_ = true;
        file_ = new QFile(path, this);
        if (!file_->open(QIODevice::ReadOnly)) {
            answered_ = false;
            return respond(what, 404, "Not Found");
        }
        const bool json = path.extension() == ".json";
        socket_->write(status_head(200, "OK", json ? "application/json" : "application/octet-stream",
                                   file_->size()));
        note(what, 200, file_->size());
        if (head_only_) file_->close();
        pump();
    }

    // Keeps a few chunks in flight so a large package never sits in memory whole.
    void pump() {
        if (!file_) return;
        idle_.start();
        while (file_->isOpen() && !file_->atEnd() && socket_->bytesToWrite() < 4 * CHUNK_BYTES) {
            const QByteArray chunk = file_->read(CHUNK_BYTES);
            if (chunk.isEmpty()) break;
            socket_->write(chunk);
        }
        if (!file_->isOpen() || file_->atEnd()) {
            file_ = nullptr;
            socket_->disconnectFromHost();  // after what is still queued
        }
    }

    static QByteArray status_head(int status, const char* reason, const char* type, qint64 length) {
        return "HTTP/1.1 " + QByteArray::number(status) + " " + reason +
               "\r\nContent-Type: " + type + "\r\nContent-Length: " + QByteArray::number(length) +
               "\r\nConnection: close\r\n\r\n";
    }

    void note(const std::string& what, int status, qint64 bytes) {
        std::string line = "http " + what + " -> " + std::to_string(status);
        if (status == 200) line += " (" + std::to_string(bytes) + " bytes)";
        line += " from " + socket_->peerAddress().toString().toStdString();
        if (note_) note_(line);
    }

    QTcpSocket* socket_;
    const std::filesystem::path updates_dir_;
    FrontDoor::Upgrade upgrade_;
    FrontDoor::Note note_;
    QTimer idle_;
    QFile* file_ = nullptr;
    bool answered_ = false;
    bool head_only_ = false;
};

}  // namespace

FrontDoor::FrontDoor(std::filesystem::path updates_dir, Upgrade upgrade, Note note, QObject* parent)
    : QObject(parent), server_(new QTcpServer(this)), updates_dir_(std::move(updates_dir)),
      upgrade_(std::move(upgrade)), note_(std::move(note)) {
    QObject::connect(server_, &QTcpServer::newConnection, this, [this] { accept(); });
}

int FrontDoor::listen(const std::string& host, int port) {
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
        new HttpConnection(socket, updates_dir_, upgrade_, note_);
}

}  // namespace velanto::fixture::detail
