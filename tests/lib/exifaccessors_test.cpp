#include "metadata/exifaccessors.h"
#include "metadata/ioparams.h"
#include "platform/numberformat.h"
#include "platform/numbertext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace {

const platform::NumberFormat kDot{'.', ','};

TDateTime Dt(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    TDateTime v = 0;
    EXPECT_TRUE(TryEncodeDateTime({y, mo, d, h, mi, s, ms}, v));
    return v;
}

TEST(DateTime, CountsDaysFromTheEndOf1899BothWays)
{
    EXPECT_EQ(Dt(1899, 12, 30, 0, 0, 0), 0.0);
    EXPECT_EQ(Dt(1900, 1, 1, 12, 0, 0), 2.5);
    EXPECT_EQ(Dt(1899, 12, 29, 6, 0, 0), -1.25);
    TDateTimeParts p;
    ASSERT_TRUE(TryDecodeDateTime(-1.25, p));
    EXPECT_EQ(p.day, 29);
    EXPECT_EQ(p.hour, 6);
    using namespace std::chrono;
    const auto tp = DateTimeToTimePoint(Dt(2019, 7, 14, 18, 3, 59, 500));
    EXPECT_EQ(tp, sys_days{2019y / 7 / 14} + 18h + 3min + 59s + 500ms);
    EXPECT_DOUBLE_EQ(TimePointToDateTime(tp), Dt(2019, 7, 14, 18, 3, 59, 500));
    EXPECT_EQ(TimePointToDateTime(sys_days{1899y / 12 / 29} + 6h), -1.25);
    TDateTime unused;
    EXPECT_FALSE(TryEncodeDateTime({2019, 2, 29, 0, 0, 0, 0}, unused));
}

TEST(ExifDateView, ReadsTheFixedPositionsAndGivesZeroForAnythingElse)
{
    const TDateTime want = Dt(2019, 7, 14, 18, 3, 59);
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"2019:07:14 18:03:59", true},  {"2019-07-14 18:03:59", true}, {"2019:07:14 18:03:59.123+02:00", true},
        {"0000:00:00 00:00:00", false}, {"", false},                    {"    ", false},
        {"2019:02:30 10:00:00", false}, {"2019:07:14", false},          {"2019:07:14 24:00:00", false},
        {"20x9:07:14 18:03:59", false},
    };
    for (const auto& c : cases) {
        TIOParams p;
        p.setEXIF_DateTimeOriginal(c.text);
        EXPECT_EQ(p.EXIF_DateTimeOriginal2(), c.valid ? want : 0.0) << c.text;
    }
}

TEST(ExifDateView, WritesColonsAndDropsFractionsOfASecond)
{
    TIOParams p;
    p.setEXIF_DateTimeOriginal2(Dt(2019, 7, 14, 18, 3, 59, 700));
    EXPECT_EQ(p.EXIF_DateTimeOriginal(), "2019:07:14 18:03:59");
    p.setEXIF_DateTimeDigitized2(Dt(5, 1, 2, 3, 4, 5));
    EXPECT_EQ(p.EXIF_DateTimeDigitized(), "0005:01:02 03:04:05");
    p.setEXIF_DateTime2(Dt(2000, 1, 1, 0, 0, 0));
    EXPECT_EQ(p.EXIF_DateTime(), "2000:01:01 00:00:00");
    p.setEXIF_DateTimeOriginal2(0);
    EXPECT_EQ(p.EXIF_DateTimeOriginal(), "");
    p.setEXIF_DateTime2(1e12);
    EXPECT_EQ(p.EXIF_DateTime(), "") << "a value beyond year 9999 has no EXIF text";
}

TEST(ExifTextForms, ExposureTime)
{
    platform::ScopedNumberFormat nf(kDot);
    struct Read {
        double t;
        const char16_t* text;
    } reads[] = {{0.004, u"1/250"}, {1, u"1/1"}, {1.5, u"2"}, {2.5, u"2"}, {0, u""}, {-1, u""}, {30, u"30"}};
    for (const auto& r : reads) {
        TIOParams p;
        p.setEXIF_ExposureTime(r.t);
        EXPECT_EQ(p.EXIF_ExposureTime2(), r.text) << r.t;
    }
    TIOParams p;
    p.setEXIF_ExposureTime2(u"1/250 Second");
    EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime(), 0.004);
    p.setEXIF_ExposureTime2(u"2 SECONDS");
    EXPECT_EQ(p.EXIF_ExposureTime(), 2);
    for (const char16_t* bad : {u"0.5", u"", u"1/x", u"1/0"}) {
        EXPECT_THROW(p.setEXIF_ExposureTime2(bad), platform::EConvertError);
        EXPECT_EQ(p.EXIF_ExposureTime(), 2) << "nothing is stored when the text does not convert";
    }
}

TEST(ExifTextForms, FNumberAndApexValues)
{
    platform::ScopedNumberFormat nf(kDot);
    TIOParams p;
    EXPECT_EQ(p.EXIF_FNumber2(), u"");
    p.setEXIF_FNumber2(u"F/2.8");
    EXPECT_EQ(p.EXIF_FNumber(), 2.8);
    EXPECT_EQ(p.EXIF_FNumber2(), u"f/2.8");
    p.setEXIF_FNumber2(u"4");
    EXPECT_EQ(p.EXIF_FNumber(), 4);
    EXPECT_THROW(p.setEXIF_FNumber2(u"/2.8"), platform::EConvertError);
    EXPECT_THROW(p.setEXIF_FNumber2(u"f"), platform::EConvertError);

    struct Shutter {
        double v;
        const char16_t* text;
    } shutters[] = {{8, u"1/256"}, {0, u"1"}, {-2, u"4"}, {-1, u""}};
    for (const auto& s : shutters) {
        p.setEXIF_ShutterSpeedValue(s.v);
        EXPECT_EQ(p.EXIF_ShutterSpeedValue2(), s.text) << s.v;
    }
    p.setEXIF_ShutterSpeedValue2(u"1/256 seconds");
    EXPECT_DOUBLE_EQ(p.EXIF_ShutterSpeedValue(), 8);
    p.setEXIF_ShutterSpeedValue2(u"4");
    EXPECT_DOUBLE_EQ(p.EXIF_ShutterSpeedValue(), -2);
    p.setEXIF_ShutterSpeedValue2(u"2");
    EXPECT_EQ(p.EXIF_ShutterSpeedValue(), -1);
    EXPECT_EQ(std::count(p.EXIF_Tags().begin(), p.EXIF_Tags().end(), 37377), 0) << "-1 is the absent value";

    p.setEXIF_ApertureValue(4);
    EXPECT_EQ(p.EXIF_ApertureValue2(), u"f/4");
    p.setEXIF_ApertureValue(-1);
    EXPECT_EQ(p.EXIF_ApertureValue2(), u"");
    EXPECT_EQ(p.EXIF_MaxApertureValue2(), u"") << "the absent -1000 gives f/0, shown as nothing";
    p.setEXIF_MaxApertureValue2(u"f/4");
    EXPECT_NEAR(p.EXIF_MaxApertureValue(), 4, 1e-12);
    EXPECT_THROW(p.setEXIF_ApertureValue2(u"f/-2"), platform::EConvertError);
}

TEST(ExifTextForms, ResolutionAsAFractionOfAnInch)
{
    platform::ScopedNumberFormat nf(kDot);
    TIOParams p;
    p.setEXIF_XResolution(300);
    EXPECT_EQ(p.EXIF_XResolution2(), u"1/300");
    p.setEXIF_XResolution2(u"1/72 inch");
    EXPECT_EQ(p.EXIF_XResolution(), 72);
    EXPECT_EQ(p.DpiX(), 72);
    p.setEXIF_YResolution2(u"1/299.7 INCH");
    EXPECT_EQ(p.DpiY(), 299);
    try {
        p.setEXIF_XResolution2(u"72");
        FAIL();
    } catch (const platform::EConvertError& e) {
        EXPECT_STREQ(e.what(), "Not a fraction");
    }
}

TEST(ExifTextForms, SuffixIsCutOnlyWhenItsFirstOccurrenceEndsTheText)
{
    EXPECT_EQ(RemoveTextSuffix(u"2 seconds", u" SECONDS"), u"2");
    EXPECT_EQ(RemoveTextSuffix(u"1 second 2 second", u" SECOND"), u"1 second 2 second");
    EXPECT_EQ(RemoveTextSuffix(u"s", u" SECOND"), u"s");
}

} // namespace
