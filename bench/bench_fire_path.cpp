// A real engine against the loopback room server fires commands through a key sender that
// reads the clock on entry. Lateness = that reading minus the command's local firing moment:
// the final wait's own lateness plus the path after it, so it bounds that path from above.
// The final stretch runs raised as in the program, or at normal priority with --no-boost.
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent/log/logsetup.h"
#include "agent/protocol.h"
#include "agent/realtime/joined_hold.h"
#include "agent/realtime/priority.h"
#include "bench_env.h"
#include "roomserver/roomserver.h"
#include "stats.h"
#include "support/engine_harness.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;

namespace {

constexpr int DEFAULT_COMMANDS = 200;
constexpr double MIN_LEAD_MS = 30;
constexpr double MAX_LEAD_MS = 80;
constexpr double RECEIPT_TIMEOUT_S = 5;
constexpr double TAIL_BOUND_US = 10;

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bench::Args args = bench::parse_args(argc, argv, DEFAULT_COMMANDS);
    const int commands = args.count;

    const bench::QuietLog quiet;

    RoomServer server;
    bench::prepare_server(server);
    auto key = std::make_shared<RecordingKey>();
    auto o = bench::join_options(server);
    o.key_sender = key;
    bool granted = false;
    if (args.boost) {
        // A probe on this thread: whether the system grants it (its log line goes to the quiet log).
        const StretchBoost probe(system_priority_booster());
        granted = probe.granted();
    } else {
        o.booster = std::make_shared<PriorityBooster>(nullptr);
        o.hold = std::make_shared<HoldKeeper>(nullptr);
    }
    RunningEngine run(std::move(o), EngineTimings{});  // the real intervals
    if (!run.events.wait_for_count("clock_sample", DENSE_SYNC_SAMPLES, 10)) {
        std::fprintf(stderr, "no clock estimate after the dense burst\n");
        return 1;
    }

    // One command at a time, so every fire thread has the machine to itself and its peers.
    std::mt19937 rng(std::random_device{}());
    std::uniform_real_distribution<double> lead(MIN_LEAD_MS, MAX_LEAD_MS);
    for (int i = 0; i < commands; ++i) {
        server.exec_command("bench-" + std::to_string(i), CMD_PLAY, lead(rng));
        if (!server.wait_for_count(CMD_RECEIPT, static_cast<std::size_t>(i) + 1, RECEIPT_TIMEOUT_S)) {
            std::fprintf(stderr, "no receipt for command %d\n", i);
            return 1;
        }
    }
    run.events.wait_for_count("command_fired", static_cast<std::size_t>(commands), RECEIPT_TIMEOUT_S);

    std::map<std::string, double> local_fire;
    for (const auto& r : run.events.of("command_scheduled"))
        local_fire[r["command_id"].get<std::string>()] = r["local_fire"].get<double>();
    // Presses come in command order because each command waits for the previous receipt.
    const auto presses = key->presses();
    std::vector<double> lateness_us;
    for (int i = 0; i < commands && i < static_cast<int>(presses.size()); ++i) {
        const auto it = local_fire.find("bench-" + std::to_string(i));
        if (it != local_fire.end()) lateness_us.push_back((presses[i] - it->second) * 1000.0);
    }

    const char* boost_state = granted ? "granted" : args.boost ? "refused" : "off";
    std::printf("fire path: %zu commands %.0f-%.0f ms ahead, one at a time, server clock %+.3f ms, boost %s\n",
                lateness_us.size(), MIN_LEAD_MS, MAX_LEAD_MS, bench::SERVER_OFFSET_MS, boost_state);
    bench::print_header("us");
    bench::print_row("key-sender call - local_fire", lateness_us, 1);
    std::printf("later than %.0f us: %zu of %zu\n", TAIL_BOUND_US,
                bench::count_above(lateness_us, TAIL_BOUND_US), lateness_us.size());
    std::printf("(includes the final wait's own lateness: an upper bound on the path after the wait)\n");
    if (args.json) {
        bench::Summary summary("fire_path");
        summary.add("key-sender call - local_fire", "us", lateness_us);
        summary.note("boost", boost_state);
        summary.print();
    }
    return 0;
}
