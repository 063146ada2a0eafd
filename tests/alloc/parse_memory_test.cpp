// How much the metadata reader allocates for a file: never more than a small
// multiple of the file's size plus a constant, however large the counts and
// lengths the file declares. Its own program, because it replaces the global
// operator new and delete to follow the bytes in use and their peak.
#include "metadata/imageio.h"
#include "../lib/testutil.h"
#include "../lib/tiff_fixture.h"

#include "countingnew.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using tifffixture::Bytes;
using Data = std::vector<uint8_t>;

// The bound: a small multiple of the file's size plus a constant that covers the
// reader's fixed buffers and the record. The multiple is set by the shortest
// segments: each kept segment costs about a hundred bytes of bookkeeping, and an
// empty one takes four bytes of the file. A reader that believed one of the
// counts below would need far more than this for each of these small files.
constexpr size_t kPerByte = 32;
constexpr size_t kConstant = 512 * 1024;

// Peak bytes in use while ParamsFromFile reads the file, above what was in use
// before.
size_t PeakOfRead(const std::filesystem::path& file, TImageIO& io, bool& read)
{
    countingnew::PeakSince peak;
    read = io.ParamsFromFile(file);
    return peak.Bytes();
}

Data Segment(uint8_t marker, const Data& payload)
{
    const size_t len = payload.size() + 2;
    Data b = {0xFF, marker, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Data Text(const std::string& s) { return Data(s.begin(), s.end()); }

// A JPEG that reads up to its start of scan: SOI, the given segments, a frame
// header of the given size, a Huffman table and a start of scan.
Data Jpeg(const std::vector<Data>& segments, uint16_t width = 16, uint16_t height = 16)
{
    Data out = {0xFF, 0xD8};
    for (const Data& s : segments) out.insert(out.end(), s.begin(), s.end());
    Data dqt(65, 1);
    dqt[0] = 0;
    const Data tail[] = {
        Segment(0xDB, dqt),
        Segment(0xC0, {8, uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8), uint8_t(width), 1, 1, 0x11, 0}),
        Segment(0xC4, [] {
            Data d(1 + 16 + 1, 0);
            d[0] = 0x00;
            d[1] = 1; // one code of length 1
            return d;
        }()),
        Segment(0xDA, {1, 1, 0, 0, 63, 0}),
    };
    for (const Data& s : tail) out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), {0x00, 0x00, 0xFF, 0xD9});
    return out;
}

Data ExifApp1(const Bytes& tiff) { return Segment(0xE1, tifffixture::Cat(Text(std::string("Exif\0\0", 6)), tiff.Data())); }

// IFD0 that says it has 65535 entries and holds two.
Data DirectoryCountBeyondTheData()
{
    Bytes t;
    t.Header(8).U16(0xFFFF);
    t.Entry(271, 2, 4, 0x41414141).Entry(272, 2, 4, 0x42424242).U32(0);
    return Jpeg({ExifApp1(t)});
}

// Entries of every kind the reader loads whose counts claim gigabytes: texts, a
// user comment, a MakerNote, XMP and IPTC blocks, GPS arrays, thumbnail strips.
Data ValueCountsBeyondTheData(bool littleEndian)
{
    using tifffixture::Field;
    Bytes t(littleEndian);
    t.Header(8);
    const uint32_t big = 0x7FFFFFF0;
    // IFD0 at 8 with 10 entries: 8 + 2 + 120 + 4 = 134 -> Exif IFD at 134, GPS IFD after it.
    const uint32_t exifAt = 134, gpsAt = exifAt + 2 + 12 * 6 + 4, ifd1At = gpsAt + 2 + 12 * 6 + 4;
    t.U16(10);
    t.Entry(270, 2, big, 8).Entry(271, 2, big, 8).Entry(272, 2, 0xFFFFFFFF, 8);
    t.Entry(273, 4, big / 4, 8).Entry(279, 4, big / 4, 8);
    t.Entry(700, 1, big, 8).Entry(33723, 4, big / 4, 8).Entry(34377, 1, big, 8);
    t.Entry(34665, 4, 1, exifAt).Entry(34853, 4, 1, gpsAt);
    t.U32(ifd1At);
    // Exif IFD
    t.U16(6);
    t.Entry(36867, 2, big, 8).Entry(37500, 7, big, 8).Entry(37510, 7, big, 8);
    t.Entry(40092, 1, big, 8).Entry(42016, 2, big, 8).Entry(37396, 3, big / 2, 8);
    t.U32(0);
    // GPS IFD
    t.U16(6);
    t.Entry(0, 1, big, 8).Entry(1, 2, big, 8).Entry(2, 5, big / 8, 8);
    t.Entry(7, 5, big / 8, 8).Entry(27, 7, big, 8).Entry(29, 2, big, 8);
    t.U32(0);
    // IFD1: a thumbnail whose data runs far past the end
    t.U16(4);
    t.Entry(259, 3, 1, 6).Entry(513, 4, 1, 8).Entry(514, 4, 1, big).Entry(273, 4, big / 4, 8);
    t.U32(ifd1At); // and a chain that loops
    return Jpeg({ExifApp1(t)});
}

// A MakerNote whose own directory holds entries of huge arrays, or claims 65535
// entries.
Data MakerNoteCountsBeyondTheData(uint16_t entries)
{
    Bytes t;
    t.Header(8);
    const uint32_t exifAt = 8 + 2 + 12 + 4, noteAt = exifAt + 2 + 12 + 4;
    t.U16(1).Entry(34665, 4, 1, exifAt).U32(0);
    Bytes note;
    note.U16(entries);
    for (uint16_t tag = 1; tag <= 40; ++tag) note.Entry(tag, uint16_t(1 + tag % 12), 0x3FFFFFFF, 8);
    note.U32(0);
    t.U16(1).Entry(37500, 7, uint32_t(note.Size()), noteAt).U32(0);
    t.Raw(note.Data());
    return Jpeg({ExifApp1(t)});
}

// IPTC datasets in a Photoshop block whose lengths claim gigabytes.
Data IptcLengthsBeyondTheData()
{
    Data ps = Text(std::string("Photoshop 3.0\0", 14));
    const Data resource = {'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0, 0x7F, 0xFF, 0xFF, 0xF0};
    ps.insert(ps.end(), resource.begin(), resource.end());
    const Data keyword = {0x1C, 0x02, 0x19, 0x00, 0x03, 'k', 'e', 'y'};
    ps.insert(ps.end(), keyword.begin(), keyword.end());
    for (int i = 0; i < 50; ++i) {
        const Data extended = {0x1C, 0x02, 0x19, 0x80, 0x04, 0x7F, 0xFF, 0xFF, 0xF0, 'k', 'e', 'y'};
        ps.insert(ps.end(), extended.begin(), extended.end());
        const Data plain = {0x1C, 0x02, 0x19, 0x7F, 0xFF, 'w', 'o', 'r', 'd'};
        ps.insert(ps.end(), plain.begin(), plain.end());
    }
    return Jpeg({Segment(0xED, ps)});
}

// Many empty segments, then one that says it is 65535 bytes long and is cut off.
Data ManySegmentsAndOneCutOff()
{
    std::vector<Data> segs(20000, Segment(0xE5, {}));
    segs.push_back(Segment(0xFE, Text("note")));
    Data out = Jpeg(segs, 65535, 65535);
    out.resize(out.size() - 4); // without the scan's data and end of image
    out.insert(out.end(), {0xFF, 0xE2, 0xFF, 0xFF, 'I', 'C', 'C'});
    return out;
}

// A frame of 65535 x 65535 pixels: the metadata read must not make room for them.
Data HugeFrame() { return Jpeg({Segment(0xE0, Text(std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14)))}, 65500, 65500); }

struct Case {
    const char* name;
    Data (*make)();
    bool reads = true; // false: the file is cut off before its image and fails to read
    // What the read must have found, so that the crafted part was reached.
    bool (*saw)(const TIOParams&) = [](const TIOParams&) { return true; };
};

bool SawExif(const TIOParams& p) { return p.EXIF_HasEXIFData(); }

const Case kCases[] = {
    {"DirectoryCountBeyondTheData", DirectoryCountBeyondTheData, true,
     [](const TIOParams& p) { return p.EXIF_Make() == "AAAA"; }},
    {"ValueCountsBeyondTheDataLE", [] { return ValueCountsBeyondTheData(true); }, true, SawExif},
    {"ValueCountsBeyondTheDataBE", [] { return ValueCountsBeyondTheData(false); }, true, SawExif},
    {"MakerNoteCountsBeyondTheData", [] { return MakerNoteCountsBeyondTheData(40); }, true,
     [](const TIOParams& p) { return p.EXIF_MakerNote().Count() == 40; }},
    {"MakerNoteDirectoryBeyondTheData", [] { return MakerNoteCountsBeyondTheData(0xFFFF); }, true, SawExif},
    {"IptcLengthsBeyondTheData", IptcLengthsBeyondTheData, true,
     [](const TIOParams& p) { return p.IPTC_Info().Count() == 1; }},
    {"ManySegmentsAndOneCutOff", ManySegmentsAndOneCutOff, false},
    {"HugeFrame", HugeFrame},
};

class ParamsFromFileMemory : public testing::TestWithParam<Case> {};

TEST_P(ParamsFromFileMemory, StaysWithinAMultipleOfTheFileSize)
{
    testutil::TempDir dir;
    const auto file = dir.path() / "crafted.jpg";
    const Data bytes = GetParam().make();
    testutil::WriteBytes(file, bytes);
    TImageIO io;
    bool read = false;
    const size_t peak = PeakOfRead(file, io, read);
    EXPECT_EQ(read, GetParam().reads);
    EXPECT_TRUE(GetParam().saw(io.Params()));
    RecordProperty("peak_bytes", std::to_string(peak));
    EXPECT_LE(peak, kPerByte * bytes.size() + kConstant) << "file of " << bytes.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Crafted, ParamsFromFileMemory, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The photos: real files stay within the same bound.
TEST(ParamsFromFileMemoryCorpus, EveryPhotoStaysWithinAMultipleOfItsSize)
{
    const auto files = testutil::CorpusFiles();
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        const size_t size = std::filesystem::file_size(file);
        TImageIO io;
        bool read = false;
        const size_t peak = PeakOfRead(file, io, read);
        EXPECT_LE(peak, kPerByte * size + kConstant) << file.filename() << ": " << size << " bytes";
    }
}

// The counting itself: a block taken while reading shows in the peak.
TEST(ParamsFromFileMemoryCounting, SeesAllocations)
{
    const size_t before = countingnew::InUse();
    countingnew::PeakSince peak;
    auto* block = new std::vector<uint8_t>(1 << 20);
    EXPECT_GE(peak.Bytes(), size_t(1) << 20);
    delete block;
    EXPECT_EQ(countingnew::InUse(), before);
}

} // namespace
