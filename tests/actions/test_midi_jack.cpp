// MIDI actions against a real MIDI system: a private JACK server on its dummy driver and a
// receiving client that records each message. The bytes arrive as encoded, after the OSC
// datagram and before the keys; a port that vanished turns the receipt into an error and the
// next preparing opens it again; without any MIDI system the action is refused with a reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include "agent/actions/action_error.h"
#include "agent/actions/command_actions.h"
#include "agent/actions/midi_output.h"
#include "agent/text/exception_text.h"
#include "support/jack_rig.h"
#include "support/udp_receiver.h"

using namespace velanto;
using velanto::fixture::JackServer;
using velanto::fixture::MidiReceiver;
using velanto::fixture::UdpReceiver;
using Bytes = std::vector<std::uint8_t>;

namespace {

CommandActions actions_for(const Json& play) { return CommandActions(read_action_settings(Json{{"play", play}})); }

std::vector<Bytes> bytes_of(const std::vector<MidiReceiver::Message>& messages) {
    std::vector<Bytes> out;
    for (const auto& m : messages) out.push_back(m.bytes);
    return out;
}

// Notes at each press how many MIDI messages and datagrams had already arrived.
class WatchingKeys : public KeyPresser {
public:
    WatchingKeys(MidiReceiver& midi, UdpReceiver& osc) : midi_(midi), osc_(osc) {}
    void press(const KeyChord&) override {
        // JACK delivers at the next period: wait for it, so that "before" is what was sent before.
        midi_seen = midi_.wait_for(2, 2000).size();
        osc_seen = osc_.waiting().size();
    }
    std::size_t midi_seen = 0, osc_seen = 0;

private:
    MidiReceiver& midi_;
    UdpReceiver& osc_;
};

class MidiOnJack : public ::testing::Test {
protected:
    void SetUp() override {
        if (server_.missing()) GTEST_SKIP() << server_.error();
        ASSERT_TRUE(server_.running()) << server_.error();
    }
    JackServer server_;
};

}  // namespace

TEST_F(MidiOnJack, MessagesArriveAsEncodedAfterTheDatagramAndBeforeTheKeys) {
    MidiReceiver desk("desk");
    ASSERT_TRUE(desk.running());
    UdpReceiver cue_software;
    ASSERT_TRUE(cue_software.available());
    const std::string osc = "osc://127.0.0.1:" + std::to_string(cue_software.port()) + "/go";
    // Written without case and by a prefix: "DESK" is the only port that begins so.
    const CommandActions actions = actions_for(
        Json::array({"key:space", "midi:DESK/msc:1:lighting:go:1.5:2", osc, "midi:desk:in/note:10:60:100"}));
    ASSERT_TRUE(actions.problems().empty()) << actions.problems()[0];
    ASSERT_TRUE(desk.wait_connected(server_.period_ms()));
    const PreparedList& list = actions.for_command("play");
    EXPECT_TRUE(list.holds_notes());

    WatchingKeys keys(desk, cue_software);
    std::vector<ActionFailure> failures;
    run_actions(list, &keys, failures);
    confirm_actions(list, failures);
    EXPECT_TRUE(failures.empty()) << failure_detail(list, failures);
    EXPECT_EQ(keys.osc_seen, 1u);
    EXPECT_EQ(keys.midi_seen, 2u);
    EXPECT_TRUE(release_notes(list).empty());
    const std::vector<Bytes> expected{{0xf0, 0x7f, 0x01, 0x02, 0x01, 0x01, '1', '.', '5', 0x00, '2', 0xf7},
                                      {0x99, 60, 100},
                                      {0x89, 60, 0}};
    EXPECT_EQ(bytes_of(desk.wait_for(3)), expected);
}

TEST_F(MidiOnJack, AVanishedPortMakesTheReceiptAnErrorAndTheNextJoinOpensItAgain) {
    auto desk = std::make_unique<MidiReceiver>("desk");
    ASSERT_TRUE(desk->running());
    const Json play = Json::array({"midi:desk/pc:1:5", "midi:desk/cc:1:7:127"});
    const CommandActions first = actions_for(play);
    ASSERT_TRUE(first.problems().empty());

    desk->close();  // the interface is unplugged between the join and the moment
    std::vector<ActionFailure> failures;
    run_actions(first.for_command("play"), nullptr, failures);
    confirm_actions(first.for_command("play"), failures);
    const std::string gone = "MIDI 端口「desk:in」已不存在（设备被拔出？），消息未送达；重新加入房间会再次打开它";
    EXPECT_EQ(failure_detail(first.for_command("play"), failures),
              "动作 midi:desk/pc:1:5 失败: " + gone + "；动作 midi:desk/cc:1:7:127 失败: " + gone);

    // Plugged in again: the next join's preparing finds it and the messages arrive.
    desk = std::make_unique<MidiReceiver>("desk");
    ASSERT_TRUE(desk->running());
    const CommandActions second = actions_for(play);
    ASSERT_TRUE(second.problems().empty());
    ASSERT_TRUE(desk->wait_connected(server_.period_ms()));
    failures.clear();
    run_actions(second.for_command("play"), nullptr, failures);
    confirm_actions(second.for_command("play"), failures);
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(bytes_of(desk->wait_for(2)), (std::vector<Bytes>{{0xc0, 5}, {0xb0, 7, 127}}));
}

TEST_F(MidiOnJack, PortsThatCannotBeOpenedAreToldAtTheJoinAndByEachReceipt) {
    MidiReceiver one("desk-a"), two("desk-b");
    ASSERT_TRUE(one.running() && two.running());
    const CommandActions actions = actions_for(Json::array({"midi:desk/pc:1:1", "midi:mixer/pc:1:1", "key:space"}));
    const std::string ambiguous = "MIDI 端口名「desk」不唯一，可指：「desk-a:in」、「desk-b:in」";
    const std::string missing = "没有 MIDI 输出端口「mixer」，现有：「desk-a:in」、「desk-b:in」";
    EXPECT_EQ(actions.problems(), (std::vector<std::string>{"动作 midi:desk/pc:1:1 不可用: " + ambiguous,
                                                           "动作 midi:mixer/pc:1:1 不可用: " + missing}));
    std::vector<ActionFailure> failures;
    run_actions(actions.for_command("play"), nullptr, failures);
    confirm_actions(actions.for_command("play"), failures);
    EXPECT_EQ(failure_detail(actions.for_command("play"), failures),
              "动作 midi:desk/pc:1:1 失败: " + ambiguous + "；动作 midi:mixer/pc:1:1 失败: " + missing);
    EXPECT_TRUE(one.take().empty());
}

TEST(MidiWithoutAnySystem, TheActionIsRefusedWithAReason) {
    if (::access("/dev/snd/seq", F_OK) == 0) GTEST_SKIP() << "this machine has an ALSA sequencer";
    // A JACK server name nobody runs: no MIDI service at all.
    ::setenv("JACK_DEFAULT_SERVER", ("velanto-none-" + std::to_string(::getpid())).c_str(), 1);
    const CommandActions actions = actions_for(Json::array({"midi:desk/note:1:60:100"}));
    ::unsetenv("JACK_DEFAULT_SERVER");
    const std::string reason = "此电脑没有可用的 MIDI 系统（没有 ALSA 音序器，JACK 也未运行）";
    EXPECT_EQ(actions.problems(), std::vector<std::string>{"动作 midi:desk/note:1:60:100 不可用: " + reason});
    std::vector<ActionFailure> failures;
    run_actions(actions.for_command("play"), nullptr, failures);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(exception_text(failures[0].error, ""), reason);
    EXPECT_TRUE(release_notes(actions.for_command("play")).empty());
}
