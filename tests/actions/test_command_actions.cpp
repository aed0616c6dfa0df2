// A command's actions at the moment, against a real UDP receiver on loopback: the OSC datagram's
// bytes, OSC before keys, keys skipped when the caller withholds them, and the receipt's detail.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "agent/actions/command_actions.h"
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
    ASSERT_EQ(actions.problems().size(), 1u);
    EXPECT_NE(actions.problems()[0].find("动作 " + unresolvable + " 不可用: 无法解析 OSC 目标主机"), std::string::npos)
        << actions.problems()[0];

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
