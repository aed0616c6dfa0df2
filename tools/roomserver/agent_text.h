#pragma once
// What the room server keeps of the texts an agent sends: each cut with its mark to a bound
// that fits a console line and a table cell, whatever arrived. A join with a name of a megabyte
// keeps a few dozen characters of it.

#include <cstddef>
#include <string>

#include "agent/json/json.h"
#include "agent/log/shown_text.h"
#include "roomserver/roomserver_text.h"

namespace velanto::roomserver::detail {

inline constexpr std::size_t MAX_NAME_CHARS = 64;       // nickname, room code and name
inline constexpr std::size_t MAX_SECRET_CHARS = 256;    // a room's password, as compared
inline constexpr std::size_t MAX_SHORT_CHARS = 32;      // clock quality, status
inline constexpr std::size_t MAX_LINE_TEXT_CHARS = 200; // version, pending command, detail

// The member as text (empty when absent or not a text), cut with its mark beyond max_chars.
inline std::string kept_text(const Json& msg, const char* key, std::size_t max_chars) {
    return shown_text(str_of(msg, key), max_chars);
}

}  // namespace velanto::roomserver::detail
