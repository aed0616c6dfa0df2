/*
 * Turns update events into JSON records with a fixed key order. Each overload starts its record
 * with the kind and appends the fields, and the variant overload dispatches to them. The package's
 * fields come from one function, either merged into the record or nested.
 */
#include "agent/updater/update_events.h"

#include "agent/files/app_paths.h"

namespace velanto {

namespace {

// The ready package's fields after the event's own.
void add_ready(Json& event, const UpdateReady& ready) {
    // A key already present gets a new value in its old place, a new one goes to the end: after
    // "downloaded" come path and codesign_authority.
    const Json fields = to_json(ready);
    for (const auto& [key, value] : fields.items()) event[key] = value;
}

}  // namespace

Json to_json(const UpdateReady& ready) {
    Json j = Json::object();
    j["version"] = ready.version;
    j["notes"] = ready.notes;
    j["path"] = path_text(ready.path);
    j["codesign_authority"] = ready.codesign_authority ? Json(*ready.codesign_authority) : Json(nullptr);
    return j;
}

Json to_json(const UpdateNone& e) {
    Json j = event_record("update_none");
    j["manual"] = e.manual;
    j["message"] = e.message;
    return j;
}

Json to_json(const UpdateAvailable& e) {
    Json j = event_record("update_available");
    j["version"] = e.version;
    j["notes"] = e.notes;
    j["downloaded"] = e.downloaded.has_value();
    if (e.downloaded)
        add_ready(j, *e.downloaded);  // version and notes keep their places
    else
        j["waiting"] = e.waiting;
    return j;
}

Json to_json(const UpdateProgress& e) {
    Json j = event_record("update_progress");
    j["version"] = e.version;
    j["percent"] = e.percent;
    return j;
}

Json to_json(const UpdateDownloaded& e) {
    Json j = event_record("update_downloaded");
    j["size"] = e.size;
    add_ready(j, e.ready);
    return j;
}

Json to_json(const UpdateFailed& e) {
    Json j = event_record("update_failed");
    j["manual"] = e.manual;
    j["message"] = e.message;
    // Absent values leave their key out instead of writing null. The package is nested, so its
    // version cannot overwrite the event's.
    if (e.version) j["version"] = *e.version;
    if (e.ready) j["ready"] = to_json(*e.ready);
    return j;
}

Json to_json(const UpdateApplying& e) {
    Json j = event_record("update_applying");
    j["version"] = e.version;
    if (e.rollback) j["rollback"] = true;
    return j;
}

Json to_json(const UpdateStale& e) {
    Json j = event_record("update_stale");
    j["signed_at_s"] = e.signed_at_s;
    j["age_days"] = e.age_days;
    j["message"] = e.message;
    return j;
}

Json to_json(const UpdateEvent& event) {
    // Every alternative needs its own overload: one without it would convert back to UpdateEvent
    // and recurse without end.
    return std::visit([](const auto& e) { return to_json(e); }, event);
}

}  // namespace velanto
