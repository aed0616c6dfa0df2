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
        // trip) and the largest drift since the newest point.
        const double since = std::abs(s.taken_at - points_.back().taken_at);
        const double allowed = STEP_MIN_MS + s.rtt / 2 + RATE_MAX_PPM * 1e-6 * since;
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
    const Point& newest = kept.back();
    const double span = newest.taken_at - kept.front().taken_at;
    if (kept.size() < 2 || span <= 0 || span < params_.rate_min_span_ms) {
        line_ = OffsetLine{newest.taken_at, newest.offset, std::nullopt};
        return;
    }

    double lowest = kept.front().rtt;
    for (const auto& p : kept) lowest = std::min(lowest, p.rtt);
    // Times relative to the first point keep the sums exact at epoch-sized values.
    const double t0 = kept.front().taken_at;
    double sw = 0, st = 0, so = 0;
    for (const auto& p : kept) {
        const double excess = RTT_WEIGHT_FLOOR_MS + (p.rtt - lowest);
        const double w = 1 / (excess * excess);
        sw += w;
        st += w * (p.taken_at - t0);
        so += w * p.offset;
    }
    const double mt = st / sw, mo = so / sw;
    double stt = 0, sto = 0;
    for (const auto& p : kept) {
        const double excess = RTT_WEIGHT_FLOOR_MS + (p.rtt - lowest);
        const double w = 1 / (excess * excess);
        const double dt = p.taken_at - t0 - mt;
        stt += w * dt * dt;
        sto += w * dt * (p.offset - mo);
    }
    // The weighted centre lies on the best line of any slope, so a bounded slope keeps it.
    const double rate_ppm = std::clamp(sto / stt * 1e6, -RATE_MAX_PPM, RATE_MAX_PPM);
    line_ = OffsetLine{t0 + mt, mo, rate_ppm};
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
