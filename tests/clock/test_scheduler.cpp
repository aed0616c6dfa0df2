/*
 * Runs the waiting functions on the real clock and checks two promises: an uncancelled wait
 * returns at or after its deadline, and a set flag ends it long before. precise_wait_until sleeps
 * coarsely and spins for the last spin_ms, finish_wait sleeps on a timer before its short spin,
 * and both report in WaitResult how and when they ended. Lower bounds are exact and upper bounds
 * generous, since a busy machine may delay a return but an early one is an error. The CancelFlag
 * is shared by the waiting thread and LateSetter's.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "agent/clock/scheduler.h"
#include "agent/clock/timeutil.h"

using namespace velanto;
using namespace std::chrono_literals;

namespace {

// Generous: "promptly" means far from a 10 s deadline, not a measure of this machine.
constexpr double FAR_AHEAD_MS = 10000;
// Half of FAR_AHEAD_MS: a wait that ignored its flag would take 10 s and fail, while a late
// wake-up still passes.
constexpr double PROMPT_MS = 5000;

// Sets the flag from another thread after a delay; joins on scope exit.
class LateSetter {
public:
    // The flag is held by reference and written from the thread, so it has to be declared before
    // the LateSetter; scope exit then joins the thread before the flag goes.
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
        // Not cancelled even with the flag set: a past deadline wins over the flag, so a caller
        // that cares about a cancel has to ask the flag itself.
        EXPECT_FALSE(r.cancelled) << (flag ? "flag set" : "no flag");
        EXPECT_GE(r.returned_at_ms, deadline);
    }
}

TEST(PreciseWait, AMomentThatIsNotANumberIsRefusedByEveryWait) {
    CancelFlag flag;
    // NaN compares false with every time, and an infinite deadline is either past from the start
    // or never reached, so no wait could honour them.
    for (const double deadline : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        EXPECT_THROW(precise_wait_until(deadline, &flag), std::invalid_argument) << deadline;
        EXPECT_THROW(sleep_until_spin(deadline, nullptr), std::invalid_argument) << deadline;
        EXPECT_THROW(spin_until(deadline, nullptr), std::invalid_argument) << deadline;
        EXPECT_THROW(finish_wait(deadline, &flag), std::invalid_argument) << deadline;
        EXPECT_THROW(flag.wait_until(deadline), std::invalid_argument) << deadline;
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
            // Taken anew for each flag, as the wait before has used up the last one.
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
        // 100 ms gives the wait time to get under way, so the flag is set during the named phase.
        // With spin_ms at 20 s a 10 s wait has no coarse phase at all.
        LateSetter setter(flag, 100ms);
        const WaitResult r = precise_wait_until(start + FAR_AHEAD_MS, &flag, c.spin_ms);
        EXPECT_TRUE(r.cancelled) << c.phase;
        EXPECT_LT(r.returned_at_ms - start, PROMPT_MS) << c.phase;
    }
}

// The fire thread's final stretch: it sleeps on a timer and spins only the last FINAL_SPIN_MS.
TEST(FinishWait, SleepsThenSpinsOnlyTheShortStretchAndEndsAtOrAfterTheDeadline) {
    struct Case { double ahead_ms; double spin_ms; } cases[] = {
        {40, FINAL_SPIN_MS},  // timer, then spin
        {1, FINAL_SPIN_MS},   // inside the spin stretch already: spin only
        {-1, FINAL_SPIN_MS},  // past: at once
        {40, 0},              // timer only
    };
    for (const auto& c : cases) {
        CancelFlag unset;
        CancelFlag* flags[] = {nullptr, &unset};
        for (CancelFlag* flag : flags) {
            const double deadline = now_ms() + c.ahead_ms;
            const WaitResult r = finish_wait(deadline, flag, c.spin_ms);
            EXPECT_FALSE(r.cancelled);
            EXPECT_GE(r.returned_at_ms, deadline) << c.ahead_ms << " ms ahead, spin " << c.spin_ms;
            // Never spun longer than asked: the thread slept until then.
            EXPECT_GE(r.spin_from_ms, deadline - c.spin_ms) << c.ahead_ms << " ms ahead";
            EXPECT_LE(r.spin_from_ms, r.returned_at_ms);
        }
    }
}

TEST(FinishWait, AFlagSetWhileItSleepsOrSpinsEndsTheWait) {
    struct Case { const char* phase; double spin_ms; } cases[] = {
        {"timer", FINAL_SPIN_MS},
        {"spin", FAR_AHEAD_MS * 2},
    };
    for (const auto& c : cases) {
        CancelFlag flag;
        const double start = now_ms();
        LateSetter setter(flag, 100ms);
        const WaitResult r = finish_wait(start + FAR_AHEAD_MS, &flag, c.spin_ms);
        EXPECT_TRUE(r.cancelled) << c.phase;
        EXPECT_LT(r.returned_at_ms - start, PROMPT_MS) << c.phase;
    }
    CancelFlag set;
    set.set();
    EXPECT_TRUE(finish_wait(now_ms() + FAR_AHEAD_MS, &set).cancelled) << "already set";
}

TEST(CancelFlag, WaitEndsWhenSetOrTimesOut) {
    CancelFlag flag;
    EXPECT_FALSE(flag.is_set());
    // wait_for takes seconds and wait_until an absolute time in milliseconds, hence the division
    // by 1000 further down. With a zero, negative or past limit the result is simply the flag's
    // state.
    EXPECT_FALSE(flag.wait_for(0.01));
    EXPECT_FALSE(flag.wait_for(-1));
    const double until = now_ms() + 10;
    EXPECT_FALSE(flag.wait_until(until));
    EXPECT_GE(now_ms(), until) << "an absolute wait does not end early";
    EXPECT_FALSE(flag.wait_until(now_ms() - 1));
    {
        LateSetter setter(flag, 50ms);
        EXPECT_TRUE(flag.wait_for(FAR_AHEAD_MS / 1000));
    }
    EXPECT_TRUE(flag.is_set());
    EXPECT_TRUE(flag.wait_for(0));
    EXPECT_TRUE(flag.wait_until(now_ms() + FAR_AHEAD_MS));
    flag.set();  // setting twice is harmless
    EXPECT_TRUE(flag.is_set());
}

}  // namespace
