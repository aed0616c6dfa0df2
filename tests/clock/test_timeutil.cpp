/*
 * Checks the rounding helpers on values where a careless method goes wrong, and the time base:
 * counter ticks turned into milliseconds, and now_ms() as a wall time that does not step back
 * between readings.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "agent/clock/steady_clock.h"
#include "agent/clock/timeutil.h"

using namespace velanto;

TEST(TimeUtil, RoundsToOneDecimalTiesToEvenOnTheExactDouble) {
    // The double's exact value decides: 0.25 is a true tie and goes to the even 0.2, while 0.35
    // lies just below the tie and gives 0.3. Multiplying by ten first would turn it into exactly
    // 3.5 and round to 0.4.
    struct Case { double in; double out; } cases[] = {
        {0.25, 0.2}, {0.35, 0.3} /* held slightly below */, {0.15, 0.1}, {-0.25, -0.2},
        {12.34, 12.3}, {12.36, 12.4}, {-7.05, -7.0} /* held above -7.05 */, {3000.0, 3000.0},
    };
    for (auto c : cases) EXPECT_EQ(round1(c.in), c.out) << c.in;
}

TEST(TimeUtil, RoundsToIntegerTiesToEven) {
    struct Case { double in; long long out; } cases[] = {
        {2.5, 2}, {3.5, 4}, {-2.5, -2}, {2.4999, 2}, {1700000000123.5, 1700000000124},
    };
    for (auto c : cases) EXPECT_EQ(round_int(c.in), c.out) << c.in;
}

TEST(TimeBase, CounterTicksBecomeMillisecondsWithoutOverflow) {
    // Nanoseconds are ticks * numer / denom: 24,000,000 * 125 / 3 is 10^9 ns, or 1000 ms.
    struct Case {
        std::uint64_t ticks;
        std::uint32_t numer;
        std::uint64_t denom;
        double ms;
    } cases[] = {
        {10'000'000, 1'000'000'000u, 10'000'000, 1000.0},  // a 10 MHz performance counter
        {24'000'000, 125, 3, 1000.0},                      // Apple silicon's 24 MHz timebase
        {3, 125, 3, 125e-6},
        {123'456'789, 1, 1, 123.456789},                   // a nanosecond counter
        // ticks * 1e9 would overflow long before: 14 623 years of a 10 MHz counter.
        {std::uint64_t{1} << 62, 1'000'000'000u, 10'000'000, 461168601842738.7904},
    };
    for (const Case c : cases) EXPECT_DOUBLE_EQ(ticks_to_ms(c.ticks, c.numer, c.denom), c.ms) << c.ticks;
}

TEST(TimeBase, ReadsAsTheWallClockAndNeverGoesBack) {
    const double wall = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
    double last = now_ms();
    EXPECT_NEAR(last, wall, 1000);
    for (int i = 0; i < 100000; ++i) {
        const double now = now_ms();
        ASSERT_GE(now, last);
        last = now;
    }
}
