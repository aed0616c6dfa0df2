#pragma once
// A join as the user asks for it, and the checks it must pass before anything is saved or
// started.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "agent/net/server_address.h"

namespace velanto {

// The join form as typed (UTF-8).
struct JoinForm {
    std::string server_choice;  // a preset's name or CHOICE_CUSTOM
    std::string server_custom;
    std::string room;
    std::string password;  // never stored
    std::string nickname;
    std::string target_app;
    // The compensation box's value; absent when its text is no whole number of milliseconds.
    std::optional<std::int64_t> compensation_ms;
};

// A join that passed its checks.
struct JoinRequest {
    ServerAddress server;
    std::string server_label;  // how the run log names the server: the preset's name or the address
    std::string room;
    std::string nickname;
    std::optional<std::string> password;
    std::optional<std::string> room_name;  // non-empty: ask the server to create the room
    std::string target_app;                // empty: keys go to whatever is in front
    std::int64_t compensation_ms = 0;
};

inline constexpr std::size_t ROOM_CODE_CHARS = 6;

// An entry's text as a join takes it: without blanks around it (Qt's rule, as the form's entries
// use it).
std::string entry_text(const std::string& typed);
// The room code as a join sends it: trimmed, in upper case.
std::string join_room_code(const std::string& typed);
// The warning with which a join refuses this room code (as join_room_code gives it), or an
// empty text when the code is accepted. An empty code is refused earlier, with the nickname.
std::string room_code_warning(const std::string& room);

// The form's checks in order (server, room code and nickname, the room code's length, the
// compensation): the request, or the warning that refuses the join. Any thread.
std::variant<JoinRequest, std::string> check_join_form(const JoinForm& form);

}  // namespace velanto
