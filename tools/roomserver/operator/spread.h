#pragma once
// How far apart the agents fired for each command: the spread of their receipts' fired_at
// (latest minus earliest), and its percentiles over the rehearsal. Receipts carry fired_at in
// whole milliseconds, so a spread is a whole number of milliseconds too.

#include <optional>
#include <vector>

#include "roomserver/roomserver.h"

namespace velanto::roomserver {

// None with fewer than two receipts that carry fired_at.
std::optional<double> fired_spread(const RoomServer::CommandRecord& command);

struct SpreadSummary {
    int commands = 0;  // commands with a spread
    std::optional<double> p50_ms;
    std::optional<double> p99_ms;
};

// Nearest-rank percentiles, as the page computes them.
SpreadSummary spread_summary(const std::vector<RoomServer::CommandRecord>& commands);

}  // namespace velanto::roomserver
