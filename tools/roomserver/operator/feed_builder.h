#pragma once
// Builds the live feed's messages on a thread of its own, so that reading and serialising the
// room's state never delays the server thread, which stamps the agents' clock answers.

#include <QByteArray>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace velanto::roomserver {

class RoomServer;

class FeedBuilder {
  public:
    struct Request {
        std::uint64_t since = 0;  // commands changed after this revision
        bool full = false;        // every kept command instead
        bool with_agents = false;
    };
    struct Built {
        std::uint64_t revision = 0;  // the server's revision before the state was read
        bool full = false;
        bool with_agents = false;
        QByteArray event;  // empty when nothing changed
    };
    // Called on the builder's thread with each message built.
    using Done = std::function<void(Built)>;

    FeedBuilder(const RoomServer& server, Done done);
    // Waits for a message being built; none is built after.
    ~FeedBuilder();
    FeedBuilder(const FeedBuilder&) = delete;
    FeedBuilder& operator=(const FeedBuilder&) = delete;

    // Any thread; a request made while one waits replaces it.
    void request(Request request);

  private:
    void run();

    const RoomServer& server_;
    Done done_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<Request> next_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace velanto::roomserver
