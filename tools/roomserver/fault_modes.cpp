/*
 * Injects faults into a running server, once or on a repeating schedule. A single fault goes to
 * the server through the host and is reported as a console line; a repeated one is a chain of
 * tasks on the timer's thread, each running the fault and then queueing its successor. The mutex
 * guards the schedules, their generations and the slow links, and is released before a call into
 * the host, so a thread waiting for the server does not hold up another that needs the lock. Slow
 * links are also kept here, which lets a restart put them back.
 */
#include "roomserver/fault_modes.h"

#include <stdexcept>

#include "roomserver/roomserver_text.h"

namespace velanto::roomserver {

using detail::plain;

FaultModes::Kind fault_kind(const std::string& name) {
    if (name == "drop") return FaultModes::Kind::drop;
    if (name == "freeze") return FaultModes::Kind::freeze;
    if (name == "restart") return FaultModes::Kind::restart;
    throw std::invalid_argument("no fault called " + name + " (drop, freeze, restart)");
}

const char* fault_name(FaultModes::Kind kind) {
    switch (kind) {
        case FaultModes::Kind::drop:
            return "drop";
        case FaultModes::Kind::freeze:
            return "freeze";
        case FaultModes::Kind::restart:
            return "restart";
    }
    return "?";
}

FaultModes::FaultModes(ServerHost& host, LineSink sink) : host_(host), sink_(std::move(sink)) {}

FaultModes::~FaultModes() {
    // Waits for a running task; a successor it queues meanwhile is never run. Not to be reached
    // from one of the timer's own tasks, which would wait for itself.
    timer_.close();
}

void FaultModes::say(const std::string& line) const {
    // Runs on the caller's thread or the timer's, so the sink must cope with both.
    if (sink_) sink_(detail::console_line("fault: " + line));
}

int FaultModes::drop(const std::string& agent) {
    const int n = host_.with([&](RoomServer& server) {
        if (!agent.empty()) return server.drop_agent(agent);
        // Counted before the drop, in the same call to the host, since afterwards these
        // connections no longer count as open.
        const int open = server.open_connections();
        server.drop_all();
        return open;
    });
    say("dropped " +
        (agent.empty() ? std::string("every connection") : "the connections of " + agent) + " (" +
        std::to_string(n) + ")");
    return n;
}

void FaultModes::freeze(double ms) {
    host_.with([&](RoomServer& server) { server.freeze_for(ms); });
    say("the server answers nothing for " + plain(ms) + " ms");
}

void FaultModes::restart() {
    timer_.after(0, [this] {
        say("restarting the server: every connection ends, its state is lost");
        // An exception leaving a task would leave the timer's thread function and end the process,
        // so a failed restart becomes a line instead.
        try {
            host_.restart();
            std::map<std::string, SlowLinks::Shape> slow;
            {
                std::lock_guard lock(mutex_);
                slow = slow_;
            }
            host_.with([&](RoomServer& server) {
                for (const auto& [agent, shape] : slow) server.set_slow_link(agent, shape);
            });
            say("the server is back on port " + std::to_string(host_.port()));
        } catch (const std::exception& e) {
            say(std::string("the server did not come back: ") + e.what());
        }
    });
}

void FaultModes::slow(const std::string& agent, std::optional<SlowLinks::Shape> shape) {
    {
        // Recorded before the server is told, so that a restart copying the links from here on
        // carries the new shape.
        std::lock_guard lock(mutex_);
        if (shape)
            slow_[agent] = *shape;
        else
            slow_.erase(agent);
    }
    host_.with([&](RoomServer& server) { server.set_slow_link(agent, shape); });
    say(shape ? "a slow network for " + agent + ": " + plain(shape->delay_ms) + " ms plus " +
                    plain(shape->jitter_ms) + " ms of jitter on average, each way"
              : "a plain network for " + agent + " again");
}

void FaultModes::repeat(Kind kind, std::optional<Every> every) {
    int generation = 0;
    bool was_on = false;
    {
        std::lock_guard lock(mutex_);
        // Retires the chain already queued, also when switching off. With drop every 10 s as
        // generation 1, a change to 5 s makes it 2; the old task wakes, finds 2 and ends without a
        // successor. The count stays when a schedule is erased, or a stale task could match again.
        generation = ++generations_[kind];
        was_on = schedules_.count(kind) > 0;
        if (every)
            schedules_[kind] = *every;
        else
            schedules_.erase(kind);
    }
    if (!every) {
        if (was_on) say(std::string("no more ") + fault_name(kind));
        return;
    }
    schedule(kind, generation, every->every_s);
    say(std::string(fault_name(kind)) + " every " + plain(every->every_s) + " s" +
        (kind == Kind::drop
             ? (every->agent.empty() ? " (every connection)" : " (" + every->agent + ")")
             : "") +
        (kind == Kind::freeze ? " for " + plain(every->freeze_ms) + " ms" : ""));
}

void FaultModes::schedule(Kind kind, int generation, double every_s) {
    timer_.after(every_s * 1000, [this, kind, generation] {
        Every every;
        {
            std::lock_guard lock(mutex_);
            const auto it = schedules_.find(kind);
            if (generations_[kind] != generation || it == schedules_.end()) return;
            every = it->second;
        }
        try {
            run(kind, every);
        } catch (const std::exception& e) {
            say(std::string(fault_name(kind)) + " failed: " + e.what());
        }
        // The period counts from the end of the run: 5 s with a run of 0.2 s repeats about every
        // 5.2 s. If the schedule changed meanwhile, this successor finds a newer generation and
        // stops.
        schedule(kind, generation, every.every_s);
    });
}

void FaultModes::run(Kind kind, const Every& every) {
    switch (kind) {
        case Kind::drop:
            drop(every.agent);
            break;
        case Kind::freeze:
            freeze(every.freeze_ms);
            break;
        case Kind::restart:
            // Only queues the restart, so its failure is reported there and not by the caller's
            // catch.
            restart();
            break;
    }
}

void FaultModes::later(std::function<void()> task) {
    timer_.after(0, std::move(task));
}

void FaultModes::clear() {
    for (Kind kind : {Kind::drop, Kind::freeze, Kind::restart}) repeat(kind, std::nullopt);
    std::map<std::string, SlowLinks::Shape> slow;
    {
        std::lock_guard lock(mutex_);
        slow = slow_;
    }
    // Walks a copy, because the call takes the mutex itself and erases from the original map. The
    // qualified name is needed as the local variable hides the method.
    for (const auto& [agent, shape] : slow) FaultModes::slow(agent, std::nullopt);
}

Json FaultModes::state() const {
    std::lock_guard lock(mutex_);
    Json every = Json::object();
    for (const auto& [kind, e] : schedules_) {
        Json one{{"every_s", e.every_s}};
        if (kind == Kind::drop) one["agent"] = e.agent.empty() ? Json() : Json(e.agent);
        if (kind == Kind::freeze) one["ms"] = e.freeze_ms;
        every[fault_name(kind)] = one;
    }
    Json slow = Json::object();
    for (const auto& [agent, shape] : slow_)
        slow[agent] = {{"delay_ms", shape.delay_ms}, {"jitter_ms", shape.jitter_ms}};
    return Json{{"every", every}, {"slow", slow}};
}

}  // namespace velanto::roomserver
