// Damaged variants of the corpus photos, made in code (cut inside the EXIF segment,
// junk before the start of image, bytes changed in IFD0, a bad IFD1, pointers and
// lengths that lead outside the block, directory pointers of other types than
// LONG, random bytes changed), each updated as
// "Update Photo" does it, with the diagnostic tool's setgps and notes. exiftool is
// the oracle: a variant is either rewritten with every EXIF and MakerNote tag it
// read before still there, or refused and left byte for byte as it was.
//
// VELLIMAP_DAMAGE_SWEEP=N makes N variants with random bytes changed per photo
// instead of 3, for a broader sweep by hand.
#include "exiftooljson.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <set>

namespace {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Where a photo's EXIF block lies: the APP1 segment's marker, and its TIFF data.
struct ExifPlace {
    size_t segment = 0; // offset of FF E1
    size_t tiff = 0;    // offset of the TIFF header
    size_t length = 0;  // bytes of TIFF data
    bool little = true;
};

bool FindExif(const Bytes& b, ExifPlace& e) {
    size_t i = 2;
    while (i + 4 <= b.size() && b[i] == 0xFF) {
        const uint8_t m = b[i + 1];
        if (m == 0xDA) return false;
        const size_t len = (b[i + 2] << 8) | b[i + 3];
        if (len < 2 || i + 2 + len > b.size()) return false;
        if (m == 0xE1 && len >= 16 &&
            std::equal(b.begin() + static_cast<long>(i) + 4, b.begin() + static_cast<long>(i) + 10,
                       "Exif\0\0")) {
            e.segment = i;
            e.tiff = i + 10;
            e.length = len - 8;
            e.little = b[e.tiff] == 'I';
            return true;
        }
        i += 2 + len;
    }
    return false;
}

// Reads and writes the TIFF data's numbers in its byte order; offsets count from
// the TIFF header. Reads outside the data give 0, writes there do nothing.
class Tiff {
public:
    Tiff(Bytes& b, const ExifPlace& e) : fB(b), fE(e) {}
    uint32_t Get(size_t at, int size) const {
        if (at + size > fE.length) return 0;
        uint32_t v = 0;
        for (int k = 0; k < size; ++k) {
            const uint32_t byte = fB[fE.tiff + at + k];
            v |= fE.little ? byte << (8 * k) : byte << (8 * (size - 1 - k));
        }
        return v;
    }
    void Put(size_t at, int size, uint32_t v) {
        if (at + size > fE.length) return;
        for (int k = 0; k < size; ++k)
            fB[fE.tiff + at + k] = static_cast<uint8_t>(fE.little ? v >> (8 * k) : v >> (8 * (size - 1 - k)));
    }
    uint32_t Ifd0() const { return Get(4, 4); }
    uint32_t Count(uint32_t ifd) const { return Get(ifd, 2); }
    size_t Entry(uint32_t ifd, uint32_t i) const { return ifd + 2 + 12 * i; }
    uint32_t Next(uint32_t ifd) const { return Get(ifd + 2 + 12 * Count(ifd), 4); }
    // The entry of a tag in a directory, or 0.
    size_t Find(uint32_t ifd, uint16_t tag) const {
        for (uint32_t i = 0; i < Count(ifd); ++i)
            if (Get(Entry(ifd, i), 2) == tag) return Entry(ifd, i);
        return 0;
    }
    size_t Length() const { return fE.length; }

private:
    Bytes& fB;
    const ExifPlace& fE;
};

// One kind of damage: changes the photo's bytes, false when the photo has nothing
// it applies to. mustRefuse: a reader cannot take such a file whole.
struct Damage {
    std::string name;
    bool mustRefuse;
    std::function<bool(Bytes&, const ExifPlace&, std::mt19937&)> apply;
};

std::vector<Damage> Damages(int randomRounds) {
    std::vector<Damage> d = {
        {"cut inside the EXIF segment", true,
         [](Bytes& b, const ExifPlace& e, std::mt19937&) {
             b.resize(e.tiff + e.length / 2);
             return true;
         }},
        {"200 bytes of junk before the start of image", true,
         [](Bytes& b, const ExifPlace&, std::mt19937&) {
             b.insert(b.begin(), 200, 0x20);
             return true;
         }},
        {"100 bytes of junk before the start of image", false,
         [](Bytes& b, const ExifPlace&, std::mt19937&) {
             b.insert(b.begin(), 100, 0x20);
             return true;
         }},
        {"IFD0 claims more entries than it has", false,
         [](Bytes& b, const ExifPlace& e, std::mt19937&) {
             Tiff t(b, e);
             t.Put(t.Ifd0(), 2, t.Count(t.Ifd0()) + 0x100);
             return true;
         }},
        {"an IFD0 entry of no known type", false,
         [](Bytes& b, const ExifPlace& e, std::mt19937&) {
             Tiff t(b, e);
             if (t.Count(t.Ifd0()) == 0) return false;
             t.Put(t.Entry(t.Ifd0(), 0) + 2, 2, 99);
             return true;
         }},
        {"an IFD0 value beyond the block", false,
         [](Bytes& b, const ExifPlace& e, std::mt19937&) {
             Tiff t(b, e);
             for (uint32_t i = 0; i < t.Count(t.Ifd0()); ++i) {
                 const size_t at = t.Entry(t.Ifd0(), i);
                 const uint32_t type = t.Get(at + 2, 2), count = t.Get(at + 4, 4);
                 if ((type == 2 || type == 5 || type == 7) && count * (type == 5 ? 8 : 1) > 4) {
                     t.Put(at + 8, 4, static_cast<uint32_t>(t.Length()) + 100);
                     return true;
                 }
             }
             return false;
         }},
        {"IFD1 beyond the block", false,
         [](Bytes& b, const ExifPlace& e, std::mt19937&) {
             Tiff t(b, e);
             if (t.Next(t.Ifd0()) == 0) return false;
             t.Put(t.Ifd0() + 2 + 12 * t.Count(t.Ifd0()), 4, static_cast<uint32_t>(t.Length()) + 1000);
             return true;
         }},
        {"IFD1 in the middle of IFD0's entries", false,
         [](Bytes& b, const ExifPlace& e, std::mt19937&) {
             Tiff t(b, e);
             t.Put(t.Ifd0() + 2 + 12 * t.Count(t.Ifd0()), 4, t.Ifd0() + 8);
             return true;
         }},
        {"IFD1 claims more entries than the block holds", false,
         [](Bytes& b, const ExifPlace& e, std::mt19937&) {
             Tiff t(b, e);
             const uint32_t ifd1 = t.Next(t.Ifd0());
             if (ifd1 == 0 || ifd1 + 2 > t.Length()) return false;
             t.Put(ifd1, 2, 0x4000);
             return true;
         }},
        {"the EXIF directory beyond the block", false,
         [](Bytes& b, const ExifPlace& e, std::mt19937&) {
             Tiff t(b, e);
             const size_t at = t.Find(t.Ifd0(), 0x8769);
             if (at == 0) return false;
             t.Put(at + 8, 4, static_cast<uint32_t>(t.Length()) + 8);
             return true;
         }},
        {"the EXIF segment's length runs into the next segment", false,
         [](Bytes& b, const ExifPlace& e, std::mt19937&) {
             const size_t len = ((b[e.segment + 2] << 8) | b[e.segment + 3]) + 40;
             if (len > 0xFFFF) return false;
             b[e.segment + 2] = static_cast<uint8_t>(len >> 8);
             b[e.segment + 3] = static_cast<uint8_t>(len);
             return true;
         }},
    };
    // A directory pointer of another type than LONG, holding the same offset as far
    // as its type can. exiftool follows one of any integer type; an UNDEFINED one
    // leads no reader of this program to its directory, so it cannot be rewritten.
    struct PointerType {
        uint16_t type;
        const char* name;
    };
    const PointerType types[] = {{1, "BYTE"}, {3, "SHORT"}, {8, "SSHORT"}, {7, "UNDEFINED"}, {9, "SLONG"}, {13, "IFD"}};
    const std::pair<uint16_t, const char*> pointers[] = {{0x8769, "EXIF"}, {0x8825, "GPS"}, {0xA005, "interoperability"}};
    for (const auto& [tag, dirName] : pointers)
        for (const PointerType& t : types)
            d.push_back({std::string("the ") + dirName + " pointer typed " + t.name, t.type == 7,
                         [tag = tag, type = t.type](Bytes& b, const ExifPlace& e, std::mt19937&) {
                             Tiff tiff(b, e);
                             uint32_t dir = tiff.Ifd0();
                             if (tag == 0xA005) {
                                 const size_t exif = tiff.Find(dir, 0x8769);
                                 if (exif == 0) return false;
                                 dir = tiff.Get(exif + 8, 4);
                             }
                             const size_t at = tiff.Find(dir, tag);
                             if (at == 0) return false;
                             const uint32_t offset = tiff.Get(at + 8, 4);
                             tiff.Put(at + 2, 2, type);
                             if (type == 7) tiff.Put(at + 4, 4, 4);
                             if (type == 1) {
                                 tiff.Put(at + 8, 4, 0);
                                 b[e.tiff + at + 8] = static_cast<uint8_t>(offset);
                             }
                             if (type == 3 || type == 8) {
                                 tiff.Put(at + 8, 4, 0);
                                 tiff.Put(at + 8, 2, offset);
                             }
                             return true;
                         }});
    for (int k = 0; k < 3; ++k)
        d.push_back({"a byte of IFD0 changed (" + std::to_string(k + 1) + ")", false,
                     [](Bytes& b, const ExifPlace& e, std::mt19937& rng) {
                         Tiff t(b, e);
                         const size_t size = 2 + 12 * t.Count(t.Ifd0()) + 4;
                         const size_t at = e.tiff + t.Ifd0() + rng() % size;
                         if (at >= e.tiff + e.length) return false;
                         b[at] ^= static_cast<uint8_t>(1 + rng() % 255);
                         return true;
                     }});
    for (int k = 0; k < randomRounds; ++k)
        d.push_back({"bytes of the EXIF block changed (" + std::to_string(k + 1) + ")", false,
                     [](Bytes& b, const ExifPlace& e, std::mt19937& rng) {
                         const int edits = 1 + static_cast<int>(rng() % 4);
                         for (int n = 0; n < edits; ++n)
                             b[e.tiff + rng() % e.length] ^= static_cast<uint8_t>(1 + rng() % 255);
                         return true;
                     }});
    return d;
}

// The tags an update writes: they may change, and the notes' may go.
const std::set<std::string> kWritten = {"IFD0:ImageDescription", "ExifIFD:UserComment",
                                        "GPS:GPSLatitude",       "GPS:GPSLatitudeRef",
                                        "GPS:GPSLongitude",      "GPS:GPSLongitudeRef"};

struct Variant {
    std::string photo, damage;
    bool mustRefuse = false;
    fs::path path;
    Bytes before;
    int status = -1;
    std::string said;
};

TEST(DamagedPhotos, AreRewrittenWithNoTagLostOrRefusedAndLeftAsTheyWere) {
    if (!testutil::HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    const char* sweep = std::getenv("VELLIMAP_DAMAGE_SWEEP");
    const std::vector<Damage> damages = Damages(sweep ? std::atoi(sweep) : 3);
    testutil::TempDir dir;
    std::mt19937 rng(20240613);

    std::vector<Variant> variants;
    std::vector<fs::path> paths;
    for (const fs::path& photo : testutil::CorpusPhotosWithExif()) {
        const Bytes original = testutil::ReadBytes(photo);
        ExifPlace place;
        if (!FindExif(original, place)) continue;
        for (const Damage& damage : damages) {
            Bytes bytes = original;
            if (!damage.apply(bytes, place, rng) || bytes == original) continue;
            Variant v;
            v.photo = photo.filename().string();
            v.damage = damage.name;
            v.mustRefuse = damage.mustRefuse;
            v.path = dir.path() / ("v" + std::to_string(variants.size()) + ".jpg");
            testutil::WriteBytes(v.path, bytes);
            v.before = std::move(bytes);
            paths.push_back(v.path);
            variants.push_back(std::move(v));
        }
    }
    ASSERT_FALSE(variants.empty());

    const char* kTags = "-a -G1 -n -EXIF:all -MakerNotes:all";
    const auto before = testutil::ExifToolJson(kTags, paths);
    for (Variant& v : variants)
        v.said = testutil::RunCommand(testutil::ShellQuote(VELLIMAP_META_TOOL) + " setgps " +
                                          testutil::ShellQuote(v.path.string()) +
                                          " -33.8567844 151.2152967 --notes 'Damaged, still here' 2>&1",
                                      &v.status);
    const auto after = testutil::ExifToolJson(kTags, paths);

    int written = 0, refused = 0;
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.photo + ", " + v.damage + ": " + v.said);
        const std::string name = v.path.filename().string();
        const int code = testutil::ExitCode(v.status);
        ASSERT_TRUE(code == 0 || code == 1) << "exit " << code;
        if (code == 1) {
            ++refused;
            EXPECT_TRUE(testutil::ReadBytes(v.path) == v.before) << "a refused photo was changed";
            continue;
        }
        ++written;
        EXPECT_FALSE(v.mustRefuse) << "written, though no reader can take it whole";
        const json was = before.count(name) ? before.at(name) : json::object();
        const json now = after.count(name) ? after.at(name) : json::object();
        for (const auto& [key, value] : was.items())
            if (!kWritten.count(key) && !now.contains(key))
                ADD_FAILURE() << key << " is gone (was " << value.dump() << ")";
        EXPECT_NEAR(now.value("GPS:GPSLatitude", 0.0), 33.8567844, 1e-7);
        EXPECT_EQ(now.value("GPS:GPSLatitudeRef", ""), "S");
    }
    std::cout << variants.size() << " damaged variants: " << written << " rewritten, " << refused
              << " refused\n";
}

} // namespace
