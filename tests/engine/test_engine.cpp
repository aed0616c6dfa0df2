// The engine against a real room server on loopback, with shortened time limits.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "agent/clock/steady_clock.h"
#include "agent/engine/countdown.h"
#include "agent/engine/engine.h"
#include "agent/keys/keysender.h"
#include "agent/keys/keysender_sendinput.h"
#include "agent/log/logsetup.h"
#include "agent/log/shown_text.h"
#include "agent/net/jsonread.h"
#include "agent/protocol.h"
#include "agent/realtime/awake_cpus.h"
#include "agent/system/platform.h"
#include "roomserver/roomserver.h"
#include "support/engine_harness.h"
#include "support/idle_engine.h"
#include "support/log_home.h"
#include "support/hold_fake.h"
#include "support/priority_fake.h"
#include "support/udp_receiver.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;

namespace {

// Registered while the program's globals are built, so gtest runs LogHome's set-up before the
// first test. gtest owns the object and deletes it.
const auto* const log_env = ::testing::AddGlobalTestEnvironment(new LogHome);

// Lines written since `from` (a size of log_text()), without their time and level prefix.
std::vector<std::string> log_lines_since(std::size_t from) {
    std::vector<std::string> lines;
    // The log may only have grown since from was taken, as substr throws for a start beyond the
    // end. Lines come back whole, time and level included: callers search them for ERROR or
    // WARNING, or cut them at column 26.
    std::istringstream in(log_text().substr(from));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Joins go through at once: the room exists (the create-on-join path has its own test).
AgentEngine::Options options_for(RoomServer& server, std::string room = "ROOM1") {
    // ROOM1 is added whatever room is asked for. With another code, such as new1 in the create
    // test, the first join is still refused.
    server.add_room("ROOM1", {});
    AgentEngine::Options o;
    o.server_url = server.http_url();
    o.room_code = std::move(room);
    o.nickname = "agent-1";
    return o;
}

std::vector<std::string> keys_of(const Json& obj) {
    std::vector<std::string> keys;
    // Json keeps the order in which fields were added, so comparing this list also checks the
    // order on the wire.
    for (auto& [k, v] : obj.items()) keys.push_back(k);
    return keys;
}

std::vector<int> delays(const EventLog& log) {
    std::vector<int> out;
    for (auto& r : log.of("reconnecting")) out.push_back(r["delay_s"].get<int>());
    return out;
}

}  // namespace

TEST(EngineJoin, SendsTheJoinWithItsFieldsInOrderAndEscapesNonAscii) {
    RoomServer server;
    // Typed with blanks and in lower case; the join has to carry ROOM1.
    auto o = options_for(server, "  room1 ");
    // Comes after options_for, which adds ROOM1 without a password: the later call gives the room
    // its name and password.
    server.add_room("ROOM1", {"一号厅", "secret"});
    o.nickname = "放映机";
    o.password = "secret";
    o.compensation_ms = 25;
    RunningEngine run(std::move(o));
    ASSERT_TRUE(run.events.wait_for_count("connected", 1));

    const auto joins = server.received_of(AGENT_JOIN);
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(keys_of(joins[0].msg),
              (std::vector<std::string>{"type", "proto", "room_code", "nickname", "build_version",
                                        "compensation_ms", "password"}));
    EXPECT_EQ(joins[0].msg["proto"], 2);
    EXPECT_EQ(joins[0].msg["room_code"], "ROOM1");
    EXPECT_EQ(joins[0].msg["nickname"], "放映机");
    EXPECT_EQ(joins[0].msg["build_version"], "1.1.1");
    EXPECT_EQ(joins[0].msg["compensation_ms"], 25);
    // msg is the parsed join and shows the same characters either way, so the escape is looked for
    // in the raw text. U+653E is the nickname's first character.
    EXPECT_NE(joins[0].text.find("\\u653e"), std::string::npos) << joins[0].text;

    const auto connected = run.events.of("connected")[0];
    EXPECT_EQ(connected["room_code"], "ROOM1");
    EXPECT_TRUE(connected["server_time"].is_number());
    EXPECT_EQ(run.events.names().front(), "connecting");
    EXPECT_EQ(run.events.all().front()["url"], "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws");
    EXPECT_TRUE(run.engine->connected());
}

TEST(EngineJoin, AsksToCreateTheRoomAfterRoomNotFoundAndResumesWithItsToken) {
    RoomServer server;  // no rooms: the first join is refused
    // Three joins are expected: a plain one for NEW1, refused because options_for added ROOM1
    // alone; the same with auto_create and the code as room name, accepted; and after the close
    // one that carries the token instead of auto_create.
    RunningEngine run(options_for(server, "new1"));
    ASSERT_TRUE(run.events.wait_for_count("connected", 1));
    server.close_all();
    ASSERT_TRUE(run.events.wait_for_count("connected", 2));

    const auto joins = server.received_of(AGENT_JOIN);
    ASSERT_EQ(joins.size(), 3u);
    EXPECT_FALSE(joins[0].msg.contains("auto_create"));
    EXPECT_EQ(joins[1].msg["auto_create"], true);
    EXPECT_EQ(joins[1].msg["room_name"], "NEW1");
    EXPECT_FALSE(joins[1].msg.contains("token"));
    EXPECT_FALSE(joins[2].msg.contains("auto_create"));
    EXPECT_TRUE(joins[2].msg["token"].is_string());
    // The first refusal is told as an error event even though the engine deals with it by itself.
    EXPECT_EQ(run.events.of("error")[0]["message"], "加入房间失败: 房间不存在 (room_not_found)");
}

TEST(EngineJoin, AdoptsTheServersCompensationOnlyOnAResumeWithAToken) {
    RoomServer server;
    server.script_join_replies({
        {{"type", "agent.joined"}, {"token", "t1"}, {"resumed", false}, {"compensation_ms", 120}},
        {{"type", "agent.joined"}, {"resumed", true}, {"compensation_ms", 120}},
        {{"type", "agent.joined"}, {"token", "t2"}, {"resumed", true}, {"compensation_ms", 120}},
    });
    auto o = options_for(server);
    o.compensation_ms = 7;
    RunningEngine run(std::move(o));
    std::vector<double> comps;
    for (std::size_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(run.events.wait_for_count("connected", i));
        comps.push_back(run.engine->compensation_ms());
        server.close_all();
        ASSERT_TRUE(run.events.wait_for_count("disconnected", i));
    }
    // Reply 1 has a token but is no resume, reply 2 resumes without a token, and reply 3 does
    // both. So 120 is taken from the third alone, and the agent's own 7 stands until then.
    EXPECT_EQ(comps, (std::vector<double>{7, 7, 120}));
    // The fourth join shows what the third reply left behind, its token t2, so it has to be
    // awaited although the script holds no reply for it.
    ASSERT_TRUE(server.wait_for_count(AGENT_JOIN, 4));
    const auto joins = server.received_of(AGENT_JOIN);
    EXPECT_FALSE(joins[0].msg.contains("token"));
    EXPECT_EQ(joins[1].msg["token"], "t1");
    EXPECT_FALSE(joins[2].msg.contains("token"));  // the reply without a token cleared it
    EXPECT_EQ(joins[3].msg["token"], "t2");
    EXPECT_EQ(run.engine->lead_ms(), DEFAULT_LEAD_MS);  // the scripted replies carry none
    // Taking over the server's value at a join is silent: no comp_changed event tells of it.
    for (auto& e : run.events.all()) EXPECT_NE(e.value("event", ""), "comp_changed");
}

TEST(EngineSession, HeartbeatsReportNoClockUntilTheFirstAnswerAndTheEarliestPendingCommand) {
    RoomServer server;
    server.set_answer_clock(false);
    // Ready before the first connection: kept, nothing sent.
    RunningEngine run(options_for(server), fast_timings(), [](AgentEngine& e) { e.set_ready(true); });
    ASSERT_TRUE(server.wait_for_count(AGENT_HEARTBEAT, 2));
    // Without a clock answer the offset and round trip are left out, not sent as null or zero, and
    // without a command so is pending_command.
    for (auto& hb : server.received_of(AGENT_HEARTBEAT)) {
        EXPECT_EQ(keys_of(hb.msg),
                  (std::vector<std::string>{"type", "ready", "clock_quality", "compensation_ms"}));
        EXPECT_EQ(hb.msg["clock_quality"], "none");
        EXPECT_EQ(hb.msg["ready"], true);
    }

    server.set_answer_clock(true);
    run.engine->set_ready(false);
    // Heartbeats already on their way still lack the clock, so the test waits for the first that
    // has it rather than judging the next one.
    ASSERT_TRUE(server.wait_until([](auto& rs, auto&) {
        for (auto& r : rs)
            if (r.msg.value("type", "") == AGENT_HEARTBEAT && r.msg.contains("clock_offset_ms")) return true;
        return false;
    }));
    ASSERT_TRUE(run.events.wait_for_count("clock_sample", 1));
    // The command that arrives first is due last. The heartbeat names cmd-first, so the earliest
    // pending command is the earliest by arrival and not by its moment.
    server.exec_command("cmd-first", CMD_PLAY, 60000);
    server.exec_command("cmd-second", CMD_PLAY, 30000);
    ASSERT_TRUE(run.events.wait_for_count("command_scheduled", 2));
    // Heartbeats received up to here may date from before the commands, so one more is awaited and
    // the last one read.
    const std::size_t before = server.received_of(AGENT_HEARTBEAT).size();
    ASSERT_TRUE(server.wait_for_count(AGENT_HEARTBEAT, before + 1));
    const Json hb = server.received_of(AGENT_HEARTBEAT).back().msg;
    EXPECT_EQ(keys_of(hb), (std::vector<std::string>{"type", "ready", "clock_quality", "compensation_ms",
                                                     "clock_offset_ms", "clock_rtt_ms", "pending_command"}));
    EXPECT_EQ(hb["pending_command"], "cmd-first");
    EXPECT_EQ(hb["ready"], false);
    EXPECT_NE(hb["clock_quality"], "none");
}

TEST(EngineSession, HoldsTheMachineAwakeFromJoinToLeaveOnTheEngineThread) {
    RoomServer server;
    auto owned = std::make_unique<RecordingHold>();
    // Kept before the keeper takes ownership, to read the recorded calls afterwards. It is usable
    // as long as the HoldKeeper lives.
    RecordingHold* backend = owned.get();
    auto o = options_for(server);
    o.hold = std::make_shared<HoldKeeper>(std::move(owned));
    RunningEngine run(std::move(o));
    ASSERT_TRUE(run.events.wait_for_count("connected", 1));
    const auto holds = backend->calls_of("hold");
    ASSERT_EQ(holds.size(), 1u);
    // The hold is taken on a thread other than the test's, and the release at the end has to come
    // from that same thread, so neither may move into disconnect(), which the test's thread calls.
    EXPECT_NE(holds[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(backend->calls_of("release").empty());

    run.engine->disconnect();
    // The run is over after this, so the release has been recorded when the calls are counted.
    run.join();
    const auto releases = backend->calls_of("release");
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].thread, holds[0].thread);
}

TEST(EngineSession, SendsADenseBurstOfClockRequestsAfterEveryJoin) {
    RoomServer server;
    RunningEngine run(options_for(server));
    ASSERT_TRUE(run.events.wait_for_count("clock_sample", 20));
    auto ids = [&] {
        std::vector<int> out;
        for (auto& r : server.received_of(CLOCK_SYNC_REQ)) {
            out.push_back(r.msg["id"].get<int>());
            EXPECT_EQ(keys_of(r.msg), (std::vector<std::string>{"type", "id", "t0"}));
        }
        return out;
    };
    // Ids 1 to 20 and no 21: the burst has exactly 20 requests, and the wait above ends with the
    // twentieth sample.
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i + 1;
    EXPECT_EQ(ids(), expected);  // the next waits for a round, or a second while the estimate is loose

    const auto last = run.events.of("clock_sample").back();
    EXPECT_EQ(last["samples"], 20);
    // Twenty fresh samples at loopback speed pass both bounds for excellent: 10 samples and a best
    // round trip of 80 ms.
    EXPECT_EQ(last["quality"], "excellent");

    server.close_all();
    ASSERT_TRUE(run.events.wait_for_count("connected", 2));
    // The first 20 requests belong to the first session, so index 20 is the first one after the
    // rejoin.
    ASSERT_TRUE(server.wait_for_count(CLOCK_SYNC_REQ, 21));
    EXPECT_EQ(server.received_of(CLOCK_SYNC_REQ)[20].msg["id"], 1);  // numbering restarts
}

TEST(EngineSession, BacksOffOneTwoFourEightEightAndResetsAfterAnOrderlyClose) {
    RoomServer server;
    const Json refusal{{"type", "error"}, {"code", "bad_password"}, {"message", "密码错误"}};
    // Five refusals and then a join: the pause doubles from 1 and stops growing at 8. Together
    // that is 23 units, and fast_timings makes the unit short enough for the wait below.
    server.script_join_replies({refusal, refusal, refusal, refusal, refusal,
                                {{"type", "agent.joined"}, {"token", "t"}}});
    RunningEngine run(options_for(server));
    ASSERT_TRUE(run.events.wait_for_count("connected", 1, 10));
    EXPECT_EQ(delays(run.events), (std::vector<int>{1, 2, 4, 8, 8}));
    // No password is set in the options, so the field is left out instead of sent empty.
    for (auto& j : server.received_of(AGENT_JOIN)) EXPECT_FALSE(j.msg.contains("password"));

    server.close_all();  // orderly: no "error", and the counter starts again
    ASSERT_TRUE(run.events.wait_for_count("reconnecting", 6));
    EXPECT_EQ(delays(run.events).back(), 1) << run.events.of("error").back().dump();
    // After an orderly close reconnecting follows disconnected directly. A failure puts an error
    // between them, as checked further down.
    const auto names = run.events.names();
    const auto disc = std::find(names.begin(), names.end(), "disconnected");
    ASSERT_NE(disc, names.end());
    EXPECT_EQ(*(disc + 1), "reconnecting");

    ASSERT_TRUE(run.events.wait_for_count("connected", 2));
    // The pause after this is 2 and not 1: the orderly close started the count again and its
    // reconnect used the 1, and a join that succeeds does not by itself reset the count.
    server.drop_all();  // a dropped connection is a failure
    ASSERT_TRUE(run.events.wait_for_count("reconnecting", 7));
    const auto after = run.events.names();
    const auto last_disc = std::find(after.rbegin(), after.rend(), "disconnected");
    ASSERT_NE(last_disc, after.rend());
    // These are reverse iterators, so one step back is the event that came after disconnected.
    EXPECT_EQ(*(last_disc - 1), "error");
    EXPECT_EQ(delays(run.events).back(), 2);
}

TEST(EngineSession, SilentServersEndInErrorAndReconnect) {
    // A TCP port that accepts connections and never speaks.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes TCP handshakes for a listening socket without accept(), so the agent
    // gets its connection and then waits for a WebSocket answer that does not come. The port was
    // left at 0 for the system to choose a free one, which getsockname reads back.
    ASSERT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

    AgentEngine::Options mute;
    mute.server_url = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    mute.room_code = "R";
    mute.nickname = "n";

    RoomServer no_join;
    // nullptr scripts a join that gets no reply.
    no_join.script_join_replies({nullptr});
    RoomServer no_pong;

    RunningEngine a(mute);
    RunningEngine b(options_for(no_join));
    RunningEngine c(options_for(no_pong));
    ASSERT_TRUE(c.events.wait_for_count("connected", 1));
    // Frozen once the join is through, so that what runs out is the wait for a pong and not the
    // wait for the join's answer.
    no_pong.freeze();

    // The three engines run side by side, so the test takes about as long as the slowest limit and
    // not their sum. Each has its own limit to run into, and each reports one error and starts
    // with a pause of 1.
    for (auto* run : {&a, &b, &c}) {
        ASSERT_TRUE(run->events.wait_for_count("reconnecting", 1));
        EXPECT_EQ(run->events.of("error").size(), 1u);
        EXPECT_EQ(delays(run->events).front(), 1);
    }
    EXPECT_EQ(a.events.of("error")[0]["message"], "连接服务器超时");
    EXPECT_EQ(b.events.of("error")[0]["message"], "等待加入应答超时");
    EXPECT_EQ(c.events.of("error")[0]["message"], "服务器心跳超时（未收到 pong）");
    no_pong.thaw();
    ::close(fd);
}

TEST(EngineSession, SkipsTextThatIsNotJsonAndEndsTheSessionOnANonObject) {
    RoomServer server;
    RunningEngine run(options_for(server));
    ASSERT_TRUE(run.events.wait_for_count("connected", 1));
    server.send_text("{not json");
    // Messages are handled in the order sent. Once the compensation has changed, the broken text
    // before it has been passed over, and without an error.
    server.send_json({{"type", "comp.update"}, {"compensation_ms", 40}});
    ASSERT_TRUE(run.events.wait_for_count("comp_changed", 1));
    EXPECT_EQ(run.events.of("error").size(), 0u);

    // This is valid JSON but no object, which counts as a failure of the session: it ends with an
    // error and a reconnect, unlike the text above that was not JSON at all.
    server.send_text("[1, 2]");
    ASSERT_TRUE(run.events.wait_for_count("reconnecting", 1));
    const auto names = run.events.names();
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ((std::vector<std::string>(names.end() - 3, names.end())),
              (std::vector<std::string>{"disconnected", "error", "reconnecting"}));
}

TEST(EngineSession, AMessageOverTheSizeCapEndsTheSessionAsAFailure) {
    RoomServer server;
    RunningEngine run(options_for(server));
    ASSERT_TRUE(run.events.wait_for_count("connected", 1));
    const std::string huge(MAX_INCOMING_MESSAGE_BYTES + 1024, 'x');
    // The padding alone is over the cap, whatever the fields around it add. No update_available
    // may come of it.
    server.send_json({{"type", "update.available"}, {"manifest", {{"pad", huge}}}});
    ASSERT_TRUE(run.events.wait_for_count("reconnecting", 1));
    EXPECT_EQ(run.events.of("update_available").size(), 0u);
    EXPECT_EQ(run.events.of("error").size(), 1u);
    ASSERT_TRUE(run.events.wait_for_count("connected", 2));  // and it comes back
}

TEST(EngineDispatch, HandlesEachMessageTypeAndSurvivesJunk) {
    RoomServer server;
    auto o = options_for(server);
    o.compensation_ms = 15;
    RunningEngine run(std::move(o));
    ASSERT_TRUE(run.events.wait_for_count("clock_sample", 1));

    // None of these may schedule, answer or end the session. The command ids fail by being empty,
    // absent, a number or one byte too long, and one command has text for its moment; such
    // commands are dropped without even a receipt.
    const Json junk[] = {
        {{"type", "command.exec"}, {"command_id", ""}, {"at", 1.0}},
        {{"type", "command.exec"}, {"at", 1.0}},
        {{"type", "command.exec"}, {"command_id", "x"}, {"at", "soon"}},
        {{"type", "command.exec"}, {"command_id", 12345678901234567890ull}, {"at", 1.0}},
        {{"type", "command.exec"}, {"command_id", std::string(MAX_COMMAND_ID_BYTES + 1, 'x')}, {"at", 1.0}},
        {{"type", "command.cancel"}, {"command_id", "never-scheduled"}},
        {{"type", "clock.sync_res"}, {"id", 999999}, {"ts", 1.0}},
        {{"type", "clock.sync_res"}, {"id", "1"}, {"ts", {1, 2}}},
        {{"type", "update.available"}, {"manifest", "not an object"}},
        {{"type", "update.available"}},
        {{"type", {{"nested", {1, 2, {{"deep", nullptr}}}}}}},
        {{"type", "agent.joined"}, {"token", "late"}},
        {{"no_type", true}},
    };
    for (auto& j : junk) server.send_json(j);
    server.send_json({{"type", "comp.update"}, {"compensation_ms", "fast"}});
    server.send_json({{"type", "comp.update"}});
    server.send_json({{"type", "comp.update"}, {"compensation_ms", -12.5}});
    server.send_json({{"type", "update.available"}, {"manifest", {{"version", "9.9.9"}}}});
    server.send_json({{"type", "error"}, {"code", "bad_command"}, {"message", "无效指令"}});
    server.send_json({{"type", "error"}});
    // Everything went over one connection in order, so when the second error has arrived, the junk
    // and the updates before it have been handled too.
    ASSERT_TRUE(run.events.wait_for_count("error", 2));

    const auto comps = run.events.of("comp_changed");
    // Each comp.update gives an event, also one without a usable number, which then reports the 15
    // still in force.
    ASSERT_EQ(comps.size(), 3u);
    EXPECT_EQ(comps[0]["compensation_ms"], 15);  // not a number: kept
    EXPECT_EQ(comps[1]["compensation_ms"], 15);  // absent: kept and reported again
    EXPECT_EQ(comps[2]["compensation_ms"], -12.5);
    EXPECT_EQ(run.engine->compensation_ms(), -12.5);

    const auto updates = run.events.of("update_available");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0], (Json{{"event", "update_available"}, {"source", "server"},
                                {"manifest", {{"version", "9.9.9"}}}}));
    const auto errors = run.events.of("error");
    EXPECT_EQ(errors[0], (Json{{"event", "error"}, {"code", "bad_command"}, {"message", "无效指令"}}));
    // Missing fields become null in the event rather than being left out.
    EXPECT_EQ(errors[1], (Json{{"event", "error"}, {"code", nullptr}, {"message", nullptr}}));

    for (auto name : {"command_scheduled", "fire_skipped", "command_cancelled", "disconnected"})
        EXPECT_EQ(run.events.of(name).size(), 0u) << name;
    EXPECT_EQ(server.received_of(CMD_RECEIPT).size(), 0u);
    EXPECT_TRUE(run.engine->connected());
}

TEST(EngineFiring, RefusesACommandBeforeTheFirstClockAnswer) {
    RoomServer server;
    server.set_answer_clock(false);
    RunningEngine run(options_for(server));
    ASSERT_TRUE(run.events.wait_for_count("connected", 1));
    server.exec_command("early-cmd", CMD_PLAY, 3000);
    ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 1));
    const auto receipt = server.received_of(CMD_RECEIPT)[0].msg;
    // Compared as text to fix the field order as well. There is no fired_at, since nothing was
    // pressed, and the reason goes both to the server here and to the local event below.
    EXPECT_EQ(receipt.dump(), Json({{"type", "command.receipt"}, {"command_id", "early-cmd"},
                                    {"status", "error"}, {"detail", "时钟未同步"}})
                                  .dump());
    ASSERT_TRUE(run.events.wait_for_count("fire_skipped", 1));
    EXPECT_EQ(run.events.of("fire_skipped")[0],
              (Json{{"event", "fire_skipped"}, {"command_id", "early-cmd"}, {"reason", "时钟未同步"}}));
    EXPECT_EQ(run.events.of("command_scheduled").size(), 0u);
}

TEST(EngineFiring, FiresOnTheServersClockMinusTheCompensation) {
    RoomServer server;
    server.set_clock_offset_ms(5000.0);  // the server's clock runs 5 s ahead of ours
    auto key = std::make_shared<RecordingKey>();
    auto o = options_for(server);
    o.key_sender = key;
    o.compensation_ms = 100;
    RunningEngine run(std::move(o));
    ASSERT_TRUE(run.events.wait_for_count("clock_sample", 20));

    // exec_command returns the moment on the server's clock. With our clock at 1,000,000 the
    // server reads 1,005,000 and the command is for 1,005,400. The compensation moves the press to
    // 1,005,300 there, which is 1,000,300 on our clock.
    const double at = server.exec_command("c0ffee-1234", CMD_TEST, 400);
    ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 1));
    const auto receipt = server.received_of(CMD_RECEIPT)[0].msg;
    EXPECT_EQ(keys_of(receipt), (std::vector<std::string>{"type", "command_id", "fired_at", "status"}));
    EXPECT_EQ(receipt["status"], "ok");

    ASSERT_EQ(key->presses().size(), 1u);
    // The press was recorded on our clock; adding the 5000 gives the server time that the receipt
    // ought to name.
    const double true_server_press = key->presses()[0] + 5000.0;
    // The receipt counts whole milliseconds on the server's clock.
    const auto fired_at = receipt["fired_at"].get<std::int64_t>();
    // Loose bounds: they catch a wrong sign or a missing term, not a busy machine's jitter.
    EXPECT_NEAR(static_cast<double>(fired_at), true_server_press, 20.0);
    EXPECT_NEAR(static_cast<double>(fired_at), at - 100, 20.0);

    ASSERT_TRUE(run.events.wait_for_count("command_fired", 1));
    const auto fired = run.events.of("command_fired")[0];
    EXPECT_EQ(fired["fired_at"], fired_at);
    EXPECT_EQ(fired["command"], "test");
    // About -100 here: the deviation is measured from the commanded moment, so the compensation
    // shows in it.
    EXPECT_EQ(fired["delta_ms"].get<double>(), round1(static_cast<double>(fired_at) - at));
    const auto scheduled = run.events.of("command_scheduled")[0];
    EXPECT_EQ(keys_of(scheduled), (std::vector<std::string>{"event", "command_id", "command", "at", "local_fire",
                                                            "remaining_ms", "offset_ms", "compensation_ms"}));
    EXPECT_NEAR(scheduled["offset_ms"].get<double>(), 5000.0, 1.0);
    EXPECT_FALSE(run.engine->has_pending_fires());
}

TEST(EngineClock, FollowsAServerClockThatRunsFastAlsoWhenItsAnswersComeBackLate) {
    // Without jitter, and with each clock answer held back on its way for 3 ms on average.
    for (double jitter_ms : {0.0, 3.0}) {
        SCOPED_TRACE(jitter_ms);
        RoomServer server;
        server.set_clock_offset_ms(5000.0);
        server.set_clock_drift_ppm(400);  // 0.4 ms per second: measurable within seconds
        server.set_clock_jitter_ms(jitter_ms);
        EngineTimings t = fast_timings();
        t.warmup_sync_interval_ms = t.maintain_sync_interval_ms = 200;
        t.maintain_sync_burst = 5;
        t.loose_sync_interval_ms = 3600000;  // rounds only: the test counts them
        // One second is reached after about five rounds of 200 ms, so the line has a rate well
        // before the test reads it after some twenty.
        t.clock_line.rate_min_span_ms = 1000;
        RunningEngine run(options_for(server), t);
        // The join's burst and about 20 rounds of 5: the clocks walk 2 ms apart meanwhile.
        ASSERT_TRUE(run.events.wait_for_count("clock_sample", 20 + 5 * 20, 60));

        // The estimate and the server's true offset are compared for the same moment, as the
        // offset itself moves by 0.4 ms each second.
        const double now = now_ms();
        const auto line = run.engine->clock().line();
        ASSERT_TRUE(line && line->rate_ppm);
        // Bounds that hold with a loaded machine's round trips; a frozen offset is 2 ms off.
        EXPECT_NEAR(*line->rate_ppm, 400, 250);
        EXPECT_NEAR(line->at(now), server.server_ms_at(now) - now, 1.0);
        const Json hb = server.received_of(AGENT_HEARTBEAT).back().msg;
        EXPECT_NEAR(hb["clock_offset_ms"].get<double>(), 5000, 10);

        // After the join's burst the requests come in rounds of five, 5 ms apart and 200 ms between.
        const auto requests = server.received_of(CLOCK_SYNC_REQ);
        // Within a round requests lie 5 ms apart and between rounds 200, so a gap over 100 marks a
        // new round. Five are asked per round but only 4 are required, since the last may have
        // just begun: 19 full rounds and one request make 96, above the 80 needed for 20.
        std::size_t rounds = 0;
        for (std::size_t i = 20; i < requests.size(); ++i)
            if (requests[i].server_ms - requests[i - 1].server_ms > 100) ++rounds;
        EXPECT_GE(requests.size() - 20, 4 * rounds);
    }
}

TEST(EngineClock, AsksMoreOftenWhileTheAnswersScatterAndStopsOnceTheEstimateIsTight) {
    // Answers held back 5 ms on average on their way back: the join's 20 leave the estimate
    // loose, so single requests follow between the rounds (here every 20 ms, with no round after
    // the join's) until enough answers came near the least delay; then they stop.
    RoomServer server;
    server.set_clock_offset_ms(5000.0);
    server.set_clock_jitter_ms(5);
    EngineTimings t = fast_timings();
    // No warm-up rounds and an hour to the next maintenance round, so requests after the join's 20
    // can come from the loose estimate alone.
    t.warmup_sync_rounds = 0;
    t.maintain_sync_interval_ms = 3600000;
    t.loose_sync_interval_ms = 20;
    RunningEngine run(options_for(server), t);
    ASSERT_TRUE(run.events.wait_for_count("clock_sample", 20));
    ASSERT_TRUE(server.wait_for_count(CLOCK_SYNC_REQ, 40)) << "no requests after the join's burst";
    // Polled with a limit, because how many delayed answers it takes is a matter of chance.
    const auto tight_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!run.engine->clock().tight() && std::chrono::steady_clock::now() < tight_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(run.engine->clock().tight()) << server.received_of(CLOCK_SYNC_REQ).size() << " requests";

    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // answers still on their way
    const std::size_t asked = server.received_of(CLOCK_SYNC_REQ).size();
    // Twenty times the loose interval, so an engine that was still asking would show in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(server.received_of(CLOCK_SYNC_REQ).size(), asked) << "still asking once tight";
    EXPECT_GT(asked, 60u) << "5 ms of jitter takes more than the join's answers";
    const double now = now_ms();
    EXPECT_NEAR(*run.engine->clock().offset_at(now), server.server_ms_at(now) - now, 0.5);
}

TEST(EngineFiring, AFailedPressIsReportedWithOrWithoutItsText) {
    // An empty text still means a failed press: the status is error and the log line is written,
    // but the receipt leaves detail out instead of sending it empty.
    for (std::optional<std::string> text : {std::optional<std::string>("注入被拒绝"), std::optional<std::string>("")}) {
        RoomServer server;
        auto o = options_for(server);
        o.key_sender = std::make_shared<RecordingKey>(text);
        RunningEngine run(std::move(o));
        ASSERT_TRUE(run.events.wait_for_count("clock_sample", 1));
        // Taken before the command, so that log lines of the join and of the pass before do not
        // count.
        const std::size_t log_from = log_text().size();
        server.exec_command("abc", CMD_PLAY, 50);
        ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 1));
        const auto receipt = server.received_of(CMD_RECEIPT)[0].msg;
        EXPECT_EQ(receipt["status"], "error");
        if (text->empty())
            EXPECT_FALSE(receipt.contains("detail"));
        else
            EXPECT_EQ(receipt["detail"], *text);
        ASSERT_TRUE(run.events.wait_for_count("command_fired", 1));
        EXPECT_EQ(run.events.of("command_fired")[0]["status"], "error");
        const auto lines = log_lines_since(log_from);
        const bool logged = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find("ERROR") != std::string::npos &&
                   l.find("按键注入失败 #abc: " + *text) != std::string::npos;
        });
        EXPECT_TRUE(logged);
    }
}

TEST(EngineFiring, WithATargetThatCannotBeCheckedNoKeyIsPressedAndTheReceiptSaysWhy) {
    // A system without a foreground backend: the target is set, so the press is refused rather
    // than made unchecked. (The X11 checks run for real in test_target_app.) The target guards
    // keys only: a command's OSC message goes all the same, and a command of OSC alone is "ok".
    UdpReceiver cue_software;
    ASSERT_TRUE(cue_software.available());
    const std::string osc = "osc://127.0.0.1:" + std::to_string(cue_software.port()) + "/cue/go";
    RoomServer server;
    auto o = options_for(server);
    const auto keys = std::make_shared<RecordingKey>();
    o.key_sender = keys;
    // The blanks are trimmed: the receipt names the target without them.
    o.target_app = " player ";
    o.actions = std::make_shared<const CommandActions>(
        read_action_settings(Json{{"play", Json::array({osc, "key:space"})}, {"test", Json::array({osc})}}));
    RunningEngine run(std::move(o));
    ASSERT_TRUE(run.events.wait_for_count("clock_sample", 1));
    const std::size_t log_from = log_text().size();
    server.exec_command("abc", CMD_PLAY, 50);
    ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 1));
    const std::string detail = "本系统无法确认前台程序，目标程序 player 未确认在前台，未按键";
    const auto receipt = server.received_of(CMD_RECEIPT)[0].msg;
    EXPECT_EQ(receipt["status"], "error");
    EXPECT_EQ(receipt["detail"], detail);
    EXPECT_TRUE(keys->presses().empty());
    // The OSC message went out although the key was refused. waiting() hands over what has come
    // since the last call, so the single datagram counted at the end is the second command's.
    EXPECT_EQ(cue_software.waiting().size(), 1u);
    ASSERT_TRUE(run.events.wait_for_count("command_fired", 1));
    const Json fired = run.events.of("command_fired")[0];
    // Empty because no program could be seen in front.
    EXPECT_EQ(fired["foreground"], "");
    EXPECT_EQ(fired["detail"], detail);
    const auto lines = log_lines_since(log_from);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find("WARNING") != std::string::npos && l.find("未按键 #abc: " + detail) != std::string::npos;
    }));

    // OSC alone needs no program in front, so this command is ok under the same target that
    // refused the last one.
    server.exec_command("def", CMD_TEST, 50);
    ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 2));
    EXPECT_EQ(server.received_of(CMD_RECEIPT)[1].msg["status"], "ok");
    EXPECT_EQ(cue_software.waiting().size(), 1u);
}

namespace {

// The program in front as a test says it, each look taking `look_ms`.
class ScriptedFront : public ForegroundApps {
public:
    explicit ScriptedFront(std::string front = {}, double look_ms = 0, double bound_ms = 0)
        : front_(std::move(front)), look_ms_(look_ms), bound_ms_(bound_ms) {}
    void set_front(std::string front) {
        std::lock_guard lock(mutex_);
        front_ = std::move(front);
    }
    std::string front_program() override {
        // The delay runs outside the lock, so set_front is not held up by a look, and the look
        // reports what is in front when it ends.
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(look_ms_));
        std::lock_guard lock(mutex_);
        return front_;
    }
    // No attempt to bring a program forward succeeds, so what is in front depends on set_front and
    // the constructor alone.
    bool bring_forward(const std::string&) override { return false; }
    std::vector<std::string> visible_programs() override { return {front_program()}; }
    // How long a look may take, told to the engine so that it can start the look that much before
    // the moment.
    double look_bound_ms() const override { return bound_ms_; }

private:
    // Guards front_, which the test's thread sets while the engine's side reads it.
    std::mutex mutex_;
    std::string front_;
    const double look_ms_, bound_ms_;
};

}  // namespace

TEST(EngineFiring, ALookAtTheFrontThatEndsAfterTheMomentPressesNothing) {
    // A look the system holds up for 200 ms: started as late as ever, it ends after the moment;
    // started as early as its bound says, it ends in time.
    struct Case {
        double bound_ms;
        const char* status;
    } cases[] = {{0, "error"}, {300, "ok"}};
    // Both looks last 200 ms. With a bound of 0 the look starts too near the moment and ends after
    // it, so the key is withheld. With a bound of 300 it starts at least that much ahead and is
    // done about 100 ms early.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound_ms);
        RoomServer server;
        auto o = options_for(server);
        const auto keys = std::make_shared<RecordingKey>();
        o.key_sender = keys;
        o.target_app = "player";
        o.foreground = std::make_shared<ScriptedFront>("player", 200, c.bound_ms);
        RunningEngine run(std::move(o));
        ASSERT_TRUE(run.events.wait_for_count("clock_sample", 1));
        // Two seconds leave room for the look that starts 300 ms early, so the ok case does not
        // fail for want of time.
        server.exec_command("slow", CMD_PLAY, 2000);
        ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 1, 10));
        const auto receipt = server.received_of(CMD_RECEIPT)[0].msg;
        EXPECT_EQ(receipt["status"], c.status);
        // The first letter of status is enough to tell error from ok.
        EXPECT_EQ(receipt.value("detail", ""), *c.status == 'e' ? REASON_LOOK_TOO_LONG : "");
        EXPECT_EQ(keys->presses().size(), *c.status == 'e' ? 0u : 1u);
    }
}

TEST(EngineFiring, ACommandWaitingAcrossASuspendFiresOnResumeAndItsReceiptSaysHowLate) {
    // The machine sleeps 3 s while a command waits 2 s ahead: on resume its moment is 1 s past.
    // With a target set the wait is the long one before bringing the target forward.
    for (const char* target : {"", "player"}) {
        SCOPED_TRACE(target);
        RoomServer server;
        auto o = options_for(server);
        o.key_sender = std::make_shared<RecordingKey>();
        o.target_app = target;
        RunningEngine run(std::move(o));
        ASSERT_TRUE(run.events.wait_for_count("clock_sample", 1));
        // The moment is 2 s ahead and the sleep takes 3 s, so on resume it is 1 s past. The
        // command then fires at once, between 0.98 and 1.8 s late by the bounds below, and the
        // note gives a lateness that starts with 1.
        const double at = server.exec_command("sleepy", CMD_PLAY, 2000);
        // The suspend has to come while the command waits; before this event it might not be
        // scheduled yet.
        ASSERT_TRUE(run.events.wait_for_count("command_scheduled", 1));
        simulate_suspend(3000);
        ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 1));
        const auto receipt = server.received_of(CMD_RECEIPT)[0].msg;
        // Loose bounds: a wait that missed the resume would fire a whole second later still.
        const double late = receipt["fired_at"].get<double>() - at;
        EXPECT_GE(late, 1000 - 20);
        EXPECT_LT(late, 1800);
        const std::string detail = receipt["detail"];
        EXPECT_TRUE(detail.starts_with("等待期间本机休眠了 3.0 秒，按键比时刻晚 1.")) << detail;
        // With a target and no foreground backend the press is refused, as nothing can confirm the
        // target, yet the note on the sleep still leads the detail.
        EXPECT_EQ(receipt["status"], *target ? "error" : "ok");
    }
}

TEST(EngineFiring, OscHostsAreLookedUpOffTheJoinAndAProblemIsToldOnce) {
    // A name no resolver can look up (a label longer than 63 bytes), refused without asking one.
    const std::string host = std::string(70, 'a') + ".invalid";
    RoomServer server;
    auto o = options_for(server);
    o.key_sender = std::make_shared<RecordingKey>();
    o.actions = std::make_shared<const CommandActions>(
        read_action_settings(Json{{"test", Json::array({"osc://" + host + ":9000/go"})}}));
    RunningEngine run(std::move(o));
    // No command has been sent yet: the lookup runs ahead of the first one, so the problem shows
    // before a firing depends on it.
    ASSERT_TRUE(run.events.wait_for_count("action_problem", 1));
    EXPECT_TRUE(run.events.of("action_problem")[0]["problem"].get<std::string>().starts_with(
        "动作 osc://" + host + ":9000/go 不可用: 无法解析 OSC 目标主机「" + host + "」"));
    // A command still fires, and its receipt names the destination that failed.
    ASSERT_TRUE(run.events.wait_for_count("clock_sample", 1));
    server.exec_command("osc", CMD_TEST, 50);
    ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 1));
    EXPECT_EQ(server.received_of(CMD_RECEIPT)[0].msg["status"], "error");
    // The firing fails on the same host, but the problem is not told a second time; the receipt
    // alone carries it.
    EXPECT_EQ(run.events.of("action_problem").size(), 1u);
}

TEST(EngineFiring, WhereKeysNeedASeenProgramInFrontNoneThereRefusesThePress) {
    // A Wayland session: XTest reaches X11 programs only, and a native one in front takes nothing.
    const auto front = std::make_shared<ScriptedFront>();
    RoomServer server;
    auto o = options_for(server);
    const auto keys = std::make_shared<RecordingKey>();
    o.key_sender = keys;
    o.foreground = front;
    // With this text set, an empty front refuses the key even though no target_app is given, and
    // the text itself becomes the receipt's detail.
    o.keys_need_front = "前台不是可确认的 X11 程序，未按键";
    RunningEngine run(std::move(o));
    ASSERT_TRUE(run.events.wait_for_count("clock_sample", 1));
    server.exec_command("native", CMD_PLAY, 50);
    ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 1));
    EXPECT_EQ(server.received_of(CMD_RECEIPT)[0].msg["status"], "error");
    EXPECT_EQ(server.received_of(CMD_RECEIPT)[0].msg["detail"], "前台不是可确认的 X11 程序，未按键");
    EXPECT_TRUE(keys->presses().empty());

    // front is shared with the engine, so the same session sees xterm at its next look. With no
    // target set, any program that can be seen will do.
    front->set_front("xterm");
    server.exec_command("x11", CMD_PLAY, 50);
    ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 2));
    EXPECT_EQ(server.received_of(CMD_RECEIPT)[1].msg["status"], "ok");
    EXPECT_EQ(keys->presses().size(), 1u);
}

TEST(EngineFiring, EachCommandRunsItsOwnActionsAndTheReceiptNamesAFailedOne) {
    UdpReceiver cue_software;
    ASSERT_TRUE(cue_software.available());
    const std::string osc = "osc://127.0.0.1:" + std::to_string(cue_software.port()) + "/cue/pause";
    // pause and test have actions of their own and play has none, so play falls back to Space.
    const auto actions = std::make_shared<const CommandActions>(
        read_action_settings(Json{{"pause", Json::array({osc, "key:ctrl+down"})}, {"test", Json::array({"key:f5"})}}));
    struct Case {
        std::optional<std::string> key_failure;
        const char* command;
        std::string chord;      // pressed
        bool datagram;
        const char* status;
        std::string detail;     // absent when empty
    } cases[] = {
        {std::nullopt, CMD_PAUSE, "ctrl+down", true, "ok", ""},
        {std::string("注入被拒绝"), CMD_PAUSE, "ctrl+down", true, "error", "动作 key:ctrl+down 失败: 注入被拒绝"},
        {std::string("注入被拒绝"), CMD_TEST, "f5", false, "error", "动作 key:f5 失败: 注入被拒绝"},
        {std::nullopt, CMD_PLAY, "space", false, "ok", ""},
    };
    // A failing key does not hold back the other action: the pause row with a failure still
    // expects its datagram, and the receipt names the key action alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.detail);
        RoomServer server;
        auto o = options_for(server);
        auto key = std::make_shared<RecordingKey>(c.key_failure);
        o.key_sender = key;
        o.actions = actions;
        RunningEngine run(std::move(o));
        ASSERT_TRUE(run.events.wait_for_count("clock_sample", 1));
        const std::size_t log_from = log_text().size();
        server.exec_command("abc", c.command, 50);
        ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 1));
        const Json receipt = server.received_of(CMD_RECEIPT)[0].msg;
        EXPECT_EQ(receipt["status"], c.status);
        EXPECT_EQ(receipt.value("detail", ""), c.detail);
        // A press that fails is recorded as well, so one chord is expected in every row.
        ASSERT_EQ(key->chords().size(), 1u);
        EXPECT_EQ(chord_text(key->chords()[0]), c.chord);
        EXPECT_EQ(cue_software.waiting().size(), c.datagram ? 1u : 0u);

        ASSERT_TRUE(run.events.wait_for_count("command_fired", 1));
        const Json fired = run.events.of("command_fired")[0];
        const std::string ran = fired.value("actions", "");
        // The event lists the configured actions in their order, OSC before key, and leaves the
        // default Space unnamed. The log's fired line follows the same rule.
        EXPECT_EQ(ran, c.chord == "space" ? "" : c.datagram ? osc + ", key:ctrl+down" : "key:f5");
        const auto lines = log_lines_since(log_from);
        const auto fired_line = std::find_if(lines.begin(), lines.end(),
                                             [](const std::string& l) { return l.find("已触发") != std::string::npos; });
        ASSERT_NE(fired_line, lines.end());
        EXPECT_EQ(fired_line->find(" 动作=") != std::string::npos, !ran.empty()) << *fired_line;
    }
}

// The Windows key sender behind a stand-in SendInput that injects `accepted` of the events.
namespace fake_user32 {
// How many events a call reports as injected at most. Atomic because the test sets it while the
// press happens on a thread of the engine.
std::atomic<std::uint32_t> accepted{2};
std::atomic<int> calls{0};
// Pressing Space takes two events, down and up. With accepted at 1 the call reports the down
// alone, the short injection the sender has to notice.
std::uint32_t send_input(std::uint32_t count, InputRecord*, std::int32_t) {
    ++calls;
    return std::min(count, accepted.load());
}
std::uint32_t last_error() { return 5; }
std::uint32_t format_message(std::uint32_t, const void*, std::uint32_t, std::uint32_t, char16_t* buffer,
                             std::uint32_t, void*) {
    // Ends with a line break, as Windows' own messages do, and the returned length is what marks
    // the end, since no terminator is written. The receipt expected below has the break removed.
    const std::u16string text = u"拒绝访问。\r\n";
    std::copy(text.begin(), text.end(), buffer);
    return static_cast<std::uint32_t>(text.size());
}
constexpr WinInputApi API{&send_input, &last_error, &format_message};
}  // namespace fake_user32

TEST(EngineFiring, OnlyTheFinalStretchAndThePressRunRaised) {
    struct Case {
        bool press_fails;
        // Whether the raise is allowed. Where it is refused there is nothing to restore and no CPU
        // is kept awake.
        bool granted;
    } cases[] = {{false, true}, {true, true}, {false, false}};
    for (const auto [press_fails, granted] : cases) {
        SCOPED_TRACE(testing::Message() << "press fails " << press_fails << ", granted " << granted);
        RoomServer server;
        auto key = std::make_shared<RecordingKey>(press_fails ? std::optional<std::string>("注入被拒绝")
                                                              : std::nullopt);
        auto owned = std::make_unique<RecordingPriority>(granted);
        RecordingPriority* backend = owned.get();
        // Written by the engine's callback and polled here, hence atomic. It is declared before
        // run, so it outlives the engine that writes to it.
        std::atomic<double> fired_seen_at{0};
        auto o = options_for(server);
        o.key_sender = key;
        o.booster = std::make_shared<PriorityBooster>(std::move(owned));
        o.on_event = [&](const EngineEvent& e) {
            if (std::holds_alternative<CommandFired>(e)) fired_seen_at = now_ms();
        };
        RunningEngine run(std::move(o));
        ASSERT_TRUE(run.events.wait_for_count("clock_sample", 1));

        // Far enough for coarse sleeps before the spin; the second is cancelled while it sleeps.
        server.exec_command("far-away", CMD_PLAY, 400);
        server.exec_command("cancelled", CMD_PLAY, 5000);
        server.cancel_command("cancelled");
        ASSERT_TRUE(run.events.wait_for_count("command_cancelled", 1));
        ASSERT_TRUE(run.events.wait_for_count("command_fired", 1));
        // The calls counted below come from the firing's own threads, so the counts hold once no
        // firing is pending. 500 steps of 10 ms bound the wait.
        for (int i = 0; i < 500 && run.engine->has_pending_fires(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(run.engine->has_pending_fires());
        // The harness records an event before it hands it to our callback.
        for (int i = 0; i < 500 && fired_seen_at.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));

        const auto raises = backend->calls_of("raise");
        const auto restores = backend->calls_of("restore");
        ASSERT_EQ(raises.size(), 1u) << "only the command that fired is raised";
        // A refused raise is not followed by a restore. A failed press is, since the thread has to
        // come back to normal whatever the key did.
        ASSERT_EQ(restores.size(), granted ? 1u : 0u);
        ASSERT_EQ(key->presses().size(), 1u);
        // far-away was sent first, so it is the first command_scheduled; the cancelled one has the
        // second.
        const double local_fire = run.events.of("command_scheduled")[0]["local_fire"].get<double>();
        // Not during the coarse sleeps: raised for the final stretch only, which sleeps on a
        // timer and spins only its last FINAL_SPIN_MS.
        EXPECT_GE(raises[0].at_ms, local_fire - SPIN_THRESHOLD_MS);
        EXPECT_LE(raises[0].at_ms, key->presses()[0]);
        if (granted) {
            EXPECT_GE(restores[0].at_ms, key->presses()[0]);
            EXPECT_LE(restores[0].at_ms, fired_seen_at.load()) << "back to normal before the receipt";
            EXPECT_EQ(raises[0].thread, restores[0].thread);
        }
        const Json stages = run.events.of("command_fired")[0]["stages"];
        // The stages are milliseconds from the firing moment: spinning starts at most
        // FINAL_SPIN_MS before it, and the wait ends at 0 or later.
        EXPECT_GE(stages["spin_from"].get<double>(), -FINAL_SPIN_MS);
        EXPECT_GE(stages["wait_end"].get<double>(), 0);
        EXPECT_GE(stages["press_end"].get<double>(), stages["wait_end"].get<double>());
        EXPECT_EQ(stages["boosted"], granted);
        // Beside a raised fire thread, every CPU kept awake from the end of the coarse sleeps
        // through the press, by threads of their own; beside an ordinary one none, since a
        // lowest-priority spinner would take its share of the fire thread's CPU.
        const auto lowered = backend->calls_of("lower");
        // hardware_concurrency() may return 0 when the number is unknown; that and a single CPU
        // both expect no awake threads. On more CPUs it is one thread for each up to
        // MAX_AWAKE_CPUS, and none again if the raise was refused.
        const unsigned cpus = std::min(std::thread::hardware_concurrency(), MAX_AWAKE_CPUS);
        const unsigned expected = cpus < 2 || !granted ? 0 : cpus;
        EXPECT_EQ(lowered.size(), expected) << "the cancelled command never gets that far";
        EXPECT_EQ(stages["awake_cpus"], expected);
        for (const auto& call : lowered) {
            EXPECT_GE(call.at_ms, local_fire - SPIN_THRESHOLD_MS);
            EXPECT_LE(call.at_ms, key->presses()[0]);
            EXPECT_NE(call.thread, raises[0].thread);
        }
        // The receipt steps aside for the display server and the player first.
        EXPECT_GE(fired_seen_at.load() - key->presses()[0], PRESS_SETTLE_MS);
    }
}

TEST(EngineFiring, TheRealKeySenderPressesSpaceAndReportsAShortInjection) {
    for (std::uint32_t accepted : {2u, 1u}) {
        // These live outside the loop and keep their values from the pass before, so both are set
        // anew.
        fake_user32::accepted = accepted;
        fake_user32::calls = 0;
        RoomServer server;
        auto o = options_for(server);
        override_platform_id("win32");  // the key sender refuses other systems at construction
        o.key_sender = std::make_shared<KeySender>(false, std::make_shared<WindowsKeyInjector>(fake_user32::API));
        // Back to the real platform as soon as the sender exists, so that the engine built next is
        // not set up for Windows.
        override_platform_id(std::nullopt);
        RunningEngine run(std::move(o));
        ASSERT_TRUE(run.events.wait_for_count("clock_sample", 1));
        server.exec_command("win-1", CMD_PLAY, 30);
        ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 1));
        const auto receipt = server.received_of(CMD_RECEIPT)[0].msg;
        // With 2 accepted one call is enough. With 1 the key is down and its release was not
        // injected, so a second call has to send the key-up, or Space would stay pressed.
        EXPECT_EQ(fake_user32::calls, accepted == 2 ? 1 : 2);  // Space went down: its key-up follows
        if (accepted == 2) {
            EXPECT_EQ(receipt["status"], "ok");
        } else {
            EXPECT_EQ(receipt["status"], "error");
            EXPECT_EQ(receipt.value("detail", ""),
                      "SendInput 失败（仅注入 1/2，系统错误 5: 拒绝访问。）。请确认：1) 本程序未被安全软件拦截；"
                      "2) 前台窗口（播放器等）不是以管理员身份运行");
        }
    }
}

TEST(EngineFiring, ACancelDuringTheCountdownStopsBeepsPressAndReceipt) {
    RoomServer server;
    auto key = std::make_shared<RecordingKey>();
    std::atomic<int> beeps{0};
    auto o = options_for(server);
    o.key_sender = key;
    o.beep_fn = [&] { ++beeps; };
    RunningEngine run(std::move(o));
    ASSERT_TRUE(run.events.wait_for_count("clock_sample", 1));

    // With 1300 ms left the countdown beeps at once; a whole second later 300 ms are left, too
    // near the moment for another beep.
    server.exec_command("cancel-me", CMD_PLAY, 1300);  // one beep at once, none later
    ASSERT_TRUE(run.events.wait_for_count("command_scheduled", 1));
    // The cancel has to fall into the countdown, so the test first waits for the beep, for up to a
    // second.
    for (int i = 0; i < 200 && beeps == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server.send_json({{"type", "command.cancel"}, {"command_id", "cancel-me"}});
    ASSERT_TRUE(run.events.wait_for_count("command_cancelled", 1));
    // Longer than the 1300 ms the command had, so a press or beep that escaped the cancel would
    // have happened by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    EXPECT_EQ(beeps, 1);
    EXPECT_TRUE(key->presses().empty());
    EXPECT_EQ(server.received_of(CMD_RECEIPT).size(), 0u);
    EXPECT_EQ(run.events.of("command_fired").size(), 0u);
    EXPECT_FALSE(run.engine->has_pending_fires());
}

TEST(EngineStop, DisconnectWhileJoinedCancelsCommandsAndEndsTheRun) {
    RoomServer server;
    auto key = std::make_shared<RecordingKey>();
    auto o = options_for(server);
    o.key_sender = key;
    RunningEngine run(std::move(o));
    ASSERT_TRUE(run.events.wait_for_count("clock_sample", 1));
    server.exec_command("far-away", CMD_PLAY, 60000);
    ASSERT_TRUE(run.events.wait_for_count("command_scheduled", 1));

    run.engine->disconnect();
    run.join();
    // disconnected is the last event: leaving on request is no error, and no reconnect follows.
    EXPECT_EQ(run.events.names().back(), "disconnected");
    EXPECT_EQ(run.events.of("reconnecting").size(), 0u);
    EXPECT_EQ(run.events.of("error").size(), 0u);
    EXPECT_FALSE(run.engine->connected());
    // The firing may outlast the run by a moment, until its thread has seen the cancel, so the end
    // is polled for up to a second.
    for (int i = 0; i < 200 && run.engine->has_pending_fires(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(run.engine->has_pending_fires());
    EXPECT_TRUE(key->presses().empty());
    EXPECT_TRUE(server.wait_until([](auto&, auto& evs) {
        return !evs.empty() && evs.back().what == "close";
    }));
}

TEST(EngineStop, DisconnectDuringAPauseEndsTheRunWhenThePauseIsOver) {
    RoomServer server;
    server.script_join_replies({{{"type", "error"}, {"code", "room_full"}, {"message", "满"}}});
    EngineTimings t = fast_timings();
    // 300 ms for a unit make the first pause long enough for the disconnect to fall into it.
    t.backoff_unit_ms = 300;
    RunningEngine run(options_for(server), t);
    ASSERT_TRUE(run.events.wait_for_count("reconnecting", 1));
    run.engine->disconnect();
    run.join();
    // The pause ends without a second attempt. The last event stays reconnecting, since there was
    // no joined session to report as disconnected.
    EXPECT_EQ(run.events.of("connecting").size(), 1u);
    EXPECT_EQ(run.events.names().back(), "reconnecting");
}

TEST(EngineStop, DisconnectBeforeTheJoinIsAnsweredAbandonsTheAttempt) {
    RoomServer server;
    server.script_join_replies({nullptr});  // the join is never answered
    RunningEngine run(options_for(server));
    // The join has arrived and stays unanswered, so the disconnect meets the engine while it waits
    // for the reply. No error and no disconnected event follow, as no session had begun.
    ASSERT_TRUE(server.wait_for_count(AGENT_JOIN, 1));
    run.engine->disconnect();
    run.join();
    EXPECT_EQ(run.events.names(), (std::vector<std::string>{"connecting"}));
}

TEST(EngineLog, ARefusedJoinWritesItsLinesInOrder) {
    const std::size_t from = log_text().size();
    RoomServer server;
    auto o = options_for(server);
    // Gives the ROOM1 of options_for a password, so the join is refused as bad_password.
    server.add_room("ROOM1", {"厅", "right"});
    o.password = "wrong-password";
    // A backend of our own: the system's hold says what this desktop's services did.
    o.hold = std::make_shared<HoldKeeper>(std::make_unique<RecordingHold>());
    {
        RunningEngine run(std::move(o));
        ASSERT_TRUE(run.events.wait_for_count("reconnecting", 1));
    }
    const auto lines = log_lines_since(from);
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"INFO  ", "==== 被控端启动 v1.1.1 proto=v2 os="},
        {"INFO  ", "启动参数: server=" + url + " room=ROOM1 nickname=agent-1 auto_create=False"},
        {"INFO  ", "加入房间期间系统保持唤醒（假保持）"},
        {"INFO  ", "正在连接 " + url + " ..."},
        {"ERROR ", "错误: code=null message=加入房间失败: 密码错误 (bad_password)"},
        {"WARNING ", "会话异常: 加入房间失败: 密码错误 (bad_password)"},
        {"INFO  ", "1 秒后重连..."},
    };
    // More lines may follow, as the engine tries again after its pause; the order is fixed for the
    // first seven.
    ASSERT_GE(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& line = lines[i];
        // A stamp such as [2024-01-01 00:00:00.000] with its blank is 26 characters long, so the
        // level starts at column 26. The comparison stops at the expected length because some
        // lines go on with values that vary, such as the system after os=.
        ASSERT_GT(line.size(), 26u);
        EXPECT_EQ(line[0], '[');
        EXPECT_EQ(line.substr(26, expected[i].first.size() + expected[i].second.size()),
                  expected[i].first + expected[i].second)
            << line;
    }
    EXPECT_NE(lines[0].find(" ===="), std::string::npos);
    // The password may appear in no line, including those beyond the seven compared.
    for (auto& line : lines) EXPECT_EQ(line.find("wrong-password"), std::string::npos) << line;
}

TEST(EngineLog, EventLinesAndAFailingCallback) {
    RoomServer server;
    const std::size_t from = log_text().size();
    auto o = options_for(server);
    // Throws for every event. The harness has recorded the event before that, so run.events can
    // still be used to wait.
    o.on_event = [](const EngineEvent&) { throw std::runtime_error("回调坏了"); };
    RunningEngine run(std::move(o));
    ASSERT_TRUE(run.events.wait_for_count("clock_sample", 1));
    server.send_json({{"type", "update.available"}, {"manifest", {{"version", "2.0.0"}}}});
    server.send_json({{"type", "comp.update"}, {"compensation_ms", 30}});
    server.exec_command("id7", CMD_PAUSE, 20);
    ASSERT_TRUE(run.events.wait_for_count("command_fired", 1));
    // Called on the test's thread, outside any message. The log tells this local change from the
    // server's by the note at the end of its line.
    run.engine->set_compensation(-5);

    const auto lines = log_lines_since(from);
    auto has = [&](const std::string& needle) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    };
    EXPECT_TRUE(has("DEBUG 事件: {\"event\":\"update_available\",\"source\":\"server\",\"manifest\":{\"version\":\"2.0.0\"}}"));
    EXPECT_TRUE(has("INFO  补偿值更新为 30ms（来自主控端）"));
    EXPECT_TRUE(has("INFO  补偿值更新为 -5ms（本地）"));
    EXPECT_TRUE(has("] #id7 将于 "));
    EXPECT_TRUE(has("INFO  已触发 [pause] #id7 偏差="));
    EXPECT_TRUE(has("DEBUG 时钟采样 #1: 偏移="));
    // Every event line is followed by the callback's failure, and the engine runs on.
    std::size_t failures = 0;
    // A failure takes two lines, the second with the exception's text, hence the look at i + 1 and
    // the loop's end one line early.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i].find("ERROR on_event 回调异常") != std::string::npos) {
            ++failures;
            EXPECT_NE(lines[i + 1].find("回调坏了"), std::string::npos);
        }
    // connecting, connected, clock_sample, update_available, comp_changed and the command's two
    // events each give one failure, so 5 is a low bar that does not depend on timing.
    EXPECT_GE(failures, 5u);
    EXPECT_TRUE(run.engine->connected());
}

TEST(Countdown, BeepsAtWholeSecondsFromItsAnchor) {
    // Fake clock: waits jump to their deadline, beeps take no time.
    struct Case {
        double left_ms;
        std::vector<double> beeps_before_fire;
    } cases[] = {
        {5000, {3000, 2000, 1000}}, {3000, {3000, 2000, 1000}}, {2600, {2600, 1600, 600}},
        {2400, {2400, 1400}},       {1600, {1600, 600}},        {1300, {1300}},
        {700, {700}},               {400, {}},                  {-50, {}},
    };
    // Beeps lie whole seconds after the anchor, which is the start or, for a longer countdown, the
    // point with 3000 ms left. From 2600 that gives 2600, 1600 and 600; from 2400 it gives 2400
    // and 1400, as a beep with 400 ms left would be too close.
    for (const auto& c : cases) {
        const double fire_at = 1'000'000;
        double now = fire_at - c.left_ms;
        std::vector<double> beeps;
        CancelFlag flag;
        // The wait moves now to the deadline, or leaves it alone when the deadline has passed, and
        // returns false for not cancelled.
        CountdownClock clock{[&] { return now; }, [&](double deadline, CancelFlag&) {
                                 now = std::max(now, deadline);
                                 return false;
                             }};
        // True means that the caller may go on to fire. A moment already past gives true as well,
        // without a beep.
        EXPECT_TRUE(run_countdown(fire_at, flag, [&] { beeps.push_back(fire_at - now); }, clock));
        EXPECT_EQ(beeps, c.beeps_before_fire) << c.left_ms;
    }
}

TEST(Countdown, SlowBeepsKeepTheScheduleAndFailuresAreIgnoredAndACancelStopsIt) {
    const double fire_at = 10'000;
    double now = fire_at - 3000;
    std::vector<double> beeps;
    CancelFlag flag;
    // Here the wait returns the flag's state, so a cancel made during a beep is seen at the next
    // wait.
    CountdownClock clock{[&] { return now; }, [&](double deadline, CancelFlag& f) {
                             now = std::max(now, deadline);
                             return f.is_set();
                         }};
    // Each beep takes 300 ms and fails; the next still starts a whole second after the anchor.
    EXPECT_TRUE(run_countdown(fire_at, flag, [&] {
        // The first beep starts with 3000 ms left and ends at 2700. The second is still due at
        // 2000 and not at 1700, because it counts from the anchor and not from the end of the beep
        // before. The exception must not reach the caller of run_countdown.
        beeps.push_back(fire_at - now);
        now += 300;
        throw std::runtime_error("no sound");
    }, clock));
    EXPECT_EQ(beeps, (std::vector<double>{3000, 2000, 1000}));

    beeps.clear();
    now = fire_at - 3000;
    // The first beep sets the flag, the wait for the second returns true, and run_countdown
    // returns false, which tells the caller not to press.
    EXPECT_FALSE(run_countdown(fire_at, flag, [&] {
        beeps.push_back(fire_at - now);
        flag.set();
    }, clock));
    EXPECT_EQ(beeps, (std::vector<double>{3000}));
}

// ---- a misbehaving server and a hurried leave ----

namespace velanto {
// Reaches what the engine keeps to itself: its thread's task queue and how it starts threads.
struct EngineTestAccess {
    // Puts the task on the engine's own thread, which is where the exception test needs it to
    // throw.
    static void post(AgentEngine& engine, std::function<void()> task) { engine.post(std::move(task)); }
    static void set_thread_starter(AgentEngine& engine, AgentEngine::ThreadStarter starter) {
        // To be replaced before the first command is sent, since scheduling a command starts its
        // thread.
        engine.start_thread_ = std::move(starter);
    }
};
}  // namespace velanto

namespace {

// `{"type":"error","message":[[[…]]]}` nested `depth` levels, built as text: building it as a
// value and printing it would recurse as deep.
std::string nested_error(int depth) {
    // The enclosing object is a level of its own, so depth arrays make depth + 1 levels.
    return R"({"type":"error","message":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

}  // namespace

TEST(EngineHostile, NestingBeyondTheLimitFailsTheMessageNotTheProcess) {
    IdleEngine idle;
    // handle_message returns nothing when the session may go on, and otherwise the text of the
    // failure that ends it. The 100,000 levels fail that way without an error event, while
    // MAX_JSON_DEPTH - 1 arrays plus the object around them pass and give the one event counted
    // below.
    const auto deep = idle.engine->handle_message(nested_error(100000));
    ASSERT_TRUE(deep.has_value());
    EXPECT_NE(deep->find("嵌套超过 64 层"), std::string::npos) << *deep;
    EXPECT_EQ(idle.engine->handle_message(nested_error(MAX_JSON_DEPTH - 1)), std::nullopt);  // within
    EXPECT_EQ(idle.events.of("error").size(), 1u);

    // The join reply is read by a method of its own, which has to apply the limit too and must not
    // leave the engine connected.
    const auto join = idle.engine->handle_join_reply(
        R"({"type":"agent.joined","token":)" + std::string(5000, '[') + std::string(5000, ']') + "}");
    ASSERT_TRUE(join.has_value());
    EXPECT_NE(join->find("加入应答"), std::string::npos) << *join;
    EXPECT_FALSE(idle.engine->connected());

    // Over the network: the session ends as a failure and the agent joins again.
    RoomServer server;
    RunningEngine run(options_for(server));
    ASSERT_TRUE(run.events.wait_for_count("connected", 1));
    server.send_text(nested_error(100000));
    ASSERT_TRUE(run.events.wait_for_count("reconnecting", 1));
    EXPECT_NE(run.events.of("error").back()["message"].get<std::string>().find("嵌套"), std::string::npos);
    ASSERT_TRUE(run.events.wait_for_count("connected", 2));
}

TEST(EngineHostile, NoCommandIsScheduledAfterDisconnectOrStop) {
    for (const bool use_stop : {false, true}) {
        auto key = std::make_shared<RecordingKey>();
        IdleEngine idle(key);
        idle.sync_clock();
        ASSERT_EQ(idle.exec("before", 60000), std::nullopt);
        if (use_stop)
            idle.engine->stop();
        else
            idle.engine->disconnect();
        // Returns nothing although the command is refused: a refusal is no reason to end the
        // session and is told through fire_skipped instead.
        ASSERT_EQ(idle.exec("after", 20), std::nullopt);
        // Five times the 20 ms of the second command, so a press scheduled in spite of the leave
        // would show.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

        EXPECT_TRUE(key->presses().empty());
        EXPECT_EQ(idle.events.of("command_scheduled").size(), 1u);
        const auto skipped = idle.events.of("fire_skipped");
        ASSERT_EQ(skipped.size(), 1u);
        EXPECT_EQ(skipped[0], (Json{{"event", "fire_skipped"}, {"command_id", "after"}, {"reason", REASON_LEFT_ROOM}}));
    }
}

TEST(EngineHostile, ACancelThatCameDuringASlowBeepStopsThePress) {
    // The beep outlasts the firing moment, so the final wait starts past its deadline.
    std::atomic<bool> beeping{false};
    std::atomic<bool> cancelled{false};
    auto key = std::make_shared<RecordingKey>();
    IdleEngine idle(key, [&] {
        beeping = true;
        while (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Longer than the 700 ms to the moment, so the beep ends past it. A wait whose deadline is
        // past does not look at the flag, as the PreciseWait tests show, so the engine has to
        // check for the cancel itself before it presses.
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
    });
    idle.sync_clock();
    ASSERT_EQ(idle.exec("slow-beep", 700), std::nullopt);  // one beep at once
    for (int i = 0; i < 500 && !beeping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(idle.cancel("slow-beep"), std::nullopt);
    // Set after cancel() has returned, so the beep is certain to end later than the cancel took
    // effect.
    cancelled = true;
    ASSERT_EQ(idle.events.of("command_cancelled").size(), 1u);
    for (int i = 0; i < 500 && idle.engine->has_pending_fires(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Leaves time for a command_fired event that might come after the firing is off the list.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(idle.engine->has_pending_fires());
    EXPECT_TRUE(key->presses().empty());
    EXPECT_EQ(idle.events.of("command_fired").size(), 0u);
}

TEST(EngineHostile, EveryFiringOfARepeatedIdIsCancelledAndRemovesOnlyItself) {
    auto key = std::make_shared<RecordingKey>();
    IdleEngine idle(key);
    idle.sync_clock();
    // Two firings under one id: the first is due after 50 ms, the second after a minute. If the
    // end of the first removed entries by id, the second would be lost to has_pending_fires() and
    // to a cancel.
    ASSERT_EQ(idle.exec("twice", 50), std::nullopt);
    ASSERT_EQ(idle.exec("twice", 60000), std::nullopt);
    ASSERT_TRUE(idle.events.wait_for_count("command_fired", 1));
    // The first firing is done; the second still waits, is still seen and can still be cancelled.
    EXPECT_TRUE(idle.engine->has_pending_fires());
    ASSERT_EQ(idle.cancel("twice"), std::nullopt);
    for (int i = 0; i < 500 && idle.engine->has_pending_fires(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(idle.engine->has_pending_fires());
    EXPECT_EQ(key->presses().size(), 1u);
    // The firing that had already run gets no cancel event, so there is one and not two.
    EXPECT_EQ(idle.events.of("command_cancelled").size(), 1u);

    // Both firings of an id waiting together are reached by a leave.
    auto key2 = std::make_shared<RecordingKey>();
    IdleEngine idle2(key2);
    idle2.sync_clock();
    ASSERT_EQ(idle2.exec("same", 300), std::nullopt);
    ASSERT_EQ(idle2.exec("same", 300), std::nullopt);
    idle2.engine->disconnect();
    // Longer than the 300 ms both had, so a firing that the leave missed would have pressed by
    // now.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(key2->presses().empty());
    EXPECT_FALSE(idle2.engine->has_pending_fires());
}

TEST(EngineHostile, LongIdsAreInvalidAndWaitingCommandsAreCapped) {
    IdleEngine idle;
    idle.sync_clock();
    ASSERT_EQ(idle.exec(std::string(MAX_COMMAND_ID_BYTES + 1, 'x'), 60000), std::nullopt);
    // The id one byte too long is dropped without even a fire_skipped, while the next one, exactly
    // at the limit, is scheduled.
    EXPECT_EQ(idle.events.names(), std::vector<std::string>{"clock_sample"});
    ASSERT_EQ(idle.exec(std::string(MAX_COMMAND_ID_BYTES, 'y'), 60000), std::nullopt);
    // Starts at 1 because the long id above holds the first place; the loop fills the rest up to
    // MAX_PENDING_FIRES.
    for (std::size_t i = 1; i < MAX_PENDING_FIRES; ++i) ASSERT_EQ(idle.exec("c" + std::to_string(i), 60000), std::nullopt);
    EXPECT_EQ(idle.events.of("command_scheduled").size(), MAX_PENDING_FIRES);
    EXPECT_TRUE(idle.events.of("fire_skipped").empty());

    ASSERT_EQ(idle.exec("one-too-many", 60000), std::nullopt);
    const auto skipped = idle.events.of("fire_skipped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["command_id"], "one-too-many");
    EXPECT_EQ(skipped[0]["reason"], "等待执行的指令过多（上限 32 条），已拒绝");
    // A place that frees up can be taken again.
    ASSERT_EQ(idle.cancel("c1"), std::nullopt);
    // A cancelled firing may free its place a little after the cancel, so the command is sent
    // again until it is taken. command_scheduled events are counted over the whole test, so the
    // loop ends when their number passes the cap; each refused try adds one more fire_skipped.
    for (int i = 0; i < 500 && idle.events.of("command_scheduled").size() == MAX_PENDING_FIRES; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(idle.exec("again", 60000), std::nullopt);
    }
    EXPECT_EQ(idle.events.of("command_scheduled").back()["command_id"], "again");
}

TEST(EngineHostile, AStopBeforeRunReachesItsLoopEndsTheRunAtOnce) {
    for (const bool use_stop : {false, true}) {
        AgentEngine::Options o;
        o.server_url = "http://127.0.0.1:9";
        o.room_code = "ROOM1";
        o.nickname = "early";
        auto engine = AgentEngine::create(std::move(o));
        if (use_stop)
            engine->stop();
        else
            engine->disconnect();
        // The wish to leave came before run() was there to hear it, so it has to be remembered and
        // end the run from the start. The lambda holds its own share of the engine, which
        // therefore lives as long as the call.
        auto done = std::async(std::launch::async, [engine] { engine->run(); });
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
}

TEST(EngineHostile, AFireThreadThatCannotStartClosesItsCommand) {
    IdleEngine idle;
    // Fails the way std::thread does when the system has no thread to give. The command has been
    // announced by then, so it has to be closed again: fire_skipped follows command_scheduled and
    // nothing stays pending.
    EngineTestAccess::set_thread_starter(*idle.engine, [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    idle.sync_clock();
    const std::size_t from = log_text().size();
    ASSERT_EQ(idle.exec("no-thread", 60000), std::nullopt);
    EXPECT_EQ(idle.events.names(),
              (std::vector<std::string>{"clock_sample", "command_scheduled", "fire_skipped"}));
    EXPECT_EQ(idle.events.of("fire_skipped")[0]["reason"], REASON_NO_FIRE_THREAD);
    EXPECT_FALSE(idle.engine->has_pending_fires());
    const auto lines = log_lines_since(from);
    // Log lines cut an id to its first 8 characters, so no-thread is written as no-threa. Events
    // carry ids whole.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("ERROR 无法启动触发线程 #no-threa") != std::string::npos;
    }));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("WARNING 触发跳过 #no-threa: 无法启动触发线程") != std::string::npos;
    }));
}

TEST(EngineHostile, AnExceptionOnTheEngineThreadEndsTheRunAsAFailure) {
    RoomServer server;
    RunningEngine run(options_for(server));
    ASSERT_TRUE(run.events.wait_for_count("connected", 1));
    const std::size_t from = log_text().size();
    // The exception comes from a task on the engine's thread and not from the connection. It is
    // therefore no reason to reconnect: the joined session is reported as disconnected, an error
    // with the exception's text follows, and run() returns.
    EngineTestAccess::post(*run.engine, [] { throw std::runtime_error("意外"); });
    run.join();

    const auto names = run.events.names();
    EXPECT_EQ((std::vector<std::string>(names.end() - 2, names.end())),
              (std::vector<std::string>{"disconnected", "error"}));
    EXPECT_NE(run.events.of("error").back()["message"].get<std::string>().find("意外"), std::string::npos);
    EXPECT_TRUE(run.events.of("reconnecting").empty());
    EXPECT_FALSE(run.engine->connected());
    const auto lines = log_lines_since(from);
    const auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("ERROR 引擎线程异常") != std::string::npos;
    });
    ASSERT_NE(at, lines.end());
    // The exception's type and text stand on the line after the heading, so the log must not end
    // with the heading.
    ASSERT_NE(at + 1, lines.end());
    EXPECT_EQ(*(at + 1), "std::runtime_error: 意外");
}

TEST(EngineHostile, ServerTextCannotForgeALogLine) {
    IdleEngine idle;
    const std::size_t from = log_text().size();
    ASSERT_EQ(idle.engine->handle_message(
                  Json{{"type", "error"}, {"code", "x"}, {"message", "坏\n[2024-01-01 00:00:00.000] INFO  伪造"}}.dump()),
              std::nullopt);
    const auto lines = log_lines_since(from);
    // A line break passed on as it came would give a second line that reads like a real entry.
    // Written as a backslash and an n it stays part of the first.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("message=坏\\n[2024"), std::string::npos) << lines[0];
}

TEST(EngineHostile, LongServerValuesAreCutBeforeTheyReachEventsAndLogLines) {
    IdleEngine idle;
    idle.sync_clock();
    // 2u << 20 is 2 * 1,048,576 = 2,097,152, the number of bytes that the shortened text names.
    const std::string huge(2u << 20, 'z');
    const std::string cut = std::string(KEPT_TEXT_MAX_CHARS, 'z') + "…（已截断，共 2097152 字节）";
    const std::string label = std::string(COMMAND_LABEL_MAX_CHARS, 'z') + "…（已截断，共 2097152 字节）";
    Json nested = Json::array();
    // Twenty thousand small arrays but only three levels of them, so it is the length that is
    // tested here and not the nesting limit.
    for (int i = 0; i < 20000; ++i) nested.push_back(Json::array({i, Json::array({"x"})}));
    const double at = now_ms() + 60000;
    const std::size_t from = log_text().size();
    for (const Json& msg : {Json{{"type", "error"}, {"code", nested}, {"message", huge}},
                            Json{{"type", "command.exec"}, {"command_id", "big"}, {"command", huge}, {"at", at}},
                            Json{{"type", "command.exec"}, {"command_id", "tree"}, {"command", nested}, {"at", at}}})
        ASSERT_EQ(idle.engine->handle_message(msg.dump()), std::nullopt);

    // A label is text: what is not text is no label. Structured values travel as their cut text.
    const Json error = idle.events.of("error").at(0);
    EXPECT_EQ(error["message"], cut);
    // The code arrived as a structure and leaves as a short text, so the event does not grow with
    // what the server sent.
    EXPECT_TRUE(error["code"].is_string() && error["code"].get<std::string>().size() < 400) << error["code"];
    const auto scheduled = idle.events.of("command_scheduled");
    // Both commands are scheduled: a label that is too long, or is no text at all, does not make a
    // command invalid.
    ASSERT_EQ(scheduled.size(), 2u);
    EXPECT_EQ(scheduled[0]["command"], label);
    EXPECT_TRUE(scheduled[1]["command"].is_null());
    const auto lines = log_lines_since(from);
    // One line for each message, whatever its size.
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) EXPECT_LT(line.size(), 1000u);
    EXPECT_TRUE(lines[0].ends_with("message=" + cut)) << lines[0].substr(0, 200);
    EXPECT_NE(lines[1].find("收到指令 [" + label + "] #big"), std::string::npos) << lines[1].substr(0, 200);
    EXPECT_NE(lines[2].find("收到指令 [null] #tree"), std::string::npos) << lines[2].substr(0, 200);
}

TEST(EngineHostile, NumbersBeyondAnyClockNeitherScheduleNorMoveTheClockAndTheNextCommandFires) {
    auto key = std::make_shared<RecordingKey>();
    IdleEngine idle(key);
    idle.sync_clock();
    // An ASSERT in the lambda leaves the lambda and not the test, so the checks after a failed
    // message still run.
    const auto message = [&](const std::string& text) { ASSERT_EQ(idle.engine->handle_message(text), std::nullopt); };
    // A compensation beyond an hour, or beyond any number, keeps the one in force.
    for (const char* comp : {"-1.7e308", "3600001", "-3600000.5"})
        message(std::string(R"({"type":"comp.update","compensation_ms":)") + comp + "}");
    // An hour is 3,600,000 ms, so two of the values are just outside, by 1 ms above and by 0.5 ms
    // below. -1.7e308 is still a finite double and parses as a number, so it is the range that
    // refuses it and not its type.
    EXPECT_EQ(idle.engine->compensation_ms(), 0);
    // Clock answers from beyond any clock are no samples.
    for (const char* ts : {"-8e307", "1e300", "1.0000001e15"}) {
        // A new request each time, so the id is open and the answer can fail on its ts alone.
        const Json request = idle.engine->clock().make_request();
        message(R"({"type":"clock.sync_res","id":)" + request["id"].dump() + R"(,"ts":)" + ts + "}");
    }
    // The one sample is the one from sync_clock().
    EXPECT_EQ(idle.events.of("clock_sample").size(), 1u);
    // Moments beyond any clock are refused at once; none waits.
    for (const char* at : {"1.7e308", "-1.7e308", "1.0000001e15"})
        message(std::string(R"({"type":"command.exec","command_id":"far","command":"play","at":)") + at + "}");
    const auto skipped = idle.events.of("fire_skipped");
    ASSERT_EQ(skipped.size(), 3u);
    // Refused with a reason, unlike a command whose moment is no number, which is dropped without
    // an event.
    for (const auto& e : skipped) EXPECT_EQ(e["reason"], REASON_BAD_MOMENT);
    EXPECT_FALSE(idle.engine->has_pending_fires());

    // If one of those values had got into the compensation or the clock's offset, this moment
    // would have moved out of reach and the press would not come.
    ASSERT_EQ(idle.exec("next", 100), std::nullopt);
    ASSERT_TRUE(idle.events.wait_for_count("command_fired", 1));
    EXPECT_EQ(key->presses().size(), 1u);
}

TEST(EngineHostile, ACommandBeyondTheHorizonIsRefusedWithAReceipt) {
    RoomServer server;
    RunningEngine run(options_for(server));
    ASSERT_TRUE(run.events.wait_for_count("clock_sample", 1));
    // Ninety days in milliseconds, against the 24 hours a command may lie ahead.
    server.exec_command("far-away", CMD_PLAY, 90.0 * 24 * 3600 * 1000);
    ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 1));
    // The server is told of this refusal, again without a fired_at, and the local event below
    // gives the same reason.
    EXPECT_EQ(server.received_of(CMD_RECEIPT)[0].msg.dump(),
              Json({{"type", "command.receipt"}, {"command_id", "far-away"}, {"status", "error"},
                    {"detail", REASON_BEYOND_HORIZON}})
                  .dump());
    ASSERT_TRUE(run.events.wait_for_count("fire_skipped", 1));
    EXPECT_EQ(run.events.of("fire_skipped")[0]["reason"], "指令触发时间在 24 小时之后，已拒绝");
    EXPECT_TRUE(run.events.of("command_scheduled").empty());
    EXPECT_FALSE(run.engine->has_pending_fires());
}

TEST(EngineHostile, TheHorizonIsADayFromNow) {
    struct Case {
        double lead_ms;
        const char* event;
    };
    const double minute = 60000, day = 24 * 60 * minute;
    // A minute either side of the day keeps the result clear of the clock's offset and of the time
    // the call takes. The third row has a lead so large that the moment is beyond any clock, and
    // it is refused as well.
    for (const Case c : {Case{day - minute, "command_scheduled"}, Case{day + minute, "fire_skipped"},
                         Case{1e15, "fire_skipped"}}) {
        // A new engine for each row, so names() holds the events of that row alone.
        IdleEngine idle;
        idle.sync_clock();
        ASSERT_EQ(idle.exec("c", c.lead_ms), std::nullopt);
        EXPECT_EQ(idle.events.names(), (std::vector<std::string>{"clock_sample", c.event})) << c.lead_ms;
    }
}
