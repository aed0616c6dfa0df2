// How much of its CPU a spinning thread loses on this machine: the floor that no precise wait
// can beat. A fire thread's final stretch is run as the agent runs it (50 ms spins, raised
// unless --no-boost) while every clock read that comes later than it should (a gap over 1 us)
// is recorded. The floor lateness is then what an ideal wait would show for deadlines spread
// evenly over the spins: zero outside a gap, the rest of the gap inside one. Gaps the raise
// cannot remove are the system's (interrupts) or the host's (a virtual CPU taken away).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/clock/scheduler.h"
#include "agent/realtime/priority.h"
#include "stats.h"

using namespace velanto;

namespace {

constexpr int DEFAULT_STRETCHES = 200;
constexpr std::int64_t GAP_NS = 1000;
constexpr int FLOOR_SAMPLES = 20000;

struct Gap {
    std::int64_t start_ns;
    std::int64_t end_ns;
};

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Linux: the virtual CPUs' stolen time so far, in clock ticks; absent elsewhere.
std::optional<long long> steal_ticks() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    long long user, nice, system, idle, iowait, irq, softirq, steal;
    if (!(stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal))
        return std::nullopt;
    return steal;
}

// One stretch: spins for `length_ns`, recording every gap; returns its longest gap.
std::int64_t spin_stretch(std::int64_t length_ns, std::vector<Gap>& gaps) {
    std::int64_t prev = steady_ns();
    const std::int64_t end = prev + length_ns;
    std::int64_t worst = 0;
    while (prev < end) {
        const std::int64_t now = steady_ns();
        if (now - prev > GAP_NS) gaps.push_back({prev, now});
        worst = std::max(worst, now - prev);
        prev = now;
    }
    return worst;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Args args = bench::parse_args(argc, argv, DEFAULT_STRETCHES);
    const std::int64_t stretch_ns = std::int64_t{SPIN_THRESHOLD_MS} * 1000000;
    PriorityBooster* booster = args.boost ? &system_priority_booster() : nullptr;

    std::vector<Gap> gaps;
    gaps.reserve(1 << 20);
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;  // each stretch's start and end
    std::vector<double> worst_us;
    bool granted = false;
    const auto steal_before = steal_ticks();
    for (int i = 0; i < args.count; ++i) {
        std::optional<StretchBoost> boost;
        if (booster) granted = boost.emplace(*booster).granted();
        const std::int64_t start = steady_ns();
        worst_us.push_back(spin_stretch(stretch_ns, gaps) / 1000.0);
        spans.emplace_back(start, steady_ns());
        boost.reset();
        // Rest between spins as between commands: a raised thread that spun without rest would
        // meet the system's budget for real-time threads (Linux: 950 ms of every second).
        std::this_thread::sleep_for(std::chrono::milliseconds(SPIN_THRESHOLD_MS));
    }
    const auto steal_after = steal_ticks();

    std::vector<double> gap_us;
    std::int64_t lost_ns = 0;
    for (const Gap& g : gaps) {
        gap_us.push_back((g.end_ns - g.start_ns) / 1000.0);
        lost_ns += g.end_ns - g.start_ns;
    }
    std::int64_t spun_ns = 0;
    for (const auto& [s, e] : spans) spun_ns += e - s;

    // Deadlines spread evenly over the spins: how late would an ideal wait wake?
    std::mt19937_64 rng(std::random_device{}());
    std::uniform_int_distribution<std::size_t> pick(0, spans.size() - 1);
    std::vector<double> floor_us;
    for (int i = 0; i < FLOOR_SAMPLES; ++i) {
        const auto& [s, e] = spans[pick(rng)];
        const std::int64_t at = std::uniform_int_distribution<std::int64_t>(s, e - 1)(rng);
        const auto it = std::upper_bound(gaps.begin(), gaps.end(), at,
                                         [](std::int64_t t, const Gap& g) { return t < g.end_ns; });
        floor_us.push_back(it != gaps.end() && it->start_ns <= at ? (it->end_ns - at) / 1000.0 : 0.0);
    }

    const char* boost_state = granted ? "granted" : args.boost ? "refused" : "off";
    const double seconds = spun_ns / 1e9;
    std::printf("cpu gaps: %d spins of %d ms (%.1f s), boost %s; %zu gaps over 1 us (%.0f/s), "
                "%.3f %% of the time lost\n",
                args.count, SPIN_THRESHOLD_MS, seconds, boost_state, gaps.size(),
                gaps.size() / seconds, 100.0 * lost_ns / std::max<std::int64_t>(spun_ns, 1));
    if (steal_before && steal_after)
        std::printf("stolen by the host meanwhile (all CPUs, /proc/stat): %lld ticks\n",
                    *steal_after - *steal_before);
    bench::print_header("us");
    bench::print_row("gap length", gap_us, 1);
    bench::print_row("longest gap per spin", worst_us, 1);
    bench::print_row("floor lateness (ideal wait)", floor_us, 2);
    if (args.json) {
        bench::Summary summary("cpu_gaps");
        summary.add("gap length", "us", gap_us);
        summary.add("longest gap per spin", "us", worst_us);
        summary.add("floor lateness", "us", floor_us);
        summary.note("boost", boost_state);
        summary.note("gaps_per_s", gaps.size() / seconds);
        summary.note("lost_percent", 100.0 * lost_ns / std::max<std::int64_t>(spun_ns, 1));
        summary.print();
    }
    return 0;
}
