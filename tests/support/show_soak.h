#pragma once
// A show-length soak: the room server in this process (restarted in it as a real restart would),
// headless agents as real child processes, a cue every few seconds, some cancelled, and faults
// at random (dropped connections, freezes, restarts, slow links). A ledger kept outside the
// server's state checks that every cue the server sent to a joined agent is answered exactly
// once, never after its cancel, and each agent's resources are read after the first minute and
// at the end. The CI test and bench_soak share it.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/json/json.h"

namespace velanto::fixture {

struct SoakOptions {
    std::string agent_program;  // velanto_agent
    double duration_s = 120;
    int agents = 3;
    unsigned seed = 1;
    double first_look_s = 60;  // when the resources are read the first time
    // Faults in a fixed order, one of each kind, instead of at random (the CI test).
    bool every_fault_once = false;
    // Whether resident memory must stay within its bound; an agent built with a sanitizer holds
    // freed memory back on purpose, so its memory says nothing of the program's.
    bool check_memory = true;
    std::function<void(const std::string&)> say;  // progress lines; none: quiet
};

struct AgentResources {
    double rss_kib = 0;
    int fds = 0;
    int threads = 0;
};

struct SoakAgent {
    std::string nickname;
    int cues_sent = 0;        // cues the server sent it
    int must_answer = 0;      // ... while its connection stayed open from the send to the receipt
    int answered = 0;         // cues with a receipt
    int must_not_answer = 0;  // cancels that reached it in time on a steady connection
    AgentResources first, last;
    bool running_at_end = false;
    std::uintmax_t log_bytes = 0;  // all its log files
    int log_files = 0;
    std::uintmax_t largest_log_bytes = 0;
};

struct SoakResult {
    double ran_s = 0;
    int cues = 0;
    int cancels = 0;
    std::map<std::string, int> faults;  // kind -> how many
    std::vector<SoakAgent> agents;
    // What went wrong, one line each: a cue answered twice, not answered, answered after its
    // cancel, resources that grew, a log over its bound, an agent that ended.
    std::vector<std::string> faults_found;
    double load_start = 0, load_end = 0;  // one-minute load averages
};

SoakResult run_show_soak(const SoakOptions& options);
Json soak_json(const SoakResult& result);

}  // namespace velanto::fixture
