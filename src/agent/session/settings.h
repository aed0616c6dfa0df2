#pragma once
// The agent's settings as typed values. The store keeps the file's map beside them, so that a
// save changes only the members it owns: other keys, their order and values it does not know
// stay as the file had them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/actions/command_actions.h"
#include "agent/json/json.h"

namespace velanto {

struct AgentSettings {
    std::string server_preset;  // the drop-down's choice: a preset's name or CHOICE_CUSTOM
    std::string server_custom;  // the custom address, kept while a preset is chosen
    std::string room;
    std::string nickname;
    std::string target_app;  // empty: keys go to whatever is in front
    std::int64_t compensation_ms = 0;
    bool topmost = false;
    // Start with the user's session (the system's entry follows this switch).
    bool autostart = false;
    // Join the room of the saved form when the program starts.
    bool rejoin_last_room = false;
    // Open the window as the compact panel, the main window minimised.
    bool start_in_panel = false;
    ActionSettings actions;  // what each command does; its problems were logged when read
};

// The typed values of a settings map (as parse_config gives it): a member of the wrong type counts
// as absent, a preset this version does not offer as the default one. Any thread.
AgentSettings read_settings(const Json& map);

// What a join stores of the form; the password is never among it.
struct StoredForm {
    std::string server_preset;
    std::string server_custom;
    std::string room;
    std::string nickname;
    std::string target_app;
};

// The settings of one program run. The thread that made it calls every method.
class SettingsStore {
public:
    // agent_config.json in the application data directory (a damaged file is kept aside); the
    // actions' problems are logged once.
    static SettingsStore load();
    // Starts empty and is never written: the probe's, which leaves the user's file alone.
    static SettingsStore in_memory();

    const AgentSettings& values() const { return values_; }

    // Each one saves the whole file (unless in memory).
    void save_form(const StoredForm& form);
    void save_compensation(std::int64_t ms);
    void save_topmost(bool on);
    void save_autostart(bool on);
    void save_rejoin_last_room(bool on);
    void save_start_in_panel(bool on);
    // Only the command's entry of "actions" changes; the rest stays as written.
    void save_actions(std::size_t command, const std::vector<Action>& list);

private:
    SettingsStore(Json map, bool persist);
    void save() const;
    void save_switch(const char* key, bool AgentSettings::*member, bool on);

    Json map_;
    AgentSettings values_;
    bool persist_;
};

}  // namespace velanto
