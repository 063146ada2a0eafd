#include "metadata/exifwrite.h"
#include "metadata/imageio.h"
#include "metadata/inject.h"
#include "metadata/jpegcodec.h"
#include "tiffread_testutil.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using tifftest::ReadStructure;
using tifftest::Structure;

std::vector<uint8_t> Build(const TIOParams& p) {
    return BuildExifSegment(p, false);
}

Structure BuildAndRead(const TIOParams& p) {
    return ReadStructure(Build(p));
}

std::vector<uint16_t> Tags(const tifftest::Directory& d) {
    std::vector<uint16_t> t;
    for (const auto& e : d.entries)
        t.push_back(e.tag);
    return t;
}

TEST(ExifWriter, AFreshRecordGivesTheMinimalStructure) {
    TIOParams p;
    p.setEXIF_HasEXIFData(true);
    const auto bytes = Build(p);
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
              std::vector<uint8_t>({'I', 'I', 42, 0, 8, 0, 0, 0}));
    const Structure s = ReadStructure(bytes);
    EXPECT_EQ(Tags(s["IFD0"]), std::vector<uint16_t>({274, 296, 34665}));
    EXPECT_EQ(s["IFD0"].U16(274), 1);
    EXPECT_EQ(s["IFD0"].U16(296), 2);
    EXPECT_EQ(s["IFD0"].next, 0u);
    ASSERT_EQ(Tags(s["EXIF"]), std::vector<uint16_t>({36864}));
    EXPECT_EQ(s["EXIF"].Find(36864)->type, TIFF_UNDEFINED);
    EXPECT_EQ(s["EXIF"].Text(36864), "0230");
    EXPECT_FALSE(s.Has("GPS"));
    EXPECT_FALSE(s.Has("Interop"));
}

TEST(ExifWriter, WithoutExifDataOnlyTheResolutionIsWritten) {
    TIOParams p;
    p.setTIFF_ImageDescription("scan");
    const Structure s = BuildAndRead(p);
    EXPECT_EQ(Tags(s["IFD0"]), std::vector<uint16_t>({270, 282, 283, 296}));
    EXPECT_EQ(s["IFD0"].Rational(282), std::make_pair(300, 1));
}

void SetPosition(TIOParams& p) {
    p.setEXIF_GPSVersionID("2.2.0.0");
    p.setEXIF_GPSLatitudeRef("S");
    p.setEXIF_GPSLatitudeDegrees(33);
    p.setEXIF_GPSLatitudeMinutes(51);
    p.setEXIF_GPSLatitudeSeconds(21.8);
    p.setEXIF_GPSLongitudeRef("E");
    p.setEXIF_GPSLongitudeDegrees(151);
    p.setEXIF_GPSLongitudeMinutes(12);
    p.setEXIF_GPSLongitudeSeconds(40.5);
}

TEST(ExifWriter, APositionGivesAGpsDirectoryWithoutInventedValues) {
    TIOParams p;
    p.setEXIF_HasEXIFData(true);
    SetPosition(p);
    // What the reader leaves for a GPS directory without altitude.
    p.setEXIF_GPSAltitudeRef("0");
    const Structure s = BuildAndRead(p);
    EXPECT_TRUE(s["IFD0"].Has(34853));
    // No time stamp, precision, status, measure mode or altitude the record does not hold.
    EXPECT_EQ(Tags(s["GPS"]), std::vector<uint16_t>({0, 1, 2, 3, 4}));
    const auto& g = s["GPS"];
    EXPECT_EQ(g.Find(0)->type, 1);
    EXPECT_EQ(g.Find(0)->bytes, std::vector<uint8_t>({2, 2, 0, 0}));
    EXPECT_EQ(g.Find(1)->type, 2);
    EXPECT_EQ(g.Text(1), std::string("S\0", 2));
    EXPECT_EQ(g.Find(2)->count, 3u);
    EXPECT_EQ(g.Rational(2, 0), std::make_pair(33, 1));
    EXPECT_EQ(g.Rational(2, 2), std::make_pair(109, 5));
    EXPECT_EQ(g.Rational(4, 2), std::make_pair(81, 2));
}

TEST(ExifWriter, GpsValuesTheRecordHoldsAreWritten) {
    TIOParams p;
    p.setEXIF_HasEXIFData(true);
    SetPosition(p);
    p.setEXIF_GPSAltitudeRef("1");
    p.setEXIF_GPSAltitude(12.5);
    p.setEXIF_GPSTimeStampHour(14);
    p.setEXIF_GPSTimeStampSecond(7.5);
    p.setEXIF_GPSDOP(2.5);
    p.setEXIF_GPSStatus("A");
    p.setEXIF_GPSMeasureMode("3");
    p.setEXIF_GPSMapDatum("WGS-84");
    p.setEXIF_GPSImgDirectionRef("T");
    p.setEXIF_GPSImgDirection(271.25);
    p.setEXIF_GPSDateStamp("2024:06:01");
    Structure s = BuildAndRead(p);
    const auto& g = s["GPS"];
    EXPECT_EQ(Tags(g), std::vector<uint16_t>({0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 16, 17, 18, 29}));
    EXPECT_EQ(g.Find(5)->type, 1);
    EXPECT_EQ(g.Find(5)->bytes[0], 1);
    EXPECT_EQ(g.Rational(6), std::make_pair(25, 2));
    EXPECT_EQ(g.Rational(7, 0), std::make_pair(14, 1));
    EXPECT_EQ(g.Rational(7, 1), std::make_pair(0, 1));
    EXPECT_EQ(g.Rational(7, 2), std::make_pair(15, 2));
    EXPECT_EQ(g.Text(18), std::string("WGS-84\0", 7));
    EXPECT_EQ(g.Text(29), std::string("2024:06:01\0", 11));

    // Midnight beside a date stamp is a time; without one it is no time at all.
    p.setEXIF_GPSTimeStampHour(0);
    p.setEXIF_GPSTimeStampSecond(0);
    s = BuildAndRead(p);
    EXPECT_EQ(s["GPS"].Rational(7, 0), std::make_pair(0, 1));
    p.setEXIF_GPSDateStamp("");
    s = BuildAndRead(p);
    EXPECT_FALSE(s["GPS"].Has(7));
}

TEST(ExifWriter, GpsVersionFromText) {
    const std::pair<const char*, std::array<uint8_t, 4>> cases[] = {
        {"2.2.0.0", {2, 2, 0, 0}}, {"2.2", {2, 2, 0, 0}},   {"2.3.0.0.7", {2, 3, 0, 0}},
        {"x.2", {0, 2, 0, 0}},     {"258.1", {2, 1, 0, 0}}, {"..1", {0, 0, 1, 0}}};
    for (const auto& [text, bytes] : cases)
        EXPECT_EQ(GpsVersionFromText(text), bytes) << text;
}

TEST(ExifWriter, OptionalValuesFollowTheirMarkers) {
    struct Case {
        const char* name;
        void (*set)(TIOParams&);
        const char* dir;
        uint16_t tag;
        int count; // -1: absent
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"YCbCrPositioning -1", [](TIOParams& p) { p.setEXIF_YCbCrPositioning(-1); }, "IFD0", 531, -1, {}},
        {"YCbCrPositioning 0", [](TIOParams& p) { p.setEXIF_YCbCrPositioning(0); }, "IFD0", 531, -1, {}},
        {"YCbCrPositioning 1", [](TIOParams& p) { p.setEXIF_YCbCrPositioning(1); }, "IFD0", 531, 1, {1, 0}},
        {"XPRating -1", [](TIOParams& p) { p.setEXIF_XPRating(-1); }, "IFD0", 18246, -1, {}},
        {"XPRating 0", [](TIOParams& p) { p.setEXIF_XPRating(0); }, "IFD0", 18246, 1, {0, 0}},
        {"ISO 100,0", [](TIOParams& p) { p.setEXIF_ISOSpeedRatings(0, 100); }, "EXIF", 34855, 1, {100, 0}},
        {"ISO 0,200",
         [](TIOParams& p) {
             p.setEXIF_ISOSpeedRatings(0, 0);
             p.setEXIF_ISOSpeedRatings(1, 200);
         },
         "EXIF",
         34855,
         2,
         {0, 0, 200, 0}},
        {"ISO 0,0", [](TIOParams&) {}, "EXIF", 34855, -1, {}},
        {"SubjectArea one", [](TIOParams& p) { p.setEXIF_SubjectArea(0, 0); }, "EXIF", 37396, 1, {0, 0}},
        {"SubjectArea two",
         [](TIOParams& p) {
             p.setEXIF_SubjectArea(0, 10);
             p.setEXIF_SubjectArea(1, 20);
         },
         "EXIF",
         37396,
         2,
         {10, 0, 20, 0}},
        {"SubjectArea four",
         [](TIOParams& p) {
             for (int i = 0; i < 4; ++i)
                 p.setEXIF_SubjectArea(i, 10 * (i + 1));
         },
         "EXIF",
         37396,
         4,
         {10, 0, 20, 0, 30, 0, 40, 0}},
        {"UserComment unicode",
         [](TIOParams& p) { p.setEXIF_UserComment(u"Hi"); },
         "EXIF",
         37510,
         14,
         {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0, 'H', 0, 'i', 0, 0, 0}},
        {"UserComment ascii",
         [](TIOParams& p) {
             p.setEXIF_UserComment(u"Hi");
             p.setEXIF_UserCommentCode(std::string("ASCII\0\0\0", 8));
         },
         "EXIF",
         37510,
         11,
         {'A', 'S', 'C', 'I', 'I', 0, 0, 0, 'H', 'i', 0}},
        {"UserComment 7-byte code",
         [](TIOParams& p) {
             p.setEXIF_UserComment(u"Hi");
             p.setEXIF_UserCommentCode("ASCII\0\0");
         },
         "EXIF",
         37510,
         -1,
         {}},
        {"Make of 3", [](TIOParams& p) { p.setEXIF_Make("Sig"); }, "IFD0", 271, 4, {'S', 'i', 'g', 0}},
        {"Make of 4", [](TIOParams& p) { p.setEXIF_Make("Sony"); }, "IFD0", 271, 5, {'S', 'o', 'n', 'y', 0}},
        {"Make of 5",
         [](TIOParams& p) { p.setEXIF_Make("Canon"); },
         "IFD0",
         271,
         6,
         {'C', 'a', 'n', 'o', 'n', 0}},
        {"ExifVersion",
         [](TIOParams& p) { p.setEXIF_ExifVersion("0230"); },
         "EXIF",
         36864,
         4,
         {'0', '2', '3', '0'}},
        {"FlashPixVersion",
         [](TIOParams& p) { p.setEXIF_FlashPixVersion("0100"); },
         "EXIF",
         40960,
         4,
         {'0', '1', '0', '0'}},
        {"WhitePoint",
         [](TIOParams& p) { p.setEXIF_WhitePoint(1, 0.5); },
         "IFD0",
         318,
         2,
         {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}},
        {"DigitalZoomRatio -1", [](TIOParams& p) { p.setEXIF_DigitalZoomRatio(-1); }, "EXIF", 41988, -1, {}},
        {"Contrast 0", [](TIOParams& p) { p.setEXIF_Contrast(0); }, "EXIF", 41992, 1, {0, 0}},
        {"PixelXDimension wide",
         [](TIOParams& p) { p.setEXIF_ExifImageWidth(70000); },
         "EXIF",
         40962,
         1,
         {0x70, 0x11, 0x01, 0x00}},
        {"XPTitle", [](TIOParams& p) { p.setEXIF_XPTitle(u"Ab"); }, "IFD0", 40091, 6, {'A', 0, 'b', 0, 0, 0}},
    };
    for (const auto& c : cases) {
        TIOParams p;
        p.setEXIF_HasEXIFData(true);
        c.set(p);
        const Structure s = BuildAndRead(p);
        const tifftest::Entry* e = s[c.dir].Find(c.tag);
        if (c.count < 0) {
            EXPECT_EQ(e, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->count, static_cast<uint32_t>(c.count)) << c.name;
        EXPECT_EQ(e->bytes, c.bytes) << c.name;
    }
}

TEST(ExifWriter, VersionsAreUndefinedAndSignedQuantitiesSigned) {
    TIOParams p;
    p.setEXIF_HasEXIFData(true);
    p.setEXIF_ExifVersion("0230");
    p.setEXIF_FlashPixVersion("0100");
    p.setEXIF_InteropIndex("R98");
    p.setEXIF_InteropVersion("0100");
    p.setEXIF_BrightnessValue(-1.5);
    p.setEXIF_ExposureBiasValue(-0.3333333333);
    p.setEXIF_ShutterSpeedValue(6.64);
    p.setEXIF_ApertureValue(2.97);
    const Structure s = BuildAndRead(p);
    EXPECT_EQ(s["EXIF"].Find(36864)->type, 7);
    EXPECT_EQ(s["EXIF"].Find(40960)->type, 7);
    EXPECT_EQ(s["Interop"].Find(2)->type, 7);
    EXPECT_EQ(s["Interop"].Text(1), std::string("R98\0", 4));
    EXPECT_EQ(s["EXIF"].Find(37379)->type, 10);
    EXPECT_EQ(s["EXIF"].Rational(37379), std::make_pair(-3, 2));
    EXPECT_EQ(s["EXIF"].Find(37380)->type, 10);
    EXPECT_EQ(s["EXIF"].Rational(37380), std::make_pair(-1, 3));
    EXPECT_EQ(s["EXIF"].Find(37377)->type, 10);
    EXPECT_EQ(s["EXIF"].Find(37378)->type, 5);
}

TEST(ExifWriter, AVersionTooLongForItsEntryGoesOutOfLine) {
    TIOParams p;
    p.setEXIF_HasEXIFData(true);
    p.setEXIF_ExifVersion("0230x");
    SetPosition(p);
    p.setEXIF_GPSLatitudeRef("North");
    const Structure s = BuildAndRead(p);
    EXPECT_EQ(s["EXIF"].Text(36864), "0230x");
    EXPECT_EQ(s["GPS"].Text(1), std::string("North\0", 6));
}

TEST(ExifWriter, RawEntriesAreWrittenBackUnlessProducedOrHoldingOffsets) {
    TIOParams p;
    p.setEXIF_HasEXIFData(true);
    p.setEXIF_Make("Canon");
    SetPosition(p);
    p.setEXIF_InteropIndex("R98");
    auto raw = [](uint16_t tag, uint16_t type, uint32_t count, std::vector<uint8_t> data) {
        return TIERawTag{tag, type, count, std::move(data)};
    };
    p.EXIF_RawTags(iedIFD0) = {raw(271, 2, 4, {'N', 'i', 'k', 0}),               // produced: the field wins
                               raw(50341, 7, 6, {'P', 'r', 'i', 'n', 't', 'I'}), // PrintIM
                               raw(330, 4, 1, {8, 0, 0, 0}),                     // SubIFDs: offsets
                               raw(34665, 4, 1, {8, 0, 0, 0})};
    p.EXIF_RawTags(iedEXIF) = {raw(42034, 5, 4, std::vector<uint8_t>(32, 3)), // LensSpecification
                               raw(36880, 2, 7, {'+', '0', '2', ':', '0', '0', 0}), raw(34864, 3, 1, {2, 0})};
    p.EXIF_RawTags(iedGPS) = {raw(30, 3, 1, {1, 0})};
    p.EXIF_RawTags(iedInterop) = {raw(4097, 4, 1, {0x80, 0x07, 0, 0})};
    const Structure s = BuildAndRead(p);
    EXPECT_EQ(s["IFD0"].Text(271), std::string("Canon\0", 6));
    EXPECT_EQ(s["IFD0"].Text(50341), "PrintI");
    EXPECT_FALSE(s["IFD0"].Has(330));
    EXPECT_EQ(s["EXIF"].Find(42034)->type, 5);
    EXPECT_EQ(s["EXIF"].Find(42034)->bytes, std::vector<uint8_t>(32, 3));
    EXPECT_EQ(s["EXIF"].Text(36880), std::string("+02:00\0", 7));
    EXPECT_EQ(s["EXIF"].U16(34864), 2);
    EXPECT_EQ(s["GPS"].U16(30), 1);
    EXPECT_EQ(s["Interop"].U32(4097), 1920u);
}

TEST(ExifWriter, DirectoriesAndValuesLieAtEvenOffsetsInTagOrder) {
    TIOParams p;
    p.setEXIF_HasEXIFData(true);
    p.setEXIF_ImageDescription("odd");
    p.setEXIF_Make("Canon");
    p.setEXIF_Model("EOS 5");
    p.setEXIF_Software("Ver 1.0.3");
    p.setEXIF_DateTimeOriginal("2020:01:02 03:04:05");
    p.setEXIF_ExposureTime(0.004);
    p.setEXIF_FNumber(2.8);
    p.setEXIF_SubsecTime("123");
    p.setEXIF_LensModel("EF 50mm");
    p.setEXIF_UserComment(u"A note with characters: ä");
    p.setEXIF_InteropIndex("THM12");
    SetPosition(p);
    p.setEXIF_GPSMapDatum("WGS-84");
    const Structure s = BuildAndRead(p);
    for (const auto& [name, d] : s.dirs) {
        EXPECT_EQ(d.offset % 2, 0u) << name;
        for (size_t i = 0; i + 1 < d.entries.size(); ++i)
            EXPECT_LT(d.entries[i].tag, d.entries[i + 1].tag) << name;
        for (const auto& e : d.entries) {
            if (e.bytes.size() > 4) {
                EXPECT_EQ(e.offset % 2, 0u) << name << " " << e.tag;
            }
        }
    }
    EXPECT_EQ(s["IFD0"].Text(305), std::string("Ver 1.0.3\0", 10));
    EXPECT_EQ(s["EXIF"].Text(42036), std::string("EF 50mm\0", 8));
    EXPECT_EQ(s["EXIF"].Rational(33437), std::make_pair(14, 5));
    EXPECT_EQ(s["Interop"].Text(1), std::string("THM12\0", 6));
    EXPECT_EQ(s["GPS"].Text(18), std::string("WGS-84\0", 7));
}

TEST(ExifWriter, AThumbnailGoesIntoIfd1AsAJpegStream) {
    TIEBitmap probe(8, 8);
    std::vector<uint8_t> jpeg;
    if (!IEJpegEncodeBitmap(probe, 80, jpeg)) GTEST_SKIP() << "the JPEG encoder is not available yet";
    TIOParams p;
    p.setEXIF_HasEXIFData(true);
    auto bitmap = std::make_unique<TIEBitmap>(160, 120);
    for (size_t i = 0; i < bitmap->Pixels().size(); ++i)
        bitmap->Pixels()[i] = static_cast<uint8_t>(i * 7);
    p.setEXIF_Bitmap(std::move(bitmap));
    const auto bytes = Build(p);
    const Structure s = ReadStructure(bytes);
    ASSERT_TRUE(s.Has("IFD1"));
    const auto& d = s["IFD1"];
    EXPECT_EQ(Tags(d), std::vector<uint16_t>({259, 282, 283, 296, 513, 514}));
    EXPECT_EQ(d.U16(259), 6);
    const uint32_t start = d.U32(513), len = d.U32(514);
    ASSERT_LE(static_cast<size_t>(start) + len, bytes.size());
    TIEBitmap decoded;
    ASSERT_TRUE(IEJpegDecodeBuffer(bytes.data() + start, len, decoded));
    EXPECT_EQ(decoded.Width(), 160);
    EXPECT_EQ(decoded.Height(), 120);
    EXPECT_EQ(s["IFD0"].next, d.offset);
    EXPECT_EQ(d.offset % 2, 0u);
    EXPECT_EQ(d.next, 0u);
    EXPECT_EQ(d.Rational(282), std::make_pair(300, 1));
}

TEST(ExifWriter, AThumbnailIsStoredAsTheCameraTurnedIt) {
    // The reader hands the thumbnail upright (turned by the orientation); the file
    // keeps it as stored, turned like the main image. Stored: a bright top-left
    // quadrant on black.
    TIEBitmap stored(64, 32);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x)
            for (int c = 0; c < 3; ++c)
                stored.ScanLine(y)[3 * x + c] = 255;
    for (int orientation : {3, 6, 8}) {
        SCOPED_TRACE(orientation);
        auto upright = std::make_unique<TIEBitmap>(stored);
        IETurnByOrientation(*upright, orientation);
        TIOParams p;
        p.setEXIF_HasEXIFData(true);
        p.setTIFF_Orientation(orientation);
        p.setEXIF_Bitmap(std::move(upright));
        const auto bytes = Build(p);
        const Structure s = ReadStructure(bytes);
        const auto& d = s["IFD1"];
        TIEBitmap decoded;
        ASSERT_TRUE(IEJpegDecodeBuffer(bytes.data() + d.U32(513), d.U32(514), decoded));
        ASSERT_EQ(decoded.Width(), 64);
        ASSERT_EQ(decoded.Height(), 32);
        EXPECT_GT(decoded.ScanLine(4)[3 * 8], 200);
        EXPECT_LT(decoded.ScanLine(4)[3 * 56], 50);
        EXPECT_LT(decoded.ScanLine(28)[3 * 8], 50);
        EXPECT_LT(decoded.ScanLine(28)[3 * 56], 50);
    }
}

} // namespace
