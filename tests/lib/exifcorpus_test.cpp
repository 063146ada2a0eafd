// Every photo of the corpus: the EXIF values we read against exiftool's.
#include "metadata/exifpayload.h"
#include "metadata/exifread.h"
#include "metadata/imageio.h"
#include "platform/codepage.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <set>

namespace {

// The payload of the first APP1 segment that holds EXIF, from a small scan of the
// segments before the first scan; empty when there is none.
std::vector<uint8_t> FirstExifPayload(const std::vector<uint8_t>& file)
{
    size_t pos = 0;
    while (pos + 3 <= file.size() && pos < 150 && !(file[pos] == 0xFF && file[pos + 1] == 0xD8 && file[pos + 2] == 0xFF))
        ++pos;
    pos += 2;
    while (pos + 4 <= file.size()) {
        if (file[pos] != 0xFF) return {};
        const uint8_t marker = file[pos + 1];
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) return {};
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2;
            continue;
        }
        const size_t len = static_cast<size_t>(file[pos + 2] << 8 | file[pos + 3]);
        if (len < 2 || len - 2 > file.size() - pos - 4) return {};
        const uint8_t* payload = file.data() + pos + 4;
        if (marker == 0xE1 && IsExifPayload(payload, len - 2)) return {payload, payload + len - 2};
        pos += 2 + len;
    }
    return {};
}

std::string Text(const nlohmann::json& v)
{
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    return v.dump();
}

// A value of exiftool's JSON under any of the EXIF groups given, or null.
const nlohmann::json* Find(const nlohmann::json& obj, std::initializer_list<const char*> keys)
{
    for (const char* k : keys)
        if (obj.contains(k)) return &obj.at(k);
    return nullptr;
}

// exiftool shows Make and Model without trailing blanks, and a UserComment up to
// its first NUL without trailing blanks. The record keeps the stored bytes (the
// EXIF writer puts them back as they were), so the comparison looks at what
// exiftool shows.
std::string AsExiftoolShows(std::string s, const std::string& field)
{
    if (field == "UserComment") s = s.substr(0, s.find('\0'));
    if (field == "UserComment" || field == "Make" || field == "Model")
        while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Differences that are expected, with the reason; keyed by file and field.
const std::map<std::pair<std::string, std::string>, std::string> kKnownDifferences = {
    {{"broken_ifd1_exiv2_MM.jpg", "DateTimeOriginal"},
     "the EXIF tags of this file sit in IFD0 although it has an EXIF directory; they are looked up in the "
     "EXIF directory only (and kept as raw IFD0 entries for a rewrite), exiftool reports them from IFD0"},
    {{"broken_ifd1_exiv2_MM.jpg", "CreateDate"}, "as DateTimeOriginal"},
};

TEST(ExifCorpus, ValuesMatchExiftool)
{
    if (!testutil::HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed: the corpus comparison needs it";
    const auto files = testutil::CorpusFiles();
    std::string cmd = "exiftool -j -n -G1 -q -q -EXIF:all";
    for (const auto& f : files) cmd += " " + testutil::ShellQuote(f.string());
    const nlohmann::json all = nlohmann::json::parse(testutil::RunCommand(cmd + " 2>/dev/null"));
    std::map<std::string, nlohmann::json> oracle;
    for (const auto& o : all) oracle[std::filesystem::path(o.at("SourceFile").get<std::string>()).filename().string()] = o;

    std::set<std::pair<std::string, std::string>> seenKnown;
    int compared = 0;
    for (const auto& f : files) {
        const std::string name = f.filename().string();
        SCOPED_TRACE(name);
        TImageIO io;
        const TIOParams& p = io.Params();
        const bool read = io.ParamsFromFile(f) && p.EXIF_HasEXIFData();
        const nlohmann::json& o = oracle[name];
        auto check = [&](const std::string& field, const nlohmann::json* want, const std::string& got,
                         const std::string& absent) {
            const std::string expected = want ? Text(*want) : absent;
            const std::string shown = AsExiftoolShows(got, field);
            const bool known = kKnownDifferences.count({name, field}) > 0;
            if (known) {
                seenKnown.insert({name, field});
                EXPECT_NE(shown, expected) << field << ": listed as a known difference but now agrees";
            } else {
                EXPECT_EQ(shown, expected) << field;
            }
        };
        if (!read) {
            EXPECT_EQ(Find(o, {"IFD0:Make", "IFD0:Model", "ExifIFD:DateTimeOriginal"}), nullptr)
                << "exiftool reads EXIF that we do not";
            continue;
        }
        ++compared;
        check("Make", Find(o, {"IFD0:Make"}), p.EXIF_Make(), "");
        check("Model", Find(o, {"IFD0:Model"}), p.EXIF_Model(), "");
        check("ImageDescription", Find(o, {"IFD0:ImageDescription"}), p.EXIF_ImageDescription(), "");
        check("Orientation", Find(o, {"IFD0:Orientation"}), std::to_string(p.EXIF_Orientation()), "1");
        check("DateTimeOriginal", Find(o, {"ExifIFD:DateTimeOriginal", "IFD0:DateTimeOriginal"}),
              p.EXIF_DateTimeOriginal(), "");
        check("CreateDate", Find(o, {"ExifIFD:CreateDate", "IFD0:CreateDate"}), p.EXIF_DateTimeDigitized(), "");
        check("UserComment", Find(o, {"ExifIFD:UserComment", "IFD0:UserComment"}),
              platform::WideToUtf8(p.EXIF_UserComment()), "");

        const nlohmann::json* lat = Find(o, {"GPS:GPSLatitude"});
        const nlohmann::json* lon = Find(o, {"GPS:GPSLongitude"});
        auto signedDeg = [&](const nlohmann::json* v, const char* refKey) {
            if (!v || !v->is_number()) return 0.0;
            const nlohmann::json* ref = Find(o, {refKey});
            const std::string r = ref ? Text(*ref) : "";
            return (r == "S" || r == "W") ? -v->get<double>() : v->get<double>();
        };
        const bool latKnown = kKnownDifferences.count({name, "GPSLatitude"}) > 0;
        if (latKnown) seenKnown.insert({name, "GPSLatitude"});
        if (!latKnown) {
            EXPECT_NEAR(p.EXIF_GPSLatitude(), signedDeg(lat, "GPS:GPSLatitudeRef"), 1e-9) << "latitude";
            EXPECT_NEAR(p.EXIF_GPSLongitude(), signedDeg(lon, "GPS:GPSLongitudeRef"), 1e-9) << "longitude";
        }
    }
    // Every photo the index gives a byte order has EXIF that reads.
    const std::vector<testutil::CorpusRow> index = testutil::CorpusIndex();
    EXPECT_EQ(compared, std::count_if(index.begin(), index.end(),
                                      [](const testutil::CorpusRow& row) { return row.at("byte_order") != "none"; }));
    for (const testutil::CorpusRow& row : index) {
        if (row.at("byte_order") == "none") continue;
        const std::string& name = row.at("file");
        const bool hasThumbnail = row.at("has_thumbnail") == "yes";
        SCOPED_TRACE(name);
        TImageIO io;
        ASSERT_TRUE(io.ParamsFromFile(testutil::CorpusDir() / name));
        const TIEBitmap* thumb = io.Params().EXIF_Bitmap();
        // This photo's IFD1 points at 28 bytes that are no JPEG (exiftool warns so too).
        const bool decodes = hasThumbnail && name != "ricoh_gps_west_usercomment_MM.jpg";
        EXPECT_EQ(thumb && !thumb->IsEmpty(), decodes) << "the EXIF thumbnail decodes exactly when there is one";
    }
    for (const auto& k : kKnownDifferences)
        EXPECT_TRUE(seenKnown.count(k.first)) << k.first.first << " " << k.first.second << ": listed but not met";
}

TEST(ExifCorpus, EveryPhotoAndEveryTruncationReadsWithoutHarm)
{
    for (const auto& f : testutil::CorpusFiles()) {
        const auto payload = FirstExifPayload(testutil::ReadBytes(f));
        if (payload.empty()) continue;
        SCOPED_TRACE(f.filename().string());
        TIOParams p;
        EXPECT_TRUE(ParseExifSegment(payload.data(), payload.size(), p, true));
        ASSERT_NE(p.EXIF_Bitmap(), nullptr);
        // Cut short at a spread of lengths, thumbnail included.
        for (size_t n = 0; n < payload.size(); n += 1 + payload.size() / 64) {
            TIOParams q;
            EXPECT_TRUE(ParseExifSegment(payload.data(), n, q, true) || n < 4);
            q.EXIF_Bitmap();
        }
    }
}

} // namespace
