/*
 * Turns engine events into JSON records. Each event type has an overload that starts from
 * event_record() with the event's name and adds its fields, and the last overload takes the
 * variant and hands the held event to the matching one. Optional values are mostly left out when
 * absent, so a reader must test for the key.
 */
#include "agent/engine/engine_events.h"

namespace velanto {

Json to_json(const Connecting& e) {
    Json j = event_record("connecting");
    j["url"] = e.url;
    return j;
}

Json to_json(const Connected& e) {
    Json j = event_record("connected");
    j["room_code"] = e.room_code;
    j["server_time"] = e.server_time;
    return j;
}

Json to_json(const Disconnected&) { return event_record("disconnected"); }

Json to_json(const Reconnecting& e) {
    Json j = event_record("reconnecting");
    j["delay_s"] = e.delay_s;
    return j;
}

Json to_json(const EngineError& e) {
    Json j = event_record("error");
    // The engine's own failures carry no code, and their record then has no such key.
    if (e.code) j["code"] = *e.code;
    j["message"] = e.message;
    return j;
}

Json to_json(const ClockSample& e) {
    Json j = event_record("clock_sample");
    j["offset_ms"] = e.offset_ms;
    j["rtt_ms"] = e.rtt_ms;
    j["quality"] = e.quality;
    j["samples"] = e.samples;
    return j;
}

Json to_json(const CommandScheduled& e) {
    Json j = event_record("command_scheduled");
    j["command_id"] = e.command_id;
    // Unlike other optional fields, an absent command is written as null, so the key is present in
    // every record of this kind.
    j["command"] = e.command ? Json(*e.command) : Json();
    j["at"] = e.at;
    j["local_fire"] = e.local_fire;
    j["remaining_ms"] = e.remaining_ms;
    j["offset_ms"] = e.offset_ms;
    j["compensation_ms"] = number_json(e.compensation_ms);
    return j;
}

Json to_json(const CommandFired& e) {
    Json j = event_record("command_fired");
    j["command_id"] = e.command_id;
    j["command"] = e.command ? Json(*e.command) : Json();
    j["fired_at"] = e.fired_at;
    j["delta_ms"] = e.delta_ms;
    j["status"] = e.status;
    // The list appears only when it has entries; the stages below are written every time.
    if (!e.actions.empty()) j["actions"] = e.actions;
    const FireStages& s = e.stages;
    j["stages"] = Json{{"sleep_end", s.sleep_end}, {"spin_from", s.spin_from}, {"wait_end", s.wait_end},
                       {"spin_gap", s.spin_gap},   {"press_end", s.press_end}, {"boosted", s.boosted},
                       {"awake_cpus", s.awake_cpus}};
    if (e.foreground) j["foreground"] = *e.foreground;
    if (e.detail) j["detail"] = *e.detail;
    return j;
}

Json to_json(const CommandCancelled& e) {
    Json j = event_record("command_cancelled");
    j["command_id"] = e.command_id;
    return j;
}

Json to_json(const FireSkipped& e) {
    Json j = event_record("fire_skipped");
    j["command_id"] = e.command_id;
    j["reason"] = e.reason;
    return j;
}

Json to_json(const CompChanged& e) {
    Json j = event_record("comp_changed");
    j["compensation_ms"] = number_json(e.compensation_ms);
    return j;
}

Json to_json(const ActionProblem& e) {
    Json j = event_record("action_problem");
    j["problem"] = e.problem;
    return j;
}

Json to_json(const UpdatePushed& e) {
    // The record's name differs from the type's, so searching for one does not find the other.
    Json j = event_record("update_available");
    j["source"] = "server";
    j["manifest"] = e.manifest;
    return j;
}

Json to_json(const EngineEvent& event) {
    // A new event type needs its own overload: without one, the held value would convert back to
    // the variant and this function would call itself without end.
    return std::visit([](const auto& e) { return to_json(e); }, event);
}

}  // namespace velanto
