#include "agent/clock/timeutil.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "agent/clock/steady_clock.h"

namespace velanto {

double now_ms() {
    // Read back to back once: the wall clock's reading then is the base of every later one.
    static const double wall_minus_steady = [] {
        const auto wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        return static_cast<double>(wall_ns) / 1e6 - steady_ms();
    }();
    return wall_minus_steady + steady_ms();
}

double round1(double value) {
    if (!std::isfinite(value)) return value;
    // to_chars with a precision rounds the exact binary value, ties to even.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
    double out = 0;
    std::from_chars(buf, res.ptr, out);
    return out;
}

std::int64_t round_int(double value) {
    if (!std::isfinite(value)) return 0;
    // nearbyint in the default rounding mode is exactly ties-to-even; the clamp keeps absurd
    // server times from overflowing the cast.
    constexpr double LIMIT = 9.2e18;
    return static_cast<std::int64_t>(std::nearbyint(std::clamp(value, -LIMIT, LIMIT)));
}

}  // namespace velanto
