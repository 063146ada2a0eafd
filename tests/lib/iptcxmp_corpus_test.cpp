// IPTC keywords and the XMP place, country and address of every corpus photo,
// compared with exiftool; then the same after exiftool has written non-ASCII
// values (with character references) into a copy of each photo.
#include "metadata/imageio.h"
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

struct Values {
    std::string keywords, place, country, address;
};

Values OurValues(const fs::path& file)
{
    TImageIO io;
    io.ParamsFromFile(file);
    const TIOParams& p = io.Params();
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

// Each file against exiftool's values for it; every file must have them.
void CompareFiles(const std::vector<fs::path>& files, const std::map<std::string, Values>& expected)
{
    for (const auto& file : files) {
        const std::string name = file.filename().string();
        SCOPED_TRACE(name);
        const auto it = expected.find(name);
        if (it == expected.end()) {
            ADD_FAILURE() << "exiftool gave no values";
            continue;
        }
        const Values ours = OurValues(file);
        Compare(name, "keywords", ours.keywords, it->second.keywords);
        Compare(name, "place", ours.place, it->second.place);
        Compare(name, "country", ours.country, it->second.country);
        Compare(name, "address", ours.address, it->second.address);
    }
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
        SCOPED_TRACE(name);
        ASSERT_TRUE(list.contains(name)) << "the list names every photo of the corpus";
        Compare(name, "keywords", OurValues(file).keywords, JsonText(list[name]));
    }
}

TEST_F(IptcXmpCorpus, ValuesMatchExiftool)
{
    if (!testutil::HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    CompareFiles(testutil::CorpusFiles(), ExiftoolValues(testutil::CorpusDir()));
}

TEST_F(IptcXmpCorpus, NonAsciiValuesWrittenByExiftoolMatch)
{
    if (!testutil::HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    testutil::TempDir tmp;
    std::vector<fs::path> copies;
    for (const auto& file : testutil::CorpusFiles()) {
        copies.push_back(tmp.path() / file.filename());
        fs::copy_file(file, copies.back());
    }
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
    CompareFiles(copies, expected);

    // The diagnostic dump prints the same values as UTF-8 JSON.
    for (const auto& [name, v] : expected) {
        if (v.place.empty()) continue;
        SCOPED_TRACE(name);
        const std::string out = testutil::RunCommand(std::string(VELLIMAP_META_TOOL) + " dump " +
                                                     testutil::ShellQuote((tmp.path() / name).string()));
        const auto j = nlohmann::json::parse(out, nullptr, false);
        ASSERT_TRUE(j.is_object()) << out;
        EXPECT_EQ(j.value("keywords", ""), v.keywords);
        EXPECT_EQ(j.value("xmp_location", ""), v.place);
        EXPECT_EQ(j.value("xmp_country", ""), v.country);
        EXPECT_EQ(j.value("xmp_address", ""), v.address);
        break;
    }
}

} // namespace
