#pragma once
// What the operator's page and API read of the room server, as JSON: rooms, agents with their
// clock and compensation, commands with their receipts and each receipt's deviation.

#include "agent/json/json.h"
#include "roomserver/roomserver.h"

namespace velanto::roomserver {

Json rooms_json(const RoomServer& server);
Json agents_json(const RoomServer& server);
Json commands_json(const RoomServer& server);
// All of the above with the server's clock and lead: one message of the live feed.
Json state_json(const RoomServer& server);

}  // namespace velanto::roomserver
