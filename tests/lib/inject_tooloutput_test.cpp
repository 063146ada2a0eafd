// The external tool's output is not trusted: the photo is replaced only when the
// new file holds the photo's own image and every segment but EXIF and XMP,
// every Photoshop resource but IPTC and its digest, and every trailer but those
// of metadata the tool keeps up, byte for byte and in order, whatever the tool
// wrote. Stand-in outputs made from a corpus photo (cut short, another picture,
// a colour profile dropped or changed, a segment added or moved, a Photoshop
// resource or another trailer changed) are refused, naming what changed, and
// leave the photo as it was; outputs that change only XMP, IPTC and such
// trailers, and the real exiftool's, go through. A photo of megabytes of APP2 segments keeps them all. An update
// that asks nothing of EXIF leaves the photo's EXIF segments byte for byte.
#include "exiftooljson.h"
#include "metadata/imageio.h"
#include "metadata/inject.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A JPEG file cut at its markers: the segments before the first start of scan,
// each whole, and the image from that start of scan to the end.
struct Parts {
    std::vector<Bytes> segments; // the first is the start of image
    Bytes image;

    Bytes Joined() const {
        Bytes out;
        for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
        out.insert(out.end(), image.begin(), image.end());
        return out;
    }
    // The index of the first segment of marker m whose payload starts with text.
    size_t Find(uint8_t m, const std::string& text) const {
        for (size_t i = 0; i < segments.size(); ++i) {
            const Bytes& s = segments[i];
            if (s.size() >= 4 + text.size() && s[1] == m && std::equal(text.begin(), text.end(), s.begin() + 4))
                return i;
        }
        ADD_FAILURE() << "no segment " << int(m) << " " << text;
        return 0;
    }
};

Parts Cut(const Bytes& b) {
    Parts p;
    p.segments.push_back({b[0], b[1]});
    size_t at = 2;
    while (at + 4 <= b.size() && b[at] == 0xFF && b[at + 1] != 0xDA) {
        const size_t length = (size_t(b[at + 2]) << 8) | b[at + 3];
        p.segments.emplace_back(b.begin() + long(at), b.begin() + long(at + 2 + length));
        at += 2 + length;
    }
    p.image.assign(b.begin() + long(at), b.end());
    return p;
}

Bytes Segment(uint8_t marker, const std::string& payload) {
    const size_t length = payload.size() + 2;
    Bytes s(2 + length);
    s[0] = 0xFF;
    s[1] = marker;
    s[2] = uint8_t(length >> 8);
    s[3] = uint8_t(length);
    std::copy(payload.begin(), payload.end(), s.begin() + 4);
    return s;
}

const std::string kXmpId("http://ns.adobe.com/xap/1.0/\0", 29);

// Updates photo through the update's own steps, with toolOutput in place of
// the tool's file; the refusal when it was refused. The record is given a
// position, which goes in only with a block built from the record.
bool Update(const fs::path& photo, const fs::path& toolOutput, std::string& refusal,
            TExifWrite exif = TExifWrite::FromRecord, bool toolWritesIptc = true) {
    TImageIO io;
    io.ParamsFromFileForUpdate(photo);
    io.Params().setEXIF_GPSPosition(-33.8567844, 151.2152967);
    io.Params().setEXIF_HasEXIFData(true);
    const bool ok = io.InjectJpegEXIF(photo, toolOutput, exif, toolWritesIptc);
    refusal = io.InjectRefusal();
    return ok;
}

const char kToolChangedTheImage[] = "the metadata tool changed the image";

// Where the data of Photoshop resource id starts in an APP13 segment (marker,
// length field and payload), its name empty.
size_t ResourceData(const Bytes& segment, uint16_t id) {
    const Bytes signature = {'8', 'B', 'I', 'M', uint8_t(id >> 8), uint8_t(id)};
    const auto at = std::search(segment.begin(), segment.end(), signature.begin(), signature.end());
    EXPECT_NE(at, segment.end()) << "no resource " << id;
    return size_t(at - segment.begin()) + 6 + 2 + 4;
}

TEST(InjectToolOutput, OnlyXmpAndIptcMayComeFromTheTool) {
    // EXIF, Photoshop's IPTC block, an ICC profile and XMP, in big-endian order.
    const fs::path source = testutil::CorpusDir() / "canon_eos600d_gps_west_iptc_xmp_MM.jpg";
    const Bytes original = testutil::ReadBytes(source);
    const Parts photo = Cut(original);
    const Parts other = Cut(testutil::ReadBytes(testutil::CorpusDir() / "canon_eos20d.jpg"));
    const size_t iptc = photo.Find(0xED, std::string("Photoshop 3.0\0", 14));
    const size_t icc = photo.Find(0xE2, "ICC_PROFILE");
    const size_t xmp = photo.Find(0xE1, kXmpId);

    const std::string kNotAJpeg = "exiftool's output is not a JPEG file this program can read";
    const auto withoutPhotoshop = [&] {
        Parts p = photo;
        p.segments.erase(p.segments.begin() + long(iptc));
        return p.Joined();
    };
    struct Case {
        const char* name;
        std::function<Bytes()> output;
        bool updated;
        std::string refusal = kToolChangedTheImage;
        bool iptcAsked = true; // the tool was asked for keywords
    };
    const Case cases[] = {
        {"the photo as it was", [&] { return original; }, true},
        {"the XMP packet rewritten", [&] {
             Parts p = photo;
             p.segments[xmp] = Segment(0xE1, kXmpId + "<x:xmpmeta>written by the tool</x:xmpmeta>");
             return p.Joined();
         }, true},
        {"an extended XMP segment added", [&] {
             Parts p = photo;
             p.segments.insert(p.segments.begin() + long(xmp) + 1,
                               Segment(0xE1, std::string("http://ns.adobe.com/xmp/extension/\0", 35) + "0123"));
             return p.Joined();
         }, true},
        {"the IPTC digest changed", [&] {
             Parts p = photo;
             p.segments[iptc][ResourceData(p.segments[iptc], 0x0425)] ^= 0x20;
             return p.Joined();
         }, true},
        {"a keyword of the IPTC resource changed", [&] {
             Parts p = photo;
             Bytes& s = p.segments[iptc];
             const std::string yosemite = "Yosemite";
             *std::search(s.begin(), s.end(), yosemite.begin(), yosemite.end()) ^= 0x20;
             return p.Joined();
         }, true},
        {"the IPTC resource and its digest dropped, XMP added at the front", [&] {
             Parts p = photo;
             Bytes& s = p.segments[iptc];
             // Resolution, IPTC, thumbnail, digest: the digest is last.
             s.resize(ResourceData(s, 0x0425) - 12);
             const size_t from = ResourceData(s, 0x0404) - 12, to = ResourceData(s, 0x040C) - 12;
             s.erase(s.begin() + long(from), s.begin() + long(to));
             s[2] = uint8_t((s.size() - 2) >> 8);
             s[3] = uint8_t(s.size() - 2);
             p.segments.insert(p.segments.begin() + 1, Segment(0xE1, kXmpId + "<x:xmpmeta/>"));
             return p.Joined();
         }, true},
        {"the Photoshop resolution resource changed", [&] {
             Parts p = photo;
             p.segments[iptc][ResourceData(p.segments[iptc], 0x03ED) + 1] ^= 0x01;
             return p.Joined();
         }, false, "the metadata tool changed the Photoshop resolution resource"},
        {"the Photoshop block dropped with its IPTC", withoutPhotoshop, false,
         "the metadata tool changed the Photoshop resolution resource"},
        {"the XMP packet rewritten, only XMP asked", [&] {
             Parts p = photo;
             p.segments[xmp] = Segment(0xE1, kXmpId + "<x:xmpmeta>a place</x:xmpmeta>");
             return p.Joined();
         }, true, "", false},
        {"the IPTC block changed, only XMP asked", [&] {
             Parts p = photo;
             p.segments[iptc].back() ^= 0x20;
             return p.Joined();
         }, false, "the metadata tool changed segment APP13", false},
        {"the IPTC block dropped, only XMP asked", withoutPhotoshop, false, "the metadata tool removed segment APP13",
         false},
        {"the image cut to two thirds", [&] {
             Parts p = photo;
             p.image.resize(p.image.size() * 2 / 3);
             return p.Joined();
         }, false},
        {"the file cut to two thirds, within its segments",
         [&] { return Bytes(original.begin(), original.begin() + long(original.size() * 2 / 3)); }, false, kNotAJpeg},
        {"another picture", [&] {
             Parts p = photo;
             p.image = other.image;
             return p.Joined();
         }, false},
        {"one byte of the image changed", [&] {
             Parts p = photo;
             p.image[p.image.size() / 2] ^= 0x01;
             return p.Joined();
         }, false},
        {"bytes after the end of image", [&] {
             Bytes b = original;
             b.insert(b.end(), {'t', 'a', 'i', 'l'});
             return b;
         }, false, "the metadata tool added a trailer after the image"},
        {"the colour profile dropped", [&] {
             Parts p = photo;
             p.segments.erase(p.segments.begin() + long(icc));
             return p.Joined();
         }, false, "the metadata tool removed segment APP2"},
        {"the colour profile changed", [&] {
             Parts p = photo;
             p.segments[icc][p.segments[icc].size() / 2] ^= 0x01;
             return p.Joined();
         }, false, "the metadata tool changed segment APP2"},
        {"the colour profile moved", [&] {
             Parts p = photo;
             Bytes moved = p.segments[icc];
             p.segments.erase(p.segments.begin() + long(icc));
             p.segments.insert(p.segments.begin() + 1, moved);
             return p.Joined();
         }, false, "the metadata tool changed the order of segments APP0 and APP2"},
        {"a comment added", [&] {
             Parts p = photo;
             p.segments.insert(p.segments.begin() + 1, Segment(0xFE, "tool"));
             return p.Joined();
         }, false, "the metadata tool added segment COM"},
        {"an APP13 that is no Photoshop block added", [&] {
             Parts p = photo;
             p.segments.insert(p.segments.begin() + long(iptc), Segment(0xED, "Adobe_CM"));
             return p.Joined();
         }, false, "the metadata tool added segment APP13"},
        {"an APP1 that is neither EXIF nor XMP added", [&] {
             Parts p = photo;
             p.segments.insert(p.segments.begin() + long(xmp), Segment(0xE1, "http://ns.adobe.com/xap/1.0/se/"));
             return p.Joined();
         }, false, "the metadata tool added segment APP1"},
    };
    for (const Case& c : cases) {
        testutil::TempDir dir;
        const fs::path path = dir.path() / "photo.jpg";
        const fs::path toolOutput = dir.path() / "tool-output.jpg";
        testutil::WriteBytes(path, original);
        const Bytes tool = c.output();
        testutil::WriteBytes(toolOutput, tool);
        std::string refusal;
        EXPECT_EQ(Update(path, toolOutput, refusal, TExifWrite::FromRecord, c.iptcAsked), c.updated)
            << c.name << ": " << refusal;
        const Bytes now = testutil::ReadBytes(path);
        if (!c.updated) {
            EXPECT_EQ(refusal, c.refusal) << c.name;
            EXPECT_EQ(now, original) << c.name;
            continue;
        }
        // The image is the photo's; XMP and IPTC are the tool's.
        const Parts written = Cut(now);
        EXPECT_EQ(written.image, photo.image) << c.name;
        TImageIO fromTool, after;
        ASSERT_TRUE(fromTool.ParamsFromFile(toolOutput)) << c.name;
        ASSERT_TRUE(after.ParamsFromFile(path)) << c.name;
        EXPECT_EQ(after.Params().XMP_Info(), fromTool.Params().XMP_Info()) << c.name;
        EXPECT_EQ(after.Params().ReadIPTCField(2, 25), fromTool.Params().ReadIPTCField(2, 25)) << c.name;
        EXPECT_NEAR(after.Params().EXIF_GPSLatitude(), -33.8567844, 1e-6) << c.name;
    }
}

const std::string kExifId("Exif\0\0", 6);

// The EXIF segments of a file, in order.
std::vector<Bytes> ExifSegments(const Bytes& file) {
    std::vector<Bytes> exif;
    for (const Bytes& s : Cut(file).segments)
        if (s.size() >= 10 && s[1] == 0xE1 && std::equal(kExifId.begin(), kExifId.end(), s.begin() + 4))
            exif.push_back(s);
    return exif;
}

// An update that asks nothing of EXIF (keywords or a place alone) puts the
// photo's own EXIF segments back byte for byte whatever the tool did with them:
// changed, dropped or doubled, they come back as they were, where they were; a
// second or a damaged block too, which a block built anew would lose. Moved
// elsewhere by the tool, they are refused with the tool's output. The record's
// block is never built: the position set in the record does not go in.
TEST(InjectToolOutput, AnUpdateThatAsksNothingOfExifKeepsThePhotosOwnSegments) {
    const std::string kIcc = "ICC_PROFILE";
    struct Case {
        const char* name;
        const char* photo;
        // The tool's output and the new file expected, from the photo's parts;
        // no new file when the photo is refused.
        std::function<Bytes(const Parts&)> output;
        std::function<Bytes(const Parts&)> expected;
        std::string refusal = kToolChangedTheImage;
    };
    const auto asItWas = [](const Parts& p) { return p.Joined(); };
    // An XMP packet after the last EXIF segment, as exiftool puts it.
    const auto withXmp = [](const Parts& p) {
        Parts q = p;
        size_t at = q.Find(0xE1, kExifId);
        while (at + 1 < q.segments.size() && q.segments[at + 1][1] == 0xE1)
            ++at;
        q.segments.insert(q.segments.begin() + long(at) + 1,
                          Segment(0xE1, kXmpId + "<x:xmpmeta>place</x:xmpmeta>"));
        return q.Joined();
    };
    const auto xmpRewritten = [](const Parts& p) {
        Parts q = p;
        q.segments[q.Find(0xE1, kXmpId)] = Segment(0xE1, kXmpId + "<x:xmpmeta>keywords</x:xmpmeta>");
        return q.Joined();
    };
    const char* kIptcXmp = "canon_eos600d_gps_west_iptc_xmp_MM.jpg"; // APP0, IPTC, EXIF, ICC, XMP
    const Case cases[] = {
        {"the photo as it was", kIptcXmp, asItWas, asItWas},
        {"the XMP packet rewritten", kIptcXmp, xmpRewritten, xmpRewritten},
        {"the EXIF block changed", kIptcXmp,
         [](const Parts& p) {
             Parts q = p;
             Bytes& exif = q.segments[q.Find(0xE1, kExifId)];
             exif[exif.size() / 2] ^= 0x01;
             return q.Joined();
         },
         asItWas},
        {"the EXIF block dropped", kIptcXmp,
         [](const Parts& p) {
             Parts q = p;
             q.segments.erase(q.segments.begin() + long(q.Find(0xE1, kExifId)));
             return q.Joined();
         },
         // Back after the APP0 segment, before the IPTC block (the tool's to place).
         [](const Parts& p) {
             Parts q = p;
             const size_t exif = q.Find(0xE1, kExifId);
             std::swap(q.segments[exif], q.segments[exif - 1]);
             return q.Joined();
         }},
        {"a second EXIF block added", kIptcXmp,
         [](const Parts& p) {
             Parts q = p;
             const size_t exif = q.Find(0xE1, kExifId);
             q.segments.insert(q.segments.begin() + long(exif) + 1, q.segments[exif]);
             return q.Joined();
         },
         asItWas},
        {"the EXIF block moved after the colour profile", kIptcXmp,
         [&](const Parts& p) {
             Parts q = p;
             const size_t exif = q.Find(0xE1, kExifId);
             const Bytes moved = q.segments[exif];
             q.segments.erase(q.segments.begin() + long(exif));
             q.segments.insert(q.segments.begin() + long(q.Find(0xE2, kIcc)) + 1, moved);
             return q.Joined();
         },
         nullptr, "the metadata tool changed the order of segments APP1 and APP2"},
        {"the image cut to two thirds", kIptcXmp,
         [](const Parts& p) {
             Parts q = p;
             q.image.resize(q.image.size() * 2 / 3);
             return q.Joined();
         },
         nullptr},
        // EXIF after a colour profile stays there, and is not put after APP0.
        {"XMP added to a photo whose EXIF follows its colour profile", "apple_iphone4_gps_MM.jpg", withXmp,
         withXmp},
        {"XMP added to a photo of two EXIF blocks", "broken_two_exif_app1_MM.jpg", withXmp, withXmp},
        {"an EXIF block added to a photo without one", "iptc_only_no_exif.jpg",
         [](const Parts& p) {
             Parts q = p;
             q.segments.insert(q.segments.begin() + 2, Segment(0xE1, kExifId + "MM"));
             return q.Joined();
         },
         asItWas},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes original = testutil::ReadBytes(testutil::CorpusDir() / c.photo);
        const Parts photo = Cut(original);
        testutil::TempDir dir;
        const fs::path path = dir.path() / "photo.jpg";
        const fs::path toolOutput = dir.path() / "tool-output.jpg";
        testutil::WriteBytes(path, original);
        testutil::WriteBytes(toolOutput, c.output(photo));
        std::string refusal;
        const bool updated = Update(path, toolOutput, refusal, TExifWrite::KeepPhotos);
        const Bytes now = testutil::ReadBytes(path);
        if (!c.expected) {
            EXPECT_FALSE(updated);
            EXPECT_EQ(refusal, c.refusal);
            EXPECT_TRUE(now == original);
            continue;
        }
        ASSERT_TRUE(updated) << refusal;
        EXPECT_TRUE(now == c.expected(photo));
        EXPECT_TRUE(ExifSegments(now) == ExifSegments(original));
    }
}

// A photo of more EXIF segments than any writer makes is refused rather than
// have them all held in memory, and stays as it was.
TEST(InjectToolOutput, MoreExifSegmentsThanAPhotoHasAreRefused) {
    Parts photo = Cut(testutil::ReadBytes(testutil::CorpusDir() / "canon_eos20d.jpg"));
    const size_t exif = photo.Find(0xE1, kExifId);
    photo.segments.insert(photo.segments.begin() + long(exif) + 1, 2000, Segment(0xE1, kExifId));
    const Bytes original = photo.Joined();
    testutil::TempDir dir;
    const fs::path path = dir.path() / "photo.jpg";
    const fs::path toolOutput = dir.path() / "tool-output.jpg";
    testutil::WriteBytes(path, original);
    testutil::WriteBytes(toolOutput, original);
    std::string refusal;
    EXPECT_FALSE(Update(path, toolOutput, refusal, TExifWrite::KeepPhotos));
    EXPECT_EQ(refusal, "it holds more EXIF segments than a photo has");
    EXPECT_TRUE(testutil::ReadBytes(path) == original);
}

#ifndef _WIN32
// Over the whole corpus, in both byte orders: keywords alone, a place alone,
// and the two together, written by the real exiftool, leave the EXIF segments
// byte for byte and exiftool's reading of EXIF and MakerNotes as it was, and
// the new file holds what the tool wrote. Only a photo exiftool cannot write
// (it writes no output) is not updated.
TEST(InjectToolOutput, KeywordsOrAPlaceAloneLeaveEveryCorpusPhotosExifAsItWas) {
    if (!testutil::HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    // Where a block lies in the file moves with what comes before the EXIF
    // segment (exiftool counts some offsets from the file's start).
    const auto exifReadings = [](const std::vector<fs::path>& files) {
        auto readings = testutil::ExifToolJson("-a -G1 -n -EXIF:all -MakerNotes:all", files);
        for (auto& [name, tags] : readings)
            for (auto it = tags.begin(); it != tags.end();)
                it = it.key().find("Offset") != std::string::npos ? tags.erase(it) : std::next(it);
        return readings;
    };
    const char* kWritten = "-IPTC:Keywords -XMP-iptcCore:Location";
    const struct {
        const char* name;
        const char* arguments;
        bool iptc; // the tool is asked for keywords, so its IPTC block may change
    } asks[] = {
        {"keywords", "-keywords+=Opera", true},
        {"place", "-XMP-iptcCore:Location=Harbour", false},
        {"both", "-keywords+=Opera -XMP-iptcCore:Location=Harbour", true},
    };
    const std::vector<fs::path> corpus = testutil::CorpusFiles();
    const auto before = exifReadings(corpus);
    for (const auto& ask : asks) {
        testutil::TempDir dir;
        fs::create_directory(dir.path() / "photos");
        fs::create_directory(dir.path() / "tool");
        std::vector<fs::path> photos, outputs;
        for (const fs::path& source : corpus) {
            photos.push_back(dir.path() / "photos" / source.filename());
            outputs.push_back(dir.path() / "tool" / source.filename());
            testutil::CopyFile(source, photos.back());
        }
        // One run of the tool for all the photos, each written into the tool's folder.
        testutil::RunCommand("exiftool -q -q " + std::string(ask.arguments) + " -o " +
                             testutil::ShellQuote((dir.path() / "tool").string() + "/") +
                             testutil::QuoteAll(photos) + " 2>&1");
        std::vector<fs::path> updated, written;
        for (size_t i = 0; i < photos.size(); ++i) {
            const std::string name = photos[i].filename().string();
            SCOPED_TRACE(name + ", " + ask.name);
            const Bytes original = testutil::ReadBytes(photos[i]);
            if (!fs::exists(outputs[i])) {
                EXPECT_TRUE(name.starts_with("broken_"));
                continue;
            }
            std::string refusal;
            ASSERT_TRUE(Update(photos[i], outputs[i], refusal, TExifWrite::KeepPhotos, ask.iptc)) << refusal;
            EXPECT_TRUE(ExifSegments(testutil::ReadBytes(photos[i])) == ExifSegments(original));
            updated.push_back(photos[i]);
            written.push_back(outputs[i]);
        }
        const auto after = exifReadings(updated);
        const auto fromTool = testutil::ExifToolJson(kWritten, written);
        const auto inPhoto = testutil::ExifToolJson(kWritten, updated);
        for (const fs::path& photo : updated) {
            const std::string name = photo.filename().string();
            SCOPED_TRACE(name + ", " + ask.name);
            EXPECT_EQ(after.at(name), before.at(name));
            EXPECT_EQ(inPhoto.at(name), fromTool.at(name));
        }
    }
}
#endif

// The tool read a photo that another program changed after the update read it:
// that change, not the tool, is what the refusal tells, and it stays.
TEST(InjectToolOutput, APhotoChangedMeanwhileIsToldAsSuch) {
    testutil::TempDir dir;
    const fs::path path = dir.path() / "photo.jpg";
    const fs::path toolOutput = dir.path() / "tool-output.jpg";
    testutil::CopyFile(testutil::CorpusDir() / "canon_eos20d.jpg", path);
    TImageIO io;
    io.ParamsFromFileForUpdate(path);
    io.Params().setEXIF_GPSPosition(1, 2);
    Bytes changed = testutil::ReadBytes(path);
    changed.push_back('!');
    testutil::WriteBytes(path, changed); // in place: the same file, opened for the update
    testutil::WriteBytes(toolOutput, changed);
    EXPECT_FALSE(io.InjectJpegEXIF(path, toolOutput));
    EXPECT_EQ(io.InjectRefusal(), "it was changed by another program since it was read");
    EXPECT_EQ(testutil::ReadBytes(path), changed);
}

#ifndef _WIN32
TEST(InjectToolOutput, TheRealExiftoolsOutputGoesThrough) {
    if (!testutil::HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    for (const char* name : {"canon_eos600d_gps_west_iptc_xmp_MM.jpg", "nokia_lumia800_gps_west_iptc_xmp.jpg",
                             "google_pixel6_ultrahdr_gps.jpg", "canon_eos20d.jpg"}) {
        testutil::TempDir dir;
        const fs::path path = dir.path() / "photo.jpg";
        const fs::path toolOutput = dir.path() / "tool-output.jpg";
        testutil::CopyFile(testutil::CorpusDir() / name, path);
        const Bytes original = testutil::ReadBytes(path);
        int status = -1;
        testutil::RunCommand("exiftool -q -q -o " + testutil::ShellQuote(toolOutput.string()) +
                                 " -XMP-iptcCore:Location=Harbour -keywords+=Opera " + testutil::ShellQuote(path.string()),
                             &status);
        ASSERT_EQ(testutil::ExitCode(status), 0) << name;
        std::string refusal;
        ASSERT_TRUE(Update(path, toolOutput, refusal)) << name << ": " << refusal;
        EXPECT_EQ(Cut(testutil::ReadBytes(path)).image, Cut(original).image) << name;
        TImageIO after;
        ASSERT_TRUE(after.ParamsFromFile(path)) << name;
        EXPECT_NE(after.Params().XMP_Info().find("Harbour"), std::string::npos) << name;
        EXPECT_NE(after.Params().ReadIPTCField(2, 25).find("Opera"), std::string::npos) << name;
    }
}
#endif

// What follows the image: a trailer of metadata that the tool keeps up (AFCP,
// FotoStation, Photo Mechanic) may come back changed; any other must come back
// as it was. The image itself ends at its end of image.
TEST(InjectToolOutput, OnlyTheTrailersTheToolKeepsUpMayChange) {
    const Bytes photoMechanic = {0x1C, 0x02, 0x19, 0x00, 0x03, 'o', 'n', 'e', 0,   0,
                                 0,    8,    'c',  'b',  'i',  'p', 'c', 'b', 'b', 'l'};
    const Bytes fotoStation = {'d', 'a', 't', 'a', 0x00, 0x01, 0, 0, 0, 14, 0xA1, 0xB2, 0xC3, 0xD4};
    const Bytes other = {'o', 't', 'h', 'e', 'r'};
    const Parts plain = Cut(testutil::ReadBytes(testutil::CorpusDir() / "canon_eos20d.jpg"));
    const auto with = [&](std::initializer_list<Bytes> trailers) {
        Parts p = plain;
        for (const Bytes& t : trailers)
            p.image.insert(p.image.end(), t.begin(), t.end());
        return p.Joined();
    };
    const auto changed = [](Bytes b, size_t at) {
        b[at] ^= 0x01;
        return b;
    };
    const std::string kTrailer = "the metadata tool changed a trailer after the image";
    const struct {
        const char* name;
        Bytes photo, output;
        std::string refusal; // empty: updated
    } cases[] = {
        {"Photo Mechanic changed", with({photoMechanic}), with({changed(photoMechanic, 6)}), ""},
        {"FotoStation changed", with({other, fotoStation}), with({other, changed(fotoStation, 1)}), ""},
        {"Photo Mechanic dropped", with({photoMechanic}), with({}), ""},
        {"another trailer changed", with({other, photoMechanic}), with({changed(other, 0), photoMechanic}),
         kTrailer},
        {"another trailer dropped", with({other}), with({}),
         "the metadata tool removed a trailer after the image"},
        {"the image changed before a trailer", with({photoMechanic}),
         [&] {
             Parts p = Cut(with({photoMechanic}));
             p.image[p.image.size() / 2] ^= 0x01;
             return p.Joined();
         }(),
         kToolChangedTheImage},
    };
    for (const auto& c : cases) {
        testutil::TempDir dir;
        const fs::path path = dir.path() / "photo.jpg";
        const fs::path toolOutput = dir.path() / "tool-output.jpg";
        testutil::WriteBytes(path, c.photo);
        testutil::WriteBytes(toolOutput, c.output);
        std::string refusal;
        const bool updated = Update(path, toolOutput, refusal, TExifWrite::KeepPhotos);
        EXPECT_EQ(refusal, c.refusal) << c.name;
        EXPECT_EQ(updated, c.refusal.empty()) << c.name;
        EXPECT_TRUE(testutil::ReadBytes(path) == (updated ? c.output : c.photo)) << c.name;
    }
}

#ifndef _WIN32
// Writes photo into dir as "photo.jpg", has the real exiftool add a keyword to
// it, and updates the photo from that output; why it was refused, if it was.
std::string UpdateThroughExiftool(const testutil::TempDir& dir, const Bytes& photo, TExifWrite exif) {
    const fs::path path = dir.path() / "photo.jpg";
    const fs::path toolOutput = dir.path() / "tool-output.jpg";
    testutil::WriteBytes(path, photo);
    int status = -1;
    testutil::RunCommand("exiftool -q -q -o " + testutil::ShellQuote(toolOutput.string()) + " -keywords+=Opera " +
                             testutil::ShellQuote(path.string()),
                         &status);
    if (testutil::ExitCode(status) != 0) return "exiftool failed";
    std::string refusal;
    return Update(path, toolOutput, refusal, exif) ? "" : refusal;
}

// The real exiftool updates the IPTC copy that an AFCP trailer holds, and moves
// its offsets: for keywords, and for a position with our EXIF block too, the
// photo is updated, its image as it was, and exiftool reads the keyword from
// the trailer with no new warning.
TEST(InjectToolOutput, AnAfcpTrailerThatTheToolUpdatesGoesThrough) {
    if (!testutil::HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    const fs::path source = testutil::CorpusDir() / "afcp_trailer.jpg";
    const Bytes original = testutil::ReadBytes(source);
    const std::string validate = testutil::RunCommand("exiftool -a -validate -warning " +
                                                      testutil::ShellQuote(source.string()) + " 2>&1");
    for (const TExifWrite exif : {TExifWrite::KeepPhotos, TExifWrite::FromRecord}) {
        testutil::TempDir dir;
        ASSERT_EQ(UpdateThroughExiftool(dir, original, exif), "");
        const fs::path path = dir.path() / "photo.jpg";
        // The image, from its start of scan to its end of image, is the photo's.
        const auto image = [](const Bytes& file) {
            Bytes from = Cut(file).image;
            const Bytes eoi = {0xFF, 0xD9};
            from.erase(std::search(from.begin(), from.end(), eoi.begin(), eoi.end()) + 2, from.end());
            return from;
        };
        EXPECT_TRUE(image(testutil::ReadBytes(path)) == image(original));
        const auto keywords = testutil::ExifToolJson("-AFCP:all -IPTC:Keywords", {path});
        EXPECT_NE(keywords.at("photo.jpg").dump().find("Opera"), std::string::npos);
        EXPECT_EQ(testutil::RunCommand("exiftool -a -validate -warning " +
                                       testutil::ShellQuote(path.string()) + " 2>&1"),
                  validate);
    }
}

// Fill bytes before a segment are no part of it: a tool that writes the
// segments anew without them (as exiftool does) changed nothing of the photo.
TEST(InjectToolOutput, FillBytesTheToolDropsAreNoChange) {
    if (!testutil::HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    Parts filled = Cut(testutil::ReadBytes(testutil::CorpusDir() / "canon_eos600d_gps_west_iptc_xmp_MM.jpg"));
    for (size_t i = 1; i < filled.segments.size(); ++i)
        filled.segments[i].insert(filled.segments[i].begin(), {0xFF, 0xFF});
    testutil::TempDir dir;
    ASSERT_EQ(UpdateThroughExiftool(dir, filled.Joined(), TExifWrite::KeepPhotos), "");
    EXPECT_EQ(Cut(testutil::ReadBytes(dir.path() / "photo.jpg")).image, filled.image);
}
#endif

// Megabytes of APP2 segments around the EXIF block: the update passes them on
// from the file (the record knows them by their place only), byte for byte; a
// tool's output with one byte changed deep among them is refused.
TEST(InjectToolOutput, MegabytesOfApp2SegmentsAreKeptByteForByte) {
    const Parts small = Cut(testutil::ReadBytes(testutil::CorpusDir() / "canon_eos20d.jpg"));
    Parts photo = small;
    std::string payload(65533, '\0');
    for (int k = 0; k < 64; ++k) {
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 31 + size_t(k) * 7) >> 3);
        photo.segments.insert(photo.segments.begin() + (k % 2 ? long(photo.segments.size()) : 1),
                              Segment(0xE2, payload));
    }
    const Bytes original = photo.Joined();
    const size_t exif = photo.Find(0xE1, std::string("Exif\0", 5));
    const size_t lastApp2 = photo.segments.size() - 1; // after the EXIF block and the image's tables
    ASSERT_EQ(photo.segments[lastApp2][1], 0xE2);
    testutil::TempDir dir;
    const fs::path path = dir.path() / "photo.jpg";
    testutil::WriteBytes(path, original);
    {
        TImageIO io;
        ASSERT_TRUE(io.ParamsFromFile(path));
        const TIEMarkerList& list = io.Params().JPEG_MarkerList();
        int app2 = 0;
        for (int i = 0; i < list.Count(); ++i)
            if (list.MarkerType(i) == 0xE2) app2 += !list.MarkerHeld(i) && list.SegmentLength(i) == 65533;
        EXPECT_EQ(app2, 64);
    }

    const fs::path toolOutput = dir.path() / "tool-output.jpg";
    Parts changed = photo;
    changed.segments[lastApp2][30000] ^= 0x01;
    testutil::WriteBytes(toolOutput, changed.Joined());
    std::string refusal;
    EXPECT_FALSE(Update(path, toolOutput, refusal));
    EXPECT_EQ(refusal, "the metadata tool changed segment APP2");
    EXPECT_EQ(testutil::ReadBytes(path), original);

    ASSERT_TRUE(Update(path, {}, refusal)) << refusal;
    Parts written = Cut(testutil::ReadBytes(path));
    ASSERT_EQ(written.segments.size(), photo.segments.size());
    // Everything but the EXIF segment, which stays where it was.
    written.segments.erase(written.segments.begin() + long(written.Find(0xE1, std::string("Exif\0", 5))));
    photo.segments.erase(photo.segments.begin() + long(exif));
    EXPECT_TRUE(written.Joined() == photo.Joined());
}

} // namespace
