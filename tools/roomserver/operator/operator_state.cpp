/*
 * Turns the room server's live state into JSON, as one whole snapshot or as one message of a feed.
 * The builders for rooms, agents and commands are shared by both forms, so an entry looks the same
 * in either. A value that was not measured becomes null rather than zero. Nothing is cached or
 * changed here: the server is read anew at each call, one accessor after another, so the parts of
 * one answer may be moments apart.
 */
#include "roomserver/operator/operator_state.h"

#include "roomserver/operator/spread.h"

namespace velanto::roomserver {

namespace {

// An absent value becomes null, so a reader can tell "not measured" from a true 0.
Json optional_number(const std::optional<double>& value) {
    return value ? Json(*value) : Json();
}

}  // namespace

Json rooms_json(const RoomServer& server) {
    Json out = Json::array();
    for (const auto& room : server.rooms())
        out.push_back({{"code", room.code},
                       {"name", room.name},
                       {"has_password", room.has_password},
                       {"agents", room.agents}});
    return out;
}

// An agent without a clock quality reads "none", while one without a pending command gets null,
// not an empty string.
Json agents_json(const RoomServer& server) {
    Json out = Json::array();
    for (const auto& a : server.agents())
        out.push_back({{"conn", a.conn},
                       {"room", a.room_code},
                       {"nickname", a.nickname},
                       {"version", a.version},
                       {"ready", a.ready},
                       {"clock_quality", a.quality.empty() ? "none" : a.quality},
                       {"offset_ms", optional_number(a.offset_ms)},
                       {"rtt_ms", optional_number(a.rtt_ms)},
                       {"compensation_ms", a.compensation_ms},
                       {"pending_command", a.pending.empty() ? Json() : Json(a.pending)}});
    return out;
}

Json commands_json(const std::vector<RoomServer::CommandRecord>& commands) {
    Json out = Json::array();
    for (const auto& c : commands) {
        Json receipts = Json::array();
        for (const auto& r : c.receipts)
            receipts.push_back({{"agent", r.agent},
                                {"status", r.status},
                                {"detail", r.detail},
                                {"fired_at", optional_number(r.fired_at)},
                                {"deviation_ms", optional_number(r.deviation_ms)}});
        // The spread is worked out from the receipts at each call, so it follows late receipts and
        // stays null until two of them carry a usable time.
        out.push_back({{"id", c.id},
                       {"command", c.command},
                       {"at", c.at},
                       {"sent_ms", c.sent_ms},
                       {"sent_to", c.sent_to},
                       {"cancelled", c.cancelled},
                       {"spread_ms", optional_number(fired_spread(c))},
                       {"receipts", std::move(receipts)}});
    }
    return out;
}

Json state_json(const RoomServer& server) {
    // Taken once and used for both the list and the percentiles, so the summary describes exactly
    // the commands sent with it.
    const auto commands = server.commands();
    const SpreadSummary spread = spread_summary(commands);
    return {{"server_now_ms", server.server_now_ms()},
            {"lead_ms", server.lead_ms()},
            {"max_commands", server.limits().max_commands},
            {"rooms", rooms_json(server)},
            {"agents", agents_json(server)},
            {"commands", commands_json(commands)},
            {"spread", {{"commands", spread.commands},
                        {"p50_ms", optional_number(spread.p50_ms)},
                        {"p99_ms", optional_number(spread.p99_ms)}}}};
}

Json feed_json(const RoomServer& server, std::uint64_t since, bool full, bool with_agents) {
    Json event{{"full", full},
               {"server_now_ms", server.server_now_ms()},
               {"lead_ms", server.lead_ms()},
               {"max_commands", server.limits().max_commands},
               {"commands", commands_json(full ? server.commands() : server.commands_changed_since(since))}};
    // A full message carries rooms and agents whatever `with_agents` says; otherwise the two keys
    // are left out, which differs from sending empty lists.
    if (full || with_agents) {
        event["rooms"] = rooms_json(server);
        event["agents"] = agents_json(server);
    }
    return event;
}

}  // namespace velanto::roomserver
