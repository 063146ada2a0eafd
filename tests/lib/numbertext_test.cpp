#include "platform/numberformat.h"
#include "platform/numbertext.h"
#include "platform/plaintext.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <limits>
#include <optional>

namespace {

using platform::NumberStyle;

const platform::NumberFormat kDot{'.', ','};
const platform::NumberFormat kComma{',', '.'};

TEST(NumberText, GeneralTextHasFifteenDigitsAndTheUsersSeparator)
{
    struct Case {
        double v;
        const char* dot;
    } cases[] = {
        {72, "72"},
        {2.8, "2.8"},
        {0.1 + 0.2, "0.3"},
        {1e15, "1E15"},
        {123456789012345, "123456789012345"},
        {999999999999999.9, "1E15"}, // the rounding carries into the exponent
        {0.00001, "0.00001"},
        {1.5e-6, "1.5E-6"},
        {-0.25, "-0.25"},
        {36.05641666666667, "36.0564166666667"},
        {-0.0, "0"},
        {DBL_MAX, "1.79769313486232E308"},
        {std::numeric_limits<double>::denorm_min(), "4.94065645841247E-324"},
        {std::nan(""), "NAN"},
        {-HUGE_VAL, "-INF"},
    };
    platform::ScopedNumberFormat nf(kDot);
    for (const auto& c : cases) EXPECT_EQ(platform::FloatToGeneralText(c.v), c.dot) << c.v;

    platform::ScopedNumberFormat comma(kComma);
    EXPECT_EQ(platform::FloatToGeneralText(2.8), "2,8");
    EXPECT_EQ(platform::FloatToGeneralText(-1.5e-6), "-1,5E-6");
    // Pages and services get "." whatever the user's format.
    EXPECT_EQ(platform::FloatToGeneralText(2.8, NumberStyle::Invariant), "2.8");
    EXPECT_EQ(platform::FloatToExactText(48.858370099999995), "48.858370099999995");
    EXPECT_EQ(platform::FloatToExactText(-179.9925), "-179.9925");
}

TEST(NumberText, TrimmedTextCutsDigitsKeepsSignificantDigitsBelowOneAndGroupsThousands)
{
    struct Case {
        double v;
        int decimals;
        bool drop;
        platform::NumberFormat nf;
        const char* text;
    } cases[] = {
        {7.680000000000859, 2, true, kDot, "7.68"},
        {0, 2, true, kDot, "0"},
        {0, 2, false, kDot, "0.00"},
        {0.004, 2, true, kDot, "0.004"},
        {0.25, 1, true, kDot, "0.2"},
        {12.345, 2, true, kDot, "12.34"},
        {59.999999999999, 2, true, kDot, "60"},
        {1048576, 1, true, kDot, "1,048,576"},
        {-1234.5, 1, true, kDot, "-1,234.5"},
        {7.680000000000859, 2, true, kComma, "7,68"},
        {1048576.25, 2, true, kComma, "1.048.576,25"},
        {3e-151, 1, true, kDot, "0"},
    };
    for (const auto& c : cases) {
        platform::ScopedNumberFormat nf(c.nf);
        EXPECT_EQ(platform::FloatToTrimmedText(c.v, c.decimals, c.drop), c.text) << c.v;
    }
    // The widest value: 309 digits in 103 groups.
    platform::ScopedNumberFormat nf(kDot);
    const std::string widest = platform::FloatToTrimmedText(-DBL_MAX, 2, true);
    EXPECT_EQ(widest.size(), 1u + 309 + 102);
    EXPECT_EQ(widest.substr(0, 20), "-179,769,313,486,231");
}

// Texts as the user types them, a service sends them or the page hands them
// back: one strict reader, the separator of the style.
TEST(NumberText, ReadsOneNumberAndNothingElse)
{
    struct Case {
        const char* text;
        platform::NumberFormat nf;
        NumberStyle style;
        std::optional<double> value;
    } cases[] = {
        {"48.8566", kDot, NumberStyle::User, 48.8566},
        {" 2,8 ", kComma, NumberStyle::User, 2.8},
        {"\t-33.8688\r\n", kDot, NumberStyle::User, -33.8688},
        {"+12", kDot, NumberStyle::User, 12},
        {".5", kDot, NumberStyle::User, 0.5},
        {"7.", kDot, NumberStyle::User, 7},
        {"1e-3", kDot, NumberStyle::User, 0.001},
        {"-1,5E-6", kComma, NumberStyle::User, -1.5e-6},
        {"1E+15", kDot, NumberStyle::User, 1e15},
        {"48.8566", kComma, NumberStyle::Invariant, 48.8566},
        // The other separator, thousands separators, and what is not a number.
        {"48.8566", kComma, NumberStyle::User, std::nullopt},
        {"48,8566", kDot, NumberStyle::User, std::nullopt},
        {"48,8566", kComma, NumberStyle::Invariant, std::nullopt},
        {"1,048.5", kDot, NumberStyle::User, std::nullopt},
        {"1.000,5", kComma, NumberStyle::User, std::nullopt},
        {"1,000,0", kComma, NumberStyle::User, std::nullopt},
        {"", kDot, NumberStyle::User, std::nullopt},
        {"  ", kDot, NumberStyle::User, std::nullopt},
        {"-", kDot, NumberStyle::User, std::nullopt},
        {".", kDot, NumberStyle::User, std::nullopt},
        {"1e", kDot, NumberStyle::User, std::nullopt},
        {"e5", kDot, NumberStyle::User, std::nullopt},
        {"--1", kDot, NumberStyle::User, std::nullopt},
        {"1 2", kDot, NumberStyle::User, std::nullopt},
        {"0x10", kDot, NumberStyle::User, std::nullopt},
        {"12abc", kDot, NumberStyle::User, std::nullopt},
        {"1e999", kDot, NumberStyle::User, std::nullopt},
        {"-1e999", kDot, NumberStyle::User, std::nullopt},
        {"NaN", kDot, NumberStyle::User, std::nullopt},
        {"inf", kDot, NumberStyle::User, std::nullopt},
        {"Infinity", kDot, NumberStyle::Invariant, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" with '" + c.nf.decimalSeparator + "'");
        platform::ScopedNumberFormat nf(c.nf);
        EXPECT_EQ(platform::ReadFloat(std::string_view(c.text), c.style), c.value);
        // The same from UTF-16, as the window's fields hold it.
        const std::u16string wide(c.text, c.text + std::char_traits<char>::length(c.text));
        EXPECT_EQ(platform::ReadFloat(wide, c.style), c.value);
    }
    // -0 keeps its sign; UTF-16 characters beyond ASCII are no digits or blanks.
    EXPECT_TRUE(std::signbit(*platform::ReadFloat(std::string_view("-0"), NumberStyle::Invariant)));
    EXPECT_FALSE(platform::ReadFloat(u"\uFF14\uFF18", NumberStyle::Invariant)); // fullwidth 48
    EXPECT_FALSE(platform::ReadFloat(u"48\u00A0", NumberStyle::Invariant));
    EXPECT_FALSE(platform::ReadFloat(u"4\u0138", NumberStyle::Invariant)); // low byte '8'
}

TEST(NumberText, WhatIsWrittenReadsBack)
{
    const double values[] = {48.8566, -33.8688, 0.000123, 1.5e-6, 123456789012345, -179.9925, 1e300, 5e-324};
    for (const platform::NumberFormat& f : {kDot, kComma}) {
        platform::ScopedNumberFormat nf(f);
        for (const NumberStyle style : {NumberStyle::User, NumberStyle::Invariant})
            for (const double v : values) {
                const std::string text = platform::FloatToGeneralText(v, style);
                const std::optional<double> back = platform::ReadFloat(text, style);
                ASSERT_TRUE(back) << text;
                EXPECT_NEAR(*back, v, std::fabs(v) * 1e-14) << text;
                EXPECT_EQ(platform::ReadFloat(platform::FloatToExactText(v), NumberStyle::Invariant), v);
            }
    }
}

TEST(NumberText, ConversionErrorsQuoteTheText)
{
    platform::ScopedNumberFormat nf(kDot);
    EXPECT_EQ(platform::TextToFloat(u" 2.8 "), 2.8);
    EXPECT_EQ(platform::TextToInteger(u" -250 "), -250);
    EXPECT_EQ(platform::TextToInteger(u"+9223372036854775807"), 9223372036854775807LL);
    const struct {
        std::u16string text;
        bool integer;
        std::string message;
    } cases[] = {
        {u"north", false, "'north' is not a valid floating point value"},
        {u"K\u00F6ln", false, "'K?ln' is not a valid floating point value"},
        {u"2.5", true, "'2.5' is not a valid integer value"},
        {u"", true, "'' is not a valid integer value"},
        {u"9223372036854775808", true, "'9223372036854775808' is not a valid integer value"},
        {u"-99999999999999999999", true, "'-99999999999999999999' is not a valid integer value"},
        // The text is the user's or a file's: plain and short in the message.
        {u"1\n2\x1b[31m\u202E", false, "'1 2' is not a valid floating point value"},
        {std::u16string(5000, u'9') + u"x", false,
         "'" + std::string(platform::kMaxOutsideTextChars, '9') + "...' is not a valid floating point value"},
    };
    for (const auto& c : cases) {
        try {
            if (c.integer)
                platform::TextToInteger(c.text);
            else
                platform::TextToFloat(c.text);
            ADD_FAILURE() << c.message;
        } catch (const platform::EConvertError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// The window sets the C library's locale from the environment; the texts follow
// the process number format alone.
TEST(NumberText, TheCLibrarysLocaleChangesNothing)
{
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    bool set = false;
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "nl_NL.UTF-8", "de-DE"})
        if (std::setlocale(LC_NUMERIC, name) && *std::localeconv()->decimal_point == ',') {
            set = true;
            break;
        }
    if (!set) {
        std::setlocale(LC_NUMERIC, saved.c_str());
        GTEST_SKIP() << "no locale with a decimal comma on this system";
    }
    {
        platform::ScopedNumberFormat nf(kDot);
        EXPECT_EQ(platform::FloatToGeneralText(2.8), "2.8");
        EXPECT_EQ(platform::FloatToTrimmedText(-1234.5, 1, true), "-1,234.5");
        EXPECT_EQ(platform::FloatToTrimmedText(7.680000000000859, 2, true), "7.68");
        EXPECT_EQ(platform::ReadFloat(std::string_view("2.8"), NumberStyle::User), 2.8);
        EXPECT_FALSE(platform::ReadFloat(std::string_view("2,8"), NumberStyle::User));
    }
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(NumberText, TrimBlanksTakesBlanksAndControlsAroundOnly)
{
    EXPECT_EQ(platform::TrimBlanks(std::string_view(" \t1 2\r\n\x01")), "1 2");
    EXPECT_EQ(platform::TrimBlanks(std::u16string_view(u"\u00A0x ")), u"\u00A0x");
    EXPECT_EQ(platform::TrimBlanks(std::string_view("   ")), "");
}

} // namespace
