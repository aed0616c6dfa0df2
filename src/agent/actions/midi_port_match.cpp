/*
 * Picks the MIDI port a user's text means, ignoring ASCII case: an exact name wins, otherwise a
 * prefix that fits exactly one port. When nothing or too much fits, the result is a message
 * listing the candidates instead of an index.
 */
#include "agent/actions/midi_output.h"

#include "agent/log/shown_text.h"

namespace velanto {

namespace {

std::string lower(const std::string& text) {
    std::string out(text);
    // Only A to Z change, so the bytes of multi-byte UTF-8 characters stay intact.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string listed(const std::vector<std::string>& names, const std::vector<std::size_t>& which) {
    constexpr std::size_t SHOWN_MAX = 6;
    std::string text;
    for (std::size_t i = 0; i < which.size() && i < SHOWN_MAX; ++i)
        text += (i ? "、" : "") + ("「" + shown_text(names[which[i]], 60) + "」");
    if (which.size() > SHOWN_MAX) text += " 等 " + std::to_string(which.size()) + " 个";
    return text;
}

}  // namespace

std::variant<std::size_t, std::string> match_midi_port(const std::vector<std::string>& names,
                                                       const std::string& wanted) {
    const std::string key = lower(wanted);
    std::vector<std::size_t> starting;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string name = lower(names[i]);
        // Returns even if earlier names matched as prefixes: with "Port 10" and "Port 1", "port 1"
        // gives index 1. Of two equal names the first wins.
        if (name == key) return i;
        if (name.starts_with(key)) starting.push_back(i);
    }
    if (starting.size() == 1) return starting.front();
    const std::string port = "「" + shown_text(wanted, 60) + "」";
    if (!starting.empty()) return "MIDI 端口名" + port + "不唯一，可指：" + listed(names, starting);
    if (names.empty()) return "没有 MIDI 输出端口" + port + "：系统中没有任何 MIDI 输出端口";
    std::vector<std::size_t> all(names.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return "没有 MIDI 输出端口" + port + "，现有：" + listed(names, all);
}

}  // namespace velanto
