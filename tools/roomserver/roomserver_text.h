#pragma once
// Tolerant reads of what agents send (any byte sequence may arrive) and the number forms of the
// room server's lines.

#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "agent/timeutil.h"

namespace velanto::fixture::detail {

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

// Fixed decimals; `sign` puts "+" before values that are not negative.
inline std::string fixed_text(double value, int decimals, bool sign = false) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    std::string text(buf, res.ptr);
    if (sign && !text.empty() && text[0] != '-') text.insert(0, "+");
    return text;
}

// Whole values without decimals ("1500"), others with one ("-0.4").
inline std::string plain(double value) {
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
        return std::to_string(static_cast<long long>(value));
    return fixed_text(value, 1);
}

}  // namespace velanto::fixture::detail
