/*
 * Passes events between threads under one mutex, each moved in at the back and out at the front.
 */
#include "agent/session/event_queue.h"

#include <utility>

namespace velanto {

void EventQueue::put(AgentEvent event) {
    std::lock_guard lock(mutex_);
    const bool was_empty = events_.empty();
    events_.push_back(std::move(event));
    // Runs with mutex_ held, so a waker must not call back into this queue.
    if (was_empty && waker_) waker_();
}

void EventQueue::set_waker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
}

std::optional<AgentEvent> EventQueue::try_take() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    AgentEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
}

}  // namespace velanto
