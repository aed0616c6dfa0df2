#pragma once
// The commands scheduled and not yet fired, cancelled or skipped, in the order their ids were
// first added: what the countdown shows and the update safety rule reads. The engine's event
// callback writes it on the engine and fire threads; any thread reads it, so every access locks.

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velanto {

struct PendingCommand {
    std::string command;  // as the server named it ("play", ...), possibly empty
    double local_fire;    // now_ms base
};

class PendingCommands {
public:
    using Entry = std::pair<std::string, PendingCommand>;

    // A known id keeps its place and gets the new record.
    void put(const std::string& id, PendingCommand record);
    void remove(const std::string& id);
    void clear();
    bool empty() const;
    std::size_t size() const;
    std::vector<Entry> snapshot() const;

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace velanto
