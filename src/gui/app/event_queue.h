#pragma once
// The unbounded first-in first-out queue through which the engine's and the updater's threads
// report to the window. Any thread puts; only the UI thread takes.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "agent/engine/engine_events.h"
#include "agent/updater/update_events.h"

namespace velanto {

// Whatever the window is told; it is the one place that hears both producers.
using AgentEvent = std::variant<EngineEvent, UpdateEvent>;

class EventQueue {
public:
    // Any thread; never waits for the consumer. A put into an empty queue calls the waker.
    void put(AgentEvent event);
    // UI thread; the oldest event, or nothing when the queue is empty.
    std::optional<AgentEvent> try_take();

    // Put callbacks that keep the queue alive for as long as any engine or updater holds them,
    // so a fire thread outliving the window still has somewhere to put its event.
    static std::function<void(const EngineEvent&)> engine_put_fn(std::shared_ptr<EventQueue> queue);
    static std::function<void(const UpdateEvent&)> update_put_fn(std::shared_ptr<EventQueue> queue);

    // UI thread. Called, under the queue's lock, by a put that finds the queue empty: the
    // consumer sleeps while there is nothing to take. Empty: nobody is told.
    void set_waker(std::function<void()> waker);

private:
    std::mutex mutex_;
    std::deque<AgentEvent> events_;
    std::function<void()> waker_;
};

}  // namespace velanto
