// Two minutes of a show through every fault the room server can make: three headless agents (real
// child processes) and the server restarted in this process. Every cue sent to a joined agent is
// answered exactly once, none after its cancel, and the agents' descriptors, threads and memory
// stay flat. Behaviour only: how late anything fired is the benchmarks' business.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/show_soak.h"

#ifndef VELANTO_AGENT
#define VELANTO_AGENT ""
#endif

using namespace velanto;
using namespace velanto::fixture;

namespace {
// The agents come from the same build as this test.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
}  // namespace

TEST(ShowSoak, EveryCueAnsweredOnceThroughDropsFreezesRestartsAndSlowLinks) {
    if (!*VELANTO_AGENT) GTEST_SKIP() << "the agent's program is not built";
    SoakOptions options;
    options.agent_program = VELANTO_AGENT;
    options.duration_s = 120;
    options.every_fault_once = true;
    options.check_memory = !SANITIZED;
    options.say = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
    const SoakResult result = run_show_soak(options);
    std::printf("%s\n", soak_json(result).dump(2).c_str());

    for (const auto& line : result.faults_found) ADD_FAILURE() << line;
    for (const char* kind : {"drop one", "drop all", "freeze", "restart", "slow link"})
        EXPECT_GE(result.faults.count(kind) ? result.faults.at(kind) : 0, 1) << kind;
    ASSERT_EQ(result.agents.size(), 3u);
    for (const auto& agent : result.agents) {
        SCOPED_TRACE(agent.nickname);
        // The faults leave enough steady stretches that the check has cues to hold it to.
        EXPECT_GT(agent.must_answer, 0);
        EXPECT_GT(agent.first.threads, 0) << "resources never read";
    }
    EXPECT_GT(result.cancels, 0);
}
