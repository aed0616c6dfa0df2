#pragma once
// NTP-like estimate of the offset between the server's clock and ours: the sample with the
// lowest round trip among the recent ones wins. Beside it, a line through the recent rounds
// (clockline.h) follows a drift between the clocks; moments are converted with that line.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/clock/clockline.h"
#include "agent/clock/timeutil.h"
#include "agent/json/json.h"

namespace velanto {

inline constexpr double SAMPLE_MAX_AGE_MS = 600000;  // younger samples are fresh
inline constexpr std::size_t SAMPLE_KEEP_MAX = 200;  // on overflow cut to half of it

struct Sample {
    double offset;    // server clock minus local clock, ms
    double rtt;       // round trip, ms
    double taken_at;  // local now_ms() when the answer was handled
};

// All methods are thread-safe (one lock of its own); the engine thread feeds it, the UI thread
// reads it when it builds an immediate heartbeat.
class ClockSync {
public:
    using Clock = std::function<double()>;
    explicit ClockSync(Clock now = now_ms, ClockLine::Params line_params = {});

    // Requests made after this call form one round, whose lowest round trip is one point of
    // the line. Requests before the first call belong to round 0.
    void start_round();
    Json make_request();                                 // next "clock.sync_req"
    std::optional<Sample> handle_response(const Json& msg);  // absent when unusable
    std::optional<Sample> best() const;
    std::optional<double> offset_ms() const;
    std::optional<double> rtt_ms() const;
    std::string quality() const;
    // The offset line, absent without samples; offset_at is the offset at a local moment.
    std::optional<OffsetLine> line() const;
    std::optional<double> offset_at(double local_ms) const;
    // Whether more answers would hardly move the line (ClockLine::slack_ms).
    bool tight() const;
    // Quality, best sample and line read under one lock, so a report never mixes two states.
    struct Estimate {
        std::string quality;
        std::optional<Sample> best;
        std::optional<OffsetLine> line;
    };
    Estimate estimate() const;
    void reset();
    std::vector<Sample> samples() const;
    std::size_t sample_count() const;
    void set_line_params(ClockLine::Params params);  // tests shorten the line's spans

private:
    std::vector<Sample> fresh_samples_locked() const;
    std::optional<Sample> best_locked() const;
    void prune_locked();

    Clock now_;
    mutable std::mutex mutex_;
    std::vector<Sample> samples_;
    long long seq_ = 0;
    long long round_ = 0;
    struct Pending {
        double t0;
        long long round;
    };
    std::map<long long, Pending> pending_;  // by request id
    ClockLine line_;
};

}  // namespace velanto
