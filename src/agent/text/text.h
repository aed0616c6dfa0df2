#pragma once
// Text helpers for UTF-8 from users, servers and files. Plain C++, so that the Windows files
// build with the cross compiler alone.

#include <cstddef>
#include <string>
#include <string_view>

namespace velanto {

// `text` without white space at either end: the ASCII blanks (tab to carriage return, space),
// the separators 0x1C-0x1F and the Unicode spaces (next line, no-break, ideographic, ...).
std::string_view trim(std::string_view text);

// The first n characters (code points) of a UTF-8 text, the whole text when shorter.
std::string utf8_prefix(const std::string& text, std::size_t n);

}  // namespace velanto
