#pragma once
// The room server's console: one controller command per line in, whole lines out.

#include <mutex>
#include <string>

#include "roomserver/roomserver.h"

namespace velanto::tools {

// Writes whole lines to standard output from any thread; event lines carry the local time.
class LineOutput {
public:
    void event(const std::string& text);
    void plain(const std::string& text);

private:
    std::mutex mutex_;
};

class Console {
public:
    Console(roomserver::RoomServer& server, LineOutput& out) : server_(server), out_(out) {}
    // Runs one command line; false once "quit" was given.
    bool execute(const std::string& line);
    static const char* help_text();

private:
    void print_agents();
    void print_clock_times();

    roomserver::RoomServer& server_;
    LineOutput& out_;
};

}  // namespace velanto::tools
