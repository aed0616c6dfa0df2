/*
 * Feeds ClockSync hand-made request and answer pairs and checks what it concludes about the
 * server's clock. A test moves Clock::now, make_request stamps that time and opens an id, and
 * handle_response pairs the answer with the open id and turns the times into a Sample. The best
 * sample, its offset and round trip and the quality come from the kept samples, the line from the
 * rounds marked by start_round(). Age is judged by the same injected clock, so no test waits in
 * real time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/clock/clocksync.h"
#include "agent/protocol.h"

using namespace velanto;

namespace {

// Of the size of real milliseconds since 1970, where a double still resolves 2^-12 ms (about
// 0.00024). Whole and half milliseconds stay exact and can be compared with EXPECT_EQ.
constexpr double START_MS = 1.7e12;

// A ClockSync on a clock that only moves when the test says so.
class Clock {
public:
    double now = START_MS;
    ClockSync sync{[this] { return now; }};

    // One exchange: the request leaves now, the answer arrives rtt later. The server's time is
    // chosen so that the sample's offset equals `offset`.
    std::optional<Sample> exchange(double rtt, double offset = 0) {
        const Json req = sync.make_request();
        const double t0 = now;
        now += rtt;
        // The sample's offset is ts minus the midpoint of sending and receiving, and that midpoint
        // is t0 + rtt / 2. Adding offset to it cancels the rest: t0 = 1000, rtt = 40, offset = 6
        // gives ts = 1026, and 1026 - 1020 = 6.
        return sync.handle_response(answer(req["id"], t0 + rtt / 2 + offset));
    }

    static Json answer(const Json& id, double ts) {
        return Json{{"type", CLOCK_SYNC_RES}, {"id", id}, {"ts", ts}};
    }
};

TEST(ClockSync, SampleFromOneExchange) {
    Clock c;
    c.now = 1000;
    EXPECT_EQ(c.sync.make_request().dump(), R"({"type":"clock.sync_req","id":1,"t0":1000.0})");
    c.now = 1000.25;
    const Json req = c.sync.make_request();
    EXPECT_EQ(req.dump(), R"({"type":"clock.sync_req","id":2,"t0":1000.25})");
    EXPECT_TRUE(req["id"].is_number_integer());

    c.now = 1040.25;
    const auto s = c.sync.handle_response(Clock::answer(2, 5000));
    ASSERT_TRUE(s);
    EXPECT_DOUBLE_EQ(s->rtt, 40);
    // The midpoint of 1000.25 and 1040.25 is 1020.25, so the offset is 3979.75. Request 1 is still
    // open and plays no part: the answer is matched by its id, not by order.
    EXPECT_DOUBLE_EQ(s->offset, 5000 - (1000.25 + 1040.25) / 2);
    EXPECT_DOUBLE_EQ(s->taken_at, 1040.25);
    EXPECT_EQ(c.sync.offset_ms(), s->offset);
    EXPECT_EQ(c.sync.rtt_ms(), s->rtt);
}

TEST(ClockSync, QualityFollowsFreshCountAndBestRoundTrip) {
    // The rows close in on each bound from both sides: 4 samples are poor even at 3 ms, 5 with a
    // best of 200 ms are good, 200.1 ms is poor again, and excellent takes 10 samples with a best
    // of 80 ms. The best round trip counts: four answers at 300 do not spoil a row.
    struct Case { std::vector<double> rtts; std::string quality; } cases[] = {
        {{}, QUALITY_NONE},
        {{3}, QUALITY_POOR},
        {{200, 300, 300, 300, 300}, QUALITY_GOOD},
        {{200.1, 300, 300, 300, 300}, QUALITY_POOR},
        {{3, 3, 3, 3}, QUALITY_POOR},
        {std::vector<double>(10, 80), QUALITY_EXCELLENT},
        {std::vector<double>(9, 80), QUALITY_GOOD},
        {std::vector<double>(10, 80.1), QUALITY_GOOD},
    };
    for (const auto& k : cases) {
        Clock c;
        for (double rtt : k.rtts) ASSERT_TRUE(c.exchange(rtt));
        EXPECT_EQ(c.sync.quality(), k.quality) << k.rtts.size() << " samples";
        EXPECT_EQ(c.sync.best().has_value(), !k.rtts.empty());
        EXPECT_EQ(c.sync.offset_ms().has_value(), !k.rtts.empty());
        EXPECT_EQ(c.sync.rtt_ms().has_value(), !k.rtts.empty());
    }
}

TEST(ClockSync, StaleSamplesCountOnlyWhileNoneIsFresh) {
    Clock c;
    for (int i = 0; i < 10; ++i) c.exchange(5, 111);  // would be excellent while fresh
    c.now += SAMPLE_MAX_AGE_MS + 1;
    EXPECT_EQ(c.sync.rtt_ms(), 5) << "all stale: all count";
    EXPECT_EQ(c.sync.quality(), QUALITY_EXCELLENT);

    c.exchange(50, 222);
    EXPECT_EQ(c.sync.rtt_ms(), 50) << "one fresh sample hides the better stale ones";
    EXPECT_EQ(c.sync.offset_ms(), 222);
    // The ten stale samples no longer count once one is fresh, so the count is 1 and the quality
    // falls from excellent to poor.
    EXPECT_EQ(c.sync.quality(), QUALITY_POOR);
}

TEST(ClockSync, SampleExactlyAtTheAgeLimitIsFresh) {
    struct Case { double age_ms; double best_rtt; } cases[] = {
        {SAMPLE_MAX_AGE_MS, 5},
        {SAMPLE_MAX_AGE_MS + 0.5, 50},
    };
    for (const auto& k : cases) {
        Clock c;
        c.exchange(5);
        const double first_taken = c.now;
        c.exchange(50);
        // At the limit the 5 ms sample still counts and wins. Half a millisecond later it is
        // stale, while the second, taken 50 ms after it, is fresh and leaves 50 as the best.
        c.now = first_taken + k.age_ms;
        EXPECT_EQ(c.sync.rtt_ms(), k.best_rtt) << k.age_ms;
    }
}

TEST(ClockSync, EqualRoundTripsKeepTheEarlierSample) {
    Clock c;
    c.exchange(20, 1);
    c.exchange(30, 2);
    c.exchange(20, 3);
    EXPECT_EQ(c.sync.offset_ms(), 1);
}

TEST(ClockSync, UnusableAnswersAreIgnored) {
    Clock c;
    const Json req = c.sync.make_request();
    EXPECT_FALSE(c.sync.handle_response(Clock::answer(2, 1)));   // never asked
    EXPECT_FALSE(c.sync.handle_response(Clock::answer("1", 1))); // not an integer id
    EXPECT_FALSE(c.sync.handle_response(Json{{"type", CLOCK_SYNC_RES}, {"ts", 1}}));
    EXPECT_FALSE(c.sync.handle_response(Json::array({1, 2})));
    EXPECT_TRUE(c.sync.handle_response(Clock::answer(req["id"], 1))) << "request still open";
    EXPECT_FALSE(c.sync.handle_response(Clock::answer(req["id"], 1))) << "second answer";
    EXPECT_EQ(c.sync.sample_count(), 1u);
}

TEST(ClockSync, AnswerWithoutNumericTsUsesUpTheRequest) {
    const Json bad_answers[] = {
        Json{{"type", CLOCK_SYNC_RES}, {"id", 1}},
        Json{{"type", CLOCK_SYNC_RES}, {"id", 1}, {"ts", "1000"}},
        Json{{"type", CLOCK_SYNC_RES}, {"id", 1}, {"ts", nullptr}},
        Json{{"type", CLOCK_SYNC_RES}, {"id", 1}, {"ts", true}},
    };
    for (const auto& bad : bad_answers) {
        Clock c;
        c.sync.make_request();
        EXPECT_FALSE(c.sync.handle_response(bad)) << bad.dump();
        // A correct answer to the same id comes too late: the bad one has already closed the
        // request.
        EXPECT_FALSE(c.sync.handle_response(Clock::answer(1, 1000))) << bad.dump();
        EXPECT_EQ(c.sync.sample_count(), 0u);
    }
}

TEST(ClockSync, ResetForgetsSamplesAndOpenRequestsAndRestartsIds) {
    Clock c;
    c.exchange(10);
    c.sync.make_request();
    const Json open = c.sync.make_request();
    ASSERT_EQ(open["id"], 3);

    c.sync.reset();

    EXPECT_EQ(c.sync.sample_count(), 0u);
    EXPECT_FALSE(c.sync.best());
    EXPECT_EQ(c.sync.quality(), QUALITY_NONE);
    EXPECT_FALSE(c.sync.handle_response(Clock::answer(3, 1))) << "open request survived reset";
    EXPECT_EQ(c.sync.make_request()["id"], 1);
}

TEST(ClockSync, TheTwoHundredFirstSampleCutsToTheHundredFastest) {
    // Round trips 10, 30, 20 repeating; the offset records the arrival index.
    auto rtt_of = [](int i) { return i % 3 == 0 ? 10.0 : i % 3 == 1 ? 30.0 : 20.0; };
    Clock c;
    for (int i = 0; i < 200; ++i) {
        c.exchange(rtt_of(i), i);
        if (i == 0) c.now += 2 * SAMPLE_MAX_AGE_MS;  // age plays no part in the cut
    }
    ASSERT_EQ(c.sync.sample_count(), 200u);
    EXPECT_EQ(c.sync.samples()[1].offset, 1) << "no reordering before the limit";

    // Sample 201 triggers the cut. Of the indices 0 to 200, 67 have rtt 10, which leaves 33 places
    // for rtt 20, the indices 2 to 98. Index 200 has rtt 20 itself and drops out, as equal round
    // trips keep the earlier.
    c.exchange(rtt_of(200), 200);

    // Expected: every rtt 10 (indices 0, 3, ..., 198), then the first 33 of rtt 20 (2, 5, ...).
    std::vector<double> expected;
    for (int i = 0; i <= 198; i += 3) expected.push_back(i);
    for (int i = 2; expected.size() < 100; i += 3) expected.push_back(i);
    const auto kept = c.sync.samples();
    ASSERT_EQ(kept.size(), 100u);
    for (std::size_t k = 0; k < kept.size(); ++k) {
        EXPECT_EQ(kept[k].offset, expected[k]) << k;
        EXPECT_EQ(kept[k].rtt, rtt_of(static_cast<int>(expected[k]))) << k;
    }

    c.exchange(1, 201);
    ASSERT_EQ(c.sync.sample_count(), 101u);
    EXPECT_EQ(c.sync.samples().back().offset, 201) << "new samples go behind";
}

TEST(ClockSync, TheLineKeepsWithinEveryAnswersBoundsWhileBestStays) {
    Clock c;
    EXPECT_FALSE(c.sync.offset_at(START_MS));
    // Round trips of 5 and 3 around an offset of 2 allow -0.5 ... 4.5 and 0.5 ... 3.5; the middle
    // of what both allow is 2.
    c.exchange(5, 2);
    c.exchange(3, 2);
    EXPECT_NEAR(*c.sync.offset_at(START_MS + 1e6), 2, 1e-9) << "one round: the middle of what its answers allow";
    auto within = [&](double lo, double hi) {
        const double at = *c.sync.offset_at(START_MS);
        return lo - STAMP_NOISE_MS <= at && at <= hi + STAMP_NOISE_MS;
    };

    c.sync.start_round();
    c.now += 6000;
    // An answer bounds the offset by half its round trip either way, here 6 - 4.5 to 6 + 4.5. Cut
    // with the first round's 0.5 ... 3.5 this leaves 1.5 ... 3.5.
    c.exchange(9, 6);  // allows 1.5 ... 10.5
    EXPECT_TRUE(within(1.5, 3.5)) << "a later, slower round does not replace the join's best: it only bounds it";

    c.sync.start_round();
    c.now += 2000;
    c.exchange(3, 4);  // allows 2.5 ... 5.5
    EXPECT_TRUE(within(2.5, 3.5)) << "a prompt one narrows it";
    // The third round's 3 ms merely ties the best round trip, and a tie keeps the earlier sample
    // with offset 2.
    EXPECT_EQ(c.sync.offset_ms(), 2) << "the best sample keeps its meaning";
    EXPECT_EQ(c.sync.estimate().line->offset_ms, c.sync.line()->offset_ms);

    c.sync.reset();
    EXPECT_FALSE(c.sync.line());
}

}  // namespace
