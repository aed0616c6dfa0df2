/*
 * Works out when a delayed message may go and counts the ones still waiting. Shapes are looked up
 * by nickname, queues by connection and way, all under one mutex. Each due time that hold() gives
 * must be matched by one release() for the same connection and way, or the queue keeps counting as
 * draining until forget() erases it.
 */
#include "roomserver/slow_links.h"

#include <algorithm>

namespace velanto::roomserver {

void SlowLinks::set(const std::string& nickname, std::optional<Shape> shape) {
    std::lock_guard lock(mutex_);
    if (shape)
        shapes_[nickname] = *shape;
    else
        shapes_.erase(nickname);
}

std::map<std::string, SlowLinks::Shape> SlowLinks::shapes() const {
    std::lock_guard lock(mutex_);
    return shapes_;
}

std::optional<SlowLinks::Clock::time_point> SlowLinks::hold(int conn, const std::string& nickname,
                                                            Way way) {
    std::lock_guard lock(mutex_);
    const auto shape = nickname.empty() ? shapes_.end() : shapes_.find(nickname);
    const auto queue = queues_.find({conn, way});
    const bool draining = queue != queues_.end() && queue->second.held > 0;
    if (shape == shapes_.end() && !draining) return std::nullopt;
    double delay = 0;
    if (shape != shapes_.end()) {
        delay = shape->second.delay_ms;
        // The distribution takes a rate, so a mean of 20 ms is passed as 1/20; a zero mean skips
        // the draw.
        if (shape->second.jitter_ms > 0)
            delay += std::exponential_distribution<double>(1 / shape->second.jitter_ms)(rng_);
    }
    const auto now = Clock::now();
    Queue& q = queues_[{conn, way}];
    // Taking the later time keeps the order: with last_due at 180 ms, a message arriving at 10 ms
    // with 105 ms of delay is due at 180, not 115.
    const auto due = std::max(now + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double, std::milli>(delay)),
                              q.last_due);
    q.last_due = due;
    ++q.held;
    return due;
}

bool SlowLinks::slow(int conn, const std::string& nickname, Way way) const {
    std::lock_guard lock(mutex_);
    if (!nickname.empty() && shapes_.count(nickname)) return true;
    const auto q = queues_.find({conn, way});
    return q != queues_.end() && q->second.held > 0;
}

void SlowLinks::release(int conn, Way way) {
    std::lock_guard lock(mutex_);
    if (auto q = queues_.find({conn, way}); q != queues_.end() && q->second.held > 0)
        --q->second.held;
}

void SlowLinks::forget(int conn) {
    std::lock_guard lock(mutex_);
    queues_.erase({conn, Way::in});
    queues_.erase({conn, Way::out});
}

}  // namespace velanto::roomserver
