#pragma once
// The unbounded first-in first-out queue through which the engine's threads report to the
// window. Any thread puts; only the UI thread takes.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/json/json.h"

namespace velanto {

class EventQueue {
public:
    // Any thread; never waits for the consumer.
    void put(Json record);
    // UI thread; the oldest record, or nothing when the queue is empty.
    std::optional<Json> try_take();

    // A put callback that keeps the queue alive for as long as any engine holds it, so a fire
    // thread outliving the window still has somewhere to put its record.
    static std::function<void(const Json&)> put_fn(std::shared_ptr<EventQueue> queue);

private:
    std::mutex mutex_;
    std::deque<Json> records_;
};

}  // namespace velanto
