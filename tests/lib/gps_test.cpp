#include "metadata/gps.h"
#include "metadata/ioparams.h"
#include "platform/numberformat.h"

#include <gtest/gtest.h>

namespace {

const platform::NumberFormat kDot{'.', ','};

TEST(GpsPosition, SetterSplitsIntoReferenceDegreesMinutesSecondsAndSetsTheVersion)
{
    platform::ScopedNumberFormat nf(kDot);
    TIOParams p;
    p.setEXIF_GPSLatitude(-33.8688);
    EXPECT_EQ(p.EXIF_GPSLatitudeRef(), "S");
    EXPECT_EQ(p.EXIF_GPSLatitudeDegrees(), 33);
    EXPECT_EQ(p.EXIF_GPSLatitudeMinutes(), 52);
    EXPECT_NEAR(p.EXIF_GPSLatitudeSeconds(), 7.680000000000859, 1e-12);
    EXPECT_EQ(p.EXIF_GPSVersionID(), "2.2.0.0");
    EXPECT_NEAR(p.EXIF_GPSLatitude(), -33.8688, 1e-12);
    EXPECT_EQ(p.EXIF_GPSLatitude_Str(), u"33\u00B0 52' 7.68\" S");

    p.setEXIF_GPSLongitude(151.2093);
    EXPECT_EQ(p.EXIF_GPSLongitudeRef(), "E");
    EXPECT_EQ(p.EXIF_GPSLongitudeDegrees(), 151);
    EXPECT_EQ(p.EXIF_GPSLongitudeMinutes(), 12);
    EXPECT_NEAR(p.EXIF_GPSLongitudeSeconds(), 33.48, 1e-9);
    EXPECT_NEAR(p.EXIF_GPSLongitude(), 151.2093, 1e-12);
}

TEST(GpsPosition, ZeroLeavesAnEmptyVersionEmptyAndNeverChangesAnother)
{
    TIOParams p;
    p.setEXIF_GPSLongitude(0);
    EXPECT_EQ(p.EXIF_GPSLongitudeRef(), "E");
    EXPECT_EQ(p.EXIF_GPSVersionID(), "");
    p.setEXIF_GPSVersionID("2.3.0.0");
    p.setEXIF_GPSLatitude(12);
    p.setEXIF_GPSLongitude(0);
    EXPECT_EQ(p.EXIF_GPSVersionID(), "2.3.0.0");
    p.setEXIF_GPSAltitude(55);
    p.setEXIF_GPSLatitude(-0.5);
    EXPECT_EQ(p.EXIF_GPSAltitude(), 55) << "only the position's own fields change";
    EXPECT_EQ(p.EXIF_GPSLatitudeRef(), "S");
    EXPECT_EQ(p.EXIF_GPSLatitudeDegrees(), 0);
    EXPECT_EQ(p.EXIF_GPSLatitudeMinutes(), 30);
    EXPECT_EQ(p.EXIF_GPSLatitudeSeconds(), 0);
}

TEST(GpsPosition, OnlyAnExactUpperCaseSouthOrWestIsNegative)
{
    struct Case {
        const char* ref;
        double sign;
    } cases[] = {{"S", -1}, {"W", -1}, {"s", 1}, {"W ", 1}, {"", 1}, {"N", 1}};
    for (const auto& c : cases) EXPECT_EQ(GpsDmsToDegrees(10, 30, 36, c.ref), c.sign * 10.51) << c.ref;
}

TEST(GpsPosition, TextShowsTheTrimmedUpperCaseReference)
{
    platform::ScopedNumberFormat nf(kDot);
    struct Case {
        double d, m, s;
        std::u16string ref;
        std::u16string text;
    } cases[] = {
        {0, 0, 0, u"", u""},
        {0, 0, 0, u"N", u"0\u00B0 0' 0\" N"},
        {12, 0, 0, u"", u"12\u00B0 0' 0\" "},
        {10, 20, 5, u"s", u"10\u00B0 20' 5\" S"},
        {10, 30.5, 0, u"N", u"10\u00B0 30' 30\" N"},    // seconds from the fraction of the minutes
        {1, 2, 59.999999999999, u"E", u"1\u00B0 2' 60\" E"}, // ten-decimal rounding comes first
        {1, 2, 3, std::u16string(u"N\0  ", 4), u"1\u00B0 2' 3\" N"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatGpsDms(c.d, c.m, c.s, c.ref), c.text) << c.d << " " << c.m << " " << c.s;
    EXPECT_EQ(TrimGpsRef(std::u16string(u" \tN\0 ", 5)), u"N");
}

TEST(GpsPosition, AdjustCarriesOverAndFoldsSignsIntoTheReference)
{
    TIOParams p;
    p.setEXIF_GPSLatitudeRef("N");
    p.setEXIF_GPSLatitudeDegrees(10);
    p.setEXIF_GPSLatitudeMinutes(90);
    p.setEXIF_GPSLongitudeRef("x");
    p.setEXIF_GPSLongitudeDegrees(-20.25);
    p.setEXIF_GPSDestLatitudeRef("S"); // exactly zero south becomes north
    p.setEXIF_GPSDestLongitudeRef("W");
    p.setEXIF_GPSDestLongitudeDegrees(1);
    p.AdjustGPSCoordinates();
    EXPECT_EQ(p.EXIF_GPSLatitudeDegrees(), 11);
    EXPECT_EQ(p.EXIF_GPSLatitudeMinutes(), 30);
    EXPECT_EQ(p.EXIF_GPSLatitudeSeconds(), 0);
    EXPECT_EQ(p.EXIF_GPSLongitudeRef(), "W");
    EXPECT_EQ(p.EXIF_GPSLongitudeDegrees(), 20);
    EXPECT_EQ(p.EXIF_GPSLongitudeMinutes(), 15);
    EXPECT_EQ(p.EXIF_GPSDestLatitudeRef(), "N");
    EXPECT_EQ(p.EXIF_GPSDestLongitudeRef(), "W");
    EXPECT_EQ(p.EXIF_GPSDestLongitudeDegrees(), 1);

    // A destination the directory does not hold is not made into one at 0 N / 0 E.
    TIOParams none;
    none.AdjustGPSCoordinates();
    EXPECT_EQ(none.EXIF_GPSDestLatitudeRef(), "");
    EXPECT_EQ(none.EXIF_GPSDestLongitudeRef(), "");
    EXPECT_EQ(none.EXIF_GPSLatitudeRef(), "N");
}

// An update's position gives a record without a GPS directory the version
// 2.2.0.0, also at 0, 0; a photo's own version stays.
TEST(GpsPosition, AnUpdatesPositionKeepsThePhotosVersion)
{
    const std::pair<const char*, const char*> cases[] = {{"", "2.2.0.0"}, {"2.3", "2.3"}, {"2.4.0.0", "2.4.0.0"}};
    for (const auto& [before, after] : cases) {
        for (const double v : {0.0, -33.5}) {
            TIOParams p;
            p.setEXIF_GPSVersionID(before);
            p.setEXIF_GPSPosition(v, v);
            EXPECT_EQ(p.EXIF_GPSVersionID(), after) << before << " " << v;
            EXPECT_EQ(p.EXIF_GPSLatitude(), v);
            EXPECT_EQ(p.EXIF_GPSLongitude(), v);
        }
    }
}

} // namespace
