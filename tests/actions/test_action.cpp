// The action texts of the settings file and the probe: what they mean, what is refused and why,
// and how a settings object with bad entries keeps its good ones.
#include <gtest/gtest.h>

#include "agent/actions/action.h"
#include "agent/actions/command_actions.h"

using namespace velanto;

namespace {

// Reads one key action and hands back its chord. A refused text, or an action of another kind,
// gives a default KeyChord, so the caller's own comparisons still run and report.
KeyChord chord_of(const std::string& text) {
    const ActionRead read = read_action(text);
    // EXPECT and not ASSERT: a fatal assertion needs a function that returns void. The error is
    // asked for only when the reading failed.
    EXPECT_TRUE(read.ok()) << text << ": " << (read.ok() ? "" : read.error());
    return read.ok() && is_key(read.action()) ? std::get<KeyChord>(read.action()) : KeyChord{};
}

// The chords of a prepared list, and how many of its actions send OSC.
std::vector<KeyChord> chords_of(const PreparedList& list) {
    std::vector<KeyChord> chords;
    for (const PreparedAction& action : list.actions)
        if (const auto* chord = std::get_if<KeyChord>(&action.what)) chords.push_back(*chord);
    return chords;
}
// Counts by subtraction: whatever is not a key chord is taken for OSC, so this holds for lists of
// keys and OSC messages alone.
std::size_t osc_count(const PreparedList& list) {
    return list.actions.size() - chords_of(list).size();
}

}  // namespace

// Takes each text to a chord and back. The written form may differ from the text: "  KEY:Right "
// loses its blanks and capitals and comes back as "key:right".
TEST(ActionText, KeysWithModifiersReadInAnyCaseAndWriteBackInOneForm) {
    struct Case {
        const char* text;
        const char* written;
        std::uint32_t keysym;
        std::uint8_t modifiers;
    };
    // Letters and digits have their own ASCII code as keysym, so "key:z" expects 'z'; named keys
    // such as right expect an X11 code, here 0xff53.
    const Case cases[] = {
        {"key:space", "key:space", 0x20, 0},
        {"  KEY:Right ", "key:right", 0xff53, 0},
        {"key:pagedown", "key:pagedown", 0xff56, 0},
        {"key:f12", "key:f12", 0xffc9, 0},
        {"key:z", "key:z", 'z', 0},
        {"key:0", "key:0", '0', 0},
        {"key:ctrl+right", "key:ctrl+right", 0xff53, MODIFIER_CTRL},
        // Written in press order whatever order the text names them in.
        {"key:Meta+Alt+shift+CTRL+return", "key:ctrl+shift+alt+meta+return", 0xff0d,
         MODIFIER_CTRL | MODIFIER_SHIFT | MODIFIER_ALT | MODIFIER_META},
    };
    for (const Case& c : cases) {
        const KeyChord chord = chord_of(c.text);
        EXPECT_EQ(key_codes(chord).x_keysym, c.keysym) << c.text;
        EXPECT_EQ(chord.modifiers, c.modifiers) << c.text;
        EXPECT_EQ(action_text(chord), c.written) << c.text;
    }
    // Ties the text "key:space" to the constant that the default lists are compared with further
    // down.
    EXPECT_EQ(chord_of("key:space"), SPACE_CHORD);
}

TEST(ActionText, OscTargetsAddressesAndArguments) {
    // One text covers the three argument types and two edges: -2147483648 is the smallest 32-bit
    // integer, and the closing "s:" is an empty string that still counts, which makes five
    // arguments.
    const ActionRead read = read_action("osc://10.0.0.5:7000/cue/fire,i:3,s:intro,f:-1.5,i:-2147483648,s:");
    ASSERT_TRUE(read.ok()) << read.error();
    const auto& osc = std::get<OscAction>(read.action());
    EXPECT_EQ(osc.host, "10.0.0.5");
    EXPECT_EQ(osc.port, 7000);
    EXPECT_EQ(osc.address, "/cue/fire");
    // Fatal, because the lines below index the arguments.
    ASSERT_EQ(osc.args.size(), 5u);
    EXPECT_EQ(osc.args[0].i, 3);
    EXPECT_EQ(osc.args[1].s, "intro");
    // An exact comparison works here since -1.5 has an exact binary form.
    EXPECT_EQ(osc.args[2].f, -1.5f);
    EXPECT_EQ(osc.args[3].i, INT32_MIN);
    EXPECT_EQ(osc.args[4].s, "");

    // These texts are already in written form, so each must come back unchanged: the IPv6 host
    // keeps its brackets, port 65535 is the highest, and 0.1, which no float holds exactly, must
    // not grow extra digits.
    for (const char* text : {"osc://127.0.0.1:53000/go", "osc://[::1]:9000/a/b", "osc://show-pc.local:1/x,s:第一幕",
                             "osc://h:65535/,f:0.1"}) {
        const ActionRead again = read_action(text);
        ASSERT_TRUE(again.ok()) << text << ": " << again.error();
        EXPECT_EQ(action_text(again.action()), text);
    }
}

TEST(ActionText, RefusedTextsSayWhy) {
    // Each reason is a fragment of the message, so a row pins only the part that matters to it.
    // Several rows sit just past a limit: ports 0 and 65536 around 1–65535, 2147483648 one above
    // the largest int32, and 1e39 beyond a float's range of about 3.4e38.
    const std::pair<const char*, const char*> cases[] = {
        {"", "应以 key:、osc:// 或 midi: 开头"},
        {"space", "应以 key:、osc:// 或 midi: 开头"},
        {"key:", "未知的按键"},
        {"key:f13", "未知的按键「f13」"},
        {"key:ctrl+", "未知的按键"},
        {"key:hyper+a", "未知的修饰键「hyper」"},
        {"key:ctrl+ctrl+a", "修饰键「ctrl」重复"},
        {"osc://127.0.0.1/go", "缺少端口"},
        {"osc://127.0.0.1:0/go", "端口「0」无效"},
        {"osc://127.0.0.1:65536/go", "端口「65536」无效"},
        {"osc://127.0.0.1:80x/go", "端口「80x」无效"},
        {"osc://:9000/go", "主机无效"},
        {"osc://bad host:9000/go", "含无效字符"},
        {"osc://[::1:9000/go", "缺少「]」"},
        {"osc://127.0.0.1:9000", "缺少「/」"},
        {"osc://127.0.0.1:9000/cue/*", "路径「/cue/*」含无效字符"},
        {"osc://127.0.0.1:9000/a//b", "含空的段"},
        {"osc://127.0.0.1:9000/go,x:1", "参数类型「x」无效"},
        {"osc://127.0.0.1:9000/go,i:2147483648", "整数参数「2147483648」无效"},
        {"osc://127.0.0.1:9000/go,i:1.5", "整数参数"},
        {"osc://127.0.0.1:9000/go,f:nan", "小数参数「nan」无效"},
        {"osc://127.0.0.1:9000/go,f:1e39", "小数参数"},
        {"osc://127.0.0.1:9000/go,", "应写作"},
        {"osc://127.0.0.1:9000/go,i:1,,i:2", "应写作"},
    };
    for (const auto& [text, reason] : cases) {
        const ActionRead read = read_action(text);
        // Fatal, because error() is read next and has a meaning only for a refused text.
        ASSERT_FALSE(read.ok()) << text;
        EXPECT_NE(read.error().find(reason), std::string::npos) << text << " → " << read.error();
    }
    std::string many_args = "osc://h:1/go";
    // The <= is deliberate: it adds OSC_MAX_ARGS + 1 arguments, one more than allowed.
    for (std::size_t i = 0; i <= OSC_MAX_ARGS; ++i) many_args += ",i:1";
    // The limit's text follows its constant.
    EXPECT_EQ(read_action(many_args).error(), "OSC 参数过多（最多 " + std::to_string(OSC_MAX_ARGS) + " 个）");
    // A very long key name must be refused too; the wording is left open.
    EXPECT_FALSE(read_action("key:" + std::string(2000, 'a')).ok());
}

TEST(ActionSettingsFile, BadEntriesAreReportedAndLeftOutTheRestIsKept) {
    // Four kinds of bad input: an unknown key and a number inside a list, a plain string where a
    // list belongs, and a command that takes no list. The empty "test" list is valid and reports
    // nothing.
    const Json actions = Json::parse(R"({
        "play": ["osc://127.0.0.1:53000/go", "key:nosuchkey", "key:right", 5],
        "pause": "key:space",
        "stop": ["key:escape"],
        "test": []
    })");
    const ActionSettings settings = read_action_settings(actions);
    // The lists stand in the order play, pause, test. Of play's four entries two survive, and they
    // close up: "key:right" was third in the file and is now at index 1.
    ASSERT_EQ(settings.lists[0].size(), 2u);
    EXPECT_EQ(action_text(settings.lists[0][0]), "osc://127.0.0.1:53000/go");
    EXPECT_EQ(action_text(settings.lists[0][1]), "key:right");
    EXPECT_TRUE(settings.lists[1].empty());
    EXPECT_TRUE(settings.lists[2].empty());
    // Two problems from play, one from pause and one from stop, in that order.
    ASSERT_EQ(settings.problems.size(), 4u);
    EXPECT_NE(settings.problems[0].find("actions.play 中的动作已忽略: 未知的按键「nosuchkey」"), std::string::npos);
    EXPECT_NE(settings.problems[1].find("actions.play 中有一项不是文字"), std::string::npos);
    EXPECT_NE(settings.problems[2].find("actions.pause 不是动作列表"), std::string::npos);
    EXPECT_NE(settings.problems[3].find("actions.stop 不是可用的指令"), std::string::npos);

    // Absent: Space everywhere and nothing to report; not an object: reported once.
    EXPECT_TRUE(read_action_settings(Json()).problems.empty());
    // An array in place of the object is one problem for the whole setting, not one for each
    // command.
    EXPECT_EQ(read_action_settings(Json::array()).problems.size(), 1u);
    Json many = Json::object();
    many["test"] = Json::array();
    // Ten entries are meant to exceed ACTIONS_PER_COMMAND_MAX; raise this count if the limit ever
    // reaches ten.
    for (int i = 0; i < 10; ++i) many["test"].push_back("key:a");
    const ActionSettings capped = read_action_settings(many);
    EXPECT_EQ(capped.lists[2].size(), ACTIONS_PER_COMMAND_MAX);
    // The whole vector is compared, so all the surplus entries together must yield a single
    // message.
    EXPECT_EQ(capped.problems, std::vector<std::string>{"设置项 actions.test 的动作超过 " +
                                                         std::to_string(ACTIONS_PER_COMMAND_MAX) + " 个，其余已忽略"});
}

TEST(ActionSettingsFile, EachCommandRunsItsOwnListOthersPressSpace) {
    const ActionSettings settings = read_action_settings(Json::parse(R"({"pause": ["key:ctrl+down"]})"));
    const CommandActions actions(settings);
    EXPECT_EQ(chords_of(actions.for_command("pause")), std::vector<KeyChord>{chord_of("key:ctrl+down")});
    EXPECT_EQ(actions.for_command("pause").text, "key:ctrl+down");
    // Besides the commands without a list of their own, this tries "stop", which the settings
    // refuse as a key, and no command at all; each falls back to Space.
    for (const std::optional<std::string> command : {std::optional<std::string>("play"), std::optional<std::string>("test"),
                                                     std::optional<std::string>("stop"), std::optional<std::string>()}) {
        EXPECT_EQ(chords_of(actions.for_command(command)), std::vector<KeyChord>{SPACE_CHORD});
        // An empty text marks the built-in Space, whereas a configured list carries its actions'
        // text, as pause does above.
        EXPECT_TRUE(actions.for_command(command).text.empty());
        EXPECT_EQ(osc_count(actions.for_command(command)), 0u);
    }
}
