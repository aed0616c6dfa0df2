#pragma once
// The owner thread of a session without a window (the headless agent, the probe): it prints every
// event as one JSON line on standard output, runs the work other threads hand it (a console's
// input), and on a stop request leaves the room as the window's "断开" does.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/session/agent_session.h"

namespace velanto {

// One record per line, flushed at once: read through pipes, record by record. Any thread.
void print_line(const std::string& line);
// An event as its record, compact, on one line.
std::string event_line(const AgentEvent& event);

class ConsoleLoop {
public:
    // The owner's thread; the loop takes the session's events from now on.
    explicit ConsoleLoop(AgentSession& session);
    ~ConsoleLoop();
    ConsoleLoop(const ConsoleLoop&) = delete;
    ConsoleLoop& operator=(const ConsoleLoop&) = delete;

    // Any thread: `task` runs on the owner's thread, between two events.
    void post(std::function<void()> task);
    // Any thread: `task` runs on the owner's thread once `delay_ms` have passed, unless the loop has
    // stopped by then.
    void post_after(int delay_ms, std::function<void()> task);
    // Any thread; a second request changes nothing.
    void request_stop();

    // The owner's thread: prints events and runs posted work until a stop request, then leaves
    // the room, waits (bounded) until the engine's threads have let it go, and prints the events
    // that came meanwhile.
    void run();

private:
    void drain();

    AgentSession& session_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> timed_;
    bool events_waiting_ = false;
    bool stop_ = false;
};

}  // namespace velanto
