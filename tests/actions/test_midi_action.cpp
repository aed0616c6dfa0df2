// MIDI action texts: what each means on the wire (show control cue numbers travel as ASCII text,
// so cue 1 is 0x31, not 0x01), what is refused and why, and which port a written name picks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent/actions/action.h"
#include "agent/actions/midi_output.h"

using namespace velanto;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads one MIDI action. A refused text is reported and gives a default MidiAction; a text of
// another kind makes std::get throw, which fails the test that called.
MidiAction midi_of(const std::string& text) {
    const ActionRead read = read_action(text);
    EXPECT_TRUE(read.ok()) << text << ": " << (read.ok() ? "" : read.error());
    return read.ok() ? std::get<MidiAction>(read.action()) : MidiAction{};
}

}  // namespace

// Checks four things for each text: the written form, the bytes to send, the bytes that end a
// note, and that the written form reads back as an equal action.
TEST(MidiActionText, ChannelMessagesReadWriteBackAndEncode) {
    struct Case {
        const char* text;
        const char* written;
        Bytes bytes;
        Bytes release;
    };
    // The status byte is the message kind plus the channel less one: note on channel 1 is 0x90, pc
    // on channel 10 is 0xc9. Only a note has release bytes, 0x80 plus the same channel offset, the
    // same note and velocity 0.
    const Case cases[] = {
        {"midi:rx/note:1:60:100", "midi:rx/note:1:60:100", {0x90, 60, 100}, {0x80, 60, 0}},
        // Channels as people write them: 16 is the status nibble F.
        {" MIDI:Rx:In/NOTE:16:0:127 ", "midi:Rx:In/note:16:0:127", {0x9f, 0, 127}, {0x8f, 0, 0}},
        {"midi:USB MIDI 1/pc:10:0", "midi:USB MIDI 1/pc:10:0", {0xc9, 0}, {}},
        {"midi:USB MIDI 1/pc:1:127", "midi:USB MIDI 1/pc:1:127", {0xc0, 127}, {}},
        // A port's name may hold "/" and ":": the message starts after the last "/".
        {"midi:a2j:desk/out [1]/cc:2:7:0", "midi:a2j:desk/out [1]/cc:2:7:0", {0xb1, 7, 0}, {}},
    };
    for (const Case& c : cases) {
        const MidiAction midi = midi_of(c.text);
        // Scheme and message name are written in lower case, but the port keeps its capitals:
        // "Rx:In" stays as typed.
        EXPECT_EQ(action_text(midi), c.written) << c.text;
        EXPECT_EQ(midi_bytes(midi), c.bytes) << c.text;
        EXPECT_EQ(midi_release_bytes(midi), c.release) << c.text;
        // Guards against a written form that loses something: reading it again must give the same
        // action.
        EXPECT_EQ(midi_of(c.written), midi) << c.text;
    }
}

TEST(MidiActionText, ShowControlBytes) {
    // F0 7F device 02 format command data F7; cue, list and path as ASCII with 00 between them.
    struct Case {
        const char* text;
        const char* written;
        Bytes bytes;
    };
    // Numbers may be given in hex and are written in decimal, so 0x10 becomes 16. A format number
    // that has a name is written by that name, 0x01 as lighting, while 2 stays a number. Fire is
    // the exception to the ASCII rule: its macro number travels as one plain byte, so fire:5 ends
    // in 0x05 and not 0x35.
    const Case cases[] = {
        {"midi:desk/msc:1:lighting:go:1.5:2", "midi:desk/msc:1:lighting:go:1.5:2",
         {0xf0, 0x7f, 0x01, 0x02, 0x01, 0x01, '1', '.', '5', 0x00, '2', 0xf7}},
        {"midi:desk/msc:1:lighting:go:1", "midi:desk/msc:1:lighting:go:1", {0xf0, 0x7f, 0x01, 0x02, 0x01, 0x01, 0x31, 0xf7}},
        {"midi:desk/msc:127:all:go", "midi:desk/msc:127:all:go", {0xf0, 0x7f, 0x7f, 0x02, 0x7f, 0x01, 0xf7}},
        {"midi:desk/msc:0x10:0x01:STOP:12", "midi:desk/msc:16:lighting:stop:12",
         {0xf0, 0x7f, 0x10, 0x02, 0x01, 0x02, '1', '2', 0xf7}},
        {"midi:desk/msc:1:sound:resume:3:1:2", "midi:desk/msc:1:sound:resume:3:1:2",
         {0xf0, 0x7f, 0x01, 0x02, 0x10, 0x03, '3', 0x00, '1', 0x00, '2', 0xf7}},
        {"midi:desk/msc:0:2:load:10.25", "midi:desk/msc:0:2:load:10.25",
         {0xf0, 0x7f, 0x00, 0x02, 0x02, 0x05, '1', '0', '.', '2', '5', 0xf7}},
        {"midi:desk/msc:1:lighting:fire:5", "midi:desk/msc:1:lighting:fire:5", {0xf0, 0x7f, 0x01, 0x02, 0x01, 0x07, 0x05, 0xf7}},
        {"midi:desk/msc:1:video:all_off", "midi:desk/msc:1:video:all_off", {0xf0, 0x7f, 0x01, 0x02, 0x30, 0x08, 0xf7}},
        {"midi:desk/msc:1:pyro:restore", "midi:desk/msc:1:pyro:restore", {0xf0, 0x7f, 0x01, 0x02, 0x60, 0x09, 0xf7}},
        {"midi:desk/msc:1:machinery:reset", "midi:desk/msc:1:machinery:reset", {0xf0, 0x7f, 0x01, 0x02, 0x20, 0x0a, 0xf7}},
    };
    for (const Case& c : cases) {
        const MidiAction midi = midi_of(c.text);
        EXPECT_EQ(midi_bytes(midi), c.bytes) << c.text;
        // Show control messages hold no note, so nothing may be sent afterwards to end one.
        EXPECT_TRUE(midi_release_bytes(midi).empty()) << c.text;
        EXPECT_EQ(action_text(midi), c.written) << c.text;
        EXPECT_EQ(midi_of(c.written), midi) << c.text;
    }
}

// Each message is checked whole, so a change to its wording, its range or its list of allowed
// names has to be made here too.
TEST(MidiActionText, RefusalsSayWhatIsWrong) {
    // Ranges are tried just outside their ends, such as channels 0 and 17 or note 128. Velocity 0
    // is refused because MIDI treats a note-on with velocity 0 as a note-off. Blanks inside a
    // message are not trimmed, so " 60" is no number. An empty cue before a list, as in "go::2",
    // is refused and not skipped. The two over-long rows are built from their constants and follow
    // them when they change.
    const std::pair<std::string, std::string> cases[] = {
        {"midi:rx", "MIDI 动作应写作 midi:端口/消息"},
        {"midi:/note:1:60:100", "MIDI 端口名为空"},
        {"midi:r\tx/note:1:60:100", "MIDI 端口名含控制字符"},
        {"midi:" + std::string(MIDI_PORT_MAX_BYTES + 1, 'p') + "/pc:1:1", "MIDI 端口名过长"},
        {"midi:rx/sysex:1", "MIDI 消息「sysex」无效（可用 note、pc、cc、msc）"},
        {"midi:rx/note:1:60", "MIDI 消息应写作 note:通道:音符:力度"},
        {"midi:rx/pc:1:2:3", "MIDI 消息应写作 pc:通道:音色"},
        {"midi:rx/cc:1:7", "MIDI 消息应写作 cc:通道:控制器:值"},
        {"midi:rx/note:0:60:100", "MIDI 通道「0」无效（1–16）"},
        {"midi:rx/pc:17:1", "MIDI 通道「17」无效（1–16）"},
        {"midi:rx/note:1:128:100", "MIDI 音符「128」无效（0–127）"},
        {"midi:rx/note:1:60:0", "MIDI 力度「0」无效（1–127）"},
        {"midi:rx/note:1: 60:100", "MIDI 音符「 60」无效（0–127）"},
        {"midi:rx/pc:1:128", "MIDI 音色「128」无效（0–127）"},
        {"midi:rx/cc:1:7:-1", "MIDI 控制器值「-1」无效（0–127）"},
        {"midi:rx/cc:1:x:1", "MIDI 控制器「x」无效（0–127）"},
        {"midi:desk/msc:1:lighting", "MSC 消息应写作 msc:设备号:命令格式:命令[:编号[:列表[:路径]]]"},
        {"midi:desk/msc:128:lighting:go", "MSC 设备号「128」无效（0–127，127 为全部设备）"},
        {"midi:desk/msc:1:0:go", "MSC 命令格式「0」无效（1–127，或 lighting、sound、machinery、video、projection、process、pyro、all）"},
        {"midi:desk/msc:1:lights:go", "MSC 命令格式「lights」无效（1–127，或 lighting、sound、machinery、video、projection、process、pyro、all）"},
        {"midi:desk/msc:1:lighting:jump", "MSC 命令「jump」无效（可用 go、stop、resume、load、fire、all_off、restore、reset）"},
        {"midi:desk/msc:1:lighting:go:1..5", "MSC 编号「1..5」无效：只能含数字和「.」（如 1.5）"},
        {"midi:desk/msc:1:lighting:go:.5", "MSC 编号「.5」无效：只能含数字和「.」（如 1.5）"},
        {"midi:desk/msc:1:lighting:go:Q1", "MSC 编号「Q1」无效：只能含数字和「.」（如 1.5）"},
        {"midi:desk/msc:1:lighting:go::2", "MSC 编号「」无效：只能含数字和「.」（如 1.5）"},
        {"midi:desk/msc:1:lighting:go:" + std::string(MSC_NUMBER_MAX_BYTES + 1, '1'),
         "MSC 编号「" + std::string(MSC_NUMBER_MAX_BYTES + 1, '1') + "」无效：只能含数字和「.」（如 1.5）"},
        {"midi:desk/msc:1:lighting:go:1:2:3:4", "MSC 编号最多三级：编号:列表:路径"},
        {"midi:desk/msc:1:lighting:load", "MSC load 需要编号"},
        {"midi:desk/msc:1:lighting:fire", "MSC fire 需要一个宏编号（0–127）"},
        {"midi:desk/msc:1:lighting:fire:128", "MSC fire 需要一个宏编号（0–127）"},
        {"midi:desk/msc:1:lighting:Reset:1", "MSC reset 不带编号"},
    };
    for (const auto& [text, reason] : cases) {
        const ActionRead read = read_action(text);
        // Fatal, since the next line reads an error that an accepted text does not have.
        ASSERT_FALSE(read.ok()) << text;
        EXPECT_EQ(read.error(), reason) << text;
    }
}

// A wanted name gives either the index of one port or the message that explains why none was
// picked.
TEST(MidiPortName, MatchedWithoutCaseAPrefixWhenUnique) {
    // The order matters: results are indexes into this list, and the messages name the ports in
    // the same order. The two USB ports share a beginning, and "desk:in" is itself the beginning
    // of "desk:input".
    const std::vector<std::string> ports{"Midi Through:Midi Through Port-0 14:0", "USB MIDI:USB MIDI 1 20:0",
                                         "USB MIDI:USB MIDI 2 20:1", "desk:in", "desk:input"};
    struct Case {
        const char* wanted;
        // Holds the index on success and the error text otherwise; the rows spell out std::size_t
        // so that the literal selects the index.
        std::variant<std::size_t, std::string> expected;
    };
    // "usb midi:usb midi 2" begins only the port at index 2, so it is picked. "USB MIDI" begins
    // those at 1 and 2, so it is refused and both are named. "lighting" begins none, so the
    // message lists every port there is.
    const Case cases[] = {
        {"midi through", std::size_t{0}},
        {"usb midi:usb midi 2", std::size_t{2}},
        // Equal wins over a longer name it begins.
        {"DESK:IN", std::size_t{3}},
        {"desk:inp", std::size_t{4}},
        {"USB MIDI", std::string("MIDI 端口名「USB MIDI」不唯一，可指：「USB MIDI:USB MIDI 1 20:0」、「USB MIDI:USB MIDI 2 20:1」")},
        {"lighting", std::string("没有 MIDI 输出端口「lighting」，现有：「Midi Through:Midi Through Port-0 14:0」、"
                                 "「USB MIDI:USB MIDI 1 20:0」、「USB MIDI:USB MIDI 2 20:1」、「desk:in」、「desk:input」")},
    };
    for (const Case& c : cases) EXPECT_EQ(match_midi_port(ports, c.wanted), c.expected) << c.wanted;
    // With no ports there is nothing to list, so the message has a wording of its own. The outer
    // parentheses keep the comma between the template arguments from splitting the macro's
    // argument.
    EXPECT_EQ(match_midi_port({}, "desk"), (std::variant<std::size_t, std::string>(
                                               std::string("没有 MIDI 输出端口「desk」：系统中没有任何 MIDI 输出端口"))));
}
