#pragma once
// The room server's console: one controller command per line in, whole lines out.

#include <mutex>
#include <string>

#include "roomserver/fault_modes.h"
#include "roomserver/server_host.h"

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
    Console(roomserver::ServerHost& host, roomserver::FaultModes& faults, LineOutput& out)
        : host_(host), faults_(faults), out_(out) {}
    // Runs one command line; false once "quit" was given.
    bool execute(const std::string& line);
    static const char* help_text();

private:
    void print_agents();
    void print_clock_times();

    roomserver::ServerHost& host_;
    roomserver::FaultModes& faults_;
    LineOutput& out_;
};

}  // namespace velanto::tools
