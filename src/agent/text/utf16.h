#pragma once
// UTF-16 text from Windows calls, turned into our UTF-8 without Qt, so that the Windows files
// and the logic they need build with the cross compiler alone.

#include <string>
#include <string_view>

namespace velanto {

// UTF-8 of `text`; a lone surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace velanto
