#pragma once
// The local time base and the number formats that the wire, the events and the log lines share.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace velanto {

using Json = nlohmann::ordered_json;

// Wall-clock milliseconds since the Unix epoch, with sub-millisecond digits.
double now_ms();

// Nearest multiple of 0.1 of the exact double; an exact tie goes to the even digit.
double round1(double value);

// Nearest integer of the exact double; an exact tie goes to the even integer.
std::int64_t round_int(double value);

// Shortest round-trip text of a number; a double always shows a decimal digit ("3000.0",
// "12.3", "1e+16"), an integer never does ("5").
std::string number_text(double value);

// A JSON value as a log line shows it: numbers as number_text (integers without a decimal),
// strings bare, null as "null", booleans as "true"/"false", containers as compact JSON.
std::string value_text(const Json& value);

}  // namespace velanto

namespace velanto {

// The first n characters (code points) of a UTF-8 text, the whole text when shorter.
std::string utf8_prefix(const std::string& text, std::size_t n);

// A number as JSON: an integer when the value is integral and exactly representable, else a
// double. Compensation and `at` keep their integer look on the wire and in log lines.
Json number_json(double value);

}  // namespace velanto
