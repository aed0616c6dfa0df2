#include <gtest/gtest.h>

#include "agent/clock/timeutil.h"

using namespace velanto;

TEST(TimeUtil, RoundsToOneDecimalTiesToEvenOnTheExactDouble) {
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
