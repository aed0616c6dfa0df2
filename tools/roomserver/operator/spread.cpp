/*
 * Measures how far apart agents fired one command, then ranks those spreads over many commands,
 * leaving out commands that have none.
 */
#include "roomserver/operator/spread.h"

#include <algorithm>
#include <cmath>

namespace velanto::roomserver {

namespace {

// Needs a sorted, non-empty list, since size() - 1 would wrap at zero. For 2, 5, 9, 30 the p50
// rank is 2, giving 5, and p99 rounds 3.96 up to 4, giving 30.
double nearest_rank(const std::vector<double>& sorted, double p) {
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

}  // namespace

std::optional<double> fired_spread(const RoomServer::CommandRecord& command) {
    std::optional<double> low, high;
    int fired = 0;
    for (const auto& r : command.receipts) {
        if (!r.fired_at || !std::isfinite(*r.fired_at)) continue;
        ++fired;
        low = std::min(low.value_or(*r.fired_at), *r.fired_at);
        high = std::max(high.value_or(*r.fired_at), *r.fired_at);
    }
    // One time alone would give 0 and pass for perfect agreement.
    if (fired < 2) return std::nullopt;
    return *high - *low;
}

SpreadSummary spread_summary(const std::vector<RoomServer::CommandRecord>& commands) {
    std::vector<double> spreads;
    for (const auto& c : commands)
        if (const auto s = fired_spread(c)) spreads.push_back(*s);
    SpreadSummary summary;
    summary.commands = static_cast<int>(spreads.size());
    if (spreads.empty()) return summary;
    std::sort(spreads.begin(), spreads.end());
    summary.p50_ms = nearest_rank(spreads, 50);
    summary.p99_ms = nearest_rank(spreads, 99);
    return summary;
}

}  // namespace velanto::roomserver
