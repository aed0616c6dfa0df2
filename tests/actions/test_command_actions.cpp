// A command's actions at the moment, against a real UDP receiver on loopback: the OSC datagram's
// bytes, OSC before keys, keys skipped when the caller withholds them, and the receipt's detail.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "agent/actions/command_actions.h"
#include "agent/actions/destination_lookup.h"
#include "agent/actions/udp_socket.h"
#include "agent/keys/keysender_errors.h"
#include "support/udp_receiver.h"

using namespace velanto;
using velanto::fixture::UdpReceiver;

namespace {

// Presses nothing; notes what the receiver had already got at each press, and fails when told.
class WatchingKeys : public KeyPresser {
public:
    WatchingKeys(const UdpReceiver& receiver, std::string failure = {}) : receiver_(receiver), failure_(std::move(failure)) {}
    void press(const KeyChord& chord) override {
        pressed.push_back(chord);
        datagrams_before_press += receiver_.waiting().size();
        if (!failure_.empty()) throw KeySendError(failure_);
    }
    std::vector<KeyChord> pressed;
    std::size_t datagrams_before_press = 0;

private:
    const UdpReceiver& receiver_;
    std::string failure_;
};

CommandActions actions_for(const std::string& json) { return CommandActions(read_action_settings(Json::parse(json))); }

std::string url(const UdpReceiver& r, const std::string& rest) {
    return "osc://127.0.0.1:" + std::to_string(r.port()) + rest;
}

}  // namespace

TEST(CommandActionsAtTheMoment, OscGoesFirstWithItsExactBytesThenTheKeys) {
    UdpReceiver receiver;
    ASSERT_TRUE(receiver.available());
    const CommandActions actions =
        actions_for(R"({"play": ["key:ctrl+right", ")" + url(receiver, "/cue/fire,i:3,f:1.5,s:intro") + R"("]})");
    EXPECT_TRUE(actions.problems().empty());
    WatchingKeys keys(receiver);
    std::vector<ActionFailure> failures;
    run_actions(actions.for_command("play"), &keys, failures);

    EXPECT_TRUE(failures.empty());
    ASSERT_EQ(keys.pressed.size(), 1u);
    EXPECT_EQ(chord_text(keys.pressed[0]), "ctrl+right");
    EXPECT_EQ(keys.datagrams_before_press, 1u);  // the datagram was there before the key went
    // The address and the type tags NUL-padded to four bytes, int32 3 and float32 1.5 big-endian,
    // the string padded likewise.
    const std::string expected("/cue/fire\0\0\0,ifs\0\0\0\0\0\0\0\x03\x3f\xc0\0\0intro\0\0\0", 36);
    EXPECT_EQ(receiver.waiting(), std::vector<std::string>{});  // taken by the key's look
    run_actions(actions.for_command("play"), nullptr, failures);
    EXPECT_EQ(receiver.waiting(), std::vector<std::string>{expected});
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(keys.pressed.size(), 1u);  // no key sender: no key, the OSC message still went
}

TEST(CommandActionsAtTheMoment, IPv6AndAnAddressWithoutArguments) {
    UdpReceiver receiver(AF_INET6);
    if (!receiver.available()) GTEST_SKIP() << "no IPv6 loopback here";
    const CommandActions actions =
        actions_for(R"({"test": ["osc://[::1]:)" + std::to_string(receiver.port()) + R"(/go"]})");
    std::vector<ActionFailure> failures;
    run_actions(actions.for_command("test"), nullptr, failures);
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(receiver.waiting(), std::vector<std::string>{std::string("/go\0,\0\0\0", 8)});
}

TEST(CommandActionsAtTheMoment, FailuresNameTheirActionsAndNeverStopTheNext) {
    UdpReceiver receiver;
    ASSERT_TRUE(receiver.available());
    // A name no resolver can look up (a label longer than 63 bytes), refused without asking one.
    const std::string unresolvable = "osc://" + std::string(70, 'a') + ".invalid:9000/go";
    const CommandActions actions = actions_for(R"({"pause": [")" + unresolvable + R"(", ")" +
                                               url(receiver, "/next") + R"(", "key:pagedown", "key:b"]})");
    // A name waits for the join's look-up; until then its send says so, and nothing is a problem yet.
    EXPECT_TRUE(actions.problems().empty());
    std::vector<ActionFailure> early;
    run_actions(actions.for_command("pause"), nullptr, early);
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(failure_detail(actions.for_command("pause"), early),
              "动作 " + unresolvable + " 失败: 尚未解析 OSC 目标主机「" + std::string(70, 'a') + ".invalid」");
    EXPECT_EQ(receiver.waiting().size(), 1u);  // the other destination went all the same

    // A problem is told once by the look-up that finds it; problems() keeps naming it.
    const std::vector<std::string> told = actions.look_up(DESTINATION_LOOKUP_DEADLINE_S);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with("动作 " + unresolvable + " 不可用: 无法解析 OSC 目标主机")) << told[0];
    EXPECT_TRUE(actions.look_up(DESTINATION_LOOKUP_DEADLINE_S).empty());
    EXPECT_EQ(actions.problems(), told);

    WatchingKeys keys(receiver, "注入被拒绝");
    std::vector<ActionFailure> failures;
    run_actions(actions.for_command("pause"), &keys, failures);
    EXPECT_EQ(keys.pressed.size(), 2u);
    EXPECT_EQ(keys.datagrams_before_press, 1u);
    const std::string detail = failure_detail(actions.for_command("pause"), failures);
    EXPECT_TRUE(detail.starts_with("动作 " + unresolvable + " 失败: 无法解析 OSC 目标主机")) << detail;
    EXPECT_NE(detail.find("；动作 key:pagedown 失败: 注入被拒绝；动作 key:b 失败: 注入被拒绝"), std::string::npos)
        << detail;

    // The built-in Space keeps the key sender's own text, as it always has.
    failures.clear();
    run_actions(actions.for_command("play"), &keys, failures);
    EXPECT_EQ(failure_detail(actions.for_command("play"), failures), "注入被拒绝");
}

TEST(CommandActionsAtTheMoment, ANameReachesAReceiverOnIPv4Only) {
    // Most show software listens on IPv4 only, and "localhost" lists ::1 first on many systems.
    UdpReceiver receiver(AF_INET);
    ASSERT_TRUE(receiver.available());
    const CommandActions actions =
        actions_for(R"({"test": ["osc://localhost:)" + std::to_string(receiver.port()) + R"(/go"]})");
    EXPECT_TRUE(actions.look_up(DESTINATION_LOOKUP_DEADLINE_S).empty());
    std::vector<ActionFailure> failures;
    run_actions(actions.for_command("test"), nullptr, failures);
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(receiver.waiting(), std::vector<std::string>{std::string("/go\0,\0\0\0", 8)});
}

TEST(CommandActionsAtTheMoment, AReceiverThatIsNotListeningTurnsTheNextSendIntoAFailure) {
    std::uint16_t port = 0;
    {
        UdpReceiver gone;
        ASSERT_TRUE(gone.available());
        port = gone.port();
    }
    const std::string action = "osc://127.0.0.1:" + std::to_string(port) + "/go";
    const CommandActions actions = actions_for(R"({"test": [")" + action + R"("]})");
    std::vector<ActionFailure> failures;
    run_actions(actions.for_command("test"), nullptr, failures);
    EXPECT_TRUE(failures.empty());  // nothing is known yet
    // The system's "port unreachable" comes back on loopback at once, but not within the send.
    for (int i = 0; i < 100 && failures.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        run_actions(actions.for_command("test"), nullptr, failures);
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failure_detail(actions.for_command("test"), failures),
              "动作 " + action + " 失败: " + UDP_REFUSED_TEXT);
}
