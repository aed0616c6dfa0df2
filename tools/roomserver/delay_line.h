#pragma once
// Holds tasks back for a while on a thread of its own and then runs them, in the order they
// fall due: the room server's clock answers on a jittery return path. Sub-millisecond delays
// keep their fraction (a Qt timer would round them to whole milliseconds).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace velanto::roomserver {

class DelayLine {
public:
    DelayLine();
    ~DelayLine();  // closes
    DelayLine(const DelayLine&) = delete;
    DelayLine& operator=(const DelayLine&) = delete;

    using Clock = std::chrono::steady_clock;
    // Any thread: runs `task` on the delay line's thread `delay_ms` from now.
    void after(double delay_ms, std::function<void()> task);
    // Any thread: runs `task` at `due`; tasks due at the same moment run in the order given.
    void at(Clock::time_point due, std::function<void()> task);
    // Any thread but the delay line's own: drops the tasks not yet due and waits for the one
    // running, if any; later tasks never run. A running task may still call after().
    void close();

private:
    static constexpr std::chrono::microseconds SPIN{300};
    void run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, std::function<void()>> due_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace velanto::roomserver
