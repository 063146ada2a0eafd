// The diagnostic command's dump agrees with ParamsFromFile for every corpus file;
// both of its commands refuse what is not a regular file at once.
#include "metadata/imageio.h"
#include "pipewatch.h"
#include "platform/codepage.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace {

TEST(VellimapMetaDump, OneJsonLinePerFileMatchingTheRecord)
{
    const auto files = testutil::CorpusFiles();
    ASSERT_FALSE(files.empty());
    testutil::TempDir dir;
    const auto missing = dir.path() / "missing.jpg";
    std::string cmd = testutil::ShellQuote(VELLIMAP_META_TOOL) + " dump";
    for (const auto& f : files) cmd += " " + testutil::ShellQuote(testutil::PathText(f));
    cmd += " " + testutil::ShellQuote(testutil::PathText(missing));
    int status = -1;
    std::istringstream out(testutil::RunCommand(cmd, &status));
    EXPECT_EQ(status, 0);

    std::vector<nlohmann::json> lines;
    std::string line;
    while (std::getline(out, line)) lines.push_back(nlohmann::json::parse(line)); // throws on bad JSON or UTF-8
    ASSERT_EQ(lines.size(), files.size() + 1);

    for (size_t i = 0; i < files.size(); ++i) {
        const auto& j = lines[i];
        TImageIO io;
        const bool ok = io.ParamsFromFile(files[i]);
        const TIOParams& p = io.Params();
        EXPECT_EQ(j["file"], testutil::PathText(files[i]));
        EXPECT_EQ(j["ok"], ok) << files[i].filename();
        EXPECT_EQ(j["FileType"], p.FileType());
        EXPECT_EQ(j["Width"], p.Width());
        EXPECT_EQ(j["Height"], p.Height());
        EXPECT_EQ(j["DpiX"], p.DpiX());
        EXPECT_EQ(j["DpiY"], p.DpiY());
        const auto& segs = j["segments"];
        ASSERT_EQ(segs.size(), size_t(p.JPEG_MarkerList().Count())) << files[i].filename();
        for (int k = 0; k < p.JPEG_MarkerList().Count(); ++k) {
            EXPECT_EQ(segs[k][0], p.JPEG_MarkerList().MarkerType(k));
            EXPECT_EQ(segs[k][1], p.JPEG_MarkerList().SegmentLength(k));
        }
        for (const char* key : {"EXIF_Make", "EXIF_Model", "EXIF_Orientation", "EXIF_DateTimeOriginal",
                                "EXIF_DateTimeDigitized", "EXIF_UserComment", "EXIF_ImageDescription",
                                "EXIF_GPSLatitude", "EXIF_GPSLongitude", "keywords"})
            EXPECT_TRUE(j.contains(key)) << key;
    }
    EXPECT_EQ(lines.back()["ok"], false);
    EXPECT_EQ(lines.back()["FileType"], 0);
}

#ifndef _WIN32
TEST(VellimapMeta, ANamedPipeIsRefusedAtOnce)
{
    testutil::TempDir dir;
    const auto pipe = dir.path() / "pipe.jpg";
    testutil::PipeWatch watch(pipe);
    ASSERT_TRUE(watch.Made());
    const std::string tool = testutil::ShellQuote(VELLIMAP_META_TOOL);
    const std::string name = testutil::ShellQuote(pipe.string());

    int status = -1;
    const auto dump = nlohmann::json::parse(testutil::RunCommand(tool + " dump " + name, &status));
    EXPECT_EQ(dump["ok"], false);

    // One line on standard error that says why.
    const std::string said = testutil::RunCommand(tool + " setgps " + name + " 48.85 2.29 2>&1 >/dev/null", &status);
    EXPECT_EQ(testutil::ExitCode(status), 1);
    EXPECT_EQ(said, "vellimap-meta: " + pipe.string() + " was not rewritten: it is not a regular file\n");
    EXPECT_FALSE(watch.Opened());
}
#endif

// A photo whose name no ANSI code page holds reaches both commands (on Windows
// the arguments must be taken as UTF-16), and so do notes in such characters (the
// photo's UserComment is UTF-16, so the notes are stored whole).
TEST(VellimapMeta, NamesAndNotesOutsideTheCodePageArriveWhole)
{
    testutil::TempDir dir;
    const auto photo = dir.path() / (testutil::NonAsciiName() += ".jpg");
    testutil::CopyFile(testutil::CorpusDir() / "sony_xperia_e5823_unicode_usercomment.jpg", photo);
    TImageIO before;
    ASSERT_TRUE(before.ParamsFromFile(photo));
    const std::string tool = testutil::ShellQuote(VELLIMAP_META_TOOL);
    const std::string name = testutil::ShellQuote(testutil::PathText(photo));

    int status = -1;
    const auto dump = nlohmann::json::parse(testutil::RunCommand(tool + " dump " + name, &status));
    EXPECT_EQ(testutil::ExitCode(status), 0);
    EXPECT_EQ(dump["file"], testutil::PathText(photo));
    EXPECT_EQ(dump["ok"], true);
    EXPECT_EQ(dump["EXIF_Make"], platform::AnsiToUtf8(before.Params().EXIF_Make()));

    const std::string notes = "Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC \xCE\xB1\xCE\xB2";
    testutil::RunCommand(
        tool + " setgps " + name + " -33.8567844 151.2152967 --notes " + testutil::ShellQuote(notes), &status);
    EXPECT_EQ(testutil::ExitCode(status), 0);
    TImageIO after;
    ASSERT_TRUE(after.ParamsFromFile(photo));
    EXPECT_NEAR(after.Params().EXIF_GPSLatitude(), -33.8567844, 1e-7);
    EXPECT_NEAR(after.Params().EXIF_GPSLongitude(), 151.2152967, 1e-7);
    std::u16string comment = after.Params().EXIF_UserComment();
    while (!comment.empty() && comment.back() == 0) comment.pop_back(); // the terminator written after it
    EXPECT_EQ(platform::WideToUtf8(comment), notes);
    std::vector<std::filesystem::path> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<std::filesystem::path>{photo});
}

TEST(VellimapMetaDump, UnknownCommandPrintsUsage)
{
    int status = 0;
    testutil::RunCommand(testutil::ShellQuote(VELLIMAP_META_TOOL) + " frobnicate 2>" + testutil::NullDevice(),
                         &status);
    EXPECT_NE(status, 0);
}

} // namespace
