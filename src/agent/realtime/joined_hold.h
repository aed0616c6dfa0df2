#pragma once
// While joined, the machine neither sleeps nor throttles the process: a show waits minutes for
// its next cue without a key being touched. What the system granted, or why not, is logged once
// per process, never per join.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace velanto {

// What the hold tells the system, where the system asks why (macOS, the Linux desktop).
inline constexpr char HOLD_REASON[] = "已加入房间，等待准时触发";

// What one begin_hold came to.
struct HoldAnswer {
    bool held = false;       // something holds: end_hold gives it back
    std::int64_t token = 0;  // what end_hold takes
    // For the log: what holds, or why nothing does; empty where this system has nothing to hold.
    std::string what;
};

// One system's hold (joined_hold_<system>.cpp), or a stand-in in tests.
class HoldBackend {
public:
    virtual ~HoldBackend() = default;

    // The joining thread; may throw, and the join goes on without a hold.
    virtual HoldAnswer begin_hold() = 0;
    // The thread of the begin_hold that held (Windows keeps the request per thread): gives back
    // what `token` holds.
    virtual void end_hold(std::int64_t token) noexcept = 0;
    // Any thread: what the log says when begin_hold threw, as this system words a hold that
    // asked nothing.
    virtual std::string describe_unanswered() const = 0;
};

// This system's backend, or null where there is none (joined_hold_<system>.cpp).
std::unique_ptr<HoldBackend> system_hold_backend();

// The backend and the once-per-process log line. Any thread.
class HoldKeeper {
public:
    // Null: no hold and no log line.
    explicit HoldKeeper(std::unique_ptr<HoldBackend> backend);

private:
    friend class JoinedHold;
    void log_once(bool held, const std::string& what);

    const std::unique_ptr<HoldBackend> backend_;
    std::atomic<bool> logged_{false};
};

// The process's keeper over this system's backend; never destroyed.
HoldKeeper& system_hold_keeper();

// From join to leave: created and destroyed on the same thread (the engine thread).
class JoinedHold {
public:
    explicit JoinedHold(HoldKeeper& keeper);
    ~JoinedHold();
    JoinedHold(const JoinedHold&) = delete;
    JoinedHold& operator=(const JoinedHold&) = delete;

private:
    HoldKeeper& keeper_;
    bool held_ = false;
    std::int64_t token_ = 0;
};

}  // namespace velanto
