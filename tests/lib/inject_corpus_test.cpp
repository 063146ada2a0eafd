// Writing a position and notes into every corpus photo that has EXIF, with the
// diagnostic tool exactly as "Update Photo" does it, and checking the result with
// exiftool and exiv2: the new values are there; every other EXIF and MakerNote
// value exiftool reads is as it was (none lost, changed or added but the tags a
// new directory needs); the thumbnail's bytes are the same; no new validation
// warning; every byte outside the EXIF segment is as it was; and the same update
// again leaves the file byte for byte as the first one did.
#include "exiftooljson.h"
#include "jpegfixture.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>

namespace {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;
using testutil::ExifToolJson;
using testutil::QuoteAll;

std::string Quote(const fs::path& p) {
    return testutil::ShellQuote(p.string());
}

// exiftool's text output for files, line by line with the name of the file each
// line belongs to (a run over one file names none).
std::map<std::string, std::vector<std::string>> ExifToolLines(const std::string& options,
                                                              const std::vector<fs::path>& files) {
    std::map<std::string, std::vector<std::string>> out;
    const std::string text = testutil::RunCommand("exiftool " + options + QuoteAll(files) + " 2>/dev/null");
    std::istringstream in(text);
    std::string line, current = files.size() == 1 ? files[0].filename().string() : "";
    while (std::getline(in, line)) {
        if (line.rfind("======== ", 0) == 0) {
            current = fs::path(line.substr(9)).filename().string();
            out[current];
        } else {
            out[current].push_back(line);
        }
    }
    return out;
}

// `exiftool -validate -warning -a` per file: its warnings.
std::map<std::string, std::set<std::string>> Warnings(const std::vector<fs::path>& files) {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& [file, lines] : ExifToolLines("-validate -warning -a -s", files)) {
        std::set<std::string>& warnings = out[file];
        for (const std::string& line : lines) {
            const auto colon = line.find(": ");
            if (line.rfind("Warning", 0) == 0 && colon != std::string::npos) warnings.insert(line.substr(colon + 2));
        }
    }
    return out;
}

const char* kTags = "-a -G1 -n -EXIF:all -MakerNotes:all";
// The same with the bytes of every binary value: previews, thumbnails, MakerNote data.
const char* kBinaryTags = "-a -G1 -n -b -EXIF:all -MakerNotes:all";

// Every value exiftool reads of each file, by "Group:Tag", sorted: a tag a
// directory names twice has two values (its JSON would keep one of them).
using TagValues = std::map<std::string, std::vector<std::string>>;
std::map<std::string, TagValues> ExifToolValues(const std::vector<fs::path>& files) {
    std::map<std::string, TagValues> out;
    for (const auto& [file, lines] : ExifToolLines(std::string("-s ") + kTags, files)) {
        TagValues& values = out[file];
        for (const std::string& line : lines) {
            // "[Group]   Tag   : value"
            const auto close = line.find(']');
            const auto colon = line.find(": ", close == std::string::npos ? 0 : close);
            if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos) continue;
            std::string tag;
            std::istringstream(line.substr(close + 1, colon - close - 1)) >> tag;
            values[line.substr(1, close - 1) + ":" + tag].push_back(line.substr(colon + 2));
        }
        for (auto& [key, list] : values)
            std::sort(list.begin(), list.end());
    }
    return out;
}

// exiv2's reading of the position of each file, as signed degrees.
std::map<std::string, std::pair<double, double>> Exiv2Positions(const std::vector<fs::path>& files) {
    std::map<std::string, std::map<std::string, std::string>> keys;
    const std::string text = testutil::RunCommand(
        "exiv2 -K Exif.GPSInfo.GPSLatitude -K Exif.GPSInfo.GPSLatitudeRef -K Exif.GPSInfo.GPSLongitude "
        "-K Exif.GPSInfo.GPSLongitudeRef -Pkv" +
        QuoteAll(files) + " 2>/dev/null");
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string file, key, value;
        fields >> file >> key;
        std::getline(fields >> std::ws, value);
        keys[fs::path(file).filename().string()][key] = value;
    }
    auto degrees = [](const std::string& dms, const std::string& ref) {
        std::istringstream in(dms);
        double v = 0, scale = 1;
        std::string part;
        while (in >> part) {
            const auto slash = part.find('/');
            if (slash == std::string::npos) return std::nan("");
            v += std::stod(part.substr(0, slash)) / std::stod(part.substr(slash + 1)) / scale;
            scale *= 60;
        }
        return ref == "S" || ref == "W" ? -v : v;
    };
    std::map<std::string, std::pair<double, double>> out;
    for (auto& [file, k] : keys)
        out[file] = {degrees(k["Exif.GPSInfo.GPSLatitude"], k["Exif.GPSInfo.GPSLatitudeRef"]),
                     degrees(k["Exif.GPSInfo.GPSLongitude"], k["Exif.GPSInfo.GPSLongitudeRef"])};
    return out;
}

// The segments of a JPEG up to its first start-of-scan, and the offset of that scan.
struct Layout {
    std::vector<Bytes> segments; // each whole, marker included
    size_t scan = 0;
};

bool IsExifApp1(const Bytes& seg) {
    return seg.size() >= 10 && seg[1] == 0xE1 && seg[4] == 'E' && seg[5] == 'x' && seg[6] == 'i' && seg[7] == 'f' &&
           seg[8] == 0;
}

Layout ReadLayout(const Bytes& b) {
    Layout l;
    size_t i = 2;
    while (i + 4 <= b.size()) {
        if (b[i] != 0xFF) break;
        const uint8_t m = b[i + 1];
        if (m == 0xFF) { // fill byte: part of the next segment
            ++i;
            continue;
        }
        if (m == 0xDA) {
            l.scan = i;
            return l;
        }
        const size_t len = (b[i + 2] << 8) | b[i + 3];
        const size_t end = std::min(b.size(), i + 2 + len);
        l.segments.emplace_back(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(end));
        i = end;
    }
    l.scan = b.size();
    return l;
}

struct Position {
    double lat, lon;
};

// One position in each hemisphere; each file gets its own small shift.
const Position kHemispheres[] = {
    {48.8583701, 2.2944813}, {-33.8567844, 151.2152967}, {40.6892494, -74.0445004}, {-22.9519173, -43.2104950}};

// Tags an update writes.
const std::set<std::string> kWritten = {
    "IFD0:ImageDescription", "ExifIFD:UserComment", "GPS:GPSLatitude", "GPS:GPSLatitudeRef",
    "GPS:GPSLongitude",      "GPS:GPSLongitudeRef",
    "IFD1:ThumbnailOffset", // where the thumbnail's unchanged bytes lie in the new block
};

// Tags a directory the photo did not have begins with (its version, and what the
// EXIF standard asks of an EXIF directory in a JPEG file), by group.
const std::map<std::string, std::set<std::string>> kNewDirectory = {
    {"GPS", {"GPS:GPSVersionID"}},
    {"ExifIFD",
     {"ExifIFD:ExifVersion", "ExifIFD:ComponentsConfiguration", "ExifIFD:FlashpixVersion", "ExifIFD:ColorSpace",
      "ExifIFD:ExifImageWidth", "ExifIFD:ExifImageHeight"}},
};

// Photos whose EXIF data cannot be read whole: the update refuses them and leaves
// them byte for byte as they were, rather than lose what cannot be read.
const std::map<std::string, const char*> kRefusedAsDamaged = {
    {"broken_ifd0_bad_directory_MM.jpg", "IFD0 claims more entries than the block holds"},
    {"broken_pentax_kx_bad_offset_MM.jpg", "FocalLength's value lies outside the block"},
    {"broken_gpsinfo_wrong_type.jpg", "the GPS pointer is a text, so no reader follows it"},
};

std::string Group(const std::string& key) {
    return key.substr(0, key.find(':'));
}

struct FileResult {
    int status = -1, secondStatus = -1;
    Bytes before, after, second;
};

struct Round {
    std::vector<fs::path> originals, copies;
    std::map<std::string, FileResult> results;
    std::map<std::string, json> tagsAfter, thumbBefore, thumbAfter, notesAfter, binaryBefore, binaryAfter;
    std::map<std::string, TagValues> valuesBefore, valuesAfter;
    std::map<std::string, std::pair<double, double>> exiv2After;
    std::map<std::string, std::set<std::string>> warnBefore, warnAfter;
    std::map<std::string, std::string> notes;
    std::map<std::string, Position> positions;
};

int SetGps(const fs::path& file, const Position& pos, const std::string& notes) {
    char lat[32], lon[32];
    std::snprintf(lat, sizeof lat, "%.9f", pos.lat);
    std::snprintf(lon, sizeof lon, "%.9f", pos.lon);
    int status = -1;
    testutil::RunCommand(std::string(VELLIMAP_META_TOOL) + " setgps " + Quote(file) + " " + lat + " " + lon +
                             " --notes " + testutil::ShellQuote(notes) + " 2>&1",
                         &status);
    return status;
}

// Rewrites a copy of every photo with EXIF with a position in one hemisphere, reads
// the result, and writes the same again.
Round RunRound(int hemisphere) {
    Round r;
    testutil::TempDir temp;
    const fs::path dir = temp.path();
    r.originals = testutil::CorpusPhotosWithExif();
    int i = 0;
    for (const auto& f : r.originals) {
        const fs::path copy = dir / f.filename();
        fs::copy_file(f, copy);
        fs::permissions(copy, fs::perms(0644));
        r.copies.push_back(copy);
        const std::string name = f.filename().string();
        const Position base = kHemispheres[hemisphere];
        const Position pos{base.lat + 0.0123457 * i * (base.lat < 0 ? -1 : 1),
                           base.lon + 0.0234561 * i * (base.lon < 0 ? -1 : 1)};
        r.positions[name] = pos;
        r.notes[name] = "Round " + std::to_string(hemisphere) + ": " + name + " \xC3\xA9t\xC3\xA9";
        FileResult& fr = r.results[name];
        fr.before = testutil::ReadBytes(copy);
        fr.status = SetGps(copy, pos, r.notes[name]);
        fr.after = testutil::ReadBytes(copy);
        ++i;
    }
    r.valuesBefore = ExifToolValues(r.originals);
    r.valuesAfter = ExifToolValues(r.copies);
    r.tagsAfter = ExifToolJson(kTags, r.copies);
    r.binaryBefore = ExifToolJson(kBinaryTags, r.originals);
    r.binaryAfter = ExifToolJson(kBinaryTags, r.copies);
    r.thumbBefore = ExifToolJson("-b -ThumbnailImage", r.originals);
    r.thumbAfter = ExifToolJson("-b -ThumbnailImage", r.copies);
    r.notesAfter = ExifToolJson("-IFD0:ImageDescription -ExifIFD:UserComment", r.copies);
    r.exiv2After = Exiv2Positions(r.copies);
    r.warnBefore = Warnings(r.originals);
    r.warnAfter = Warnings(r.copies);
    for (const auto& copy : r.copies) {
        const std::string name = copy.filename().string();
        FileResult& fr = r.results[name];
        fr.secondStatus = SetGps(copy, r.positions[name], r.notes[name]);
        fr.second = testutil::ReadBytes(copy);
    }
    return r;
}

void CheckThePhotoIsRewrittenWithThePositionAndNotes(const Round& r) {
    for (const auto& [name, fr] : r.results) {
        SCOPED_TRACE(name);
        if (kRefusedAsDamaged.count(name)) {
            EXPECT_NE(fr.status, 0);
            EXPECT_TRUE(fr.after == fr.before) << "a refused photo was changed";
            continue;
        }
        EXPECT_EQ(fr.status, 0);
        EXPECT_NE(fr.before, fr.after);
        const json tags = r.tagsAfter.count(name) ? r.tagsAfter.at(name) : json::object();
        const Position want = r.positions.at(name);
        if (!tags.contains("GPS:GPSLatitude") || !tags.contains("GPS:GPSLongitude")) {
            ADD_FAILURE() << "exiftool reads no position";
        } else {
            const double sLat = tags.value("GPS:GPSLatitudeRef", "") == "S" ? -1 : 1;
            const double sLon = tags.value("GPS:GPSLongitudeRef", "") == "W" ? -1 : 1;
            EXPECT_NEAR(sLat * tags["GPS:GPSLatitude"].get<double>(), want.lat, 1e-7);
            EXPECT_NEAR(sLon * tags["GPS:GPSLongitude"].get<double>(), want.lon, 1e-7);
        }
        const auto e = r.exiv2After.find(name);
        if (e == r.exiv2After.end()) {
            ADD_FAILURE() << "exiv2 reads no position";
        } else {
            EXPECT_NEAR(e->second.first, want.lat, 1e-7) << "exiv2's latitude";
            EXPECT_NEAR(e->second.second, want.lon, 1e-7) << "exiv2's longitude";
        }
        const json notes = r.notesAfter.count(name) ? r.notesAfter.at(name) : json::object();
        EXPECT_EQ(notes.value("ImageDescription", ""), r.notes.at(name));
        EXPECT_EQ(notes.value("UserComment", ""), r.notes.at(name));
    }
}

void CheckEveryByteOutsideTheExifSegmentIsKept(const Round& r) {
    for (const auto& [name, fr] : r.results) {
        SCOPED_TRACE(name);
        if (kRefusedAsDamaged.count(name)) continue; // left as it was, checked above
        const Layout a = ReadLayout(fr.before), b = ReadLayout(fr.after);
        if (a.scan >= fr.before.size()) {
            ADD_FAILURE() << "no start-of-scan found";
            continue;
        }
        EXPECT_TRUE(std::equal(fr.before.begin() + static_cast<long>(a.scan), fr.before.end(),
                               fr.after.begin() + static_cast<long>(b.scan), fr.after.end()))
            << "the bytes from the first start-of-scan on differ";
        std::vector<Bytes> sa, sb;
        for (const auto& s : a.segments)
            if (!IsExifApp1(s)) sa.push_back(s);
        int exifAfter = 0;
        for (const auto& s : b.segments) {
            if (IsExifApp1(s))
                ++exifAfter;
            else
                sb.push_back(s);
        }
        EXPECT_EQ(sa, sb) << "the other segments differ";
        EXPECT_EQ(exifAfter, 1);
    }
}

// Every EXIF and MakerNote value exiftool read before it reads again, exactly;
// nothing is added but what the update writes and what a new directory needs.
void CheckNoOtherTagIsLostChangedOrAdded(const Round& r) {
    auto shown = [](const std::vector<std::string>& values) {
        std::string text;
        for (const auto& v : values)
            text += (text.empty() ? "\"" : ", \"") + v + "\"";
        return text;
    };
    for (const auto& [name, before] : r.valuesBefore) {
        SCOPED_TRACE(name);
        const auto it = r.valuesAfter.find(name);
        const TagValues after = it != r.valuesAfter.end() ? it->second : TagValues();
        std::set<std::string> groupsBefore;
        for (const auto& [key, values] : before) {
            groupsBefore.insert(Group(key));
            if (kWritten.count(key)) continue;
            const auto a = after.find(key);
            if (a == after.end())
                ADD_FAILURE() << key << " is gone (was " << shown(values) << ")";
            else
                EXPECT_EQ(shown(a->second), shown(values)) << key;
        }
        for (const auto& [key, values] : after) {
            if (before.count(key) || kWritten.count(key)) continue;
            const auto fresh = kNewDirectory.find(Group(key));
            if (!groupsBefore.count(Group(key)) && fresh != kNewDirectory.end() && fresh->second.count(key)) continue;
            ADD_FAILURE() << key << " was added: " << shown(values);
        }
    }
}

void CheckTheThumbnailIsKeptAsStored(const Round& r) {
    for (const auto& [name, before] : r.thumbBefore) {
        SCOPED_TRACE(name);
        const json after = r.thumbAfter.count(name) ? r.thumbAfter.at(name) : json::object();
        EXPECT_EQ(after.value("ThumbnailImage", ""), before.value("ThumbnailImage", ""));
    }
}

// Every binary value (a preview image in a MakerNote, the thumbnail, a block of
// maker data) comes back byte for byte.
void CheckEveryBinaryValueIsKept(const Round& r) {
    for (const auto& [name, before] : r.binaryBefore) {
        SCOPED_TRACE(name);
        const json after = r.binaryAfter.count(name) ? r.binaryAfter.at(name) : json::object();
        for (const auto& [key, value] : before.items()) {
            if (kWritten.count(key) || !value.is_string() || value.get<std::string>().rfind("base64:", 0) != 0)
                continue;
            if (!after.contains(key))
                ADD_FAILURE() << key << " is gone";
            else
                EXPECT_TRUE(after[key] == value) << key << " differs";
        }
    }
}

void CheckNoNewValidationWarning(const Round& r) {
    for (const auto& [name, after] : r.warnAfter) {
        SCOPED_TRACE(name);
        const auto it = r.warnBefore.find(name);
        for (const auto& w : after)
            if (it == r.warnBefore.end() || !it->second.count(w)) ADD_FAILURE() << "new warning: " << w;
    }
}

void CheckTheSameUpdateAgainChangesNoByte(const Round& r) {
    for (const auto& [name, fr] : r.results) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fr.secondStatus == 0, kRefusedAsDamaged.count(name) == 0);
        EXPECT_TRUE(fr.second == fr.after) << "the second identical update gave other bytes";
    }
}

class CorpusRoundTrip : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (!testutil::HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
        if (!testutil::HaveTool("exiv2")) GTEST_SKIP() << "exiv2 is not installed";
    }
};

// A photo without EXIF data gets a block that other readers take as it is: no new
// validation warning, and an IFD0 that states the JFIF header's resolution (72 per
// inch without one), the same on a second write.
TEST(CorpusNewExifBlock, APhotoWithoutExifGetsABlockOtherReadersAccept) {
    if (!testutil::HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    const std::vector<fs::path> withExif = testutil::CorpusPhotosWithExif();
    std::vector<fs::path> originals;
    for (const auto& f : testutil::CorpusFiles())
        if (std::find(withExif.begin(), withExif.end(), f) == withExif.end() &&
            f.filename().string().rfind("broken_", 0) != 0)
            originals.push_back(f);
    ASSERT_FALSE(originals.empty());
    testutil::TempDir temp;
    std::vector<fs::path> copies;
    for (const auto& f : originals) {
        copies.push_back(temp.path() / f.filename());
        fs::copy_file(f, copies.back());
        fs::permissions(copies.back(), fs::perms(0644));
        EXPECT_EQ(SetGps(copies.back(), {47.5, -11.25}, "n"), 0) << f.filename();
    }
    const auto before = Warnings(originals), after = Warnings(copies);
    const auto jfif = ExifToolJson("-n -JFIF:all", originals);
    const auto ifd0 = ExifToolJson("-n -IFD0:XResolution -IFD0:YResolution -IFD0:ResolutionUnit -IFD0:YCbCrPositioning",
                                   copies);
    for (const auto& copy : copies) {
        const std::string name = copy.filename().string();
        SCOPED_TRACE(name);
        for (const auto& w : after.count(name) ? after.at(name) : std::set<std::string>())
            if (!before.count(name) || !before.at(name).count(w)) ADD_FAILURE() << "new warning: " << w;
        const json j = jfif.count(name) ? jfif.at(name) : json::object();
        const json i = ifd0.count(name) ? ifd0.at(name) : json::object();
        const bool stated = j.contains("ResolutionUnit");
        EXPECT_EQ(i.value("XResolution", json()), stated ? j["XResolution"] : json(72));
        EXPECT_EQ(i.value("YResolution", json()), stated ? j["YResolution"] : json(72));
        EXPECT_EQ(i.value("ResolutionUnit", 0), stated ? j["ResolutionUnit"].get<int>() + 1 : 2);
        EXPECT_EQ(i.value("YCbCrPositioning", 0), 1);
        const Bytes first = testutil::ReadBytes(copy);
        EXPECT_EQ(SetGps(copy, {47.5, -11.25}, "n"), 0);
        EXPECT_TRUE(testutil::ReadBytes(copy) == first) << "the same update again gave other bytes";
    }
}

// A photo with no APP0 or APP1 segment (every photo after `exiftool -all=`, and a
// JPEG made with no APP segment at all) is geotagged with notes: exiftool and exiv2
// read the position, no new validation warning, the same bytes on a second write.
TEST(CorpusNoAppSegments, EveryStrippedPhotoIsGeotaggedWithNotes) {
    if (!testutil::HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    if (!testutil::HaveTool("exiv2")) GTEST_SKIP() << "exiv2 is not installed";
    testutil::TempDir temp;
    std::vector<fs::path> copies;
    for (const auto& f : testutil::CorpusFiles()) {
        copies.push_back(temp.path() / f.filename());
        testutil::CopyFile(f, copies.back());
    }
    testutil::RunCommand("exiftool -q -q -overwrite_original -all=" + QuoteAll(copies) + " 2>/dev/null");
    copies.push_back(temp.path() / "made_without_app_segments.jpg");
    testutil::WriteBytes(copies.back(), jpegfixture::MakeJpeg({}, 48, 32));
    // Only what has no APP0 or APP1 left (exiftool leaves a file it cannot read as it was).
    std::vector<fs::path> stripped;
    for (const auto& f : copies) {
        const Layout l = ReadLayout(testutil::ReadBytes(f));
        const bool bare = std::none_of(l.segments.begin(), l.segments.end(), [](const Bytes& seg) {
            return seg.size() >= 2 && (seg[1] == 0xE0 || seg[1] == 0xE1);
        });
        if (bare && l.scan > 0) stripped.push_back(f);
    }
    ASSERT_GT(stripped.size(), copies.size() / 2);

    const Position pos{-41.2865, 174.7762};
    const auto warnBefore = Warnings(stripped);
    std::map<std::string, Bytes> first;
    for (const auto& f : stripped) {
        EXPECT_EQ(SetGps(f, pos, "Wellington, stripped"), 0) << f.filename();
        first[f.filename().string()] = testutil::ReadBytes(f);
    }
    const auto warnAfter = Warnings(stripped);
    const auto tags = ExifToolJson("-n -GPS:GPSLatitude -GPS:GPSLongitude -GPS:GPSLatitudeRef -GPS:GPSLongitudeRef "
                                   "-IFD0:ImageDescription -ExifIFD:UserComment",
                                   stripped);
    const auto exiv2 = Exiv2Positions(stripped);
    for (const auto& f : stripped) {
        const std::string name = f.filename().string();
        SCOPED_TRACE(name);
        const json t = tags.count(name) ? tags.at(name) : json::object();
        EXPECT_NEAR((t.value("GPSLatitudeRef", "") == "S" ? -1 : 1) * t.value("GPSLatitude", 0.0), pos.lat, 1e-7);
        EXPECT_NEAR((t.value("GPSLongitudeRef", "") == "W" ? -1 : 1) * t.value("GPSLongitude", 0.0), pos.lon, 1e-7);
        EXPECT_EQ(t.value("ImageDescription", ""), "Wellington, stripped");
        EXPECT_EQ(t.value("UserComment", ""), "Wellington, stripped");
        const auto e = exiv2.find(name);
        ASSERT_NE(e, exiv2.end()) << "exiv2 reads no position";
        EXPECT_NEAR(e->second.first, pos.lat, 1e-7);
        EXPECT_NEAR(e->second.second, pos.lon, 1e-7);
        const auto was = warnBefore.count(name) ? warnBefore.at(name) : std::set<std::string>();
        for (const auto& w : warnAfter.count(name) ? warnAfter.at(name) : std::set<std::string>())
            if (!was.count(w)) ADD_FAILURE() << "new warning: " << w;
        EXPECT_EQ(SetGps(f, pos, "Wellington, stripped"), 0);
        EXPECT_TRUE(testutil::ReadBytes(f) == first[name]) << "the same update again gave other bytes";
    }
}

// Every corpus photo's EXIF block split over two APP1 segments, the second going
// on where the first stops (as a writer splits a block too large for one): read
// whole, it is geotagged into one segment, and exiftool reads every value it read
// before (the joined block) again, and the new position; or, when the new block
// would not fit into one segment, the photo is refused and left as it was.
TEST(CorpusSplitExif, ABlockSplitOverTwoSegmentsReadsTheSameAfterAnUpdate) {
    if (!testutil::HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    testutil::TempDir temp;
    std::vector<fs::path> files;
    std::map<std::string, Bytes> before;
    for (const auto& f : testutil::CorpusPhotosWithExif()) {
        if (kRefusedAsDamaged.count(f.filename().string())) continue;
        const Bytes original = testutil::ReadBytes(f);
        const Layout l = ReadLayout(original);
        if (std::count_if(l.segments.begin(), l.segments.end(), IsExifApp1) != 1) continue; // split already
        Bytes split(original.begin(), original.begin() + 2);
        bool done = false;
        for (const Bytes& seg : l.segments) {
            if (done || !IsExifApp1(seg) || seg.size() < 40) {
                split.insert(split.end(), seg.begin(), seg.end());
                continue;
            }
            // FF E1, length, "Exif\0\0", TIFF data: cut the TIFF data in two.
            const size_t cut = 10 + (seg.size() - 10) / 2;
            auto segment = [](Bytes payload) {
                const size_t len = payload.size() + 2;
                payload.insert(payload.begin(), {0xFF, 0xE1, uint8_t(len >> 8), uint8_t(len)});
                return payload;
            };
            const Bytes first = segment(Bytes(seg.begin() + 4, seg.begin() + static_cast<long>(cut)));
            Bytes rest = {'E', 'x', 'i', 'f', 0, 0};
            rest.insert(rest.end(), seg.begin() + static_cast<long>(cut), seg.end());
            const Bytes second = segment(rest);
            split.insert(split.end(), first.begin(), first.end());
            split.insert(split.end(), second.begin(), second.end());
            done = true;
        }
        if (!done) continue;
        split.insert(split.end(), original.begin() + static_cast<long>(l.scan), original.end());
        files.push_back(temp.path() / f.filename());
        testutil::WriteBytes(files.back(), split);
        before[f.filename().string()] = split;
    }
    ASSERT_FALSE(files.empty());
    const Position pos{35.6585805, 139.7454329};
    const auto valuesBefore = ExifToolValues(files);
    std::map<std::string, int> status;
    for (const auto& f : files)
        status[f.filename().string()] = SetGps(f, pos, "split");
    const auto valuesAfter = ExifToolValues(files);
    const auto gps = ExifToolJson("-n -GPS:GPSLatitude -GPS:GPSLongitude", files);
    int written = 0;
    for (const auto& f : files) {
        const std::string name = f.filename().string();
        SCOPED_TRACE(name);
        if (testutil::ExitCode(status[name]) != 0) {
            EXPECT_TRUE(testutil::ReadBytes(f) == before[name]) << "a refused photo was changed";
            continue;
        }
        ++written;
        const Layout after = ReadLayout(testutil::ReadBytes(f));
        EXPECT_EQ(std::count_if(after.segments.begin(), after.segments.end(), IsExifApp1), 1);
        const json g = gps.count(name) ? gps.at(name) : json::object();
        EXPECT_NEAR(g.value("GPSLatitude", 0.0), pos.lat, 1e-7);
        EXPECT_NEAR(g.value("GPSLongitude", 0.0), pos.lon, 1e-7);
        const TagValues was = valuesBefore.count(name) ? valuesBefore.at(name) : TagValues();
        const TagValues now = valuesAfter.count(name) ? valuesAfter.at(name) : TagValues();
        for (const auto& [key, values] : was) {
            if (kWritten.count(key)) continue;
            const auto a = now.find(key);
            if (a == now.end())
                ADD_FAILURE() << key << " is gone";
            else
                EXPECT_EQ(a->second, values) << key;
        }
    }
    EXPECT_GT(written, static_cast<int>(files.size()) / 2);
}

// One test per hemisphere: each rewrites the whole corpus twice and checks it.
TEST_P(CorpusRoundTrip, RewritesEveryPhotoWithExifFaithfully) {
    const Round r = RunRound(GetParam());
    ASSERT_FALSE(r.originals.empty());
    const std::pair<const char*, void (*)(const Round&)> checks[] = {
        {"ThePhotoIsRewrittenWithThePositionAndNotes", CheckThePhotoIsRewrittenWithThePositionAndNotes},
        {"EveryByteOutsideTheExifSegmentIsKept", CheckEveryByteOutsideTheExifSegmentIsKept},
        {"NoOtherTagIsLostChangedOrAdded", CheckNoOtherTagIsLostChangedOrAdded},
        {"TheThumbnailIsKeptAsStored", CheckTheThumbnailIsKeptAsStored},
        {"EveryBinaryValueIsKept", CheckEveryBinaryValueIsKept},
        {"NoNewValidationWarning", CheckNoNewValidationWarning},
        {"TheSameUpdateAgainChangesNoByte", CheckTheSameUpdateAgainChangesNoByte},
    };
    for (const auto& [name, check] : checks) {
        SCOPED_TRACE(name);
        check(r);
    }
}

std::string HemisphereName(const ::testing::TestParamInfo<int>& info) {
    static const char* const kNames[] = {"NorthEast", "SouthEast", "NorthWest", "SouthWest"};
    return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Hemispheres, CorpusRoundTrip, ::testing::Values(0, 1, 2, 3), HemisphereName);

} // namespace
