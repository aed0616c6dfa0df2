#pragma once
// The lines offset(t) = level + rate_ppm * 1e-6 * (t - anchor) that stay within every answer's
// bounds. An answer with round trip r and offset θ taken at t proves that the offset at t lies
// in [θ - r/2, θ + r/2] however the delay was split between the two ways, so the lines
// consistent with all answers form a convex polygon in (level, rate). A delayed answer only
// gives wide bounds; the tightest answers on each side close the polygon.

#include <utility>
#include <vector>

namespace velanto {

class LineRegion {
public:
    // Lines through `level_ms` ± `level_span_ms` at `anchor_ms` whose rate is within
    // ±`rate_max_ppm`; keep_below and keep_above narrow them down.
    LineRegion(double anchor_ms, double level_ms, double level_span_ms, double rate_max_ppm);

    // Keeps the lines with offset(at_ms) <= hi_ms, or >= lo_ms.
    void keep_below(double at_ms, double hi_ms) { clip(at_ms, hi_ms, 1); }
    void keep_above(double at_ms, double lo_ms) { clip(at_ms, lo_ms, -1); }
    bool empty() const { return corners_.empty(); }
    // The lowest and highest rate among the kept lines, ppm; the region must not be empty.
    std::pair<double, double> rate_range() const;
    // The lowest and highest offset at the anchor among the kept lines of this rate, which must
    // lie within rate_range().
    std::pair<double, double> levels_at_rate(double rate_ppm) const;

private:
    void clip(double at_ms, double bound_ms, double sign);

    double anchor_, level_;
    // Corners (level - level_, rate_ppm), in order around the polygon. Levels are kept relative
    // to level_ so that epoch-sized offsets lose no precision.
    std::vector<std::pair<double, double>> corners_;
};

}  // namespace velanto
