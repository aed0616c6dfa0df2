// The room server's fault modes through real clients on loopback: dropped connections, a timed
// freeze, slow links that keep a connection's order both ways, a restart in the process that
// loses the server's state, the schedules that repeat them, and the program's options, console
// commands and API for them.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <mutex>

#include "agent/protocol.h"
#include "http_client.h"
#include "roomserver/fault_modes.h"
#include "roomserver/server_host.h"
#include "tool_child.h"
#include "ws_client.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;

namespace {

constexpr char ROOM[] = "FAULT1";

Json join(const std::string& nickname, const std::string& token = "") {
    Json m{{"type", AGENT_JOIN},   {"proto", PROTO_VERSION},   {"room_code", ROOM},
           {"nickname", nickname}, {"build_version", "1.1.1"}, {"compensation_ms", 0}};
    if (!token.empty()) m["token"] = token;
    return m;
}

Json clock_request(int id) {
    return Json{{"type", CLOCK_SYNC_REQ}, {"id", id}};
}

// A client joined to the room; its join's answer in `joined`.
struct Member {
    Member(const std::string& url, const std::string& nickname, const std::string& token = "")
        : client(url) {
        client.send(join(nickname, token));
        joined = client.next().msg;
    }
    WsClient client;
    Json joined;
};

void prepare(RoomServer& server) {
    server.add_room(ROOM, {});
}

TEST(RoomServerFaults, DropsTheConnectionsOfOneAgentOnlyAndFreezesForAWhile) {
    RoomServer server;
    prepare(server);
    Member a(server.http_url(), "台左"), b(server.http_url(), "台右");
    ASSERT_EQ(b.joined["type"], AGENT_JOINED);

    EXPECT_EQ(server.drop_agent("nobody"), 0);
    EXPECT_EQ(server.drop_agent("台右"), 1);
    EXPECT_TRUE(b.client.wait_closed());
    a.client.send(clock_request(1));
    EXPECT_EQ(a.client.next().msg["id"], 1) << "the other agent is untouched";

    // Frozen: nothing is read, and the server answers again by itself once the time is over.
    server.freeze_for(600);
    a.client.send(clock_request(2));
    EXPECT_TRUE(a.client.next(0.3).msg.is_null()) << "answered while frozen";
    EXPECT_EQ(a.client.next(10).msg["id"], 2);
    EXPECT_TRUE(a.client.connected());
}

TEST(RoomServerFaults, ASlowLinkHoldsBothWaysInTheConnectionsOrderAndDrainsInOrderWhenLifted) {
    RoomServer server;
    prepare(server);
    constexpr double DELAY_MS = 150;
    server.set_slow_link("slow", SlowLinks::Shape{DELAY_MS, 40});
    Member slow(server.http_url(), "slow"), plain(server.http_url(), "plain");
    ASSERT_EQ(slow.joined["type"], AGENT_JOINED);

    // Jitter on each message, yet every answer in the order asked, none sooner than both ways'
    // fixed delay.
    const double sent = now_ms();
    for (int id = 1; id <= 20; ++id) slow.client.send(clock_request(id));
    for (int id = 1; id <= 10; ++id) {
        const auto answer = slow.client.next(10);
        ASSERT_EQ(answer.msg["id"], id);
        if (id == 1) {
            EXPECT_GE(answer.at_ms - sent, 2 * DELAY_MS);
        }
    }
    // Lifted halfway: what is still held goes first, then the rest.
    server.set_slow_link("slow", std::nullopt);
    for (int id = 21; id <= 25; ++id) slow.client.send(clock_request(id));
    for (int id = 11; id <= 25; ++id) ASSERT_EQ(slow.client.next(10).msg["id"], id);

    // The server's own messages keep their order too: a cancel never overtakes its command.
    server.set_slow_link("slow", SlowLinks::Shape{DELAY_MS, 80});
    const auto sent_cmd = server.command_all(CMD_PLAY, 5000);
    server.cancel_command(sent_cmd.id);
    for (WsClient* c : {&slow.client, &plain.client}) {
        EXPECT_EQ(c->next(10).msg["type"], CMD_EXEC);
        EXPECT_EQ(c->next(10).msg["type"], CMD_CANCEL);
    }
}

TEST(RoomServerFaults, ARestartComesBackOnTheSamePortWithItsStateLostAndItsSetUpAgain) {
    std::atomic<int> setups = 0;
    ServerHost host(RoomServer::Options{}, [&](RoomServer& server) {
        prepare(server);
        ++setups;
    });
    const std::string url = host.with([](RoomServer& s) { return s.http_url(); });
    Member before(url, "台左");
    const std::string token = before.joined["token"];
    host.with([](RoomServer& s) { s.command_all(CMD_PLAY, 5000); });

    host.restart();
    EXPECT_TRUE(before.client.wait_closed());
    EXPECT_EQ(host.restarts(), 1);
    EXPECT_EQ(setups, 2);
    EXPECT_EQ(host.with([](RoomServer& s) { return s.http_url(); }), url);
    // The room came with the set-up; the token and the commands did not survive. A newcomer
    // joins first: the old token must not have become the newcomer's, or the old agent's resume
    // would take over the newcomer's session.
    Member newcomer(url, "台右");
    ASSERT_EQ(newcomer.joined["type"], AGENT_JOINED) << newcomer.joined.dump();
    EXPECT_NE(newcomer.joined["token"], token);
    Member after(url, "台左", token);
    ASSERT_EQ(after.joined["type"], AGENT_JOINED) << after.joined.dump();
    EXPECT_EQ(after.joined["resumed"], false);
    EXPECT_NE(after.joined["token"], token);
    EXPECT_NE(after.joined["token"], newcomer.joined["token"]);
    EXPECT_TRUE(host.with([](RoomServer& s) { return s.commands(); }).empty());
}

TEST(FaultModes, RepeatsADropUntilStoppedAndKeepsSlowLinksAcrossARestart) {
    ServerHost host(RoomServer::Options{}, prepare);
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    FaultModes faults(host, [&](const std::string& line) {
        std::lock_guard lock(lines_mutex);
        lines.push_back(line);
    });
    const std::string url = host.with([](RoomServer& s) { return s.http_url(); });

    faults.repeat(FaultModes::Kind::drop, FaultModes::Every{1, "台左", 0});
    Member first(url, "台左"), other(url, "台右");
    EXPECT_TRUE(first.client.wait_closed(10));
    Member second(url, "台左");
    EXPECT_TRUE(second.client.wait_closed(10)) << "dropped once only";
    faults.repeat(FaultModes::Kind::drop, std::nullopt);
    EXPECT_TRUE(other.client.connected());

    faults.slow("台左", SlowLinks::Shape{200, 0});
    faults.restart();
    ASSERT_TRUE(spin_until(
        [&] { return host.restarts() == 1 && faults.state()["slow"].contains("台左"); }, 30));
    Member third(url, "台左");
    ASSERT_EQ(third.joined["type"], AGENT_JOINED);
    spin_until([&] { return host.with([](RoomServer& s) { return s.agents().size(); }) == 1; });
    const double sent = now_ms();
    third.client.send(clock_request(7));
    const auto answer = third.client.next(10);
    EXPECT_EQ(answer.msg["id"], 7);
    EXPECT_GE(answer.at_ms - sent, 400) << "the slow link did not come back with the server";

    faults.clear();
    EXPECT_EQ(faults.state(), (Json{{"every", Json::object()}, {"slow", Json::object()}}));
    std::lock_guard lock(lines_mutex);
    const auto said = [&](const std::string& part) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](auto& l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(said("fault: drop every 1 s (台左)"));
    EXPECT_TRUE(said("fault: dropped the connections of 台左 (1)"));
    EXPECT_TRUE(said("fault: the server is back on port " + std::to_string(host.port())));
}

TEST(RoomServerTool, FaultsFromItsOptionsConsoleAndApi) {
    SKIP_WITHOUT_TOOLS();
    Child server("velanto-room-server",
                 {"--port", "0", "--room", ROOM, "--slow-agent", "台左", "--slow-delay-ms", "50",
                  "--slow-jitter-ms", "5", "--freeze-every", "600"});
    const std::string banner = server.wait_line("listening on http://");
    ASSERT_NE(banner, "") << server.all_output();
    const std::string url = banner.substr(banner.find("http://"));
    ASSERT_NE(server.wait_line("fault: a slow network for 台左: 50 ms plus 5 ms of jitter"), "")
        << server.all_output();
    ASSERT_NE(server.wait_line("fault: freeze every 600 s for 3000 ms"), "");

    server.write_line("drop 台右 every 30");
    ASSERT_NE(server.wait_line("fault: drop every 30 s (台右)"), "");
    server.write_line("faults");
    const Json state = Json::parse(server.wait_line("{\"every\""), nullptr, false);
    EXPECT_EQ(state["every"]["drop"]["agent"], "台右") << state.dump();
    EXPECT_EQ(state["slow"]["台左"]["delay_ms"], 50.0) << state.dump();

    // Through the API, a restart is done on the faults' own thread; the page comes back with it.
    const auto asked = http("POST", url + "/api/faults", R"({"fault": "restart"})");
    EXPECT_EQ(asked.status, 200) << asked.body;
    ASSERT_NE(server.wait_line("fault: the server is back on port"), "") << server.all_output();
    const auto after = http("GET", url + "/api/faults");
    EXPECT_EQ(after.status, 200) << after.body;
    EXPECT_EQ(after.json(), state) << "schedules and slow links outlive the restart";
    for (const char* wrong : {R"({"fault": "flood"})", R"({"fault": "freeze"})",
                              R"({"fault": "slow"})", R"({"fault": "drop", "every_s": 0.5})"})
        EXPECT_EQ(http("POST", url + "/api/faults", wrong).status, 400) << wrong;
    server.write_line("faults off");
    ASSERT_NE(server.wait_line("fault: no more drop"), "");
    server.write_line("slow 台左");
    EXPECT_NE(server.wait_line("error: usage: slow NICKNAME DELAY_MS"), "");
    server.write_line("quit");
    EXPECT_EQ(server.wait_exit(), 0);

    Child help("velanto-room-server", {"--help"});
    EXPECT_EQ(help.wait_exit(), 0);
    for (const char* option : {"--drop-every <S>", "--drop-agent <NICKNAME>", "--freeze-every <S>",
                               "--freeze-ms <MS>", "--restart-every <S>", "--slow-agent <NICKNAME>",
                               "--slow-delay-ms <MS>", "--slow-jitter-ms <MEAN>"})
        EXPECT_NE(help.standard_output().find(option), std::string::npos) << option;

    // What only a whole command line shows, and numbers out of range: exit 2 with the reason.
    const std::pair<QStringList, std::string> wrong_lines[] = {
        {{"--drop-agent", "x"}, "--drop-agent needs --drop-every"},
        {{"--freeze-ms", "100"}, "--freeze-ms needs --freeze-every"},
        {{"--slow-delay-ms", "100"}, "--slow-delay-ms belongs after a --slow-agent"},
        {{"--drop-every", "0"}, "--drop-every needs 1 to"},
        {{"--freeze-every", "5", "--freeze-ms", "600000"}, "--freeze-ms needs 1 to 60000"},
    };
    for (const auto& [args, said] : wrong_lines) {
        Child wrong("velanto-room-server", args);
        EXPECT_EQ(wrong.wait_exit(), 2) << said;
        EXPECT_NE(wrong.standard_error().find(said), std::string::npos) << wrong.all_output();
    }
}

}  // namespace
