// Every photo of the corpus: the record holds a GPS position exactly when
// exiftool finds a latitude and a longitude with their references in the GPS
// directory, and then the same position.
#include "metadata/imageio.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <map>

namespace {

TEST(GpsPositionCorpus, HeldExactlyWhenExiftoolFindsBothCoordinatesWithReferences)
{
    if (!testutil::HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed: the comparison needs it";
    const auto files = testutil::CorpusFiles();
    ASSERT_FALSE(files.empty());
    std::string cmd = "exiftool -j -n -q -q -GPS:GPSLatitude -GPS:GPSLongitude -GPS:GPSLatitudeRef -GPS:GPSLongitudeRef";
    for (const auto& f : files) cmd += " " + testutil::ShellQuote(f.string());
    const nlohmann::json all = nlohmann::json::parse(testutil::RunCommand(cmd + " 2>/dev/null"));
    std::map<std::string, nlohmann::json> oracle;
    for (const auto& o : all) oracle[std::filesystem::path(o.at("SourceFile").get<std::string>()).filename().string()] = o;

    int held = 0;
    for (const auto& f : files) {
        const std::string name = f.filename().string();
        SCOPED_TRACE(name);
        const nlohmann::json& o = oracle[name];
        const bool expected = o.contains("GPSLatitude") && o["GPSLatitude"].is_number() &&
                              o.contains("GPSLongitude") && o["GPSLongitude"].is_number() &&
                              o.contains("GPSLatitudeRef") && o.contains("GPSLongitudeRef");
        TImageIO io;
        io.ParamsFromFile(f);
        const TIOParams& p = io.Params();
        EXPECT_EQ(p.EXIF_HasGPSPosition(), expected);
        if (!expected || !p.EXIF_HasGPSPosition()) continue;
        ++held;
        EXPECT_NEAR(std::fabs(p.EXIF_GPSLatitude()), o["GPSLatitude"].get<double>(), 1e-9);
        EXPECT_NEAR(std::fabs(p.EXIF_GPSLongitude()), o["GPSLongitude"].get<double>(), 1e-9);
    }
    EXPECT_GT(held, 0);
}

} // namespace
