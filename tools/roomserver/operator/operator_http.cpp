/*
 * Serves the operator's page, its JSON API and the live feed through Qt's HTTP server, on sockets
 * accepted elsewhere and passed to take(). Each route asks refusal() before it reads or changes
 * the room's state; only opening the page with a valid token comes before that check, and it ends
 * in a redirect. Every POST runs inside act(), which turns exceptions into error answers and notes
 * the outcome. The fault routes exist only when a source of fault modes was given.
 */
#include "roomserver/operator/operator_http.h"

#include "roomserver/fault_modes.h"

#include <QFile>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QLoggingCategory>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>
#include <deque>
#include <stdexcept>

#include "agent/net/jsonread.h"
#include "agent/protocol.h"
#include "roomserver/operator/live_feed.h"
#include "roomserver/operator/operator_state.h"
#include "roomserver/operator/rehearsal_report.h"
#include "roomserver/roomserver.h"
#include "roomserver/roomserver_text.h"

namespace velanto::roomserver {

namespace {

using Method = QHttpServerRequest::Method;
using Status = QHttpServerResponse::StatusCode;

constexpr double MAX_LEAD_MS = 10 * 60 * 1000;  // a cue is fired within minutes, not hours
constexpr double MAX_COMP_MS = 10000;           // the agent window's own bounds

// A request the API turns down, with the reason shown on the page; nothing was sent.
struct Refused : std::runtime_error {
    // Only act() catches this, so the helpers that throw it, body_object() and bounded(), have to
    // be called from inside an action.
    explicit Refused(const std::string& reason, Status s = Status::BadRequest)
        : std::runtime_error(reason), status(s) {}
    Status status;
};

QHttpServerResponse json_response(const Json& body, Status status = Status::Ok) {
    return QHttpServerResponse("application/json", QByteArray::fromStdString(body.dump()), status);
}

QHttpServerResponse error_response(const std::string& message, Status status) {
    return json_response(Json{{"error", message}}, status);
}

// One file of the page, shipped in the program's resources.
QHttpServerResponse asset(const char* name, const char* mime) {
    // The name comes from the fixed names in this file, not from the request's path, so a request
    // cannot choose another resource.
    QFile file(QStringLiteral(":/operator/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly)) return QHttpServerResponse(Status::NotFound);
    return QHttpServerResponse(mime, file.readAll());
}

// The Host a request names, without its port.
std::string host_of(const QHttpServerRequest& request) {
    QByteArray host = request.value("Host");
    // An IPv6 address is bracketed because it contains colons itself: "[::1]:8080" has its bracket
    // at 4, and three characters from 1 give "::1".
    if (host.startsWith('[')) return host.mid(1, host.indexOf(']') - 1).toStdString();
    if (const qsizetype colon = host.lastIndexOf(':'); colon >= 0) host.truncate(colon);
    return host.toStdString();
}

// The request's JSON object body; throws with the reason for the page.
Json body_object(const QHttpServerRequest& request) {
    const JsonRead read = read_json(request.body().toStdString());
    if (!read.ok() || !read.value.is_object()) throw Refused("请求内容不是 JSON 对象");
    return read.value;
}

// A number member within [low, high]; none when absent. NaN cannot pass the range check.
std::optional<double> bounded(const Json& body, const char* key, double low, double high,
                              const char* what) {
    const auto it = body.find(key);
    // An explicit null counts as absent, so callers see one "not given" case and can tell it from
    // a given 0.
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) throw Refused(std::string(what) + "必须是数字");
    const double value = it->get<double>();
    if (!(value >= low && value <= high))
        throw Refused(std::string(what) + "超出范围（" + detail::plain(low) + " 到 " +
                      detail::plain(high) + "）");
    return value;
}

}  // namespace

// A listener that never listens: the front door's connections reach Qt's HTTP server through
// it. It keeps them itself, since QTcpServer's own queue warns of every connection taken while
// it does not listen.
class OperatorHttp::Relay : public QTcpServer {
  public:
    using QTcpServer::QTcpServer;
    // Takes over a connected socket, whose QObject parent becomes the relay. The order matters:
    // the socket must be queued before the signal, because a direct call runs the HTTP server's
    // slot before it returns and that slot asks for the next pending connection. The readyRead is
    // queued instead, so it fires from the event loop once the server has connected to the socket,
    // and it is dropped if the socket is destroyed first.
    void hand(QTcpSocket* socket) {
        socket->setParent(this);
        waiting_.push_back(socket);
        // The HTTP server takes it at once; the signal is private to QTcpServer, hence by name.
        QMetaObject::invokeMethod(this, "pendingConnectionAvailable", Qt::DirectConnection);
        // Its head already waits in the socket: let the HTTP server read it.
        QMetaObject::invokeMethod(
            socket, [socket] { emit socket->readyRead(); }, Qt::QueuedConnection);
    }
    bool hasPendingConnections() const override { return !waiting_.empty(); }
    QTcpSocket* nextPendingConnection() override {
        if (waiting_.empty()) return nullptr;
        QTcpSocket* socket = waiting_.front();
        waiting_.pop_front();
        return socket;
    }

  private:
    // Sockets handed over and not yet taken, oldest first.
    std::deque<QTcpSocket*> waiting_;
};

// Returns a factory: called with a server and a parent, it creates an OperatorHttp owned by that
// parent and returns the function that feeds it sockets. That function holds a plain pointer, so
// it must not be called once the parent is gone. Each call copies access, so servers made from one
// factory share the token but keep separate sessions.
std::function<std::function<void(QTcpSocket*)>(RoomServer&, QObject*)> OperatorHttp::side(
    ControlAccess access, FaultsOf faults) {
    return [access, faults](RoomServer& server, QObject* parent) {
        auto* http = new OperatorHttp(server, access, parent, faults);
        return [http](QTcpSocket* socket) { http->take(socket); };
    };
}

OperatorHttp::OperatorHttp(RoomServer& server, ControlAccess access, QObject* parent, FaultsOf faults)
    : QObject(parent),
      server_(server),
      access_(std::move(access)),
      http_(new QHttpServer(this)),
      relay_(new Relay(this)),
      feed_(new LiveFeed(server, this)),
      faults_(std::move(faults)) {
    // Binding a listener that does not listen is the point here, not a mistake to warn of.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.httpserver.warning=false"));
    // Has to stay between the two filter calls, since the warning is raised while binding. The
    // filter rules apply to the whole process, so they are lifted again right after.
    http_->bind(relay_);
    QLoggingCategory::setFilterRules(QString());
    add_page_routes();
    add_api_routes();
    add_action_routes();
    // Without a source of fault modes the paths are not registered at all, so the fault handlers
    // can call faults_ without testing it.
    if (faults_) add_fault_routes();
    // Runs on the responses that handlers return. The feed's handler returns none, as it writes
    // through its responder, so LiveFeed::add() sets its own headers.
    http_->afterRequest([](QHttpServerResponse&& response) {
        response.setHeader("Cache-Control", "no-store");
        response.setHeader("X-Content-Type-Options", "nosniff");
        // Everything the page needs comes from this server; nothing may frame it.
        response.setHeader("Content-Security-Policy",
                           "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
        // The parameter is a named reference, hence an lvalue; a QHttpServerResponse can be moved
        // but not copied.
        return std::move(response);
    });
}

void OperatorHttp::take(QTcpSocket* socket) {
    relay_->hand(socket);
}

// Gives the answer to send when the request may not go on, already noted in the log, or nothing
// when it may. Access is checked before the content type, so a caller without the token gets 401
// whatever it posts. The Host check applies only when no token is required; otherwise the token or
// session decides.
std::optional<QHttpServerResponse> OperatorHttp::refusal(const QHttpServerRequest& request,
                                                         bool posts_json) const {
    if (!access_.required()) {
        // Open on loopback: only to pages that name this machine, so that a web page elsewhere
        // cannot reach the server through a name that it points at 127.0.0.1.
        if (!is_loopback_host(host_of(request))) {
            note(request, 403);
            return error_response("仅接受本机地址的访问", Status::Forbidden);
        }
    } else if (!access_.admits(request)) {
        note(request, 401);
        auto response =
            error_response("需要操作令牌：请打开服务器启动时打印的地址", Status::Unauthorized);
        // HTTP requires a 401 answer to name the scheme by which a client can authenticate.
        response.setHeader("WWW-Authenticate", "Bearer");
        return response;
    }
    // A form of another site cannot send this type without asking first, and is never answered.
    if (posts_json && !request.value("Content-Type").startsWith("application/json")) {
        // The test above looks at the start of the value, so "application/json; charset=utf-8"
        // passes.
        note(request, 415);
        return error_response("请求内容必须是 JSON", Status::UnsupportedMediaType);
    }
    return std::nullopt;
}

void OperatorHttp::note(const QHttpServerRequest& request, int status) const {
    // The path only: a query may carry the token.
    const char* method = request.method() == Method::Post  ? "POST "
                         : request.method() == Method::Get ? "GET "
                                                           : "";
    server_.note_http("http " + std::string(method) + request.url().path().toStdString() + " -> " +
                      std::to_string(status) + " from " +
                      request.remoteAddress().toString().toStdString());
}

void OperatorHttp::add_page_routes() {
    http_->route("/", Method::Get, [this](const QHttpServerRequest& request) {
        const QString offered = request.query().queryItemValue(QStringLiteral("token"));
        // Comes before refusal(), because a first opening has no cookie yet and would be answered
        // 401. required() is tested first since matches() accepts any text when no token is set. A
        // wrong token falls through to refusal(), where an existing session can still let the
        // browser in.
        if (access_.required() && !offered.isEmpty() && access_.matches(offered.toStdString())) {
            // A session value goes into the cookie in place of the token, which leaves the
            // address bar; over TLS the browser sends it back encrypted only.
            const bool tls = server_.http_url().rfind("https://", 0) == 0;
            QHttpServerResponse response(Status::SeeOther);
            response.setHeader("Location", "/");
            // HttpOnly keeps the value from scripts in the page, and SameSite=Strict keeps the
            // browser from sending it with requests that other sites start. With no lifetime
            // given, the browser drops it when its session ends.
            response.setHeader("Set-Cookie", QByteArray(ControlAccess::COOKIE) + "=" +
                                                 QByteArray::fromStdString(access_.open_session()) +
                                                 "; Path=/; HttpOnly; SameSite=Strict" +
                                                 (tls ? "; Secure" : ""));
            note(request, 303);
            return response;
        }
        // After the redirect the browser comes back here with the cookie and passes this check.
        if (auto refused = refusal(request, false)) return std::move(*refused);
        note(request, 200);
        return asset("index.html", "text/html; charset=utf-8");
    });
    struct File {
        const char* path;
        const char* name;
        const char* mime;
    };
    for (const File file : {File{"/app.js", "app.js", "text/javascript; charset=utf-8"},
                            File{"/plot.js", "plot.js", "text/javascript; charset=utf-8"},
                            File{"/sparkline.js", "sparkline.js", "text/javascript; charset=utf-8"},
                            File{"/style.css", "style.css", "text/css; charset=utf-8"}}) {
        // file is captured by value because the loop variable is gone when a request arrives; its
        // pointers refer to string literals, which last. Only refusals are noted for these files.
        http_->route(file.path, Method::Get, [this, file](const QHttpServerRequest& request) {
            if (auto refused = refusal(request, false)) return std::move(*refused);
            return asset(file.name, file.mime);
        });
    }
}

void OperatorHttp::add_api_routes() {
    // Registers a read-only JSON route. make runs for each request, after the check, so answers
    // are current and a refused request costs no reading of the state. The route keeps its own
    // copy of make, so this local helper may go away.
    auto get = [this](const char* path, std::function<Json()> make) {
        http_->route(path, Method::Get, [this, make](const QHttpServerRequest& request) {
            if (auto refused = refusal(request, false)) return std::move(*refused);
            return json_response(make());
        });
    };
    get("/api/state", [this] { return state_json(server_); });
    get("/api/rooms", [this] { return rooms_json(server_); });
    get("/api/agents", [this] { return agents_json(server_); });
    get("/api/commands", [this] { return commands_json(server_.commands()); });

    http_->route("/api/report.csv", Method::Get, [this](const QHttpServerRequest& request) {
        if (auto refused = refusal(request, false)) return std::move(*refused);
        QHttpServerResponse response("text/csv; charset=utf-8",
                                     QByteArray::fromStdString(report_csv(server_.commands())));
        response.setHeader("Content-Disposition", "attachment; filename=\"rehearsal.csv\"");
        return response;
    });

    http_->route("/api/feed", Method::Get,
                 [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
                     // Must come before add(), which writes the status line and headers at once;
                     // no other status could be sent afterwards.
                     if (auto refused = refusal(request, false))
                         return refused->write(std::move(responder));
                     // std::move only casts, and add() returns false before it touches the
                     // responder, so the responder is still whole for the 503 below.
                     if (!feed_->add(std::move(responder)))
                         error_response("监听者过多", Status::ServiceUnavailable)
                             .write(std::move(responder));
                 });
}

// Runs one POST: refusal first, then the action, then a log line with the status that is really
// sent. The action is called before this returns, so its lambda may capture the handler's locals
// by reference. It should check its input by throwing Refused before it calls the server, because
// nothing is rolled back here.
QHttpServerResponse OperatorHttp::act(const QHttpServerRequest& request,
                                      const std::function<Json()>& action) const {
    if (auto refused = refusal(request, true)) return std::move(*refused);
    try {
        Json answer = action();
        note(request, 200);
        return json_response(answer);
    } catch (const Refused& e) {
        // This handler has to stand before the one for std::exception, from which Refused derives;
        // in the other order every refusal would become a 409 and lose its own status.
        note(request, static_cast<int>(e.status));
        return error_response(e.what(), e.status);
    } catch (const std::exception& e) {
        note(request, 409);
        return error_response(std::string("服务器未能执行：") + e.what(), Status::Conflict);
    }
}

void OperatorHttp::add_action_routes() {
    http_->route("/api/commands", Method::Post, [this](const QHttpServerRequest& request) {
        return act(request, [&] {
            const Json body = body_object(request);
            const std::string command = detail::str_of(body, "command");
            if (std::find(VALID_COMMANDS.begin(), VALID_COMMANDS.end(), command) ==
                VALID_COMMANDS.end())
                throw Refused("命令必须是 play、pause 或 test");
            // Checked before anything is sent. 600000 is the largest lead accepted, and an absent
            // one is passed on as empty, not as 0.
            const auto lead = bounded(body, "lead_ms", 0, MAX_LEAD_MS, "提前量");
            const auto sent = server_.command_all(command, lead);
            return Json{{"id", sent.id},
                        {"command", sent.command},
                        {"at", sent.at},
                        {"agents", sent.agents}};
        });
    });
    http_->route("/api/commands/<arg>/cancel", Method::Post,
                 [this](const QString& id, const QHttpServerRequest& request) {
                     // No body is read here, but act() still demands the JSON content type, so a
                     // client has to send that header with an empty post too.
                     return act(request, [&] {
                         const auto commands = server_.commands();
                         const bool known =
                             std::any_of(commands.begin(), commands.end(),
                                         [&](auto& c) { return c.id == id.toStdString(); });
                         // Answers an unknown id with 404 before cancel_command() is asked.
                         if (!known) throw Refused("没有这条命令", Status::NotFound);
                         return Json{{"id", server_.cancel_command(id.toStdString())}};
                     });
                 });
    http_->route("/api/compensation", Method::Post, [this](const QHttpServerRequest& request) {
        return act(request, [&] {
            const Json body = body_object(request);
            const std::string nickname = detail::str_of(body, "nickname");
            const auto ms = bounded(body, "compensation_ms", -MAX_COMP_MS, MAX_COMP_MS, "补偿值");
            // Tests whether a value was given, not what it is: 0 is a valid compensation, and so
            // are negative values down to -10000.
            if (nickname.empty() || !ms) throw Refused("需要 nickname 和 compensation_ms");
            const auto agents = server_.agents();
            // The name must match a joined agent exactly; otherwise the answer is 404 and no
            // compensation is set.
            if (std::none_of(agents.begin(), agents.end(),
                             [&](auto& a) { return a.nickname == nickname; }))
                throw Refused("没有已加入的代理叫这个名字", Status::NotFound);
            return Json{{"agents", server_.set_agent_comp(nickname, *ms)}};
        });
    });
    http_->route("/api/update", Method::Post, [this](const QHttpServerRequest& request) {
        return act(request, [&] { return Json{{"agents", server_.push_update()}}; });
    });
}

// The faults run on their own thread: a restart asked here must not wait on this server's thread.
void OperatorHttp::add_fault_routes() {
    http_->route("/api/faults", Method::Get, [this](const QHttpServerRequest& request) {
        if (auto refused = refusal(request, false)) return std::move(*refused);
        // Asked anew for each request, because the fault modes may not exist yet when the routes
        // are added; null is answered with 503.
        FaultModes* faults = faults_();
        note(request, faults ? 200 : 503);
        return faults ? json_response(faults->state()) : error_response("故障模式尚未就绪", Status::ServiceUnavailable);
    });
    http_->route("/api/faults", Method::Post, [this](const QHttpServerRequest& request) {
        return act(request, [&] {
            const Json body = body_object(request);
            const std::string fault = detail::str_of(body, "fault");
            const std::string agent = detail::str_of(body, "agent");
            // Has three meanings for drop, freeze and restart: absent runs the fault once, 0 hands
            // repeat() an empty value, and 1 or more gives a period in seconds. Values between 0
            // and 1, such as 0.5, are refused below.
            const auto every = bounded(body, "every_s", 0, 1e6, "every_s");
            if (every && *every > 0 && *every < 1) throw Refused("every_s 至少为 1 秒");
            FaultModes* faults = faults_();
            if (!faults) throw Refused("故障模式尚未就绪", Status::ServiceUnavailable);
            using Kind = FaultModes::Kind;
            if (fault == "drop" || fault == "freeze" || fault == "restart") {
                const Kind kind = fault_kind(fault);
                const auto ms = bounded(body, "ms", 1, 60000, "ms");
                // A freeze may omit ms only with every_s 0, which goes to the repeat branch. A
                // single freeze has no every_s, so it cannot get past this line without ms, and
                // the later *ms relies on that.
                if (kind == Kind::freeze && !ms && !(every && *every == 0)) throw Refused("freeze 需要 ms");
                if (every) {
                    std::optional<FaultModes::Every> repeat;
                    if (*every > 0) repeat = FaultModes::Every{*every, agent, ms.value_or(0)};
                    // Captures by value, since the task may run on the faults' thread after this
                    // handler has returned.
                    faults->later([faults, kind, repeat] { faults->repeat(kind, repeat); });
                } else if (kind == Kind::drop) {
                    faults->later([faults, agent] { faults->drop(agent); });
                } else if (kind == Kind::freeze) {
                    faults->later([faults, ms] { faults->freeze(*ms); });
                } else {
                    faults->restart();
                }
            } else if (fault == "slow") {
                if (agent.empty()) throw Refused("slow 需要 agent");
                const auto delay = bounded(body, "delay_ms", 0, 10000, "delay_ms");
                const auto jitter = bounded(body, "jitter_ms", 0, 10000, "jitter_ms");
                std::optional<SlowLinks::Shape> shape;
                // One given value is enough, the other becomes 0: delay_ms 50 alone gives {50, 0}.
                // With neither, shape stays empty, which differs from an explicit {0, 0}.
                if (delay || jitter) shape = SlowLinks::Shape{delay.value_or(0), jitter.value_or(0)};
                faults->later([faults, agent, shape] { faults->slow(agent, shape); });
            } else if (fault == "clear") {
                faults->later([faults] { faults->clear(); });
            } else {
                throw Refused("fault 必须是 drop、freeze、restart、slow 或 clear");
            }
            // Says that the request was taken, not how the fault went: no result comes back from
            // the fault modes here.
            return Json{{"fault", fault}, {"accepted", true}};
        });
    });
}

}  // namespace velanto::roomserver
