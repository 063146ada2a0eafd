#include "metadata/imageio.h"

#include "metadata/exifread.h"
#include "metadata/inject.h"
#include "jpegfixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

namespace {

using jpegfixture::Bytes;
using jpegfixture::MakeJpeg;
using jpegfixture::Segment;

std::vector<uint8_t> Exif(const std::string& tiff = "")
{
    return Bytes(std::string("Exif\0\0", 6) + tiff);
}

std::vector<uint8_t> Xmp()
{
    std::string s = "http://ns.adobe.com/xap/1.0/";
    s.push_back('\0');
    s += "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    return Bytes(s);
}

// A little-endian TIFF block whose main directory holds the resolution.
std::vector<uint8_t> ExifWithResolution(uint32_t num, uint32_t den, uint16_t unit)
{
    std::vector<uint8_t> t = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto u16 = [&](uint16_t v) { t.push_back(uint8_t(v)); t.push_back(uint8_t(v >> 8)); };
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) t.push_back(uint8_t(v >> (8 * i))); };
    const uint32_t dataOff = 8 + 2 + 3 * 12 + 4;
    u16(3);
    u16(282); u16(5); u32(1); u32(dataOff);
    u16(283); u16(5); u32(1); u32(dataOff + 8);
    u16(296); u16(3); u32(1); u16(unit); u16(0);
    u32(0);
    u32(num); u32(den); u32(num); u32(den);
    std::vector<uint8_t> p = {'E', 'x', 'i', 'f', 0, 0};
    p.insert(p.end(), t.begin(), t.end());
    return p;
}

// An EXIF payload whose main directory holds only the orientation.
std::vector<uint8_t> ExifWithOrientation(uint16_t orientation)
{
    const std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0,        // header, directory at 8
                                       1, 0,                               // one entry
                                       0x12, 0x01, 3, 0, 1, 0, 0, 0,       // 274 SHORT 1
                                       uint8_t(orientation), uint8_t(orientation >> 8), 0, 0,
                                       0, 0, 0, 0};                        // no next directory
    std::vector<uint8_t> p = {'E', 'x', 'i', 'f', 0, 0};
    p.insert(p.end(), tiff.begin(), tiff.end());
    return p;
}

std::vector<std::pair<int, int>> SegmentsOf(const TIOParams& p)
{
    std::vector<std::pair<int, int>> r;
    const auto& l = p.JPEG_MarkerList();
    for (int i = 0; i < l.Count(); ++i) r.emplace_back(l.MarkerType(i), l.SegmentLength(i));
    return r;
}

// APPn and COM segments before the first scan, walked by hand: the oracle for
// the reader's segment list (without the first APP0).
std::vector<std::pair<int, int>> PlainScan(const std::vector<uint8_t>& f)
{
    std::vector<std::pair<int, int>> r;
    size_t pos = 0;
    while (pos + 2 < f.size() && !(f[pos] == 0xFF && f[pos + 1] == 0xD8 && f[pos + 2] == 0xFF)) ++pos;
    pos += 2;
    bool firstApp0 = true;
    while (pos + 1 < f.size()) {
        if (f[pos] != 0xFF) { ++pos; continue; } // stray byte
        const uint8_t code = f[pos + 1];
        if (code == 0xFF) { ++pos; continue; }   // fill byte
        if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD8)) { pos += 2; continue; }
        if (code == 0xD9 || pos + 3 >= f.size()) return {};
        const size_t len = size_t(f[pos + 2]) << 8 | f[pos + 3];
        if (len < 2 || len - 2 > f.size() - pos - 4) return {};
        if ((code >= 0xE0 && code <= 0xEF) || code == 0xFE) {
            if (code == 0xE0 && firstApp0)
                firstApp0 = false;
            else
                r.emplace_back(code, int(len - 2));
        }
        if (code == 0xDA) return r;
        pos += 2 + len;
    }
    return {};
}

struct TempFile {
    testutil::TempDir dir;
    std::filesystem::path path;
    explicit TempFile(const std::vector<uint8_t>& bytes, const std::string& name = "photo.jpg")
    {
        path = dir.path() / name;
        testutil::WriteBytes(path, bytes);
    }
};

TEST(FindJpegStart, SearchesTheFirst150OffsetsAndKeepsThePosition)
{
    const auto jpeg = MakeJpeg({});
    struct Case {
        size_t junk;
        bool search;
        int64_t expected;
    };
    for (const Case c : {Case{0, true, 0}, Case{0, false, 0}, Case{1, false, -1}, Case{100, true, 100},
                         Case{149, true, 149}, Case{150, true, -1}}) {
        std::vector<uint8_t> data(c.junk, 0x20);
        data.insert(data.end(), jpeg.begin(), jpeg.end());
        data.insert(data.begin(), {1, 2, 3}); // the search starts at the stream's position
        TMemoryStream s(data);
        s.SetPosition(3);
        const int64_t expected = c.expected < 0 ? -1 : c.expected + 3;
        EXPECT_EQ(FindJpegStart(s, c.search), expected) << c.junk << " bytes before, search " << c.search;
        EXPECT_EQ(s.Position(), 3);
    }
    const std::vector<uint8_t> tiny = {0xFF, 0xD8};
    TMemoryStream s(tiny);
    EXPECT_EQ(FindJpegStart(s, true), -1);
}

TEST(ImageIO, OtherDataBeforeTheImageIsSkippedUpTo149Bytes)
{
    const auto jpeg = MakeJpeg({{0xFE, Bytes("hello")}});
    for (size_t junk : {size_t(100), size_t(149), size_t(150)}) {
        std::vector<uint8_t> data(junk, 0x00);
        data.insert(data.end(), jpeg.begin(), jpeg.end());
        TImageIO io;
        const bool ok = io.ParamsFromBuffer(data.data(), data.size());
        EXPECT_EQ(ok, junk < 150) << junk;
        EXPECT_EQ(io.Params().FileType(), ok ? ioJPEG : 0);
        EXPECT_EQ(io.Params().JPEG_MarkerList().Count(), ok ? 1 : 0);
    }
}

// The record holds the payloads this program reads (EXIF and XMP in APP1, IPTC in
// APP13) whole; any other segment longer than its first bytes is known by where
// its payload lies in the file, its length and those first bytes.
TEST(ImageIO, SegmentsTheProgramDoesNotReadAreKnownByTheirPlace)
{
    auto filled = [](std::vector<uint8_t> head, size_t size, uint8_t fill) {
        head.resize(size, fill);
        return head;
    };
    const std::vector<Segment> segs = {
        {0xE1, filled(Exif(), 9000, 'e')},
        {0xE2, filled(Bytes("ICC_PROFILE"), 65533, 'i')},
        {0xE1, filled(Xmp(), 7000, ' ')},
        {0xED, filled(Bytes("Photoshop 3.0"), 8000, 'p')},
        {0xE1, filled(Bytes("http://ns.adobe.com/xmp/extension/"), 20000, 'x')},
        {0xFE, filled(Bytes("comment"), 300, 'c')},
        {0xE2, Bytes("short")},
    };
    const std::vector<uint8_t> jpeg = MakeJpeg(segs, 32, 20);
    TempFile f(jpeg);
    for (const bool fromFile : {true, false}) {
        TImageIO io;
        ASSERT_TRUE(fromFile ? io.ParamsFromFile(f.path) : io.ParamsFromBuffer(jpeg.data(), jpeg.size()));
        const TIEMarkerList& l = io.Params().JPEG_MarkerList();
        ASSERT_EQ(l.Count(), static_cast<int>(segs.size()));
        for (int i = 0; i < l.Count(); ++i) {
            const std::vector<uint8_t>& payload = segs[i].payload;
            const bool read = i == 0 || i == 2 || i == 3;
            const bool held = read || payload.size() <= kIESegmentHead;
            EXPECT_EQ(l.MarkerType(i), segs[i].marker) << i;
            EXPECT_EQ(l.MarkerHeld(i), held) << i;
            EXPECT_EQ(l.SegmentLength(i), payload.size()) << i;
            const size_t kept = held ? payload.size() : kIESegmentHead;
            EXPECT_EQ(l.MarkerBytes(i), std::vector<uint8_t>(payload.begin(), payload.begin() + long(kept))) << i;
            EXPECT_EQ(l.MarkerLength(i), kept) << i;
            if (held) {
                EXPECT_EQ(l.MarkerOffset(i), -1) << i;
            } else {
                ASSERT_GT(l.MarkerOffset(i), 0) << i;
                const auto at = jpeg.begin() + long(l.MarkerOffset(i));
                EXPECT_TRUE(std::equal(payload.begin(), payload.end(), at)) << i;
            }
        }
        EXPECT_EQ(io.Params().XMP_Info().size(), 7000 - 29u); // the packet after the identifier
    }
}

// A colour profile is told by the first bytes of its chunks: a new EXIF block
// for a photo that carries one says its colour space is uncalibrated, however
// long the chunk the record does not hold.
TEST(ImageIO, AColourProfileNotHeldStillMakesTheColourSpaceUncalibrated)
{
    for (const size_t size : {size_t(40), size_t(3000)}) {
        std::vector<uint8_t> icc = Bytes("ICC_PROFILE");
        icc.push_back(0);
        icc.push_back(1);
        icc.push_back(1);
        icc.resize(size, 'i');
        const std::vector<uint8_t> jpeg = MakeJpeg({{0xE2, icc}});
        TImageIO io;
        ASSERT_TRUE(io.ParamsFromBuffer(jpeg.data(), jpeg.size()));
        EXPECT_EQ(io.Params().JPEG_MarkerList().MarkerHeld(0), size <= kIESegmentHead);
        io.Params().setEXIF_HasEXIFData(true);
        std::vector<uint8_t> written;
        TProgressRec progress;
        std::string refusal;
        ASSERT_TRUE(RewriteJpegChecked(jpeg, io.Params(), progress, written, &refusal)) << refusal;
        TImageIO back;
        ASSERT_TRUE(back.ParamsFromBuffer(written.data(), written.size()));
        EXPECT_EQ(back.Params().EXIF_ColorSpace(), 0xFFFF) << size;
    }
}

TEST(ImageIO, SegmentListSkipsOnlyTheFirstApp0)
{
    const auto jpeg = MakeJpeg({{0xE0, jpegfixture::Jfif(1, 300, 300)},
                                {0xE1, Exif()},
                                {0xE1, Xmp()},
                                {0xED, Bytes("Photoshop 3.0")},
                                {0xFE, Bytes("comment")},
                                {0xE0, Bytes("another APP0")}},
                               32, 20);
    TempFile f(jpeg);
    TImageIO io;
    ASSERT_TRUE(io.ParamsFromFile(f.path));
    const TIOParams& p = io.Params();
    EXPECT_EQ(SegmentsOf(p), (std::vector<std::pair<int, int>>{
                                 {0xE1, 6}, {0xE1, int(Xmp().size())}, {0xED, 13}, {0xFE, 7}, {0xE0, 12}}));
    EXPECT_EQ(p.JPEG_MarkerList().MarkerBytes(4), Bytes("another APP0"));
    EXPECT_EQ(p.FileType(), ioJPEG);
    EXPECT_EQ(p.FileName(), f.path.u16string());
    EXPECT_EQ(p.Width(), 32);
    EXPECT_EQ(p.Height(), 20);
    EXPECT_EQ(p.OriginalWidth(), 32);
    EXPECT_EQ(p.OriginalHeight(), 20);
    EXPECT_EQ(p.JPEG_ColorSpace(), ioJPEG_YCbCr);
    EXPECT_EQ(p.SamplesPerPixel(), 3);
    EXPECT_EQ(p.BitsPerSample(), 8);
    EXPECT_FALSE(p.JPEG_Progressive());
    EXPECT_EQ(p.JPEG_Scale_Used(), 1);
    EXPECT_TRUE(io.Bitmap().IsEmpty()); // parameters only: no pixels
}

TEST(ImageIO, ResolutionFromTheJfifDensity)
{
    struct Case {
        int unit, xd, yd;
        int dpiX, dpiY;
    };
    // The record starts at 123 x 45 so that "left as it was" shows.
    for (const Case c : {Case{1, 300, 300, 300, 300}, Case{0, 1, 1, 1, 1}, Case{0, 72, 96, 72, 96},
                         Case{2, 118, 118, 299, 299}, Case{3, 300, 300, 123, 45}}) {
        TImageIO io;
        io.Params().setDpiX(123);
        io.Params().setDpiY(45);
        const auto jpeg = MakeJpeg({{0xE0, jpegfixture::Jfif(c.unit, c.xd, c.yd)}});
        ASSERT_TRUE(io.ParamsFromBuffer(jpeg.data(), jpeg.size())) << c.unit;
        EXPECT_EQ(io.Params().DpiX(), c.dpiX) << "unit " << c.unit;
        EXPECT_EQ(io.Params().DpiY(), c.dpiY) << "unit " << c.unit;
        // No EXIF block: the EXIF resolutions stay absent, whatever the JFIF header says.
        EXPECT_EQ(io.Params().EXIF_XResolution(), 0.0);
        EXPECT_EQ(io.Params().EXIF_YResolution(), 0.0);
    }
}

TEST(ImageIO, ResolutionFromExifWhenJfifHasNone)
{
    struct Case {
        std::vector<Segment> segs;
        int dpi;
        double exifResolution;
    };
    const std::vector<Case> cases = {
        // JFIF 300 dpi wins over EXIF 72 for the DPI; the EXIF resolution stays as stored.
        {{{0xE0, jpegfixture::Jfif(1, 300, 300)}, {0xE1, ExifWithResolution(72, 1, 2)}}, 300, 72},
        // JFIF without density: the EXIF resolution in dots per centimetre.
        {{{0xE0, jpegfixture::Jfif(0, 1, 1)}, {0xE1, ExifWithResolution(2835, 100, 3)}}, 72, 28.35},
        {{{0xE1, ExifWithResolution(2835, 100, 3)}}, 72, 28.35},
        {{{0xE1, ExifWithResolution(180, 1, 2)}}, 180, 180},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        TImageIO io;
        const auto jpeg = MakeJpeg(cases[i].segs);
        ASSERT_TRUE(io.ParamsFromBuffer(jpeg.data(), jpeg.size()));
        EXPECT_TRUE(io.Params().EXIF_HasEXIFData()) << i;
        EXPECT_EQ(io.Params().DpiX(), cases[i].dpi) << i;
        EXPECT_EQ(io.Params().DpiY(), cases[i].dpi) << i;
        EXPECT_DOUBLE_EQ(io.Params().EXIF_XResolution(), cases[i].exifResolution) << i;
    }
}

TEST(ImageIO, ExifComesFromTheFirstValidExifApp1)
{
    std::vector<uint8_t> notExif = ExifWithResolution(50, 1, 2);
    notExif[4] = 'X'; // "ExifX": not an EXIF block
    const auto jpeg = MakeJpeg({{0xE1, notExif}, {0xE1, ExifWithResolution(180, 1, 2)},
                                {0xE1, ExifWithResolution(240, 1, 2)}});
    TImageIO io;
    ASSERT_TRUE(io.ParamsFromBuffer(jpeg.data(), jpeg.size()));
    EXPECT_EQ(io.Params().EXIF_XResolution(), 180.0);
    EXPECT_EQ(io.Params().JPEG_MarkerList().Count(), 3); // the others stay listed, untouched
}

TEST(ImageIO, WithoutGetMetaDataOnlyTheSegmentsAreRead)
{
    const auto jpeg = MakeJpeg({{0xE1, ExifWithResolution(180, 1, 2)}, {0xED, Bytes("Photoshop 3.0")}});
    TImageIO io;
    io.Params().setGetMetaData(false);
    ASSERT_TRUE(io.ParamsFromBuffer(jpeg.data(), jpeg.size()));
    EXPECT_EQ(io.Params().JPEG_MarkerList().Count(), 2);
    EXPECT_FALSE(io.Params().EXIF_HasEXIFData());
    EXPECT_EQ(io.Params().IPTC_Info().Count(), 0);
    EXPECT_EQ(io.Params().XMP_Info(), "");
}

TEST(ImageIO, TruncatedFiles)
{
    const auto jpeg = MakeJpeg({{0xE1, Exif(std::string("II*\0", 4))}, {0xFE, Bytes("comment")}}, 48, 32);
    const size_t sosEnd = jpegfixture::EndOfFirstScanHeader(jpeg);
    for (size_t cut = 0; cut <= jpeg.size(); ++cut) {
        std::vector<uint8_t> part(jpeg.begin(), jpeg.begin() + static_cast<long>(cut));
        TImageIO io;
        io.Params().setEXIF_Make("left over");
        TMemoryStream s(part);
        const bool ok = io.ParamsFromStream(s);
        // Everything up to the first scan header is needed; whatever follows is not.
        EXPECT_EQ(ok, cut >= sosEnd) << "cut at " << cut;
        EXPECT_EQ(io.Params().FileType(), ok ? ioJPEG : 0) << "cut at " << cut;
        EXPECT_EQ(io.Params().JPEG_MarkerList().Count(), ok ? 2 : 0) << "cut at " << cut;
        if (cut >= 3) {
            EXPECT_EQ(io.Params().EXIF_Make(), "") << "the record was reset, cut at " << cut;
        }
    }
}

TEST(ImageIO, FilesThatCannotBeReadGiveFalseAndFileType0)
{
    testutil::TempDir dir;
    TImageIO io;
    io.Params().setEXIF_Make("Previous photo");
    io.Params().setFileName(u"previous.jpg");
    io.Params().setFileType(ioJPEG);

    // Missing file: the record keeps the previous photo's values.
    EXPECT_FALSE(io.ParamsFromFile(dir.path() / "missing.jpg"));
    EXPECT_EQ(io.Params().FileType(), 0);
    EXPECT_EQ(io.Params().EXIF_Make(), "Previous photo");
    EXPECT_EQ(io.Params().FileName(), u"previous.jpg");

    // Content and extension give no format: record untouched.
    const auto txt = dir.path() / "notes.txt";
    testutil::WriteBytes(txt, Bytes("just some text"));
    EXPECT_FALSE(io.ParamsFromFile(txt));
    EXPECT_EQ(io.Params().EXIF_Make(), "Previous photo");

    // A ".jpg" without a JPEG inside: read as JPEG by its name, which fails.
    const auto fake = dir.path() / "fake.jpg";
    testutil::WriteBytes(fake, std::vector<uint8_t>(400, 0xFF));
    EXPECT_FALSE(io.ParamsFromFile(fake));
    EXPECT_EQ(io.Params().FileType(), 0);
    EXPECT_EQ(io.Params().EXIF_Make(), "");
    EXPECT_EQ(io.Params().FileName(), fake.u16string());
    EXPECT_FALSE(io.ParamsFromFile(fake, true));

    // A header that ends at the end of image.
    const auto noScan = dir.path() / "noscan.jpg";
    testutil::WriteBytes(noScan, {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x08, 'E', 'x', 'i', 'f', 0, 0, 0xFF, 0xD9});
    EXPECT_FALSE(io.ParamsFromFile(noScan));
    EXPECT_EQ(io.Params().FileType(), 0);
    EXPECT_EQ(io.Params().JPEG_MarkerList().Count(), 0);

    // A folder whose name looks like a photo's.
    std::filesystem::create_directory(dir.path() / "folder.jpg");
    io.Params().setEXIF_Make("Previous photo");
    EXPECT_FALSE(io.ParamsFromFile(dir.path() / "folder.jpg"));
    EXPECT_EQ(io.Params().EXIF_Make(), "Previous photo");

    EXPECT_FALSE(io.ParamsFromFile(std::filesystem::path()));
    EXPECT_FALSE(io.ParamsFromBuffer(nullptr, 0));
    EXPECT_TRUE(io.Aborting());
}

TEST(ImageIO, AFileOfCountlessEmptySegmentsIsRefused)
{
    // 70000 empty COM segments: a few hundred kilobytes that would otherwise
    // become tens of thousands of list entries.
    std::vector<uint8_t> data = {0xFF, 0xD8};
    for (int i = 0; i < 70000; ++i) data.insert(data.end(), {0xFF, 0xFE, 0x00, 0x02});
    const auto jpeg = MakeJpeg({});
    data.insert(data.end(), jpeg.begin() + 2, jpeg.end());
    TImageIO io;
    EXPECT_FALSE(io.ParamsFromBuffer(data.data(), data.size()));
    EXPECT_EQ(io.Params().JPEG_MarkerList().Count(), 0);
}

TEST(ImageIO, FormatByExtensionOrGiven)
{
    EXPECT_EQ(IEFormatFromExtension("a/b/photo.JPG"), ioJPEG);
    EXPECT_EQ(IEFormatFromExtension("x.jfif"), ioJPEG);
    EXPECT_EQ(IEFormatFromExtension("x.jpe"), ioJPEG);
    EXPECT_EQ(IEFormatFromExtension("x.png"), 0);
    EXPECT_EQ(IEFormatFromExtension("jpg"), 0);

    // A JPEG under another name is found by its content, or read when told it is a JPEG.
    TempFile f(MakeJpeg({{0xFE, Bytes("c")}}), "picture.dat");
    TImageIO io;
    EXPECT_TRUE(io.ParamsFromFile(f.path, true));
    EXPECT_TRUE(io.ParamsFromFile(f.path, ioJPEG));
    EXPECT_TRUE(io.ParamsFromFileFormat(f.path, ioJPEG));
    EXPECT_FALSE(io.ParamsFromFile(f.path, 7)); // a format no reader here knows
    EXPECT_EQ(io.Params().FileType(), 0);
}

TEST(ImageIO, ReportsProgressAndTheEndOfWork)
{
    const auto jpeg = MakeJpeg({}, 40, 40);
    TempFile f(jpeg);
    TImageIO io;
    std::vector<int> progress;
    int finished = 0;
    io.OnProgress = [&](int p) { progress.push_back(p); };
    io.OnFinishWork = [&] { ++finished; };
    ASSERT_TRUE(io.ParamsFromFile(f.path));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    EXPECT_EQ(finished, 1);

    progress.clear();
    ASSERT_TRUE(io.LoadFromFileJpeg(f.path));
    EXPECT_EQ(finished, 2);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end()), progress.end()); // each value once
}

TEST(ImageIO, LoadFromFileJpegDecodesAtTheRecordsScale)
{
    TempFile f(MakeJpeg({{0xE0, jpegfixture::Jfif(1, 200, 200)}, {0xFE, Bytes("c")}}, 200, 120));
    struct Case {
        TIOJPEGScale scale;
        int wantW, wantH;
        int used, w, h;
    };
    for (const Case c : {Case{ioJPEG_FULLSIZE, 0, 0, 1, 200, 120}, Case{ioJPEG_HALF, 0, 0, 2, 100, 60},
                         Case{ioJPEG_QUARTER, 0, 0, 4, 50, 30}, Case{ioJPEG_EIGHTH, 0, 0, 8, 25, 15},
                         Case{ioJPEG_AUTOCALC, 50, 30, 4, 50, 30}, Case{ioJPEG_AUTOCALC, 51, 30, 2, 100, 60},
                         Case{ioJPEG_AUTOCALC, 10, 10, 8, 25, 15}, Case{ioJPEG_AUTOCALC, 0, 10, 1, 200, 120}}) {
        TImageIO io;
        io.Params().setJPEG_Scale(c.scale);
        io.Params().setWidth(c.wantW);
        io.Params().setHeight(c.wantH);
        ASSERT_TRUE(io.LoadFromFileJpeg(f.path));
        EXPECT_EQ(io.Params().JPEG_Scale_Used(), c.used) << c.scale << " " << c.wantW;
        EXPECT_EQ(io.Bitmap().Width(), c.w);
        EXPECT_EQ(io.Bitmap().Height(), c.h);
        EXPECT_EQ(io.Params().Width(), c.w);
        EXPECT_EQ(io.Params().Height(), c.h);
        EXPECT_EQ(io.Params().OriginalWidth(), 200);
        EXPECT_EQ(io.Params().OriginalHeight(), 120);
        EXPECT_EQ(io.Params().FileType(), ioJPEG);
        EXPECT_EQ(io.Params().DpiX(), 200);
        EXPECT_EQ(io.Params().JPEG_MarkerList().Count(), 1);
    }
}

TEST(ImageIO, LoadFromFileJpegOfAMissingFileThrows)
{
    testutil::TempDir dir;
    TImageIO io;
    try {
        io.LoadFromFileJpeg(dir.path() / "gone.jpg");
        FAIL() << "no exception";
    } catch (const EIEFileOpenError& e) {
        const std::string start = "Cannot open file \"" + (dir.path() / "gone.jpg").string() + "\". ";
#ifdef _WIN32
        // Followed by the system's own words, which differ between Windows versions.
        EXPECT_EQ(std::string(e.what()).rfind(start, 0), 0u) << e.what();
#else
        EXPECT_EQ(std::string(e.what()), start + "No such file or directory");
#endif
    }
}

TEST(ImageIO, LoadFromFileJpegOfDamagedFiles)
{
    const auto jpeg = MakeJpeg({}, 64, 64);
    const size_t sosEnd = jpegfixture::EndOfFirstScanHeader(jpeg);
    {
        // Cut inside the compressed data: the picture is shown as far as it goes.
        TempFile f(std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + static_cast<long>(sosEnd + 40)));
        TImageIO io;
        EXPECT_TRUE(io.LoadFromFileJpeg(f.path));
        EXPECT_EQ(io.Bitmap().Width(), 64);
        EXPECT_GT(io.Params().JPEG_WarningTot(), 0);
    }
    {
        TempFile f(std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + static_cast<long>(sosEnd - 3)));
        TImageIO io;
        EXPECT_FALSE(io.LoadFromFileJpeg(f.path));
        EXPECT_EQ(io.Params().FileType(), ioJPEG); // LoadFromFileJpeg names the format even after a failure
    }
}

TEST(ImageIO, ThumbnailModeWithoutExifThumbnailDecodesASmallImage)
{
    TempFile f(MakeJpeg({}, 1200, 800));
    TImageIO io;
    io.Params().setJPEG_GetExifThumbnail(true);
    io.Params().setWidth(7);
    io.Params().setHeight(9);
    ASSERT_TRUE(io.LoadFromFileJpeg(f.path));
    EXPECT_EQ(io.Bitmap().Width(), 600); // the largest reduction still covering 300 x 300
    EXPECT_EQ(io.Bitmap().Height(), 400);
    EXPECT_EQ(io.Params().JPEG_Scale(), ioJPEG_FULLSIZE);
    EXPECT_EQ(io.Params().Width(), 7);
    EXPECT_EQ(io.Params().Height(), 9);
    EXPECT_TRUE(io.Params().JPEG_GetExifThumbnail());
}

TEST(ImageIO, LoadFromFileJpegTurnsThePictureUprightWhenAsked)
{
    TempFile f(MakeJpeg({{0xE1, ExifWithOrientation(6)}}, 40, 24));
    {
        TImageIO io;
        io.Params().setJPEG_EnableAdjustOrientation(true);
        ASSERT_TRUE(io.LoadFromFileJpeg(f.path));
        EXPECT_EQ(io.Bitmap().Width(), 24);
        EXPECT_EQ(io.Bitmap().Height(), 40);
        EXPECT_EQ(io.Params().Width(), 24);
        EXPECT_EQ(io.Params().Height(), 40);
        EXPECT_EQ(io.Params().EXIF_Orientation(), 1);
        EXPECT_EQ(io.Params().TIFF_Orientation(), 1);
        EXPECT_EQ(io.Params().OriginalWidth(), 40);
    }
    {
        TImageIO io;
        ASSERT_TRUE(io.LoadFromFileJpeg(f.path));
        EXPECT_EQ(io.Bitmap().Width(), 40);
        EXPECT_EQ(io.Params().EXIF_Orientation(), 6);
    }
    {
        // Reading parameters decodes nothing, so nothing is turned.
        TImageIO io;
        io.Params().setJPEG_EnableAdjustOrientation(true);
        ASSERT_TRUE(io.ParamsFromFile(f.path));
        EXPECT_EQ(io.Params().EXIF_Orientation(), 6);
        EXPECT_EQ(io.Params().Width(), 40);
    }
}

TEST(ImageIO, ThumbnailModeReturnsTheExifThumbnail)
{
    const auto file = testutil::CorpusDir() / "canon_eos20d.jpg";
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    TImageIO io;
    io.Params().setJPEG_GetExifThumbnail(true);
    ASSERT_TRUE(io.LoadFromFileJpeg(file));
    ASSERT_NE(io.Params().EXIF_Bitmap(), nullptr);
    ASSERT_FALSE(io.Params().EXIF_Bitmap()->IsEmpty());
    EXPECT_EQ(io.Bitmap().Width(), io.Params().EXIF_Bitmap()->Width());
    EXPECT_EQ(io.Bitmap().Height(), io.Params().EXIF_Bitmap()->Height());
    EXPECT_EQ(io.Bitmap().Pixels(), io.Params().EXIF_Bitmap()->Pixels());
    EXPECT_LT(io.Bitmap().Width(), io.Params().OriginalWidth() + 100); // not the main image decoded
    EXPECT_TRUE(io.Params().JPEG_GetExifThumbnail());
}

// The thumbnail is decoded only when asked for, from the EXIF segment as it was
// read: what the program does to the segment list in between must not show in it.
TEST(ImageIO, TheThumbnailAskedForLaterIsTheOneOfTheFileAsRead)
{
    const auto file = testutil::CorpusDir() / "canon_eos20d.jpg";
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    TImageIO reference;
    ASSERT_TRUE(reference.ParamsFromFile(file));
    const TIEBitmap* expected = reference.Params().EXIF_Bitmap();
    ASSERT_NE(expected, nullptr);
    ASSERT_FALSE(expected->IsEmpty());

    const struct {
        const char* name;
        void (*change)(TIEMarkerList&);
    } changes[] = {
        {"segment bytes overwritten in place",
         [](TIEMarkerList& l) {
             TMemoryStream& s = l.MarkerStream(l.IndexOf(225));
             std::fill(s.Bytes().begin(), s.Bytes().end(), uint8_t{0});
         }},
        {"segment replaced", [](TIEMarkerList& l) { l.SetMarker(l.IndexOf(225), 225, nullptr, 0); }},
        {"list cleared", [](TIEMarkerList& l) { l.Clear(); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        TImageIO io;
        ASSERT_TRUE(io.ParamsFromFile(file));
        ASSERT_GE(io.Params().JPEG_MarkerList().IndexOf(225), 0);
        c.change(io.Params().JPEG_MarkerList());
        const TIEBitmap* thumbnail = io.Params().EXIF_Bitmap();
        ASSERT_NE(thumbnail, nullptr);
        EXPECT_EQ(thumbnail->Width(), expected->Width());
        EXPECT_EQ(thumbnail->Height(), expected->Height());
        EXPECT_EQ(thumbnail->Pixels(), expected->Pixels());
    }
}

TEST(ImageIO, TurnByOrientation)
{
    // A 3 x 2 picture whose pixels are numbered row by row:  1 2 3 / 4 5 6.
    TIEBitmap src(3, 2);
    for (int i = 0; i < 6; ++i) src.Pixels()[size_t(i) * 3] = uint8_t(i + 1);
    auto rows = [](const TIEBitmap& b) {
        std::string s;
        for (int y = 0; y < b.Height(); ++y) {
            if (y) s += '/';
            for (int x = 0; x < b.Width(); ++x) s += char('0' + b.ScanLine(y)[x * 3]);
        }
        return s;
    };
    // What each EXIF orientation needs to come out upright.
    const std::map<int, std::string> expected = {
        {0, "123/456"}, {1, "123/456"}, {2, "321/654"}, {3, "654/321"}, {4, "456/123"},
        {5, "14/25/36"}, {6, "41/52/63"}, {7, "63/52/41"}, {8, "36/25/14"}, {9, "123/456"},
    };
    for (const auto& [orientation, want] : expected) {
        TIEBitmap b = src;
        IETurnByOrientation(b, orientation);
        EXPECT_EQ(rows(b), want) << "orientation " << orientation;
    }
}

// The whole corpus, the broken and odd files included.
class CorpusRead : public ::testing::Test {};

TEST_F(CorpusRead, SegmentListsEqualAPlainScan)
{
    const auto files = testutil::CorpusFiles();
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        TImageIO io;
        const bool ok = io.ParamsFromFile(file);
        const auto plain = PlainScan(testutil::ReadBytes(file));
        if (ok)
            EXPECT_EQ(SegmentsOf(io.Params()), plain) << file.filename();
        else
            EXPECT_EQ(io.Params().JPEG_MarkerList().Count(), 0) << file.filename();
        EXPECT_EQ(io.Params().FileType(), ok ? ioJPEG : 0) << file.filename();
        if (ok) {
            EXPECT_GT(io.Params().Width(), 0) << file.filename();
            EXPECT_GT(io.Params().Height(), 0) << file.filename();
        }
    }
}

TEST_F(CorpusRead, SegmentListsEqualExiftool)
{
    if (!testutil::HaveTool("exiftool")) GTEST_SKIP() << "exiftool not installed";
    const auto files = testutil::CorpusFiles();
    std::string cmd = "exiftool -v1";
    for (const auto& f : files) cmd += " " + testutil::ShellQuote(f.string());
    std::istringstream out(testutil::RunCommand(cmd + " 2>/dev/null"));
    // exiftool's listing: "======== FILE", then "JPEG APPn (N bytes):" ... up to "JPEG SOS".
    std::map<std::string, std::vector<std::pair<int, int>>> oracle;
    std::string line, current;
    bool inHeader = false, firstApp0 = true;
    while (std::getline(out, line)) {
        if (line.rfind("======== ", 0) == 0) {
            current = line.substr(9);
            oracle[current];
            inHeader = true;
            firstApp0 = true;
            continue;
        }
        if (!inHeader || line.rfind("JPEG ", 0) != 0) continue;
        if (line.rfind("JPEG SOS", 0) == 0) {
            inHeader = false;
            continue;
        }
        int n = -1, bytes = -1;
        int code = -1;
        if (std::sscanf(line.c_str(), "JPEG APP%d (%d bytes)", &n, &bytes) == 2)
            code = 0xE0 + n;
        else if (std::sscanf(line.c_str(), "JPEG COM (%d bytes)", &bytes) == 1)
            code = 0xFE;
        if (code < 0) continue;
        if (code == 0xE0 && firstApp0) {
            firstApp0 = false;
            continue;
        }
        oracle[current].emplace_back(code, bytes);
    }
    int compared = 0;
    for (const auto& file : files) {
        TImageIO io;
        if (!io.ParamsFromFile(file)) continue;
        auto it = oracle.find(file.string());
        ASSERT_NE(it, oracle.end()) << file;
        EXPECT_EQ(SegmentsOf(io.Params()), it->second) << file.filename();
        ++compared;
    }
    EXPECT_GT(compared, 0);
}

TEST_F(CorpusRead, EveryFileLoadsWithoutCrashOrHang)
{
    for (const auto& file : testutil::CorpusFiles()) {
        TImageIO meta;
        const bool ok = meta.ParamsFromFile(file);
        TImageIO io;
        io.Params().setJPEG_Scale(ioJPEG_EIGHTH);
        io.Params().setJPEG_EnableAdjustOrientation(true);
        bool loaded = false;
        try {
            loaded = io.LoadFromFileJpeg(file);
        } catch (const std::exception& e) {
            ADD_FAILURE() << file.filename() << ": " << e.what();
        }
        EXPECT_EQ(loaded, ok) << file.filename();
        if (loaded) {
            EXPECT_FALSE(io.Bitmap().IsEmpty()) << file.filename();
            EXPECT_EQ(io.Params().OriginalWidth(), meta.Params().Width()) << file.filename();
            EXPECT_EQ(SegmentsOf(io.Params()), SegmentsOf(meta.Params())) << file.filename();
        }
    }
}

} // namespace

namespace {

// A Linux file name is bytes; one that is not UTF-8 (Latin-1 "café.jpg") must not
// stop either kind of read of a good photo.
// On Linux a name is bytes and need not be UTF-8; on Windows it is UTF-16 and
// may hold what no ANSI code page has.
TEST(ImageIO, ReadsAPhotoWhoseNameIsNotUtf8)
{
    const auto source = testutil::CorpusDir() / "canon_eos20d.jpg";
    ASSERT_TRUE(std::filesystem::exists(source)) << source;
    testutil::TempDir dir;
#ifdef _WIN32
    const std::filesystem::path file = dir.path() / L"caf\u00E9 \u4E2D\U0001F5FA.jpg";
    const std::u16string expected = u"caf\u00E9 \u4E2D\U0001F5FA.jpg";
#else
    const std::filesystem::path file = dir.path() / std::string("caf\xE9.jpg");
    const std::u16string expected = u"caf\uFFFD.jpg";
#endif
    testutil::CopyFile(source, file);

    TImageIO meta;
    EXPECT_TRUE(meta.ParamsFromFile(file));
    EXPECT_EQ(meta.Params().FileType(), ioJPEG);
    const std::u16string name = meta.Params().FileName();
    ASSERT_GE(name.size(), expected.size());
    EXPECT_EQ(name.substr(name.size() - expected.size()), expected);

    TImageIO pixels;
    pixels.Params().setJPEG_Scale(ioJPEG_EIGHTH);
    EXPECT_TRUE(pixels.LoadFromFileJpeg(file));
}

} // namespace
