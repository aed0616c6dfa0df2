#pragma once
// Standing with the system's scheduler. A fire thread outranks ordinary threads (a media player
// decoding beside us) for the final stretch of its wait and its press, so that it is not
// pre-empted for a time slice just before its moment. What the system granted, or why not, is
// logged once per process, never per command. The hold on sleep while joined is joined_hold.h.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace velanto {

// A system's answer. `code` is what was granted (a priority level) or the system's error;
// `saved` is what the matching restore needs.
struct Grant {
    bool granted = false;
    std::int64_t code = 0;
    std::int64_t saved = 0;
};

// One system's calls (priority_<system>.cpp), or a stand-in in tests. raise_thread and
// restore_thread run inside the final stretch: they never throw and allocate nothing; the words
// come from describe_*, called only when a log line is due.
class PriorityBackend {
public:
    virtual ~PriorityBackend() = default;

    // Calling thread: raise it for the final stretch.
    virtual Grant raise_thread() noexcept = 0;
    // Calling thread, after a granted raise_thread on it: back to where it was.
    virtual void restore_thread(std::int64_t saved) noexcept = 0;
    // What raise_thread granted ("SCHED_FIFO 优先级 10") or why it did not.
    virtual std::string describe_raise(const Grant& grant) const = 0;
    // Calling thread: onto the `index`-th CPU the process may use, and below every ordinary
    // thread, for the rest of its life: it runs only when that CPU would otherwise idle. False
    // where there is no such CPU or the system has no such level.
    virtual bool lower_thread_onto(unsigned /*index*/) noexcept { return false; }
};

// This system's backend, or null where there is none (priority_<system>.cpp).
std::unique_ptr<PriorityBackend> system_priority_backend();

// The backend and the once-per-process log line. Any thread.
class PriorityBooster {
public:
    // Null: no boost, logged as not supported.
    explicit PriorityBooster(std::unique_ptr<PriorityBackend> backend);

private:
    friend class StretchBoost;
    friend class AwakeCpus;
    void log_raise_once(const Grant& grant);

    const std::unique_ptr<PriorityBackend> backend_;
    std::atomic<bool> raise_logged_{false};
};

// The process's booster over this system's backend; never destroyed.
PriorityBooster& system_priority_booster();

// The final stretch of one firing: the calling thread is raised while the object lives. Keep
// it to the spin (at most the spin length before the moment) and the press: a raised thread
// that spins can starve the machine.
class StretchBoost {
public:
    explicit StretchBoost(PriorityBooster& booster) noexcept;
    // Restores the thread, then writes the process's one log line about the boost if due.
    ~StretchBoost();
    StretchBoost(const StretchBoost&) = delete;
    StretchBoost& operator=(const StretchBoost&) = delete;

    bool granted() const { return grant_.granted; }

private:
    PriorityBooster& booster_;
    Grant grant_;
};

}  // namespace velanto
