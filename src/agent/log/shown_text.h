#pragma once
// Outside text as people, log lines and events see it. A server may send megabytes in one field;
// the agent keeps and shows its start and says that it was cut.

#include <cstddef>
#include <string>

#include "agent/json/json.h"

namespace velanto {

inline constexpr std::size_t SHOWN_TEXT_MAX_CHARS = 300;
// What an event keeps of outside text: cut with its mark (under 32 characters) it still fits a
// line whole, so a line never cuts an event's text a second time.
inline constexpr std::size_t KEPT_TEXT_MAX_CHARS = 256;
static_assert(KEPT_TEXT_MAX_CHARS + 32 <= SHOWN_TEXT_MAX_CHARS);

// The text itself when it has at most max_chars characters, else its first ones and
// "…（已截断，共 N 字节）".
std::string shown_text(const std::string& text, std::size_t max_chars = SHOWN_TEXT_MAX_CHARS);

// A value from outside as an event keeps it: text cut to KEPT_TEXT_MAX_CHARS, an array or object
// as the cut text of its compact JSON, numbers, booleans and null as they are.
Json shown_value(const Json& value);

}  // namespace velanto
