#include "agent/clock/clockline.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "agent/clock/clocksync.h"
#include "agent/clock/lineregion.h"

namespace velanto {

double OffsetLine::at(double local_ms) const {
    return offset_ms + rate_ppm.value_or(0) * 1e-6 * (local_ms - anchor_ms);
}

bool ClockLine::add(const Sample& s, long long round) {
    // The server's stamp, as far as the arithmetic of the sample keeps it (about 1 µs).
    const double stamp = s.offset + s.taken_at - s.rtt / 2;
    whole_stamps_ = whole_stamps_ && std::abs(stamp - std::round(stamp)) < 0.002;
    bool step = false;
    if (line_ && !is_outlier(s.rtt)) {
        // How far an honest answer can stray: timestamp noise, asymmetric paths (half the round
        // trip) and the largest drift since the line's anchor, its newest point. The line is as
        // uncertain as its most prompt point: one delayed answer alone is no measure for the next.
        const double since = std::abs(s.taken_at - line_->anchor_ms);
        double line_rtt = points_.front().rtt;
        for (const auto& p : points_) line_rtt = std::min(line_rtt, p.rtt);
        const double allowed = STEP_MIN_MS + (s.rtt + line_rtt) / 2 + RATE_MAX_PPM * 1e-6 * since;
        if (std::abs(s.offset - line_->at(s.taken_at)) > allowed) {
            // Bounds from before a reset clock say nothing about it now.
            points_.clear();
            answers_.clear();
            step = true;
        }
    }
    if (!points_.empty() && points_.back().round == round)
        points_.back().add(s);
    else
        points_.push_back(Point::of(s, round));
    answers_.push_back({round, s.taken_at, s.offset + s.rtt / 2, s.offset - s.rtt / 2});
    const double newest = points_.back().taken_at;
    std::erase_if(points_, [&](const Point& p) { return p.taken_at < newest - params_.window_ms; });
    while (!answers_.empty() &&
           (answers_.front().at < newest - params_.window_ms || answers_.size() > LINE_ANSWERS_MAX))
        answers_.pop_front();
    if (points_.size() > LINE_POINTS_MAX)
        points_.erase(points_.begin(), points_.end() - LINE_POINTS_MAX);
    refit();
    return step;
}

ClockLine::Point ClockLine::Point::of(const Sample& s, long long round) {
    const double hi = s.offset + s.rtt / 2, lo = s.offset - s.rtt / 2;
    return {round, s.taken_at, s.offset, s.rtt, s.taken_at, hi, s.taken_at, lo, 1, s.taken_at, hi, lo};
}

void ClockLine::Point::add(const Sample& s) {
    if (s.rtt < rtt) std::tie(taken_at, offset, rtt) = std::tuple(s.taken_at, s.offset, s.rtt);
    const double h = s.offset + s.rtt / 2, l = s.offset - s.rtt / 2;
    if (h < hi) std::tie(hi_at, hi) = std::tuple(s.taken_at, h);
    if (l > lo) std::tie(lo_at, lo) = std::tuple(s.taken_at, l);
    ++count;
    at_mean += (s.taken_at - at_mean) / count;
    hi_mean += (h - hi_mean) / count;
    lo_mean += (l - lo_mean) / count;
}

bool ClockLine::is_outlier(double rtt) const {
    double lowest = rtt;
    for (const auto& p : points_) lowest = std::min(lowest, p.rtt);
    return rtt > 2 * lowest + OUTLIER_RTT_SLACK_MS;
}

namespace {

struct Hugging {
    double rate_ppm;   // slope of the line
    double spread_ms;  // the points' mean height above it
};

// The line below all points (t, y) that is highest at their mean time, as the tightest bounds
// of one way allow: an edge of their lower convex hull. Delays on that way only lift points
// above it, so its slope follows the clocks' rate however large they are, as long as some
// answers on that way are prompt.
Hugging hugging_line(std::vector<std::pair<double, double>> pts) {
    std::sort(pts.begin(), pts.end());
    auto cross = [](const auto& o, const auto& a, const auto& b) {
        return (a.first - o.first) * (b.second - o.second) - (a.second - o.second) * (b.first - o.first);
    };
    std::vector<std::pair<double, double>> hull;
    for (const auto& p : pts) {
        while (hull.size() >= 2 && cross(hull[hull.size() - 2], hull.back(), p) <= 0) hull.pop_back();
        hull.push_back(p);
    }
    double mean_t = 0;
    for (const auto& p : pts) mean_t += p.first / pts.size();
    std::size_t k = 0;
    while (k + 2 < hull.size() && hull[k + 1].first < mean_t) ++k;
    const auto& a = hull[k];
    const auto& b = hull[std::min(k + 1, hull.size() - 1)];
    const double slope = b.first > a.first ? (b.second - a.second) / (b.first - a.first) : 0;
    double spread = 0;
    for (const auto& p : pts) spread += (p.second - a.second - slope * (p.first - a.first)) / pts.size();
    return {slope * 1e6, spread};
}

}  // namespace

// The rate from the tightest bounds of each way, each weighted by how closely its bounds keep
// to their line: a jittery way gives a loose fence, a quiet one a rate to a fraction of a ppm.
double ClockLine::measured_rate(std::span<const Point> points) {
    std::vector<std::pair<double, double>> up, down;
    const Point& newest = points.back();
    for (const auto& p : points) {
        up.push_back({p.hi_at - newest.taken_at, p.hi - newest.offset});
        down.push_back({p.lo_at - newest.taken_at, newest.offset - p.lo});
    }
    const Hugging u = hugging_line(up), d = hugging_line(down);
    const double floor = STAMP_NOISE_MS * STAMP_NOISE_MS;
    const double wu = 1 / (u.spread_ms * u.spread_ms + floor), wd = 1 / (d.spread_ms * d.spread_ms + floor);
    return (wu * u.rate_ppm - wd * d.rate_ppm) / (wu + wd);
}

void ClockLine::refit() {
    slack_ms_ = INFINITY;
    if (points_.empty()) {
        line_.reset();
        return;
    }
    // The lines that the newest points all allow, going back while older points agree: a clock
    // whose rate has changed, or one set by less than a step shows, leaves the older ones out.
    const Point& newest = points_.back();
    const double anchor = newest.taken_at;
    LineRegion region(anchor, newest.offset, newest.rtt + LEVEL_SPAN_MS, RATE_MAX_PPM);
    auto first = points_.end();
    while (first != points_.begin()) {
        const Point& p = *(first - 1);
        LineRegion narrower = region;
        narrower.keep_below(p.hi_at, p.hi + STAMP_NOISE_MS + (whole_stamps_ ? WHOLE_STAMP_LOW_MS : 0));
        narrower.keep_above(p.lo_at, p.lo - STAMP_NOISE_MS - (whole_stamps_ ? WHOLE_STAMP_HIGH_MS : 0));
        if (narrower.empty()) break;
        region = std::move(narrower);
        --first;
    }
    if (first == points_.end()) {  // the newest round's own answers disagree: its best answer alone
        line_ = OffsetLine{anchor, newest.offset, std::nullopt};
        return;
    }
    const std::span<const Point> agreeing(first, points_.end());
    const double span = anchor - agreeing.front().taken_at;
    const bool rated = span > 0 && span >= params_.rate_min_span_ms;
    // Without points far enough apart: the smallest drift the answers allow.
    const auto [rate_lo, rate_hi] = region.rate_range();
    const double rate_ppm = std::clamp(rated ? measured_rate(agreeing) : 0.0, rate_lo, rate_hi);

    const auto [lo, hi] = region.levels_at_rate(rate_ppm);
    const auto [level, slack] = level_at(anchor, rate_ppm, lo, hi, agreeing);
    slack_ms_ = slack;
    line_ = OffsetLine{anchor, level, rated || rate_ppm != 0 ? std::optional(rate_ppm) : std::nullopt};
}

// The offsets allowed at that rate lie between `lo` and `hi`; each edge lies off the truth by
// the least extra delay on its way among the answers. Each way's answers nearest its edge tell
// how much of that more answers would still shave: with delays that scatter from a floor, the
// k nearest lie about (k - 1) such steps past the nearest. Only the near ones count, so a way's
// slow answers (a busy machine, a burst held up together) say nothing about its floor.
std::pair<double, double> ClockLine::level_at(double anchor, double rate_ppm, double lo, double hi,
                                              std::span<const Point> rounds) const {
    std::vector<double> up, down;  // each answer's bound past its edge
    for (const auto& b : answers_) {
        if (std::none_of(rounds.begin(), rounds.end(), [&](const Point& p) { return p.round == b.round; }))
            continue;
        const double drift = rate_ppm * 1e-6 * (b.at - anchor);
        up.push_back(b.hi - drift - hi);
        down.push_back(lo - b.lo + drift);
    }
    const std::size_t k = std::min(NEAR_ANSWERS, up.size() / 2);
    if (k < 2) return {(lo + hi) / 2, INFINITY};
    auto step = [k](std::vector<double>& past) {
        std::partial_sort(past.begin(), past.begin() + static_cast<std::ptrdiff_t>(k), past.end());
        return (past[k - 1] - past[0]) / static_cast<double>(k - 1);
    };
    const double up_step = step(up), down_step = step(down);
    const double level = std::clamp((lo + hi) / 2 + (down_step - up_step) / 2, lo, hi);
    return {level, (up_step + down_step) / 2};
}

void ClockLine::clear() {
    answers_.clear();
    points_.clear();
    line_.reset();
    whole_stamps_ = true;
}

void ClockLine::set_params(Params params) {
    params_ = params;
    refit();
}

}  // namespace velanto
