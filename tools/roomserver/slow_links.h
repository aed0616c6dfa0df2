#pragma once
// A slow network on chosen agents' connections, for rehearsals: every message either way is held
// back for a fixed delay plus an exponential jitter. A TCP stream never reorders, so a message is
// never due before the one sent ahead of it on the same connection and way, and a link that is
// no longer slow drains what it still holds before anything goes at once. Any thread.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>

namespace velanto::roomserver {

class SlowLinks {
  public:
    struct Shape {
        double delay_ms = 0;
        double jitter_ms = 0;  // mean of the exponential part
    };
    enum class Way { in, out };

    // The shape of the connections of the agent with this nickname, from their join on;
    // none: a plain network again.
    void set(const std::string& nickname, std::optional<Shape> shape);
    std::map<std::string, Shape> shapes() const;
    using Clock = std::chrono::steady_clock;
    // Until when to hold the next message on `conn` (joined as `nickname`, empty before its
    // join); none: it goes at once. A held message counts until release().
    std::optional<Clock::time_point> hold(int conn, const std::string& nickname, Way way);
    void release(int conn, Way way);
    // Whether hold() would hold a message now.
    bool slow(int conn, const std::string& nickname, Way way) const;
    void forget(int conn);  // the connection closed

  private:
    struct Queue {
        int held = 0;
        Clock::time_point last_due{};
    };

    mutable std::mutex mutex_;
    std::map<std::string, Shape> shapes_;
    std::map<std::pair<int, Way>, Queue> queues_;
    std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace velanto::roomserver
