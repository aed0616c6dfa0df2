// The room server that the tools and the engine tests share, through real clients on loopback:
// a bare WebSocket for exact answers, the engine for the controller's side, HTTP for updates.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebSocket>

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <limits>

#include "agent/net/jsonread.h"
#include "agent/net/tls.h"
#include "agent/protocol.h"
#include "roomserver/roomserver.h"
#include "roomserver/roomserver_text.h"
#include "support/engine_harness.h"
#include "support/files.h"
#include "support/test_ca.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;

namespace {

// The sockets of these tests live on this thread, so waiting has to run the Qt event loop or
// nothing would arrive. The condition is tested first, so one already met returns at once. A
// timeout gives false and fails nothing by itself; the caller must check. The steady clock keeps
// changes of the system time out of the deadline.
bool spin_until(const std::function<bool()>& done, double timeout_s = 5.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The 10 ms bound one round of event handling, so a steady stream of events cannot keep
        // the loop from looking at the deadline.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A bare WebSocket client on the test thread: exact messages in, exact answers out.
class Client {
public:
    // Blocks until the connection is open or has ended; connected() then tells which.
    explicit Client(const RoomServer& server, const std::string& path = "/ws") {
        QObject::connect(&ws_, &QWebSocket::textMessageReceived, [this](const QString& text) {
            // With exceptions off, text that is not JSON is queued as a discarded value and does
            // not throw inside a Qt slot.
            inbox_.push_back(Json::parse(text.toStdString(), nullptr, false));
        });
        QObject::connect(&ws_, &QWebSocket::disconnected, [this] { closed_ = true; });
        ws_.open(QUrl(QString::fromStdString("ws" + server.http_url().substr(4) + path)));
        spin_until([this] { return ws_.state() == QAbstractSocket::ConnectedState || closed_; });
    }
    bool connected() const { return ws_.state() == QAbstractSocket::ConnectedState; }
    void send_text(const std::string& text) { ws_.sendTextMessage(QString::fromStdString(text)); }
    // The next message, or null when none comes.
    Json next(double timeout_s = 5.0) {
        // The null value differs from every message the server sends, as those are objects, so a
        // missing answer fails the caller's comparison.
        if (!spin_until([this] { return !inbox_.empty(); }, timeout_s)) return nullptr;
        Json m = inbox_.front();
        inbox_.pop_front();
        return m;
    }
    // Takes the oldest message in the inbox as the answer. A pushed message that was not read with
    // next() beforehand would be mistaken for it.
    Json ask(const Json& msg) {
        send_text(msg.dump());
        return next();
    }
    void close() {
        ws_.close();
        // This shows only that the client's side is closed. The server may notice later, so tests
        // that depend on the agent being gone also wait for the server's own sign of it.
        spin_until([this] { return closed_; });
    }

private:
    QWebSocket ws_;
    std::deque<Json> inbox_;
    bool closed_ = false;
};

Json join(const std::string& room, const std::string& nickname, Json extra = Json::object()) {
    Json m{{"type", AGENT_JOIN}, {"proto", PROTO_VERSION}, {"room_code", room},
           {"nickname", nickname}, {"build_version", "1.1.1"}, {"compensation_ms", 0}};
    // Keys in extra replace the defaults, so a test can also plant a value of the wrong type, such
    // as a number for room_code.
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
}

// Lines the server printed, collected from its threads.
class Lines {
public:
    // Only lines printed after this call are collected; what the server printed earlier is not
    // found. The sink keeps a pointer to this object.
    void attach(RoomServer& server) {
        server.set_line_sink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    std::vector<std::string> all() const {
        // The copy is made under the lock, so a caller can walk through it while the server's
        // threads add lines.
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::string find(const std::string& part) const {
        // The first match in printing order wins; an empty string means there is none.
        for (auto& line : all())
            if (line.find(part) != std::string::npos) return line;
        return {};
    }
    bool wait_for(const std::string& part, double timeout_s = 5.0) const {
        // The predicate locks and copies anew on each round, and the lock is free while events are
        // processed.
        return spin_until([&] { return !find(part).empty(); }, timeout_s);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct HttpAnswer {
    // Stays 0 when no HTTP answer came at all, since the status attribute is then unset and
    // converts to 0.
    int status = 0;
    QByteArray body;
};

HttpAnswer http_get(const std::string& url) {
    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(QString::fromStdString(url))));
    // The request advances only while spin_until processes events. On a timeout the function goes
    // on and reports what there is.
    spin_until([reply] { return reply->isFinished(); });
    HttpAnswer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    // The body has been read by now; the reply must go before the manager, which is its parent.
    delete reply;
    return answer;
}

// Arrays nested `depth` levels: "[[...]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// printf prints a double's exact decimal expansion: the reference for the server's numbers.
std::string printf_fixed(double value, int decimals, bool sign) {
    // The longest text asked for is the negated largest double with 3 decimals: a sign, 309
    // digits, the point and 3 more digits, 314 characters.
    char buf[512];
    std::snprintf(buf, sizeof buf, sign ? "%+.*f" : "%.*f", decimals, value);
    return buf;
}

}  // namespace

// One client makes all the attempts in turn, so each refusal must also leave the connection open
// for the next.
TEST(RoomServerJoin, AnswersEachRefusalWithItsCode) {
    RoomServer server;
    server.add_room("LOCKED", {"上锁的房间", "s3cret"});
    Client c(server);
    ASSERT_TRUE(c.connected());

    // The room and password are right, so the old protocol number is the only reason left to
    // refuse.
    Json old_proto = join("LOCKED", "a", {{"password", "s3cret"}});
    old_proto["proto"] = 1;
    EXPECT_EQ(c.ask(old_proto)["code"], ERR_BAD_PROTO);
    const Json missing = c.ask(join("NOPE", "a"));
    EXPECT_EQ(missing["type"], ERROR);
    EXPECT_EQ(missing["code"], ERR_ROOM_NOT_FOUND);
    EXPECT_TRUE(missing["message"].is_string());
    // A missing password gets the same code as a wrong one.
    EXPECT_EQ(c.ask(join("LOCKED", "a"))["code"], ERR_BAD_PASSWORD);
    EXPECT_EQ(c.ask(join("LOCKED", "a", {{"password", "wrong"}}))["code"], ERR_BAD_PASSWORD);
    // Fields of the wrong type are refused like absent ones, and the server goes on.
    EXPECT_EQ(c.ask(join("LOCKED", "a", {{"password", 7}, {"room_code", 5}}))["code"], ERR_ROOM_NOT_FOUND);
    // Neither of these two texts may be answered: an answer would be queued and taken for the
    // reply to the join below.
    c.send_text("not json");
    c.send_text("[1,2]");

    const Json joined = c.ask(join("LOCKED", "a", {{"password", "s3cret"}}));
    EXPECT_EQ(joined["type"], AGENT_JOINED);
    EXPECT_TRUE(joined["token"].is_string());
    EXPECT_EQ(joined["resumed"], false);
    // No lead was set on this server, so this is its default.
    EXPECT_EQ(joined["lead_ms"], 3000.0);
    EXPECT_TRUE(joined["server_time"].is_number());
}

TEST(RoomServerJoin, CreatesRoomsOnRequestAndResumesWithTheHeldCompensation) {
    Lines lines;  // outlives the server, whose thread writes to it
    RoomServer server;
    lines.attach(server);
    // The lead is handed out in the answer to a join, so it is set before anyone joins.
    server.set_lead_ms(1500);

    Client first(server);
    const Json created = first.ask(join("NEW1", "台左", {{"password", "pw"}, {"auto_create", true},
                                                         {"room_name", "新房间"}, {"compensation_ms", 12}}));
    ASSERT_EQ(created["type"], AGENT_JOINED);
    EXPECT_EQ(created["lead_ms"], 1500.0);
    // For a new membership the server takes over the compensation the agent brought.
    EXPECT_EQ(created["compensation_ms"], 12.0);
    // Looked up without waiting: the server has to print both lines before its answer to the join
    // reaches the client.
    EXPECT_NE(lines.find("room NEW1 created (name 新房间, with password)"), "");
    EXPECT_NE(lines.find("join 台左 -> room NEW1 (new"), "");

    // The created room keeps the creator's password.
    Client other(server);
    EXPECT_EQ(other.ask(join("NEW1", "b"))["code"], ERR_BAD_PASSWORD);

    // The controller's compensation reaches the agent and is held for its resume.
    EXPECT_EQ(server.set_agent_comp("台左", 40), 1);
    // The update is pushed without a request, so it is read with next(). Left unread, it would be
    // taken for the answer to a later ask().
    const Json update = first.next();
    EXPECT_EQ(update, (Json{{"type", COMP_UPDATE}, {"compensation_ms", 40}}));
    EXPECT_THROW(server.set_agent_comp("nobody", 1), std::runtime_error);
    first.close();
    // The client's close is not yet the server's. The agent list may be checked only after the
    // server has reported the leave.
    ASSERT_TRUE(lines.wait_for("leave 台左 (room NEW1)"));
    EXPECT_TRUE(server.agents().empty());

    Client again(server);
    // This join carries compensation_ms 0 from the helper, yet 40 comes back: on a resume the
    // value held by the server wins over the agent's.
    const Json resumed = again.ask(join("NEW1", "台左", {{"password", "pw"}, {"token", created["token"]}}));
    EXPECT_EQ(resumed["resumed"], true);
    EXPECT_EQ(resumed["token"], created["token"]);
    EXPECT_EQ(resumed["compensation_ms"], 40.0);
    EXPECT_NE(lines.find("(resumed, compensation 40 ms"), "");

    // An unknown token starts a new membership.
    Client stranger(server);
    // The password is still checked, and the offered token is not adopted: the answer carries a
    // different one.
    const Json fresh = stranger.ask(join("NEW1", "c", {{"password", "pw"}, {"token", "tok-999"}}));
    EXPECT_EQ(fresh["resumed"], false);
    EXPECT_NE(fresh["token"], "tok-999");
}

// Walks the depth limit from both sides, then the size limit. Text nested too deep costs only the
// message, while a message that is too large costs the connection.
TEST(RoomServerInput, RefusesMessagesNestedTooDeepAndGoesOn) {
    Lines lines;
    RoomServer server;
    lines.attach(server);
    server.add_room("R1", {});
    Client c(server);
    ASSERT_EQ(c.ask(join("R1", "a"))["type"], AGENT_JOINED);

    const std::string too_deep = "a sent JSON nested deeper than 64 levels";
    // The first two cases sit on either side of the limit: 64 levels are parsed and merely
    // unhandled, 65 are refused. nested(30000) is 60000 bytes, just under the 65536 of the message
    // bound.
    const struct {
        std::string text;
        std::string line;
    } cases[] = {
        {nested(MAX_JSON_DEPTH), "a sent an unhandled message"},
        {nested(MAX_JSON_DEPTH + 1), too_deep},
        // As deep as the agents' message bound (64 KiB) allows.
        {nested(30000), too_deep},
        {R"({"type":"agent.heartbeat","a":)" + nested(30000) + "}", too_deep},
    };
    for (const auto& [text, line] : cases) {
        // Several cases expect the same line, so looking for its text would find an earlier one.
        // Waiting for the count to grow makes sure the last line belongs to this message.
        const std::size_t before = lines.all().size();
        c.send_text(text);
        ASSERT_TRUE(spin_until([&] { return lines.all().size() > before; })) << line;
        EXPECT_EQ(lines.all().back(), line);
        // Kept whole when small; a large text only cut, with its mark.
        const Received got = server.received().back();
        if (text.size() <= RoomServer::MAX_KEPT_MESSAGE_BYTES) {
            EXPECT_EQ(got.text, text);
        } else {
            // The kept text is the beginning of the message plus the mark, so a flood of large
            // messages stays small in memory.
            EXPECT_LT(got.text.size(), 4096u);
            EXPECT_TRUE(text.starts_with(got.text.substr(0, 1000)));
            // The mark names the full size in bytes, which is 60000 for the third case.
            EXPECT_NE(got.text.find("已截断，共 " + std::to_string(text.size()) + " 字节"), std::string::npos);
        }
        // A message refused for its depth is recorded with a null msg; the others keep the parsed
        // value.
        EXPECT_EQ(got.msg.is_null(), line == too_deep);
    }
    // The connection is still served.
    EXPECT_EQ(c.ask({{"type", CLOCK_SYNC_REQ}, {"id", 5}, {"t0", now_ms()}})["id"], 5);
    // A message over the agents' bound closes the connection unread.
    const std::size_t kept = server.received().size();
    // 80000 bytes, over the bound of 65536.
    c.send_text(nested(40000));
    EXPECT_TRUE(lines.wait_for("leave a (room R1)"));
    // The oversized message must not appear in the record at all, not even cut.
    EXPECT_EQ(server.received().size(), kept);
}

TEST(RoomServerText, WhatAPeerSendsReachesTheConsoleWithItsControlCharactersEscaped) {
    Lines lines;
    RoomServer server;
    lines.attach(server);
    server.add_room("R1", {});
    Client c(server);
    // A newline would forge an event line of its own, an escape would reach the terminal.
    ASSERT_EQ(c.ask(join("R1", "a\nleave b (room R1)\x1b[2J\u009b\x7f"))["type"], AGENT_JOINED);
    ASSERT_TRUE(lines.wait_for("join a"));
    EXPECT_EQ(lines.find("join a"),
              "join a\\x0aleave b (room R1)\\x1b[2J\\u009b\\x7f -> room R1 (new, compensation 0 ms, "
              "version 1.1.1)");
    // Text that is not a control character passes as it is.
    EXPECT_EQ(roomserver::detail::console_line("台左 ¡é\\n"), "台左 ¡é\\n");
}

TEST(RoomServerBounds, KeepsTheLastCommandsAndForgetsTheEmptyRoomsJoinsCreated) {
    RoomServer::Options options;
    options.limits.max_commands = 3;
    options.limits.max_rooms = 2;
    // An hour is far longer than the test runs, so a room can disappear here only because the
    // limit of two was reached, not because of its age.
    options.limits.empty_room_keep_ms = 60 * 60 * 1000;
    RoomServer server(options);
    server.add_room("GIVEN", {});
    std::vector<std::string> ids;
    // Five commands against a limit of three: ids 0 and 1 are dropped and 2 to 4 stay, oldest
    // first. No agent has joined, so commands are recorded even when they reach nobody.
    for (int i = 0; i < 5; ++i) ids.push_back(server.command_all("test", 60000).id);
    const auto kept = server.commands();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept.front().id, ids[2]);
    EXPECT_EQ(kept.back().id, ids[4]);

    auto created = [&](const std::string& code) {
        Client c(server);
        const Json reply = c.ask(join(code, "a", {{"auto_create", true}}));
        c.close();
        // The server learns of the close a little later than the client. Without this wait the
        // room could still count as in use when the next one is created.
        spin_until([&] { return server.agents().empty(); });
        return reply;
    };
    // A and B both fit under a limit of two although GIVEN exists, so rooms added by the server's
    // owner are not counted.
    EXPECT_EQ(created("A")["type"], AGENT_JOINED);
    EXPECT_EQ(created("B")["type"], AGENT_JOINED);
    // Full: the empty room unused longest makes way; the room given at start stays.
    EXPECT_EQ(created("C")["type"], AGENT_JOINED);
    std::vector<std::string> codes;
    for (const auto& room : server.rooms()) codes.push_back(room.code);
    // A made way for C. GIVEN was added first but comes last, so the list follows the codes and
    // not the order of creation.
    EXPECT_EQ(codes, (std::vector<std::string>{"B", "C", "GIVEN"}));
    // A room in use never does.
    Client d(server);
    // Joining without auto_create works only because B still exists, and it now counts as
    // occupied.
    ASSERT_EQ(d.ask(join("B", "d"))["type"], AGENT_JOINED);
    Client e(server);
    ASSERT_EQ(e.ask(join("C", "e"))["type"], AGENT_JOINED);
    Client f(server);
    // B and C both have an agent, so there is no empty room to give up and the join is refused.
    EXPECT_EQ(f.ask(join("D", "f", {{"auto_create", true}}))["type"], ERROR);
}

TEST(RoomServerText, NumbersOfAnySizePrintInFull) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double max = std::numeric_limits<double>::max();
    // The values reach the edges: the largest double has 309 digits, 5e-324 is the smallest above
    // zero and prints as zeros, and -0.05 without decimals must keep its sign as "-0".
    for (double value : {1e66, -1e300, max, -max, inf, -inf, nan, 5e-324, -0.05, 12.25}) {
        for (int decimals : {0, 1, 3}) {
            for (bool sign : {false, true}) {
                EXPECT_EQ(roomserver::detail::fixed_text(value, decimals, sign),
                          printf_fixed(value, decimals, sign))
                    << value << ", " << decimals << " decimals";
            }
        }
    }
    // A whole number like 1500 prints without decimals and -0.4 with one. From 1e15 on, the cases
    // expect one decimal even for whole numbers, so 1e15 ends in ".0".
    const struct {
        double value;
        std::string text;
    } plain_cases[] = {
        {1500, "1500"}, {-0.4, "-0.4"}, {1e15, printf_fixed(1e15, 1, false)},
        {1e66, printf_fixed(1e66, 1, false)}, {-1e300, printf_fixed(-1e300, 1, false)},
        {inf, "inf"}, {nan, "nan"},
    };
    for (const auto& [value, text] : plain_cases)
        EXPECT_EQ(roomserver::detail::plain(value), text) << value;
}

TEST(RoomServerClock, AnswersOnItsShiftedClockAndEchoesTheId) {
    RoomServer server;
    server.set_clock_offset_ms(-7000.5);
    Client c(server);
    // Both sides read the same machine's clock, so the stamp, once shifted, must lie between the
    // moments just before the request and just after the answer.
    const double before = now_ms();
    const Json answer = c.ask({{"type", CLOCK_SYNC_REQ}, {"id", 17}, {"t0", before}});
    const double after = now_ms();
    EXPECT_EQ(answer["type"], CLOCK_SYNC_RES);
    EXPECT_EQ(answer["id"], 17);
    EXPECT_GE(answer["ts"].get<double>(), before - 7000.5);
    EXPECT_LE(answer["ts"].get<double>(), after - 7000.5);
}

TEST(RoomServerClock, ADriftRunsTheClockAtItsRateAndAChangeOfRateKeepsItContinuous) {
    RoomServer server;
    server.set_clock_offset_ms(1000);
    server.set_clock_drift_ppm(100);
    // A moment one minute ahead gives the drift time to add up to something measurable without any
    // waiting.
    const double t = now_ms() + 60000;
    // 100 ppm of 10000 ms is 1 ms, hence 10001.
    EXPECT_NEAR(server.server_ms_at(t + 10000) - server.server_ms_at(t), 10001, 1e-6);

    const double before = server.server_ms_at(t);
    // Going from +100 to -50 ppm changes the rate by 150 ppm. Over the minute still ahead that
    // takes 150e-6 * 60000 = 9 ms off the reading for t, while the present reading must not jump.
    server.set_clock_drift_ppm(-50);
    // The run-up of the old rate until now stays; from now on the clock runs 50 ppm slow.
    EXPECT_NEAR(server.server_ms_at(t), before - 150e-6 * (t - now_ms()), 0.01);
    // At -50 ppm, 10000 ms lose half a millisecond.
    EXPECT_NEAR(server.server_ms_at(t + 10000) - server.server_ms_at(t), 9999.5, 1e-6);
    const double now = now_ms();
    // The tolerance leaves room for the drift gathered since the start: at 100 ppm, 0.01 ms is
    // reached after 100 ms.
    EXPECT_NEAR(server.server_ms_at(now) - now, 1000, 0.01) << "the offset still applies";
}

TEST(RoomServerClock, AJitteredAnswerIsStampedBeforeItIsHeldBack) {
    // Mean 20 ms: the way back is the long leg of almost every exchange, and the answers
    // together are held back for about the mean.
    RoomServer server;
    server.set_clock_offset_ms(-7000.5);
    server.set_clock_drift_ppm(100);
    server.set_clock_jitter_ms(20);
    Client c(server);
    constexpr int N = 40;
    // Counts the exchanges in which the answer took longer than the request. It is a matter of
    // chance, so a share is tested and not each exchange.
    int back_longer = 0;
    double held_ms = 0;
    for (int id = 1; id <= N; ++id) {
        const double t0 = now_ms();
        const Json answer = c.ask({{"type", CLOCK_SYNC_REQ}, {"id", id}, {"t0", t0}});
        const double t1 = now_ms();
        ASSERT_EQ(answer["id"], id);
        // server_ms_at(t1) - t1 is the whole shift at that moment, offset and drift together.
        // Taking it off puts the stamp on the local clock, where it can be compared with t0 and
        // t1.
        const double stamped = answer["ts"].get<double>() - (server.server_ms_at(t1) - t1);  // local
        // The shift was taken at t1 and not at the stamp. The drift in between is tiny, and the
        // 0.01 ms allow for it.
        EXPECT_GE(stamped, t0 - 0.01);
        EXPECT_LE(stamped, t1 + 0.01);
        // The comparison adds 1 or 0.
        back_longer += t1 - stamped > stamped - t0;
        held_ms += t1 - stamped;
    }
    // At least 30 of the 40 exchanges.
    EXPECT_GE(back_longer, N * 3 / 4);
    EXPECT_GT(held_ms / N, 8.0) << "exponential, mean 20 ms: the mean of 40 is above 8 ms but for 1e-7";

    // Setting the jitter to zero on a running server takes effect for the next request.
    server.set_clock_jitter_ms(0);
    const double t0 = now_ms();
    const Json answer = c.ask({{"type", CLOCK_SYNC_REQ}, {"id", 99}, {"t0", t0}});
    EXPECT_EQ(answer["id"], 99) << "answered at once again";
}

TEST(RoomServerClock, ALateStampIsTakenAfterTheRequestWaitedAndCombinesWithTheJitter) {
    RoomServer server;
    server.set_clock_offset_ms(2500);
    server.set_clock_stamp_delay_ms(30);
    Client c(server);
    // The fixed delay lies before the stamp and the jitter after it, so the lower bound of 30 ms
    // must hold with and without jitter.
    for (const double jitter : {0.0, 20.0}) {
        server.set_clock_jitter_ms(jitter);
        for (int id = 1; id <= 5; ++id) {
            const double t0 = now_ms();
            const Json answer = c.ask({{"type", CLOCK_SYNC_REQ}, {"id", id}, {"t0", t0}});
            const double t1 = now_ms();
            ASSERT_EQ(answer["id"], id);
            const double stamped = answer["ts"].get<double>() - 2500;  // local
            // The received log holds the arrival on the server's shifted clock. One request is
            // under way at a time, so the last entry belongs to this exchange.
            const double arrived = server.received_of(CLOCK_SYNC_REQ).back().server_ms - 2500;
            // Both moments come from the server's clock, so the network does not enter and no
            // allowance is needed.
            EXPECT_GE(stamped - arrived, 30) << "jitter " << jitter;
            EXPECT_LE(stamped, t1 + 0.01) << "jitter " << jitter;
        }
    }
}

TEST(RoomServerClock, RequestsHeldBackOnTheirWayInAreStampedLate) {
    // Mean 20 ms on the way in only: the stamp is taken after the request waited, and the way
    // out is the long leg of almost every exchange.
    RoomServer server;
    server.set_clock_offset_ms(2500);
    // This setter delays requests before they are stamped, where set_clock_jitter_ms delays
    // answers after the stamp.
    server.set_clock_jitter_out_ms(20);
    Client c(server);
    constexpr int N = 40;
    int out_longer = 0;
    double held_ms = 0;
    for (int id = 1; id <= N; ++id) {
        const double t0 = now_ms();
        const Json answer = c.ask({{"type", CLOCK_SYNC_REQ}, {"id", id}, {"t0", t0}});
        const double t1 = now_ms();
        ASSERT_EQ(answer["id"], id);
        const double stamped = answer["ts"].get<double>() - 2500;  // local
        const double arrived = server.received_of(CLOCK_SYNC_REQ).back().server_ms - 2500;
        // The arrival is logged before the request is held back, so the difference is the time it
        // waited.
        EXPECT_GE(stamped, arrived);
        EXPECT_LE(stamped, t1 + 0.01);
        // The mirror image of the jittered answer test: here the leg from t0 to the stamp is the
        // long one.
        out_longer += stamped - t0 > t1 - stamped;
        held_ms += stamped - arrived;
    }
    EXPECT_GE(out_longer, N * 3 / 4);
    EXPECT_GT(held_ms / N, 8.0) << "exponential, mean 20 ms: the mean of 40 is above 8 ms but for 1e-7";
}

TEST(RoomServerClock, AnAgentWithAClockOfItsOwnSeesItInAnswersMomentsAndItsJoin) {
    // Two agents in one room: "left" sees the clock 2.5 s ahead and running 100 ppm fast, "right"
    // the server's own. The same command reaches each at the moment its clock shows, and
    // left's receipt at its own moment reads back as no deviation.
    RoomServer server;
    server.add_room("R1", {});
    server.set_clock_offset_ms(-7000.5);
    // The view is set by nickname before that agent joins, so its very first answer already shows
    // the shifted time.
    server.set_agent_clock("left", 2500, 100);
    // The test's own copy of the view, started at nearly the same moment, from which the expected
    // readings are worked out.
    const ClockView left_view{2500, 100, server.server_now_ms()};
    Client left(server), right(server);
    const Json left_joined = left.ask(join("R1", "left"));
    const Json right_joined = right.ask(join("R1", "right"));
    ASSERT_EQ(left_joined["type"], AGENT_JOINED);
    // The two joins are answered one after the other, and the 50 ms allow for the time between
    // them.
    EXPECT_NEAR(left_joined["server_time"].get<double>() - right_joined["server_time"].get<double>(), 2500, 50);

    const double t0 = now_ms();
    const Json answer = left.ask({{"type", CLOCK_SYNC_REQ}, {"id", 1}, {"t0", t0}});
    const double t1 = now_ms();
    EXPECT_GE(answer["ts"].get<double>(), left_view.seen(server.server_ms_at(t0)) - 0.01);
    EXPECT_LE(answer["ts"].get<double>(), left_view.seen(server.server_ms_at(t1)) + 0.01);

    // Far from where the view started, its rate shows: 100 ppm of an hour is 360 ms.
    const double hour_later = left_view.since_ms + 3600e3;
    EXPECT_NEAR(left_view.seen(hour_later) - hour_later, 2500 + 360, 1e-6);
    // server_of must undo seen exactly, or an agent's receipts would come back with a deviation
    // nobody caused.
    EXPECT_NEAR(left_view.server_of(left_view.seen(hour_later)), hour_later, 1e-6);

    const auto sent = server.command_all(CMD_TEST, 500);
    const Json at_left = left.next(), at_right = right.next();
    ASSERT_EQ(at_left["type"], CMD_EXEC);
    // right gets the moment cut to whole milliseconds, while left's is converted to its own clock
    // and may have a fraction.
    EXPECT_EQ(at_right["at"], static_cast<std::int64_t>(sent.at)) << "the server's own clock, whole ms";
    EXPECT_NEAR(at_left["at"].get<double>(), left_view.seen(sent.at), 1e-6);
    EXPECT_EQ(at_left["command_id"], sent.id);

    // left reports exactly the moment it was given, on its own clock, and right reports 2 ms after
    // the server's. Only if the server converts left's value back does its deviation come out as
    // 0; otherwise it would be about 2500.
    left.send_text(Json{{"type", CMD_RECEIPT}, {"command_id", sent.id},
                        {"fired_at", at_left["at"]}, {"status", "ok"}}.dump());
    right.send_text(Json{{"type", CMD_RECEIPT}, {"command_id", sent.id},
                         {"fired_at", sent.at + 2}, {"status", "ok"}}.dump());
    // The receipts travel on separate connections and may arrive in either order, so they are told
    // apart by agent below.
    ASSERT_TRUE(spin_until([&] { return server.commands().back().receipts.size() == 2; }));
    const auto commands = server.commands();
    for (const auto& r : commands.back().receipts) {
        ASSERT_TRUE(r.deviation_ms) << r.agent;
        EXPECT_NEAR(*r.deviation_ms, r.agent == "left" ? 0 : 2, 1e-6) << r.agent;
    }
}

TEST(RoomServerPort, ServesTheWebSocketOnlyAtWsAndReportsATakenPort) {
    RoomServer server;
    // The constructor returns once the refused connection has ended, so connected() can be asked
    // right away.
    Client wrong_path(server, "/other");
    EXPECT_FALSE(wrong_path.connected());

    RoomServer::Options taken;
    taken.port = server.port();
    // The message is examined as well: it must name the port, so that an operator can see which
    // one is taken.
    try {
        RoomServer second(taken);
        FAIL() << "listened on a taken port";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(std::to_string(server.port())), std::string::npos) << e.what();
    }
}

TEST(RoomServerController, CommandsCancelsAndHeartbeatsThroughARealEngine) {
    Lines lines;
    RoomServer server;
    server.add_room("R1", {});
    lines.attach(server);
    // Shared between the engine and the test, so the presses can be counted at the end.
    auto key = std::make_shared<RecordingKey>();
    AgentEngine::Options o;
    o.server_url = server.http_url();
    o.room_code = "R1";
    o.nickname = "probe-1";
    o.key_sender = key;
    RunningEngine run(std::move(o));
    // The engine needs measurements of the server's clock before a heartbeat can report an offset
    // and a quality.
    ASSERT_TRUE(run.events.wait_for_count("clock_sample", 20));
    run.engine->set_ready(true);
    // The server learns of readiness and offset from the agent's messages, so both are polled for
    // and not read once.
    ASSERT_TRUE(spin_until([&] {
        const auto agents = server.agents();
        return agents.size() == 1 && agents[0].ready && agents[0].offset_ms.has_value();
    }));
    const auto agent = server.agents()[0];
    EXPECT_EQ(agent.nickname, "probe-1");
    EXPECT_EQ(agent.room_code, "R1");
    EXPECT_NE(agent.quality, "none");
    EXPECT_TRUE(agent.rtt_ms.has_value());
    EXPECT_TRUE(lines.wait_for("probe-1 is ready"));  // the line follows the state it reports

    // A far command is cancelled by the start of its id; a near one fires and is reported.
    const auto far = server.command_all(CMD_PAUSE, 60000);
    ASSERT_TRUE(run.events.wait_for_count("command_scheduled", 1));
    EXPECT_EQ(run.events.of("command_scheduled")[0]["at"], static_cast<std::int64_t>(far.at));
    EXPECT_EQ(far.agents, 1);
    // Waits until the agent itself has reported the command as pending, so the cancel meets a
    // command it really holds.
    ASSERT_TRUE(spin_until([&] { return server.agents()[0].pending == far.id; }));
    // Six characters of the id are enough to pick out the command; the full id comes back.
    EXPECT_EQ(server.cancel_command(far.id.substr(0, 6)), far.id);
    ASSERT_TRUE(run.events.wait_for_count("command_cancelled", 1));

    const auto near = server.command_all(CMD_PLAY, 200);
    // The printed line shows the first eight characters of the id. It is awaited because the
    // command fires only after its 200 ms lead.
    ASSERT_TRUE(lines.wait_for("receipt play #" + near.id.substr(0, 8)));
    const std::string receipt = lines.find("receipt play #" + near.id.substr(0, 8));
    EXPECT_NE(receipt.find("from probe-1: ok, fired_at "), std::string::npos) << receipt;
    const auto fired = server.received_of(CMD_RECEIPT).back().msg["fired_at"].get<double>();
    // Builds the text the server should have printed, such as "+3.0 ms". to_string gives a minus
    // sign by itself, so only the plus is added. The agents work in whole milliseconds here, so
    // the decimal is 0.
    const std::string deviation = ", deviation " +
        std::string(fired >= near.at ? "+" : "") + std::to_string(static_cast<long long>(fired - near.at)) + ".0 ms";
    EXPECT_NE(receipt.find(deviation), std::string::npos) << receipt << " vs " << deviation;
    // One press for two commands: the cancelled one must not have touched the key.
    EXPECT_EQ(key->presses().size(), 1u);
}

TEST(RoomServerUpdates, ServesTheDirectoryOverHttpAndPushesItsManifest) {
    QTemporaryDir root;
    ASSERT_TRUE(QDir(root.path()).mkdir("updates"));
    const QDir dir(root.filePath("updates"));
    const QByteArray manifest = R"({"schema":1,"version":"9.0.0","assets":{}})";
    write_file(dir.filePath("manifest.json").toStdString(), manifest.toStdString());
    QByteArray package(200000, '\0');
    // 31 is odd, so the pattern runs through all 256 byte values, zero and line ends included. A
    // transfer that treated the package as text would alter it.
    for (int i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 31);
    write_file(dir.filePath("agent-9.0.0.bin").toStdString(), package.toStdString());
    // This file really exists one level above the served directory, so the 404 for it below is a
    // refusal and not a missing file.
    write_file(root.filePath("outside.txt").toStdString(), "secret");

    RoomServer::Options options;
    options.updates_dir = dir.path().toStdString();
    Lines lines;
    RoomServer server(options);
    lines.attach(server);
    const std::string base = server.http_url() + "/update/";

    const HttpAnswer got = http_get(base + "manifest.json");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, manifest);
    EXPECT_EQ(http_get(base + "agent-9.0.0.bin").body, package);
    EXPECT_EQ(http_get(base + "missing.bin").status, 404);
    // %2F is an encoded slash: once decoded, the path would climb out of the updates directory.
    EXPECT_EQ(http_get(base + "..%2Foutside.txt").status, 404);
    EXPECT_EQ(http_get(server.http_url() + "/manifest.json").status, 404);
    // The line gives the path, the status and the size of the body, and it must be there by the
    // time the reply has been read.
    EXPECT_NE(lines.find("http GET /update/manifest.json -> 200 (" + std::to_string(manifest.size()) + " bytes)"), "");

    server.add_room("R1", {});
    Client agent(server);
    ASSERT_EQ(agent.ask(join("R1", "a"))["type"], AGENT_JOINED);
    // The result is the number of agents the manifest went to.
    EXPECT_EQ(server.push_update(), 1);
    EXPECT_EQ(agent.next(), (Json{{"type", UPDATE_AVAILABLE}, {"manifest", Json::parse(manifest.toStdString())}}));

    // A manifest nested without limit is refused with the reason and nothing goes out; the next
    // good one does.
    write_file(dir.filePath("manifest.json").toStdString(), R"({"a":)" + nested(100000) + "}");
    // The exception's text is checked too, as the operator has to learn which file was refused and
    // why.
    try {
        server.push_update();
        FAIL() << "pushed a manifest nested 100000 levels deep";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("manifest.json nests deeper than 64 levels"), std::string::npos)
            << e.what();
    }
    const QByteArray next = R"({"schema":1,"version":"9.0.1","assets":{}})";
    write_file(dir.filePath("manifest.json").toStdString(), next.toStdString());
    // The manifest is read anew at each push, so replacing the file is enough and the server need
    // not be restarted.
    EXPECT_EQ(server.push_update(), 1);
    // This is the first message since the 9.0.0 manifest, so the refused push sent the agent
    // nothing.
    EXPECT_EQ(agent.next()["manifest"]["version"], "9.0.1");

    // Valid JSON, but an array; a manifest has to be an object.
    write_file(dir.filePath("manifest.json").toStdString(), "[]");
    EXPECT_THROW(server.push_update(), std::runtime_error);
    // Without an updates directory a push throws, and the /update/ paths answer 404.
    RoomServer without_updates;
    EXPECT_THROW(without_updates.push_update(), std::runtime_error);
    EXPECT_EQ(http_get(without_updates.http_url() + "/update/manifest.json").status, 404);
}

namespace {

// https:// and wss:// on one port: the engine joins through make_tls_config with the CA's
// root as the bundle; without that root the TLS handshake fails and nothing is joined.
TEST(RoomServerTls, EngineJoinsOverWssOnlyWithTheCertificateAuthority) {
    QTemporaryDir dir;
    const TestCa ca = make_test_ca(dir.path().toStdString());
    ASSERT_EQ(ca.error, "");
    RoomServer::Options options;
    options.tls_cert = ca.cert;
    options.tls_key = ca.key;
    RoomServer server(options);
    server.add_room("R1", {});
    // With a certificate set, the server's own address says https, and the engine is given exactly
    // this address below.
    ASSERT_EQ(server.http_url(), "https://127.0.0.1:" + std::to_string(server.port()));

    // The options are built anew for each engine, so the two runs differ only in the CA bundle.
    auto join_options = [&] {
        AgentEngine::Options o;
        o.server_url = server.http_url();
        o.room_code = "R1";
        o.nickname = "tls-1";
        return o;
    };
    // The override outlives each engine, so it is set before the engine starts and taken back at
    // the end of the test.
    override_ca_bundle_path(std::filesystem::path(dir.path().toStdString()) / "absent.pem");
    {
        RunningEngine run(join_options());
        EXPECT_TRUE(run.events.wait_for_count("error", 1));
        // Read after the error has arrived, when the first attempt is over.
        EXPECT_EQ(run.events.of("connected").size(), 0u);
    }
    override_ca_bundle_path(ca.root);
    {
        RunningEngine run(join_options());
        // Reading the system's certificate store took 5 s under the race checker on a busy machine.
        EXPECT_TRUE(run.events.wait_for_count("connected", 1, 30));
        EXPECT_TRUE(run.events.wait_for_count("clock_sample", 1));
        // Exactly one join in the server's log: the engine without the root did not get as far as
        // sending one.
        EXPECT_EQ(server.received_of(AGENT_JOIN).size(), 1u);
    }
    // Returns to the default bundle, as later tests in the same process would otherwise inherit
    // this CA.
    override_ca_bundle_path(std::nullopt);
}

TEST(RoomServerTls, UnusableCertificateFilesAreRefusedAtStart) {
    QTemporaryDir dir;
    const std::filesystem::path garbage =
        std::filesystem::path(dir.path().toStdString()) / "garbage.pem";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // server reads it.
    std::ofstream(garbage) << "not pem\n";
    RoomServer::Options options;
    options.tls_cert = garbage;
    options.tls_key = garbage;
    // The files are read in the constructor, so a bad pair shows at the start and not at the first
    // connection.
    EXPECT_THROW(RoomServer{options}, std::runtime_error);
    // The key is still the garbage file; now the certificate is one that does not exist.
    options.tls_cert = std::filesystem::path(dir.path().toStdString()) / "missing.pem";
    EXPECT_THROW(RoomServer{options}, std::runtime_error);
}

}  // namespace
