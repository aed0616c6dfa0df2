/*
 * Turns numbers and JSON values into display text, and converts or checks numbers on their way
 * into and out of JSON. value_text chooses by the stored type and passes doubles on to
 * number_text, which does its own layout of the digits. The functions share no state.
 */
#include "agent/json/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace velanto {

std::string number_text(double value) {
    // Handled first because these values have no exponent for the parsing below to find.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Shortest digits first, then laid out fixed for exponents -4..15, scientific otherwise.
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double:
    // 12.3 becomes "1.23e+01".
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const auto e = sci.find('e');
    // atoi accepts the sign, so "+01" gives 1 and "-05" gives -5.
    const int exp = std::atoi(sci.c_str() + e + 1);
    std::string mantissa = sci.substr(0, e);
    const bool negative = mantissa[0] == '-';
    if (negative) mantissa.erase(0, 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;

    std::string out;
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            // 0.0012 has digits "12" and exponent -3, so two zeros go in between: "0.0012".
            out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
        } else if (static_cast<int>(digits.size()) <= exp + 1) {
            // No digit falls behind the point: 3000 has digits "3" and exponent 3, gets three
            // zeros and then ".0".
            out = digits + std::string(static_cast<size_t>(exp + 1 - digits.size()), '0') + ".0";
        } else {
            // The point goes after exp + 1 digits: "123" with exponent 1 becomes "12.3".
            out = digits.substr(0, static_cast<size_t>(exp + 1)) + "." +
                  digits.substr(static_cast<size_t>(exp + 1));
        }
    } else {
        out = mantissa;
        char ebuf[16];
        // The exponent shows a sign and at least two digits, so 1.5e-7 becomes "1.5e-07".
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        out += ebuf;
    }
    return negative ? "-" + out : out;
}

std::string value_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return value.get<bool>() ? "true" : "false";
        case Json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        // Kept apart from the signed case, since values above the signed 64-bit maximum would come
        // out wrong there.
        case Json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return number_text(value.get<double>());
        case Json::value_t::string:
            // dump would add quotes and escapes.
            return value.get<std::string>();
        default:
            return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

Json number_json(double value) {
    constexpr double EXACT_LIMIT = 9007199254740992.0;  // 2^53
    // Up to 2^53 every whole number has its own double; beyond it neighbours merge, so the value
    // stays a double. The range test also keeps the cast defined. 5.0 becomes 5, and 5.5 stays.
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) <= EXACT_LIMIT)
        return static_cast<std::int64_t>(value);
    return value;
}

// The inner pair makes this an object with one member, and the ordered type keeps "event" ahead of
// fields added later.
Json event_record(const char* kind) { return Json{{"event", kind}}; }

std::optional<double> number_within(const Json& value, double limit) {
    // Text such as "5" is not converted, and booleans do not count as numbers.
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    // Written so that NaN fails.
    if (!(number >= -limit && number <= limit)) return std::nullopt;
    return number;
}

}  // namespace velanto
