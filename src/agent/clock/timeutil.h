#pragma once
// The local time base and the roundings that the wire, the events and the log lines share.

#include <cstdint>

namespace velanto {

// Wall-clock milliseconds since the Unix epoch, with sub-millisecond digits.
double now_ms();

// Nearest multiple of 0.1 of the exact double; an exact tie goes to the even digit.
double round1(double value);

// Nearest integer of the exact double; an exact tie goes to the even integer.
std::int64_t round_int(double value);

}  // namespace velanto
