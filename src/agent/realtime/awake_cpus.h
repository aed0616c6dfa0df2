#pragma once
// Around a press, no CPU of the machine idles. The key wakes the display server and then the
// player; a thread woken onto an idle CPU waits for that CPU to leave its sleep state, and on a
// virtual machine for the host to run the halted virtual CPU again: about 0.1 ms, and now and
// then 3 ms during which the writing thread itself stands still. A thread at the system's
// lowest priority spinning on each CPU keeps it running, and gives way at once to any thread
// that wakes there. Only beside a raised fire thread: on Linux a lowest-priority thread still
// gets a share of its CPU, up to a 4 ms scheduler tick at a time, which an ordinary fire thread
// would lose in the middle of its spin.

#include <atomic>
#include <thread>
#include <vector>

#include "agent/realtime/priority.h"

namespace velanto {

// At most this many CPUs are kept awake.
inline constexpr unsigned MAX_AWAKE_CPUS = 16;

class AwakeCpus {
public:
    // Starts one spinning thread per CPU the process may use, each bound to its CPU; none on a
    // single CPU or where the system has no lowest level (a spinner at ordinary priority would
    // take time from the player). Never throws: a thread that cannot start is one CPU fewer.
    explicit AwakeCpus(PriorityBooster& booster) noexcept;
    // Tells the spinners to end; they do when they next run. Any thread.
    void stop() noexcept { stop_.store(true); }
    // Stops and joins the spinners.
    ~AwakeCpus();
    AwakeCpus(const AwakeCpus&) = delete;
    AwakeCpus& operator=(const AwakeCpus&) = delete;

    // How many spinners have lowered themselves and spin now.
    int spinning() const { return spinning_.load(); }

private:
    void spin(PriorityBackend& backend, unsigned cpu) noexcept;

    std::atomic<bool> stop_{false};
    std::atomic<int> spinning_{0};
    std::vector<std::thread> threads_;
};

}  // namespace velanto
