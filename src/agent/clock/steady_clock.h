#pragma once
// The system's steady clock: it never steps and is not slewed by a time service, so waits and
// the clock estimate measured on it stay true when someone sets the machine's time. One half
// per system; the conversion of counter ticks is shared, so that it is tested everywhere.

#include <cstdint>

namespace velanto {

// Milliseconds from an unspecified start (the system's boot, usually), with sub-millisecond
// digits. Any thread.
double steady_ms();

// A counter reading in ms, for a counter whose tick lasts numer / denom nanoseconds
// (QueryPerformanceCounter: 1e9 / its frequency; mach_absolute_time: its timebase). Exact in
// whole denominators, without overflow for any reading a running system reaches.
double ticks_to_ms(std::uint64_t ticks, std::uint32_t numer, std::uint64_t denom);

}  // namespace velanto
