// When Space reaches the focused window, against the command's moment: the loopback room server
// (clock shifted) fires `n` commands at velanto-probe --press-keys (a real child process), which
// presses through XTest into a window on a private X server (Xvfb); the window reads each key
// event on the wall clock. arrival - at covers the whole path: the clock estimate, the precise
// wait, the press, the X server and the delivery to the application. A second row presses from
// this process straight through the XTest injector: the X server's and the window's part alone.
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
constexpr double LEAD_MS = 150;  // long enough for the wait's spin, short enough for 200 in a minute
const char* const COMMANDS[] = {CMD_PLAY, CMD_PAUSE, CMD_TEST};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bench::Args args = bench::parse_args(argc, argv, DEFAULT_COMMANDS);

    ShowRig rig(VELANTO_PROBE, VELANTO_X_KEY_RECORDER, CLOCK_SHIFT_MS);
    if (!rig.running()) {
        std::fprintf(stderr, "bench_key_arrival: %s\n", rig.error().c_str());
        return 2;
    }
    std::vector<double> arrival_ms;
    int faulty = 0;
    for (int i = 0; i < args.count; ++i) {
        const auto shot = rig.fire(COMMANDS[i % 3], LEAD_MS);
        const bool ok = shot.receipt.is_object() && shot.receipt.value("status", "") == "ok" &&
                        shot.events.size() == 2 && shot.events[0].press && !shot.events[1].press;
        if (!ok) {
            ++faulty;
            continue;
        }
        arrival_ms.push_back(shot.arrival_minus_at_ms);
    }

    // The X part alone: press call to arrival, on the same server and window.
    std::vector<double> delivery_ms;
    XTestKeyInjector injector([] { return load_xtest_api(); }, rig.display());
    injector.prepare();
    std::size_t seen = rig.window().wait_events(0, 0).size();
    for (int i = 0; i < args.count; ++i) {
        const long long before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        injector.send_space();
        const auto events = rig.window().wait_events(seen + 2, 5000);
        if (events.size() < seen + 2) {
            ++faulty;
            break;
        }
        delivery_ms.push_back(static_cast<double>(events[seen].at_ns - before) / 1e6);
        seen = events.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    std::printf("key arrival: %d commands %.0f ms ahead, server clock %+.3f ms, Xvfb; min %.3f ms, %d faulty\n",
                args.count, LEAD_MS, CLOCK_SHIFT_MS,
                arrival_ms.empty() ? 0.0 : *std::min_element(arrival_ms.begin(), arrival_ms.end()), faulty);
    bench::print_header("ms");
    bench::print_row("Space arrival - at", arrival_ms, 3);
    bench::print_row("XTest press call -> arrival", delivery_ms, 3);
    if (args.json) {
        bench::Summary summary("key_arrival");
        summary.add("Space arrival - at", "ms", arrival_ms);
        summary.add("XTest press call -> arrival", "ms", delivery_ms);
        summary.note("faulty", faulty);
        summary.print();
    }
    return faulty ? 1 : 0;
}
