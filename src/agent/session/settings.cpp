/*
 * Reads the settings map into typed values at construction and from then on changes both side by
 * side. A save method updates the map entry and its typed twin, then hands the whole map to
 * save_config. That call reports no result, so after a failed write the new values still hold for
 * this run.
 */
#include "agent/session/settings.h"

#include "agent/log/logsetup.h"
#include "agent/session/server_presets.h"
#include "agent/session/settings_file.h"

namespace velanto {

AgentSettings read_settings(const Json& map) {
    AgentSettings s;
    // CHOICE_CUSTOM has no preset address either, so the check below exempts it; otherwise a
    // custom choice would be reset to the default at each read.
    s.server_preset = config_text(map, "server_preset", DEFAULT_PRESET);
    // A preset that this version no longer offers falls back to the default one.
    if (s.server_preset != CHOICE_CUSTOM && preset_address(s.server_preset).empty()) s.server_preset = DEFAULT_PRESET;
    s.server_custom = config_text(map, "server_custom");
    s.room = config_text(map, "room");
    s.nickname = config_text(map, "nickname");
    s.target_app = config_text(map, "target_app");
    // A whole float such as 250.0 reads as 250, while 250.5 or a text gives 0.
    s.compensation_ms = config_int(map, "compensation", 0);
    s.topmost = config_bool(map, "topmost", false);
    s.autostart = config_bool(map, "autostart", false);
    s.rejoin_last_room = config_bool(map, "rejoin_last_room", false);
    s.start_in_panel = config_bool(map, "start_in_panel", false);
    const auto it = map.find("actions");
    s.actions = read_action_settings(it == map.end() ? Json() : *it);
    return s;
}

// map_ is declared before values_, so it is already filled when read_settings reads it; the member
// order matters.
SettingsStore::SettingsStore(Json map, bool persist)
    : map_(std::move(map)), values_(read_settings(map_)), persist_(persist) {}

SettingsStore SettingsStore::load() {
    SettingsStore store(load_config(), true);
    // Told once, in the log; the file keeps the entries as the user wrote them.
    for (const std::string& problem : store.values_.actions.problems) log_warning(problem);
    return store;
}

SettingsStore SettingsStore::in_memory() { return SettingsStore(Json::object(), false); }

void SettingsStore::save() const {
    if (persist_) save_config(map_);
}

void SettingsStore::save_form(const StoredForm& form) {
    map_["server_preset"] = form.server_preset;
    map_["server_custom"] = form.server_custom;
    map_["room"] = form.room;
    map_["nickname"] = form.nickname;
    // Written only once a target is typed: a file without the key means no target, as before.
    if (!form.target_app.empty())
        map_["target_app"] = form.target_app;
    else
        map_.erase("target_app");
    // The legacy address has been taken over by server_custom.
    map_.erase("server");
    // An erased target_app reads back as empty text, the same value kept here.
    values_.server_preset = form.server_preset;
    values_.server_custom = form.server_custom;
    values_.room = form.room;
    values_.nickname = form.nickname;
    values_.target_app = form.target_app;
    save();
}

void SettingsStore::save_compensation(std::int64_t ms) {
    map_["compensation"] = ms;
    values_.compensation_ms = ms;
    save();
}

void SettingsStore::save_topmost(bool on) { save_switch("topmost", &AgentSettings::topmost, on); }

void SettingsStore::save_autostart(bool on) { save_switch("autostart", &AgentSettings::autostart, on); }

void SettingsStore::save_rejoin_last_room(bool on) {
    save_switch("rejoin_last_room", &AgentSettings::rejoin_last_room, on);
}

void SettingsStore::save_start_in_panel(bool on) { save_switch("start_in_panel", &AgentSettings::start_in_panel, on); }

// `key` and `member` must name the same setting, or the next start would read another value than
// this run uses.
void SettingsStore::save_switch(const char* key, bool AgentSettings::*member, bool on) {
    map_[key] = on;
    values_.*member = on;
    save();
}

// `command` indexes both the typed lists and ACTION_COMMANDS, so it must be valid for both.
void SettingsStore::save_actions(std::size_t command, const std::vector<Action>& list) {
    values_.actions.lists[command] = list;
    auto it = map_.find("actions");
    if (it == map_.end() || !it->is_object()) {
        // Access by key below needs an object. The lookup is repeated because `it` may have been
        // end() before this insertion.
        map_["actions"] = Json::object();
        it = map_.find("actions");
    }
    if (list.empty())
        it->erase(ACTION_COMMANDS[command]);
    else
        (*it)[ACTION_COMMANDS[command]] = action_list_json(list);
    save();
}

}  // namespace velanto
