#pragma once
// The local time base and the roundings that the wire, the events and the log lines share.

#include <cstdint>

namespace velanto {

// The agent's local time in ms: the system's steady clock, anchored once to the wall clock at
// the first call. Its numbers read as Unix epoch milliseconds (with sub-millisecond digits) and
// stay on that base for the whole run, but a step or slew of the machine's wall clock (a time
// service correcting a drifted machine) moves no wait, countdown or clock estimate. The wall
// clock itself is for log time stamps only. Any thread.
double now_ms();

// Nearest multiple of 0.1 of the exact double; an exact tie goes to the even digit.
double round1(double value);

// Nearest integer of the exact double; an exact tie goes to the even integer.
std::int64_t round_int(double value);

}  // namespace velanto
