#include "platform/codepage.h"
#include "platform/numberformat.h"

#include <gtest/gtest.h>

namespace {

TEST(CodePage, Utf8RoundTripsThroughUtf16IncludingAstralCharacters)
{
    const std::string text = "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x97\xBA";
    EXPECT_EQ(platform::WideToUtf8(platform::Utf8ToWide(text)), text);
    EXPECT_EQ(platform::Utf8ToWide("\xC3\xBC").size(), 1u);
    EXPECT_EQ(platform::Utf8ToWide("\xF0\x9F\x97\xBA").size(), 2u);
}

TEST(CodePage, InvalidUtf8BecomesReplacementCharacters)
{
    EXPECT_EQ(platform::Utf8ToWide("a\xFF" "b"), u"a\uFFFDb");
    EXPECT_EQ(platform::Utf8ToWide("\xC3"), u"\uFFFD"); // truncated sequence
    EXPECT_EQ(platform::Utf8ToWide("\xC0\xAF"), u"\uFFFD\uFFFD"); // overlong
}

TEST(CodePage, AWindowsCodePageConvertsBothWays)
{
    platform::SetCodePage("CP1252");
    EXPECT_EQ(platform::AnsiToWide("Z\xFCrich \x80"), u"Z\u00FCrich \u20AC");
    EXPECT_EQ(platform::WideToAnsi(u"Z\u00FCrich \u20AC"), "Z\xFCrich \x80");
    EXPECT_EQ(platform::WideToAnsi(u"\u4E2D"), "?");
    // No look-alike stands in for a character the code page lacks.
    EXPECT_EQ(platform::WideToAnsi(u"\u0100\u0107"), "??");
    platform::SetCodePage("");
}

TEST(NumberFormat, ScopedFormatIsRestored)
{
    const auto before = platform::ProcessNumberFormat();
    {
        platform::ScopedNumberFormat comma({',', '.'});
        EXPECT_EQ(platform::ProcessNumberFormat().decimalSeparator, ',');
        EXPECT_EQ(platform::ProcessNumberFormat().thousandSeparator, '.');
    }
    EXPECT_EQ(platform::ProcessNumberFormat().decimalSeparator, before.decimalSeparator);
}

#ifndef _WIN32
// The C library's data, not Qt's: a locale the system has not generated is no
// locale, and the process format then falls back to ".".
TEST(NumberFormat, SeparatorsOfANamedLocaleComeFromTheCLibrary)
{
    const auto c = platform::LocaleNumberFormat("C");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->decimalSeparator, '.');
    EXPECT_EQ(c->thousandSeparator, ',');
    EXPECT_FALSE(platform::LocaleNumberFormat("xx_NO.SUCH-LOCALE"));
    if (const auto german = platform::LocaleNumberFormat("de_DE.UTF-8")) {
        EXPECT_EQ(german->decimalSeparator, ',');
        EXPECT_EQ(german->thousandSeparator, '.');
    }
}
#endif

} // namespace
