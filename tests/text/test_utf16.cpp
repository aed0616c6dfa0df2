#include <gtest/gtest.h>

#include <QString>

#include "agent/text/text.h"
#include "agent/text/utf16.h"

using namespace velanto;

// Qt's own conversion is the yardstick for well-formed text: the Windows code used it before it
// had to build without Qt.
TEST(Utf16, ConvertsAndTrimsAsQtDoes) {
    const std::u16string cases[] = {
        u"",
        u"The parameter is incorrect.\r\n",
        u"  拒绝访问。\r\n",
        u"\u3000全角空格\u3000",
        u"emoji \U0001F3B5 pair",
        u"\u00A0\u2003\u2029",
    };
    for (const auto& text : cases) {
        const QString q = QString::fromUtf16(text.data(), qsizetype(text.size()));
        SCOPED_TRACE(q.toStdString());
        EXPECT_EQ(utf16_to_utf8(text), q.toStdString());
        EXPECT_EQ(trim(utf16_to_utf8(text)), q.trimmed().toStdString());
    }
}

// Broken text from the system still gives valid UTF-8 (Qt would write "?").
TEST(Utf16, LoneSurrogatesBecomeTheReplacementCharacter) {
    const struct {
        std::u16string text;
        std::string utf8;
    } cases[] = {
        {std::u16string(u"a") + char16_t(0xD800) + u"b", "a\xEF\xBF\xBD" "b"},
        {std::u16string(u"a") + char16_t(0xDC00), "a\xEF\xBF\xBD"},
        {std::u16string(1, char16_t(0xDC00)) + char16_t(0xD800), "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf16_to_utf8(c.text), c.utf8);
}
