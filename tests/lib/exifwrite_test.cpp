#include "metadata/exifcheck.h"
#include "metadata/exifread.h"
#include "metadata/exifwrite.h"
#include "metadata/imageio.h"
#include "metadata/inject.h"
#include "metadata/jpegcodec.h"
#include "tiff_fixture.h"
#include "tiffread_testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>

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
    // A new IFD0 holds what the standard asks of one in a JPEG file, a resolution
    // (72 per inch when no JFIF header states one) and the chroma siting, and
    // nothing else: no orientation is made up.
    EXPECT_EQ(Tags(s["IFD0"]), std::vector<uint16_t>({282, 283, 296, 531, 34665}));
    EXPECT_EQ(s["IFD0"].Rational(282), std::make_pair(72, 1));
    EXPECT_EQ(s["IFD0"].U16(296), 2);
    EXPECT_EQ(s["IFD0"].U16(531), 1);
    EXPECT_EQ(s["IFD0"].next, 0u);
    // A new EXIF directory holds what the standard asks of one in a JPEG file.
    ASSERT_EQ(Tags(s["EXIF"]), std::vector<uint16_t>({36864, 37121, 40960, 40961}));
    EXPECT_EQ(s["EXIF"].Find(36864)->type, TIFF_UNDEFINED);
    EXPECT_EQ(s["EXIF"].Text(36864), "0230");
    EXPECT_EQ(s["EXIF"].Find(37121)->bytes, std::vector<uint8_t>({1, 2, 3, 0}));
    EXPECT_EQ(s["EXIF"].Text(40960), "0100");
    EXPECT_EQ(s["EXIF"].U16(40961), 1) << "sRGB: the photo carries no colour profile";
    EXPECT_FALSE(s.Has("GPS"));
    EXPECT_FALSE(s.Has("Interop"));
}

// A new IFD0 states the resolution the file's JFIF header states, in its unit, as
// other readers compare the two.
TEST(ExifWriter, ANewIfd0StatesTheJfifResolution) {
    struct Case {
        const char* name;
        int unit, x, y;
        std::pair<int, int> wantX, wantY;
        int wantUnit;
    };
    const Case cases[] = {
        {"no JFIF header", -1, 0, 0, {72, 1}, {72, 1}, 2},
        {"an aspect ratio", 0, 2, 1, {2, 1}, {1, 1}, 1},
        {"per inch", 1, 300, 240, {300, 1}, {240, 1}, 2},
        {"per centimetre", 2, 118, 59, {118, 1}, {59, 1}, 3},
        {"a density of 0", 1, 0, 300, {72, 1}, {72, 1}, 2},
        {"an unknown unit", 7, 300, 300, {72, 1}, {72, 1}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIOParams p;
        p.setEXIF_HasEXIFData(true);
        p.setJPEG_DensityUnit(c.unit);
        p.setJPEG_XDensity(c.x);
        p.setJPEG_YDensity(c.y);
        const Structure s = BuildAndRead(p);
        EXPECT_EQ(s["IFD0"].Rational(282), c.wantX);
        EXPECT_EQ(s["IFD0"].Rational(283), c.wantY);
        EXPECT_EQ(s["IFD0"].U16(296), c.wantUnit);
    }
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
        {"YCbCrPositioning 2", [](TIOParams& p) { p.setEXIF_YCbCrPositioning(2); }, "IFD0", 531, 1, {2, 0}},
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

// ---- A record read from a camera's block ------------------------------------------

using tifffixture::Field;

// A camera's EXIF block in either byte order, and what it stores. The MakerNote
// has a layout no reader knows, with an offset counted from the block's start
// that points into the block after it; the thumbnail is a placeholder that does
// not decode.
struct CameraBlock {
    std::vector<uint8_t> tiff;
    std::map<std::string, std::vector<Field>> fields; // by directory, pointers left out
    uint32_t makerNoteAt = 0;
    std::vector<uint8_t> makerNote;
    uint32_t pointedAt = 0; // where the MakerNote's offset points
    std::vector<uint8_t> pointedBytes;
    std::vector<uint8_t> thumbnail;
};

CameraBlock MakeCameraBlock(bool le, std::vector<uint8_t> thumbnail = {}) {
    tifffixture::Bytes b(le);
    CameraBlock c;
    auto ascii = [](const std::string& text) {
        std::vector<uint8_t> v(text.begin(), text.end());
        v.push_back(0);
        return v;
    };
    auto rational = [&](uint32_t n, uint32_t d) { return tifffixture::Cat(b.Encode(n, 4), b.Encode(d, 4)); };
    auto field = [&](uint16_t tag, uint16_t type, uint32_t count, std::vector<uint8_t> bytes) {
        return Field{tag, type, count, std::move(bytes)};
    };
    c.fields["IFD0"] = {field(270, TIFF_ASCII, 4, ascii("Old")),
                        field(271, TIFF_ASCII, 6, ascii("Maker")),
                        field(282, TIFF_RATIONAL, 1, rational(300, 1)),
                        field(283, TIFF_RATIONAL, 1, rational(300, 1)),
                        field(296, TIFF_SHORT, 1, b.Encode(2, 2)),
                        field(315, TIFF_ASCII, 1, {0}), // an empty Artist
                        field(33432, TIFF_ASCII, 1, {0})};
    c.fields["EXIF"] = {field(33434, TIFF_RATIONAL, 1, rational(376, 1000000)),
                        field(34855, TIFF_SHORT, 1, b.Encode(0, 2)), // ISO 0
                        field(36864, TIFF_UNDEFINED, 4, {'0', '2', '3', '1'}),
                        field(37377, TIFF_SRATIONAL, 1, rational(11321928, 1000000)),
                        field(37510, TIFF_UNDEFINED, 15,
                              tifffixture::Cat({'A', 'S', 'C', 'I', 'I', 0, 0, 0}, ascii("A note"))),
                        field(41493, TIFF_RATIONAL, 1, rational(1, 2766694112u)),
                        field(42032, TIFF_ASCII, 1, {0})};
    auto triple = [&](uint32_t d, uint32_t m, uint32_t mDen) {
        return tifffixture::Cat(tifffixture::Cat(rational(d, 1), rational(m, mDen)), rational(0, 1));
    };
    c.fields["GPS"] = {field(0, TIFF_BYTE, 4, {2, 3, 0, 0}),   field(1, TIFF_ASCII, 2, ascii("N")),
                       field(2, TIFF_RATIONAL, 3, triple(48, 5130, 100)), field(3, TIFF_ASCII, 2, ascii("E")),
                       field(4, TIFF_RATIONAL, 3, triple(2, 1766, 100)),
                       field(31, TIFF_RATIONAL, 1, rational(5, 1))}; // GPSHPositioningError (2.3)
    c.fields["Interop"] = {field(2, TIFF_UNDEFINED, 4, {'0', '1', '0', '0'})}; // a version, no index
    c.fields["IFD1"] = {field(259, TIFF_SHORT, 1, b.Encode(6, 2)), field(274, TIFF_SHORT, 1, b.Encode(1, 2)),
                        field(282, TIFF_RATIONAL, 1, rational(72, 1)), field(283, TIFF_RATIONAL, 1, rational(72, 1)),
                        field(296, TIFF_SHORT, 1, b.Encode(2, 2)), field(531, TIFF_SHORT, 1, b.Encode(2, 2))};
    c.thumbnail = thumbnail.empty()
                      ? std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xDB, 0, 4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}
                      : std::move(thumbnail);

    b.Header(8);
    auto withPointers = [&](std::vector<Field> f, std::vector<uint16_t> pointers) {
        for (uint16_t t : pointers) {
            const bool note = t == 37500; // its count and offset are patched in below
            f.push_back({t, note ? TIFF_UNDEFINED : TIFF_LONG, note ? 4u : 1u, b.Encode(0, 4)});
        }
        std::sort(f.begin(), f.end(), [](const Field& x, const Field& y) { return x.tag < y.tag; });
        return f;
    };
    auto valuePos = [](size_t dir, const std::vector<Field>& f, uint16_t tag) {
        for (size_t i = 0; i < f.size(); ++i)
            if (f[i].tag == tag) return dir + 2 + 12 * i + 8;
        return size_t(0);
    };
    const auto ifd0 = withPointers(c.fields["IFD0"], {34665, 34853});
    const size_t ifd0At = b.Size();
    const size_t ifd0Next = tifffixture::WriteDir(b, ifd0);
    const auto exif = withPointers(c.fields["EXIF"], {37500, 40965});
    const size_t exifAt = b.Size();
    b.Put32(valuePos(ifd0At, ifd0, 34665), static_cast<uint32_t>(exifAt));
    tifffixture::WriteDir(b, exif);
    // The MakerNote: a signature, then a directory of one entry whose 8 bytes of
    // data lie after it, at an offset from the block's start.
    c.makerNoteAt = static_cast<uint32_t>(b.Size());
    {
        tifffixture::Bytes m(le);
        m.Text(std::string("QQMAKER\0", 8)).U16(1).U16(0x0001).U16(TIFF_UNDEFINED).U32(8);
        c.pointedAt = c.makerNoteAt + 8 + 2 + 12 + 4;
        m.U32(c.pointedAt).U32(0).Text("payload!");
        c.makerNote = m.Data();
        c.pointedBytes = {'p', 'a', 'y', 'l', 'o', 'a', 'd', '!'};
    }
    b.Raw(c.makerNote);
    const size_t noteEntry = valuePos(exifAt, exif, 37500);
    b.Put32(noteEntry - 4, static_cast<uint32_t>(c.makerNote.size()));
    b.Put32(noteEntry, c.makerNoteAt);
    b.Put32(valuePos(exifAt, exif, 40965), static_cast<uint32_t>(b.Size()));
    tifffixture::WriteDir(b, c.fields["Interop"]);
    b.Put32(valuePos(ifd0At, ifd0, 34853), static_cast<uint32_t>(b.Size()));
    tifffixture::WriteDir(b, c.fields["GPS"]);
    b.Put32(ifd0Next, static_cast<uint32_t>(b.Size()));
    auto ifd1 = c.fields["IFD1"];
    ifd1.push_back({513, TIFF_LONG, 1, b.Encode(0, 4)});
    ifd1.push_back({514, TIFF_LONG, 1, b.Encode(static_cast<uint32_t>(c.thumbnail.size()), 4)});
    std::sort(ifd1.begin(), ifd1.end(), [](const Field& x, const Field& y) { return x.tag < y.tag; });
    const size_t ifd1At = b.Size();
    tifffixture::WriteDir(b, ifd1);
    b.Put32(valuePos(ifd1At, ifd1, 513), static_cast<uint32_t>(b.Size()));
    b.Raw(c.thumbnail);
    c.tiff = b.Data();
    return c;
}

void ReadInto(const std::vector<uint8_t>& tiff, TIOParams& p) {
    ASSERT_TRUE(ParseExifSegment(tiff.data(), tiff.size(), p, false));
}

void Update(TIOParams& p) {
    p.setEXIF_GPSPosition(-33.8567844, 151.2152967);
    p.setEXIF_UserComment(u"New notes");
    p.setEXIF_ImageDescription("New notes");
}

std::vector<uint8_t> Bytes(const std::vector<uint8_t>& v, size_t at, size_t n) {
    return at <= v.size() && n <= v.size() - at ? std::vector<uint8_t>(v.begin() + at, v.begin() + at + n)
                                                  : std::vector<uint8_t>();
}

class SourcedWrite : public ::testing::TestWithParam<bool> {};

// An update writes the position and the notes; every other entry goes back as
// the camera stored it (type, count, bytes, byte order), nothing is made up, the
// MakerNote stays where its offset points right and the thumbnail stays as stored.
TEST_P(SourcedWrite, OnlyTheUpdatedValuesChange) {
    const CameraBlock c = MakeCameraBlock(GetParam());
    TIOParams p;
    ReadInto(c.tiff, p);
    EXPECT_DOUBLE_EQ(p.EXIF_ExposureIndex(), 1.0 / 2766694112.0);
    EXPECT_EQ(p.EXIF_GPSVersionID(), "2.3");
    Update(p);
    const std::vector<uint8_t> out = BuildExifBlock(p);
    const Structure s = ReadStructure(out);
    EXPECT_EQ(s.littleEndian, GetParam()) << "the block keeps its byte order";

    const std::set<std::pair<std::string, uint16_t>> updated = {
        {"IFD0", 270}, {"EXIF", 37510}, {"GPS", 1}, {"GPS", 2}, {"GPS", 3}, {"GPS", 4}};
    for (const auto& [dir, fields] : c.fields) {
        SCOPED_TRACE(dir);
        ASSERT_TRUE(s.Has(dir));
        std::set<uint16_t> tags;
        for (const Field& f : fields) {
            tags.insert(f.tag);
            const tifftest::Entry* e = s[dir].Find(f.tag);
            ASSERT_NE(e, nullptr) << f.tag << " is gone";
            if (updated.count({dir, f.tag})) continue;
            EXPECT_EQ(e->type, f.type) << f.tag;
            EXPECT_EQ(e->count, f.count) << f.tag;
            EXPECT_EQ(e->bytes, f.bytes) << f.tag;
        }
        for (const tifftest::Entry& e : s[dir].entries) {
            const std::set<uint16_t> pointers = {34665, 34853, 40965, 37500, 513, 514};
            EXPECT_TRUE(tags.count(e.tag) || pointers.count(e.tag)) << e.tag << " was made up";
        }
    }
    EXPECT_EQ(s["IFD0"].Text(270), std::string("New notes\0", 10));
    EXPECT_EQ(s["GPS"].Text(1), std::string("S\0", 2));
    EXPECT_EQ(s["GPS"].Rational(2, 0), std::make_pair(33, 1));

    const tifftest::Entry* note = s["EXIF"].Find(37500);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->value, c.makerNoteAt) << "the MakerNote keeps its place";
    EXPECT_EQ(note->bytes, c.makerNote);
    EXPECT_EQ(Bytes(out, c.pointedAt, c.pointedBytes.size()), c.pointedBytes) << "its offset still points right";
    EXPECT_EQ(Bytes(out, s["IFD1"].U32(513), s["IFD1"].U32(514)), c.thumbnail) << "the thumbnail as stored";

    // The same update of the written block gives the same bytes.
    TIOParams again;
    ReadInto(out, again);
    Update(again);
    EXPECT_TRUE(BuildExifBlock(again) == out) << "the same update twice gives the same bytes";
}

// Read and written back with nothing changed, the block is the same structure:
// each directory's entries, the MakerNote and the thumbnail as they were.
TEST_P(SourcedWrite, AnUnchangedRecordWritesBackWhatItRead) {
    const CameraBlock c = MakeCameraBlock(GetParam());
    TIOParams p;
    ReadInto(c.tiff, p);
    const Structure before = ReadStructure(c.tiff), after = ReadStructure(BuildExifBlock(p));
    for (const char* dir : {"IFD0", "EXIF", "GPS", "Interop", "IFD1"}) {
        SCOPED_TRACE(dir);
        ASSERT_EQ(after[dir].entries.size(), before[dir].entries.size());
        for (size_t i = 0; i < before[dir].entries.size(); ++i) {
            const tifftest::Entry &a = before[dir].entries[i], &b = after[dir].entries[i];
            EXPECT_EQ(std::make_tuple(a.tag, a.type, a.count), std::make_tuple(b.tag, b.type, b.count));
            if (a.tag != 513 && a.tag != 34665 && a.tag != 34853 && a.tag != 40965) {
                EXPECT_EQ(a.bytes, b.bytes) << a.tag;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, SourcedWrite, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "II" : "MM"; });

// A thumbnail the record holds anew replaces the stored one; one that was only
// looked at does not, decodable or not.
TEST(SourcedWriteThumbnail, OnlyANewThumbnailIsEncoded) {
    TIEBitmap probe(8, 8);
    for (size_t i = 0; i < probe.Pixels().size(); ++i)
        probe.Pixels()[i] = static_cast<uint8_t>(i * 5);
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(IEJpegEncodeBitmap(probe, 80, jpeg));
    for (const bool decodable : {false, true}) {
        SCOPED_TRACE(decodable ? "a JPEG thumbnail" : "a placeholder");
        const CameraBlock c = MakeCameraBlock(true, decodable ? jpeg : std::vector<uint8_t>{});
        TIOParams p;
        ReadInto(c.tiff, p);
        ASSERT_NE(p.EXIF_Bitmap(), nullptr);
        EXPECT_EQ(p.EXIF_Bitmap()->IsEmpty(), !decodable);
        auto out = BuildExifBlock(p);
        Structure s = ReadStructure(out);
        EXPECT_EQ(Bytes(out, s["IFD1"].U32(513), s["IFD1"].U32(514)), c.thumbnail) << "looked at, kept as stored";
        EXPECT_EQ(s["IFD1"].Rational(282), std::make_pair(72, 1));

        p.setEXIF_Bitmap(std::make_unique<TIEBitmap>(16, 12));
        out = BuildExifBlock(p);
        s = ReadStructure(out);
        TIEBitmap decoded;
        ASSERT_TRUE(IEJpegDecodeBuffer(out.data() + s["IFD1"].U32(513), s["IFD1"].U32(514), decoded));
        EXPECT_EQ(decoded.Width(), 16);
    }
}

// A MakerNote whose preview directory and image lie past the block's declared end
// (offsets from its own TIFF header) keeps them where its pointers lead: nothing
// the rewrite writes lands there.
TEST(SourcedWriteMakerNote, APreviewPastTheBlocksEndStaysWhereItsPointersLead) {
    tifffixture::Bytes b(true);
    b.Header(8);
    const std::vector<Field> ifd0 = {{271, TIFF_ASCII, 6, {'N', 'i', 'k', 'o', 'n', 0}},
                                     {34665, TIFF_LONG, 1, b.Encode(0, 4)}};
    const size_t ifd0At = b.Size();
    tifffixture::WriteDir(b, ifd0);
    b.Put32(ifd0At + 2 + 12 + 8, static_cast<uint32_t>(b.Size()));
    const size_t exifAt = b.Size();
    tifffixture::WriteDir(b, {{36864, TIFF_UNDEFINED, 4, {'0', '2', '3', '0'}},
                              {37500, TIFF_UNDEFINED, 0, b.Encode(0, 4)}});
    // The MakerNote: "Nikon" type 3 with its own big-endian TIFF header, a
    // directory whose 0x0011 entry leads to a preview directory after the block's
    // declared end, which names a preview image after it.
    const uint32_t noteAt = static_cast<uint32_t>(b.Size());
    tifffixture::Bytes n(false);
    n.Text(std::string("Nikon\0\x02\x10\0\0", 10)).Header(8);
    n.U16(2).U16(0x0001).U16(TIFF_UNDEFINED).U32(4).Text("0210");
    n.U16(0x0011).U16(TIFF_LONG).U32(1).U32(0).U32(0);
    const size_t declared = n.Size();
    const uint32_t previewDir = static_cast<uint32_t>(n.Size() - 10);
    n.Put32(10 + 8 + 2 + 12 + 8, previewDir);
    n.U16(2).U16(0x0201).U16(TIFF_LONG).U32(1).U32(previewDir + 2 + 24 + 4);
    n.U16(0x0202).U16(TIFF_LONG).U32(1).U32(6).U32(0);
    n.Raw({0xFF, 0xD8, 'p', 'r', 'e', 'v'});
    b.Raw(n.Data());
    b.Put32(exifAt + 2 + 12 + 4, static_cast<uint32_t>(declared));
    b.Put32(exifAt + 2 + 12 + 8, noteAt);
    const std::vector<uint8_t> tiff = b.Data();

    TIOParams p;
    ReadInto(tiff, p);
    Update(p);
    const std::vector<uint8_t> out = BuildExifBlock(p);
    const size_t end = noteAt + n.Size();
    EXPECT_EQ(Bytes(out, noteAt, n.Size()), n.Data()) << "block, preview directory and image in place";
    // No directory or value of the new block lies where the MakerNote points.
    const Structure s = ReadStructure(out);
    for (const auto& [name, d] : s.dirs) {
        SCOPED_TRACE(name);
        const size_t dirEnd = d.offset + 2 + 12 * d.entries.size() + 4;
        EXPECT_TRUE(dirEnd <= noteAt || d.offset >= end) << "directory at " << d.offset;
        for (const auto& e : d.entries)
            if (e.bytes.size() > 4 && e.tag != 37500) {
                EXPECT_TRUE(e.offset + e.bytes.size() <= noteAt || e.offset >= end) << e.tag << " at " << e.offset;
            }
    }
}

// A new position reads back whatever references the block held: the reader
// normalises them (a zero longitude "W" reads as "E"; a reference of an unknown
// type reads as the default), so a reference goes out with its numbers.
// A tag a directory names twice keeps both entries, in their order, while its
// value stays; a new value goes in alone.
TEST(SourcedWrite, ATagNamedTwiceKeepsItsSecondEntryUntilItsValueChanges) {
    for (const bool le : {true, false}) {
        SCOPED_TRACE(le ? "II" : "MM");
        tifffixture::Bytes b(le);
        auto rational = [&](uint32_t n, uint32_t d) { return tifffixture::Cat(b.Encode(n, 4), b.Encode(d, 4)); };
        auto triple = [&](uint32_t deg) {
            return tifffixture::Cat(tifffixture::Cat(rational(deg, 1), rational(0, 1)), rational(0, 1));
        };
        const std::vector<uint8_t> first = {'A', 'b', 0, 0}, second = {'C', 'd', 0, 0};
        b.Header(8);
        const size_t ifd0At = b.Size();
        tifffixture::WriteDir(b, {{271, TIFF_ASCII, 3, first}, {271, TIFF_ASCII, 3, second},
                                  {34853, TIFF_LONG, 1, b.Encode(0, 4)}});
        b.Put32(ifd0At + 2 + 2 * 12 + 8, static_cast<uint32_t>(b.Size()));
        tifffixture::WriteDir(b, {{1, TIFF_ASCII, 2, {'N', 0}},
                                  {2, TIFF_RATIONAL, 3, triple(10)},
                                  {2, TIFF_RATIONAL, 3, triple(20)},
                                  {3, TIFF_ASCII, 2, {'E', 0}},
                                  {4, TIFF_RATIONAL, 3, triple(30)}});
        TIOParams p;
        ReadInto(b.Data(), p);
        EXPECT_EQ(p.EXIF_Make(), "Ab") << "the first entry counts";
        p.setEXIF_GPSPosition(-33.5, 151.25);
        const std::vector<uint8_t> out = BuildExifBlock(p);
        const Structure s = ReadStructure(out);
        std::vector<std::vector<uint8_t>> makes;
        for (const tifftest::Entry& e : s["IFD0"].entries)
            if (e.tag == 271) makes.push_back(e.bytes);
        EXPECT_EQ(makes, (std::vector<std::vector<uint8_t>>{{'A', 'b', 0}, {'C', 'd', 0}}));
        EXPECT_EQ(std::count_if(s["GPS"].entries.begin(), s["GPS"].entries.end(),
                                [](const tifftest::Entry& e) { return e.tag == 2; }),
                  1);
        TIOParams back;
        ReadInto(out, back);
        EXPECT_DOUBLE_EQ(back.EXIF_GPSLatitude(), -33.5);
        EXPECT_EQ(back.EXIF_Make(), "Ab");
        EXPECT_TRUE(BuildExifBlock(back) == out) << "written again, the same bytes";
    }
}

TEST(SourcedWrite, ANewPositionTakesItsReferencesAlong) {
    for (const bool le : {true, false}) {
        tifffixture::Bytes b(le);
        auto rational = [&](uint32_t n, uint32_t d) { return tifffixture::Cat(b.Encode(n, 4), b.Encode(d, 4)); };
        const std::vector<uint8_t> zero = tifffixture::Cat(tifffixture::Cat(rational(0, 1), rational(0, 1)), rational(0, 1));
        b.Header(8);
        const size_t ifd0At = b.Size();
        tifffixture::WriteDir(b, {{34853, TIFF_LONG, 1, b.Encode(0, 4)}});
        b.Put32(ifd0At + 2 + 8, static_cast<uint32_t>(b.Size()));
        tifffixture::WriteDir(b, {{1, 0, 2, {'S', 0}}, // a type nobody knows
                                  {2, TIFF_RATIONAL, 3, zero},
                                  {3, TIFF_ASCII, 2, {'W', 0}},
                                  {4, TIFF_RATIONAL, 3, zero}});
        TIOParams p;
        ReadInto(b.Data(), p);
        p.setEXIF_GPSPosition(-33.5, 151.25);
        TIOParams back;
        ReadInto(BuildExifBlock(p), back);
        EXPECT_DOUBLE_EQ(back.EXIF_GPSLatitude(), -33.5) << (le ? "II" : "MM");
        EXPECT_DOUBLE_EQ(back.EXIF_GPSLongitude(), 151.25) << (le ? "II" : "MM");
    }
}

} // namespace

namespace {

// A directory pointer of any integer type is followed; written back, it keeps its
// type while its directory stays where it was, and becomes a LONG when the
// directory grows out of its place.
TEST(SourcedWrite, ADirectoryPointerOfAnyIntegerTypeIsFollowedAndKeptWhileItsDirectoryStays) {
    for (const bool le : {true, false}) {
        for (const uint16_t type : {TIFF_BYTE, TIFF_SHORT, TIFF_SSHORT, TIFF_SLONG, TIFF_IFD}) {
            SCOPED_TRACE(std::string(le ? "II" : "MM") + ", type " + std::to_string(type));
            tifffixture::Bytes b(le);
            auto rational = [&](uint32_t n) { return tifffixture::Cat(b.Encode(n, 4), b.Encode(1, 4)); };
            auto triple = [&](uint32_t deg) {
                return tifffixture::Cat(tifffixture::Cat(rational(deg), rational(0)), rational(0));
            };
            const uint32_t gpsAt = 8 + 2 + 12 + 4;
            const int width = type == TIFF_BYTE ? 1 : type == TIFF_SHORT || type == TIFF_SSHORT ? 2 : 4;
            b.Header(8);
            tifffixture::WriteDir(b, {{34853, type, 1, b.Encode(gpsAt, width)}});
            ASSERT_EQ(b.Size(), gpsAt);
            tifffixture::WriteDir(b, {{1, TIFF_ASCII, 2, {'N', 0}},
                                      {2, TIFF_RATIONAL, 3, triple(10)},
                                      {3, TIFF_ASCII, 2, {'E', 0}},
                                      {4, TIFF_RATIONAL, 3, triple(20)}});
            TIOParams p;
            ReadInto(b.Data(), p);
            EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitude(), 10) << "the pointer is followed";
            p.setEXIF_GPSPosition(-33.5, 151.25);
            const Structure stays = ReadStructure(BuildExifBlock(p));
            const tifftest::Entry* pointer = stays["IFD0"].Find(34853);
            ASSERT_NE(pointer, nullptr);
            EXPECT_EQ(pointer->type, type) << "the directory stayed: the pointer as stored";
            EXPECT_EQ(stays["GPS"].Text(1), std::string("S\0", 2));
            p.setEXIF_GPSAltitudeRef("0");
            p.setEXIF_GPSAltitude(120);
            const std::vector<uint8_t> out = BuildExifBlock(p);
            const Structure moves = ReadStructure(out);
            ASSERT_NE(moves["IFD0"].Find(34853), nullptr);
            EXPECT_EQ(moves["IFD0"].Find(34853)->type, TIFF_LONG) << "the directory moved: a LONG";
            TIOParams back;
            ReadInto(out, back);
            EXPECT_DOUBLE_EQ(back.EXIF_GPSLatitude(), -33.5);
        }
    }
}

} // namespace

namespace {

// ---- Blocks of unusual layout: the update moves no byte it does not set -------------

// A block as a camera or another program laid it out, and what its update must
// leave where it was.
struct OddBlock {
    const char* name;
    std::vector<uint8_t> tiff;
    std::vector<std::pair<size_t, std::vector<uint8_t>>> kept; // bytes that stay at their offset
    std::function<void(TIOParams&)> update;
    std::function<void(const std::vector<uint8_t>&)> check; // what else holds of the new block
};

std::vector<uint8_t> Ascii(const std::string& text) {
    std::vector<uint8_t> v(text.begin(), text.end());
    v.push_back(0);
    return v;
}

void NewPosition(TIOParams& p) { p.setEXIF_GPSPosition(-33.8567844, 151.2152967); }
void NewNotes(TIOParams& p) { p.setEXIF_Notes(u"New notes, longer than any the block held"); }

std::vector<OddBlock> OddBlocks(bool le) {
    std::vector<OddBlock> cases;
    using tifffixture::Bytes;
    using tifffixture::WriteDir;
    auto at = [](const Bytes& b, size_t offset, size_t n) {
        return std::make_pair(offset, std::vector<uint8_t>(b.Data().begin() + offset, b.Data().begin() + offset + n));
    };
    {
        // A MakerNote with no known signature whose entry counts its offset from the
        // block's start and points past the MakerNote's own bytes; the new position
        // makes IFD0 grow out of its place.
        Bytes b(le);
        b.Header(8);
        const size_t ifd0 = b.Size();
        WriteDir(b, {{271, TIFF_ASCII, 6, Ascii("Maker")}, {34665, TIFF_LONG, 1, b.Encode(0, 4)}});
        b.Put32(ifd0 + 2 + 12 + 8, static_cast<uint32_t>(b.Size()));
        const size_t exif = b.Size();
        WriteDir(b, {{37500, TIFF_UNDEFINED, 0, b.Encode(0, 4)}});
        const size_t note = b.Size();
        Bytes m(le);
        m.Text(std::string("ZZCAM\0\0\0", 8)).U16(1).U16(0x0007).U16(TIFF_UNDEFINED).U32(12).U32(0).U32(0);
        b.Raw(m.Data());
        const size_t data = b.Size();
        b.Put32(note + 8 + 2 + 8, static_cast<uint32_t>(data));
        b.Text("beyond-note!");
        b.Put32(exif + 2 + 4, static_cast<uint32_t>(m.Size()));
        b.Put32(exif + 2 + 8, static_cast<uint32_t>(note));
        cases.push_back({"a MakerNote that points past its own bytes", b.Data(),
                         {at(b, note, m.Size()), at(b, data, 12)}, NewPosition, {}});
    }
    {
        // A preview behind a tag this writer does not model (SubIFDs), in a
        // directory of its own; the notes make IFD0 grow.
        Bytes b(le);
        b.Header(8);
        const size_t ifd0 = b.Size();
        WriteDir(b, {{271, TIFF_ASCII, 6, Ascii("Maker")}, {330, TIFF_LONG, 1, b.Encode(0, 4)}});
        const size_t sub = b.Size();
        b.Put32(ifd0 + 2 + 12 + 8, static_cast<uint32_t>(sub));
        WriteDir(b, {{513, TIFF_LONG, 1, b.Encode(0, 4)}, {514, TIFF_LONG, 1, b.Encode(8, 4)}});
        const size_t preview = b.Size();
        b.Put32(sub + 2 + 8, static_cast<uint32_t>(preview));
        b.Raw({0xFF, 0xD8, 'p', 'r', 'e', 'v', 0xFF, 0xD9});
        const uint32_t pointer = static_cast<uint32_t>(sub);
        cases.push_back({"a preview behind a tag the writer does not model", b.Data(),
                         {at(b, sub, preview + 8 - sub)}, NewNotes, [pointer](const std::vector<uint8_t>& out) {
                             const Structure s = ReadStructure(out);
                             ASSERT_NE(s["IFD0"].Find(330), nullptr);
                             EXPECT_EQ(s["IFD0"].Find(330)->value, pointer) << "the pointer as stored";
                         }});
    }
    {
        // A GPS directory with an entry of a type no reader knows: kept as stored
        // beside the new position.
        Bytes b(le);
        b.Header(8);
        const size_t ifd0 = b.Size();
        WriteDir(b, {{34853, TIFF_LONG, 1, b.Encode(0, 4)}});
        const size_t gps = b.Size();
        b.Put32(ifd0 + 2 + 8, static_cast<uint32_t>(gps));
        auto triple = [&](uint32_t d) {
            return tifffixture::Cat(tifffixture::Cat(tifffixture::Cat(b.Encode(d, 4), b.Encode(1, 4)),
                                                     tifffixture::Cat(b.Encode(0, 4), b.Encode(1, 4))),
                                    tifffixture::Cat(b.Encode(0, 4), b.Encode(1, 4)));
        };
        WriteDir(b, {{0, TIFF_BYTE, 4, {2, 2, 0, 0}},
                     {1, TIFF_ASCII, 2, Ascii("N")},
                     {2, TIFF_RATIONAL, 3, triple(10)},
                     {3, TIFF_ASCII, 2, Ascii("E")},
                     {4, TIFF_RATIONAL, 3, triple(20)},
                     {27, 99, 1, {'a', 'b', 'c', 'd'}}});
        cases.push_back({"an entry of no known type", b.Data(), {at(b, gps + 2 + 12 * 5, 12)}, NewPosition,
                         [](const std::vector<uint8_t>& out) {
                             TIOParams back;
                             ReadInto(out, back);
                             EXPECT_DOUBLE_EQ(back.EXIF_GPSLatitude(), -33.8567844);
                         }});
    }
    {
        // The interoperability pointer leads into the blank bytes of a comment, so
        // the directory reads empty there: with new notes, it reads empty still.
        Bytes b(le);
        b.Header(8);
        const size_t ifd0 = b.Size();
        WriteDir(b, {{34665, TIFF_LONG, 1, b.Encode(0, 4)}});
        const size_t exif = b.Size();
        b.Put32(ifd0 + 2 + 8, static_cast<uint32_t>(exif));
        WriteDir(b, {{37510, TIFF_UNDEFINED, 64, std::vector<uint8_t>(64, 0)}, {40965, TIFF_LONG, 1, b.Encode(0, 4)}});
        const size_t comment = exif + 2 + 2 * 12 + 4;
        b.Put32(exif + 2 + 12 + 8, static_cast<uint32_t>(comment + 10));
        cases.push_back({"a directory inside a blank comment", b.Data(),
                         {at(b, comment, 64), at(b, exif + 2 + 12, 12)}, NewNotes,
                         [](const std::vector<uint8_t>& out) {
                             TIOParams back;
                             ReadInto(out, back);
                             EXPECT_EQ(back.EXIF_UserComment().rfind(u"New notes, longer", 0), 0u);
                         }});
    }
    {
        // An EXIF directory without entries takes the notes' comment.
        Bytes b(le);
        b.Header(8);
        const size_t ifd0 = b.Size();
        WriteDir(b, {{34665, TIFF_LONG, 1, b.Encode(0, 4)}, {306, TIFF_ASCII, 20, Ascii("2014:04:17 14:34:05")}});
        b.Put32(ifd0 + 2 + 8, static_cast<uint32_t>(b.Size()));
        WriteDir(b, {});
        const size_t date = ifd0 + 2 + 2 * 12 + 4;
        cases.push_back({"an EXIF directory without entries, IFD0 out of order", b.Data(),
                         {at(b, date, 20)}, NewNotes, [](const std::vector<uint8_t>& out) {
                             const Structure s = ReadStructure(out);
                             ASSERT_TRUE(s.Has("EXIF"));
                             ASSERT_EQ(s["EXIF"].entries.size(), 1u);
                             EXPECT_EQ(s["EXIF"].entries[0].tag, 37510);
                             // The stored entries keep their order; the new one goes before the
                             // first larger tag.
                             ASSERT_EQ(s["IFD0"].entries.size(), 3u);
                             EXPECT_EQ(s["IFD0"].entries[0].tag, 270);
                             EXPECT_EQ(s["IFD0"].entries[1].tag, 34665);
                             EXPECT_EQ(s["IFD0"].entries[2].tag, 306);
                         }});
    }
    {
        // A block the camera padded with zeros to the size of its segment: what is
        // new goes into the padding, and the block does not grow.
        Bytes b(le);
        b.Header(8);
        const size_t ifd0 = b.Size();
        WriteDir(b, {{271, TIFF_ASCII, 6, Ascii("Maker")}});
        b.Zeros(600);
        const size_t size = b.Size();
        cases.push_back({"a block padded with zeros", b.Data(), {at(b, ifd0 + 2 + 12 + 4, 6)}, NewPosition,
                         [size](const std::vector<uint8_t>& out) { EXPECT_EQ(out.size(), size); }});
    }
    return cases;
}

TEST(PatchedBlock, EveryByteTheUpdateDoesNotSetKeepsItsOffset) {
    for (const bool le : {true, false}) {
        for (const OddBlock& c : OddBlocks(le)) {
            SCOPED_TRACE(std::string(c.name) + (le ? ", II" : ", MM"));
            TIOParams p;
            ReadInto(c.tiff, p);
            c.update(p);
            const std::vector<uint8_t> out = BuildExifBlock(p);
            ASSERT_FALSE(out.empty());
            for (const auto& [offset, bytes] : c.kept)
                EXPECT_EQ(Bytes(out, offset, bytes.size()), bytes) << "at " << offset;
            if (c.check) c.check(out);
            // Written once more with the values it holds, the block is as it is.
            TIOParams again;
            ReadInto(out, again);
            c.update(again);
            EXPECT_TRUE(BuildExifBlock(again) == out) << "the same update again changes bytes";
        }
    }
}

// The camera's block read, updated and written.
std::vector<uint8_t> UpdatedBlock(const CameraBlock& c) {
    TIOParams p;
    ParseExifSegment(c.tiff.data(), c.tiff.size(), p, false);
    Update(p);
    return BuildExifBlock(p);
}

// What an update replaces leaves no trace in the block: the old position is
// written over, and the old notes' bytes, too short for the new ones, are cleared.
TEST(PatchedBlock, AReplacedValueLeavesNoTrace) {
    for (const bool le : {true, false}) {
        SCOPED_TRACE(le ? "II" : "MM");
        const std::vector<uint8_t> out = UpdatedBlock(MakeCameraBlock(le));
        auto holds = [&out](const std::vector<uint8_t>& bytes) {
            return std::search(out.begin(), out.end(), bytes.begin(), bytes.end()) != out.end();
        };
        tifffixture::Bytes b(le);
        EXPECT_FALSE(holds(tifffixture::Cat(b.Encode(48, 4), b.Encode(1, 4)))) << "the old latitude";
        EXPECT_FALSE(holds(Ascii("A note"))) << "the old notes";
        EXPECT_TRUE(holds(Ascii("New notes")));
    }
}

} // namespace

namespace {

// The check after a rewrite tells what the new block would not keep: it passes a
// block the writer made, and names each fault put into it.
TEST(ExifKeptAsStored, NamesWhatARewriteWouldNotKeep) {
    for (const bool le : {true, false}) {
        SCOPED_TRACE(le ? "II" : "MM");
        const CameraBlock c = MakeCameraBlock(le);
        const std::vector<uint8_t> written = UpdatedBlock(c);
        const Structure s = ReadStructure(written);
        const TExifInventory was = TakeExifInventory(c.tiff.data(), c.tiff.size());
        auto check = [&](const std::vector<uint8_t>& now) {
            const TExifInventory is = TakeExifInventory(now.data(), now.size());
            return ExifKeptAsStored(was, c.tiff.data(), c.tiff.size(), is, now.data(), now.size(), -1, true);
        };
        ASSERT_EQ(check(written), "");

        const std::string moved = "the rewrite would not keep every byte of its EXIF block where it was";
        const tifftest::Entry* make = s["IFD0"].Find(271);
        const tifftest::Entry* gps = s["GPS"].Find(2);
        ASSERT_TRUE(make && gps);
        const struct {
            const char* fault;
            std::function<void(std::vector<uint8_t>&)> put;
            std::string said;
        } faults[] = {
            {"a byte of the MakerNote", [&](auto& b) { b[c.makerNoteAt + 3] ^= 1; }, moved},
            {"a byte the MakerNote points at", [&](auto& b) { b[c.pointedAt] ^= 1; }, moved},
            {"a byte of the thumbnail", [&](auto& b) { b[s["IFD1"].U32(513) + 5] ^= 1; }, moved},
            {"the Make's value moved", [&](auto& b) {
                 // The same text a little further on, and the entry pointing there.
                 b.insert(b.end(), make->bytes.begin(), make->bytes.end());
                 tifffixture::Bytes v(le);
                 const std::vector<uint8_t> offset = v.Encode(b.size() - make->bytes.size(), 4);
                 std::copy(offset.begin(), offset.end(), b.begin() + s["IFD0"].offset + 2 + 12 * 1 + 8);
             }, "the rewrite would change tag 0x010F of IFD0"},
            {"the Make's entry gone", [&](auto& b) { b[s["IFD0"].offset + 2 + 12 * 1 + (le ? 0 : 1)] ^= 0x40; },
             "the rewrite would lose tag 0x010F of IFD0"},
            {"a new latitude", [&](auto& b) { b[gps->offset + 4] ^= 1; }, ""},
            {"bytes past the old block's end", [&](auto& b) { b.push_back(1); }, ""},
        };
        for (const auto& f : faults) {
            SCOPED_TRACE(f.fault);
            std::vector<uint8_t> now = written;
            f.put(now);
            EXPECT_EQ(check(now), f.said);
        }
    }
}

} // namespace
