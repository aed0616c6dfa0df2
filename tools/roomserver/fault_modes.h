#pragma once
// Faults for rehearsals and tests, each now or every S seconds: the connections of one agent (or
// all) dropped without a close, the server's answers frozen for T ms, the server restarted with
// its state lost, and a slow network (delay and jitter both ways) on one agent's connections.
// The schedules and slow links outlive a restart. Any thread but the server's, except where said:
// the server thread (the operator's page) hands its calls over with later().

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "agent/json/json.h"
#include "roomserver/delay_line.h"
#include "roomserver/server_host.h"

namespace velanto::roomserver {

class FaultModes {
  public:
    using LineSink = std::function<void(const std::string&)>;
    enum class Kind { drop, freeze, restart };
    struct Every {
        double every_s = 0;
        std::string agent;     // drop: whose connections; empty: every connection
        double freeze_ms = 0;  // freeze: how long
    };

    FaultModes(ServerHost& host, LineSink sink);
    ~FaultModes();  // ends the schedules; a restart under way finishes first
    FaultModes(const FaultModes&) = delete;
    FaultModes& operator=(const FaultModes&) = delete;

    // Drops the connections of the agent with this nickname, or every connection when it is
    // empty; returns how many.
    int drop(const std::string& agent);
    void freeze(double ms);
    // Asks for a restart on the faults' own thread and returns at once.
    void restart();
    // A slow network on that agent's connections; none: plain again.
    void slow(const std::string& agent, std::optional<SlowLinks::Shape> shape);
    // Repeats `kind` every `every.every_s` seconds from now (the first time one period from now);
    // none: stops repeating it.
    void repeat(Kind kind, std::optional<Every> every);
    void clear();  // no schedule, no slow link
    // Runs `task` on the faults' own thread (any thread, the server's included): a call from the
    // server thread that waited for the server would wait for itself across a restart.
    void later(std::function<void()> task);

    // What is in force, for the console and the operator's API.
    Json state() const;

  private:
    void schedule(Kind kind, int generation, double every_s);
    void run(Kind kind, const Every& every);
    void say(const std::string& line) const;

    ServerHost& host_;
    LineSink sink_;
    mutable std::mutex mutex_;
    std::map<Kind, Every> schedules_;
    std::map<Kind, int> generations_;
    std::map<std::string, SlowLinks::Shape> slow_;
    DelayLine timer_;  // last: it goes first, while everything its tasks use still stands
};

// "drop", "freeze", "restart"; throws std::invalid_argument for any other name.
FaultModes::Kind fault_kind(const std::string& name);
const char* fault_name(FaultModes::Kind kind);

}  // namespace velanto::roomserver
