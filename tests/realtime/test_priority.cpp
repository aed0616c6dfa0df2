// The final-stretch boost and the joined hold: the once-per-process log lines over a recording
// backend, the real Linux calls, and the Windows and macOS logic over stand-in system calls. The
// Linux hold has its own tests (test_priority_dbus.cpp).
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "agent/log/logsetup.h"
#include "agent/protocol.h"
#include "agent/realtime/joined_hold.h"
#include "agent/realtime/joined_hold_foundation.h"
#include "agent/realtime/joined_hold_winapi.h"
#include "agent/realtime/priority.h"
#include "agent/realtime/priority_mach.h"
#include "agent/realtime/priority_winapi.h"
#include "fake_macos_control.h"
#include "support/hold_fake.h"
#include "support/log_home.h"
#include "support/priority_fake.h"

using namespace velanto;
using namespace velanto::fixture;

namespace {

// The initializer runs for its side effect. GoogleTest takes ownership of the environment and sets
// it up before the first test starts, so nothing here deletes the pointer.
const auto* const log_env = ::testing::AddGlobalTestEnvironment(new LogHome);

// Gives a bookmark for log_lines_since: the log's length in bytes at this moment. The flush comes
// first so that lines still buffered from earlier work land before the mark and are not counted
// against the next case.
std::size_t log_size() {
    flush_log();
    std::ifstream in(log_path().value(), std::ios::ate);
    return static_cast<std::size_t>(in.tellg());
}

// Lines written since `from`, without their time stamp: "LEVEL message".
std::vector<std::string> log_lines_since(std::size_t from) {
    // The logger buffers, so a line written just before this call could be absent from the file
    // without the flush.
    flush_log();
    std::ifstream in(log_path().value());
    in.seekg(static_cast<std::streamoff>(from));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // Drops everything through the first "] ". A line without that mark is kept whole, so an
        // unexpected line still shows up in the comparison.
        const auto end = line.find("] ");
        std::string rest = end == std::string::npos ? line : line.substr(end + 2);
        const auto blank = rest.find(' ');
        // Squeezes the run of blanks after the level to one, so the expected texts don't depend on
        // column padding: "INFO     abc" becomes "INFO abc".
        if (blank != std::string::npos) rest = rest.substr(0, blank) + " " + rest.substr(rest.find_first_not_of(' ', blank));
        lines.push_back(rest);
    }
    return lines;
}

// One booster serves four boosts in each case, three in the loop and one that ends in an
// exception, and the log must still hold a single line at the end.
TEST(StretchBoost, RestoresEveryGrantedRaiseAndLogsTheOutcomeOncePerBooster) {
    struct Case {
        const char* name;
        bool has_backend;
        bool grant;
        std::string line;
    } cases[] = {
        {"granted", true, true, "INFO 触发线程优先级已提升（假优先级 7）"},
        {"refused", true, false, "WARNING 未能提升触发线程优先级（假拒绝 13），按普通优先级等待"},
        {"no backend", false, false, "WARNING 未能提升触发线程优先级（此系统不支持），按普通优先级等待"},
    };
    for (const auto& c : cases) {
        auto owned = std::make_unique<RecordingPriority>(c.grant);
        // Ownership moves into the booster below, so this plain pointer is the only way left to
        // read the recorded calls. It is valid because the booster outlives the checks.
        RecordingPriority* backend = owned.get();
        PriorityBooster booster(c.has_backend ? std::move(owned) : nullptr);
        const std::size_t from = log_size();
        for (int i = 0; i < 3; ++i) {
            const StretchBoost boost(booster);
            EXPECT_EQ(boost.granted(), c.grant) << c.name;
        }
        // The exception leaves the scope while the boost is alive, so only its destructor can give
        // the priority back. The fourth "restore" counted below is the one from this unwinding.
        try {
            const StretchBoost boost(booster);
            throw std::runtime_error("press failed");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(log_lines_since(from), std::vector<std::string>{c.line}) << c.name;
        // In this case the recorder was never handed to the booster, so it has no calls to count.
        if (!c.has_backend) continue;
        EXPECT_EQ(backend->calls_of("raise").size(), 4u) << c.name;
        // A refused raise changed nothing, so there is nothing to restore: four raises give four
        // restores when granted and none when refused.
        EXPECT_EQ(backend->calls_of("restore").size(), c.grant ? 4u : 0u) << c.name;
        EXPECT_TRUE(backend->calls_of("restore with a wrong token").empty()) << c.name;
    }
}

// Takes and drops the hold twice through one keeper. A refusal on the first round must not stop
// the second from trying, yet the log gets one line for both.
TEST(JoinedHold, ReleasesOnTheSameThreadLogsOnceAndSurvivesAFailingBackend) {
    struct Case {
        const char* name;
        bool grant;
        // Throwing outweighs the grant: the last case has both set, expects no recorded call, and
        // its log line carries code 0 where the plain refusal carries 5.
        bool throws;
        std::vector<std::string> calls;
        std::string line;
    } cases[] = {
        {"granted", true, false, {"hold", "release", "hold", "release"}, "INFO 加入房间期间系统保持唤醒（假保持）"},
        {"refused", false, false, {"hold", "hold"},
         "WARNING 未能阻止系统睡眠（假保持失败 5），演出期间请关闭自动睡眠"},
        {"throws", true, true, {}, "WARNING 未能阻止系统睡眠（假保持失败 0），演出期间请关闭自动睡眠"},
    };
    for (const auto& c : cases) {
        auto owned = std::make_unique<RecordingHold>(c.grant, c.throws);
        RecordingHold* backend = owned.get();
        HoldKeeper keeper(std::move(owned));
        const std::size_t from = log_size();
        // Each hold lives on a short thread of its own, joined before the next one starts, so the
        // calls come in a fixed order.
        for (int i = 0; i < 2; ++i) std::thread([&] { const JoinedHold hold(keeper); }).join();
        std::vector<std::string> calls;
        for (auto& call : backend->calls()) calls.push_back(call.what);
        EXPECT_EQ(calls, c.calls) << c.name;
        const auto recorded = backend->calls();
        // Walks the calls in pairs: in the granted case, 0 with 1 and 2 with 3, each a hold and
        // its release. An empty list, as when the backend throws, compares nothing.
        for (std::size_t i = 0; i + 1 < recorded.size(); i += 2)
            EXPECT_EQ(recorded[i].thread, recorded[i + 1].thread) << c.name;
        EXPECT_EQ(log_lines_since(from), std::vector<std::string>{c.line}) << c.name;
    }
}

// ---- Linux: the real calls ----

// The calling thread's rights without CAP_SYS_NICE (capabilities are per thread on Linux).
void drop_sys_nice() {
    // Process id 0 in the header means the calling thread. Version 3 of the interface spreads the
    // capability bits over two 32-bit elements, hence the array of two.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    // The current sets are read first because capset writes all of them: starting from zeros would
    // take away every other right too.
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    // Clears only the effective bit, which is the one the kernel checks. The permitted set stays
    // as it was.
    data[0].effective &= ~(1u << CAP_SYS_NICE);
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

TEST(LinuxPriority, FifoWithinTheThreadsRightsAndBackToNormal) {
    if (geteuid() != 0) GTEST_SKIP() << "takes rights away and gives them: needs root";
    struct Case {
        const char* name;
        bool drop_right;
        // The expected priority is the smaller of 10 and this limit when the capability is gone:
        // 50 gives 10, 5 gives 5, and 0 gives a refusal. With the capability the limit doesn't
        // count, so root gets 10 even at 0.
        rlim_t rtprio;
        bool granted;
        std::string text;
    } cases[] = {
        {"root", false, 0, true, "SCHED_FIFO 优先级 10"},
        {"RLIMIT_RTPRIO 5 only", true, 5, true, "SCHED_FIFO 优先级 5"},
        {"RLIMIT_RTPRIO 50 only", true, 50, true, "SCHED_FIFO 优先级 10"},
        {"no right", true, 0, false, "无权使用 SCHED_FIFO：需要 root、CAP_SYS_NICE 或非零的 RLIMIT_RTPRIO"},
    };
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &saved), 0);
    const auto backend = system_priority_backend();
    ASSERT_TRUE(backend);
    for (const auto& c : cases) {
        // Raising the hard limit needs CAP_SYS_RESOURCE, which a container may withhold.
        const rlimit limit{c.rtprio, std::max(c.rtprio, saved.rlim_max)};
        // The limit belongs to the whole process, so setting it here, before the thread starts, is
        // enough for that thread to be judged by it.
        if (setrlimit(RLIMIT_RTPRIO, &limit) != 0) {
            std::printf("case \"%s\" left out: RLIMIT_RTPRIO cannot be raised here\n", c.name);
            continue;
        }
        // A thread of its own: the dropped right dies with it.
        std::thread([&] {
            // The right must go before the raise, since the kernel checks it at the moment of the
            // scheduling call.
            if (c.drop_right) drop_sys_nice();
            const Grant grant = backend->raise_thread();
            EXPECT_EQ(grant.granted, c.granted) << c.name;
            EXPECT_EQ(backend->describe_raise(grant), c.text) << c.name;
            int policy = -1;
            sched_param param{};
            // Asks the kernel itself, so the backend's answer is checked against what the thread
            // really runs at.
            pthread_getschedparam(pthread_self(), &policy, &param);
            EXPECT_EQ(policy, c.granted ? SCHED_FIFO : SCHED_OTHER) << c.name;
            if (c.granted) {
                EXPECT_EQ(param.sched_priority, grant.code) << c.name;
                backend->restore_thread(grant.saved);
                pthread_getschedparam(pthread_self(), &policy, &param);
                EXPECT_EQ(policy, SCHED_OTHER) << c.name;
                // Zero is the only static priority that SCHED_OTHER allows.
                EXPECT_EQ(param.sched_priority, 0) << c.name;
            }
        }).join();
    }
    // Puts the process-wide limit back, so later tests in this program don't inherit the last
    // case's value.
    ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &saved), 0);
}

// ---- Windows: the logic over stand-in kernel32 calls ----

namespace fake_kernel32 {
struct State {
    // Starts away from zero, so a restore that simply set zero instead of the saved level would
    // fail the test.
    int priority = 2;
    bool priority_ok = true;
    bool throttling_ok = true;
    bool state_ok = true;
    // CPUs 1 and 3. With gaps in the mask, an index into the allowed CPUs differs from the CPU's
    // own number, and mixing them up shows.
    std::uint64_t process_mask = 0b1010;
    std::vector<std::string> calls;
};
State state;
int get_thread_priority() { return state.priority; }
bool set_thread_priority(int p) {
    // Noted before the outcome is decided, so refused attempts appear in the list as well.
    state.calls.push_back("SetThreadPriority " + std::to_string(p));
    if (!state.priority_ok) return false;
    state.priority = p;
    return true;
}
std::uint32_t get_last_error() { return 5; }
bool set_power_throttling(std::uint32_t control, std::uint32_t mask) {
    state.calls.push_back("PowerThrottling " + std::to_string(control) + "/" + std::to_string(mask));
    return state.throttling_ok;
}
std::uint32_t set_thread_execution_state(std::uint32_t flags) {
    std::ostringstream line;
    line << "SetThreadExecutionState 0x" << std::hex << flags;
    state.calls.push_back(line.str());
    // The real call returns the previous state, and zero means failure, so success needs a value
    // other than zero.
    return state.state_ok ? 0x80000000u : 0;
}
std::uint64_t get_process_affinity() { return state.process_mask; }
bool set_thread_affinity(std::uint64_t mask) {
    state.calls.push_back("SetThreadAffinityMask " + std::to_string(mask));
    return true;
}
constexpr WinPriorityApi API{&get_thread_priority, &set_thread_priority, &get_last_error,
                             &get_process_affinity, &set_thread_affinity};
constexpr WinHoldApi HOLD_API{&get_last_error, &set_power_throttling, &set_thread_execution_state};
}  // namespace fake_kernel32

// The second boost shows two things: after a refusal the raise is tried again, giving two
// "SetThreadPriority 15" calls and no restore, and the outcome is still logged once.
TEST(WindowsPriority, TimeCriticalForTheStretchThenTheOldLevel) {
    for (bool ok : {true, false}) {
        fake_kernel32::state = {};
        fake_kernel32::state.priority_ok = ok;
        PriorityBooster booster(std::make_unique<WindowsPriority>(fake_kernel32::API));
        const std::size_t from = log_size();
        {
            const StretchBoost boost(booster);
            EXPECT_EQ(boost.granted(), ok);
            // Checked while the boost is alive: 15 when granted, and the untouched starting level
            // 2 when refused.
            EXPECT_EQ(fake_kernel32::state.priority, ok ? 15 : 2);
        }
        EXPECT_EQ(fake_kernel32::state.priority, 2);
        {
            const StretchBoost again(booster);
        }
        const std::vector<std::string> calls =
            ok ? std::vector<std::string>{"SetThreadPriority 15", "SetThreadPriority 2",
                                          "SetThreadPriority 15", "SetThreadPriority 2"}
               : std::vector<std::string>{"SetThreadPriority 15", "SetThreadPriority 15"};
        EXPECT_EQ(fake_kernel32::state.calls, calls);
        EXPECT_EQ(log_lines_since(from),
                  std::vector<std::string>{
                      ok ? "INFO 触发线程优先级已提升（THREAD_PRIORITY_TIME_CRITICAL）"
                         : "WARNING 未能提升触发线程优先级（SetThreadPriority 失败，系统错误 5），按普通优先级等待"});
    }
}

// The index counts the set bits of the process mask from the lowest. In 0b1010, index 0 is bit 1,
// so mask 2, and index 1 is bit 3, so mask 8. Index 2 finds no third bit, and an empty mask has
// none at all; both return false before any call is made.
TEST(WindowsPriority, LowersOntoTheIndexedCpuOfTheProcessMask) {
    struct Case {
        std::uint64_t mask;
        unsigned index;
        bool lowered;
        std::vector<std::string> calls;
    } cases[] = {
        {0b1010, 0, true, {"SetThreadAffinityMask 2", "SetThreadPriority -15"}},
        {0b1010, 1, true, {"SetThreadAffinityMask 8", "SetThreadPriority -15"}},
        {0b1010, 2, false, {}},
        {0, 0, false, {}},  // GetProcessAffinityMask failed
    };
    for (const auto& c : cases) {
        fake_kernel32::state = {};
        fake_kernel32::state.process_mask = c.mask;
        WindowsPriority backend(fake_kernel32::API);
        EXPECT_EQ(backend.lower_thread_onto(c.index), c.lowered) << c.index;
        EXPECT_EQ(fake_kernel32::state.calls, c.calls) << c.index;
    }
}

// The two requests are independent: failing to switch throttling off only changes the wording of
// the log line, while a refused execution state makes the hold fail. Then no closing
// SetThreadExecutionState call follows, because there is nothing to end.
TEST(WindowsHold, OptsOutOfThrottlingAndKeepsSystemAndDisplayAwakeUntilLeave) {
    struct Case {
        bool throttling_ok;
        bool state_ok;
        std::vector<std::string> calls;
        std::string line;
    } cases[] = {
        {true, true,
         {"PowerThrottling 5/0", "SetThreadExecutionState 0x80000003", "SetThreadExecutionState 0x80000000"},
         "INFO 加入房间期间系统保持唤醒（系统和显示器保持唤醒；已关闭节能降频）"},
        {false, true,
         {"PowerThrottling 5/0", "SetThreadExecutionState 0x80000003", "SetThreadExecutionState 0x80000000"},
         "INFO 加入房间期间系统保持唤醒（系统和显示器保持唤醒；未能关闭节能降频，系统错误 5）"},
        {true, false,
         {"PowerThrottling 5/0", "SetThreadExecutionState 0x80000003"},
         "WARNING 未能阻止系统睡眠（SetThreadExecutionState 失败，系统错误 5；已关闭节能降频），"
         "演出期间请关闭自动睡眠"},
    };
    for (const auto& c : cases) {
        fake_kernel32::state = {};
        fake_kernel32::state.throttling_ok = c.throttling_ok;
        fake_kernel32::state.state_ok = c.state_ok;
        HoldKeeper keeper(std::make_unique<WindowsHold>(fake_kernel32::HOLD_API));
        const std::size_t from = log_size();
        {
            // Joining and leaving both happen inside this scope, so the calls checked below
            // include those of the release.
            const JoinedHold hold(keeper);
        }
        EXPECT_EQ(fake_kernel32::state.calls, c.calls) << c.line;
        EXPECT_EQ(log_lines_since(from), std::vector<std::string>{c.line});
    }
}

// ---- macOS: the logic over stand-in Mach calls and a stand-in Objective-C runtime ----

TEST(MacPriority, TimeConstraintFitsTheSpinInMachUnits) {
    struct Case {
        double stretch_ms;
        std::uint32_t numer, denom;
        std::uint32_t units;
    } cases[] = {
        {SPIN_THRESHOLD_MS, 1, 1, 50'000'000},   // nanosecond ticks
        {SPIN_THRESHOLD_MS, 125, 3, 1'200'000},  // 24 MHz ticks
        {80, 1, 1, 50'000'000},                  // the kernel's longest computation
        {0.01, 1, 1, 50'000},                    // and its shortest
    };
    for (const auto& c : cases) {
        const TimeConstraint p = time_constraint_for(c.stretch_ms, c.numer, c.denom);
        EXPECT_EQ(p.period, 0u);
        EXPECT_EQ(p.computation, c.units) << c.stretch_ms << " ms at " << c.numer << "/" << c.denom;
        // The constraint equals the computation, so the requested window leaves no slack beyond
        // the computing time itself.
        EXPECT_EQ(p.constraint, c.units);
        EXPECT_TRUE(p.preemptible);
    }
}

namespace fake_mach {
struct State {
    // Zero is success for both results, as with Mach's own calls; other values must reappear in
    // the log text.
    int timebase_result = 0;
    int policy_result = 0;
    std::vector<std::string> calls;
};
State state;
int timebase(std::uint32_t* numer, std::uint32_t* denom) {
    *numer = 125;
    *denom = 3;
    // The ratio is filled in even when the result is a failure, so a caller that ignored the
    // result would go on to set a policy, and the call list would show it.
    return state.timebase_result;
}
int set_time_constraint(const TimeConstraint& p) {
    state.calls.push_back("time constraint " + std::to_string(p.period) + "/" + std::to_string(p.computation) +
                          "/" + std::to_string(p.constraint) + (p.preemptible ? " preemptible" : ""));
    return state.policy_result;
}
int set_standard() {
    state.calls.push_back("standard");
    return 0;
}
constexpr MachThreadApi API{&timebase, &set_time_constraint, &set_standard};
}  // namespace fake_mach

// Walks the two steps that can fail. A failed timebase ends the attempt before any policy is set,
// so its call list is empty. A refused policy is noted but never followed by "standard", since the
// thread was not changed.
TEST(MacPriority, TimeConstraintForTheStretchThenStandard) {
    struct Case {
        int timebase_result;
        int policy_result;
        std::vector<std::string> calls;
        std::string line;
    } cases[] = {
        {0, 0, {"time constraint 0/1200000/1200000 preemptible", "standard"},
         "INFO 触发线程优先级已提升（Mach 时间约束策略，computation = constraint = 1200000 时基单位）"},
        {0, 4, {"time constraint 0/1200000/1200000 preemptible"},
         "WARNING 未能提升触发线程优先级（thread_policy_set 返回 4），按普通优先级等待"},
        {5, 0, {}, "WARNING 未能提升触发线程优先级（mach_timebase_info 失败，返回 5），按普通优先级等待"},
    };
    for (const auto& c : cases) {
        fake_mach::state = {};
        fake_mach::state.timebase_result = c.timebase_result;
        fake_mach::state.policy_result = c.policy_result;
        PriorityBooster booster(std::make_unique<MacPriority>(fake_mach::API));
        const std::size_t from = log_size();
        {
            const StretchBoost boost(booster);
        }
        EXPECT_EQ(fake_mach::state.calls, c.calls) << c.line;
        EXPECT_EQ(log_lines_since(from), std::vector<std::string>{c.line});
    }
}

TEST(MacHold, ShowActivityFromJoinToLeave) {
    FakeMac mac;
    // The stand-in runtime knows its classes itself, so it also stands in for Foundation.
    MacHold backend(FAKE_OBJC, FAKE_OBJC);
    const HoldAnswer answer = backend.begin_hold();
    // Stops the test here on a refusal, because end_hold below needs the token of a hold that was
    // granted.
    ASSERT_TRUE(answer.held);
    backend.end_hold(answer.token);
    // The order carries the ownership rule: the activity is retained before the pool that
    // surrounds its creation is popped, so it lives on until end_hold, which ends it and then
    // releases it. Each call has its own pool, and processInfo is asked for anew the second time,
    // hence numbers 8 and 9 beside activity#6.
    EXPECT_EQ(mac.journal(), (std::vector<std::string>{
                                 "pool push",
                                 "class#2 processInfo -> processinfo#4",
                                 "class#3 stringWithUTF8String: \"已加入房间，等待准时触发\" -> string#5",
                                 "processinfo#4 beginActivityWithOptions:reason: 0x1ff00ffffff string#5 -> activity#6",
                                 "activity#6 retain -> activity#6",
                                 "pool pop pool#1",
                                 "pool push",
                                 "class#8 processInfo -> processinfo#9",
                                 "processinfo#9 endActivity: activity#6 -> processinfo#9",
                                 "activity#6 release -> activity#6",
                                 "pool pop pool#7",
                             }));
    EXPECT_EQ(answer.what, "NSProcessInfo 活动：无 App Nap、无计时器合并、系统和显示器不睡眠");
}

TEST(MacHold, ShowActivityRefusals) {
    struct Case {
        const char* knob;
        const char* path;
        std::string text;
    } cases[] = {
        {"fail_activity", FAKE_OBJC, "NSProcessInfo 未开始活动"},
        {"no_class", FAKE_OBJC, "无法取得 NSProcessInfo"},
        {nullptr, "/nonexistent/libobjc.A.dylib", "Objective-C 运行时或 Foundation 加载失败"},
    };
    for (const auto& c : cases) {
        FakeMac mac;
        if (c.knob) mac.set(c.knob, 1);
        MacHold backend(c.path, FAKE_OBJC);
        const HoldAnswer answer = backend.begin_hold();
        EXPECT_FALSE(answer.held) << c.text;
        EXPECT_EQ(answer.what, c.text);
        // A push is matched as a whole line but a pop by its prefix, because a pop's entry ends
        // with the pool's number. Equal counts show that a refusal halfway leaves no pool open.
        const auto journal = mac.journal();
        // Whatever was asked went back into its pool.
        EXPECT_EQ(std::count(journal.begin(), journal.end(), "pool push"),
                  std::count_if(journal.begin(), journal.end(),
                                [](const std::string& l) { return l.rfind("pool pop", 0) == 0; }));
    }
}

}  // namespace
