// When Space reaches the focused window. A private X server (Xvfb) with a focused window that
// reads every key event on the wall clock; three ways of pressing, interleaved shot by shot so
// that each sees the same machine:
// - the agent: the loopback room server (clock shifted) fires a command at velanto-probe
//   --press-keys (a real child process); arrival - at covers the clock estimate, the precise
//   wait, the press, the X server and the delivery. The probe's own stage times (printed with its
//   "command_fired" event) split that path.
//   The "test" command presses Right instead (--action test=key:right), through the same path:
//   its own row shows whether a key other than Space arrives as Space does.
// - the display path alone: this process, at ordinary priority, calls the XTest injector and
//   times the call to the window's read.
// - a plain script: this process sleeps until a moment, then makes the same call.
// - the agent with a target program set (the recording window's program), on a second private
//   X server: the same path plus bringing the target forward and the look at the front before
//   the final stretch, which must cost the press nothing.
#include <QCoreApplication>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/keys/keysender_xtest.h"
#include "stats.h"
#include "support/show_rig.h"

using namespace velanto;
using namespace velanto::fixture;

namespace {

constexpr int DEFAULT_COMMANDS = 200;
constexpr double CLOCK_SHIFT_MS = 12345.678;
constexpr double LEAD_MS = 150;  // long enough for the wait's final stretch, short enough for 200 in a minute
constexpr double LATE_MS = 0.5;  // a press this late by the agent's own measure is listed
const char* const COMMANDS[] = {CMD_PLAY, CMD_PAUSE, CMD_TEST};

long long wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Time the host took from this machine's virtual CPUs, in ms (the "steal" column of /proc/stat,
// in clock ticks); 0 where the system does not say.
double steal_ms() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    long long v[8] = {};
    if (!(stat >> cpu) || cpu != "cpu") return 0;
    for (auto& x : v) stat >> x;
    return static_cast<double>(v[7]) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Row {
    explicit Row(const char* row_name) : name(row_name) {}
    const char* name;
    std::vector<double> values;
};

void print_rows(const std::vector<Row>& rows) {
    std::printf("%-40s %5s %9s %9s %9s %9s %9s\n", "ms", "n", "min", "p50", "p90", "p99", "max");
    for (const auto& r : rows) {
        const double min = r.values.empty() ? 0 : *std::min_element(r.values.begin(), r.values.end());
        std::printf("%-40s %5zu %9.3f %9.3f %9.3f %9.3f %9.3f\n", r.name, r.values.size(), min,
                    bench::percentile(r.values, 50), bench::percentile(r.values, 90),
                    bench::percentile(r.values, 99), bench::maximum(r.values));
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bench::Args args = bench::parse_args(argc, argv, DEFAULT_COMMANDS);

    ShowRig rig(VELANTO_PROBE, VELANTO_X_KEY_RECORDER, CLOCK_SHIFT_MS,
                {.probe_args = {"--action", "test=key:right"}, .every_key = true});
    if (!rig.running()) {
        std::fprintf(stderr, "bench_key_arrival: %s\n", rig.error().c_str());
        return 2;
    }
    ShowRig targeted(VELANTO_PROBE, VELANTO_X_KEY_RECORDER, CLOCK_SHIFT_MS,
                     {.probe_args = {"--target-app", "x_key_recorder"}});
    if (!targeted.running()) {
        std::fprintf(stderr, "bench_key_arrival: with a target: %s\n", targeted.error().c_str());
        return 2;
    }
    XTestKeyInjector injector([] { return load_xtest_api(); }, rig.display());
    injector.prepare();

    Row agent{"agent: arrival - at"}, right{"agent, key:right: arrival - at"}, display{"display path: call -> arrival"},
        script{"script: sleep, call; arrival - moment"}, with_target{"agent, target set: arrival - at"};
    Row clock{"agent: local moment - at (clock)"}, wait{"agent: wait end - local moment"},
        press{"agent: press call"}, delivery{"agent: press return -> arrival"},
        spin_gap{"agent: spin's longest gap"}, own{"agent: receipt deviation"};
    int faulty = 0;
    bool boosted = true;
    std::vector<int> awake_cpus;  // CPUs kept awake at each press
    std::vector<std::string> late;
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };

    for (int i = 0; i < args.count && faulty < 5; ++i) {
        // The agent.
        const double steal_before = steal_ms();
        const auto shot = rig.fire(COMMANDS[i % 3], LEAD_MS);
        const double steal = steal_ms() - steal_before;
        const bool ok = shot.receipt.is_object() && shot.receipt.value("status", "") == "ok" &&
                        shot.events.size() == 2 && shot.events[0].press && !shot.events[1].press;
        // The probe prints its firing after the receipt, and its scheduling before both.
        const Json fired = rig.probe_event("command_fired", shot.sent.id, 1000);
        const Json scheduled = rig.probe_event("command_scheduled", shot.sent.id);
        if (!ok || !scheduled.is_object() || !fired.is_object() || !fired.contains("stages")) {
            std::fprintf(stderr, "round %d: %s\n", i,
                         !ok ? "no ok receipt or not one press and release" : "no stage times from the probe");
            ++faulty;
            continue;
        }
        const Json& st = fired["stages"];
        boosted = boosted && st.value("boosted", false);
        awake_cpus.push_back(st.value("awake_cpus", 0));
        const double local_fire = scheduled.value("local_fire", 0.0);
        const double moment = shot.sent.at - CLOCK_SHIFT_MS;  // `at` on this machine's clock
        const double arrival = static_cast<double>(shot.events[0].at_ns) / 1e6;
        (std::string(COMMANDS[i % 3]) == CMD_TEST ? right : agent).values.push_back(shot.arrival_minus_at_ms);
        clock.values.push_back(local_fire - moment);
        wait.values.push_back(st.value("wait_end", 0.0));
        press.values.push_back(st.value("press_end", 0.0) - st.value("wait_end", 0.0));
        delivery.values.push_back(arrival - (local_fire + st.value("press_end", 0.0)));
        spin_gap.values.push_back(st.value("spin_gap", 0.0));
        own.values.push_back(fired.value("delta_ms", 0.0));
        if (st.value("wait_end", 0.0) > LATE_MS || shot.arrival_minus_at_ms > 1) {
            char line[256];
            std::snprintf(line, sizeof line,
                          "  #%d arrival-at %.3f: sleep end %.3f, spin from %.3f, wait end %.3f, spin gap %.3f, press %.3f, "
                          "steal %.0f ms in the shot",
                          i, shot.arrival_minus_at_ms, st.value("sleep_end", 0.0), st.value("spin_from", 0.0),
                          st.value("wait_end", 0.0), st.value("spin_gap", 0.0), st.value("press_end", 0.0), steal);
            late.emplace_back(line);
        }
        pause();

        // The agent with a target.
        const auto targeted_shot = targeted.fire(COMMANDS[i % 3], LEAD_MS);
        if (!targeted_shot.receipt.is_object() || targeted_shot.receipt.value("status", "") != "ok" ||
            targeted_shot.events.size() != 2) {
            std::fprintf(stderr, "round %d: with a target, no ok receipt or not one press and release\n", i);
            ++faulty;
            continue;
        }
        with_target.values.push_back(targeted_shot.arrival_minus_at_ms);
        pause();

        // The display path alone.
        std::size_t seen = rig.window().wait_events(0, 0).size();
        long long before = wall_ns();
        injector.send_chord(SPACE_CHORD);
        auto events = rig.window().wait_events(seen + 2, 5000);
        if (events.size() < seen + 2) {
            std::fprintf(stderr, "round %d: the display path's press did not arrive\n", i);
            rig.skip_events(events.size());
            ++faulty;
            continue;
        }
        display.values.push_back(static_cast<double>(events[seen].at_ns - before) / 1e6);
        rig.skip_events(events.size());
        pause();

        // A plain script: sleep until a moment, then press.
        const auto at = std::chrono::system_clock::now() + std::chrono::milliseconds(static_cast<int>(LEAD_MS));
        seen = events.size();
        std::this_thread::sleep_until(at);
        injector.send_chord(SPACE_CHORD);
        events = rig.window().wait_events(seen + 2, 5000);
        if (events.size() < seen + 2) {
            std::fprintf(stderr, "round %d: the script's press did not arrive\n", i);
            rig.skip_events(events.size());
            ++faulty;
            continue;
        }
        script.values.push_back(
            static_cast<double>(events[seen].at_ns -
                                std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count()) /
            1e6);
        rig.skip_events(events.size());
        pause();
    }

    const int fewest_awake = awake_cpus.empty() ? 0 : *std::min_element(awake_cpus.begin(), awake_cpus.end());
    std::printf("key arrival: %d rounds, commands %.0f ms ahead, server clock %+.3f ms, Xvfb, boost %s, "
                "CPUs kept awake at a press %d; %d faulty\n",
                args.count, LEAD_MS, CLOCK_SHIFT_MS, boosted ? "granted" : "refused", fewest_awake, faulty);
    print_rows({agent, right, with_target, display, script});
    std::printf("the agent's stages:\n");
    print_rows({clock, wait, press, delivery, spin_gap, own});
    std::printf("late by the agent's measure (wait end > %.1f ms) or arrival - at > 1 ms: %zu\n", LATE_MS,
                late.size());
    for (const auto& l : late) std::printf("%s\n", l.c_str());
    if (args.json) {
        bench::Summary summary("key_arrival");
        for (const Row* r :
             {&agent, &right, &with_target, &display, &script, &clock, &wait, &press, &delivery, &spin_gap, &own})
            summary.add(r->name, "ms", r->values);
        summary.note("boost", boosted);
        summary.note("awake_cpus", fewest_awake);
        summary.note("faulty", faulty);
        summary.print();
    }
    return faulty ? 1 : 0;
}
