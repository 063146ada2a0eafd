#include "metadata/tiffreader.h"

#include "tiff_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

using tifffixture::Bytes;
using tifffixture::Cat;
using tifffixture::Field;
using tifffixture::WriteDir;

namespace {

uint64_t DoubleBits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

// A directory holding one value of every kind the readers answer for.
Bytes TypedDirectory(bool le) {
    Bytes b(le);
    auto e = [&](uint64_t v, int w) { return b.Encode(v, w); };
    b.Header(8);
    WriteDir(b, {
                    {0x0100, TIFF_SHORT, 1, e(0x0102, 2)},
                    {0x0101, TIFF_LONG, 1, e(70000, 4)},
                    {0x011A, TIFF_RATIONAL, 1, Cat(e(72, 4), e(1, 4))},
                    {0x011B, TIFF_RATIONAL, 1, Cat(e(7, 4), e(2, 4))},
                    {0x0200, TIFF_SRATIONAL, 1, Cat(e(static_cast<uint32_t>(-7), 4), e(2, 4))},
                    {0x0201, TIFF_RATIONAL, 1, Cat(e(5, 4), e(0, 4))},
                    {0x010F, TIFF_ASCII, 6, {'C', 'a', 'n', 'o', 'n', 0}},
                    {0x0110, TIFF_ASCII, 4, {'E', 'O', 'S', 0}},
                    {0x0202, TIFF_SSHORT, 2, Cat(e(static_cast<uint16_t>(-2), 2), e(3, 2))},
                    {0x0203, TIFF_SLONG, 1, e(static_cast<uint32_t>(-5), 4)},
                    {0x0204, TIFF_SHORT, 3, Cat(Cat(e(1, 2), e(2, 2)), e(3, 2))},
                    {0x0205, TIFF_BYTE, 8, {65, 0, 66, 0, 0, 0, 0, 0}},
                    {0x0206, TIFF_DOUBLE, 1, e(DoubleBits(1.5), 8)},
                    {0x0207, TIFF_LONG, 1, e(0xFFFFFFFFu, 4)},
                });
    return b;
}

class ByteOrder : public ::testing::TestWithParam<bool> {};

TEST_P(ByteOrder, TypedReadsGiveTheSameValuesInBothOrders) {
    Bytes b = TypedDirectory(GetParam());
    TMemoryStream s(b.Data());
    TIETIFFIFDReader r;
    r.Stream = &s;
    r.LittleEndian = GetParam();
    int count = -1;
    ASSERT_TRUE(r.ReadIFD(0, 8, count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(r.NumTags, 14);

    EXPECT_EQ(r.ReadInteger(0x0100, 0, -1), 258);
    EXPECT_EQ(r.ReadInteger(0x0101, 0, -1), 70000);
    EXPECT_DOUBLE_EQ(r.ReadRational(0x011A, 0, -1), 72.0);
    EXPECT_EQ(r.ReadInteger(0x011B, 0, -1), 3);
    EXPECT_DOUBLE_EQ(r.ReadRational(0x0200, 0, -1), -3.5);
    EXPECT_EQ(r.ReadInteger(0x0200, 0, -1), -3);
    EXPECT_DOUBLE_EQ(r.ReadRational(0x0201, 0, -1), 5.0) << "a zero denominator yields the numerator";
    EXPECT_DOUBLE_EQ(r.ReadRational(0x0100, 0, -1), 258.0);
    EXPECT_EQ(r.ReadString(0x010F, true), "Canon");
    EXPECT_EQ(r.ReadString(0x010F, false), std::string("Canon\0", 6));
    EXPECT_EQ(r.ReadString(0x0110, true), "EOS");
    EXPECT_EQ(r.ReadInteger(0x0202, 0, 0), -2);
    EXPECT_EQ(r.ReadInteger(0x0202, 1, 0), 3);
    EXPECT_EQ(r.ReadInteger(0x0203, 0, 0), -5);
    EXPECT_EQ(r.ReadInteger(0x0207, 0, 0), 0xFFFFFFFFll) << "LONG is unsigned in both orders";
    EXPECT_EQ(r.ReadInteger(0x0204, 2, 0), 3);
    EXPECT_EQ(r.ReadInteger(0x0204, 3, 99), 0) << "index past the count";
    EXPECT_DOUBLE_EQ(r.ReadRational(0x0206, 0, 0), 1.5);
    EXPECT_EQ(r.ReadWideString(0x0205), std::u16string(u"AB\0", 3));

    std::vector<int64_t> ar;
    EXPECT_EQ(r.ReadArrayIntegers(ar, 0x0204), 3);
    EXPECT_EQ(ar, (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(r.ReadRawData(0x0205), (std::vector<uint8_t>{65, 0, 66, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r.ReadRawDataAsArrayOfByte(0x0110), (std::vector<uint8_t>{'E', 'O', 'S', 0}));

    // Absent tags give each read's default.
    EXPECT_EQ(r.FindTAG(0x9999), -1);
    EXPECT_EQ(r.ReadInteger(0x9999, 0, -7), -7);
    EXPECT_DOUBLE_EQ(r.ReadRational(0x9999, 0, -1000), -1000);
    EXPECT_EQ(r.ReadString(0x9999, true), "");
    EXPECT_TRUE(r.ReadRawData(0x9999).empty());
    std::vector<int64_t> untouched{42};
    EXPECT_EQ(r.ReadArrayIntegers(untouched, 0x9999), 0);
    EXPECT_EQ(untouched, std::vector<int64_t>{42});
}

INSTANTIATE_TEST_SUITE_P(TiffReader, ByteOrder, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "LittleEndian" : "BigEndian"; });

// RATIONAL is two unsigned 32-bit numbers (an exposure index of 1/2766694112 is
// real); only SRATIONAL holds signed ones.
TEST(TiffReader, RationalHalvesAreSignedOnlyInSignedRationals) {
    Bytes b(true);
    b.Header(8);
    WriteDir(b, {{0x0001, TIFF_RATIONAL, 1, Cat(b.Encode(0xFFFFFFFEu, 4), b.Encode(2, 4))},
                 {0x0002, TIFF_RATIONAL, 1, Cat(b.Encode(1, 4), b.Encode(2766694112u, 4))},
                 {0x0003, TIFF_SRATIONAL, 1, Cat(b.Encode(0xFFFFFFFEu, 4), b.Encode(2, 4))}});
    TMemoryStream s(b.Data());
    TIETIFFIFDReader r;
    r.Stream = &s;
    int n;
    ASSERT_TRUE(r.ReadIFD(0, 8, n));
    EXPECT_DOUBLE_EQ(r.ReadURational(0x0001, 0, 0), 2147483647.0);
    EXPECT_DOUBLE_EQ(r.ReadRational(0x0001, 0, 0), 2147483647.0);
    EXPECT_DOUBLE_EQ(r.ReadRational(0x0002, 0, 0), 1.0 / 2766694112.0);
    EXPECT_DOUBLE_EQ(r.ReadRational(0x0003, 0, 0), -1.0);
    EXPECT_DOUBLE_EQ(r.ReadURational(0x0003, 0, 0), 2147483647.0);
}

TEST(TiffReader, WideTextsLoseOnlyTheTerminatingNulPairThatIsThere) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::u16string text;
    };
    const Case cases[] = {
        {"terminated", {'h', 0, 'd', 0, 'r', 0, 0, 0}, u"hdr"},
        {"without its NUL pair", {'h', 0, 'd', 0, 'r', 0}, u"hdr"},
        {"one character, in line, unterminated", {'A', 0}, u"A"},
        {"one character, in line, terminated", {'A', 0, 0, 0}, u"A"},
        {"a lone last byte", {'h', 0, 'd', 0, 'r'}, u"hd"},
        {"only the NUL pair", {0, 0}, u""},
        {"one byte", {'A'}, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b(true);
        b.Header(8);
        WriteDir(b, {{40091, TIFF_BYTE, static_cast<uint32_t>(c.bytes.size()), c.bytes}});
        TMemoryStream s(b.Data());
        TIETIFFIFDReader r;
        r.Stream = &s;
        r.LittleEndian = true;
        int count = -1;
        ASSERT_TRUE(r.ReadIFD(0, 8, count));
        EXPECT_EQ(r.ReadWideString(40091), c.text);
    }
}

TEST(TiffReader, FindTagReturnsTheFirstOfTwoEqualTags) {
    Bytes b(true);
    b.Header(8);
    WriteDir(b, {{0x0110, TIFF_SHORT, 1, b.Encode(1, 2)}, {0x0110, TIFF_SHORT, 1, b.Encode(2, 2)}});
    TMemoryStream s(b.Data());
    TIETIFFIFDReader r;
    r.Stream = &s;
    int n;
    ASSERT_TRUE(r.ReadIFD(0, 8, n));
    EXPECT_EQ(r.FindTAG(0x0110), 0);
    EXPECT_EQ(r.ReadInteger(0x0110, 0, 0), 1);
}

// A chain of directories: each holds one SHORT whose value is its position.
struct Chain {
    Bytes b{true};
    std::vector<size_t> dirs, nextFields;
    explicit Chain(int n) {
        b.Header(8);
        for (int i = 0; i < n; ++i) {
            dirs.push_back(b.Size());
            nextFields.push_back(
                WriteDir(b, {{0x0100, TIFF_SHORT, 1, b.Encode(static_cast<uint64_t>(i), 2)}}));
        }
    }
    void Link(size_t from, uint32_t to) { b.Put32(nextFields[from], to); }
};

TEST(TiffReader, WalksTheChainAndLoadsTheRequestedDirectory) {
    Chain c(3);
    c.Link(0, static_cast<uint32_t>(c.dirs[1]));
    c.Link(1, static_cast<uint32_t>(c.dirs[2]));
    TMemoryStream s(c.b.Data());
    TIETIFFIFDReader r;
    r.Stream = &s;
    int n = 0;
    ASSERT_TRUE(r.ReadIFD(1, 8, n));
    EXPECT_EQ(n, 3);
    EXPECT_EQ(r.ReadInteger(0x0100, 0, -1), 1);
    EXPECT_FALSE(r.ReadIFD(-1, 8, n)) << "index -1 walks the chain and loads nothing";
    EXPECT_EQ(n, 3);
    EXPECT_EQ(r.FindTAG(0x0100), -1);
    EXPECT_FALSE(r.ReadIFD(7, 8, n));
    EXPECT_EQ(n, 3);
}

TEST(TiffReader, CircularChainsEnd) {
    struct Case {
        const char* name;
        std::vector<std::pair<size_t, size_t>> links; // from directory, to directory
        int expectedCount;
    };
    const Case cases[] = {
        {"self loop", {{0, 0}}, 1},
        {"back to the first", {{0, 1}, {1, 2}, {2, 0}}, 3},
        {"back to the middle", {{0, 1}, {1, 2}, {2, 1}}, 3},
    };
    for (const Case& cs : cases) {
        Chain c(3);
        for (auto [from, to] : cs.links)
            c.Link(from, static_cast<uint32_t>(c.dirs[to]));
        TMemoryStream s(c.b.Data());
        TIETIFFIFDReader r;
        r.Stream = &s;
        int n = 0;
        EXPECT_FALSE(r.ReadIFD(-1, 8, n)) << cs.name;
        EXPECT_EQ(n, cs.expectedCount) << cs.name;
    }
}

TEST(TiffReader, NextOffsetsOutsideTheStreamEndTheChain) {
    for (uint32_t next : {4u, 0u, 0xFFFFFFF0u}) {
        Chain c(2);
        c.Link(0, next);
        TMemoryStream s(c.b.Data());
        TIETIFFIFDReader r;
        r.Stream = &s;
        int n = 0;
        r.ReadIFD(-1, 8, n);
        EXPECT_EQ(n, 1) << next;
    }
    Chain c(2);
    c.Link(0, static_cast<uint32_t>(c.b.Size())); // equal to the stream's size
    TMemoryStream s(c.b.Data());
    TIETIFFIFDReader r;
    r.Stream = &s;
    int n = 0;
    r.ReadIFD(-1, 8, n);
    EXPECT_EQ(n, 1);
}

TEST(TiffReader, EntriesEndingAtTheStreamsEndStillLoadButAreNotCounted) {
    Bytes b(true);
    b.Header(8).U16(1).EntryInline(0x0100, TIFF_SHORT, 1, b.Encode(5, 2));
    TMemoryStream s(b.Data());
    TIETIFFIFDReader r;
    r.Stream = &s;
    int n = -1;
    ASSERT_TRUE(r.ReadIFD(0, 8, n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(r.ReadInteger(0x0100, 0, -1), 5);
}

TEST(TiffReader, TruncatedDirectoryKeepsOnlyTheWholeEntries) {
    Bytes b(false);
    b.Header(8).U16(5);
    b.EntryInline(0x0100, TIFF_SHORT, 1, b.Encode(1, 2));
    b.EntryInline(0x0101, TIFF_SHORT, 1, b.Encode(2, 2));
    b.Zeros(5); // half an entry
    TMemoryStream s(b.Data());
    TIETIFFIFDReader r;
    r.Stream = &s;
    r.LittleEndian = false;
    int n = -1;
    ASSERT_TRUE(r.ReadIFD(0, 8, n));
    EXPECT_EQ(r.NumTags, 2);
    EXPECT_EQ(r.ReadInteger(0x0101, 0, -1), 2);
    EXPECT_EQ(r.FindTAG(0), -1) << "no zero-filled placeholder entries";
}

TEST(TiffReader, HugeEntryCountsAreBoundedByTheStream) {
    // Classic: 65535 entries claimed, one present.
    Bytes b(true);
    b.Header(8).U16(0xFFFF).EntryInline(0x0100, TIFF_SHORT, 1, b.Encode(9, 2));
    TMemoryStream s(b.Data());
    TIETIFFIFDReader r;
    r.Stream = &s;
    int n;
    ASSERT_TRUE(r.ReadIFD(0, 8, n));
    EXPECT_EQ(r.NumTags, 1);
    EXPECT_EQ(r.IFD.capacity(), 1u);

    // BigTIFF: four billion entries claimed, one present.
    Bytes big(true);
    big.Text("II").U16(43).U16(8).U16(0).U64(16);
    big.U64(0xFFFFFFFFull).U16(0x0100).U16(TIFF_SHORT).U64(1).U64(9);
    TMemoryStream bs(big.Data());
    TIETIFFIFDReader br;
    br.Stream = &bs;
    br.IsBigTIFF = true;
    br.DataPosSize = 8;
    ASSERT_TRUE(br.ReadIFD(0, 16, n));
    EXPECT_EQ(br.NumTags, 1);
    EXPECT_EQ(br.BigIFD.capacity(), 1u);
    EXPECT_EQ(br.ReadInteger(0x0100, 0, -1), 9);
}

TEST(TiffReader, EntryCountsAndOffsetsOutsideTheStreamReadAsAbsentOrZero) {
    // Values that point past the end or claim huge counts.
    Bytes b(true);
    b.Header(8).U16(7);
    b.Entry(0x0001, TIFF_LONG, 2, 0xFFFFFF00u);               // offset far past the end
    b.Entry(0x0002, TIFF_LONG, 0x7FFFFFFF, 8);                // count far beyond the stream
    b.Entry(0x0003, TIFF_ASCII, 0x7FFFFFFF, 8);               // string longer than the stream
    b.Entry(0x0004, TIFF_BYTE, 0x80000000u, 8);               // negative count
    b.Entry(0x0005, TIFF_UNDEFINED, 40, 200);                 // partly outside: 40 bytes at 200
    b.Entry(0x0006, 99, 100, 0x41424344);                     // unknown type: size 0, "in line"
    b.Entry(0x0007, TIFF_RATIONAL, 0x20000000u, 0x7FFFFFF8u); // count × size near overflow
    b.U32(0);
    b.Zeros(220 - b.Size());
    TMemoryStream s(b.Data());
    TIETIFFIFDReader r;
    r.Stream = &s;
    int n;
    ASSERT_TRUE(r.ReadIFD(0, 8, n));

    EXPECT_EQ(r.ReadInteger(0x0001, 1, -1), 0);
    std::vector<int64_t> ar;
    EXPECT_EQ(r.ReadArrayIntegers(ar, 0x0001), 0);
    EXPECT_LE(r.ReadArrayIntegers(ar, 0x0002), 220 / 4);
    EXPECT_EQ(r.ReadString(0x0003, false), "");
    EXPECT_TRUE(r.ReadRawData(0x0003).empty());
    EXPECT_TRUE(r.ReadRawDataAsArrayOfByte(0x0003).empty());
    EXPECT_EQ(r.GetDataNum(r.FindTAG(0x0004)), -2147483648ll);
    EXPECT_TRUE(r.ReadRawData(0x0004).empty());
    EXPECT_EQ(r.ReadString(0x0004, false), "");
    EXPECT_EQ(r.ReadArrayIntegers(ar, 0x0004), 0);
    const std::vector<uint8_t> partial = r.ReadRawData(0x0005);
    ASSERT_EQ(partial.size(), 40u);
    EXPECT_EQ(partial[39], 0);
    const std::vector<uint8_t> unknown = r.ReadRawData(0x0006);
    ASSERT_EQ(unknown.size(), 100u) << "only four bytes come from the value field";
    EXPECT_EQ(unknown[3], 0x41);
    EXPECT_EQ(unknown[4], 0);
    EXPECT_EQ(r.ReadInteger(0x0006, 3, -1), 0);
    EXPECT_DOUBLE_EQ(r.ReadRational(0x0007, 0x10000000, -1), 0.0);
    EXPECT_EQ(r.GetDataLengthInBytes(r.FindTAG(0x0007)), 0x100000000ll);
}

TEST(TiffReader, UnreachableFirstDirectoryLoadsNothing) {
    Bytes b = TypedDirectory(true);
    TMemoryStream s(b.Data());
    TIETIFFIFDReader r;
    r.Stream = &s;
    int n = -1;
    for (int64_t off : {int64_t{-4}, static_cast<int64_t>(b.Size()), int64_t{1} << 40}) {
        ASSERT_TRUE(r.ReadIFD(0, 8, n));
        EXPECT_FALSE(r.ReadIFD(0, off, n)) << off;
        EXPECT_EQ(n, 0);
        EXPECT_EQ(r.NumTags, 0) << "no count left over from the directory read before";
        EXPECT_EQ(r.FindTAG(0x010F), -1);
    }
}

// BigTIFF directory: count (8), entries of 20 bytes, next offset (8).
Bytes BigTiff(bool le) {
    Bytes b(le);
    b.Text(le ? "II" : "MM").U16(43).U16(8).U16(0).U64(16);
    b.U64(4);
    b.U16(0x0100).U16(TIFF_LONG).U64(2).Raw(Cat(b.Encode(7, 4), b.Encode(70000, 4)));  // two LONGs in line
    b.U16(0x0101).U16(TIFF_RATIONAL).U64(1).Raw(Cat(b.Encode(72, 4), b.Encode(1, 4))); // a rational in line
    b.U16(0x0102).U16(TIFF_SHORT).U64(5).U64(16 + 8 + 4 * 20 + 8);                     // out of line
    b.U16(0x0103).U16(TIFF_LONG8).U64(1).U64(0x0102030405060708ull);
    b.U64(0);
    for (int v = 1; v <= 5; ++v)
        b.U16(static_cast<uint16_t>(v * 100));
    return b;
}

TEST_P(ByteOrder, BigTiffLayout) {
    Bytes b = BigTiff(GetParam());
    TMemoryStream s(b.Data());
    TIETIFFIFDReader r;
    r.Stream = &s;
    r.LittleEndian = GetParam();
    r.IsBigTIFF = true;
    r.DataPosSize = 8;
    int n;
    ASSERT_TRUE(r.ReadIFD(0, 16, n));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(r.NumTags, 4);
    EXPECT_EQ(r.ReadInteger(0x0100, 1, -1), 70000);
    EXPECT_DOUBLE_EQ(r.ReadRational(0x0101, 0, -1), 72.0);
    std::vector<int64_t> ar;
    EXPECT_EQ(r.ReadArrayIntegers(ar, 0x0102), 5);
    EXPECT_EQ(ar, (std::vector<int64_t>{100, 200, 300, 400, 500}));
    EXPECT_EQ(r.ReadInteger(0x0103, 0, -1), 0x0102030405060708ll);
    EXPECT_EQ(r.GetDataNum(r.FindTAG(0x0102)), 5);
}

TEST(TiffReader, AssignDuplicatesTheEntries) {
    Bytes b = TypedDirectory(false);
    TMemoryStream s(b.Data());
    TIETIFFIFDReader r;
    r.Stream = &s;
    r.LittleEndian = false;
    int n;
    ASSERT_TRUE(r.ReadIFD(0, 8, n));
    TIETIFFIFDReader copy;
    copy.Assign(r);
    r.Clear();
    EXPECT_EQ(r.FindTAG(0x010F), -1);
    EXPECT_EQ(copy.ReadString(0x010F, true), "Canon");
    EXPECT_EQ(copy.ReadInteger(0x0100, 0, 0), 258);
}

TEST(TiffCommon, TypeSizes) {
    const int expected[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 1, 1, 8, 8, 8, 0};
    for (uint16_t t = 0; t < 20; ++t)
        EXPECT_EQ(TiffTypeSize(t), expected[t]) << t;
    EXPECT_EQ(TiffTypeSize(0xFFFF), 0);
}

TEST(TiffCommon, ByteOrderRoutines) {
    EXPECT_EQ(OrderWord(0x0102, true), 0x0201);
    EXPECT_EQ(OrderWord(0x0102, false), 0x0102);
    EXPECT_EQ(OrderDWord(0x01020304u, true), 0x04030201u);
    EXPECT_EQ(OrderQWord(0x0102030405060708ull, true), 0x0807060504030201ull);

    const uint8_t bytes[] = {0x12, 0x34, 0x56};
    TBufferStream s(bytes, sizeof bytes);
    EXPECT_EQ(ReadOrderedWord(s, TiffNeedsSwap(false)), 0x1234);
    EXPECT_EQ(ReadOrderedWord(s, TiffNeedsSwap(false)), 0) << "only one byte left";
    s.SetPosition(0);
    EXPECT_EQ(ReadOrderedDWord(s, false), 0u);
    s.SetPosition(0);
    EXPECT_EQ(ReadOrderedQWord(s, false), 0u);
}

TEST(TiffCommon, PadToEvenWritesOneZeroOnlyAtOddPositions) {
    TMemoryStream m;
    bool aborting = false;
    EXPECT_EQ(PadToEven(m, aborting), 0);
    m.WriteByte(7);
    EXPECT_EQ(PadToEven(m, aborting), 2);
    EXPECT_EQ(m.Bytes(), (std::vector<uint8_t>{7, 0}));
    EXPECT_FALSE(aborting);

    const uint8_t one[1] = {1};
    TBufferStream readOnly(one, 1);
    readOnly.SetPosition(1);
    EXPECT_EQ(PadToEven(readOnly, aborting), 2);
    EXPECT_TRUE(aborting) << "a write that fails sets the abort flag";
}

} // namespace
