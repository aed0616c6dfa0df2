// True firing error while the server's clock drifts. Three loopback room servers whose clocks
// run 0, 20 and 100 ppm fast (and are shifted by a known offset) each get an engine with the
// real timings, all at once. Each server sends a command every 2 s, 1 s ahead; the key presser
// reads the server's own clock at the press, so error = that reading minus `at`. Beside it, the
// error that the best sample alone would have given for the same command in the same run: the
// same wait, started from at - best offset.
#include <QCoreApplication>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/protocol.h"
#include "bench_env.h"
#include "roomserver/roomserver.h"
#include "stats.h"
#include "support/engine_harness.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;

namespace {

constexpr double DRIFTS_PPM[] = {0, 20, 100};
constexpr int PERIOD_MS = 2000;
constexpr int LEAD_MS = 1000;
constexpr int STAGGER_MS = 600;  // the lanes' commands do not fire together
constexpr double FIRST_MINUTE_MS = 60000;

// A key that reads the server's clock when pressed: the stopwatch on the server.
class StopwatchKey : public KeyPresser {
public:
    explicit StopwatchKey(const RoomServer& server) : server_(server) {}
    void press_space() override {
        const double local = now_ms();
        const double server = server_.server_now_ms();
        std::lock_guard lock(mutex_);
        presses_.push_back({local, server});
    }
    struct Press {
        double local, server;
    };
    std::vector<Press> presses() const {
        std::lock_guard lock(mutex_);
        return presses_;
    }

private:
    const RoomServer& server_;
    mutable std::mutex mutex_;
    std::vector<Press> presses_;
};

// One drift: its server, its engine and what was scheduled.
struct Lane {
    double ppm = 0;
    RoomServer server;
    std::shared_ptr<StopwatchKey> key = std::make_shared<StopwatchKey>(server);
    std::unique_ptr<RunningEngine> run;
    std::vector<RoomServer::SentCommand> sent;

    struct Scheduled {
        double local_fire = 0;
        double best_offset = 0;  // what the best sample alone would have converted with
        double rate_ppm = NAN;   // the line's rate then, for --verbose
    };
    std::mutex mutex;
    std::map<std::string, Scheduled> scheduled;
    double joined_at = 0;  // local

    void start() {
        bench::prepare_server(server);
        server.set_clock_drift_ppm(ppm);
        auto o = bench::join_options(server);
        o.key_sender = key;
        o.on_event = [this](const Json& r) {
            const std::string event = r.value("event", "");
            std::lock_guard lock(mutex);
            if (event == "connected" && joined_at == 0) joined_at = now_ms();
            if (event == "command_scheduled" && run)
                scheduled[r["command_id"].get<std::string>()] = {
                    r["local_fire"].get<double>(), run->engine->clock().offset_ms().value_or(NAN),
                    run->engine->clock().line().value_or(OffsetLine{}).rate_ppm.value_or(NAN)};
        };
        run = std::make_unique<RunningEngine>(std::move(o), EngineTimings{});
    }
};

// |error| of every command, and the clock's part of it (without the wait's lateness).
struct Errors {
    std::vector<double> line[2], best[2], line_clock[2], best_clock[2];  // [0]: first minute
};

// |error| of every command, split at one minute after the join.
Errors errors_of(Lane& lane, bool verbose) {
    Errors e;
    const auto presses = lane.key->presses();
    std::lock_guard lock(lane.mutex);
    // One command at a time per lane: the presses come in the order sent.
    for (std::size_t i = 0; i < lane.sent.size() && i < presses.size(); ++i) {
        const auto& cmd = lane.sent[i];
        const auto s = lane.scheduled.find(cmd.id);
        if (s == lane.scheduled.end()) continue;
        const double late = presses[i].local - s->second.local_fire;
        const double best_press = cmd.at - s->second.best_offset + late;
        const double line_error = std::abs(presses[i].server - cmd.at);
        const double best_error = std::abs(lane.server.server_ms_at(best_press) - cmd.at);
        const int after = presses[i].local - lane.joined_at < FIRST_MINUTE_MS ? 0 : 1;
        e.line[after].push_back(line_error);
        e.best[after].push_back(best_error);
        e.line_clock[after].push_back(std::abs(presses[i].server - cmd.at - late));
        e.best_clock[after].push_back(std::abs(lane.server.server_ms_at(best_press) - cmd.at - late));
        if (verbose)
            std::printf("  %g ppm  %7.1f s  rate %8.2f ppm  line %+8.3f  best %+8.3f  late %8.3f ms\n",
                        lane.ppm, (presses[i].local - lane.joined_at) / 1000, s->second.rate_ppm,
                        presses[i].server - cmd.at, lane.server.server_ms_at(best_press) - cmd.at, late);
    }
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    double minutes = 10;
    bool json = false, verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0)
            json = true;
        else if (std::strcmp(argv[i], "--verbose") == 0)
            verbose = true;
        else if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc)
            minutes = std::max(0.5, std::atof(argv[++i]));
        else {
            std::fprintf(stderr, "usage: bench_clock_drift [--minutes M] [--json] [--verbose]\n");
            return 2;
        }
    }
    const bench::QuietLog quiet;

    std::vector<std::unique_ptr<Lane>> lanes;
    for (double ppm : DRIFTS_PPM) {
        lanes.push_back(std::make_unique<Lane>());
        lanes.back()->ppm = ppm;
    }
    for (auto& lane : lanes) lane->start();
    for (auto& lane : lanes)
        if (!lane->run->events.wait_for_count("clock_sample", DENSE_SYNC_SAMPLES, 10)) {
            std::fprintf(stderr, "%g ppm: the join's burst did not complete\n", lane->ppm);
            return 1;
        }

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const int cycles = static_cast<int>(minutes * 60000 / PERIOD_MS);
    for (int c = 0; c < cycles; ++c) {
        for (std::size_t k = 0; k < lanes.size(); ++k) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(c * PERIOD_MS + k * STAGGER_MS));
            lanes[k]->sent.push_back(lanes[k]->server.command_all(CMD_TEST, LEAD_MS));
        }
        if ((c + 1) % (60000 / PERIOD_MS) == 0)
            std::fprintf(stderr, "%d of %g minutes\n", (c + 1) * PERIOD_MS / 60000, minutes);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(LEAD_MS + 500));

    std::printf("true firing error |server's clock at the press - at|: %g min, a command every %d ms, "
                "%d ms ahead\nline: the offset line; best: the best sample alone; clock: the same "
                "without the wait's lateness (local press - local_fire)\n",
                minutes, PERIOD_MS, LEAD_MS);
    bench::print_header("ms");
    bench::Summary summary("clock_drift");
    for (auto& lane : lanes) {
        const Errors e = errors_of(*lane, verbose);
        for (int after : {0, 1}) {
            const std::string p = std::to_string(static_cast<int>(lane->ppm)) + " ppm, " +
                                  (after ? "after 1 min, " : "1st minute, ");
            const std::pair<std::string, const std::vector<double>*> rows[] = {
                {p + "line", &e.line[after]},
                {p + "best", &e.best[after]},
                {p + "line, clock", &e.line_clock[after]},
                {p + "best, clock", &e.best_clock[after]},
            };
            for (const auto& [name, values] : rows) {
                bench::print_row(name.c_str(), *values, 3);
                summary.add(name.c_str(), "ms", *values);
            }
        }
        if (lane->sent.size() != lane->key->presses().size())
            std::printf("  (%g ppm: %zu commands, %zu presses)\n", lane->ppm, lane->sent.size(),
                        lane->key->presses().size());
    }
    if (json) {
        summary.note("minutes", minutes);
        summary.note("drift_ppm", nlohmann::ordered_json::array({0, 20, 100}));
        summary.print();
    }
    std::fflush(stdout);
    // Fire threads and servers still run; leave without racing static destructors.
    std::_Exit(0);
}
