#include "metadata/jpegcodec.h"

#include "jpegfixture.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

using jpegfixture::Bytes;
using jpegfixture::MakeJpeg;
using jpegfixture::Segment;

TIEJpegHeader ReadHeaderOf(const std::vector<uint8_t>& jpeg, std::vector<Segment>* segments = nullptr)
{
    TMemoryStream s(jpeg);
    TIEJpegDecoder dec(s);
    dec.ReadHeader();
    if (segments)
        for (const auto& r : dec.Segments()) segments->push_back({r.marker, r.data});
    return dec.Header();
}

// Same JPEG made progressive by a lossless transform.
std::vector<uint8_t> Progressive(const std::vector<uint8_t>& jpeg)
{
    tjhandle h = tjInitTransform();
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    tjtransform t{};
    t.op = TJXOP_NONE;
    t.options = TJXOPT_PROGRESSIVE;
    const int rc = tjTransform(h, jpeg.data(), jpeg.size(), 1, &out, &outSize, &t, 0);
    std::vector<uint8_t> r;
    if (rc == 0) r.assign(out, out + outSize);
    tjFree(out);
    tjDestroy(h);
    return r;
}

TEST(JpegCodec, HeaderKeepsEveryAppAndComSegmentWholeInFileOrder)
{
    const std::vector<Segment> segs = {
        {0xE0, jpegfixture::Jfif(1, 300, 200)},
        {0xE1, std::vector<uint8_t>(65533, 0x41)}, // the largest payload a segment can hold
        {0xFE, Bytes("a comment")},
        {0xED, Bytes("Photoshop 3.0")},
        {0xEF, {}},
        {0xE0, Bytes("second APP0")},
    };
    std::vector<Segment> got;
    const TIEJpegHeader h = ReadHeaderOf(MakeJpeg(segs, 40, 24), &got);
    ASSERT_EQ(got.size(), segs.size());
    for (size_t i = 0; i < segs.size(); ++i) {
        EXPECT_EQ(got[i].marker, segs[i].marker) << i;
        EXPECT_EQ(got[i].payload, segs[i].payload) << i;
    }
    EXPECT_EQ(h.width, 40);
    EXPECT_EQ(h.height, 24);
    EXPECT_EQ(h.components, 3);
    EXPECT_EQ(h.colorSpace, TIEJpegColorSpace::YCbCr);
    EXPECT_FALSE(h.progressive);
    EXPECT_EQ(h.densityUnit, 1);
    EXPECT_EQ(h.xDensity, 300);
    EXPECT_EQ(h.yDensity, 200);
}

// A segment the filter declines is passed over: its place, length and first
// bytes are kept, and the segments after it read as before. One that runs past
// the end of the data still fails the header.
TEST(JpegCodec, ASegmentTheFilterDeclinesIsKeptByItsPlaceAndFirstBytes)
{
    std::vector<uint8_t> jfifWithThumbnail = jpegfixture::Jfif(1, 300, 200);
    jfifWithThumbnail[12] = 10; // a 10 x 10 thumbnail of 300 bytes after the header
    jfifWithThumbnail[13] = 10;
    jfifWithThumbnail.resize(14 + 300, 0x7F);
    std::vector<uint8_t> icc(5000);
    for (size_t i = 0; i < icc.size(); ++i) icc[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> exif = Bytes(std::string("Exif\0\0", 6));
    exif.resize(3000, 0x45);
    const std::vector<Segment> segs = {
        {0xE0, jfifWithThumbnail}, {0xE2, icc}, {0xE2, Bytes("small")}, {0xE1, exif}, {0xFE, std::vector<uint8_t>(70, 'c')},
    };
    const std::vector<uint8_t> jpeg = MakeJpeg(segs, 40, 24);
    TMemoryStream s(jpeg);
    TIEJpegDecoder dec(s);
    std::vector<size_t> asked;
    dec.SetSegmentFilter([&](uint8_t marker, const uint8_t*, size_t headLength, size_t length) {
        EXPECT_EQ(headLength, kIESegmentHead);
        asked.push_back(length);
        return marker == 0xE1;
    });
    dec.ReadHeader();
    // Only segments longer than their first bytes are asked about.
    EXPECT_EQ(asked, (std::vector<size_t>{jfifWithThumbnail.size(), icc.size(), exif.size(), 70}));
    const auto& got = dec.Segments();
    ASSERT_EQ(got.size(), segs.size());
    size_t at = 2;
    for (size_t i = 0; i < segs.size(); ++i) {
        const std::vector<uint8_t>& payload = segs[i].payload;
        EXPECT_EQ(got[i].marker, segs[i].marker) << i;
        EXPECT_EQ(got[i].offset, static_cast<int64_t>(at + 4)) << i;
        EXPECT_EQ(got[i].length, payload.size()) << i;
        const size_t held = segs[i].marker == 0xE1 ? payload.size() : std::min(payload.size(), kIESegmentHead);
        EXPECT_EQ(got[i].data, std::vector<uint8_t>(payload.begin(), payload.begin() + static_cast<long>(held)))
            << i;
        EXPECT_EQ(got[i].Held(), held == payload.size()) << i;
        at += 4 + payload.size();
    }
    // The JFIF density comes from the first bytes.
    EXPECT_EQ(dec.Header().densityUnit, 1);
    EXPECT_EQ(dec.Header().xDensity, 300);
    EXPECT_EQ(dec.Header().yDensity, 200);

    // Cut within the passed-over segment, or right after it.
    for (const size_t cut : {size_t(2 + 4 + jfifWithThumbnail.size() + 100),
                             size_t(2 + 4 + jfifWithThumbnail.size() + 4 + icc.size())}) {
        TMemoryStream part(std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + static_cast<long>(cut)));
        TIEJpegDecoder cutDec(part);
        cutDec.SetSegmentFilter([](uint8_t, const uint8_t*, size_t, size_t) { return false; });
        EXPECT_THROW(cutDec.ReadHeader(), EIEJpegError) << "cut at " << cut;
    }
}

TEST(JpegCodec, WithoutJfifTheDensityIsUnit0With1By1)
{
    const TIEJpegHeader h = ReadHeaderOf(MakeJpeg({{0xE1, Bytes("Exif\0\0")}}));
    EXPECT_EQ(h.densityUnit, 0);
    EXPECT_EQ(h.xDensity, 1);
    EXPECT_EQ(h.yDensity, 1);
}

TEST(JpegCodec, ReportsColourSpaceAndProgressiveFlag)
{
    std::vector<uint8_t> gray, rgb;
    ASSERT_TRUE(IEJpegEncodeBitmap(jpegfixture::Gradient(16, 16), 80, TIEJpegColorSpace::Gray, gray));
    ASSERT_TRUE(IEJpegEncodeBitmap(jpegfixture::Gradient(16, 16), 80, TIEJpegColorSpace::RGB, rgb));
    EXPECT_EQ(ReadHeaderOf(gray).colorSpace, TIEJpegColorSpace::Gray);
    EXPECT_EQ(ReadHeaderOf(gray).components, 1);
    EXPECT_EQ(ReadHeaderOf(rgb).colorSpace, TIEJpegColorSpace::RGB);

    const auto prog = Progressive(MakeJpeg({}, 33, 17));
    ASSERT_FALSE(prog.empty());
    EXPECT_TRUE(ReadHeaderOf(prog).progressive);
    TIEBitmap b;
    ASSERT_TRUE(IEJpegDecodeBuffer(prog.data(), prog.size(), b, 1));
    EXPECT_EQ(b.Width(), 33);
    EXPECT_EQ(b.Height(), 17);
}

TEST(JpegCodec, FourComponentImagesDecodeToRgb)
{
    // A YCCK file (the CMYK form that Adobe writes), made by TurboJPEG from
    // mid-grey CMYK pixels whose black channel is 0 at the top and 255 below.
    const int w = 16, h = 16;
    std::vector<uint8_t> cmyk(size_t(w) * h * 4, 128);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) cmyk[(size_t(y) * w + x) * 4 + 3] = y < h / 2 ? 0 : 255;
    tjhandle t = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(t, cmyk.data(), w, 0, h, TJPF_CMYK, &out, &size, TJSAMP_444, 95, 0), 0);
    std::vector<uint8_t> jpeg(out, out + size);
    tjFree(out);
    tjDestroy(t);

    const TIEJpegHeader hd = ReadHeaderOf(jpeg);
    EXPECT_EQ(hd.colorSpace, TIEJpegColorSpace::YCCK);
    EXPECT_EQ(hd.components, 4);
    TIEBitmap b;
    ASSERT_TRUE(IEJpegDecodeBuffer(jpeg.data(), jpeg.size(), b));
    ASSERT_EQ(b.Width(), w);
    ASSERT_EQ(b.Height(), h);
    const uint8_t* top = b.ScanLine(0);
    const uint8_t* bottom = b.ScanLine(h - 1);
    // Whichever way round the black channel counts, one half comes out black
    // and the other mid-grey.
    EXPECT_GT(std::abs(int(top[0]) - int(bottom[0])), 100);
}

TEST(JpegCodec, AMalformedSegmentLengthFailsTheHeader)
{
    auto jpeg = MakeJpeg({{0xFE, Bytes("comment")}});
    jpeg[4] = 0;
    jpeg[5] = 1; // a length below 2 cannot count itself
    TMemoryStream s(jpeg);
    TIEJpegDecoder dec(s);
    EXPECT_THROW(dec.ReadHeader(), EIEJpegError);
}

TEST(JpegCodec, HeaderFailsWhenDataEndsOrImageEndsBeforeTheFirstScan)
{
    const auto jpeg = MakeJpeg({{0xE1, Bytes("Exif\0\0 some payload")}, {0xFE, Bytes("c")}});
    const size_t sosEnd = jpegfixture::EndOfFirstScanHeader(jpeg);
    for (size_t cut = 0; cut < sosEnd; ++cut) {
        std::vector<uint8_t> part(jpeg.begin(), jpeg.begin() + static_cast<long>(cut));
        TMemoryStream s(part);
        TIEJpegDecoder dec(s);
        EXPECT_THROW(dec.ReadHeader(), EIEJpegError) << "cut at " << cut;
    }
    // The header alone, cut right after the scan header, is enough.
    std::vector<uint8_t> header(jpeg.begin(), jpeg.begin() + static_cast<long>(sosEnd));
    EXPECT_NO_THROW(ReadHeaderOf(header));

    // End of image before any scan.
    const std::vector<uint8_t> noScan = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x03, 'c', 0xFF, 0xD9};
    TMemoryStream s(noScan);
    TIEJpegDecoder dec(s);
    EXPECT_THROW(dec.ReadHeader(), EIEJpegError);
}

TEST(JpegCodec, DecodesAtEachScale)
{
    const auto jpeg = MakeJpeg({}, 101, 75);
    struct Case {
        int scale, w, h;
    };
    for (const Case c : {Case{1, 101, 75}, Case{2, 51, 38}, Case{4, 26, 19}, Case{8, 13, 10}}) {
        TMemoryStream s(jpeg);
        TIEJpegDecoder dec(s);
        dec.ReadHeader();
        int ow = 0, oh = 0;
        dec.OutputSize(c.scale, ow, oh);
        EXPECT_EQ(ow, c.w);
        EXPECT_EQ(oh, c.h);
        TIEBitmap b;
        int lastRow = 0, total = 0;
        EXPECT_EQ(dec.Decode(c.scale, b, [&](int row, int all) { lastRow = row, total = all; }), c.h);
        EXPECT_EQ(b.Width(), c.w) << "scale " << c.scale;
        EXPECT_EQ(b.Height(), c.h) << "scale " << c.scale;
        EXPECT_EQ(lastRow, c.h);
        EXPECT_EQ(total, c.h);
        EXPECT_EQ(dec.WarningTot(), 0);
    }
}

TEST(JpegCodec, EncodeDecodeRoundTripKeepsThePicture)
{
    const TIEBitmap src = jpegfixture::Gradient(64, 48);
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(IEJpegEncodeBitmap(src, 95, jpeg));
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    // The EXIF writer finds the thumbnail's data by its first start-of-scan marker.
    bool hasSos = false;
    for (size_t i = 0; i + 1 < jpeg.size(); ++i) hasSos |= jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA;
    EXPECT_TRUE(hasSos);

    TIEBitmap back;
    ASSERT_TRUE(IEJpegDecodeBuffer(jpeg.data(), jpeg.size(), back));
    ASSERT_EQ(back.Width(), 64);
    ASSERT_EQ(back.Height(), 48);
    int worst = 0;
    for (size_t i = 0; i < src.Pixels().size(); ++i) worst = std::max(worst, std::abs(int(src.Pixels()[i]) - int(back.Pixels()[i])));
    EXPECT_LE(worst, 12);
}

TEST(JpegCodec, EncodeRefusesAnEmptyBitmap)
{
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_FALSE(IEJpegEncodeBitmap(TIEBitmap(), 80, out));
    EXPECT_TRUE(out.empty());
}

TEST(JpegCodec, DataEndingInsideTheScanDecodesWithAWarning)
{
    const auto jpeg = MakeJpeg({}, 64, 64);
    const size_t sosEnd = jpegfixture::EndOfFirstScanHeader(jpeg);
    std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<long>(sosEnd + (jpeg.size() - sosEnd) / 3));
    TMemoryStream s(cut);
    TIEJpegDecoder dec(s);
    dec.ReadHeader();
    TIEBitmap b;
    EXPECT_EQ(dec.Decode(1, b), 64);
    EXPECT_GT(dec.WarningTot(), 0);
    EXPECT_NE(dec.WarningCode(), 0);
}

TEST(JpegCodec, RefusesToDecodeAHugeFrameBeforeReservingMemory)
{
    auto jpeg = MakeJpeg({}, 16, 16);
    // Patch the frame header to 60000 x 60000 (3.6 gigapixels).
    size_t pos = 2;
    while (pos + 9 < jpeg.size() && jpeg[pos + 1] != 0xC0) pos += 2 + (size_t(jpeg[pos + 2]) << 8 | jpeg[pos + 3]);
    ASSERT_EQ(jpeg[pos + 1], 0xC0);
    jpeg[pos + 5] = 60000 >> 8;
    jpeg[pos + 6] = 60000 & 0xFF;
    jpeg[pos + 7] = 60000 >> 8;
    jpeg[pos + 8] = 60000 & 0xFF;
    TMemoryStream s(jpeg);
    TIEJpegDecoder dec(s);
    dec.ReadHeader();
    EXPECT_EQ(dec.Header().width, 60000);
    TIEBitmap b;
    EXPECT_THROW(dec.Decode(8, b), EIEJpegError);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_FALSE(IEJpegDecodeBuffer(jpeg.data(), jpeg.size(), b, 8));
}

TEST(JpegCodec, DecodeBufferRejectsGarbage)
{
    TIEBitmap b;
    const std::vector<uint8_t> junk(300, 0x55);
    EXPECT_FALSE(IEJpegDecodeBuffer(junk.data(), junk.size(), b));
    EXPECT_FALSE(IEJpegDecodeBuffer(nullptr, 0, b));
}

TEST(JpegCodec, MissingLibraryMessageNamesTheBuiltVersion)
{
    EXPECT_EQ(IEJpegLibraryMissingMessage(),
              "A required library file (the JPEG codec library) was not found, or is outdated (Version expected: " +
                  IEJpegLibraryVersion() + ")");
    EXPECT_FALSE(IEJpegLibraryVersion().empty());
    EXPECT_STREQ(EIEJpegLibraryMissing().what(), IEJpegLibraryMissingMessage().c_str());
}

} // namespace
