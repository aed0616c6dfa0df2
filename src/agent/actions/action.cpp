/*
 * Turns the text of one action into an Action and back again. read_action trims the text, picks a
 * reader by its scheme and hands it what follows; that reader checks each part in turn and stops
 * at the first fault with a reason for the user. action_text goes the other way and writes a form
 * the readers accept. Nothing is sent or opened here, and no state is kept between calls.
 */
#include "agent/actions/action.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "agent/log/shown_text.h"

namespace velanto {

namespace {

constexpr std::string_view KEY_SCHEME = "key:";
constexpr std::string_view OSC_SCHEME = "osc://";
constexpr std::string_view MIDI_SCHEME = "midi:";
constexpr std::size_t HOST_MAX_BYTES = 253;

// Changes ASCII letters only, so the bytes of UTF-8 characters pass through untouched and the
// locale has no say.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The result is a view into the caller's text, not a copy; a text of blanks alone comes back
// empty.
std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The string lands in the second alternative of the result, which is how ok() tells a refusal from
// an action.
ActionRead fail(std::string reason) { return ActionRead{std::move(reason)}; }

// A piece of the text inside a reason, cut so that a long text makes no long line.
std::string quote(std::string_view piece) { return "「" + shown_text(std::string(piece), 40) + "」"; }

// Each piece before a '+' must be a modifier and the piece after the last one is the key:
// "ctrl+right" sets the ctrl bit, then looks up "right".
ActionRead read_key(std::string_view text) {
    KeyChord chord;
    const std::string all = lower(text);
    // A view into the lowered copy, which has to live as long as the pieces are read.
    std::string_view rest = all;
    for (std::size_t plus; (plus = rest.find('+')) != std::string_view::npos; rest.remove_prefix(plus + 1)) {
        const std::uint8_t bit = find_modifier(rest.substr(0, plus));
        if (bit == 0) return fail("未知的修饰键" + quote(rest.substr(0, plus)) + "（可用 ctrl、shift、alt、meta）");
        if (chord.modifiers & bit) return fail("修饰键" + quote(rest.substr(0, plus)) + "重复");
        chord.modifiers |= bit;
    }
    const auto key = find_key(rest);
    if (!key) return fail("未知的按键" + quote(rest));
    chord.key = *key;
    return ActionRead{Action{chord}};
}

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Printable ASCII without the characters that OSC reserves for patterns and type tags.
bool address_char(char c) {
    return c > ' ' && c < 0x7f && c != '#' && c != '*' && c != ',' && c != '?' && c != '[' && c != ']' &&
           c != '{' && c != '}';
}

// The whole text must be the number. from_chars skips no blanks and takes no leading '+', and the
// ptr test refuses a tail, so "12x" fails. A value that does not fit T fails as well. T may also
// be double.
template <class T>
bool whole_number(std::string_view text, T& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty();
}

// error is written only when nothing is returned; the caller passes it on as the reason.
std::optional<OscArg> read_arg(std::string_view text, std::string& error) {
    OscArg arg;
    if (text.size() < 2 || text[1] != ':') {
        error = "OSC 参数" + quote(text) + "应写作 i:整数、f:小数 或 s:文字";
        return std::nullopt;
    }
    arg.type = text[0];
    const std::string_view value = text.substr(2);
    if (arg.type == 'i') {
        if (whole_number(value, arg.i)) return arg;
        error = "OSC 整数参数" + quote(value) + "无效（32 位整数）";
    } else if (arg.type == 'f') {
        double d = 0;
        // from_chars also reads "inf" and "nan", hence isfinite. The bound comes before the cast
        // because a double can exceed a float: 1e39 parses, but is refused.
        if (whole_number(value, d) && std::isfinite(d) && std::fabs(d) <= std::numeric_limits<float>::max()) {
            arg.f = static_cast<float>(d);
            return arg;
        }
        error = "OSC 小数参数" + quote(value) + "无效";
    } else if (arg.type == 's') {
        // A string ends at its first NUL on the wire.
        if (value.find('\0') == std::string_view::npos) {
            arg.s = std::string(value);
            return arg;
        }
        error = "OSC 文字参数不能含空字符";
    } else {
        error = "OSC 参数类型" + quote(text.substr(0, 1)) + "无效（可用 i、f、s）";
    }
    return std::nullopt;
}

ActionRead read_osc(std::string_view text) {
    OscAction osc;
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return fail("OSC 地址缺少「/」开头的路径");
    std::string_view authority = text.substr(0, slash);
    std::string_view rest = text.substr(slash);
    // Both branches leave this at the colon before the port, so the port is cut out the same way
    // below.
    std::size_t colon;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail("OSC 目标的 IPv6 地址缺少「]」");
        osc.host = std::string(authority.substr(1, close - 1));
        for (char c : osc.host)
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
                return fail("OSC 目标的 IPv6 地址无效");
        // In "[::1]:7000" the bracket closes at 4 and the port's colon must follow directly at 5.
        colon = close + 1;
        if (colon >= authority.size() || authority[colon] != ':') return fail("OSC 目标缺少端口");
    } else {
        // An IPv6 address without brackets gets no further than the host check: "::1:7000" splits
        // at the last colon, and host_char refuses the colons left in the host.
        colon = authority.rfind(':');
        if (colon == std::string_view::npos) return fail("OSC 目标缺少端口");
        osc.host = std::string(authority.substr(0, colon));
        for (char c : osc.host)
            if (!host_char(c)) return fail("OSC 目标主机名" + quote(osc.host) + "含无效字符");
    }
    // Covers both branches; "[]" gets this far with an empty host.
    if (osc.host.empty() || osc.host.size() > HOST_MAX_BYTES) return fail("OSC 目标主机无效");
    const std::string_view port = authority.substr(colon + 1);
    unsigned port_value = 0;
    if (!whole_number(port, port_value) || port_value == 0 || port_value > 65535)
        return fail("OSC 端口" + quote(port) + "无效（1–65535）");
    osc.port = static_cast<std::uint16_t>(port_value);

    // Without a comma this is npos, and substr then takes all the rest as the path.
    const std::size_t comma = rest.find(',');
    osc.address = std::string(rest.substr(0, comma));
    for (char c : osc.address)
        if (!address_char(c)) return fail("OSC 路径" + quote(osc.address) + "含无效字符");
    if (osc.address.size() < 2 && osc.address != "/") return fail("OSC 路径无效");
    // Only empty segments between slashes are refused; a single trailing slash, as in "/cue/",
    // passes.
    if (osc.address.find("//") != std::string::npos) return fail("OSC 路径" + quote(osc.address) + "含空的段");
    if (comma != std::string_view::npos) {
        std::string_view args = rest.substr(comma + 1);
        while (true) {
            // Every comma separates, so a string argument cannot contain one. A trailing comma
            // leaves an empty piece, which read_arg refuses.
            const std::size_t next = args.find(',');
            if (osc.args.size() == OSC_MAX_ARGS) return fail("OSC 参数过多（最多 " + std::to_string(OSC_MAX_ARGS) + " 个）");
            std::string error;
            const auto arg = read_arg(args.substr(0, next), error);
            if (!arg) return fail(error);
            osc.args.push_back(*arg);
            if (next == std::string_view::npos) break;
            args.remove_prefix(next + 1);
        }
    }
    return ActionRead{Action{std::move(osc)}};
}

// to_chars writes the shortest digits that identify the float, so 0.1f gives "0.1" and not the
// longer digits of its value as a double.
std::string float_text(float f) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, f).ptr;
    return std::string(buffer, end);
}

}  // namespace

ActionRead read_action(std::string_view text) {
    // Measured before trimming, so surrounding blanks count towards the limit.
    if (text.size() > ACTION_TEXT_MAX_BYTES) return fail("动作文字过长");
    text = trimmed(text);
    const std::string head = lower(text.substr(0, OSC_SCHEME.size()));
    if (head.starts_with(KEY_SCHEME)) return read_key(text.substr(KEY_SCHEME.size()));
    if (head == OSC_SCHEME) return read_osc(text.substr(OSC_SCHEME.size()));
    if (head.starts_with(MIDI_SCHEME)) {
        auto midi = read_midi(text.substr(MIDI_SCHEME.size()));
        if (auto* action = std::get_if<MidiAction>(&midi)) return ActionRead{Action{std::move(*action)}};
        return fail(std::get<std::string>(std::move(midi)));
    }
    return fail("动作" + quote(text) + "无效：应以 key:、osc:// 或 midi: 开头");
}

std::string action_text(const Action& action) {
    if (const auto* chord = std::get_if<KeyChord>(&action)) return "key:" + chord_text(*chord);
    if (const auto* midi = std::get_if<MidiAction>(&action)) return "midi:" + midi_text(*midi);
    const auto& osc = std::get<OscAction>(action);
    // The host is stored without brackets. read_osc lets a colon into a host only from the
    // bracketed form, so a colon here means the brackets must be put back.
    const bool v6 = osc.host.find(':') != std::string::npos;
    std::string text = "osc://" + (v6 ? "[" + osc.host + "]" : osc.host) + ":" + std::to_string(osc.port) + osc.address;
    for (const OscArg& arg : osc.args) {
        text += ',';
        text += arg.type;
        text += ':';
        text += arg.type == 'i' ? std::to_string(arg.i) : arg.type == 'f' ? float_text(arg.f) : arg.s;
    }
    return text;
}

}  // namespace velanto
