#pragma once
// The operator's page and its API on the room server's port, through Qt's HTTP server: the page
// at /, JSON under /api/ (state, rooms, agents, commands; POSTs that fire, cancel, set a
// compensation, push an update), the live feed at /api/feed and the report at /api/report.csv.
// The room server's front door keeps the port (TLS, /ws, /update/) and hands it every other
// connection: QHttpServer 6.4 binds whole listeners only, so a listener that never listens
// relays those connections to it. Lives on the server thread.

#include <QObject>

#include <functional>
#include <optional>

#include "agent/json/json.h"
#include "roomserver/operator/control_access.h"

class QHttpServer;
class QHttpServerRequest;
class QHttpServerResponse;
class QTcpSocket;

namespace velanto::roomserver {

class FaultModes;
class LiveFeed;
class RoomServer;

class OperatorHttp : public QObject {
  public:
    // For RoomServer::Options::http_side: the page and API with this access rule.
    // The fault modes, when the server has them (asked at each request: they may come after
    // the server).
    using FaultsOf = std::function<FaultModes*()>;
    static std::function<std::function<void(QTcpSocket*)>(RoomServer&, QObject*)> side(
        ControlAccess access, FaultsOf faults = {});

    OperatorHttp(RoomServer& server, ControlAccess access, QObject* parent, FaultsOf faults = {});
    // A connection whose request head is still unread.
    void take(QTcpSocket* socket);

  private:
    class Relay;

    void add_page_routes();
    void add_api_routes();
    void add_action_routes();
    void add_fault_routes();  // GET and POST /api/faults
    // The answer to a request that may not pass (no token, a foreign Host, a body that is not
    // JSON); none when it may.
    std::optional<QHttpServerResponse> refusal(const QHttpServerRequest& request,
                                               bool posts_json) const;
    void note(const QHttpServerRequest& request, int status) const;
    // Runs a POST's action once the request may pass; its answer, or the reason it failed.
    QHttpServerResponse act(const QHttpServerRequest& request,
                            const std::function<Json()>& action) const;

    RoomServer& server_;
    ControlAccess access_;
    QHttpServer* http_;
    Relay* relay_;
    LiveFeed* feed_;
    FaultsOf faults_;
};

}  // namespace velanto::roomserver
