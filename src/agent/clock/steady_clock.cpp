/*
 * Adds one process-wide offset, zero until a suspend is simulated, to both system readings, so the
 * steady and asleep clocks jump by the same amount.
 */
#include "agent/clock/steady_clock.h"

#include <atomic>

namespace velanto {

namespace {

std::atomic<double> simulated_sleep_ms{0};

}  // namespace

double steady_ms() { return system_steady_ms() + simulated_sleep_ms.load(std::memory_order_relaxed); }

double asleep_ms() { return system_asleep_ms() + simulated_sleep_ms.load(std::memory_order_relaxed); }

void simulate_suspend(double ms) { simulated_sleep_ms.fetch_add(ms, std::memory_order_relaxed); }

double ticks_to_ms(std::uint64_t ticks, std::uint32_t numer, std::uint64_t denom) {
    // Whole denominators first: ticks * numer alone overflows after days of uptime.
    const std::uint64_t whole = ticks / denom;
    // With 125/3, 10 ticks split into whole 3 and rest 1: 375 + 41.67 = 416.67 ns.
    const std::uint64_t rest = ticks % denom;
    const double rest_ns = static_cast<double>(rest) * numer / static_cast<double>(denom);
    return (static_cast<double>(whole) * numer + rest_ns) / 1e6;
}

}  // namespace velanto
