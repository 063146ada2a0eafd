// Every corpus photo read and rewritten under a name in several scripts: on
// Windows the name reaches the system as UTF-16 (no ANSI code page holds it),
// elsewhere as UTF-8 bytes. The outcome must be the one the plain ASCII name gives.
#include "metadata/imageio.h"
#include "metadata/inject.h"
#include "testutil.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

fs::path WideName(const fs::path& file)
{
    return (testutil::NonAsciiName() += " ") += file.filename();
}

struct Outcome {
    bool read = false;
    int fileType = 0, width = 0, height = 0, markers = 0;
    bool hasExif = false;
    std::string make;
    double latitude = 0, longitude = 0;
    std::u16string fileName;
    bool pixels = false;
    bool rewritten = false;
    std::vector<uint8_t> bytes; // the file after the rewrite
};

Outcome ReadAndRewrite(const fs::path& file)
{
    Outcome o;
    TImageIO meta;
    o.read = meta.ParamsFromFile(file);
    const TIOParams& r = meta.Params();
    o.fileType = r.FileType();
    o.width = r.Width();
    o.height = r.Height();
    o.markers = r.JPEG_MarkerList().Count();
    o.hasExif = r.EXIF_HasEXIFData();
    o.make = r.EXIF_Make();
    o.latitude = r.EXIF_GPSLatitude();
    o.longitude = r.EXIF_GPSLongitude();
    o.fileName = r.FileName();

    TImageIO pixels;
    pixels.Params().setJPEG_Scale(ioJPEG_EIGHTH);
    try {
        o.pixels = pixels.LoadFromFileJpeg(file);
    } catch (const std::exception&) {
        o.pixels = false;
    }

    TIOParams& p = meta.Params();
    p.setEXIF_GPSVersionID("2.2.0.0");
    p.setEXIF_GPSLatitude(-33.8567844);
    p.setEXIF_GPSLongitude(151.2152967);
    p.setEXIF_HasEXIFData(true);
    o.rewritten = meta.InjectJpegEXIF(file);
    o.bytes = testutil::ReadBytes(file);
    return o;
}

TEST(NonAsciiNames, EveryCorpusPhotoReadsAndRewritesAsUnderAnAsciiName)
{
    const auto files = testutil::CorpusFiles();
    ASSERT_FALSE(files.empty());
    testutil::TempDir dir;
    int rewritten = 0;
    for (const auto& f : files) {
        SCOPED_TRACE(testutil::PathText(f.filename()));
        const fs::path plain = dir.path() / f.filename();
        const fs::path wide = dir.path() / WideName(f);
        testutil::CopyFile(f, plain);
        testutil::CopyFile(f, wide);
        ASSERT_TRUE(fs::exists(wide));

        const Outcome a = ReadAndRewrite(plain);
        const Outcome b = ReadAndRewrite(wide);
        EXPECT_EQ(b.read, a.read);
        EXPECT_EQ(b.fileType, a.fileType);
        EXPECT_EQ(b.width, a.width);
        EXPECT_EQ(b.height, a.height);
        EXPECT_EQ(b.markers, a.markers);
        EXPECT_EQ(b.hasExif, a.hasExif);
        EXPECT_EQ(b.make, a.make);
        EXPECT_EQ(b.latitude, a.latitude);
        EXPECT_EQ(b.longitude, a.longitude);
        const std::u16string& name = b.fileName;
        const std::u16string expected = WideName(f).u16string();
        ASSERT_GE(name.size(), expected.size());
        EXPECT_EQ(name.substr(name.size() - expected.size()), expected);
        EXPECT_EQ(b.pixels, a.pixels);
        EXPECT_EQ(b.rewritten, a.rewritten);
        EXPECT_TRUE(b.bytes == a.bytes) << "the two rewrites differ";
        if (!b.rewritten) {
            EXPECT_TRUE(b.bytes == testutil::ReadBytes(f)) << "a refused rewrite changed the file";
            continue;
        }
        ++rewritten;
        // A photo cut short reads as failed, before the rewrite and after it.
        TImageIO again;
        EXPECT_EQ(again.ParamsFromFile(wide), b.read);
        if (!b.read) continue;
        EXPECT_NEAR(again.Params().EXIF_GPSLatitude(), -33.8567844, 1e-6);
        EXPECT_NEAR(again.Params().EXIF_GPSLongitude(), 151.2152967, 1e-6);
    }
    EXPECT_GT(rewritten, 0);
    // Nothing but the photos themselves is left in the folder.
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2 * files.size());
}

} // namespace
