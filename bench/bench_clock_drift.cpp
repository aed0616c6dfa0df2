// True firing error while the server's clock drifts and its answers come back late. Loopback
// room servers whose clocks run 0, 20 or 100 ppm fast (and are shifted by a known offset), some
// of them holding each clock answer back for a random time (exponential, mean 5 or 15 ms) or
// reading their clock a while after the request arrived (0.2 or 0.5 ms, a busy server), each
// get an engine with the real timings, all at once. Each server sends a command every 2 s, 1 s
// ahead; the key presser reads the server's own clock at the press, so error = that reading
// minus `at`. Beside it, the error that the best sample alone would have given for the same
// command in the same run: the same wait, started from at - best offset.
// --simulate runs the same schedules on explicit times instead (no machine in the figures).
#include <QCoreApplication>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/clock/clocksync.h"
#include "agent/protocol.h"
#include "bench_env.h"
#include "roomserver/roomserver.h"
#include "stats.h"
#include "support/engine_harness.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;

namespace {

struct Scenario {
    double ppm, jitter_ms;  // jitter on the way back
    double stamp_ms = 0;  // the server reads its clock this long after a request arrived
    double jitter_out_ms = 0;  // jitter on the way out (the request held back before the stamp)
};
constexpr Scenario SCENARIOS[] = {{0, 0},       {20, 0},      {100, 0},      {0, 5},         {0, 15},
                                  {100, 5},     {100, 15},    {0, 0, 0.2},   {0, 0, 0.5},    {0, 15, 0.2},
                                  {0, 15, 0.5}, {0, 0, 0, 5}, {0, 0, 0, 15}, {0, 5, 0, 5},   {100, 15, 0, 15},
                                  {0, 0, 0.5, 15}};
constexpr int PERIOD_MS = 2000;
constexpr int LEAD_MS = 1000;
constexpr int STAGGER_MS = PERIOD_MS / std::size(SCENARIOS);  // the lanes' commands do not fire together
constexpr double FIRST_MINUTE_MS = 60000;

std::string scenario_name(const Scenario& s) {
    char text[120];
    int n = std::snprintf(text, sizeof text, "%g ppm", s.ppm);
    if (s.jitter_ms > 0 && s.jitter_out_ms > 0)
        n += std::snprintf(text + n, sizeof text - n, " + %g/%g ms jitter both ways", s.jitter_out_ms, s.jitter_ms);
    else if (s.jitter_ms > 0)
        n += std::snprintf(text + n, sizeof text - n, " + %g ms jitter", s.jitter_ms);
    else if (s.jitter_out_ms > 0)
        n += std::snprintf(text + n, sizeof text - n, " + %g ms jitter out", s.jitter_out_ms);
    if (s.stamp_ms > 0) std::snprintf(text + n, sizeof text - n, ", stamped %g ms late", s.stamp_ms);
    return text;
}

// A key that reads the server's clock when pressed: the stopwatch on the server.
class StopwatchKey : public KeyPresser {
public:
    explicit StopwatchKey(const RoomServer& server) : server_(server) {}
    void press(const KeyChord&) override {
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
    Scenario scenario;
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
        server.set_clock_drift_ppm(scenario.ppm);
        server.set_clock_jitter_ms(scenario.jitter_ms);
        server.set_clock_stamp_delay_ms(scenario.stamp_ms);
        server.set_clock_jitter_out_ms(scenario.jitter_out_ms);
        auto o = bench::join_options(server);
        o.key_sender = key;
        o.on_event = [this](const EngineEvent& e) {
            std::lock_guard lock(mutex);
            if (std::holds_alternative<Connected>(e) && joined_at == 0) joined_at = now_ms();
            const auto* command = std::get_if<CommandScheduled>(&e);
            if (command && run)
                scheduled[command->command_id] = {
                    command->local_fire, run->engine->clock().offset_ms().value_or(NAN),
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
            std::printf("  %s  %7.1f s  rate %8.2f ppm  line %+8.3f  best %+8.3f  late %8.3f ms\n",
                        scenario_name(lane.scenario).c_str(), (presses[i].local - lane.joined_at) / 1000, s->second.rate_ppm,
                        presses[i].server - cmd.at, lane.server.server_ms_at(best_press) - cmd.at, late);
    }
    return e;
}


// ---- the same schedules on explicit times ----

// One join on a simulated clock: the engine's requests (20 at the join, rounds of 10 every 5 s
// for 30 s, then every 30 s), each leg of an exchange 0.03 ms plus an exponential 0.07 ms, the
// way back also held for the scenario's jitter; a command every 2 s, scheduled 1 s ahead.
// Returns the clock's error of every command, by its time after the join.
struct SimErrors {
    std::vector<double> line[3], best[3];  // [0] first 30 s, [1] 30 s - 1 min, [2] after
};

void simulate(const Scenario& sc, double minutes, unsigned seed, SimErrors& out) {
    constexpr double JOIN = 1.7e12, BASE_OFFSET = 12345.678;
    std::mt19937_64 rng(seed);
    std::exponential_distribution<double> leg(1 / 0.07);
    std::exponential_distribution<double> jitter(sc.jitter_ms > 0 ? 1 / sc.jitter_ms : 1.0);
    std::exponential_distribution<double> jitter_out(sc.jitter_out_ms > 0 ? 1 / sc.jitter_out_ms : 1.0);
    auto server_at = [&](double t) { return t + BASE_OFFSET + sc.ppm * 1e-6 * (t - JOIN); };

    double now = JOIN;
    ClockSync sync([&] { return now; });
    // Events in time order: 0 a request (with its round), 1 an answer, 2 a command, 3 a tick of
    // the loose rhythm (a request while the estimate is not tight and no burst runs).
    struct Event {
        double at;
        int kind;
        long long round;
        Json msg;
    };
    auto later = [](const Event& a, const Event& b) { return a.at > b.at; };
    std::vector<Event> queue;
    auto push = [&](Event e) {
        queue.push_back(std::move(e));
        std::push_heap(queue.begin(), queue.end(), later);
    };
    const double end = JOIN + minutes * 60000;
    for (int i = 0; i < DENSE_SYNC_SAMPLES; ++i) push({JOIN + i * DENSE_SYNC_INTERVAL_MS, 0, 0, {}});
    // A request's `round` is 1 when it starts a round of its own, 0 when it joins the current one.
    int rounds = 0;
    for (double t = JOIN + WARMUP_SYNC_INTERVAL_S * 1000; t < end;
         t += ++rounds < WARMUP_SYNC_ROUNDS ? WARMUP_SYNC_INTERVAL_S * 1000 : MAINTAIN_SYNC_INTERVAL_S * 1000)
        for (int i = 0; i < MAINTAIN_SYNC_BURST; ++i) push({t + i * DENSE_SYNC_INTERVAL_MS, 0, i == 0 ? 1 : 0, {}});
    for (double t = JOIN + 1500; t < end; t += PERIOD_MS) push({t, 2, 0, {}});
    for (double t = JOIN + LOOSE_SYNC_INTERVAL_MS; t < end; t += LOOSE_SYNC_INTERVAL_MS) push({t, 3, 0, {}});
    const double burst_ms = MAINTAIN_SYNC_BURST * DENSE_SYNC_INTERVAL_MS;
    double burst_start = -INFINITY, round_start = JOIN;

    while (!queue.empty()) {
        std::pop_heap(queue.begin(), queue.end(), later);
        Event e = std::move(queue.back());
        queue.pop_back();
        now = e.at;
        if (e.kind == 3) {  // as the engine's loose_tick
            const bool in_burst = now < JOIN + DENSE_SYNC_SAMPLES * DENSE_SYNC_INTERVAL_MS ||
                                  (now >= burst_start && now < burst_start + burst_ms);
            if (in_burst || sync.tight()) continue;
            e.kind = 0;
            e.round = now - round_start >= LOOSE_ROUND_MS ? 1 : 0;
        } else if (e.kind == 0 && e.round == 1) {
            burst_start = now;
        }
        if (e.kind == 0) {
            if (e.round == 1) {
                sync.start_round();
                round_start = now;
            }
            Json req = sync.make_request();
            const double stamped = now + 0.03 + leg(rng) + sc.stamp_ms + (sc.jitter_out_ms > 0 ? jitter_out(rng) : 0);
            const double back_leg = 0.03 + leg(rng) + (sc.jitter_ms > 0 ? jitter(rng) : 0);
            push({stamped + back_leg, 1, 0,
                  Json{{"type", CLOCK_SYNC_RES}, {"id", req["id"]}, {"ts", server_at(stamped)}}});
        } else if (e.kind == 1) {
            sync.handle_response(e.msg);
        } else {
            const auto line = sync.line();
            const auto best = sync.best();
            if (!line || !best) continue;
            const double at = server_at(now) + LEAD_MS;
            const double local_fire = at - line->at(at - line->at(now));
            const int period = now - JOIN < 30000 ? 0 : now - JOIN < FIRST_MINUTE_MS ? 1 : 2;
            out.line[period].push_back(std::abs(server_at(local_fire) - at));
            out.best[period].push_back(std::abs(server_at(at - best->offset) - at));
        }
    }
}

int run_simulated(double minutes, int runs, bool json) {
    std::printf("the clock's part of the firing error |server's clock at local_fire - at|, simulated: "
                "%d joins of %g min per scenario, a command every %d ms, %d ms ahead\n"
                "line: the offset line; best: the best sample alone\n",
                runs, minutes, PERIOD_MS, LEAD_MS);
    bench::print_header("ms");
    bench::Summary summary("clock_drift_simulated");
    const char* periods[] = {"0-30 s", "30 s-1 min", "after 1 min"};
    for (const auto& sc : SCENARIOS) {
        SimErrors e;
        for (int r = 0; r < runs; ++r) simulate(sc, minutes, 1000 + r, e);
        for (int p = 0; p < 3; ++p)
            for (int which = 0; which < 2; ++which) {
                const std::string name = scenario_name(sc) + ", " + periods[p] + (which ? ", best" : ", line");
                const auto& values = which ? e.best[p] : e.line[p];
                bench::print_row(name.c_str(), values, 3);
                summary.add(name.c_str(), "ms", values);
            }
    }
    if (json) {
        summary.note("minutes", minutes);
        summary.note("runs", runs);
        summary.print();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    double minutes = 10;
    int simulated_runs = 0;
    bool json = false, verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0)
            json = true;
        else if (std::strcmp(argv[i], "--verbose") == 0)
            verbose = true;
        else if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc)
            minutes = std::max(0.5, std::atof(argv[++i]));
        else if (std::strcmp(argv[i], "--simulate") == 0 && i + 1 < argc)
            simulated_runs = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: bench_clock_drift [--minutes M] [--json] [--verbose] [--simulate RUNS]\n");
            return 2;
        }
    }
    if (simulated_runs > 0) return run_simulated(minutes, simulated_runs, json);
    const bench::QuietLog quiet;

    std::vector<std::unique_ptr<Lane>> lanes;
    for (const auto& sc : SCENARIOS) {
        lanes.push_back(std::make_unique<Lane>());
        lanes.back()->scenario = sc;
    }
    for (auto& lane : lanes) lane->start();
    for (auto& lane : lanes)
        if (!lane->run->events.wait_for_count("clock_sample", DENSE_SYNC_SAMPLES, 10)) {
            std::fprintf(stderr, "%s: the join's burst did not complete\n",
                         scenario_name(lane->scenario).c_str());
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
            const std::string p =
                scenario_name(lane->scenario) + (after ? ", after 1 min, " : ", 1st minute, ");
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
            std::printf("  (%s: %zu commands, %zu presses)\n",
                        scenario_name(lane->scenario).c_str(), lane->sent.size(),
                        lane->key->presses().size());
    }
    if (json) {
        summary.note("minutes", minutes);
        auto scenarios = nlohmann::ordered_json::array();
        for (const auto& sc : SCENARIOS)
            scenarios.push_back({{"drift_ppm", sc.ppm}, {"jitter_ms", sc.jitter_ms},
                                 {"jitter_out_ms", sc.jitter_out_ms}, {"stamp_delay_ms", sc.stamp_ms}});
        summary.note("scenarios", scenarios);
        summary.print();
    }
    std::fflush(stdout);
    // Fire threads and servers still run; leave without racing static destructors.
    std::_Exit(0);
}
