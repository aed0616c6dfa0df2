#pragma once
// The commands that the window counts down, in the order their ids were first added. Written
// on the UI thread; other threads (the update safety rule) may read it, so every access locks.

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
    std::vector<Entry> snapshot() const;

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// What the countdown shows for the nearest pending command at `now`.
struct CountdownView {
    std::string text;
    std::string colour;
};
CountdownView countdown_view(const std::vector<PendingCommands::Entry>& pending, double now);

}  // namespace velanto
