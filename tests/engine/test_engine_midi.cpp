// A command's MIDI actions through the whole firing path, against a room server on loopback and a
// private JACK server: the receipt is "ok" only when every message went, a port unplugged between
// the join and the moment makes it "error" naming the action, and a note's note off follows.
#include <gtest/gtest.h>

#include "agent/clock/timeutil.h"
#include "agent/engine/engine.h"
#include "agent/protocol.h"
#include "roomserver/roomserver.h"
#include "support/engine_harness.h"
#include "support/jack_rig.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;

namespace {

AgentEngine::Options options_with(RoomServer& server, const Json& play) {
    server.add_room("ROOM1", {});
    AgentEngine::Options o;
    o.server_url = server.http_url();
    o.room_code = "ROOM1";
    o.nickname = "agent-1";
    o.actions = std::make_shared<const CommandActions>(read_action_settings(Json{{"play", play}}));
    return o;
}

}  // namespace

TEST(EngineMidi, ReceiptsAreOkOnlyWhenEveryMessageWentAndTheNoteIsReleased) {
    JackServer jack;
    if (jack.missing()) GTEST_SKIP() << jack.error();
    ASSERT_TRUE(jack.running()) << jack.error();
    auto desk = std::make_unique<MidiReceiver>("desk");
    ASSERT_TRUE(desk->running());
    RoomServer server;
    auto o = options_with(server, Json::array({"midi:desk/note:1:64:90", "midi:desk/msc:1:lighting:go:7"}));
    const auto keys = std::make_shared<RecordingKey>();
    o.key_sender = keys;
    RunningEngine run(std::move(o));
    ASSERT_TRUE(run.events.wait_for_count("clock_sample", 1));

    server.exec_command("one", CMD_PLAY, 100);
    ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 1));
    const Json receipt = server.received_of(CMD_RECEIPT)[0].msg;
    EXPECT_EQ(receipt["status"], "ok");
    EXPECT_FALSE(receipt.contains("detail"));
    EXPECT_TRUE(keys->presses().empty());  // a list without keys presses none
    const auto arrived = desk->wait_for(3);
    ASSERT_EQ(arrived.size(), 3u);
    EXPECT_EQ(arrived[0].bytes, (std::vector<std::uint8_t>{0x90, 64, 90}));
    EXPECT_EQ(arrived[1].bytes, (std::vector<std::uint8_t>{0xf0, 0x7f, 0x01, 0x02, 0x01, 0x01, '7', 0xf7}));
    EXPECT_EQ(arrived[2].bytes, (std::vector<std::uint8_t>{0x80, 64, 0}));
    // The note sounds for its hold: its note off cannot reach the receiver before the moment plus
    // the hold (JACK's clock read beside the agent's; a few µs of that reading are allowed for).
    const double jack_minus_agent = static_cast<double>(jack_get_time()) / 1000.0 - now_ms();
    ASSERT_TRUE(run.events.wait_for_count("command_scheduled", 1));
    const double moment = run.events.of("command_scheduled")[0]["local_fire"].get<double>();
    EXPECT_GE(static_cast<double>(arrived[2].seen_us) / 1000.0 - jack_minus_agent - moment, NOTE_HOLD_MS - 0.05);

    // Unplugged after the join: the receipt names the action and says why.
    desk->close();
    server.exec_command("two", CMD_PLAY, 100);
    ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 2));
    const Json failed = server.received_of(CMD_RECEIPT)[1].msg;
    EXPECT_EQ(failed["status"], "error");
    const std::string gone = "MIDI 端口「desk:in」已不存在（设备被拔出？），消息未送达；重新加入房间会再次打开它";
    EXPECT_EQ(failed["detail"], "动作 midi:desk/note:1:64:90 失败: " + gone + "；动作 midi:desk/msc:1:lighting:go:7 失败: " + gone);
    ASSERT_TRUE(run.events.wait_for_count("command_fired", 2));
    EXPECT_EQ(run.events.of("command_fired")[1]["status"], "error");
}
