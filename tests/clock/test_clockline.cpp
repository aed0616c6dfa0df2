// The offset line on explicit times: rounds of answers are made up from a known server clock.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "agent/clock/clockline.h"
#include "agent/clock/clocksync.h"

using namespace velanto;

namespace {

constexpr double JOIN_MS = 1.7e12;

// The server's clock against ours: offset(t) = base + ppm * 1e-6 * (t - JOIN_MS), with a
// jump of `step_ms` from `step_at` on.
struct TrueClock {
    double base_ms = 250;
    double ppm = 0;
    double step_at = INFINITY;
    double step_ms = 0;
    double offset(double t) const {
        return base_ms + ppm * 1e-6 * (t - JOIN_MS) + (t >= step_at ? step_ms : 0);
    }
};

// Feeds rounds as the engine sends them: 20 answers at the join, then bursts of 5 every 5 s for
// the first 30 s and every 30 s after. Each answer's round trip is 0.2 ms plus a random extra,
// and its offset is wrong by up to half that extra (the path's asymmetry).
class Feed {
public:
    explicit Feed(TrueClock truth, unsigned seed = 7, double back_jitter_ms = 0, bool whole_ms_stamps = false,
                  double out_jitter_ms = 0)
        : truth_(truth), rng_(seed), back_jitter_ms_(back_jitter_ms), whole_ms_stamps_(whole_ms_stamps),
          out_jitter_ms_(out_jitter_ms) {}

    ClockLine line;
    std::vector<bool> steps;  // what add() returned, in order

    // One round at local time t, answers `apart` ms apart; `extra_rtt` overrides the random
    // extra of every answer.
    void round(double t, int answers, std::optional<double> extra_rtt = std::nullopt, double apart = 50) {
        for (int i = 0; i < answers; ++i, t += apart) {
            const double extra = extra_rtt ? *extra_rtt : extra_dist_(rng_);
            const double skew = std::uniform_real_distribution<double>(-0.5, 0.5)(rng_) * extra;
            // A jittery network on the way back: the answer is late, its offset too low by half.
            const double late = back_jitter_ms_ > 0
                                    ? std::exponential_distribution<double>(1 / back_jitter_ms_)(rng_)
                                    : 0;
            // On the way out: stamped late, its offset too high by half.
            const double early = out_jitter_ms_ > 0
                                     ? std::exponential_distribution<double>(1 / out_jitter_ms_)(rng_)
                                     : 0;
            const double rtt = 0.2 + extra + late + early;
            double offset = truth_.offset(t) + skew - late / 2 + early / 2;
            if (whole_ms_stamps_) {  // the server stamps its answer in whole ms, cut down
                const double stamp = offset + t - rtt / 2;
                offset -= stamp - std::floor(stamp);
            }
            steps.push_back(line.add(Sample{offset, rtt, t}, round_));
        }
        ++round_;
        last_ = t;
    }
    // The engine's schedule up to `until` ms after the join; calls `check` after each round.
    template <class Check>
    void schedule(double until, Check check) {
        round(JOIN_MS, 20);
        check(last_);
        for (double t = JOIN_MS + 5000; t <= JOIN_MS + until; t += t < JOIN_MS + 30000 ? 5000 : 30000) {
            round(t, 5);
            check(last_);
        }
    }
    void schedule(double until) {
        schedule(until, [](double) {});
    }
    const TrueClock& truth() const { return truth_; }
    long long last_round() const { return round_ - 1; }
    double last() const { return last_; }

private:
    TrueClock truth_;
    std::mt19937 rng_;
    std::exponential_distribution<double> extra_dist_{1 / 0.15};  // mean 0.15 ms
    double back_jitter_ms_;
    bool whole_ms_stamps_;
    double out_jitter_ms_;
    long long round_ = 0;
    double last_ = JOIN_MS;
};

TEST(ClockLine, FollowsTheServersClockAtSteadyRates) {
    // A command is converted at most one maintenance interval (30 s) after the newest round.
    for (double ppm : {0.0, 100.0, -100.0, 20.0}) {
        Feed feed(TrueClock{.ppm = ppm});
        double worst_ms = 0;
        feed.schedule(10 * 60000, [&](double t) {
            const auto l = feed.line.line();
            ASSERT_TRUE(l);
            for (double ahead : {0.0, 5000.0, 30000.0}) {
                if (t < JOIN_MS + 30000 && ahead > 5000) continue;  // the next round comes within 5 s
                worst_ms = std::max(worst_ms, std::abs(l->at(t + ahead) - feed.truth().offset(t + ahead)));
            }
        });
        EXPECT_LT(worst_ms, 0.6) << ppm << " ppm";  // 100 ppm for 5 s alone would be 0.5 ms
        const auto l = feed.line.line();
        ASSERT_TRUE(l->rate_ppm);
        EXPECT_NEAR(*l->rate_ppm, ppm, 1.0);
        EXPECT_NEAR(l->at(feed.last() + 30000), feed.truth().offset(feed.last() + 30000), 0.1) << ppm;
        for (bool step : feed.steps) EXPECT_FALSE(step);
    }
}

TEST(ClockLine, AServerThatStampsInWholeMillisecondsIsFollowedToWithinItsResolution) {
    // Many servers send their clock in whole ms: each answer then reads up to 1 ms low. The
    // line still measures the rate and keeps within about half a millisecond, without steps.
    for (double ppm : {0.0, 100.0})
        for (unsigned seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << ppm << " ppm, seed " << seed);
            Feed feed(TrueClock{.ppm = ppm}, seed, 0, true);
            double worst_ms = 0;
            feed.schedule(10 * 60000, [&](double t) {
                if (t < JOIN_MS + 60000) return;
                const auto l = feed.line.line();
                for (double ahead = 0; ahead <= 30000; ahead += 5000)
                    worst_ms = std::max(worst_ms, std::abs(l->at(t + ahead) - feed.truth().offset(t + ahead)));
            });
            for (bool step : feed.steps) EXPECT_FALSE(step);
            ASSERT_TRUE(feed.line.line()->rate_ppm);
            EXPECT_NEAR(*feed.line.line()->rate_ppm, ppm, 5);
            EXPECT_LT(worst_ms, 0.75);  // half the resolution, and the drift over 30 s at a rate 5 ppm off
        }
}

TEST(ClockLine, BeforeARateALaterRoundOnlyNarrowsWhatTheJoinAllows) {
    // Each answer bounds the offset to its offset ± half its round trip; the line stays where
    // all of them allow, whichever answer came last.
    ClockLine line;
    line.add(Sample{10.0, 0.9, JOIN_MS}, 0);        // 9.55 ... 10.45
    line.add(Sample{10.3, 0.3, JOIN_MS + 50}, 0);   // 10.15 ... 10.45
    line.add(Sample{10.2, 0.5, JOIN_MS + 100}, 0);  // 9.95 ... 10.45
    auto within = [&](double lo, double hi) {
        const double at = line.line()->at(JOIN_MS);
        return lo - STAMP_NOISE_MS <= at && at <= hi + STAMP_NOISE_MS;
    };
    ASSERT_TRUE(line.line());
    EXPECT_FALSE(line.line()->rate_ppm);
    EXPECT_TRUE(within(10.15, 10.45)) << line.line()->at(JOIN_MS);

    // 5 s later a round whose answer waited 3.8 ms longer and reads 1.7 ms higher: it allows
    // 10.0 ... 14.0, so the join's bounds stand.
    line.add(Sample{12.0, 4.0, JOIN_MS + 5000}, 1);
    EXPECT_FALSE(line.line()->rate_ppm) << "5 s is too short for a rate";
    EXPECT_TRUE(within(10.15, 10.45)) << line.line()->at(JOIN_MS);

    // A prompt round narrows them.
    line.add(Sample{10.4, 0.1, JOIN_MS + 9000}, 2);
    EXPECT_FALSE(line.line()->rate_ppm);
    EXPECT_TRUE(within(10.35, 10.45)) << line.line()->at(JOIN_MS);

    line.add(Sample{10.4, 0.1, JOIN_MS + 10050}, 3);
    ASSERT_TRUE(line.line()->rate_ppm) << "10 s apart";
    // The bounds allow 0.3 ms in 10 s at most.
    EXPECT_LT(std::abs(*line.line()->rate_ppm), 32);
}

TEST(ClockLine, AnswersLateOnTheWayBackNeitherRestartNorTiltTheLine) {
    // Every answer held back on its way back for an exponential time (mean 5 or 15 ms), so each
    // is late and its offset too low by half of that; the server's clock may also drift. Only
    // the lower bounds loosen: the line keeps to the prompt side, is never taken for a step of
    // the server's clock, and from 30 s on, with the rate measured on the prompt side, stays
    // within about a third of a millisecond (rounds of five here; a line fitted through each
    // round's best answer was 1-3 ms off).
    struct Case {
        double jitter_ms, ppm, join_bound_ms, later_bound_ms;
    } cases[] = {{5, 0, 0.6, 0.2}, {15, 0, 1.5, 0.5}, {5, 100, 2.5, 0.2}, {15, 100, 3.5, 0.5}};
    for (const auto& c : cases)
        for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
            SCOPED_TRACE(testing::Message() << c.jitter_ms << " ms, " << c.ppm << " ppm, seed " << seed);
            Feed feed(TrueClock{.ppm = c.ppm}, seed, c.jitter_ms);
            double join_worst = 0, later_worst = 0;
            feed.schedule(10 * 60000, [&](double t) {
                const auto l = feed.line.line();
                // Used until the next round: 5 s at first, 30 s later.
                const double until = t < JOIN_MS + 30000 ? 5000 : 30000;
                for (double ahead = 0; ahead <= until; ahead += 2500) {
                    double& worst = t < JOIN_MS + 30000 ? join_worst : later_worst;
                    worst = std::max(worst, std::abs(l->at(t + ahead) - feed.truth().offset(t + ahead)));
                }
            });
            for (bool step : feed.steps) EXPECT_FALSE(step);
            EXPECT_LT(join_worst, c.join_bound_ms);
            EXPECT_LT(later_worst, c.later_bound_ms);
        }
}

TEST(ClockLine, AnswersThatScatterLeaveItLooseUntilManyCameAndThenTheLevelIsNearTheTruth) {
    // Answers held back on the way back, on the way out or both (exponential): after the join's
    // 20 the estimate is loose. The engine then asks once a second, ten answers a round; after
    // three minutes of that
    // the answers nearest the line on each way put its level near the truth, and with 5 ms of
    // jitter more answers would hardly move it; with 15 ms they still would.
    struct Case {
        double back_ms, out_ms, ppm, bound_ms;
        bool tight;
    } cases[] = {{5, 0, 0, 0.15, true},   {0, 5, 0, 0.15, true},     {5, 0, 100, 0.15, true},
                 {15, 0, 0, 0.4, false},  {5, 5, -100, 0.5, true}};
    for (const auto& c : cases)
        for (unsigned seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << c.back_ms << " ms back, " << c.out_ms << " ms out, " << c.ppm
                                            << " ppm, seed " << seed);
            Feed feed(TrueClock{.ppm = c.ppm}, seed, c.back_ms, false, c.out_ms);
            feed.round(JOIN_MS, 20);
            EXPECT_GT(feed.line.slack_ms(), TIGHT_SLACK_MS);
            for (int r = 0; r < 18; ++r) feed.round(JOIN_MS + 1000 + 10000.0 * r, 10, std::nullopt, 1000);
            const double t = feed.last();
            EXPECT_EQ(feed.line.slack_ms() <= TIGHT_SLACK_MS, c.tight) << feed.line.slack_ms();
            for (double ahead : {0.0, 30000.0})
                EXPECT_NEAR(feed.line.line()->at(t + ahead), feed.truth().offset(t + ahead), c.bound_ms) << ahead;
            for (std::size_t i = 0; i < feed.steps.size(); ++i) EXPECT_FALSE(feed.steps[i]) << i;
        }
}

TEST(ClockLine, AnswersWithOutlyingRoundTripsHardlyMoveTheLine) {
    // The same rounds twice (same seed); the second time each round gets a late answer of 25 ms
    // that is 12 ms off, and every third round is followed by a round whose answers all took
    // 30 ms and are 15 ms off either way.
    for (double ppm : {0.0, 100.0}) {
        Feed clean(TrueClock{.ppm = ppm}, 11), noisy(TrueClock{.ppm = ppm}, 11);
        clean.schedule(4 * 60000);
        long long bad_round = 0;
        int k = 0;
        noisy.schedule(4 * 60000, [&](double t) {
            const TrueClock& truth = noisy.truth();
            noisy.line.add(Sample{truth.offset(t) + 12, 25.0, t + 10}, noisy.last_round());
            if (++k % 3 != 0) return;
            --bad_round;
            for (int i = 0; i < 5; ++i) {
                const double at = t + 1000 + 50 * i;
                noisy.line.add(Sample{truth.offset(at) + (i % 2 ? 15 : -15), 30.0 + i, at}, bad_round);
            }
        });
        const auto a = clean.line.line(), b = noisy.line.line();
        ASSERT_TRUE(a && b && a->rate_ppm && b->rate_ppm);
        const double t = clean.last() + 30000;
        // They bound nothing the prompt answers do not; they only add to how far each way's
        // answers lie past the bounds on average, which moves the line a little between them.
        EXPECT_NEAR(a->at(t), b->at(t), 0.1) << ppm;
        EXPECT_NEAR(*a->rate_ppm, *b->rate_ppm, 0.05) << ppm;
        for (bool step : noisy.steps) EXPECT_FALSE(step);
    }
}

TEST(ClockLine, AStepOfTheServersClockRestartsTheLine) {
    // The server's clock is set forward or back two minutes after the join, between two rounds.
    for (double jump : {1000.0, -200.0, 25.0}) {
        const double step_at = JOIN_MS + 2 * 60000 + 10000;
        Feed feed(TrueClock{.ppm = 50, .step_at = step_at, .step_ms = jump});
        bool rate_seen_again = false;
        feed.schedule(6 * 60000, [&](double t) {
            if (t < step_at) return;
            const auto l = feed.line.line();
            // Right after the step the line stands on the new answers alone; once they span
            // enough time the rate is measured again, never across the step.
            EXPECT_NEAR(l->at(t), feed.truth().offset(t), 0.3) << jump << " at " << (t - JOIN_MS);
            if (l->rate_ppm) {
                rate_seen_again = true;
                EXPECT_NEAR(*l->rate_ppm, 50, 5) << jump;
            }
        });
        EXPECT_TRUE(rate_seen_again) << jump;
        // The first answer after the step is the only one that reports it.
        std::size_t step_answers = 0, first = 0;
        for (std::size_t i = 0; i < feed.steps.size(); ++i)
            if (feed.steps[i] && step_answers++ == 0) first = i;
        EXPECT_EQ(step_answers, 1u) << jump;
        EXPECT_EQ(first, 20u + 6 * 5 + 3 * 5) << "first answer of the round at 150 s";
    }
}

TEST(ClockLine, TheRateIsBounded) {
    // A clock that runs 0.2 % fast or slow is not a drift to follow: no line within the bound
    // fits two of its answers, so the line stands on the newest answer alone.
    for (double ppm : {2000.0, -2000.0}) {
        ClockLine line(ClockLine::Params{.rate_min_span_ms = 1000});
        for (int i = 0; i <= 8; ++i) {
            const double t = JOIN_MS + 250.0 * i;
            EXPECT_FALSE(line.add(Sample{ppm * 1e-6 * (t - JOIN_MS), 0.2, t}, i));
            const auto l = line.line();
            EXPECT_LE(std::abs(l->rate_ppm.value_or(0)), RATE_MAX_PPM) << ppm;
            EXPECT_NEAR(l->at(t), ppm * 1e-6 * (t - JOIN_MS), 0.1 + STAMP_NOISE_MS) << ppm;
        }
    }
}

}  // namespace
