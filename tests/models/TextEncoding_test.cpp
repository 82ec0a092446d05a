// Legacy text from producers: UTF-8 when valid, otherwise the configured code page.

#include "data/TextEncoding.h"

#include <gtest/gtest.h>

namespace {

struct DecodeCase {
  const char* name;
  QByteArray bytes;
  const char* codePage;
  const char* expected;  // UTF-8
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class LegacyText : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(LegacyText, Decodes) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(DecodeLegacyText(c.bytes, QString::fromLatin1(c.codePage)),
            QString::fromUtf8(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, LegacyText,
    ::testing::Values(
        // Valid UTF-8 is never decoded a second time, whatever the code page.
        DecodeCase{"utf8_kept",
                   "Cobran\xC3\xA7"
                   "a",
                   "", "Cobrança"},
        DecodeCase{"utf8_kept_with_other_page", "a\xC3\xA7\xC3\xA3o", "windows-1250", "ação"},
        DecodeCase{"cp1252_by_default",
                   "Cobran\xE7"
                   "a: a\xE7\xE3o at\xE9 sexta",
                   "", "Cobrança: ação até sexta"},
        // 0x80..0x9F are Windows-1252's own (euro sign, quotes), not Latin-1 controls.
        DecodeCase{"cp1252_high_range", "\x80 \x93ok\x94", "", "€ “ok”"},
        DecodeCase{"named_page", "\xB9\xE8", "windows-1250", "ąč"},
        DecodeCase{"page_number", "\x87\xC6", "850", "çã"},
        DecodeCase{"named_1252", "\xE9", "WINDOWS-1252", "é"},
        // An overlong form is not UTF-8: it is read as the code page.
        DecodeCase{"overlong_is_not_utf8", "\xC0\xAF", "", "À¯"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LegacyTextCodePage, UnknownNamesAreTold) {
  EXPECT_TRUE(IsKnownCodePage(QString()));
  EXPECT_TRUE(IsKnownCodePage(QStringLiteral("1252")));
  EXPECT_TRUE(IsKnownCodePage(QStringLiteral("ISO-8859-15")));
  EXPECT_FALSE(IsKnownCodePage(QStringLiteral("klingon")));
}

}  // namespace
