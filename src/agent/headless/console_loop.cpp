/*
 * Runs a session's owner thread as a loop that other threads feed. They add work under mutex_ and
 * wake the loop, which takes the work out under the lock and executes it after releasing it.
 * Events are not stored here: the waker only raises a flag, and drain() empties the session's own
 * queue. A stop request ends the loop, and the leave and the last events follow.
 */
#include "agent/headless/console_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace velanto {

namespace {

std::mutex out_mutex;

// A left engine is let go by its thread within a back-off pause at most: a pause is not cut short.
constexpr int RELEASE_WAIT_MS = 3000;
constexpr int RELEASE_POLL_MS = 20;

}  // namespace

void print_line(const std::string& line) {
    // Held across text, line break and flush, so records from two threads cannot mix.
    std::lock_guard lock(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string event_line(const AgentEvent& event) {
    // An indent of -1 keeps the record on one line; the replace handler substitutes invalid UTF-8,
    // where the default would throw.
    return std::visit([](const auto& e) { return to_json(e).dump(-1, ' ', false, Json::error_handler_t::replace); },
                      event);
}

ConsoleLoop::ConsoleLoop(AgentSession& session) : session_(session) {
    session_.events().set_waker([this] {
        std::lock_guard lock(mutex_);
        events_waiting_ = true;
        wake_.notify_one();
    });
}

// The waker captures this, so it is taken out before the mutex and condition it uses are
// destroyed.
ConsoleLoop::~ConsoleLoop() { session_.events().set_waker({}); }

void ConsoleLoop::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    wake_.notify_one();
}

void ConsoleLoop::post_after(int delay_ms, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    // The steady clock keeps a delay right when the wall clock is changed.
    timed_.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms), std::move(task));
    wake_.notify_one();
}

void ConsoleLoop::request_stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    wake_.notify_one();
}

void ConsoleLoop::drain() {
    while (auto event = session_.events().try_take()) print_line(event_line(*event));
}

void ConsoleLoop::run() {
    drain();  // what came before the waker was set
    for (;;) {
        std::deque<std::function<void()>> tasks;
        {
            std::unique_lock lock(mutex_);
            // The wait tests this state under the lock, so a notification sent before the wait
            // began is not lost.
            const auto woken = [this] { return stop_ || events_waiting_ || !tasks_.empty(); };
            if (timed_.empty()) {
                wake_.wait(lock, woken);
            } else {
                // timed_ is unsorted, so the earliest deadline is searched for on each round.
                const auto next = std::min_element(timed_.begin(), timed_.end(), [](const auto& a, const auto& b) {
                                      return a.first < b.first;
                                  })->first;
                wake_.wait_until(lock, next, woken);
            }
            // Stop wins over waiting work: tasks still queued or not yet due are dropped.
            if (stop_) break;
            // Cleared before drain() runs, so an event that arrives during the drain raises it
            // again and causes another round.
            events_waiting_ = false;
            tasks.swap(tasks_);
            const auto now = std::chrono::steady_clock::now();
            for (auto it = timed_.begin(); it != timed_.end();) {
                if (it->first > now) {
                    ++it;
                    continue;
                }
                tasks.push_back(std::move(it->second));
                it = timed_.erase(it);
            }
        }
        drain();
        // The lock is free here, so a task may itself call post or request_stop.
        for (auto& task : tasks) task();
    }
    // Leave as the window does; the engine thread and the fire threads then let go of the engine.
    const std::weak_ptr<AgentEngine> engine = session_.engine();
    // The weak pointer above is taken before the leave and does not keep the engine alive; it only
    // shows when the other owners have let go.
    session_.leave();
    for (int waited = 0; waited < RELEASE_WAIT_MS && !engine.expired(); waited += RELEASE_POLL_MS)
        std::this_thread::sleep_for(std::chrono::milliseconds(RELEASE_POLL_MS));
    drain();
}

}  // namespace velanto
