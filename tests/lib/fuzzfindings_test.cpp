// Inputs the fuzzers found faults with, read through the code they broke. The
// inputs live with the fuzzing harnesses (fuzz/regressions/<harness>/), which
// replay all of them; these tests state what each one shows.
#include "metadata/exifread.h"
#include "metadata/imageio.h"
#include "metadata/exifreader.h"
#include "metadata/inject.h"
#include "metadata/tiffreader.h"
#include "testutil.h"
#include "tiff_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

std::vector<uint8_t> Finding(const char* harness, const char* name)
{
    // The project folder is the parent of tests/data.
    const auto root = std::filesystem::path(VELLIMAP_TEST_DATA_DIR).parent_path().parent_path();
    const auto p = root / "fuzz" / "regressions" / harness / name;
    std::vector<uint8_t> bytes = testutil::ReadBytes(p);
    EXPECT_FALSE(bytes.empty()) << p;
    return bytes;
}

// Offset of the start of image and of the first FF DA found by walking the
// segments from there.
size_t StartOfImage(const std::vector<uint8_t>& d)
{
    for (size_t i = 0; i + 1 < d.size(); ++i)
        if (d[i] == 0xFF && d[i + 1] == 0xD8) return i;
    return d.size();
}

size_t FirstScan(const std::vector<uint8_t>& d)
{
    size_t i = StartOfImage(d) + 2;
    while (i + 4 <= d.size() && d[i] == 0xFF && d[i + 1] != 0xDA) i += 2 + (size_t(d[i + 2]) << 8 | d[i + 3]);
    return i;
}

} // namespace

// Files whose rewrite lost data: entropy-coded data holding bytes that look like a
// start of image, an "Exif" APP1 and an APP0 (they were dropped, or the new
// segment put among them); an APP0 before the start of image (the new segment
// went there, outside the image, and the old one was dropped). The rewrite now
// keeps everything but the old Exif APP1, puts its one new segment inside the
// image, and the position reads back.
TEST(FuzzFindings, TheRewriteKeepsEveryOtherByteAndReadsBack)
{
    for (const char* name : {"exif-app1-inside-scan-data", "app0-before-start-of-image"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> in = Finding("fuzz_inject", name);
        ASSERT_GT(in.size(), 100u);
        TImageIO io;
        ASSERT_TRUE(io.ParamsFromBuffer(in.data(), in.size()));
        io.Params().setEXIF_HasEXIFData(true);
        io.Params().setEXIF_GPSVersionID("2.2.0.0");
        io.Params().setEXIF_GPSLatitudeRef("S");
        io.Params().setEXIF_GPSLatitudeDegrees(33);

        TBufferStream input(in.data(), in.size());
        TMemoryStream output;
        ASSERT_TRUE(io.InjectJpegEXIFStream(input, output));
        const std::vector<uint8_t>& out = output.Bytes();
        const size_t soiIn = StartOfImage(in), soiOut = StartOfImage(out);
        ASSERT_EQ(soiIn, soiOut);
        EXPECT_TRUE(std::equal(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(soiIn), out.begin()));
        const size_t scanIn = FirstScan(in), scanOut = FirstScan(out);
        ASSERT_LT(scanIn, in.size());
        ASSERT_LT(scanOut, out.size());
        EXPECT_TRUE(std::equal(in.begin() + static_cast<std::ptrdiff_t>(scanIn), in.end(),
                               out.begin() + static_cast<std::ptrdiff_t>(scanOut), out.end()));

        TImageIO again;
        ASSERT_TRUE(again.ParamsFromBuffer(out.data(), out.size()));
        EXPECT_EQ(again.Params().EXIF_GPSLatitudeRef(), "S");
        EXPECT_EQ(again.Params().EXIF_GPSLatitudeDegrees(), 33);
    }
}

// A BigTIFF entry whose value offset is negative as a signed 64-bit number: the
// array read finds no room for its values (and computes that without overflow).
TEST(FuzzFindings, ABigTiffOffsetBeyondSignedRangeHoldsNoValues)
{
    const std::vector<uint8_t> in = Finding("fuzz_tiff_ifd", "bigtiff-negative-value-offset");
    TBufferStream s(in.data(), in.size());
    TIETIFFIFDReader r;
    r.Stream = &s;
    int64_t first = 0;
    ASSERT_TRUE(ReadTiffHeader(s, r.LittleEndian, r.IsBigTIFF, r.DataPosSize, first));
    ASSERT_TRUE(r.IsBigTIFF);
    int count = 0;
    ASSERT_TRUE(r.ReadIFD(0, first, count));
    std::vector<int64_t> values;
    EXPECT_EQ(r.ReadArrayIntegers(values, 273), 0);
    EXPECT_TRUE(values.empty());
}

// A JFIF header without a real density and an EXIF horizontal resolution that no
// int can hold (a FLOAT of -1.7e38): that resolution counts as unknown (0)
// instead of an undefined conversion; the vertical one (300) stands.
TEST(FuzzFindings, AResolutionBeyondIntIsUnknown)
{
    const std::vector<uint8_t> in = Finding("fuzz_inject", "exif-resolution-beyond-int");
    TImageIO io;
    ASSERT_TRUE(io.ParamsFromBuffer(in.data(), in.size()));
    EXPECT_EQ(io.Params().DpiX(), 0);
    EXPECT_EQ(io.Params().DpiY(), 300);
}

// An EXIF block whose IFD0 claims differing bit depths per sample (8, 5, 6) and
// also holds a GPS position. The bit depths describe no image of the EXIF block;
// they once made the reader give up on the whole block, so a rewrite that copied
// them through left a photo whose position this program could no longer read.
TEST(FuzzFindings, DifferingBitDepthsInAnExifBlockKeepItsMetadata)
{
    for (bool le : {true, false}) {
        SCOPED_TRACE(le ? "II" : "MM");
        tifffixture::Bytes b(le);
        b.Header(8);
        // IFD0: BitsPerSample (3 SHORTs at 50), Make (in line), GPS pointer (at 58).
        b.U16(3);
        b.Entry(258, 3, 3, 50);
        b.EntryInline(271, 2, 4, {'A', 'c', 'm', 0});
        b.Entry(34853, 4, 1, 58);
        b.U32(0);
        b.U16(8).U16(5).U16(6).U16(0); // 50: the bit depths, padded
        // 58: GPS directory with the latitude reference and degrees.
        b.U16(2);
        b.EntryInline(1, 2, 2, {'S', 0, 0, 0});
        b.Entry(2, 5, 3, 88);
        b.U32(0);
        b.U32(33).U32(1).U32(51).U32(1).U32(0).U32(1); // 88: 33° 51' 0"
        TIOParams params;
        ASSERT_TRUE(ParseExifSegment(b.Data().data(), b.Size(), params, false));
        EXPECT_EQ(params.EXIF_Make(), "Acm");
        EXPECT_EQ(params.EXIF_GPSLatitudeRef(), "S");
        EXPECT_EQ(params.EXIF_GPSLatitudeDegrees(), 33);
    }
}
