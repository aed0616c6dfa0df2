#include "roomserver/delay_line.h"

namespace velanto::roomserver {

DelayLine::DelayLine() : thread_([this] { run(); }) {}

DelayLine::~DelayLine() { close(); }

void DelayLine::close() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DelayLine::after(double delay_ms, std::function<void()> task) {
    at(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(delay_ms)),
       std::move(task));
}

void DelayLine::at(Clock::time_point due, std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        due_.emplace(due, std::move(task));
    }
    cv_.notify_all();
}

void DelayLine::run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (due_.empty()) {
            cv_.wait(lock);
            continue;
        }
        const auto next = due_.begin()->first;
        const auto now = Clock::now();
        if (now < next - SPIN) {
            cv_.wait_until(lock, next - SPIN);
            continue;
        }
        if (now < next) {
            // A timed wake-up comes up to the timer's slack late, and only on the way this line
            // holds back: the last stretch is spun, so that the delay is the one drawn.
            lock.unlock();
            while (Clock::now() < next) std::this_thread::yield();
            lock.lock();
            continue;
        }
        auto task = std::move(due_.begin()->second);
        due_.erase(due_.begin());
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace velanto::roomserver
