#pragma once
// Percentiles and table rows shared by the timing programs; they print, never judge.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
    std::printf("%-44s %6s %12s %12s %12s\n", "measurement", "n", (std::string("p50 ") + unit).c_str(),
                (std::string("p99 ") + unit).c_str(), (std::string("max ") + unit).c_str());
}

inline void print_row(const char* name, const std::vector<double>& values, int decimals) {
    std::printf("%-44s %6zu %12.*f %12.*f %12.*f\n", name, values.size(), decimals,
                percentile(values, 50), decimals, percentile(values, 99), decimals, maximum(values));
}

// How many values exceed a bound: the tail that p99 alone hides or exaggerates.
inline std::size_t count_above(const std::vector<double>& values, double bound) {
    return static_cast<std::size_t>(
        std::count_if(values.begin(), values.end(), [bound](double v) { return v > bound; }));
}

// The command line every timing program takes: an optional count and "--json".
struct Args {
    int count;
    bool json = false;
    bool boost = true;  // --no-boost: the final stretch runs at normal priority
};

inline Args parse_args(int argc, char** argv, int default_count) {
    Args args{default_count};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0)
            args.json = true;
        else if (std::strcmp(argv[i], "--no-boost") == 0)
            args.boost = false;
        else
            args.count = std::max(1, std::atoi(argv[i]));
    }
    return args;
}

// The rows of a table, kept for the machine-readable summary printed after it with --json:
// one line {"bench": ..., "rows": [{"name", "unit", "n", "p50", "p99", "max"}, ...]}.
class Summary {
public:
    explicit Summary(const char* bench) : bench_(bench) {}

    void add(const char* name, const char* unit, const std::vector<double>& values) {
        rows_.push_back({{"name", name},
                         {"unit", unit},
                         {"n", values.size()},
                         {"p50", percentile(values, 50)},
                         {"p99", percentile(values, 99)},
                         {"max", maximum(values)}});
    }
    void note(const char* key, nlohmann::ordered_json value) { extra_[key] = std::move(value); }

    void print() const {
        nlohmann::ordered_json out{{"bench", bench_}, {"rows", rows_}};
        for (auto& [k, v] : extra_.items()) out[k] = v;
        std::printf("%s\n", out.dump().c_str());
    }

private:
    std::string bench_;
    nlohmann::ordered_json rows_ = nlohmann::ordered_json::array();
    nlohmann::ordered_json extra_ = nlohmann::ordered_json::object();
};

}  // namespace velanto::bench
