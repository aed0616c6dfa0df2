#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/clock/scheduler.h"
#include "agent/clock/timeutil.h"

using namespace velanto;
using namespace std::chrono_literals;

namespace {

// Generous: "promptly" means far from a 10 s deadline, not a measure of this machine.
constexpr double FAR_AHEAD_MS = 10000;
constexpr double PROMPT_MS = 5000;

// Sets the flag from another thread after a delay; joins on scope exit.
class LateSetter {
public:
    LateSetter(CancelFlag& flag, std::chrono::milliseconds delay)
        : thread_([&flag, delay] {
              std::this_thread::sleep_for(delay);
              flag.set();
          }) {}
    ~LateSetter() { thread_.join(); }

private:
    std::thread thread_;
};

TEST(PreciseWait, PastDeadlineReturnsAtOnceWithoutLookingAtTheFlag) {
    CancelFlag set_flag;
    set_flag.set();
    CancelFlag* flags[] = {nullptr, &set_flag};
    for (CancelFlag* flag : flags) {
        const double deadline = now_ms() - 1;
        const WaitResult r = precise_wait_until(deadline, flag);
        EXPECT_FALSE(r.cancelled) << (flag ? "flag set" : "no flag");
        EXPECT_GE(r.returned_at_ms, deadline);
    }
}

TEST(PreciseWait, UncancelledWaitEndsAtOrAfterTheDeadline) {
    struct Case { double ahead_ms; double spin_ms; } cases[] = {
        {30, SPIN_THRESHOLD_MS},  // spin only
        {300, SPIN_THRESHOLD_MS}, // coarse, then spin
        {300, 0},                 // coarse only
    };
    for (const auto& c : cases) {
        CancelFlag unset;
        CancelFlag* flags[] = {nullptr, &unset};
        for (CancelFlag* flag : flags) {
            const double deadline = now_ms() + c.ahead_ms;
            const WaitResult r = precise_wait_until(deadline, flag, c.spin_ms);
            EXPECT_FALSE(r.cancelled);
            EXPECT_GE(r.returned_at_ms, deadline) << c.ahead_ms << " ms ahead, spin " << c.spin_ms;
        }
    }
}

TEST(PreciseWait, FlagAlreadySetEndsTheWaitAtOnce) {
    CancelFlag flag;
    flag.set();
    const double start = now_ms();
    const WaitResult r = precise_wait_until(start + FAR_AHEAD_MS, &flag);
    EXPECT_TRUE(r.cancelled);
    EXPECT_LT(r.returned_at_ms - start, PROMPT_MS);
}

TEST(PreciseWait, FlagSetFromAnotherThreadEndsTheWait) {
    struct Case { const char* phase; double spin_ms; } cases[] = {
        {"coarse", SPIN_THRESHOLD_MS},
        {"spin", FAR_AHEAD_MS * 2},  // the whole wait is spun
    };
    for (const auto& c : cases) {
        CancelFlag flag;
        const double start = now_ms();
        LateSetter setter(flag, 100ms);
        const WaitResult r = precise_wait_until(start + FAR_AHEAD_MS, &flag, c.spin_ms);
        EXPECT_TRUE(r.cancelled) << c.phase;
        EXPECT_LT(r.returned_at_ms - start, PROMPT_MS) << c.phase;
    }
}

TEST(CancelFlag, WaitEndsWhenSetOrTimesOut) {
    CancelFlag flag;
    EXPECT_FALSE(flag.is_set());
    EXPECT_FALSE(flag.wait_for(0.01));
    EXPECT_FALSE(flag.wait_for(-1));
    {
        LateSetter setter(flag, 50ms);
        EXPECT_TRUE(flag.wait_for(FAR_AHEAD_MS / 1000));
    }
    EXPECT_TRUE(flag.is_set());
    EXPECT_TRUE(flag.wait_for(0));
    flag.set();  // setting twice is harmless
    EXPECT_TRUE(flag.is_set());
}

}  // namespace
