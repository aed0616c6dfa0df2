#include "agent/clock/clockline.h"

#include <algorithm>
#include <cmath>

#include "agent/clock/clocksync.h"

namespace velanto {

double OffsetLine::at(double local_ms) const {
    return offset_ms + rate_ppm.value_or(0) * 1e-6 * (local_ms - anchor_ms);
}

bool ClockLine::add(const Sample& s, long long round) {
    bool step = false;
    if (line_ && !is_outlier(s.rtt)) {
        // How far an honest answer can stray: timestamp noise, asymmetric paths (half the round
        // trip) and the largest drift since the line's anchor, its newest trusted point (newer
        // points may be outliers that the line never followed).
        // The line is as uncertain as its most prompt point: one delayed answer alone is no
        // measure for the next.
        const double since = std::abs(s.taken_at - line_->anchor_ms);
        double line_rtt = points_.front().rtt;
        for (const auto& p : points_) line_rtt = std::min(line_rtt, p.rtt);
        const double allowed = STEP_MIN_MS + (s.rtt + line_rtt) / 2 + RATE_MAX_PPM * 1e-6 * since;
        if (std::abs(s.offset - line_->at(s.taken_at)) > allowed) {
            // Averaging across a reset clock would be wrong on both sides of it.
            points_.clear();
            step = true;
        }
    }
    if (!points_.empty() && points_.back().round == round) {
        if (s.rtt < points_.back().rtt) points_.back() = {s.taken_at, s.offset, s.rtt, round};
    } else {
        points_.push_back({s.taken_at, s.offset, s.rtt, round});
    }
    const double newest = points_.back().taken_at;
    std::erase_if(points_, [&](const Point& p) { return p.taken_at < newest - params_.window_ms; });
    if (points_.size() > LINE_POINTS_MAX)
        points_.erase(points_.begin(), points_.end() - LINE_POINTS_MAX);
    refit();
    return step;
}

// Weights fall with the fourth power of a point's bound: a delayed point is wrong to one side,
// so averaging it in with a clean one only pulls the line away.
double ClockLine::fit_weight(double bound_ms) {
    return 1 / (bound_ms * bound_ms * bound_ms * bound_ms);
}

bool ClockLine::is_outlier(double rtt) const {
    double lowest = rtt;
    for (const auto& p : points_) lowest = std::min(lowest, p.rtt);
    return rtt > 2 * lowest + OUTLIER_RTT_SLACK_MS;
}

void ClockLine::refit() {
    std::vector<Point> kept;
    for (const auto& p : points_)
        if (!is_outlier(p.rtt)) kept.push_back(p);
    if (kept.empty()) {  // only when there are no points at all
        line_.reset();
        return;
    }
    double lowest = kept.front().rtt;
    for (const auto& p : kept) lowest = std::min(lowest, p.rtt);
    // How far a point's offset can be off: half its extra round trip (the delay may all lie on
    // one way), above the noise of timestamps and event loops.
    auto bound = [&](const Point& p) { return RTT_WEIGHT_FLOOR_MS + (p.rtt - lowest) / 2; };
    const double newest = kept.back().taken_at;
    const double span = newest - kept.front().taken_at;
    const bool rated = kept.size() >= 2 && span > 0 && span >= params_.rate_min_span_ms;

    // The rate: a least-squares line through the points, weighted by their bounds, and how far
    // the rate itself can be off given those bounds.
    double rate = 0;                                // ms per ms
    double rate_error = DRIFT_ASSUMED_PPM * 1e-6;  // before a rate: a drift it may have had
    if (rated) {
        // Times relative to the first point keep the sums exact at epoch-sized values.
        const double t0 = kept.front().taken_at;
        double sw = 0, st = 0, so = 0;
        for (const auto& p : kept) {
            const double w = fit_weight(bound(p));
            sw += w;
            st += w * (p.taken_at - t0);
            so += w * p.offset;
        }
        const double mt = st / sw, mo = so / sw;
        double stt = 0, sto = 0, spread = 0;
        for (const auto& p : kept) {
            const double w = fit_weight(bound(p));
            const double dt = p.taken_at - t0 - mt;
            stt += w * dt * dt;
            sto += w * dt * (p.offset - mo);
            spread += w * w * dt * dt * bound(p) * bound(p);
        }
        rate = std::clamp(sto / stt, -RATE_MAX_PPM * 1e-6, RATE_MAX_PPM * 1e-6);
        rate_error = std::sqrt(spread) / stt;
    }

    // The level: each point carried to the newest along the rate, weighted by how far it can be
    // off there: its own bound, and the rate's error since it was taken.
    double sw = 0, so = 0;
    for (const auto& p : kept) {
        const double age = newest - p.taken_at;
        const double b = bound(p) + rate_error * age;
        const double w = fit_weight(b);
        sw += w;
        so += w * (p.offset + rate * age);
    }
    line_ = OffsetLine{newest, so / sw, rated ? std::optional(rate * 1e6) : std::nullopt};
}

void ClockLine::clear() {
    points_.clear();
    line_.reset();
}

void ClockLine::set_params(Params params) {
    params_ = params;
    refit();
}

}  // namespace velanto
