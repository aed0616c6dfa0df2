// The CPUs kept awake around a press: one spinner per CPU, bound to it at the lowest priority,
// none where the system refuses that level, all gone with the object.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/realtime/awake_cpus.h"
#include "support/priority_fake.h"

using namespace velanto;
using namespace velanto::fixture;

namespace {

// hardware_concurrency() may return 0 when the number is unknown; the tests then skip as they do
// for one CPU.
unsigned expected_spinners() { return std::min(std::thread::hardware_concurrency(), MAX_AWAKE_CPUS); }

bool wait_for(const std::function<bool()>& done) {
    // 500 rounds of 10 ms give a limit of about five seconds. The condition is checked once more
    // after the last sleep.
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// This process's threads named "keep-awake".
std::vector<pid_t> keep_awake_threads() {
    std::vector<pid_t> out;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return out;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        // A thread may end between the directory listing and this read; its name can then not be
        // read and it is left out.
        if (std::getline(comm, name) && name == "keep-awake") out.push_back(std::stoi(entry->d_name));
    }
    closedir(dir);
    return out;
}

TEST(AwakeCpus, OneSpinnerPerCpuOnlyWhileItLives) {
    const unsigned n = expected_spinners();
    if (n < 2) GTEST_SKIP() << "one CPU: nothing to keep awake";
    for (const bool granted : {true, false}) {
        auto owned = std::make_unique<RecordingPriority>(granted);
        // Taken before the move, since owned is empty afterwards. The pointer is valid only as
        // long as the booster, which outlives every use of it in this round.
        RecordingPriority* backend = owned.get();
        PriorityBooster booster(std::move(owned));
        {
            const AwakeCpus awake(booster);
            // The spinners lower themselves on their own threads, so the calls arrive some time
            // after the constructor returns.
            ASSERT_TRUE(wait_for([&] { return backend->calls_of("lower").size() == n; }));
            std::set<unsigned> cpus;
            std::set<std::thread::id> threads;
            for (const auto& call : backend->calls_of("lower")) {
                cpus.insert(call.cpu);
                threads.insert(call.thread);
            }
            EXPECT_EQ(cpus.size(), n) << "each CPU once";
            // With n different numbers and n - 1 as the largest, the CPUs are exactly 0 to n - 1:
            // for four spinners 0, 1, 2 and 3.
            EXPECT_EQ(*cpus.rbegin(), n - 1);
            EXPECT_EQ(threads.size(), n);
            EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
            // A refused lowering never spins: at ordinary priority it would take time from the player.
            if (granted)
                EXPECT_TRUE(wait_for([&] { return awake.spinning() == static_cast<int>(n); }));
            else
                EXPECT_EQ(awake.spinning(), 0);
        }
        // Checked after the object is gone, so that a raise made while the threads were ending
        // would be seen as well.
        EXPECT_TRUE(backend->calls_of("raise").empty());
    }
    // Without a backend, no thread at all.
    PriorityBooster none(nullptr);
    const AwakeCpus awake(none);
    EXPECT_EQ(awake.spinning(), 0);
}

TEST(AwakeCpus, TheSystemsSpinnersRunAtIdlePriorityEachBoundToItsCpu) {
    const unsigned n = expected_spinners();
    if (n < 2) GTEST_SKIP() << "one CPU: nothing to keep awake";
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    std::vector<int> allowed_cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) allowed_cpus.push_back(cpu);
    {
        const AwakeCpus awake(system_priority_booster());
        // Awaited before the threads are examined, because one that has only just started may not
        // yet have its priority and CPU.
        ASSERT_TRUE(wait_for([&] { return awake.spinning() == static_cast<int>(n); }));
        const auto tids = keep_awake_threads();
        ASSERT_EQ(tids.size(), n);
        std::set<int> bound;
        for (const pid_t tid : tids) {
            EXPECT_EQ(sched_getscheduler(tid), SCHED_IDLE);
            cpu_set_t set;
            ASSERT_EQ(sched_getaffinity(tid, sizeof(set), &set), 0);
            ASSERT_EQ(CPU_COUNT(&set), 1);
            for (int cpu : allowed_cpus)
                if (CPU_ISSET(cpu, &set)) bound.insert(cpu);
        }
        // The spinners take the first n CPUs this process may use, which need not be numbered from
        // 0. If it may use 2, 3, 6 and 7 and n is 4, those four are expected. Equal sets also show
        // that no two spinners share a CPU.
        EXPECT_EQ(bound, std::set<int>(allowed_cpus.begin(), allowed_cpus.begin() + n));
    }
    EXPECT_TRUE(keep_awake_threads().empty()) << "joined with the object";
    // This thread was never touched.
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

TEST(LinuxPriority, LoweringAskedForACpuBeyondTheProcesssLeavesTheThreadAsItIs) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    const auto backend = system_priority_backend();
    // A thread of its own, so that a lowering that did take effect would not stay with the test's
    // main thread. It is joined at once, which keeps the captured references valid.
    std::thread([&] {
        // The argument counts from 0 among the allowed CPUs, so their number is the first one out
        // of range: with four allowed, 0 to 3 exist and 4 is asked for.
        EXPECT_FALSE(backend->lower_thread_onto(static_cast<unsigned>(CPU_COUNT(&allowed))));
        EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
        cpu_set_t now;
        ASSERT_EQ(sched_getaffinity(0, sizeof(now), &now), 0);
        // The refusal must leave the affinity whole too, not only the scheduling policy.
        EXPECT_TRUE(CPU_EQUAL(&now, &allowed));
    }).join();
}

}  // namespace
