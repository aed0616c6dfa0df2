#pragma once
// The soak's ledger: what the room server saw, kept outside its state so that it survives the
// server's restarts. Filled by the server's observer on the server thread, read by the soak's
// own thread; everything under its lock.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/clock/timeutil.h"
#include "agent/json/json.h"
#include "agent/protocol.h"
#include "roomserver/roomserver.h"

namespace velanto::fixture {

// What the server saw, kept across its restarts: who joined on which connection, when a
// connection closed, every receipt; and when the agents could not have been steady.
class SoakLedger {
  public:
    // The set-up of every server the host starts.
    void watch(roomserver::RoomServer& server) {
        std::lock_guard lock(mutex_);
        const int generation = ++generation_;
        server.set_observer([this, generation](int conn, const std::string& what, const Json& msg) {
            seen(generation, conn, what, msg);
        });
    }
    int generation() const {
        std::lock_guard lock(mutex_);
        return generation_;
    }
    void outage(double from, double to) {
        std::lock_guard lock(mutex_);
        outages_.push_back({from, to});
    }
    // Whether the agent's connection stayed open over [from, to].
    bool steady(const std::string& agent, double from, double to) const {
        std::lock_guard lock(mutex_);
        for (const auto& [a, b] : outages_)
            if (a <= to && b >= from) return false;
        const auto it = closes_.find(agent);
        if (it != closes_.end())
            for (double t : it->second)
                if (t >= from && t <= to) return false;
        return true;
    }
    std::map<std::pair<std::string, std::string>, int> receipts() const {  // (cue, agent) -> n
        std::lock_guard lock(mutex_);
        return receipts_;
    }
    // Every compensation each agent reported in its heartbeats.
    std::map<std::string, std::set<double>> compensations() const {
        std::lock_guard lock(mutex_);
        return compensations_;
    }

  private:
    static std::string str(const Json& j, const char* key) {
        const auto it = j.is_object() ? j.find(key) : j.end();
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    }

    void seen(int generation, int conn, const std::string& what, const Json& msg) {
        std::lock_guard lock(mutex_);
        const auto name = names_.find({generation, conn});
        if (what == "close" && name != names_.end()) closes_[name->second].push_back(now_ms());
        if (what != "message") return;
        const std::string type = str(msg, "type");
        if (type == AGENT_JOIN) names_[{generation, conn}] = str(msg, "nickname");
        if (type == AGENT_HEARTBEAT && name != names_.end() &&
            msg.value("compensation_ms", Json()).is_number())
            compensations_[name->second].insert(msg["compensation_ms"].get<double>());
        if (type == CMD_RECEIPT)
            ++receipts_[{str(msg, "command_id"), name == names_.end() ? "?" : name->second}];
    }

    mutable std::mutex mutex_;
    int generation_ = 0;
    std::map<std::pair<int, int>, std::string> names_;  // (server, connection) -> nickname
    std::map<std::string, std::vector<double>> closes_;
    std::vector<std::pair<double, double>> outages_;
    std::map<std::pair<std::string, std::string>, int> receipts_;
    std::map<std::string, std::set<double>> compensations_;
};

}  // namespace velanto::fixture
