// Writing a position and notes into every corpus photo that has EXIF, with the
// diagnostic tool exactly as "Update Photo" does it, and checking the result with
// exiftool: the new values are there, nothing else was lost or changed, no new
// validation warning, and every byte outside the EXIF segment is as it was.
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <set>
#include <sstream>

namespace {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

std::string Quote(const fs::path& p) {
    return testutil::ShellQuote(p.string());
}

std::string QuoteAll(const std::vector<fs::path>& files) {
    std::string s;
    for (const auto& f : files)
        s += " " + Quote(f);
    return s;
}

// exiftool's JSON for many files at once, keyed by file name.
std::map<std::string, json> ExifToolJson(const std::string& options, const std::vector<fs::path>& files) {
    std::map<std::string, json> out;
    const std::string text =
        testutil::RunCommand("exiftool -j " + options + QuoteAll(files) + " 2>/dev/null");
    if (text.empty()) return out;
    for (auto& obj : json::parse(text)) {
        const std::string name = fs::path(obj["SourceFile"].get<std::string>()).filename().string();
        obj.erase("SourceFile");
        out[name] = obj;
    }
    return out;
}

// `exiftool -validate -warning -a` per file: its warnings.
std::map<std::string, std::set<std::string>> Warnings(const std::vector<fs::path>& files) {
    std::map<std::string, std::set<std::string>> out;
    const std::string text =
        testutil::RunCommand("exiftool -validate -warning -a -s" + QuoteAll(files) + " 2>/dev/null");
    std::istringstream in(text);
    std::string line, current = files.size() == 1 ? files[0].filename().string() : "";
    while (std::getline(in, line)) {
        if (line.rfind("======== ", 0) == 0) {
            current = fs::path(line.substr(9)).filename().string();
            out[current];
        } else if (line.rfind("Warning", 0) == 0) {
            const auto colon = line.find(": ");
            if (colon != std::string::npos) out[current].insert(line.substr(colon + 2));
        }
    }
    return out;
}

// The segments of a JPEG up to its first start-of-scan, and the offset of that scan.
struct Layout {
    std::vector<Bytes> segments; // each whole, marker included
    size_t scan = 0;
};

bool IsExifApp1(const Bytes& seg) {
    return seg.size() >= 10 && seg[1] == 0xE1 && seg[4] == 'E' && seg[5] == 'x' && seg[6] == 'i' &&
           seg[7] == 'f' && seg[8] == 0;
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
const Position kHemispheres[] = {{48.8583701, 2.2944813},
                                 {-33.8567844, 151.2152967},
                                 {40.6892494, -74.0445004},
                                 {-22.9519173, -43.2104950}};

// Tags that the rewrite changes on purpose, with the reason.
const std::map<std::string, const char*> kChangedOnPurpose = {
    {"IFD0:ImageDescription", "the notes"},
    {"ExifIFD:UserComment", "the notes"},
    {"GPS:GPSVersionID", "set to 2.2.0.0 with the position"},
    {"GPS:GPSLatitude", "the new position"},
    {"GPS:GPSLongitude", "the new position"},
    {"GPS:GPSLatitudeRef", "the new position"},
    {"GPS:GPSLongitudeRef", "the new position"},
    // The resolution is always written per inch (unit 2); a file in centimetres
    // gets its values converted to dots per inch.
    {"IFD0:ResolutionUnit", "always inches"},
    {"IFD0:XResolution", "converted to inches"},
    {"IFD0:YResolution", "converted to inches"},
};

// Differences in single photos, with the reason. "*" stands for any tag of a group.
struct KnownDifference {
    const char* file;
    const char* key; // tag, "*" for every tag, or a warning's text
    const char* reason;
};
const KnownDifference kKnownTagDifferences[] = {
    {"kodak_cx7530_gps_south.jpg", "ExifIFD:ExifImageWidth",
     "stored with two values (100 0); the record holds one"},
    {"kodak_cx7530_gps_south.jpg", "ExifIFD:ExifImageHeight",
     "stored with two values (78 0); the record holds one"},
    {"*", "IFD0:Artist", "an empty text is not written"},
    {"*", "IFD0:Copyright", "an empty text is not written"},
    {"*", "ExifIFD:OwnerName", "an empty text is not written"},
};

// MakerNotes that do not come back whole, with the reason.
const KnownDifference kKnownMakerNoteDifferences[] = {
    {"*", "PreviewImageStart",
     "exiftool gives it as the preview's position in the file, which moves with the block"},
};

// MakerNotes dropped on purpose: the handler cannot decode them, and their offsets
// count from outside the block, so that moving its bytes unchanged would corrupt them.
const KnownDifference kMakerNotesDropped[] = {
    {"pentax_ist_dl_xmp_MM.jpg", "*", "Pentax \"AOC\\0\": offsets from the EXIF data's start"},
    {"ricoh_gps_west_usercomment_MM.jpg", "*", "Ricoh: offsets from the EXIF data's start"},
    {"sony_xperia_e5823_unicode_usercomment.jpg", "*",
     "Sony \"SONY MOBILE\": offsets from the EXIF data's start"},
};

// New validation warnings, with the reason.
const KnownDifference kKnownWarnings[] = {
    {"broken_ifd0_bad_directory_MM.jpg", "IFD0",
     "exiftool cannot read the original's IFD0; the entries our reader saved from it are now readable and "
     "exiftool judges them"},
};

bool Known(const KnownDifference* table, size_t n, const std::string& file, const std::string& key) {
    for (size_t i = 0; i < n; ++i) {
        const KnownDifference& k = table[i];
        if (std::string(k.file) != "*" && file != k.file) continue;
        const std::string pattern = k.key;
        if (pattern == "*" || key == pattern || key.find(pattern) != std::string::npos) return true;
    }
    return false;
}

template <size_t N>
bool Known(const KnownDifference (&table)[N], const std::string& file, const std::string& key) {
    return Known(table, N, file, key);
}

bool SameValue(const json& a, const json& b) {
    if (a.is_number() && b.is_number()) {
        const double x = a.get<double>(), y = b.get<double>();
        return std::fabs(x - y) <= 1e-6 * std::max({1.0, std::fabs(x), std::fabs(y)});
    }
    auto number = [](const json& j, double& v) {
        if (j.is_number()) {
            v = j.get<double>();
            return true;
        }
        if (!j.is_string()) return false;
        const std::string t = j.get<std::string>();
        char* end = nullptr;
        v = std::strtod(t.c_str(), &end);
        return !t.empty() && end == t.c_str() + t.size();
    };
    double x, y;
    if (number(a, x) && number(b, y))
        return std::fabs(x - y) <= 1e-6 * std::max({1.0, std::fabs(x), std::fabs(y)});
    if (a.is_string() && b.is_string()) {
        // exiftool shows trailing blanks and NULs of fixed-size fields differently
        // once the padding goes; the text itself must be the same.
        auto trim = [](std::string s) {
            while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
                s.pop_back();
            return s;
        };
        return trim(a.get<std::string>()) == trim(b.get<std::string>());
    }
    return a == b;
}

struct FileResult {
    int status = -1;
    Bytes before, after;
};

struct Round {
    std::vector<fs::path> originals, copies;
    std::map<std::string, FileResult> results;
    std::map<std::string, json> tagsBefore, tagsAfter, makerBefore, makerAfter, gpsAfter;
    std::map<std::string, std::set<std::string>> warnBefore, warnAfter;
    std::map<std::string, std::string> notes;
    std::map<std::string, Position> positions;
};

std::vector<fs::path> PhotosWithExif() {
    std::vector<fs::path> out;
    const auto info = ExifToolJson("-File:ExifByteOrder", testutil::CorpusFiles());
    for (const auto& f : testutil::CorpusFiles()) {
        auto it = info.find(f.filename().string());
        if (it != info.end() && it->second.contains("ExifByteOrder")) out.push_back(f);
    }
    return out;
}

const char* kGroups = "-IFD0:all -ExifIFD:all -GPS:all -InteropIFD:all";

// Rewrites a copy of every photo with EXIF with a position in one hemisphere.
Round RunRound(int hemisphere) {
    Round r;
    testutil::TempDir temp;
    const fs::path dir = temp.path();
    r.originals = PhotosWithExif();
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
        char lat[32], lon[32];
        std::snprintf(lat, sizeof lat, "%.9f", pos.lat);
        std::snprintf(lon, sizeof lon, "%.9f", pos.lon);
        testutil::RunCommand(std::string(VELLIMAP_META_TOOL) + " setgps " + Quote(copy) + " " + lat + " " +
                                 lon + " --notes " + testutil::ShellQuote(r.notes[name]) + " 2>&1",
                             &fr.status);
        fr.after = testutil::ReadBytes(copy);
        ++i;
    }
    r.tagsBefore = ExifToolJson(std::string("-a -G1 -n ") + kGroups, r.originals);
    r.tagsAfter = ExifToolJson(std::string("-a -G1 -n ") + kGroups, r.copies);
    r.makerBefore = ExifToolJson("-a -G1 -n -MakerNotes:all", r.originals);
    r.makerAfter = ExifToolJson("-a -G1 -n -MakerNotes:all", r.copies);
    r.gpsAfter =
        ExifToolJson("-n -GPSLatitude -GPSLongitude -IFD0:ImageDescription -ExifIFD:UserComment", r.copies);
    r.warnBefore = Warnings(r.originals);
    r.warnAfter = Warnings(r.copies);
    return r;
}

void CheckThePhotoIsRewrittenWithThePositionAndNotes(const Round& r) {
    for (const auto& [name, fr] : r.results) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fr.status, 0);
        EXPECT_NE(fr.before, fr.after);
        const json j = r.gpsAfter.count(name) ? r.gpsAfter.at(name) : json::object();
        if (!j.contains("GPSLatitude") || !j.contains("GPSLongitude")) {
            ADD_FAILURE() << "no position: " << j.dump();
            continue;
        }
        EXPECT_NEAR(j["GPSLatitude"].get<double>(), r.positions.at(name).lat, 1e-7);
        EXPECT_NEAR(j["GPSLongitude"].get<double>(), r.positions.at(name).lon, 1e-7);
        EXPECT_EQ(j.value("ImageDescription", ""), r.notes.at(name));
        EXPECT_EQ(j.value("UserComment", ""), r.notes.at(name));
    }
}

void CheckEveryByteOutsideTheExifSegmentIsKept(const Round& r) {
    for (const auto& [name, fr] : r.results) {
        SCOPED_TRACE(name);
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

void CheckNoExifTagIsLostOrChanged(const Round& r) {
    for (const auto& [name, before] : r.tagsBefore) {
        SCOPED_TRACE(name);
        const json after = r.tagsAfter.count(name) ? r.tagsAfter.at(name) : json::object();
        for (const auto& [key, value] : before.items()) {
            if (kChangedOnPurpose.count(key) || Known(kKnownTagDifferences, name, key)) continue;
            if (!after.contains(key)) {
                ADD_FAILURE() << key << " is gone (was " << value.dump() << ")";
                continue;
            }
            EXPECT_TRUE(SameValue(value, after[key]))
                << key << ": " << value.dump() << " became " << after[key].dump();
        }
    }
}

// Every MakerNote survives with the same values, except those dropped on purpose.
void CheckMakerNotesSurvive(const Round& r) {
    for (const auto& [name, before] : r.makerBefore) {
        SCOPED_TRACE(name);
        const json after = r.makerAfter.count(name) ? r.makerAfter.at(name) : json::object();
        if (Known(kMakerNotesDropped, name, "*")) {
            EXPECT_TRUE(after.empty()) << "a MakerNote that cannot move is dropped whole";
            continue;
        }
        for (const auto& [key, value] : before.items()) {
            if (Known(kKnownMakerNoteDifferences, name, key)) continue;
            if (!after.contains(key)) {
                ADD_FAILURE() << key << " is gone";
                continue;
            }
            EXPECT_TRUE(SameValue(value, after[key]))
                << key << ": " << value.dump() << " became " << after[key].dump();
        }
    }
}

void CheckNoNewValidationWarning(const Round& r) {
    for (const auto& [name, after] : r.warnAfter) {
        SCOPED_TRACE(name);
        const auto it = r.warnBefore.find(name);
        // A photo without an EXIF directory gets one for the notes (UserComment
        // lives there), and exiftool then misses that directory's required tags.
        const auto tags = r.tagsBefore.find(name);
        bool hadExifIfd = false;
        if (tags != r.tagsBefore.end())
            for (const auto& [key, value] : tags->second.items())
                hadExifIfd |= key.rfind("ExifIFD:", 0) == 0;
        for (const auto& w : after) {
            if (it != r.warnBefore.end() && it->second.count(w)) continue;
            if (!hadExifIfd && w.find("Missing required JPEG ExifIFD tag") != std::string::npos) continue;
            if (Known(kKnownWarnings, name, w)) continue;
            ADD_FAILURE() << "new warning: " << w;
        }
    }
}

class CorpusRoundTrip : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (!testutil::HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    }
};

// One test per hemisphere: each rewrites the whole corpus once and checks it.
TEST_P(CorpusRoundTrip, RewritesEveryPhotoWithExifSafely) {
    const Round r = RunRound(GetParam());
    ASSERT_FALSE(r.originals.empty());
    {
        SCOPED_TRACE("ThePhotoIsRewrittenWithThePositionAndNotes");
        CheckThePhotoIsRewrittenWithThePositionAndNotes(r);
    }
    {
        SCOPED_TRACE("EveryByteOutsideTheExifSegmentIsKept");
        CheckEveryByteOutsideTheExifSegmentIsKept(r);
    }
    {
        SCOPED_TRACE("NoExifTagIsLostOrChanged");
        CheckNoExifTagIsLostOrChanged(r);
    }
    {
        SCOPED_TRACE("MakerNotesSurvive");
        CheckMakerNotesSurvive(r);
    }
    {
        SCOPED_TRACE("NoNewValidationWarning");
        CheckNoNewValidationWarning(r);
    }
}

std::string HemisphereName(const ::testing::TestParamInfo<int>& info) {
    static const char* const kNames[] = {"NorthEast", "SouthEast", "NorthWest", "SouthWest"};
    return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Hemispheres, CorpusRoundTrip, ::testing::Values(0, 1, 2, 3), HemisphereName);

} // namespace
