/*
 * Runs one worker thread that waits for a request, reads the room server's state and hands the
 * finished server-sent event to done_. mutex_ guards only next_ and stop_; building happens
 * outside it, so request() does not wait for a build.
 */
#include "roomserver/operator/feed_builder.h"

#include "roomserver/operator/operator_state.h"
#include "roomserver/roomserver.h"

namespace velanto::roomserver {

FeedBuilder::FeedBuilder(const RoomServer& server, Done done)
    : server_(server), done_(std::move(done)), thread_([this] { run(); }) {}

FeedBuilder::~FeedBuilder() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void FeedBuilder::request(Request request) {
    {
        std::lock_guard lock(mutex_);
        next_ = request;
    }
    cv_.notify_all();
}

void FeedBuilder::run() {
    for (;;) {
        Request request;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return stop_ || next_; });
            // Checked before next_ is taken, so a request still waiting at shutdown is dropped.
            if (stop_) return;
            request = *next_;
            next_.reset();
        }
        Built built;
        built.revision = server_.revision();
        built.full = request.full;
        built.with_agents = request.with_agents;
        const Json event = feed_json(server_, request.since, request.full, request.with_agents);
        // A full or agents message goes out even without commands; otherwise no commands means an
        // empty event.
        if (request.full || request.with_agents || !event["commands"].empty())
            built.event = "data: " + QByteArray::fromStdString(event.dump()) + "\n\n";
        done_(std::move(built));
    }
}

}  // namespace velanto::roomserver
