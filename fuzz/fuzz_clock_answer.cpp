// The clock answer: one received text read with the depth guard and handed to ClockSync, which
// has three requests of its own waiting (ids 1 to 3).
#include <cmath>

#include "agent/clock/clocksync.h"
#include "agent/net/jsonread.h"
#include "fuzz_support.h"

using namespace velanto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const JsonRead read = read_json(fuzz::as_text(data, size));
    if (!read.ok()) return 0;

    // A clock of our own that only moves forward: a crash input replays exactly.
    double now = 1.7e12;
    ClockSync clock([&now] { return now += 0.25; });
    for (int i = 0; i < 3; ++i) clock.make_request();

    const auto sample = clock.handle_response(read.value);
    if (sample) {
        fuzz::require(std::isfinite(sample->offset) && sample->rtt > 0,
                      "a sample has a finite offset and a positive round trip");
        fuzz::require(!clock.handle_response(read.value), "an answer uses its request up");
    }
    const auto estimate = clock.estimate();
    fuzz::require(estimate.best.has_value() == sample.has_value(), "the estimate is the one sample");
    fuzz::require(!estimate.line || std::isfinite(estimate.line->at(now)), "the line's offset is a number");
    return 0;
}
