#pragma once
// A JPEG file's markers, walked without decoding: where its image ends, what
// follows it, and a frame height given after the first scan. The image runs
// from the first start of scan to the end-of-image marker that ends its data;
// the bytes after that are trailers: blocks of metadata that some programs
// append, each known by a structure of its own at its end (AFCP, FotoStation,
// Photo Mechanic), or anything else (a second picture, a maker's data, stray
// bytes).
#include "metadata/stream.h"

#include <cstdint>
#include <vector>

enum class TJpegTrailerKind { Afcp, FotoStation, PhotoMechanic, Other };

struct TJpegTrailer {
    int64_t offset = 0;
    int64_t length = 0;
    TJpegTrailerKind kind = TJpegTrailerKind::Other;
};

// Just past the end-of-image marker that ends the image whose first start of
// scan (or an end of image before any scan) is at `start`: the scans, and the
// tables and other segments between them, are passed over. The end of the
// stream when no end of image ends the data, or when a segment there runs past
// the end. Reads the image once, in blocks; the stream's position is moved.
int64_t JpegImageEnd(TStream& stream, int64_t start);

// A frame header may leave the image's height 0 and give it in a DNL segment
// right after the first scan. For the image whose start of image is at soi:
// where its frame header holds that 0 (the offset of the two bytes) and the
// height its DNL segment gives. False when the frame gives a height itself, or
// none is found. Reads up to the end of the first scan; the stream's position
// is put back.
bool JpegHeightFromDnl(TStream& stream, int64_t soi, int64_t& heightField, uint16_t& height);

// The trailers from imageEnd to the end of the stream, in file order, together
// covering every byte there: the known ones, told from the end backwards by
// their own structure, and whatever lies before the first of them as one Other.
// Consecutive FotoStation records make one trailer. The stream's position is
// put back.
std::vector<TJpegTrailer> JpegTrailers(TStream& stream, int64_t imageEnd);

// An AFCP trailer says where its parts lie by offsets from the start of the
// file, so they must move with it when the bytes before it change length. Its
// offsets are held by its directory, which starts it, and by its end record
// (kAfcpEndRecord bytes), which ends it: how to read them (big-endian for
// "AXS!", little-endian for "AXS*"), where the directory ends, and the start of
// the trailer as the end record gives it.
constexpr size_t kAfcpEndRecord = 12;
struct TAfcpLayout {
    bool littleEndian = false;
    uint32_t recordedStart = 0;
    int64_t directoryEnd = 0;
};
// False when the trailer's directory does not lie whole within it.
bool ReadAfcpLayout(TStream& stream, const TJpegTrailer& trailer, TAfcpLayout& layout);

// Adds delta (modulo 2^32) to every offset of an AFCP trailer: directory holds
// its first layout.directoryEnd bytes, endRecord its last kAfcpEndRecord; either
// may be null.
void MoveAfcpOffsets(const TAfcpLayout& layout, uint32_t delta, uint8_t* directory, uint8_t* endRecord);

// True when two AFCP trailers hold the same bytes but for their offsets, and
// those say the same thing of where each part lies: every offset less the start
// its own end record gives is the same in both.
bool SameAfcpTrailer(TStream& a, const TJpegTrailer& ta, TStream& b, const TJpegTrailer& tb);
