// IPTC keywords and the XMP place, country and address of every corpus photo,
// compared with exiftool; then the same after exiftool has written non-ASCII
// values (with character references) into a copy of each photo.
#include "metadata/ioparams.h"
#include "metadata/xmp.h"
#include "platform/codepage.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

struct Segment {
    uint8_t marker;
    Bytes payload;
};

// The segments before the image data, as the JPEG reader walks them; stops at
// the first thing that is not a well-formed segment.
std::vector<Segment> ScanSegments(const Bytes& f)
{
    std::vector<Segment> out;
    if (f.size() < 2 || f[0] != 0xFF || f[1] != 0xD8) return out;
    size_t i = 2;
    while (f.size() - i >= 4) {
        if (f[i] != 0xFF) break;
        const uint8_t m = f[i + 1];
        if (m == 0xFF) { // fill byte
            ++i;
            continue;
        }
        if (m == 0xD9 || m == 0xDA) break;
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            i += 2;
            continue;
        }
        const size_t len = (size_t(f[i + 2]) << 8) | f[i + 3];
        if (len < 2 || len - 2 > f.size() - i - 4) break;
        out.push_back({m, Bytes(f.begin() + i + 4, f.begin() + i + 2 + len)});
        i += 2 + len;
    }
    return out;
}

// What the record holds of a photo: IPTC from the first APP13 that reads, XMP
// from the first APP1 that is XMP.
void LoadIptcAndXmp(const fs::path& file, TIOParams& p)
{
    const Bytes bytes = testutil::ReadBytes(file);
    bool haveIptc = false, haveXmp = false;
    for (const Segment& s : ScanSegments(bytes)) {
        if (s.marker == 0xED && !haveIptc)
            haveIptc = p.IPTC_Info().LoadFromStandardBuffer(s.payload.data(), static_cast<int>(s.payload.size()));
        if (s.marker == 0xE1 && !haveXmp) haveXmp = ParseXmpSegment(s.payload.data(), s.payload.size(), p);
    }
}

struct Values {
    std::string keywords, place, country, address;
};

Values OurValues(const fs::path& file)
{
    TIOParams p;
    LoadIptcAndXmp(file, p);
    return {p.ReadIPTCField(2, 25), ReadXmpText(p, kXmpPlaceKey), ReadXmpText(p, kXmpCountryKey),
            ReadXmpText(p, kXmpAddressKey)};
}

std::string JsonText(const nlohmann::json& v)
{
    if (v.is_string()) return v.get<std::string>();
    if (v.is_array()) {
        std::string s;
        for (const auto& e : v) s += (s.empty() ? "" : ", ") + JsonText(e);
        return s;
    }
    if (v.is_null()) return "";
    return v.dump(); // exiftool prints numeric keywords as numbers
}

// exiftool's values for every file of a folder, by file name.
std::map<std::string, Values> ExiftoolValues(const fs::path& dir)
{
    const std::string out = testutil::RunCommand("exiftool -j -G1 -IPTC:Keywords -XMP:all " +
                                                 testutil::ShellQuote(dir.string()) + " 2>/dev/null");
    std::map<std::string, Values> values;
    const auto j = nlohmann::json::parse(out, nullptr, false);
    if (!j.is_array()) return values;
    for (const auto& o : j) {
        auto text = [&](const char* key) { return o.contains(key) ? JsonText(o[key]) : std::string(); };
        values[fs::path(o.value("SourceFile", "")).filename().string()] = {
            text("IPTC:Keywords"), text("XMP-iptcCore:Location"), text("XMP-iptcCore:CreatorCountry"),
            text("XMP-iptcCore:CreatorAddress")};
    }
    return values;
}

// Differences that remain, by "file field", with the reason. None at present:
// the corpus photos that hold these values are read as exiftool reads them.
const std::map<std::string, std::string> kKnownDifferences = {};

void Compare(const std::string& name, const char* field, const std::string& ours, const std::string& theirs)
{
    if (ours == theirs) return;
    const auto known = kKnownDifferences.find(name + " " + field);
    if (known != kKnownDifferences.end()) {
        std::printf("known difference %s %s: %s\n", name.c_str(), field, known->second.c_str());
        return;
    }
    ADD_FAILURE() << name << " " << field << ": ours \"" << ours << "\", exiftool \"" << theirs << "\"";
}

void CompareFolder(const fs::path& dir, std::map<std::string, Values> expected)
{
    int compared = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        const auto it = expected.find(name);
        if (it == expected.end()) continue;
        SCOPED_TRACE(name);
        const Values ours = OurValues(e.path());
        Compare(name, "keywords", ours.keywords, it->second.keywords);
        Compare(name, "place", ours.place, it->second.place);
        Compare(name, "country", ours.country, it->second.country);
        Compare(name, "address", ours.address, it->second.address);
        ++compared;
    }
    EXPECT_GT(compared, 0);
}

class IptcXmpCorpus : public ::testing::Test {
protected:
    void SetUp() override { platform::SetCodePage("UTF-8"); }
    void TearDown() override { platform::SetCodePage(""); }
};

TEST_F(IptcXmpCorpus, KeywordsMatchTheCorpusList)
{
    const Bytes raw = testutil::ReadBytes(fs::path(VELLIMAP_CORPUS_DIR) / "iptc_keywords.json");
    const auto list = nlohmann::json::parse(raw.begin(), raw.end(), nullptr, false);
    ASSERT_TRUE(list.is_object());
    for (const auto& file : testutil::CorpusFiles()) {
        const std::string name = file.filename().string();
        if (!list.contains(name)) continue;
        SCOPED_TRACE(name);
        Compare(name, "keywords", OurValues(file).keywords, JsonText(list[name]));
    }
}

TEST_F(IptcXmpCorpus, ValuesMatchExiftool)
{
    if (!testutil::HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    CompareFolder(testutil::CorpusDir(), ExiftoolValues(testutil::CorpusDir()));
}

TEST_F(IptcXmpCorpus, NonAsciiValuesWrittenByExiftoolMatch)
{
    if (!testutil::HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    testutil::TempDir tmp;
    for (const auto& file : testutil::CorpusFiles()) fs::copy_file(file, tmp.path() / file.filename());
    // exiftool writes the place with character references (&#39; &amp; &lt;)
    // and the creator's country and address as elements of a structure.
    testutil::RunCommand("exiftool -q -q -overwrite_original -charset iptc=UTF8 -IPTC:CodedCharacterSet=UTF8 "
                         "'-IPTC:Keywords=Z\xC3\xBCrich' \"-IPTC:Keywords=Caf\xC3\xA9 d'Or\" "
                         "\"-XMP-iptcCore:Location=Caf\xC3\xA9 d'Or & <Co>\" "
                         "'-XMP-iptcCore:CreatorCountry=\xC3\x96sterreich' "
                         "'-XMP-iptcCore:CreatorAddress=Stra\xC3\x9F" "e 1, \xE4\xB8\xAD' " +
                         testutil::ShellQuote(tmp.path().string()) + " >/dev/null 2>&1");
    std::map<std::string, Values> expected = ExiftoolValues(tmp.path());
    int written = 0;
    for (const auto& [name, v] : expected)
        if (!v.place.empty()) ++written;
    EXPECT_GT(written, 20) << "exiftool wrote too few copies to compare";
    CompareFolder(tmp.path(), std::move(expected));
}

} // namespace
