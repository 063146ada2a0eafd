// A JPEG file walked without decoding: where its image ends (fill bytes,
// restart markers, tables between scans and a DNL segment passed over), the
// trailers after it known by their own structure, an AFCP trailer's offsets
// moved with it, and a frame height of 0 that a DNL segment gives later: such
// a photo is read, updated and decoded (or refused by the decoder) like any.
#include "jpegfixture.h"
#include "metadata/imageio.h"
#include "metadata/inject.h"
#include "metadata/jpegscan.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes BigEndian32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

Bytes LittleEndian32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// A Photo Mechanic trailer: IPTC-style records, their length and the signature.
Bytes PhotoMechanic(const std::string& records) {
    return Join({Text(records), BigEndian32(uint32_t(records.size())), Text("cbipcbbl")});
}

// One FotoStation record: its data, then its tag, its whole length and the signature.
Bytes FotoStation(const std::string& data) {
    return Join(
        {Text(data), {0x00, 0x01}, BigEndian32(uint32_t(data.size() + 10)), {0xA1, 0xB2, 0xC3, 0xD4}});
}

// An AFCP trailer that starts at `at` in its file: its directory (one IPTC
// entry), the entry's data and the end record, in the byte order its signature
// says.
Bytes Afcp(uint32_t at, const std::string& iptc, bool littleEndian = false) {
    const auto n32 = littleEndian ? LittleEndian32 : BigEndian32;
    const Bytes n16 = littleEndian ? Bytes{1, 0} : Bytes{0, 1};
    const Bytes signature = Text(littleEndian ? "AXS*" : "AXS!");
    return Join({signature,
                 n16,
                 n16,
                 {0, 0, 0, 0},
                 Text("IPTC"),
                 n32(uint32_t(iptc.size())),
                 n32(at + 24),
                 Text(iptc),
                 signature,
                 n32(at),
                 {0, 0, 0, 0}});
}

// A small JPEG whose scan data holds stuffed bytes and restart markers, a
// table and a comment between two scans, and fill bytes before its end of
// image; where its first start of scan is.
struct Image {
    Bytes bytes;
    int64_t scan = 0;
};
Image SmallImage() {
    const Bytes jpeg = jpegfixture::MakeJpeg({});
    const size_t header = jpegfixture::EndOfFirstScanHeader(jpeg);
    size_t sos = 2;
    while (jpeg[sos + 1] != 0xDA)
        sos += 2 + (size_t(jpeg[sos + 2]) << 8 | jpeg[sos + 3]);
    const Bytes head(jpeg.begin(), jpeg.begin() + long(header));
    const Bytes scanHeader(jpeg.begin() + long(sos), jpeg.begin() + long(header));
    const Bytes data = {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56, 0x78};
    const Bytes between = {0xFF, 0xFE, 0x00, 0x06, 0xFF, 0xD9, 0xFF, 0xD9}; // a comment that holds FF D9
    return {Join({head, data, between, scanHeader, data, {0xFF, 0xFF, 0xFF, 0xD9}}), int64_t(sos)};
}

TEST(JpegScan, TheImageEndsAtTheEndOfImageOfItsData) {
    const Image image = SmallImage();
    const int64_t end = int64_t(image.bytes.size());
    const struct {
        const char* name;
        Bytes bytes;
        int64_t expected;
    } cases[] = {
        {"the image alone", image.bytes, end},
        {"a trailer after it", Join({image.bytes, Text("tail \xFF\xD9 tail")}), end},
        {"no end of image", Bytes(image.bytes.begin(), image.bytes.end() - 2), end - 2},
        {"a segment that runs past the end",
         Join({Bytes(image.bytes.begin(), image.bytes.end() - 4), {0xFF, 0xC4, 0x40, 0x00, 1, 2}}), end + 2},
    };
    for (const auto& c : cases) {
        TBufferStream s(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(JpegImageEnd(s, image.scan), c.expected) << c.name;
    }
}

TEST(JpegScan, TrailersAreToldByTheirOwnStructure) {
    const Bytes image = SmallImage().bytes;
    const int64_t end = int64_t(image.size());
    using K = TJpegTrailerKind;
    struct Expected {
        int64_t length;
        K kind;
    };
    const Bytes pm = PhotoMechanic("\x1C\x02\x19\x00\x03One");
    const Bytes fs = Join({FotoStation("first"), FotoStation("second")});
    const Bytes other = Text("a maker's own bytes");
    const struct {
        const char* name;
        Bytes after;
        std::vector<Expected> expected;
    } cases[] = {
        {"none", {}, {}},
        {"unknown bytes", other, {{int64_t(other.size()), K::Other}}},
        {"Photo Mechanic", pm, {{int64_t(pm.size()), K::PhotoMechanic}}},
        {"two FotoStation records, as one", fs, {{int64_t(fs.size()), K::FotoStation}}},
        {"AFCP, big-endian", Afcp(uint32_t(end), "iptc"), {{int64_t(Afcp(0, "iptc").size()), K::Afcp}}},
        {"AFCP, little-endian",
         Afcp(uint32_t(end), "iptc", true),
         {{int64_t(Afcp(0, "iptc").size()), K::Afcp}}},
        // Bytes added before it moved it, and nothing told its offsets.
        {"AFCP right after the image, its offsets stale",
         Afcp(uint32_t(end) - 40, "iptc"),
         {{int64_t(Afcp(0, "iptc").size()), K::Afcp}}},
        {"AFCP after other bytes, its offsets stale",
         Join({other, Afcp(uint32_t(end) - 40, "iptc")}),
         {{int64_t(other.size() + Afcp(0, "iptc").size()), K::Other}}},
        {"unknown bytes, then Photo Mechanic, then FotoStation",
         Join({other, pm, fs}),
         {{int64_t(other.size()), K::Other},
          {int64_t(pm.size()), K::PhotoMechanic},
          {int64_t(fs.size()), K::FotoStation}}},
        // A trailer that would reach back into the image is none.
        {"Photo Mechanic longer than what follows the image",
         Join({Text("\x1C\x02"), BigEndian32(uint32_t(end + 100)), Text("cbipcbbl")}),
         {{14, K::Other}}},
        {"a FotoStation record shorter than its own footer",
         Join({Text("xy"), {0, 1}, BigEndian32(4), {0xA1, 0xB2, 0xC3, 0xD4}}),
         {{12, K::Other}}},
    };
    for (const auto& c : cases) {
        const Bytes file = Join({image, c.after});
        TBufferStream s(file.data(), file.size());
        const std::vector<TJpegTrailer> found = JpegTrailers(s, end);
        ASSERT_EQ(found.size(), c.expected.size()) << c.name;
        int64_t at = end;
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].offset, at) << c.name << " " << i;
            EXPECT_EQ(found[i].length, c.expected[i].length) << c.name << " " << i;
            EXPECT_EQ(found[i].kind, c.expected[i].kind) << c.name << " " << i;
            at += found[i].length;
        }
    }
}

// An AFCP trailer says where its parts lie by offsets from the start of the
// file: a rewrite that makes the bytes before it longer moves them with it,
// and nothing else of it changes; the proof takes it for the same trailer.
TEST(JpegScan, AnAfcpTrailersOffsetsMoveWithIt) {
    TIOParams p;
    p.setEXIF_HasEXIFData(true);
    p.setEXIF_GPSPosition(12.5, -3.25);
    const Bytes image = SmallImage().bytes;
    for (const bool littleEndian : {false, true}) {
        const Bytes photo =
            Join({image, Afcp(uint32_t(image.size()), "\x1C\x02\x19\x00\x02kw", littleEndian)});
        testutil::TempDir dir;
        const auto path = dir.path() / "photo.jpg";
        testutil::WriteBytes(path, photo);
        TProgressRec progress;
        std::string refusal;
        ASSERT_TRUE(InjectJpegEXIFFile(path, p, progress, nullptr, &refusal)) << refusal;
        const Bytes written = testutil::ReadBytes(path);
        const Bytes moved = Afcp(uint32_t(written.size() - (photo.size() - image.size())),
                                 "\x1C\x02\x19\x00\x02kw", littleEndian);
        ASSERT_GT(written.size(), photo.size());
        EXPECT_TRUE(std::equal(moved.rbegin(), moved.rend(), written.rbegin())) << littleEndian;
    }
}

// A frame header whose height is 0, given by a DNL segment after the first scan.
Bytes WithHeightFromDnl(const Bytes& jpeg, int& height) {
    Bytes out = jpeg;
    size_t at = 2;
    while (!(out[at + 1] >= 0xC0 && out[at + 1] <= 0xC2))
        at += 2 + (size_t(out[at + 2]) << 8 | out[at + 3]);
    height = out[at + 5] << 8 | out[at + 6];
    out[at + 5] = out[at + 6] = 0;
    const Bytes dnl = {0xFF, 0xDC, 0x00, 0x04, uint8_t(height >> 8), uint8_t(height)};
    out.insert(out.end() - 2, dnl.begin(), dnl.end()); // right before the end of image
    return out;
}

TEST(JpegScan, AFrameHeightGivenByDnlIsReadAndTheFrameIsUpdated) {
    int height = 0;
    const Bytes photo = WithHeightFromDnl(jpegfixture::MakeJpeg({}, 24, 40), height);
    ASSERT_EQ(height, 40);
    TBufferStream s(photo.data(), photo.size());
    int64_t field = -1;
    uint16_t found = 0;
    ASSERT_TRUE(JpegHeightFromDnl(s, 0, field, found));
    EXPECT_EQ(found, 40);
    EXPECT_EQ(photo[size_t(field)], 0);

    TImageIO io;
    ASSERT_TRUE(io.ParamsFromBuffer(photo.data(), photo.size()));
    EXPECT_EQ(io.Params().OriginalWidth(), 24);
    EXPECT_EQ(io.Params().OriginalHeight(), 40);

    testutil::TempDir dir;
    const auto path = dir.path() / "dnl.jpg";
    testutil::WriteBytes(path, photo);
    // The preview decodes it whole.
    TImageIO preview;
    ASSERT_TRUE(preview.LoadFromFileJpeg(path));
    EXPECT_EQ(preview.Bitmap().Height(), 40);
    EXPECT_EQ(preview.Params().JPEG_WarningTot(), 0);
    io.Params().setEXIF_HasEXIFData(true);
    io.Params().setEXIF_GPSPosition(1.5, 2.5);
    TProgressRec progress;
    std::string refusal;
    ASSERT_TRUE(InjectJpegEXIFFile(path, io.Params(), progress, nullptr, &refusal)) << refusal;
    TImageIO after;
    ASSERT_TRUE(after.ParamsFromFile(path));
    EXPECT_EQ(after.Params().OriginalHeight(), 40);
    EXPECT_NEAR(after.Params().EXIF_GPSLatitude(), 1.5, 1e-6);
    // The frame header and the scan with its DNL segment are the photo's own.
    const Bytes written = testutil::ReadBytes(path);
    const size_t tail = photo.size() - jpegfixture::AfterAppSegments(photo);
    EXPECT_TRUE(std::equal(photo.end() - long(tail), photo.end(), written.end() - long(tail)));

    // A height of 0 that nothing gives is no image this program reads.
    Bytes noDnl = photo;
    const Bytes dnl = {0xFF, 0xDC, 0x00, 0x04, 0x00, 0x28};
    noDnl.erase(std::search(noDnl.begin(), noDnl.end(), dnl.begin(), dnl.end()), noDnl.end() - 2);
    TImageIO none;
    EXPECT_FALSE(none.ParamsFromBuffer(noDnl.data(), noDnl.size()));
}

} // namespace
