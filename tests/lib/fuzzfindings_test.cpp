// Inputs the fuzzers found faults with, read through the code they broke. The
// inputs live with the fuzzing harnesses (fuzz/regressions/<harness>/), which
// replay all of them; these tests state what each one shows.
#include "metadata/imageio.h"
#include "metadata/inject.h"
#include "testutil.h"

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

// Offset of the first FF DA found by walking the segments from the start.
size_t FirstScan(const std::vector<uint8_t>& d)
{
    size_t i = 2;
    while (i + 4 <= d.size() && d[i] == 0xFF && d[i + 1] != 0xDA) i += 2 + (size_t(d[i + 2]) << 8 | d[i + 3]);
    return i;
}

} // namespace

// Entropy-coded data holding bytes that look like a start of image, an "Exif" APP1
// and an APP0: the rewrite keeps them all and puts its one new segment in front.
TEST(FuzzFindings, ScanDataThatLooksLikeExifSegmentsPassesUnchanged)
{
    const std::vector<uint8_t> in = Finding("fuzz_inject", "exif-app1-inside-scan-data");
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
    const size_t scanIn = FirstScan(in), scanOut = FirstScan(out);
    ASSERT_LT(scanIn, in.size());
    ASSERT_LT(scanOut, out.size());
    EXPECT_TRUE(std::equal(in.begin() + static_cast<std::ptrdiff_t>(scanIn), in.end(),
                           out.begin() + static_cast<std::ptrdiff_t>(scanOut), out.end()));
    // Exactly one new segment: the output grew by it alone.
    const std::vector<uint8_t> segment = BuildExifSegment(io.Params(), true);
    EXPECT_EQ(out.size(), in.size() + segment.size() + 4);

    TImageIO again;
    ASSERT_TRUE(again.ParamsFromBuffer(out.data(), out.size()));
    EXPECT_EQ(again.Params().EXIF_GPSLatitudeRef(), "S");
    EXPECT_EQ(again.Params().EXIF_GPSLatitudeDegrees(), 33);
}
