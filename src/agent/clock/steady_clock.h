#pragma once
// The system's steady clock: it never steps and is not slewed by a time service, so waits and
// the clock estimate measured on it stay true when someone sets the machine's time. It keeps
// counting while the machine sleeps: a command that was waiting across a suspend fires late and
// says so, instead of firing as long after its moment as the machine slept and calling that on
// time. One half per system; the conversion of counter ticks is shared, so that it is tested
// everywhere.

#include <cstdint>

namespace velanto {

// Milliseconds from an unspecified start (the system's boot, usually), with sub-millisecond
// digits, suspends included. Any thread.
double steady_ms();

// How long the machine has been suspended since it started, in ms, as far as the system keeps
// count: it grows only across a suspend (Windows counts in its timer ticks of ~16 ms). Any thread.
double asleep_ms();

// Tests: the machine slept `ms` just now. steady_ms() and asleep_ms() both move on by it at
// once, as they do when the system resumes; waits notice it as they notice a real suspend.
void simulate_suspend(double ms);

// A counter reading in ms, for a counter whose tick lasts numer / denom nanoseconds
// (QueryPerformanceCounter: 1e9 / its frequency; mach_continuous_time: its timebase). Exact in
// whole denominators, without overflow for any reading a running system reaches.
double ticks_to_ms(std::uint64_t ticks, std::uint32_t numer, std::uint64_t denom);

// Each system's half.
double system_steady_ms();
double system_asleep_ms();

}  // namespace velanto
