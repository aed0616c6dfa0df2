#pragma once
// The offset between the server's clock and ours as a line in local time, so that two clocks
// running at different rates are followed instead of frozen at one sample. Each round of clock
// requests gives one point, its answer with the lowest round trip (within a round of a few
// hundred ms the clocks move apart by microseconds at most). A weighted least-squares fit
// through the recent points gives the rate; the offset's level comes from the lowest-delay
// points, each carried to the newest along the rate.

#include <cstddef>
#include <optional>
#include <vector>

namespace velanto {

struct Sample;

inline constexpr double LINE_WINDOW_MS = 300000;  // points this far behind the newest drop out
inline constexpr double RATE_MIN_SPAN_MS = 10000;  // a rate needs points at least this far apart
inline constexpr double RATE_MAX_PPM = 500;        // quartz clocks drift tens of ppm, never 1 %
// A point whose round trip exceeds twice the lowest plus this slack is an outlier: it never
// enters the fit.
inline constexpr double OUTLIER_RTT_SLACK_MS = 1.0;
// How far a point's offset can be off: this floor (the noise of timestamps and event loops on a
// busy machine) plus half its round trip above the lowest; weights fall with its fourth power.
inline constexpr double RTT_WEIGHT_FLOOR_MS = 0.2;
// An answer with an ordinary round trip further than this (plus half its round trip plus the
// largest drift since the newest point) from the line shows that the server's clock was set.
inline constexpr double STEP_MIN_MS = 5;
// Before a rate is known, an older point may be off by this drift since it was taken.
inline constexpr double DRIFT_ASSUMED_PPM = 100;
inline constexpr std::size_t LINE_POINTS_MAX = 64;

// offset(t) = offset_ms + rate_ppm * 1e-6 * (t - anchor_ms), all local ms.
struct OffsetLine {
    double anchor_ms = 0;
    double offset_ms = 0;
    std::optional<double> rate_ppm;  // absent until the points span enough time
    double at(double local_ms) const;
};

struct ClockLineParams {
    double window_ms = LINE_WINDOW_MS;
    double rate_min_span_ms = RATE_MIN_SPAN_MS;
};

// Not thread-safe: ClockSync guards it with its lock.
class ClockLine {
public:
    using Params = ClockLineParams;
    explicit ClockLine(Params params = {}) : params_(params) {}

    // One usable answer of round `round`. True when it showed a step of the server's clock:
    // the line then restarts from this answer alone.
    bool add(const Sample& sample, long long round);
    // Absent until the first answer. Without a rate it is the newest trusted point's offset.
    const std::optional<OffsetLine>& line() const { return line_; }
    void clear();
    void set_params(Params params);

private:
    struct Point {
        double taken_at, offset, rtt;
        long long round;
    };
    static double fit_weight(double bound_ms);
    bool is_outlier(double rtt) const;
    void refit();

    Params params_;
    std::vector<Point> points_;  // in the order taken; one per round
    std::optional<OffsetLine> line_;
};

}  // namespace velanto
