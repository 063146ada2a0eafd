#include "metadata/exifread.h"
#include "metadata/exifreader.h"
#include "metadata/exifwrite.h"
#include "metadata/inject.h"
#include "metadata/jpegcodec.h"
#include "platform/codepage.h"
#include "platform/numberformat.h"
#include "tiff_fixture.h"
#include "tiffread_testutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <type_traits>

namespace {

using tifffixture::Bytes;
using tifffixture::Field;

// Value bytes of the common field types, in the fixture's byte order.
struct Values {
    const Bytes& b;
    std::vector<uint8_t> Ascii(const std::string& s) const
    {
        std::vector<uint8_t> v(s.begin(), s.end());
        v.push_back(0);
        return v;
    }
    std::vector<uint8_t> Shorts(std::initializer_list<uint16_t> xs) const
    {
        std::vector<uint8_t> v;
        for (uint16_t x : xs) v = tifffixture::Cat(v, b.Encode(x, 2));
        return v;
    }
    std::vector<uint8_t> Long(uint32_t x) const { return b.Encode(x, 4); }
    std::vector<uint8_t> Rationals(std::initializer_list<std::pair<uint32_t, uint32_t>> xs) const
    {
        std::vector<uint8_t> v;
        for (auto [n, d] : xs) v = tifffixture::Cat(tifffixture::Cat(v, b.Encode(n, 4)), b.Encode(d, 4));
        return v;
    }
    Field AsciiField(uint16_t tag, const std::string& s) const
    {
        return {tag, TIFF_ASCII, static_cast<uint32_t>(s.size() + 1), Ascii(s)};
    }
};

// Writes a directory whose pointer entries (tags in `pointers`) are patched to the
// offsets of the directories that `then` writes after it.
struct Layout {
    std::vector<Field> ifd0, exif, gps, interop;
    bool hasExif = true, hasGps = true, hasInterop = true;
};

size_t EntryValuePos(size_t dirPos, const std::vector<Field>& fields, uint16_t tag)
{
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].tag == tag) return dirPos + 2 + 12 * i + 8;
    return 0;
}

std::vector<uint8_t> BuildTiff(bool le, Layout l)
{
    Bytes b(le);
    b.Header(8);
    if (l.hasExif) l.ifd0.push_back({34665, TIFF_LONG, 1, b.Encode(0, 4)});
    if (l.hasGps) l.ifd0.push_back({34853, TIFF_LONG, 1, b.Encode(0, 4)});
    if (l.hasInterop) l.exif.push_back({40965, TIFF_LONG, 1, b.Encode(0, 4)});
    const size_t dir0 = b.Size();
    tifffixture::WriteDir(b, l.ifd0);
    if (l.hasExif) {
        b.Put32(EntryValuePos(dir0, l.ifd0, 34665), static_cast<uint32_t>(b.Size()));
        const size_t exifDir = b.Size();
        tifffixture::WriteDir(b, l.exif);
        if (l.hasInterop) {
            b.Put32(EntryValuePos(exifDir, l.exif, 40965), static_cast<uint32_t>(b.Size()));
            tifffixture::WriteDir(b, l.interop);
        }
    }
    if (l.hasGps) {
        b.Put32(EntryValuePos(dir0, l.ifd0, 34853), static_cast<uint32_t>(b.Size()));
        if (l.gps.empty())
            b.U16(0).U32(0); // a directory without entries
        else
            tifffixture::WriteDir(b, l.gps);
    }
    return b.Data();
}

std::vector<uint8_t> App1(const std::vector<uint8_t>& tiff)
{
    std::vector<uint8_t> p = {'E', 'x', 'i', 'f', 0, 0};
    p.insert(p.end(), tiff.begin(), tiff.end());
    return p;
}

bool Parse(const std::vector<uint8_t>& tiff, TIOParams& p)
{
    const auto payload = App1(tiff);
    return ParseExifSegment(payload.data(), payload.size(), p, true);
}

Layout FullLayout(const Bytes& b)
{
    Values v{b};
    Layout l;
    l.ifd0 = {
        v.AsciiField(270, "A lake"),
        v.AsciiField(271, "Maker"),
        v.AsciiField(272, "Model 7"),
        {274, TIFF_SHORT, 1, v.Shorts({6})},
        {282, TIFF_RATIONAL, 1, v.Rationals({{72, 1}})},
        {283, TIFF_RATIONAL, 1, v.Rationals({{72, 1}})},
        {296, TIFF_SHORT, 1, v.Shorts({3})},
        v.AsciiField(306, "2020:01:02 03:04:05"),
        v.AsciiField(269, "doc"), // a TIFF field the EXIF record does not hold
    };
    l.exif = {
        {33437, TIFF_RATIONAL, 1, v.Rationals({{28, 10}})},
        {34855, TIFF_SHORT, 1, v.Shorts({400})},
        {36864, TIFF_UNDEFINED, 4, {'0', '2', '3', '2'}},
        v.AsciiField(36867, "2019:07:14 18:03:59"),
        v.AsciiField(36868, "2019:07:14 18:04:00"),
        {37380, TIFF_SRATIONAL, 1, v.Rationals({{static_cast<uint32_t>(-2), 3}})},
        {37396, TIFF_SHORT, 2, v.Shorts({100, 200})},
        {37510, TIFF_UNDEFINED, 8 + 6,
         tifffixture::Cat(std::vector<uint8_t>(UserCommentCodeUnicode.begin(), UserCommentCodeUnicode.end()),
                          v.Shorts({'H', 0x00FC, 0x4E2D}))},
        {41728, TIFF_UNDEFINED, 1, {3}},
        {42034, TIFF_RATIONAL, 4, v.Rationals({{24, 1}, {70, 1}, {28, 10}, {28, 10}})},
        v.AsciiField(36880, "+02:00"),
        {41992, TIFF_SHORT, 1, v.Shorts({1})},
        {50000, 99, 1, {1, 2, 3, 4}},            // a type nobody can convert
        {50001, TIFF_IFD, 1, v.Long(8)},         // a pointer to a directory
        {42034, TIFF_SHORT, 1, v.Shorts({7})},   // a second entry of a tag: the first counts
    };
    l.gps = {
        {0, TIFF_BYTE, 4, {2, 3, 0, 0}},
        v.AsciiField(1, "S"),
        {2, TIFF_RATIONAL, 3, v.Rationals({{33, 1}, {52, 1}, {768, 100}})},
        v.AsciiField(3, "E"),
        {4, TIFF_RATIONAL, 3, v.Rationals({{151, 1}, {1253, 100}, {0, 1}})},
        {6, TIFF_RATIONAL, 1, v.Rationals({{125, 10}})},
        {30, TIFF_SHORT, 1, v.Shorts({1})}, // GPSDifferential: not a field of the record
    };
    l.interop = {v.AsciiField(1, "R98"), {2, TIFF_UNDEFINED, 4, {'0', '1', '0', '0'}}};
    return l;
}

class ExifBothOrders : public ::testing::TestWithParam<bool> {};

TEST_P(ExifBothOrders, FillsEveryDirectoryAndKeepsTheTagsNoFieldHolds)
{
    const bool le = GetParam();
    Bytes b(le);
    TIOParams p;
    ASSERT_TRUE(Parse(BuildTiff(le, FullLayout(b)), p));
    EXPECT_TRUE(p.EXIF_HasEXIFData());
    EXPECT_EQ(p.EXIF_ImageDescription(), "A lake");
    EXPECT_EQ(p.EXIF_Make(), "Maker");
    EXPECT_EQ(p.EXIF_Model(), "Model 7");
    EXPECT_EQ(p.EXIF_Orientation(), 6);
    EXPECT_EQ(p.TIFF_Orientation(), 6);
    EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 72) << "in the file's unit: the JPEG reader makes it per inch";
    EXPECT_EQ(p.DpiX(), 72);
    EXPECT_EQ(p.EXIF_ResolutionUnit(), 3);
    EXPECT_EQ(p.EXIF_DateTime(), "2020:01:02 03:04:05");
    EXPECT_DOUBLE_EQ(p.EXIF_FNumber(), 2.8);
    EXPECT_EQ(p.EXIF_ISOSpeedRatings(0), 400);
    EXPECT_EQ(p.EXIF_ExifVersion(), "0232");
    EXPECT_EQ(p.EXIF_DateTimeOriginal(), "2019:07:14 18:03:59");
    EXPECT_EQ(p.EXIF_DateTimeDigitized(), "2019:07:14 18:04:00");
    EXPECT_DOUBLE_EQ(p.EXIF_ExposureBiasValue(), -2.0 / 3);
    EXPECT_EQ(p.EXIF_SubjectArea(), (std::array<int, 4>{100, 200, -1, -1}));
    EXPECT_EQ(p.EXIF_UserCommentCode(), UserCommentCodeUnicode);
    EXPECT_EQ(p.EXIF_UserComment(), u"H\u00FC\u4E2D") << "UTF-16 in the byte order of the TIFF data";
    EXPECT_EQ(p.EXIF_FileSource(), 3);
    EXPECT_EQ(p.EXIF_Contrast(), 1);
    EXPECT_EQ(p.EXIF_Flash(), -1);
    EXPECT_EQ(p.EXIF_Tags(), (std::vector<int>{33437, 37380, 41728}));

    EXPECT_EQ(p.EXIF_GPSVersionID(), "2.3");
    EXPECT_EQ(p.EXIF_GPSLatitudeRef(), "S");
    EXPECT_NEAR(p.EXIF_GPSLatitude(), -(33 + 52 / 60.0 + 7.68 / 3600), 1e-12);
    EXPECT_NEAR(p.EXIF_GPSLongitude(), 151 + 12.53 / 60, 1e-12);
    EXPECT_EQ(p.EXIF_GPSLongitudeMinutes(), 12) << "normalised: the fraction of the minutes moves to the seconds";
    EXPECT_DOUBLE_EQ(p.EXIF_GPSAltitude(), 12.5);
    EXPECT_EQ(p.EXIF_GPSAltitudeRef(), "0");
    EXPECT_EQ(p.EXIF_GPSDestLatitudeRef(), "") << "no destination in the block: none is made up";
    EXPECT_EQ(p.EXIF_InteropIndex(), "R98");
    EXPECT_EQ(p.EXIF_InteropVersion(), "0100");

}

// Read and written back with no field changed, every entry comes back as stored:
// same byte order, type, count and bytes. Only the entries that cannot move
// (pointers, types nobody knows) stay away; a repeated tag keeps every entry, the
// first first, so that no reader sees another value.
TEST_P(ExifBothOrders, WrittenBackUnchangedEveryEntryIsAsStored)
{
    const bool le = GetParam();
    Bytes b(le);
    const Layout layout = FullLayout(b);
    TIOParams p;
    ASSERT_TRUE(Parse(BuildTiff(le, layout), p));
    const std::vector<uint8_t> block = BuildExifBlock(p);
    const tifftest::Structure s = tifftest::ReadStructure(block);
    EXPECT_EQ(s.littleEndian, le);
    const std::pair<const char*, const std::vector<Field>*> dirs[] = {
        {"IFD0", &layout.ifd0}, {"EXIF", &layout.exif}, {"GPS", &layout.gps}, {"Interop", &layout.interop}};
    using Stored = std::tuple<uint16_t, uint32_t, std::vector<uint8_t>>;
    for (const auto& [name, fields] : dirs) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(s.Has(name));
        std::map<uint16_t, std::vector<Stored>> want, got;
        for (const Field& f : *fields)
            want[f.tag].push_back({f.type, f.count, f.type == 99 ? std::vector<uint8_t>{} : f.bytes});
        for (const tifftest::Entry& e : s[name].entries)
            if (e.tag != 34665 && e.tag != 34853 && e.tag != 40965) got[e.tag].push_back({e.type, e.count, e.bytes});
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(s["EXIF"].entries.size(), layout.exif.size() + 1)
        << "every entry stays, one of a type nobody knows and a pointer to a directory included, and the "
           "interoperability pointer comes in";
    EXPECT_EQ(BuildExifBlock(p), block) << "the same record gives the same bytes";
}


// What a reader of the record sees of its EXIF, in one string.
std::string ExifSummary(const TIOParams& p)
{
    std::string s;
    auto add = [&s](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
            s += v;
        else
            s += std::to_string(v);
        s += '|';
    };
    add(p.EXIF_HasEXIFData());
    add(p.EXIF_Make());
    add(p.EXIF_ImageDescription());
    add(p.EXIF_DateTime());
    add(p.EXIF_DateTimeOriginal());
    add(p.EXIF_Orientation());
    add(p.TIFF_Orientation());
    add(p.EXIF_XResolution());
    add(p.DpiX());
    add(p.DpiY());
    add(p.EXIF_FNumber());
    add(p.EXIF_ISOSpeedRatings(0));
    add(p.EXIF_SubjectArea(0));
    add(p.EXIF_GPSLatitude());
    add(p.EXIF_GPSLongitude());
    add(p.EXIF_GPSAltitude());
    add(p.EXIF_InteropIndex());
    add(p.EXIF_UserComment().size());
    add(p.EXIF_MakerNote().Count());
    for (int t : p.EXIF_Tags()) add(t);
    add(p.EXIF_Source().length);
    return s;
}

// A record that read one block and then another holds exactly what a new record
// holds after the second, whatever the first left; the fields that do not come
// from an EXIF block (TIFF texts, IPTC, XMP) stay as they were.
TEST(ExifRead, ReadingAnotherBlockReplacesEveryExifFieldAndNothingElse)
{
    Bytes fb(true);
    const std::vector<uint8_t> full = BuildTiff(true, FullLayout(fb));
    Bytes mb(false);
    Values mv{mb};
    Layout minimal;
    minimal.ifd0 = {mv.AsciiField(271, "Other")};
    minimal.hasExif = minimal.hasGps = minimal.hasInterop = false;
    const struct {
        const char* name;
        std::vector<uint8_t> tiff;
    } seconds[] = {
        {"a block with one tag", BuildTiff(false, minimal)},
        {"a block whose first directory lies outside it", {'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0}},
        {"a block cut inside its first directory", std::vector<uint8_t>(full.begin(), full.begin() + 20)},
    };
    for (const auto& second : seconds) {
        SCOPED_TRACE(second.name);
        TIOParams p;
        ASSERT_TRUE(Parse(full, p));
        p.setTIFF_DocumentName("kept document");
        p.setXMP_Info("<kept/>");
        p.IPTC_Info().AddStringItem(2, 25, "kept keyword");
        ASSERT_TRUE(Parse(second.tiff, p));

        TIOParams fresh;
        ASSERT_TRUE(Parse(second.tiff, fresh));
        EXPECT_EQ(ExifSummary(p), ExifSummary(fresh));
        EXPECT_EQ(p.TIFF_DocumentName(), "kept document");
        EXPECT_EQ(p.XMP_Info(), "<kept/>");
        EXPECT_EQ(p.IPTC_Info().Count(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, ExifBothOrders, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "II" : "MM"; });

TEST(ExifRead, GpsDirectoryWithoutEntriesLeavesEveryGpsFieldAlone)
{
    Bytes b(true);
    Layout l = FullLayout(b);
    l.gps.clear();
    TIOParams p;
    ASSERT_TRUE(Parse(BuildTiff(true, l), p));
    EXPECT_EQ(p.EXIF_GPSVersionID(), "");
    EXPECT_EQ(p.EXIF_GPSLatitudeRef(), "") << "no normalisation without a GPS table";
    EXPECT_EQ(p.EXIF_GPSAltitudeRef(), "");
    EXPECT_EQ(p.EXIF_GPSLatitude_Str(), u"");
}

TEST(ExifRead, GpsDirectoryWithOnlyATimeStampGetsDefaultsAndZeroPositions)
{
    platform::ScopedNumberFormat nf({'.', ','});
    Bytes b(false);
    Values v{b};
    Layout l = FullLayout(b);
    l.gps = {{7, TIFF_RATIONAL, 3, v.Rationals({{10, 1}, {20, 1}, {305, 10}})}};
    TIOParams p;
    ASSERT_TRUE(Parse(BuildTiff(false, l), p));
    EXPECT_EQ(p.EXIF_GPSVersionID(), "2.2.0.0");
    EXPECT_EQ(p.EXIF_GPSAltitudeRef(), "0");
    EXPECT_EQ(p.EXIF_GPSLatitudeRef(), "N");
    EXPECT_EQ(p.EXIF_GPSLongitudeRef(), "E");
    EXPECT_DOUBLE_EQ(p.EXIF_GPSTimeStampSecond(), 30.5);
    EXPECT_EQ(p.EXIF_GPSLatitude_Str(), u"0\u00B0 0' 0\" N");
}

// The record says whether the GPS directory held a position at all: the
// position fields read 0 and "N"/"E" either way.
TEST(ExifRead, APositionIsHeldOnlyWithBothCoordinatesAndTheirReferences)
{
    Bytes b(true);
    Values v{b};
    const Field version{0, TIFF_BYTE, 4, {2, 3, 0, 0}};
    const Field north = v.AsciiField(1, "N"), east = v.AsciiField(3, "E");
    const Field lat{2, TIFF_RATIONAL, 3, v.Rationals({{33, 1}, {52, 1}, {768, 100}})};
    const Field lon{4, TIFF_RATIONAL, 3, v.Rationals({{151, 1}, {12, 1}, {0, 1}})};
    struct Case {
        const char* name;
        std::vector<Field> gps;
        bool held;
    };
    const Case cases[] = {
        {"both with references", {version, north, lat, east, lon}, true},
        {"signed rationals", {north, {2, TIFF_SRATIONAL, 3, lat.bytes}, east, {4, TIFF_SRATIONAL, 3, lon.bytes}}, true},
        {"only a version", {version}, false},
        {"only a time stamp", {{7, TIFF_RATIONAL, 3, v.Rationals({{10, 1}, {20, 1}, {30, 1}})}}, false},
        {"no longitude", {version, north, lat, east}, false},
        {"no latitude reference", {version, lat, east, lon}, false},
        {"a blank reference", {version, v.AsciiField(1, "  "), lat, east, lon}, false},
        {"coordinates as text", {north, v.AsciiField(2, "33.8688"), east, v.AsciiField(4, "151.2")}, false},
        {"coordinates as integers", {north, {2, TIFF_LONG, 1, v.Long(33)}, east, {4, TIFF_LONG, 1, v.Long(151)}},
         false},
        {"no values", {north, {2, TIFF_RATIONAL, 0, {}}, east, lon}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout l = FullLayout(b);
        l.gps = c.gps;
        TIOParams p;
        p.setEXIF_HasGPSPosition(!c.held); // the read sets it either way
        ASSERT_TRUE(Parse(BuildTiff(true, l), p));
        EXPECT_EQ(p.EXIF_HasGPSPosition(), c.held);
    }
    // A block without a GPS directory holds none either.
    Layout none = FullLayout(b);
    none.hasGps = false;
    TIOParams p;
    p.setEXIF_HasGPSPosition(true);
    ASSERT_TRUE(Parse(BuildTiff(true, none), p));
    EXPECT_FALSE(p.EXIF_HasGPSPosition());
}

// Values the record cannot tell from absent ones (0, an empty reference) go back
// into a rewritten block as they were read, in either byte order.
TEST(ExifRead, GpsValuesOfZeroAndEmptyReferencesSurviveARewrite)
{
    for (const bool le : {true, false}) {
        SCOPED_TRACE(le ? "little-endian" : "big-endian");
        Bytes b(le);
        Values v{b};
        Layout l = FullLayout(b);
        l.gps = {{0, TIFF_BYTE, 4, {2, 3, 0, 0}},
                 {5, TIFF_BYTE, 1, {0}},
                 {6, TIFF_RATIONAL, 1, v.Rationals({{0, 1}})},
                 {7, TIFF_RATIONAL, 3, v.Rationals({{0, 1}, {0, 1}, {0, 1}})},
                 {11, TIFF_RATIONAL, 1, v.Rationals({{0, 1}})},
                 {23, TIFF_ASCII, 2, {0, 0}},
                 {24, TIFF_RATIONAL, 1, v.Rationals({{0, 0}})}};
        TIOParams p;
        ASSERT_TRUE(Parse(BuildTiff(le, l), p));
        const tifftest::Structure s = tifftest::ReadStructure(BuildExifSegment(p, false));
        const tifftest::Directory& gps = s["GPS"];
        const std::vector<uint8_t> zero = v.Rationals({{0, 1}}); // in the block's own byte order
        ASSERT_TRUE(gps.Has(5));
        EXPECT_EQ(gps.Find(5)->bytes, std::vector<uint8_t>{0}) << "altitude reference: above sea level";
        ASSERT_TRUE(gps.Has(6));
        EXPECT_EQ(gps.Find(6)->bytes, zero) << "altitude 0";
        ASSERT_TRUE(gps.Has(7));
        EXPECT_EQ(gps.Find(7)->bytes, tifffixture::Cat(tifffixture::Cat(zero, zero), zero)) << "midnight";
        ASSERT_TRUE(gps.Has(11));
        EXPECT_EQ(gps.Find(11)->bytes, zero) << "precision 0";
        ASSERT_TRUE(gps.Has(23));
        EXPECT_EQ(gps.Find(23)->bytes, (std::vector<uint8_t>{0, 0}));
        ASSERT_TRUE(gps.Has(24));
        EXPECT_EQ(gps.Find(24)->bytes, std::vector<uint8_t>(8, 0));
    }
}

// A value the record holds is written from the record, not from the entry read.
TEST(ExifRead, GpsValuesTheRecordChangesAreWrittenFromTheRecord)
{
    Bytes b(true);
    Values v{b};
    Layout l = FullLayout(b);
    l.gps = {{5, TIFF_BYTE, 1, {0}}, {6, TIFF_RATIONAL, 1, v.Rationals({{0, 1}})}};
    TIOParams p;
    ASSERT_TRUE(Parse(BuildTiff(true, l), p));
    p.setEXIF_GPSAltitudeRef("1");
    p.setEXIF_GPSAltitude(12.5);
    const tifftest::Structure s = tifftest::ReadStructure(BuildExifSegment(p, false));
    ASSERT_TRUE(s["GPS"].Has(5));
    EXPECT_EQ(s["GPS"].Find(5)->bytes, std::vector<uint8_t>{1});
    EXPECT_EQ(s["GPS"].Rational(6, 0), (std::pair<int32_t, int32_t>{25, 2}));
}

TEST(ExifRead, UserCommentCodes)
{
    const std::string unicode = UserCommentCodeUnicode;
    struct Case {
        const char* name;
        bool le;
        std::string stored; // the tag's bytes
        std::string code;
        std::u16string comment;
    } cases[] = {
        {"eight bytes only", true, unicode, unicode, u""},
        {"odd unicode", true, unicode + std::string("A\0B\0C", 5), unicode, u"ABC"},
        {"unicode big-endian", false, unicode + std::string("\0A\0\xE9", 4), unicode, u"A\u00E9"},
        {"ascii utf-8", true, UserCommentCodeAscii + "Z\xC3\xBCrich", UserCommentCodeAscii, u"Z\u00FCrich"},
        {"jis", true, UserCommentCodeJis + "abc", UserCommentCodeJis, u"abc"},
        {"undefined, padding kept", true, UserCommentCodeUndefined + "ab  ", UserCommentCodeUndefined, u"ab  "},
        {"unknown code", true, std::string("FOO\0\0\0\0\0abc", 11), UserCommentCodeUndefined,
         std::u16string(u"FOO\0\0\0\0\0abc", 11)},
    };
    for (const char* codePage : {"UTF-8", "CP1252"}) {
        platform::SetCodePage(codePage);
        for (const auto& c : cases) {
            Bytes b(c.le);
            Values v{b};
            Layout l;
            l.ifd0 = {v.AsciiField(271, "M")};
            l.exif = {{37510, TIFF_UNDEFINED, static_cast<uint32_t>(c.stored.size()),
                       std::vector<uint8_t>(c.stored.begin(), c.stored.end())}};
            l.hasGps = l.hasInterop = false;
            TIOParams p;
            ASSERT_TRUE(Parse(BuildTiff(c.le, l), p));
            EXPECT_EQ(p.EXIF_UserCommentCode(), c.code) << c.name;
            EXPECT_EQ(p.EXIF_UserComment(), c.comment) << c.name << " " << codePage;
        }
    }
    // Bytes that are not UTF-8 are text of the system code page.
    platform::SetCodePage("CP1252");
    {
        Bytes b(true);
        Values v{b};
        Layout l;
        const std::string stored = UserCommentCodeAscii + "Z\xFCrich";
        l.ifd0 = {v.AsciiField(271, "M")};
        l.exif = {{37510, TIFF_UNDEFINED, static_cast<uint32_t>(stored.size()),
                   std::vector<uint8_t>(stored.begin(), stored.end())}};
        l.hasGps = l.hasInterop = false;
        TIOParams p;
        ASSERT_TRUE(Parse(BuildTiff(true, l), p));
        EXPECT_EQ(p.EXIF_UserComment(), u"Z\u00FCrich");
    }
    platform::SetCodePage("");
    TIOParams absent;
    Bytes b(true);
    Values v{b};
    Layout l;
    l.ifd0 = {v.AsciiField(271, "M")};
    l.hasGps = l.hasInterop = false;
    ASSERT_TRUE(Parse(BuildTiff(true, l), absent));
    EXPECT_EQ(absent.EXIF_UserCommentCode(), unicode);
}

TEST(ExifRead, WithoutAnExifDirectoryIfd0ServesAsIt)
{
    Bytes b(true);
    Values v{b};
    Layout l;
    l.ifd0 = {v.AsciiField(36867, "2001:02:03 04:05:06"), {37396, TIFF_SHORT, 2, v.Shorts({5, 6})},
              v.AsciiField(36880, "+01:00")};
    l.hasExif = l.hasGps = l.hasInterop = false;
    TIOParams p;
    ASSERT_TRUE(Parse(BuildTiff(true, l), p));
    EXPECT_EQ(p.EXIF_DateTimeOriginal(), "2001:02:03 04:05:06");
    EXPECT_EQ(p.EXIF_SubjectArea(0), 5);
    EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 300) << "the default resolution";
    // Written back, the tags stay where they were: no EXIF directory appears.
    const tifftest::Structure s = tifftest::ReadStructure(BuildExifBlock(p));
    EXPECT_FALSE(s.Has("EXIF"));
    EXPECT_EQ(s["IFD0"].Text(36867), std::string("2001:02:03 04:05:06\0", 20));
    EXPECT_TRUE(s["IFD0"].Has(37396));
    EXPECT_TRUE(s["IFD0"].Has(36880));
}

// Directories of any size find their tags, the first of repeated entries
// counting, whether few entries or very many.
TEST(ExifRead, TagsAreFoundInSmallAndLargeDirectoriesAndTheFirstRepeatCounts)
{
    for (int filler : {0, 40, 300}) {
        SCOPED_TRACE(filler);
        Bytes b(true);
        Values v{b};
        Layout l;
        for (int k = 0; k < filler; ++k)
            l.ifd0.push_back({static_cast<uint16_t>(50000 + k), TIFF_SHORT, 1, v.Shorts({1})});
        l.ifd0.push_back(v.AsciiField(271, "First"));
        l.ifd0.push_back(v.AsciiField(271, "Second"));
        l.ifd0.push_back({274, TIFF_SHORT, 1, v.Shorts({8})});
        l.hasExif = l.hasGps = l.hasInterop = false;
        TIOParams p;
        ASSERT_TRUE(Parse(BuildTiff(true, l), p));
        EXPECT_EQ(p.EXIF_Make(), "First");
        EXPECT_EQ(p.EXIF_Orientation(), 8);
        EXPECT_EQ(p.EXIF_Model(), "");
    }
}

TEST(ExifRead, HeaderVersionsAndBrokenHeaders)
{
    Bytes b(true);
    Values v{b};
    Layout l;
    l.ifd0 = {v.AsciiField(271, "Maker")};
    l.hasExif = l.hasGps = l.hasInterop = false;
    const std::vector<uint8_t> good = BuildTiff(true, l);
    struct Case {
        const char* name;
        size_t at;
        std::vector<uint8_t> bytes;
        bool read;
    } cases[] = {
        {"version 0", 2, {0, 0}, true},
        {"version 99", 2, {99, 0}, true},
        {"BigTIFF without 8 and 0", 2, {43, 0}, false},
        {"byte order XX", 0, {'X', 'X'}, false},
        {"first directory at 0", 4, {0, 0, 0, 0}, false},
        {"first directory past the end", 4, {0xFF, 0xFF, 0, 0}, false},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> tiff = good;
        std::copy(c.bytes.begin(), c.bytes.end(), tiff.begin() + static_cast<long>(c.at));
        TIOParams p;
        ASSERT_TRUE(Parse(tiff, p)) << c.name << ": an Exif payload is always taken";
        EXPECT_TRUE(p.EXIF_HasEXIFData()) << c.name;
        EXPECT_EQ(p.EXIF_Make(), c.read ? "Maker" : "") << c.name;
    }

    // BigTIFF: 8-byte offsets and 20-byte entries in IFD0.
    Bytes big(true);
    big.Text("II").U16(43).U16(8).U16(0).U64(16);
    big.U64(1).U16(271).U16(TIFF_ASCII).U64(4).Text("Big").U8(0).Zeros(4).U64(0);
    TIOParams p;
    ASSERT_TRUE(Parse(big.Data(), p));
    EXPECT_EQ(p.EXIF_Make(), "Big");
}

TEST(ExifRead, NotAnExifPayload)
{
    const uint8_t notExif[] = {'E', 'x', 'i', 'f', 'X', 0, 'I', 'I'};
    TIOParams p;
    EXPECT_FALSE(ParseExifSegment(notExif, sizeof notExif, p, true));
    EXPECT_FALSE(p.EXIF_HasEXIFData());
    const uint8_t bare[] = {'E', 'x', 'i', 'f'};
    EXPECT_TRUE(ParseExifSegment(bare, sizeof bare, p, true));
    EXPECT_TRUE(p.EXIF_HasEXIFData());
    ASSERT_NE(p.EXIF_Bitmap(), nullptr);
    EXPECT_TRUE(p.EXIF_Bitmap()->IsEmpty());
}

TEST(ExifRead, GpsVersionText)
{
    EXPECT_EQ(GpsVersionToText(std::string("\x02\x02", 2)), "2.2");
    EXPECT_EQ(GpsVersionToText(""), "2.2.0.0");
    EXPECT_EQ(GpsVersionToText(std::string("\x02\x03\x01", 3)), "2.3.1");
}

// An uncompressed RGB thumbnail of 2 x 3 pixels whose pixel (x, y) has red x and
// green y, in IFD1.
std::vector<uint8_t> WithRgbThumbnail(bool le, int orientation)
{
    Bytes b(le);
    Values v{b};
    b.Header(8);
    const size_t dir0 = b.Size();
    const size_t next = tifffixture::WriteDir(b, {{274, TIFF_SHORT, 1, v.Shorts({static_cast<uint16_t>(orientation)})}});
    (void)dir0;
    b.Put32(next, static_cast<uint32_t>(b.Size()));
    std::vector<uint8_t> pixels;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 2; ++x) pixels.insert(pixels.end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(y), 9});
    const size_t dir1 = b.Size();
    const std::vector<Field> ifd1 = {
        {256, TIFF_SHORT, 1, v.Shorts({2})},          {257, TIFF_SHORT, 1, v.Shorts({3})},
        {258, TIFF_SHORT, 3, v.Shorts({8, 8, 8})},    {259, TIFF_SHORT, 1, v.Shorts({1})},
        {262, TIFF_SHORT, 1, v.Shorts({2})},          {273, TIFF_LONG, 1, v.Long(0)},
        {277, TIFF_SHORT, 1, v.Shorts({3})},          {279, TIFF_LONG, 1, v.Long(18)},
    };
    tifffixture::WriteDir(b, ifd1);
    b.Put32(EntryValuePos(dir1, ifd1, 273), static_cast<uint32_t>(b.Size()));
    b.Raw(pixels);
    return b.Data();
}

TEST(ExifThumbnail, IsDecodedWhenAskedForAndTurnedUpright)
{
    struct Case {
        int orientation;
        int width, height;
        // Stored (x, y) of the upright image's top-left and top-right pixels.
        std::pair<int, int> topLeft, topRight;
    } cases[] = {
        {1, 2, 3, {0, 0}, {1, 0}}, {2, 2, 3, {1, 0}, {0, 0}}, {3, 2, 3, {1, 2}, {0, 2}},
        {4, 2, 3, {0, 2}, {1, 2}}, {5, 3, 2, {0, 0}, {0, 2}}, {6, 3, 2, {0, 2}, {0, 0}},
        {7, 3, 2, {1, 2}, {1, 0}}, {8, 3, 2, {1, 0}, {1, 2}},
    };
    for (bool le : {true, false}) {
        for (const auto& c : cases) {
            TIOParams p;
            ASSERT_TRUE(Parse(WithRgbThumbnail(le, c.orientation), p));
            const TIEBitmap* bmp = p.EXIF_Bitmap();
            ASSERT_NE(bmp, nullptr);
            ASSERT_EQ(bmp->Width(), c.width) << c.orientation;
            ASSERT_EQ(bmp->Height(), c.height) << c.orientation;
            const uint8_t* row = bmp->ScanLine(0);
            EXPECT_EQ(row[0], c.topLeft.first) << c.orientation;
            EXPECT_EQ(row[1], c.topLeft.second) << c.orientation;
            EXPECT_EQ(row[3 * (c.width - 1)], c.topRight.first) << c.orientation;
            EXPECT_EQ(row[3 * (c.width - 1) + 1], c.topRight.second) << c.orientation;
        }
    }
}

TEST(ExifThumbnail, CopiesAndResetsSeeTheDecodedThumbnail)
{
    TIOParams p;
    ASSERT_TRUE(Parse(WithRgbThumbnail(true, 1), p));
    TIOParams copy;
    TIOParams::CopyExifFields(p, copy, true);
    ASSERT_NE(copy.EXIF_Bitmap(), nullptr);
    EXPECT_EQ(copy.EXIF_Bitmap()->Width(), 2);
    p.setEXIF_Orientation(6); // a later change of orientation does not turn the thumbnail again
    EXPECT_EQ(p.EXIF_Bitmap()->Width(), 2);
    p.ResetEXIF();
    EXPECT_EQ(p.EXIF_Bitmap(), nullptr);
}

TEST(ExifRead, DamagedDataNeverReadsOutOfBoundsOrHangs)
{
    for (bool le : {true, false}) {
        Bytes b(le);
        const std::vector<uint8_t> full = BuildTiff(le, FullLayout(b));
        // Every truncation.
        for (size_t n = 0; n <= full.size(); ++n) {
            std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(n));
            TIOParams p;
            EXPECT_TRUE(Parse(cut, p));
            p.EXIF_Bitmap();
        }
        // Every single byte set to 0xFF.
        for (size_t i = 0; i < full.size(); ++i) {
            std::vector<uint8_t> bad = full;
            bad[i] = 0xFF;
            TIOParams p;
            EXPECT_TRUE(Parse(bad, p));
            p.EXIF_Bitmap();
        }
    }
    // Sub-directories that point back at IFD0 and at themselves.
    Bytes b(true);
    b.Header(8);
    b.U16(3).Entry(34665, TIFF_LONG, 1, 8).Entry(34853, TIFF_LONG, 1, 8).Entry(40965, TIFF_LONG, 1, 8).U32(8);
    TIOParams p;
    EXPECT_TRUE(Parse(b.Data(), p));
    p.EXIF_Bitmap();
}

} // namespace

namespace {

TEST(TiffReader, IptcAndXmpTagsOfIfd0LandInTheRecordItReads)
{
    const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'></x:xmpmeta>";
    const std::vector<uint8_t> iptc = {0x1C, 2, 25, 0, 5, 'h', 'e', 'l', 'l', 'o'};
    Layout l;
    l.ifd0 = {{700, TIFF_BYTE, static_cast<uint32_t>(xmp.size()), std::vector<uint8_t>(xmp.begin(), xmp.end())},
              {33723, TIFF_UNDEFINED, static_cast<uint32_t>(iptc.size()), iptc}};
    l.hasExif = l.hasGps = l.hasInterop = false;
    const std::vector<uint8_t> tiff = BuildTiff(false, l);
    TBufferStream stream(tiff.data(), tiff.size());
    TIOParams scratch;
    bool aborting = false;
    int numi = 0;
    TTIFFReaderContext context;
    context.ReadStream(stream, numi, scratch, aborting, true, false, true);
    EXPECT_EQ(numi, 1);
    EXPECT_TRUE(aborting) << "an EXIF IFD0 has no image size";
    EXPECT_EQ(scratch.XMP_Info(), xmp);
    EXPECT_EQ(scratch.IPTC_Info().Count(), 1);

    // ParseExifSegment takes neither into the photo's record.
    TIOParams p;
    ASSERT_TRUE(Parse(tiff, p));
    EXPECT_EQ(p.XMP_Info(), "");
    EXPECT_EQ(p.IPTC_Info().Count(), 0);
}

} // namespace

namespace {

// IFD0 with an orientation, IFD1 with a JPEG thumbnail (tags 513 and 514).
std::vector<uint8_t> WithJpegThumbnail(bool le, int orientation, const std::vector<uint8_t>& jpeg)
{
    Bytes b(le);
    Values v{b};
    b.Header(8);
    const size_t next = tifffixture::WriteDir(b, {{274, TIFF_SHORT, 1, v.Shorts({static_cast<uint16_t>(orientation)})}});
    b.Put32(next, static_cast<uint32_t>(b.Size()));
    const size_t dir1 = b.Size();
    const std::vector<Field> ifd1 = {{259, TIFF_SHORT, 1, v.Shorts({6})},
                                     {513, TIFF_LONG, 1, v.Long(0)},
                                     {514, TIFF_LONG, 1, v.Long(static_cast<uint32_t>(jpeg.size()))}};
    tifffixture::WriteDir(b, ifd1);
    b.Put32(EntryValuePos(dir1, ifd1, 513), static_cast<uint32_t>(b.Size()));
    b.Raw(jpeg);
    return b.Data();
}

TEST(ExifThumbnail, JpegThumbnailIsDecodedAndAClaimedGiantIsRefused)
{
    TIEBitmap small(16, 8);
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(IEJpegEncodeBitmap(small, 80, jpeg));
    for (bool le : {true, false}) {
        TIOParams p;
        ASSERT_TRUE(Parse(WithJpegThumbnail(le, 6, jpeg), p));
        ASSERT_NE(p.EXIF_Bitmap(), nullptr);
        EXPECT_EQ(p.EXIF_Bitmap()->Width(), 8) << "turned a quarter clockwise";
        EXPECT_EQ(p.EXIF_Bitmap()->Height(), 16);
    }
    // The same JPEG with a frame header that claims 65000 x 65000 pixels.
    std::vector<uint8_t> giant = jpeg;
    for (size_t i = 2; i + 9 < giant.size(); ++i) {
        if (giant[i] == 0xFF && giant[i + 1] == 0xC0) {
            giant[i + 5] = giant[i + 7] = 0xFD;
            giant[i + 6] = giant[i + 8] = 0xE8;
            break;
        }
    }
    TIOParams p;
    ASSERT_TRUE(Parse(WithJpegThumbnail(true, 1, giant), p));
    ASSERT_NE(p.EXIF_Bitmap(), nullptr);
    EXPECT_TRUE(p.EXIF_Bitmap()->IsEmpty());
}

} // namespace
