#pragma once
// The JPEG codec (libjpeg-turbo). The only file that includes libjpeg is jpegcodec.cpp.
#include "metadata/bitmap.h"
#include "metadata/stream.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// A failure reported by the codec (damaged or unsupported data, a read that ends early).
class EIEJpegError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The codec reports itself unusable (a library of another version than the one
// the program was built against). The message is the one the user sees.
class EIEJpegLibraryMissing : public std::runtime_error {
public:
    EIEJpegLibraryMissing();
};

// "A required library file (the JPEG codec library) was not found, or is
// outdated (Version expected: <version>)".
std::string IEJpegLibraryMissingMessage();
// The codec version the program was built against, e.g. "2.1.5".
std::string IEJpegLibraryVersion();

enum class TIEJpegColorSpace { Gray, RGB, YCbCr, CMYK, YCCK };

// One APPn or COM segment kept by the header reader: its marker code, where its
// payload (the bytes after the length field) lies in the stream and how long it
// is, and the payload's bytes: all of them, or only its first kIESegmentHead
// bytes when the reader was told not to hold it.
struct TIEJpegSegment {
    uint8_t marker = 0;
    int64_t offset = -1;
    size_t length = 0;
    std::vector<uint8_t> data;

    bool Held() const { return data.size() == length; }
};

// How many of a segment's first bytes are kept when its payload is not held:
// enough to tell what it is (a JFIF or Adobe header, an ICC profile chunk and its
// number, the identifiers of EXIF, XMP, extended XMP and Photoshop blocks).
constexpr size_t kIESegmentHead = 64;

// Says from a segment's marker, its first bytes (up to kIESegmentHead of them)
// and its payload length whether the header read holds its payload whole. It is
// called from within the codec and must not throw.
using TIESegmentFilter = std::function<bool(uint8_t marker, const uint8_t* head, size_t headLength, size_t length)>;

struct TIEJpegHeader {
    bool jfif = false;   // a JFIF segment gave the density
    int densityUnit = 0; // JFIF density; 0, 1, 1 without a JFIF segment
    int xDensity = 1;
    int yDensity = 1;
    int width = 0;
    int height = 0;
    int components = 0;
    TIEJpegColorSpace colorSpace = TIEJpegColorSpace::YCbCr;
    bool progressive = false;
};

// The decoded image may hold at most this many pixels at full size; larger
// frames are refused before any pixel memory is reserved.
constexpr int64_t kIEJpegMaxPixels = 200'000'000;

// One decompression: reads from the stream's current position through a source
// buffer. Every failing step throws EIEJpegError.
class TIEJpegDecoder {
public:
    // Throws EIEJpegLibraryMissing when the codec reports itself unusable.
    explicit TIEJpegDecoder(TStream& stream, size_t bufferSize = 65536);
    ~TIEJpegDecoder();
    TIEJpegDecoder(const TIEJpegDecoder&) = delete;
    TIEJpegDecoder& operator=(const TIEJpegDecoder&) = delete;

    // Segments the filter declines are kept by their place and first bytes only,
    // and passed over in the stream without being read; without a filter every
    // segment is held whole.
    void SetSegmentFilter(TIESegmentFilter filter);
    // Reads from the start of image up to the first start-of-scan header, keeping
    // every COM and APP0-APP15 segment (whole, unless the filter declines it).
    // Fails when the data ends or a segment is malformed before the first scan.
    void ReadHeader();
    const TIEJpegHeader& Header() const;
    // The kept segments in file order (after ReadHeader).
    const std::vector<TIEJpegSegment>& Segments() const;
    // The same, handed over without a copy; Segments() is empty afterwards.
    std::vector<TIEJpegSegment> TakeSegments();

    // Output size at 1/scaleDenom (1, 2, 4 or 8) of the full size.
    void OutputSize(int scaleDenom, int& width, int& height) const;
    // Decodes the image at 1/scaleDenom into an RGB bitmap; progress(rowsDone,
    // rowsTotal) is called after each row. Returns the number of rows decoded.
    // Data that ends inside the scan gives a warning, not a failure.
    int Decode(int scaleDenom, TIEBitmap& out, const std::function<void(int, int)>& progress = {});

    int WarningTot() const;
    int WarningCode() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Decodes a whole JPEG held in memory into an RGB bitmap at 1/scaleDenom of its
// size (1, 2, 4 or 8). False when the data cannot be decoded.
bool IEJpegDecodeBuffer(const uint8_t* data, size_t size, TIEBitmap& out, int scaleDenom = 1);

// Encodes an RGB bitmap as a baseline JPEG of the given quality (1-100). The
// colour space of the file is YCbCr unless another is asked for (Gray, RGB or YCbCr).
bool IEJpegEncodeBitmap(const TIEBitmap& bitmap, int quality, std::vector<uint8_t>& out);
bool IEJpegEncodeBitmap(const TIEBitmap& bitmap, int quality, TIEJpegColorSpace colorSpace,
                        std::vector<uint8_t>& out);
