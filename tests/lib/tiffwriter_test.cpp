#include "metadata/tiffwriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace {

struct RationalCase {
    double value;
    int32_t num;
    int32_t den;
};

TEST(DoubleToRational, GivesTheExpectedConvergents) {
    const RationalCase cases[] = {
        {0.5, 1, 2},
        {2.8, 14, 5},
        {0.004, 1, 250},
        {7.680000000000859, 192, 25},
        {33.48000000004731, 837, 25},
        {std::numbers::pi, 103993, 33102},
        {-2.5, -5, 2},
        {72, 72, 1},
        {0, 0, 1},
        {1e-20, 1, 999999999},
        {-1e-20, -1, 999999999},
        // Its first convergent's denominator exceeds 2^31 - 1: rounds to 0.
        {1e-10, 0, 1},
        {-1.5, -3, 2},
        // Whole numbers keep their low 32 bits.
        {3000000000.0, static_cast<int32_t>(3000000000u), 1},
        {4294967296.0 + 5, 5, 1},
    };
    for (const auto& c : cases) {
        int32_t n = 7, d = 7;
        DoubleToRational(c.value, n, d, kRationalTolerance);
        EXPECT_EQ(n, c.num) << c.value;
        EXPECT_EQ(d, c.den) << c.value;
    }
}

TEST(DoubleToRational, EndsForValuesWithoutAMeaningfulFraction) {
    const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             1e300,
                             -1e300,
                             9.3e18,
                             2147483647.5,
                             std::numeric_limits<double>::denorm_min(),
                             1e-19 * 1.0000001};
    for (double v : values) {
        int32_t n, d;
        DoubleToRational(v, n, d, kRationalTolerance);
        EXPECT_GE(d, 0) << v;
    }
}

TEST(DoubleToRational, SecondsOfAPositionStayWithinACentimetre) {
    // Seconds of arc as the GPS setter makes them: 1e-7 degree is 0.00036 seconds.
    for (double s = 0.0001234; s < 60; s += 0.7310001) {
        int32_t n, d;
        DoubleToRational(s, n, d, kRationalTolerance);
        ASSERT_GT(d, 0);
        EXPECT_NEAR(static_cast<double>(n) / d, s, 1e-6) << s;
    }
}

// Reads entry i of a directory written by WriteDirectory at position pos.
struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
};

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

std::vector<Entry> ReadDirectory(const std::vector<uint8_t>& b, size_t pos) {
    std::vector<Entry> out;
    const size_t n = b[pos] | (b[pos + 1] << 8);
    for (size_t i = 0; i < n; ++i) {
        const size_t e = pos + 2 + 12 * i;
        out.push_back({static_cast<uint16_t>(b[e] | (b[e + 1] << 8)),
                       static_cast<uint16_t>(b[e + 2] | (b[e + 3] << 8)), Le32(b, e + 4), Le32(b, e + 8)});
    }
    return out;
}

TEST(TiffIfdWriter, StringsEndWithANulAndGoInLineWhenTheyFit) {
    TIETIFFIFDWriter w;
    TMemoryStream data;
    bool aborting = false;
    w.WriteString(data, 1, "R98", aborting);
    w.WriteString(data, 2, "0100", aborting);
    w.WriteString(data, 3, "ABCDEFGH", aborting);
    w.WriteString(data, 4, "", aborting);
    w.WriteMiniString(5, "");
    ASSERT_EQ(w.Count(), 4);
    EXPECT_EQ(w.GetTag(0).DataNum, 4);
    EXPECT_EQ(w.GetTag(0).DataPos, 0x00383952u); // "R98" and its NUL
    EXPECT_EQ(w.GetTag(1).DataNum, 5);
    EXPECT_EQ(w.GetTag(1).DataPos, 0u);
    EXPECT_EQ(w.GetTag(2).DataNum, 9);
    EXPECT_EQ(w.GetTag(2).DataPos, 6u);
    EXPECT_EQ(w.GetTag(3).IdTag, 5);
    EXPECT_EQ(w.GetTag(3).DataNum, 0);
    EXPECT_EQ(w.GetTag(3).DataPos, 0u);
    EXPECT_EQ(data.Bytes(),
              std::vector<uint8_t>({'0', '1', '0', '0', 0, 0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 0}));
    EXPECT_FALSE(aborting);
}

TEST(TiffIfdWriter, AMiniTextLongerThanFourBytesGoesOutOfLine) {
    TIETIFFIFDWriter w;
    TMemoryStream data;
    bool aborting = false;
    w.WriteMiniText(data, 36864, TIFF_UNDEFINED, "0230", aborting);
    w.WriteMiniText(data, 1, TIFF_ASCII, "North", aborting);
    w.WriteMiniText(data, 2, TIFF_UNDEFINED, "012345", aborting);
    w.WriteMiniString(3, "ABCDEF");
    EXPECT_EQ(w.GetTag(0).DataNum, 4);
    EXPECT_EQ(w.GetTag(0).DataPos, 0x30333230u);
    EXPECT_EQ(w.GetTag(1).DataNum, 6);
    EXPECT_EQ(w.GetTag(1).DataPos, 0u);
    EXPECT_EQ(w.GetTag(2).DataNum, 6);
    EXPECT_EQ(w.GetTag(2).DataPos, 6u);
    // The form without a stream cannot go out of line: it keeps 4 bytes and says so.
    EXPECT_EQ(w.GetTag(3).DataNum, 4);
    EXPECT_EQ(data.Bytes(), std::vector<uint8_t>({'N', 'o', 'r', 't', 'h', 0, '0', '1', '2', '3', '4', '5'}));
}

TEST(TiffIfdWriter, WideStrings) {
    TIETIFFIFDWriter w;
    TMemoryStream data;
    bool aborting = false;
    w.WriteWideString(data, 40091, u"A", aborting);
    w.WriteWideString(data, 40092, u"Hi", aborting);
    w.WriteWideString(data, 40093, u"", aborting);
    ASSERT_EQ(w.Count(), 2);
    EXPECT_EQ(w.GetTag(0).DataType, 1);
    EXPECT_EQ(w.GetTag(0).DataNum, 4u);
    EXPECT_EQ(w.GetTag(0).DataPos, 0x41u);
    EXPECT_EQ(w.GetTag(1).DataNum, 6u);
    EXPECT_EQ(data.Bytes(), std::vector<uint8_t>({'H', 0, 'i', 0, 0, 0}));
}

TEST(TiffIfdWriter, OutOfLineValuesStartAtEvenPositions) {
    struct Case {
        const char* name;
        std::string text; // written first, then a rational
        uint32_t rationalPos;
        size_t size;
    };
    const Case cases[] = {{"nothing before", "", 0, 8},
                          {"five characters", "ABCDE", 6, 14},
                          {"six characters", "ABCDEF", 8, 16}};
    for (const auto& c : cases) {
        TIETIFFIFDWriter w;
        TMemoryStream data;
        bool aborting = false;
        w.WriteString(data, 1, c.text, aborting);
        w.WriteSingleRational(data, 2, 0.5, aborting);
        EXPECT_EQ(w.GetTag(w.Count() - 1).DataPos, c.rationalPos) << c.name;
        EXPECT_EQ(data.Bytes().size(), c.size) << c.name;
    }
    TIETIFFIFDWriter w;
    TMemoryStream data;
    bool aborting = false;
    w.WriteSingleRational(data, 1, 0.5, aborting);
    w.WriteSingleRational(data, 2, -1.5, aborting);
    EXPECT_EQ(w.GetTag(0).DataPos, 0u);
    EXPECT_EQ(w.GetTag(1).DataPos, 8u);
    EXPECT_EQ(w.GetTag(1).DataType, 5);
    EXPECT_EQ(data.Bytes(),
              std::vector<uint8_t>({1, 0, 0, 0, 2, 0, 0, 0, 0xFD, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0}));
}

TEST(TiffIfdWriter, ShortsInLineUpToTwoValues) {
    TIETIFFIFDWriter w;
    TMemoryStream data;
    bool aborting = false;
    w.WriteMultiShort(data, 1, {100}, aborting);
    w.WriteMultiShort(data, 2, {0, 200}, aborting);
    w.WriteMultiShort(data, 3, {10, 20, 30, 40}, aborting);
    EXPECT_EQ(w.GetTag(0).DataPos, 100u);
    EXPECT_EQ(w.GetTag(1).DataPos, 200u << 16);
    EXPECT_EQ(w.GetTag(2).DataNum, 4u);
    EXPECT_EQ(data.Bytes(), std::vector<uint8_t>({10, 0, 20, 0, 30, 0, 40, 0}));
}

TEST(TiffIfdWriter, ATagMissingFromTheListWritesNothing) {
    TIETIFFIFDWriter w;
    TMemoryStream data;
    data.WriteByte(0xAA); // odd position: a pad byte would show
    bool aborting = false;
    const std::vector<int> list = {33434};
    w.WriteSingleShort(34850, 2, &list);
    w.WriteSingleRational(data, 33437, 2.8, aborting, &list);
    w.WriteSingleUndefined(41728, 3, &list);
    EXPECT_EQ(w.Count(), 0);
    EXPECT_EQ(data.Bytes().size(), 1u);
    w.WriteSingleRational(data, 33434, 0.004, aborting, &list);
    w.WriteSingleShort(34850, 2);
    EXPECT_EQ(w.Count(), 2);
    EXPECT_EQ(w.GetTag(0).DataPos, 2u);
}

TEST(TiffIfdWriter, DirectoryIsSortedAndEndsAtAnEvenPosition) {
    TIETIFFIFDWriter w;
    w.AddTag(34665, 4, 1, 99);
    w.AddTag(270, 2, 3, 0x414141);
    w.AddTag(282, 5, 1, 8);
    TMemoryStream out;
    out.WriteByte(0);
    bool aborting = false;
    const int64_t pos = w.WriteDirectory(out, 0, aborting);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(out.Size(), pos + 12 * 3 + 6);
    const auto entries = ReadDirectory(out.Bytes(), static_cast<size_t>(pos));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].tag, 270);
    EXPECT_EQ(entries[1].tag, 282);
    EXPECT_EQ(entries[2].tag, 34665);
    EXPECT_EQ(entries[2].value, 99u);
    EXPECT_EQ(Le32(out.Bytes(), static_cast<size_t>(out.Size() - 4)), 0u);
}

// A stream that takes nothing: every write is short.
class FullStream : public TMemoryStream {
public:
    size_t Write(const void*, size_t) override { return 0; }
};

TEST(TiffIfdWriter, AShortWriteSetsTheAbortFlagButStillAddsTheEntry) {
    TIETIFFIFDWriter w;
    FullStream data;
    bool aborting = false;
    w.WriteString(data, 1, "ABCDEFGH", aborting);
    EXPECT_TRUE(aborting);
    EXPECT_EQ(w.Count(), 1);
}

} // namespace
