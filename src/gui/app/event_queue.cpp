#include "gui/app/event_queue.h"

#include <utility>

namespace velanto {

void EventQueue::put(Json record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
}

std::optional<Json> EventQueue::try_take() {
    std::lock_guard lock(mutex_);
    if (records_.empty()) return std::nullopt;
    Json record = std::move(records_.front());
    records_.pop_front();
    return record;
}

std::function<void(const Json&)> EventQueue::put_fn(std::shared_ptr<EventQueue> queue) {
    return [queue = std::move(queue)](const Json& record) { queue->put(record); };
}

}  // namespace velanto
