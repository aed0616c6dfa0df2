// Lateness of precise waiting against a plain sleep_until, to deadlines 20-120 ms ahead.
// Lateness = the wall clock read right after the wait returns, minus the deadline. The final
// stretch runs raised as a fire thread's does (sleep_until_spin, StretchBoost, then finish_wait:
// a timer and a short spin), or at normal priority with --no-boost; beside it the same stretch
// spun whole (spin_until), as the fire thread did before it slept on a timer.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "agent/clock/scheduler.h"
#include "agent/clock/timeutil.h"
#include "agent/realtime/priority.h"
#include "stats.h"

using namespace velanto;

namespace {

constexpr int DEFAULT_WAITS = 200;
constexpr double MIN_AHEAD_MS = 20;
constexpr double MAX_AHEAD_MS = 120;
constexpr double TAIL_BOUND_US = 100;

// `booster` null: no boost asked for.
double precise_lateness_us(double ahead_ms, PriorityBooster* booster, bool& granted, bool whole_spin) {
    const double deadline = now_ms() + ahead_ms;
    sleep_until_spin(deadline, nullptr);  // default spin stretch
    std::optional<StretchBoost> boost;
    if (booster) granted = boost.emplace(*booster).granted();
    if (whole_spin)
        spin_until(deadline, nullptr);
    else
        finish_wait(deadline, nullptr);
    return (now_ms() - deadline) * 1000.0;
}

double sleep_until_lateness_us(double ahead_ms) {
    using namespace std::chrono;
    const auto deadline = system_clock::now() + duration_cast<system_clock::duration>(
                                                    duration<double, std::milli>(ahead_ms));
    std::this_thread::sleep_until(deadline);
    const double deadline_ms = duration<double, std::milli>(deadline.time_since_epoch()).count();
    return (now_ms() - deadline_ms) * 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Args args = bench::parse_args(argc, argv, DEFAULT_WAITS);
    const int waits = args.count;
    std::mt19937 rng(std::random_device{}());
    std::uniform_real_distribution<double> ahead(MIN_AHEAD_MS, MAX_AHEAD_MS);

    // The process's booster logs what was granted, once, to standard error.
    PriorityBooster* booster = args.boost ? &system_priority_booster() : nullptr;
    bool granted = false;

    // Interleaved, so both see the same background load.
    std::vector<double> precise, spun, plain;
    for (int i = 0; i < waits; ++i) {
        precise.push_back(precise_lateness_us(ahead(rng), booster, granted, false));
        spun.push_back(precise_lateness_us(ahead(rng), booster, granted, true));
        plain.push_back(sleep_until_lateness_us(ahead(rng)));
    }

    const char* boost_state = granted ? "granted" : args.boost ? "refused" : "off";
    std::printf("precise wait: %d waits each, deadlines %.0f-%.0f ms ahead, final stretch %d ms (timer, then "
                "%.1f ms spun), boost %s\n",
                waits, MIN_AHEAD_MS, MAX_AHEAD_MS, SPIN_THRESHOLD_MS, FINAL_SPIN_MS, boost_state);
    bench::print_header("us");
    bench::print_row("fire wait (timer, short spin) lateness", precise, 1);
    bench::print_row("final stretch spun whole lateness", spun, 1);
    bench::print_row("sleep_until(system_clock) lateness", plain, 1);
    std::printf("later than %.0f us: fire wait %zu, spun whole %zu, sleep_until %zu, of %d each\n", TAIL_BOUND_US,
                bench::count_above(precise, TAIL_BOUND_US), bench::count_above(spun, TAIL_BOUND_US),
                bench::count_above(plain, TAIL_BOUND_US), waits);
    // A double of milliseconds since 1970 resolves about a quarter of a microsecond.
    std::printf("(clock read: now_ms(), resolution ~0.24 us at today's epoch value)\n");
    if (args.json) {
        bench::Summary summary("precise_wait");
        summary.add("fire wait lateness", "us", precise);
        summary.add("final stretch spun whole lateness", "us", spun);
        summary.add("sleep_until lateness", "us", plain);
        summary.note("boost", boost_state);
        summary.print();
    }
    return 0;
}
