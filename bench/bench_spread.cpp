// How far apart several agents fire, end to end. N probes (velanto-probe, child processes) join
// the loopback room server (in this process); each sees the server's clock through a view of its
// own, shifted by seconds and running up to ±100 ppm off (the room server's per-agent clock), as
// the clocks of N machines would. At every cue each probe sends an OSC datagram to one receiver
// here, which takes it with the kernel's receive stamp; the stamp, brought onto the server's own
// clock, against the cue's `at` is that agent's error, and the latest minus the earliest arrival
// of a cue is its spread. The server can hold clock answers back (exponential jitter on the way
// back), hold requests back on their way in, and read its clock late.
#include <QCoreApplication>
#include <QProcess>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/clock/timeutil.h"
#include "agent/protocol.h"
#include "bench_env.h"
#include "roomserver/roomserver.h"
#include "stats.h"
#include "support/udp_receiver.h"
#include "udp_stamps.h"

using namespace velanto;
using namespace velanto::roomserver;
using velanto::bench::realtime_ms;

namespace {

constexpr char ROOM[] = "SPRD01";

struct AgentClock {
    double offset_ms, rate_ppm;
};
// Which agent gets which clock unless --clock says otherwise: seconds apart, ±100 ppm.
constexpr AgentClock DEFAULT_CLOCKS[] = {{0, 0}, {2500, 100}, {-1700, -100}, {900, 50},
                                         {-3100, -50}, {4200, 80}, {-600, -80}, {1300, 20}};

struct Options {
    int agents = 3;
    double jitter_ms = 0, jitter_out_ms = 0, stamp_delay_ms = 0;
    double seconds = 180, warmup_s = 60;
    int period_ms = 2000, lead_ms = 1500;
    std::map<int, AgentClock> clocks;  // by agent number, from 1
    bool json = false, verbose = false;

    AgentClock clock_of(int agent) const {
        const auto it = clocks.find(agent);
        if (it != clocks.end()) return it->second;
        return DEFAULT_CLOCKS[(agent - 1) % std::size(DEFAULT_CLOCKS)];
    }
};

const char USAGE[] =
    "usage: bench_spread [--agents N] [--jitter-ms MEAN] [--jitter-out-ms MEAN] [--stamp-delay-ms MS]\n"
    "                    [--seconds S] [--warmup-s S] [--period-ms MS] [--lead-ms MS]\n"
    "                    [--clock K=MS,PPM]... [--json] [--verbose]\n";

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        auto value = [&] { return std::atof(argv[++i]); };
        if (a == "--json") o.json = true;
        else if (a == "--verbose") o.verbose = true;
        else if (!has_value) return false;
        else if (a == "--agents") o.agents = std::max(2, static_cast<int>(value()));
        else if (a == "--jitter-ms") o.jitter_ms = value();
        else if (a == "--jitter-out-ms") o.jitter_out_ms = value();
        else if (a == "--stamp-delay-ms") o.stamp_delay_ms = value();
        else if (a == "--seconds") o.seconds = std::max(10.0, value());
        else if (a == "--warmup-s") o.warmup_s = std::max(0.0, value());
        else if (a == "--period-ms") o.period_ms = std::max(500, static_cast<int>(value()));
        else if (a == "--lead-ms") o.lead_ms = std::max(200, static_cast<int>(value()));
        else if (a == "--clock") {
            int k = 0;
            AgentClock c{};
            if (std::sscanf(argv[++i], "%d=%lf,%lf", &k, &c.offset_ms, &c.rate_ppm) != 3 || k < 1) return false;
            o.clocks[k] = c;
        } else return false;
    }
    return true;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// One datagram: which agent sent it and when it arrived, on this process's now_ms() base.
struct Arrival {
    int agent;
    double local_ms;
};

// Takes every datagram with the kernel's receive stamp (the wall clock), brought onto now_ms()
// by reading both clocks right after.
class StampedReceiver {
public:
    StampedReceiver() {
        const int on = 1;
        ok_ = receiver_.available() &&
              setsockopt(receiver_.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    ~StampedReceiver() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return ok_; }
    int port() const { return receiver_.port(); }
    std::vector<Arrival> arrivals() const {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

private:
    void run() {
        while (!stop_) {
            const auto datagram = bench::receive_stamped(receiver_.fd(), 100);
            const double wall_minus_local = realtime_ms() - now_ms();
            if (!datagram || datagram->data.size() < 4) continue;
            // The message's one argument, a big-endian int32 at its end: the agent's number.
            const auto* b = reinterpret_cast<const unsigned char*>(datagram->data.data() + datagram->data.size() - 4);
            const int agent = static_cast<int>((std::uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
            std::lock_guard lock(mutex_);
            arrivals_.push_back({agent, datagram->at_ms - wall_minus_local});
        }
    }

    fixture::UdpReceiver receiver_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Arrival> arrivals_;
    std::thread thread_;
};

// A probe: the agent's session in a process of its own, its output discarded.
class Probe {
public:
    Probe(const std::string& url, int agent, int port) {
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.setStandardErrorFile(QProcess::nullDevice());
        const QString action = QString("test=osc://127.0.0.1:%1/spread,i:%2").arg(port).arg(agent);
        process_.start(QString(VELANTO_TOOLS_DIR) + "/velanto-probe",
                       {"--server", QString::fromStdString(url), "--room", ROOM, "--nickname",
                        QString::fromStdString(nickname(agent)), "--action", action});
        process_.waitForStarted(10000);
    }
    ~Probe() {
        if (process_.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(2000);
    }
    static std::string nickname(int agent) { return "agent-" + std::to_string(agent); }

private:
    QProcess process_;
};

// A cue and what each agent made of it.
struct Cue {
    double at;                   // server clock, ms
    std::map<int, double> error;  // agent -> arrival on the server's clock minus at, ms
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Options o;
    if (!parse(argc, argv, o)) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const bench::QuietLog quiet;
    StampedReceiver receiver;
    if (!receiver.ok()) {
        std::fprintf(stderr, "no loopback receiver with kernel time stamps\n");
        return 1;
    }
    RoomServer server;
    bench::prepare_server(server);
    server.add_room(ROOM, {});
    server.set_clock_jitter_ms(o.jitter_ms);
    server.set_clock_jitter_out_ms(o.jitter_out_ms);
    server.set_clock_stamp_delay_ms(o.stamp_delay_ms);
    for (int k = 1; k <= o.agents; ++k) {
        const AgentClock c = o.clock_of(k);
        server.set_agent_clock(Probe::nickname(k), c.offset_ms, c.rate_ppm);
    }

    const std::string load_before = load_average();
    std::vector<std::unique_ptr<Probe>> probes;
    for (int k = 1; k <= o.agents; ++k) probes.push_back(std::make_unique<Probe>(server.http_url(), k, receiver.port()));
    using clock = std::chrono::steady_clock;
    const auto join_deadline = clock::now() + std::chrono::seconds(20);
    while (server.agents().size() < static_cast<std::size_t>(o.agents)) {
        if (clock::now() > join_deadline) {
            std::fprintf(stderr, "only %zu of %d probes joined\n", server.agents().size(), o.agents);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double joined_at = server.server_now_ms();

    // The first cue once the join's burst is over; the cues keep to a fixed grid.
    const auto start = clock::now() + std::chrono::seconds(2);
    const int cues = static_cast<int>(o.seconds * 1000 / o.period_ms);
    std::vector<Cue> sent;
    for (int c = 0; c < cues; ++c) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(static_cast<long long>(c) * o.period_ms));
        sent.push_back({server.command_all(CMD_TEST, o.lead_ms).at, {}});
        if ((c + 1) % (60000 / o.period_ms) == 0) std::fprintf(stderr, "%d of %d cues\n", c + 1, cues);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(o.lead_ms + 500));
    const std::string load_after = load_average();
    probes.clear();

    // Each datagram to the cue nearest it on the server's clock; the first per agent counts.
    int stray = 0, repeated = 0;
    for (const Arrival& a : receiver.arrivals()) {
        const double at_server = server.server_ms_at(a.local_ms);
        Cue* nearest = nullptr;
        for (Cue& cue : sent)
            if (!nearest || std::abs(at_server - cue.at) < std::abs(at_server - nearest->at)) nearest = &cue;
        if (!nearest || std::abs(at_server - nearest->at) > o.period_ms / 2.0 || a.agent < 1 || a.agent > o.agents) {
            ++stray;
            continue;
        }
        if (!nearest->error.emplace(a.agent, at_server - nearest->at).second) ++repeated;
    }

    // [0]: the whole run, [1]: after the warm-up.
    std::vector<double> spread[2], abs_error[2], error_of[2][64];
    int incomplete = 0;
    for (const Cue& cue : sent) {
        const bool warm = cue.at - joined_at >= o.warmup_s * 1000;
        if (static_cast<int>(cue.error.size()) < o.agents) ++incomplete;
        double lo = INFINITY, hi = -INFINITY;
        for (const auto& [agent, e] : cue.error) {
            lo = std::min(lo, e);
            hi = std::max(hi, e);
            for (int w = 0; w <= (warm ? 1 : 0); ++w) {
                abs_error[w].push_back(std::abs(e));
                if (agent < 64) error_of[w][agent].push_back(e);
            }
        }
        if (static_cast<int>(cue.error.size()) == o.agents)
            for (int w = 0; w <= (warm ? 1 : 0); ++w) spread[w].push_back(hi - lo);
        if (o.verbose) {
            std::printf("  %7.1f s", (cue.at - joined_at) / 1000);
            for (const auto& [agent, e] : cue.error) std::printf("  %d: %+8.3f", agent, e);
            std::printf("  spread %.3f ms\n", hi - lo);
        }
    }

    std::printf("spread of %d agents' OSC arrivals (kernel stamps): %d cues, one every %d ms, %d ms ahead; "
                "clock answers held back %g ms (exp.) on the way back, requests %g ms (exp.) on the way in, "
                "stamped %g ms late; load average %s before, %s after\n",
                o.agents, cues, o.period_ms, o.lead_ms, o.jitter_ms, o.jitter_out_ms, o.stamp_delay_ms,
                load_before.c_str(), load_after.c_str());
    for (int k = 1; k <= o.agents; ++k)
        std::printf("  agent %d: clock %+g ms, %+g ppm\n", k, o.clock_of(k).offset_ms, o.clock_of(k).rate_ppm);
    bench::print_header("ms");
    bench::Summary summary("spread");
    char warm_name[32];
    std::snprintf(warm_name, sizeof warm_name, "after %g s", o.warmup_s);
    for (int w : {1, 0}) {
        const std::string when = w ? warm_name : "whole run";
        auto row = [&](const std::string& name, const std::vector<double>& values) {
            bench::print_row(name.c_str(), values, 3);
            summary.add(name.c_str(), "ms", values);
        };
        row("spread, " + when, spread[w]);
        row("|error|, every agent, " + when, abs_error[w]);
        for (int k = 1; k <= o.agents && k < 64; ++k) {
            std::vector<double> a;
            for (double e : error_of[w][k]) a.push_back(std::abs(e));
            row("agent " + std::to_string(k) + " |error|, " + when, a);
        }
    }
    std::printf("each agent's error after the warm-up, signed p50 (its bias):");
    auto biases = nlohmann::ordered_json::array();
    for (int k = 1; k <= o.agents && k < 64; ++k) {
        const double bias = bench::percentile(error_of[1][k], 50);
        std::printf("  %d: %+.3f ms", k, bias);
        biases.push_back(bias);
    }
    std::printf("\n");
    if (incomplete || stray || repeated)
        std::printf("cues some agent missed: %d; datagrams matching no cue: %d, repeated: %d\n", incomplete, stray, repeated);
    if (o.json) {
        summary.note("agents", o.agents);
        summary.note("jitter_ms", o.jitter_ms);
        summary.note("jitter_out_ms", o.jitter_out_ms);
        summary.note("stamp_delay_ms", o.stamp_delay_ms);
        summary.note("cues", cues);
        summary.note("warmup_s", o.warmup_s);
        summary.note("bias_ms", biases);
        summary.note("cues_missed", incomplete);
        summary.note("load_before", load_before);
        summary.note("load_after", load_after);
        summary.print();
    }
    std::fflush(stdout);
    // The server's threads still run; leave without racing static destructors.
    std::_Exit(0);
}
