// Error of the clock estimate after the dense burst of a join, against a loopback room server
// whose clock is shifted by a known amount. Each join uses a new engine.
#include <QCoreApplication>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "agent/log/logsetup.h"
#include "agent/protocol.h"
#include "bench_env.h"
#include "roomserver/roomserver.h"
#include "stats.h"
#include "support/engine_harness.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;

namespace {

constexpr int DEFAULT_JOINS = 20;
// The burst itself spans about 1 s (19 gaps of 50 ms between 20 samples), so this limit only ends
// a join that has stalled.
constexpr double BURST_TIMEOUT_S = 10;

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bench::Args args = bench::parse_args(argc, argv, DEFAULT_JOINS);
    const int joins = args.count;

    // Has to be a named object: an unnamed temporary would be destroyed at the end of this
    // statement, before the first join.
    const bench::QuietLog quiet;

    RoomServer server;
    bench::prepare_server(server);

    std::vector<double> error_ms, rtt_ms;
    for (int i = 0; i < joins; ++i) {
        auto o = bench::join_options(server);
        // Scoped to one pass of the loop, so each engine is gone before the next join and no
        // samples carry over; the server stays the same throughout.
        RunningEngine run(std::move(o), EngineTimings{});  // the real burst: 20 samples 50 ms apart
        if (!run.events.wait_for_count("clock_sample", DENSE_SYNC_SAMPLES, BURST_TIMEOUT_S)) {
            std::fprintf(stderr, "join %d: the dense burst did not complete\n", i);
            return 1;
        }
        const auto estimate = run.engine->clock().offset_ms();
        const auto rtt = run.engine->clock().rtt_ms();
        if (!estimate || !rtt) return 1;
        // Absolute, so that errors of +0.03 and -0.03 ms count as 0.03 each instead of cancelling
        // out.
        error_ms.push_back(std::abs(*estimate - bench::SERVER_OFFSET_MS));
        // Shown beside the error because one exchange can misjudge the offset by at most half its
        // round trip: 0.2 ms there and back allows 0.1 ms.
        rtt_ms.push_back(*rtt);
    }

    std::printf("clock estimate: %d joins, %d samples each, server clock %+.3f ms\n", joins,
                DENSE_SYNC_SAMPLES, bench::SERVER_OFFSET_MS);
    bench::print_header("ms");
    bench::print_row("|offset estimate - true offset|", error_ms, 4);
    bench::print_row("round trip of the best sample", rtt_ms, 4);
    if (args.json) {
        bench::Summary summary("clock_offset");
        summary.add("|offset estimate - true offset|", "ms", error_ms);
        summary.add("round trip of the best sample", "ms", rtt_ms);
        summary.note("server_offset_ms", bench::SERVER_OFFSET_MS);
        summary.print();
    }
    return 0;
}
