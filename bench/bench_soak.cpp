// bench_soak DURATION: a show's length through faults. Headless agents (the window's program,
// real child processes) stay joined to the room server, which runs in this process and is
// restarted in it; a cue every 2-5 s, one in four cancelled in good time; every 8-20 s a fault at
// random (one agent's connection or every one dropped, the server frozen for 1-6 s or for 25 s,
// past the agents' keep-alive, a restart with its state lost, a slow link switched on or off).
// Prints whether every cue was answered once by every agent joined at its moment and none after
// its cancel, each agent's resident memory, descriptors and threads after the first minute and
// at the end, its log's size, and the machine's load. DURATION: seconds, or with m or h.
#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "support/show_soak.h"

using namespace velanto;
using namespace velanto::fixture;

namespace {

double duration_s(const std::string& text) {
    std::size_t used = 0;
    const double n = std::stod(text, &used);
    const std::string unit = text.substr(used);
    if (unit.empty() || unit == "s") return n;
    if (unit == "m") return n * 60;
    if (unit == "h") return n * 3600;
    throw std::invalid_argument(text);
}

void usage() {
    std::fprintf(stderr,
                 "usage: bench_soak DURATION [--agents N] [--seed N] [--agent PROGRAM] [--json]   "
                 "(DURATION: 120, 30m, 2h)\n");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    SoakOptions options;
    options.agent_program = VELANTO_AGENT;
    options.seed = static_cast<unsigned>(std::time(nullptr));
    bool json = false;
    try {
        if (argc < 2) throw std::invalid_argument("no duration");
        options.duration_s = duration_s(argv[1]);
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--json")
                json = true;
            else if (arg == "--agents" && i + 1 < argc)
                options.agents = std::stoi(argv[++i]);
            else if (arg == "--agent" && i + 1 < argc)
                options.agent_program = argv[++i];
            else if (arg == "--seed" && i + 1 < argc)
                options.seed = static_cast<unsigned>(std::stoul(argv[++i]));
            else
                throw std::invalid_argument(arg);
        }
    } catch (const std::exception&) {
        usage();
        return 2;
    }
    const auto started = std::chrono::steady_clock::now();
    options.say = [started](const std::string& line) {
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "%8.1f s  %s\n", s, line.c_str());
    };
    std::fprintf(stderr, "soak of %.0f s, %d agents, seed %u\n", options.duration_s, options.agents,
                 options.seed);
    const SoakResult r = run_show_soak(options);
    if (json) {
        Json out = soak_json(r);
        out["bench"] = "bench_soak";
        std::printf("%s\n", out.dump().c_str());
        return 0;
    }
    std::printf("ran %.0f s, load %.2f at the start, %.2f at the end (1-minute average, %u CPUs)\n",
                r.ran_s, r.load_start, r.load_end, std::thread::hardware_concurrency());
    std::printf("cues %d, cancelled %d; faults:", r.cues, r.cancels);
    for (const auto& [kind, n] : r.faults) std::printf(" %s %d,", kind.c_str(), n);
    std::printf("\n%-8s %5s %6s %8s %9s %12s %12s %9s %9s %10s\n", "agent", "sent", "must",
                "answered", "must_not", "rss KiB 1st", "rss KiB end", "fds", "threads",
                "log bytes");
    for (const auto& a : r.agents)
        std::printf("%-8s %5d %6d %8d %9d %12.0f %12.0f %4d/%-4d %4d/%-4d %10ju\n",
                    a.nickname.c_str(), a.cues_sent, a.must_answer, a.answered, a.must_not_answer,
                    a.first.rss_kib, a.last.rss_kib, a.first.fds, a.last.fds, a.first.threads,
                    a.last.threads, a.log_bytes);
    std::printf("faults found: %zu\n", r.faults_found.size());
    for (const auto& line : r.faults_found) std::printf("  %s\n", line.c_str());
    return 0;
}
