#pragma once
// The offset between the server's clock and ours as a line in local time, so that two clocks
// running at different rates are followed instead of frozen at one sample. Each answer bounds
// the offset at its time to its offset ± half its round trip, however the delay was split
// between the two ways; the line is chosen among those that keep within the bounds of every
// recent answer (lineregion.h). Delay on one way loosens only that way's bounds, so the prompt
// answers decide and a jittery way cannot tilt the line.

#include <cmath>
#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace velanto {

struct Sample;

inline constexpr double LINE_WINDOW_MS = 600000;  // points this far behind the newest drop out
inline constexpr double RATE_MIN_SPAN_MS = 10000;  // a rate is measured on points this far apart
inline constexpr double RATE_MAX_PPM = 500;        // quartz clocks drift tens of ppm, never 1 %
// An answer with a round trip over twice the lowest plus this slack is too slow to show a step.
inline constexpr double OUTLIER_RTT_SLACK_MS = 1.0;
// An answer with an ordinary round trip further than this (plus half its round trip plus the
// largest drift since the newest point) from the line shows that the server's clock was set.
inline constexpr double STEP_MIN_MS = 5;
inline constexpr std::size_t LINE_POINTS_MAX = 64;
// Added to each answer's bounds: timestamps of two processes on one machine can disagree by this.
inline constexpr double STAMP_NOISE_MS = 0.01;
// A server that stamps its answers in whole ms reads up to 1 ms low when it cuts the fraction
// off, up to 0.5 ms either way when it rounds: its answers' bounds widen by that much.
inline constexpr double WHOLE_STAMP_LOW_MS = 1.0;
inline constexpr double WHOLE_STAMP_HIGH_MS = 0.5;
// The offset at the newest point is sought this far beyond that point's own bounds.
inline constexpr double LEVEL_SPAN_MS = 10;
// The level comes from this many answers nearest the line on each way: their spacing tells how
// far the nearest still lies from where the way's least delay would put it.
inline constexpr std::size_t NEAR_ANSWERS = 8;
inline constexpr std::size_t LINE_ANSWERS_MAX = 1024;
// The estimate is tight once more answers would move its level by less than this (ms); until
// then the engine asks more often.
inline constexpr double TIGHT_SLACK_MS = 0.03;

// offset(t) = offset_ms + rate_ppm * 1e-6 * (t - anchor_ms), all local ms.
struct OffsetLine {
    double anchor_ms = 0;
    double offset_ms = 0;
    // Absent while the points span too little time to measure a rate and the answers show none.
    std::optional<double> rate_ppm;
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
    // Absent until the first answer.
    const std::optional<OffsetLine>& line() const { return line_; }
    // How far more answers would still move the level, by the spacing of the answers nearest
    // the line on each way (ms); infinite until each way has two.
    double slack_ms() const { return slack_ms_; }
    void clear();
    void set_params(Params params);

private:
    // One round: its answer with the lowest round trip, the tightest bounds its answers put on
    // the offset (the lowest upper bound offset + rtt / 2 and the highest lower bound, each at
    // its answer's time) and their means over all its answers.
    struct Point {
        long long round;
        double taken_at, offset, rtt;
        double hi_at, hi, lo_at, lo;
        double count, at_mean, hi_mean, lo_mean;
        static Point of(const Sample& s, long long round);
        void add(const Sample& s);
    };
    // One answer's bounds on the offset at its time.
    struct Bound {
        long long round;
        double at, hi, lo;
    };
    bool is_outlier(double rtt) const;
    static double measured_rate(std::span<const Point> points);
    void refit();
    // The level at the anchor and its slack, from the answers of `rounds` at this rate, kept
    // within [lo, hi].
    std::pair<double, double> level_at(double anchor, double rate_ppm, double lo, double hi,
                                       std::span<const Point> rounds) const;

    Params params_;
    std::vector<Point> points_;  // in the order taken; one per round
    std::deque<Bound> answers_;  // every answer of the points' rounds, in the order taken
    std::optional<OffsetLine> line_;
    double slack_ms_ = INFINITY;
    bool whole_stamps_ = true;  // every answer so far stamped in whole ms
};

}  // namespace velanto
