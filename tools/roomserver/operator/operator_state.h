#pragma once
// What the operator's page and API read of the room server, as JSON: rooms, agents with their
// clock and compensation, commands with their receipts, each receipt's deviation and each
// command's spread.

#include <cstdint>
#include <vector>

#include "agent/json/json.h"
#include "roomserver/roomserver.h"

namespace velanto::roomserver {

Json rooms_json(const RoomServer& server);
Json agents_json(const RoomServer& server);
Json commands_json(const std::vector<RoomServer::CommandRecord>& commands);
// All of the above with the server's clock, its lead and the spread over the kept commands.
Json state_json(const RoomServer& server);

// One message of the live feed. `full`: every kept command, else those changed after `since`;
// rooms and agents only `with_agents`. The page merges it into what it holds.
Json feed_json(const RoomServer& server, std::uint64_t since, bool full, bool with_agents);

}  // namespace velanto::roomserver
