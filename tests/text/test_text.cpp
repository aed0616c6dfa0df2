#include <gtest/gtest.h>

#include "agent/text/text.h"

using namespace velanto;

TEST(Text, TrimTakesAsciiAndUnicodeSpacesFromBothEndsOnly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  a b  ", "a b"},
        {"\x1C\x1F" "a\x1D", "a"},                            // the ASCII separators
        {"\u3000\u00a0a\u2003\u0085\u2028", "a"},             // Unicode spaces, next line
        {"\u200Ba\u200B", "\u200Ba\u200B"},                   // zero width: not a space
        {"\u3001a\xE3\x80", "\u3001a\xE3\x80"},               // a near miss and a cut character
        {"a\u3000\u3000b", "a\u3000\u3000b"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
}
