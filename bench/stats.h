#pragma once
// Percentiles and table rows shared by the timing programs; they print, never judge.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace velanto::bench {

// Nearest-rank percentile of an unsorted copy; 0 for an empty set.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * values.size()));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

inline double maximum(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

inline void print_header(const char* unit) {
    std::printf("%-34s %6s %12s %12s %12s\n", "measurement", "n", (std::string("p50 ") + unit).c_str(),
                (std::string("p99 ") + unit).c_str(), (std::string("max ") + unit).c_str());
}

inline void print_row(const char* name, const std::vector<double>& values, int decimals) {
    std::printf("%-34s %6zu %12.*f %12.*f %12.*f\n", name, values.size(), decimals,
                percentile(values, 50), decimals, percentile(values, 99), decimals, maximum(values));
}

// How many values exceed a bound: the tail that p99 alone hides or exaggerates.
inline std::size_t count_above(const std::vector<double>& values, double bound) {
    return static_cast<std::size_t>(
        std::count_if(values.begin(), values.end(), [bound](double v) { return v > bound; }));
}

}  // namespace velanto::bench
