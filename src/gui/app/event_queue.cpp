/*
 * Passes events between threads under one mutex, which guards both the deque and the waker.
 */
#include "gui/app/event_queue.h"

#include <utility>

namespace velanto {

void EventQueue::put(AgentEvent event) {
    std::lock_guard lock(mutex_);
    const bool was_empty = events_.empty();
    events_.push_back(std::move(event));
    // Only the step from empty to non-empty wakes: three puts with no take between them call the
    // waker once. It runs with the mutex held, so it must not call into this queue.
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

std::function<void(const EngineEvent&)> EventQueue::engine_put_fn(std::shared_ptr<EventQueue> queue) {
    return [queue = std::move(queue)](const EngineEvent& event) { queue->put(event); };
}

std::function<void(const UpdateEvent&)> EventQueue::update_put_fn(std::shared_ptr<EventQueue> queue) {
    return [queue = std::move(queue)](const UpdateEvent& event) { queue->put(event); };
}

}  // namespace velanto
