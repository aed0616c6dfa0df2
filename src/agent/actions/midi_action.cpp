/*
 * Turns a MIDI action's text into a MidiAction, and that back into text or into the bytes to send.
 * read_midi cuts the port off at the last slash, splits the message at its colons and passes the
 * fields to read_msc or read_channel_message, which check them and return the filled action or a
 * reason in Chinese. midi_text, midi_bytes and midi_release_bytes check nothing themselves: they
 * rely on the ranges the readers have enforced, such as a channel of 1 to 16.
 */
#include "agent/actions/midi_action.h"

#include <array>
#include <charconv>
#include <optional>

#include "agent/log/shown_text.h"

namespace velanto {

namespace {

// One row of a word table. The words must be in lower case, because named() lowers the written
// text before it compares.
struct Named {
    std::string_view name;
    std::uint8_t value;
};

// Show control command formats people name rather than number.
constexpr std::array<Named, 8> MSC_FORMATS{{{"lighting", 0x01}, {"sound", 0x10}, {"machinery", 0x20},
                                            {"video", 0x30}, {"projection", 0x40}, {"process", 0x50},
                                            {"pyro", 0x60}, {"all", 0x7f}}};

constexpr std::uint8_t MSC_GO = 0x01, MSC_LOAD = 0x05, MSC_FIRE = 0x07;
constexpr std::array<Named, 8> MSC_COMMANDS{{{"go", MSC_GO}, {"stop", 0x02}, {"resume", 0x03},
                                             {"load", MSC_LOAD}, {"fire", MSC_FIRE}, {"all_off", 0x08},
                                             {"restore", 0x09}, {"reset", 0x0a}}};
// go, stop, resume and load carry a cue; fire a macro; the rest nothing.
bool takes_cue(std::uint8_t command) { return command <= 0x03 || command == MSC_LOAD; }

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 text pass through
// untouched.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string quote(std::string_view piece) { return "「" + shown_text(std::string(piece), 40) + "」"; }

// Keeps empty pieces: "a::b" gives "a", "" and "b", and an empty text gives one empty piece, so
// the result always has a first element. The pieces are views into the caller's text and must not
// outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t at; (at = text.find(separator)) != std::string_view::npos; text.remove_prefix(at + 1))
        parts.push_back(text.substr(0, at));
    parts.push_back(text);
    return parts;
}

// A whole number from `low` to `high`, in decimal or with "0x" in hexadecimal.
std::optional<std::uint8_t> byte_in(std::string_view text, unsigned low, unsigned high, bool hex_too = false) {
    int base = 10;
    // A bare "0x" is too short for this branch; it is read as decimal, stops at the "x" and is
    // refused below.
    if (hex_too && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    // The whole text must be used up, so "12a" fails because ptr stops at the "a". The range is
    // checked before the cast, so 300 is refused instead of wrapping to 44.
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

std::optional<std::uint8_t> named(const auto& table, std::string_view text) {
    const std::string name = lower(text);
    for (const Named& entry : table)
        if (entry.name == name) return entry.value;
    return std::nullopt;
}

// A show control number: digits with single dots between them ("1", "1.5", "10.2.1").
bool msc_number(std::string_view text) {
    if (text.empty() || text.size() > MSC_NUMBER_MAX_BYTES || text.front() == '.' || text.back() == '.') return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Reading text[i + 1] stays in bounds because the last character is known not to be a dot.
        // "1..5" is refused here at i = 1.
        if (text[i] == '.' && text[i + 1] == '.') return false;
        if (text[i] != '.' && (text[i] < '0' || text[i] > '9')) return false;
    }
    return true;
}

using Read = std::variant<MidiAction, std::string>;

Read read_channel_message(MidiAction action, const std::vector<std::string_view>& fields) {
    static constexpr std::array<std::string_view, 3> FORMS{"note:通道:音符:力度", "pc:通道:音色", "cc:通道:控制器:值"};
    const std::size_t wanted = action.kind == MidiKind::pc ? 3 : 4;
    // The kind is the index, so FORMS, and FIRST below, must follow the order of MidiKind: note,
    // pc, cc. An msc action would index past the end; read_midi sends those to read_msc.
    const std::string_view form = FORMS[static_cast<std::size_t>(action.kind)];
    if (fields.size() != wanted) return "MIDI 消息应写作 " + std::string(form);
    const auto channel = byte_in(fields[1], 1, 16);
    if (!channel) return "MIDI 通道" + quote(fields[1]) + "无效（1–16）";
    action.channel = *channel;
    static constexpr std::array<std::string_view, 3> FIRST{"音符", "音色", "控制器"};
    const auto first = byte_in(fields[2], 0, 127);
    if (!first) return "MIDI " + std::string(FIRST[static_cast<std::size_t>(action.kind)]) + quote(fields[2]) + "无效（0–127）";
    action.data1 = *first;
    if (wanted == 4) {
        // A note on with velocity 0 is a note off.
        const bool note = action.kind == MidiKind::note;
        const auto second = byte_in(fields[3], note ? 1 : 0, 127);
        if (!second) return std::string(note ? "MIDI 力度" : "MIDI 控制器值") + quote(fields[3]) + (note ? "无效（1–127）" : "无效（0–127）");
        action.data2 = *second;
    }
    return action;
}

Read read_msc(MidiAction action, const std::vector<std::string_view>& fields) {
    action.kind = MidiKind::msc;
    if (fields.size() < 4) return std::string("MSC 消息应写作 msc:设备号:命令格式:命令[:编号[:列表[:路径]]]");
    const auto device = byte_in(fields[1], 0, 127, true);
    if (!device) return "MSC 设备号" + quote(fields[1]) + "无效（0–127，127 为全部设备）";
    action.device = *device;
    // A name is tried first, then a number, so "lighting", "1" and "0x01" all give 1. Commands,
    // further down, are accepted by name only.
    auto format = named(MSC_FORMATS, fields[2]);
    if (!format) format = byte_in(fields[2], 1, 127, true);
    if (!format) return "MSC 命令格式" + quote(fields[2]) + "无效（1–127，或 lighting、sound、machinery、video、projection、process、pyro、all）";
    action.format = *format;
    const auto command = named(MSC_COMMANDS, fields[3]);
    if (!command) return "MSC 命令" + quote(fields[3]) + "无效（可用 go、stop、resume、load、fire、all_off、restore、reset）";
    action.command = *command;
    const std::size_t extra = fields.size() - 4;
    if (*command == MSC_FIRE) {
        // Fire takes exactly one number: none, two or one out of range all leave macro empty and
        // get the same answer.
        const auto macro = extra == 1 ? byte_in(fields[4], 0, 127) : std::nullopt;
        if (!macro) return std::string("MSC fire 需要一个宏编号（0–127）");
        action.data1 = *macro;
    } else if (takes_cue(*command)) {
        if (extra > 3) return std::string("MSC 编号最多三级：编号:列表:路径");
        if (*command == MSC_LOAD && extra == 0) return std::string("MSC load 需要编号");
        // Filled strictly in this order, and msc_number refuses an empty text, so a list never
        // comes without a cue nor a path without a list. midi_bytes counts on this when it stops
        // at the first empty part.
        std::string* numbers[] = {&action.cue, &action.list, &action.path};
        for (std::size_t i = 0; i < extra; ++i) {
            if (!msc_number(fields[4 + i])) return "MSC 编号" + quote(fields[4 + i]) + "无效：只能含数字和「.」（如 1.5）";
            *numbers[i] = std::string(fields[4 + i]);
        }
    } else if (extra != 0) {
        return "MSC " + lower(fields[3]) + " 不带编号";
    }
    return action;
}

}  // namespace

std::variant<MidiAction, std::string> read_midi(std::string_view text) {
    // The message has no "/": a port's name may.
    const std::size_t slash = text.rfind('/');
    if (slash == std::string_view::npos) return std::string("MIDI 动作应写作 midi:端口/消息");
    MidiAction action;
    const std::string_view port = text.substr(0, slash);
    if (port.empty()) return std::string("MIDI 端口名为空");
    if (port.size() > MIDI_PORT_MAX_BYTES) return std::string("MIDI 端口名过长");
    // The cast matters where char is signed: the bytes of a UTF-8 name would be negative there and
    // count as control characters.
    for (char c : port)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::string("MIDI 端口名含控制字符");
    action.port = std::string(port);
    const std::vector<std::string_view> fields = split(text.substr(slash + 1), ':');
    const std::string kind = lower(fields[0]);
    if (kind == "msc") return read_msc(std::move(action), fields);
    if (kind == "note")
        action.kind = MidiKind::note;
    else if (kind == "pc")
        action.kind = MidiKind::pc;
    else if (kind == "cc")
        action.kind = MidiKind::cc;
    else
        return "MIDI 消息" + quote(fields[0]) + "无效（可用 note、pc、cc、msc）";
    return read_channel_message(std::move(action), fields);
}

// Writes one fixed spelling whatever was typed: "X/MSC:0x01:1:GO:1.5" comes back as
// "X/msc:1:lighting:go:1.5".
std::string midi_text(const MidiAction& a) {
    std::string text = a.port + "/";
    const auto number = [](unsigned n) { return std::to_string(n); };
    switch (a.kind) {
    case MidiKind::note: return text + "note:" + number(a.channel) + ":" + number(a.data1) + ":" + number(a.data2);
    case MidiKind::pc: return text + "pc:" + number(a.channel) + ":" + number(a.data1);
    case MidiKind::cc: return text + "cc:" + number(a.channel) + ":" + number(a.data1) + ":" + number(a.data2);
    case MidiKind::msc: break;
    }
    text += "msc:" + number(a.device) + ":";
    // The number stays when the table has no word for it: 1 becomes "lighting", 5 remains "5".
    std::string format = number(a.format);
    for (const Named& entry : MSC_FORMATS)
        if (entry.value == a.format) format = std::string(entry.name);
    text += format;
    for (const Named& entry : MSC_COMMANDS)
        if (entry.value == a.command) text += ":" + std::string(entry.name);
    if (a.command == MSC_FIRE) return text + ":" + number(a.data1);
    for (const std::string* part : {&a.cue, &a.list, &a.path})
        if (!part->empty()) text += ":" + *part;
    return text;
}

std::vector<std::uint8_t> midi_bytes(const MidiAction& a) {
    // The channel travels as 0 to 15 in the low four bits: a note on is 0x90 for channel 1 and
    // 0x9f for channel 16.
    const auto status = [&](std::uint8_t high) { return static_cast<std::uint8_t>(high | (a.channel - 1)); };
    switch (a.kind) {
    case MidiKind::note: return {status(0x90), a.data1, a.data2};
    case MidiKind::pc: return {status(0xc0), a.data1};
    case MidiKind::cc: return {status(0xb0), a.data1, a.data2};
    case MidiKind::msc: break;
    }
    // Universal real-time system exclusive, sub-id 02 (show control); numbers travel as ASCII text
    // with a 00 byte between cue, list and path.
    std::vector<std::uint8_t> bytes{0xf0, 0x7f, a.device, 0x02, a.format, a.command};
    if (a.command == MSC_FIRE) {
        bytes.push_back(a.data1);
    } else {
        // For "msc:1:lighting:go:1.5:2" the cue gives 31 2e 35, then comes 00, then the list's 32;
        // the whole message is f0 7f 01 02 01 01 31 2e 35 00 32 f7. Without a cue nothing stands
        // between the command and f7.
        bool first = true;
        for (const std::string* part : {&a.cue, &a.list, &a.path}) {
            if (part->empty()) break;
            if (!first) bytes.push_back(0x00);
            bytes.insert(bytes.end(), part->begin(), part->end());
            first = false;
        }
    }
    bytes.push_back(0xf7);
    return bytes;
}

std::vector<std::uint8_t> midi_release_bytes(const MidiAction& a) {
    if (a.kind != MidiKind::note) return {};
    // Same channel and note as the note on, or the note would keep sounding: "note:1:60:100" is
    // released by 80 3c 00.
    return {static_cast<std::uint8_t>(0x80 | (a.channel - 1)), a.data1, 0x00};
}

}  // namespace velanto
