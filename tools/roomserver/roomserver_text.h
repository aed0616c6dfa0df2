#pragma once
// Tolerant reads of what agents send (any byte sequence may arrive) and the number forms of the
// room server's lines.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "agent/json/json.h"

namespace velanto::roomserver::detail {

// The member as text; empty when absent or not a text.
inline std::string str_of(const Json& msg, const char* key) {
    if (!msg.is_object()) return {};
    const auto it = msg.find(key);
    return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline std::optional<double> num_of(const Json& msg, const char* key) {
    if (!msg.is_object()) return std::nullopt;
    const auto it = msg.find(key);
    if (it == msg.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

inline bool bool_of(const Json& msg, const char* key) {
    if (!msg.is_object()) return false;
    const auto it = msg.find(key);
    return it != msg.end() && it->is_boolean() && it->get<bool>();
}

// Fixed decimals; `sign` puts "+" before values that are not negative. Values come from agents
// and the console, so any double may arrive; the buffer holds the longest.
inline std::string fixed_text(double value, int decimals, bool sign = false) {
    // A sign, the 309 digits before the point of the largest double, the point.
    constexpr int WHOLE_CHARS = std::numeric_limits<double>::max_exponent10 + 3;
    decimals = std::max(decimals, 0);
    std::string text(static_cast<std::size_t>(WHOLE_CHARS + decimals), '\0');
    char* const first = text.data();
    char* const last = first + text.size();
    auto res = std::to_chars(first, last, value, std::chars_format::fixed, decimals);
    // Not expected with that room; the shortest round-trip form is still the right value.
    if (res.ec != std::errc()) res = std::to_chars(first, last, value);
    if (res.ec != std::errc()) return "?";
    text.resize(static_cast<std::size_t>(res.ptr - first));
    if (sign && text[0] != '-') text.insert(text.begin(), '+');
    return text;
}

// A line for the console: control characters (C0, DEL and the C1 range, which terminals act
// on) shown as \xNN / \u00NN, so that no text from a peer starts a line or reaches the terminal.
inline std::string console_line(const std::string& line) {
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else if (c == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(line[i + 1]) <= 0x9f) {
            const auto c1 = static_cast<unsigned char>(line[++i]);
            out += "\\u00";
            out += HEX[c1 >> 4];
            out += HEX[c1 & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Whole values without decimals ("1500"), others with one ("-0.4").
inline std::string plain(double value) {
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
        return std::to_string(static_cast<long long>(value));
    return fixed_text(value, 1);
}

}  // namespace velanto::roomserver::detail
