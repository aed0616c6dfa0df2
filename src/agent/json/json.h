#pragma once
// The JSON type of the whole program (members keep their order: the wire, the manifest and the
// settings file need it) and the texts that log lines and the window show of JSON values.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velanto {

using Json = nlohmann::ordered_json;

// Shortest round-trip text of a number; a double always shows a decimal digit ("3000.0",
// "12.3", "1e+16"), an integer never does ("5").
std::string number_text(double value);

// A JSON value as a log line shows it: numbers as number_text (integers without a decimal),
// strings bare, null as "null", booleans as "true"/"false", containers as compact JSON.
std::string value_text(const Json& value);

// A number as JSON: an integer when the value is integral and exactly representable, else a
// double. Compensation and `at` keep their integer look on the wire and in log lines.
Json number_json(double value);

// The head of an event record, {"event": kind}, to which each kind adds its fields in order.
// The engine's and the updater's events share this shape, which the probe and users' scripts read.
Json event_record(const char* kind);

// A number from outside, fit for arithmetic: its value when it is a finite number within
// ±limit, else nothing (NaN, infinities, text and other values included).
std::optional<double> number_within(const Json& value, double limit);

}  // namespace velanto
