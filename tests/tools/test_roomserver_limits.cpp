// The room server against what anyone on its port may send: each hostile input of the table from
// another loopback address (127.0.0.2) against the real server, open and with a token, while a
// real agent (the probe) joined beside them keeps its clock and fires every cue. And the reader
// that bounds each HTTP request, on its own.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QWebSocket>

#include <algorithm>
#include <functional>
#include <memory>

#include "agent/protocol.h"
#include "roomserver/http_framing.h"
#include "tools/http_client.h"
#include "tools/operator_rig.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;

namespace {

// The kept-alive and join cases send this token in both runs, so one table serves the open server
// and the one that requires it.
const std::string TOKEN = "limits-Token_for-tests";
constexpr char STRANGER[] = "127.0.0.2";  // another peer on this machine

// Waits by running this thread's event loop, since the Qt sockets here connect, write and read
// only while events are processed; a plain sleep would stall them. The condition is checked before
// the clock, so one that already holds returns true whatever the timeout. The 10 is an upper bound
// in milliseconds for one round of events. A timeout only returns false, so the caller has to
// check the result.
bool spin_until(const std::function<bool()>& done, double timeout_s = 10.0) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout_s * 1000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A plain TCP peer from the stranger's address: raw bytes out, the answer's status line in.
class RawPeer {
  public:
    // Binding before connecting sets the source address, which makes the server count this peer
    // apart from clients on 127.0.0.1. The connection is finished later by the event loop, so
    // callers wait with connected() before they rely on it. The handlers capture this, so the
    // object must stay where it was built.
    explicit RawPeer(int port) {
        socket_.bind(QHostAddress(STRANGER));
        socket_.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
        QObject::connect(&socket_, &QTcpSocket::readyRead, [this] { answer_ += socket_.readAll(); });
        QObject::connect(&socket_, &QTcpSocket::connected, [this] { ever_connected_ = true; });
    }
    // Stays true after the connection ends, which tells a peer the server closed from one that
    // never got through.
    bool ever_connected() const { return ever_connected_; }
    // A close ends the wait too, so a refused connection fails at once and not after the 5
    // seconds.
    bool connected() { return spin_until([this] { return socket_.state() == QAbstractSocket::ConnectedState || closed(); }, 5) && !closed(); }
    // Whatever the kernel does not take at the flush stays queued in the socket, where buffered()
    // counts it, and goes out as events run.
    void send(const QByteArray& bytes) { socket_.write(bytes); socket_.flush(); }
    bool closed() const { return socket_.state() == QAbstractSocket::UnconnectedState; }
    // The status of the answer so far; 0 without one.
    int status() const {
        // "HTTP/1.1 " is nine characters, so in "HTTP/1.1 413 ..." the three from index 9 are 413.
        // Answers are appended as they come, so on a kept-alive connection this goes on giving the
        // status of the first one.
        return answer_.startsWith("HTTP/1.1 ") ? answer_.mid(9, 3).toInt() : 0;
    }
    bool wait_status(double timeout_s = 10) { return spin_until([this] { return status() != 0; }, timeout_s); }
    qint64 buffered() const { return socket_.bytesToWrite(); }

  private:
    QTcpSocket socket_;
    QByteArray answer_;
    bool ever_connected_ = false;
};

// Fires a test cue and waits for the probe's receipt of it.
void expect_cue_fired(OperatorRig& rig, const std::string& after) {
    // The room's own lead: a machine busy with the hostile peer still gets the cue in time.
    const auto sent = rig.server().command_all("test");
    // Asks the server's own record again until the receipt is there. Matching the command's id
    // keeps a receipt for an earlier cue from counting, and a receipt without fired_at does not
    // count either.
    const bool fired = OperatorRig::wait([&] {
        for (const auto& c : rig.server().commands())
            if (c.id == sent.id)
                for (const auto& r : c.receipts)
                    if (r.agent == "real" && r.fired_at) return true;
        return false;
    });
    // An expectation and not an assertion, so the clock check below still runs when the cue was
    // missed.
    EXPECT_TRUE(fired) << "the real agent missed a cue after " << after;
    for (const auto& a : rig.server().agents()) {
        if (a.nickname == "real") {
            EXPECT_NE(a.quality, "none") << after;
        }
    }
}

// Both times must stay well above what an honest request on a busy machine needs, and well below
// the waits in the cases that expect a deadline to pass.
ServerLimits short_limits() {
    ServerLimits limits;
    limits.request_deadline_ms = 1500;  // a test does not wait the real 10 s
    limits.keep_alive_idle_ms = 1500;
    return limits;
}

// Each header line in extra has to bring its own line end; the last one added here is the empty
// line that ends the head. A body is sent separately.
QByteArray request(const char* method, const char* path, const QByteArray& extra = {}) {
    return QByteArray(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// The function returns nothing because a failed ASSERT leaves it with a plain return. Only that
// case is cut short; the table's loop goes on to the cue check and the next case.
struct HostileCase {
    const char* name;
    std::function<void(OperatorRig&)> run;
};

// The cases run in this order against one rig, so each meets what the earlier ones left behind. A
// new case should compare with the state it finds, as the joins do with their count of agents, and
// not assume a fresh server.
const HostileCase HOSTILE[] = {
    {"an endless chunked body is refused once over the body bound",
     [](OperatorRig& rig) {
         RawPeer peer(rig.server().port());
         ASSERT_TRUE(peer.connected());
         peer.send(request("POST", "/api/commands",
                           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"));
         // The size line is hexadecimal: 10000 is 65,536 bytes, the same as the 0x10000 of filler
         // after it. With the size line and the line end, one chunk is 65,545 bytes.
         const QByteArray chunk = "10000\r\n" + QByteArray(0x10000, '{') + "\r\n";
         qint64 sent = 0;
         // The 64 MiB limit ends the loop if no refusal ever comes, so the test fails and does not
         // hang.
         while (!peer.closed() && peer.status() == 0 && sent < 64 * 1024 * 1024) {
             // At most about four chunks wait in the socket. Without this the loop would queue
             // data far faster than it leaves, and sent would say little about when the refusal
             // came.
             if (peer.buffered() < 4 * chunk.size()) {
                 peer.send(chunk);
                 sent += chunk.size();
             }
             QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
         }
         ASSERT_TRUE(peer.wait_status());
         EXPECT_EQ(peer.status(), 413);
         EXPECT_LT(sent, 16 * 1024 * 1024) << "refused while the body came, not at its end";
         EXPECT_TRUE(spin_until([&] { return peer.closed(); }));
     }},
    {"a body announced over the bound is refused before it comes",
     [](OperatorRig& rig) {
         RawPeer peer(rig.server().port());
         ASSERT_TRUE(peer.connected());
         // No byte of the body follows, so the 413 can only come from the announced length.
         peer.send(request("POST", "/api/commands",
                           "Content-Type: application/json\r\nContent-Length: 100000000000\r\n"));
         ASSERT_TRUE(peer.wait_status());
         EXPECT_EQ(peer.status(), 413);
     }},
    {"a trickle of one byte at a time meets the whole-request deadline",
     [](OperatorRig& rig) {
         RawPeer peer(rig.server().port());
         ASSERT_TRUE(peer.connected());
         const QByteArray whole = request("GET", "/api/state");
         // The request is 44 bytes, so at 300 ms each it would take about 13 seconds against a
         // deadline of 1.5. Around five bytes are out when the 408 comes. Each byte arrives well
         // within the deadline, so a timer restarted by every read would not end this request.
         int next = 0;
         // One byte every 300 ms would take longer than the deadline many times over.
         while (peer.status() == 0 && next < whole.size()) {
             peer.send(whole.mid(next++, 1));
             spin_until([&] { return peer.status() != 0; }, 0.3);
         }
         EXPECT_EQ(peer.status(), 408);
         // Bytes were still left to send, so the answer was not one to a complete request.
         EXPECT_LT(next, whole.size());
     }},
    {"the second request on a kept-alive connection has the same bounds",
     [](OperatorRig& rig) {
         RawPeer peer(rig.server().port());
         ASSERT_TRUE(peer.connected());
         const std::string auth = "Authorization: Bearer " + TOKEN + "\r\n";
         peer.send(request("GET", "/api/rooms", QByteArray::fromStdString(auth)));
         ASSERT_TRUE(peer.wait_status());
         EXPECT_EQ(peer.status(), 200);
         // status() would still give the first answer's 200 here, so the test waits for the
         // connection to close.
         peer.send(request("GET", "/api/rooms", "X-Filler: " + QByteArray(64 * 1024, 'a') + "\r\n"));
         // The first answer is in; the refusal follows it on the same connection.
         EXPECT_TRUE(spin_until([&] { return peer.closed(); }));
     }},
    {"2,000 idle connections from one address: the cap holds and the deadline ends them",
     [](OperatorRig& rig) {
         // Held by pointer because a RawPeer cannot be moved when the vector grows.
         std::vector<std::unique_ptr<RawPeer>> peers;
         for (int i = 0; i < 2000; ++i) peers.push_back(std::make_unique<RawPeer>(rig.server().port()));
         auto count = [&](auto pred) {
             return std::count_if(peers.begin(), peers.end(), [&](auto& p) { return pred(*p); });
         };
         const auto cap = rig.server().limits().max_connections_per_peer;
         // Each ends answered: at once when over the cap, at its deadline when admitted. (A
         // loaded machine's kernel may drop a few of the 2,000 at the door: they never connect.)
         ASSERT_TRUE(spin_until([&] { return count([](RawPeer& p) { return p.closed() || p.status() != 0; }) == 2000; }, 150));
         // These peers send nothing, so an admitted one can only run into the request deadline,
         // while one over the cap gets 503 without waiting for it.
         const auto held = count([](RawPeer& p) { return p.status() == 408; });
         const auto refused = count([](RawPeer& p) { return p.status() == 503; });
         const auto never = count([](RawPeer& p) { return !p.ever_connected(); });
         // The cap at once: on a loaded machine the kernel holds some back at the door, and
         // those come in after the first have met their deadline, in their turn.
         EXPECT_GE(held, cap) << "admitted from one address: the cap";
         EXPECT_LE(held, 3 * cap) << "the cap at once, no more";
         // The three groups do not overlap. A peer that connected and was closed without a status
         // would be in none of them, and the sum would fall short of 2,000.
         EXPECT_EQ(held + refused + never, 2000) << "every connection answered";
         EXPECT_LT(never, 200);
     }},
    {"50 joins with names of a megabyte are closed unread, 50 just under the bound are cut",
     [](OperatorRig& rig) {
         // Counts the probe and anything earlier cases left, so the checks below look only at what
         // the joins add.
         const std::size_t before = rig.server().agents().size();
         // Returns the sockets so that they stay open while the caller looks at the server;
         // destroying them would end the connections. The index at the end of each room code and
         // nickname makes the 50 joins differ.
         auto joins = [&](std::size_t name_bytes) {
             std::vector<std::unique_ptr<QWebSocket>> sockets;
             for (int i = 0; i < 50; ++i) {
                 auto ws = std::make_unique<QWebSocket>();
                 QWebSocket* raw = ws.get();
                 const QString join = QString::fromStdString(
                     Json{{"type", AGENT_JOIN}, {"proto", PROTO_VERSION},
                          {"room_code", std::string(1000, 'R') + std::to_string(i)}, {"auto_create", true},
                          {"nickname", std::string(name_bytes, 'n') + std::to_string(i)},
                          {"build_version", std::string(1000, 'v')}, {"compensation_ms", 0}}.dump());
                 // A message can only be sent once the handshake is done, so the join waits for
                 // the signal. The text is captured by value because the handler runs after this
                 // round of the loop.
                 QObject::connect(raw, &QWebSocket::connected, [raw, join] { raw->sendTextMessage(join); });
                 ws->open(QUrl(QString::fromStdString("ws" + rig.server().http_url().substr(4) + "/ws")));
                 sockets.push_back(std::move(ws));
             }
             return sockets;
         };
         const auto huge = joins(1024 * 1024);
         EXPECT_TRUE(spin_until([&] {
             return std::all_of(huge.begin(), huge.end(), [](auto& ws) { return ws->state() == QAbstractSocket::UnconnectedState; });
         }, 60)) << "a message over the agents' bound closes its connection";
         EXPECT_EQ(rig.server().agents().size(), before);

         const auto large = joins(60 * 1024);
         ASSERT_TRUE(spin_until([&] { return rig.server().agents().size() >= before + 50; }, 120));
         // The names were sent with over 60,000 characters and the room codes and versions with
         // over 1,000, so these sizes hold only if each field was cut.
         for (const auto& a : rig.server().agents()) {
             EXPECT_LT(a.nickname.size(), 200u);
             EXPECT_LT(a.room_code.size(), 200u);
             EXPECT_LT(a.version.size(), 400u);
         }
         std::size_t kept = 0;
         for (const auto& r : rig.server().received()) kept += r.text.size();
         EXPECT_LE(kept, RoomServer::MAX_RECEIVED_BYTES);
         const HttpAnswer state = http("GET", rig.url("/api/state"), {}, {{"Authorization", "Bearer " + TOKEN}});
         EXPECT_EQ(state.status, 200);
         // Fifty uncut names alone would be about 3 MB, some fifteen times this limit.
         EXPECT_LT(state.body.size(), 200u * 1024) << "the page's state holds cut names only";
     }},
    {"a clock quality of \"constructor\" is kept as a text like any other",
     [](OperatorRig& rig) {
         // The first text message to arrive is taken as the join's answer; the heartbeat waits for
         // it so that it comes from a joined agent.
         QWebSocket ws;
         bool joined = false;
         QObject::connect(&ws, &QWebSocket::textMessageReceived, [&](const QString&) { joined = true; });
         ws.open(QUrl(QString::fromStdString("ws" + rig.server().http_url().substr(4) + "/ws")));
         ASSERT_TRUE(spin_until([&] { return ws.state() == QAbstractSocket::ConnectedState; }));
         ws.sendTextMessage(QString::fromStdString(
             Json{{"type", AGENT_JOIN}, {"proto", PROTO_VERSION}, {"room_code", OperatorRig::ROOM},
                  {"nickname", "crafted"}, {"build_version", "1"}, {"compensation_ms", 0}}.dump()));
         ASSERT_TRUE(spin_until([&] { return joined; }));
         // In JavaScript every plain object inherits "constructor" and "__proto__", so a page that
         // looks such a text up in an object finds something built in where it expects nothing.
         // The server has to carry the value as plain text.
         ws.sendTextMessage(QString::fromStdString(
             Json{{"type", AGENT_HEARTBEAT}, {"ready", true}, {"clock_quality", "constructor"},
                  {"pending_command", "__proto__"}}.dump()));
         ASSERT_TRUE(spin_until([&] {
             for (const auto& a : rig.server().agents())
                 if (a.nickname == "crafted" && a.quality == "constructor") return true;
             return false;
         }));
     }},
};

}  // namespace

namespace {

// The probe joins before the first case and stays for the whole table, so the cue after each case
// tests the same agent through everything so far.
void run_hostile_table(ControlAccess access) {
    OperatorRig rig(std::move(access), short_limits());
    rig.join("real");
    for (const auto& c : HOSTILE) {
        SCOPED_TRACE(c.name);
        c.run(rig);
        expect_cue_fired(rig, c.name);
    }
    // Every refusal was answered, but the stranger's address was shown once.
    int refusal_lines = 0;
    // Each matching line adds one, as the condition converts to 0 or 1. Lines about other
    // addresses are left out.
    for (const auto& line : rig.lines())
        refusal_lines += line.starts_with("http refused") && line.find(STRANGER) != std::string::npos;
    EXPECT_EQ(refusal_lines, 1);
}

}  // namespace

TEST(RoomServerLimits, HostileInputsOnLoopbackStayWithinBoundsWhileARealAgentFiresEveryCue) {
    SKIP_WITHOUT_TOOLS();
    run_hostile_table(ControlAccess::open());
}

// As on an address other than loopback: the token is required, and no bound waits for it.
TEST(RoomServerLimits, HostileInputsWithATokenStayWithinBoundsWhileARealAgentFiresEveryCue) {
    SKIP_WITHOUT_TOOLS();
    run_hostile_table(ControlAccess::for_host("127.0.0.1", TOKEN));
}

TEST(RoomServerLimits, WebSocketUpgradesNamingAWebPageAreRefusedUnlessAllowed) {
    RoomServer::Options options;
    options.ws_origins = {"https://console.example"};
    RoomServer server(options);
    // A null pointer sends no Origin header at all, as programs other than browsers do. The text
    // "null" is different: browsers send it for an origin they do not name. A 101 means the
    // upgrade went through.
    const struct {
        const char* origin;
        int status;
    } cases[] = {{nullptr, 101}, {"https://console.example", 101}, {"https://evil.example", 403},
                 {"null", 403}, {"", 403}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin ? c.origin : "no Origin");
        RawPeer peer(server.port());
        ASSERT_TRUE(peer.connected());
        // Sent by a raw peer because the test needs the exact status and full control over the
        // Origin line.
        peer.send(request("GET", "/ws",
                          "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                              (c.origin ? "Origin: " + QByteArray(c.origin) + "\r\n" : QByteArray())));
        ASSERT_TRUE(peer.wait_status());
        EXPECT_EQ(peer.status(), c.status);
    }
}

// The WebSocket is not bound to the stranger's address but the raw peer is, so two addresses are
// each held to a cap of 4. If closing did not give the place back, four rounds would fill it and
// the fifth would fail, either at the WebSocket or with another status than 403.
TEST(RoomServerLimits, ClosedConnectionsLeaveThePerAddressCapWhoeverOwnedThem) {
    RoomServer::Options options;
    options.limits.max_connections_per_peer = 4;
    RoomServer server(options);
    const QUrl url(QString::fromStdString("ws" + server.http_url().substr(4) + "/ws"));
    // Three times the cap, one after the other: each WebSocket, page request and refused
    // upgrade gives its place back when it closes.
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        QWebSocket ws;
        ws.open(url);
        ASSERT_TRUE(spin_until([&] { return ws.state() == QAbstractSocket::ConnectedState; }, 10));
        ws.close();
        // Waiting for the close to finish keeps the connections one after the other, so the cap is
        // never reached by overlap.
        ASSERT_TRUE(spin_until([&] { return ws.state() == QAbstractSocket::UnconnectedState; }, 10));
        RawPeer peer(server.port());
        ASSERT_TRUE(peer.connected());
        peer.send(request("GET", "/ws", "Upgrade: websocket\r\nOrigin: https://evil.example\r\n"));
        ASSERT_TRUE(peer.wait_status());
        EXPECT_EQ(peer.status(), 403);
    }
    // The server learns of the last closes a little later than the clients, so the count is
    // awaited and not read once.
    EXPECT_TRUE(spin_until([&] { return server.open_connections() == 0; }));
}

// In each case, refusal 0 means none, completed counts the requests that ended, and in_request
// tells whether the bytes stop inside one. A refused request stays open and does not undo earlier
// ones: the last case expects 413 with one completed.
TEST(HttpFraming, EachRequestEndsWhereItsFramingSaysAndOverTheBoundsIsRefused) {
    const struct {
        const char* name;
        std::string bytes;
        int refusal;
        int completed;
        bool in_request;
    } cases[] = {
        {"a GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0, 1, false},
        {"two pipelined, LF only", "GET / HTTP/1.1\nHost: x\n\nGET /a HTTP/1.0\n\n", 0, 2, false},
        {"a body by length", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 0, 1, false},
        {"a body still coming", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", 0, 0, true},
        {"chunks with a trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\n", 0, 1, false},
        {"a body at the bound", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'), 0, 1, false},
        {"a length over the bound", "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 413, 0, true},
        {"chunks over the bound", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'c') + "\r\n40\r\n", 413, 0, true},
        {"a head over the bound", "GET / HTTP/1.1\r\nX: " + std::string(300, 'h'), 431, 0, true},
        {"trailers over the bound", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + std::string(5, 'T') + ": " + std::string(300, 't') + "\r\n\r\n", 431, 0, true},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, 0, true},
        {"a length and chunks", "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400, 0, true},
        {"a length that is not a number", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, 0, true},
        {"a chunk size that is not hex", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, 0, true},
        {"a chunk size of 2^64", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", 400, 0, true},
        {"no request line", "\r\n\r\nhello\r\n\r\n", 400, 0, true},
        {"the second request over the bound", "GET / HTTP/1.1\r\n\r\nPOST / HTTP/1.1\r\nContent-Length: 999\r\n\r\n", 413, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same whether the bytes come at once or one at a time.
        for (const std::size_t step : {c.bytes.size(), std::size_t{1}}) {
            // The bounds are 256 bytes for a head or trailers and 100 for a body. Two chunks of
            // hexadecimal 40 show the sum: the first 64 bytes fit, and the second size line makes
            // 128, refused before its data. A fresh object for each step keeps the counts apart.
            detail::RequestFraming framing(256, 100);
            // Feeding goes on after a refusal, so the expected values must also survive the bytes
            // that follow it. One byte at a time splits every line end, number and header name.
            for (std::size_t i = 0; i < c.bytes.size(); i += step)
                framing.feed(std::string_view(c.bytes).substr(i, step));
            EXPECT_EQ(framing.refusal(), c.refusal) << "step " << step;
            EXPECT_EQ(framing.completed(), static_cast<std::uint64_t>(c.completed)) << "step " << step;
            EXPECT_EQ(framing.in_request(), c.in_request) << "step " << step;
        }
    }
}
