#pragma once
// The unbounded first-in first-out queue through which the engine's and the updater's threads
// report to the view (the window, or the headless agent's printer). Any thread puts; one thread
// takes.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>

#include "agent/engine/engine_events.h"
#include "agent/updater/update_events.h"

namespace velanto {

// Whatever the view is told; it is the one place that hears both producers.
using AgentEvent = std::variant<EngineEvent, UpdateEvent>;

// One lambda per kind for std::visit; without a catch-all, a kind left out does not compile.
template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

class EventQueue {
public:
    // Any thread; never waits for the consumer. A put into an empty queue calls the waker.
    void put(AgentEvent event);
    // The consumer's thread; the oldest event, or nothing when the queue is empty.
    std::optional<AgentEvent> try_take();

    // The consumer's thread. Called, under the queue's lock, by a put that finds the queue empty: the
    // consumer sleeps while there is nothing to take. Empty: nobody is told.
    void set_waker(std::function<void()> waker);

private:
    std::mutex mutex_;
    std::deque<AgentEvent> events_;
    std::function<void()> waker_;
};

}  // namespace velanto
