#pragma once
// The room server's one port: reads each new connection's request head without consuming it,
// hands WebSocket upgrades on /ws to the WebSocket side and answers plain GETs below /update/
// from a directory. Lives on the server thread.

#include <QObject>

#include <filesystem>
#include <functional>
#include <string>

class QTcpServer;
class QTcpSocket;

namespace velanto::fixture::detail {

class FrontDoor : public QObject {
public:
    using Upgrade = std::function<void(QTcpSocket*)>;
    using Note = std::function<void(const std::string&)>;  // one line per HTTP request

    FrontDoor(std::filesystem::path updates_dir, Upgrade upgrade, Note note, QObject* parent);
    // Returns the bound port, or throws std::runtime_error with the reason.
    int listen(const std::string& host, int port);

private:
    void accept();

    QTcpServer* server_;
    std::filesystem::path updates_dir_;
    Upgrade upgrade_;
    Note note_;
};

}  // namespace velanto::fixture::detail
