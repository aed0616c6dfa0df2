/*
 * Holds the candidate lines as a convex polygon and cuts it down one bound at a time. The
 * constructor starts from a rectangle of levels and rates, clip slices off what breaks a bound,
 * and rate_range and levels_at_rate measure what is left. Once empty, the region stays empty.
 */
#include "agent/clock/lineregion.h"

#include <algorithm>
#include <cmath>

namespace velanto {

LineRegion::LineRegion(double anchor_ms, double level_ms, double level_span_ms, double rate_max_ppm)
    : anchor_(anchor_ms),
      level_(level_ms),
      corners_{{-level_span_ms, -rate_max_ppm},
               {level_span_ms, -rate_max_ppm},
               {level_span_ms, rate_max_ppm},
               {-level_span_ms, rate_max_ppm}} {}

// Clips the polygon to sign * offset(at_ms) <= sign * bound_ms (one edge of a convex polygon
// against a half-plane).
void LineRegion::clip(double at_ms, double bound_ms, double sign) {
    if (corners_.empty()) return;
    // The shift in offset that 1 ppm causes by at_ms: 0.1 ms at 100000 ms after the anchor,
    // negative before it.
    const double per_ppm = 1e-6 * (at_ms - anchor_);
    // A sign of -1 negates both sides, so a lower bound is handled as an upper one.
    const double limit = sign * (bound_ms - level_);
    auto excess = [&](const std::pair<double, double>& c) {
        return sign * (c.first + per_ppm * c.second) - limit;
    };
    std::vector<std::pair<double, double>> kept;
    kept.reserve(corners_.size() + 1);
    for (std::size_t i = 0; i < corners_.size(); ++i) {
        const auto& a = corners_[i];
        const auto& b = corners_[(i + 1) % corners_.size()];
        const double ea = excess(a), eb = excess(b);
        if (ea <= 0) kept.push_back(a);
        // The strict tests leave out a corner exactly on the bound, which the line above has
        // already kept.
        if ((ea < 0 && eb > 0) || (ea > 0 && eb < 0)) {
            // Excesses of -1 and 3 give 0.25: the edge crosses the bound a quarter of the way from
            // a to b.
            const double f = ea / (ea - eb);
            kept.push_back({a.first + f * (b.first - a.first), a.second + f * (b.second - a.second)});
        }
    }
    corners_ = std::move(kept);
}

std::pair<double, double> LineRegion::rate_range() const {
    double lo = corners_.front().second, hi = lo;
    for (const auto& c : corners_) {
        lo = std::min(lo, c.second);
        hi = std::max(hi, c.second);
    }
    return {lo, hi};
}

std::pair<double, double> LineRegion::levels_at_rate(double rate_ppm) const {
    // Where the polygon's edges (and corners) cross that rate.
    double lo = INFINITY, hi = -INFINITY;
    for (std::size_t i = 0; i < corners_.size(); ++i) {
        const auto& a = corners_[i];
        const auto& b = corners_[(i + 1) % corners_.size()];
        // Both ends lie strictly on the same side of the rate, so this edge cannot cross it.
        if ((a.second - rate_ppm) * (b.second - rate_ppm) > 0) continue;
        // From (0, -10) to (4, 10) at rate 5, f is 0.75 and the level 3. An edge lying along the
        // rate would divide by zero; both its ends count instead.
        const double f = a.second == b.second ? 0 : (rate_ppm - a.second) / (b.second - a.second);
        const double level = a.first + f * (b.first - a.first);
        lo = std::min({lo, level, a.second == b.second ? b.first : level});
        hi = std::max({hi, level, a.second == b.second ? b.first : level});
    }
    return {level_ + lo, level_ + hi};
}

}  // namespace velanto
