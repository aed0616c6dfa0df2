#pragma once
// Outside text as people and log lines see it. A server may send megabytes in one field; the
// wire and the events keep it whole, a line shows its start and says that it was cut.

#include <cstddef>
#include <string>

namespace velanto {

inline constexpr std::size_t SHOWN_TEXT_MAX_CHARS = 300;

// The text itself when it has at most SHOWN_TEXT_MAX_CHARS characters, else its first ones and
// "…（已截断，共 N 字节）".
std::string shown_text(const std::string& text);

}  // namespace velanto
