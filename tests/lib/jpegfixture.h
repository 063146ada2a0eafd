#pragma once
// Small JPEG files built in code for the reader and codec tests.
#include "metadata/bitmap.h"
#include "metadata/jpegcodec.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace jpegfixture {

struct Segment {
    uint8_t marker;
    std::vector<uint8_t> payload;
};

inline std::vector<uint8_t> Bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A smooth colour gradient, easy on the encoder.
inline TIEBitmap Gradient(int w, int h)
{
    TIEBitmap b(w, h);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = b.ScanLine(y);
        for (int x = 0; x < w; ++x) {
            row[x * 3] = static_cast<uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
            row[x * 3 + 1] = static_cast<uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
            row[x * 3 + 2] = 128;
        }
    }
    return b;
}

// A JFIF APP0 payload with the given density.
inline std::vector<uint8_t> Jfif(int unit, int xd, int yd)
{
    return {'J', 'F', 'I', 'F', 0, 1, 1, uint8_t(unit), uint8_t(xd >> 8), uint8_t(xd), uint8_t(yd >> 8), uint8_t(yd), 0, 0};
}

inline std::vector<uint8_t> SegmentBytes(const Segment& s)
{
    const size_t len = s.payload.size() + 2;
    std::vector<uint8_t> out = {0xFF, s.marker, uint8_t(len >> 8), uint8_t(len)};
    out.insert(out.end(), s.payload.begin(), s.payload.end());
    return out;
}

// Index of the first byte after the encoder's own APPn segments (right after SOI
// and its JFIF APP0).
inline size_t AfterAppSegments(const std::vector<uint8_t>& jpeg)
{
    size_t pos = 2;
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF && jpeg[pos + 1] >= 0xE0 && jpeg[pos + 1] <= 0xEF)
        pos += 2 + (size_t(jpeg[pos + 2]) << 8 | jpeg[pos + 3]);
    return pos;
}

// A w x h JPEG whose APPn/COM segments are exactly `segments`, in order, after SOI.
inline std::vector<uint8_t> MakeJpeg(const std::vector<Segment>& segments, int w = 16, int h = 16)
{
    std::vector<uint8_t> encoded;
    if (!IEJpegEncodeBitmap(Gradient(w, h), 90, encoded)) throw std::runtime_error("encoder failed");
    std::vector<uint8_t> out = {0xFF, 0xD8};
    for (const Segment& s : segments) {
        const auto b = SegmentBytes(s);
        out.insert(out.end(), b.begin(), b.end());
    }
    out.insert(out.end(), encoded.begin() + static_cast<long>(AfterAppSegments(encoded)), encoded.end());
    return out;
}

// Offset of the first byte after the first start-of-scan header.
inline size_t EndOfFirstScanHeader(const std::vector<uint8_t>& jpeg)
{
    size_t pos = 2;
    while (pos + 4 <= jpeg.size()) {
        const uint8_t code = jpeg[pos + 1];
        const size_t len = size_t(jpeg[pos + 2]) << 8 | jpeg[pos + 3];
        pos += 2 + len;
        if (code == 0xDA) return pos;
    }
    return jpeg.size();
}

} // namespace jpegfixture
