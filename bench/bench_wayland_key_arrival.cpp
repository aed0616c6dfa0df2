// When a key reaches the focused window on Wayland (a wlroots compositor: Sway, headless) and on
// X11 (Xvfb), in the same run: this process waits for a moment with the agent's precise wait and
// presses Space through the agent's injector for that display, and the window of another process
// reads the event on the wall clock. The two paths take turns shot by shot, so that each sees the
// same machine; the shots come 150 ms ahead and, since a display server and a window answer later
// after a pause, as far ahead as a room's lead (2.5 s). Rows: arrival - moment, and the press call
// alone (call -> arrival).
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/clock/scheduler.h"
#include "agent/clock/timeutil.h"
#include "agent/keys/keysender_wlroots.h"
#include "agent/keys/keysender_xtest.h"
#include "agent/realtime/priority.h"
#include "stats.h"
#include "support/sway.h"
#include "support/xvfb.h"

using namespace velanto;
using namespace velanto::fixture;

namespace {

constexpr int DEFAULT_ROUNDS = 100;
constexpr double SHORT_LEAD_MS = 150;
constexpr double ROOM_LEAD_MS = 2500;
constexpr int ROOM_LEAD_EVERY = 5;  // one round in five waits a room's lead

double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Row {
    std::string name;
    std::vector<double> values;
};

void print_rows(const std::vector<const Row*>& rows) {
    std::printf("%-44s %5s %9s %9s %9s %9s %9s\n", "ms", "n", "min", "p50", "p90", "p99", "max");
    for (const Row* r : rows) {
        const double min = r->values.empty() ? 0 : *std::min_element(r->values.begin(), r->values.end());
        std::printf("%-44s %5zu %9.3f %9.3f %9.3f %9.3f %9.3f\n", r->name.c_str(), r->values.size(), min,
                    bench::percentile(r->values, 50), bench::percentile(r->values, 90),
                    bench::percentile(r->values, 99), bench::maximum(r->values));
    }
}

// One path: its injector and the window that records what arrives.
struct Path {
    std::function<void()> press;
    std::function<std::vector<long long>(std::size_t)> arrivals;  // press times (ns) once `n` have come
    Row arrival_short, arrival_room, call;
    std::size_t seen = 0;
};

// Waits for `lead_ms`, presses, and notes the arrival; false when the press did not arrive.
bool shot(Path& path, double lead_ms, PriorityBooster* booster) {
    const double moment = now_ms() + lead_ms;
    std::optional<StretchBoost> boost;
    if (!sleep_until_spin(moment, nullptr)) {
        if (booster) boost.emplace(*booster);
        finish_wait(moment, nullptr);
    }
    const double called = now_ms();
    path.press();
    boost.reset();
    // The window stamps its events on the wall clock; the agent's time base keeps its own course.
    const double wall_offset = wall_ms() - now_ms();
    const auto arrivals = path.arrivals(path.seen + 1);
    if (arrivals.size() <= path.seen) return false;
    const double arrival = static_cast<double>(arrivals[path.seen]) / 1e6 - wall_offset;
    path.seen = arrivals.size();
    (lead_ms > SHORT_LEAD_MS ? path.arrival_room : path.arrival_short).values.push_back(arrival - moment);
    path.call.values.push_back(arrival - called);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bench::Args args = bench::parse_args(argc, argv, DEFAULT_ROUNDS);

    Xvfb xvfb;
    if (!xvfb.running()) {
        std::fprintf(stderr, "bench_wayland_key_arrival: %s\n", xvfb.error().c_str());
        return 2;
    }
    KeyRecorder x_window(VELANTO_X_KEY_RECORDER, xvfb.display());
    Sway sway;
    if (!sway.running()) {
        std::fprintf(stderr, "bench_wayland_key_arrival: %s\n", sway.error().c_str());
        return 2;
    }
    WlrootsKeyInjector wayland_keys([] { return load_wayland_key_api(); }, sway.display());
    wayland_keys.prepare();  // the seat's keyboard: the window gets the focus with it
    WaylandRecorder wayland_window(VELANTO_WAYLAND_KEY_RECORDER, sway.display());
    if (!x_window.ready() || !wayland_window.ready()) {
        std::fprintf(stderr, "bench_wayland_key_arrival: a recording window did not get the focus\n");
        return 2;
    }
    XTestKeyInjector x_keys([] { return load_xtest_api(); }, xvfb.display());
    x_keys.prepare();

    const auto press_times = [](const auto& events) {
        std::vector<long long> presses;
        for (const auto& e : events)
            if (e.press) presses.push_back(e.at_ns);
        return presses;
    };
    Path x{[&] { x_keys.send_chord(SPACE_CHORD); },
           [&](std::size_t n) { return press_times(x_window.wait_events(2 * n, 5000)); },
           {"XTest -> Xvfb: arrival - moment (150 ms)", {}},
           {"XTest -> Xvfb: arrival - moment (2.5 s)", {}},
           {"XTest -> Xvfb: call -> arrival", {}}};
    Path wayland{[&] { wayland_keys.send_chord(SPACE_CHORD); },
                 [&](std::size_t n) { return press_times(wayland_window.wait_events(2 * n, 5000)); },
                 {"wlroots -> Sway: arrival - moment (150 ms)", {}},
                 {"wlroots -> Sway: arrival - moment (2.5 s)", {}},
                 {"wlroots -> Sway: call -> arrival", {}}};

    PriorityBooster* booster = args.boost ? &system_priority_booster() : nullptr;
    int faulty = 0;
    for (int i = 0; i < args.count && faulty < 5; ++i) {
        const double lead = i % ROOM_LEAD_EVERY == ROOM_LEAD_EVERY - 1 ? ROOM_LEAD_MS : SHORT_LEAD_MS;
        // Alternate which path goes first, so neither always follows the other's press.
        Path& first = i % 2 ? wayland : x;
        Path& second = i % 2 ? x : wayland;
        for (Path* p : {&first, &second})
            if (!shot(*p, lead, booster)) {
                std::fprintf(stderr, "round %d: %s did not arrive\n", i, p->call.name.c_str());
                ++faulty;
            }
    }
    std::printf("key arrival, Wayland beside X11: %d rounds (one in %d waits %.0f ms, the others %.0f ms), boost %s; "
                "%d faulty\n",
                args.count, ROOM_LEAD_EVERY, ROOM_LEAD_MS, SHORT_LEAD_MS, booster ? "asked" : "not asked", faulty);
    const std::vector<const Row*> rows = {&x.arrival_short, &wayland.arrival_short, &x.arrival_room,
                                          &wayland.arrival_room, &x.call,          &wayland.call};
    print_rows(rows);
    if (args.json) {
        bench::Summary summary("wayland_key_arrival");
        for (const Row* r : rows) summary.add(r->name.c_str(), "ms", r->values);
        summary.note("faulty", faulty);
        summary.print();
    }
    return faulty ? 1 : 0;
}
