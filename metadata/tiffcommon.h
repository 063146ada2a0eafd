#pragma once
// Pieces of the TIFF format shared by the directory reader and writer: the entry
// layouts, the field-type sizes, the byte-order routines and the even-position pad.
#include "metadata/stream.h"

#include <bit>
#include <cstdint>

// One classic TIFF directory entry, 12 bytes, laid out as in the file.
struct TTIFFTAG {
    uint16_t IdTag;
    uint16_t DataType;
    int32_t DataNum;
    uint32_t DataPos;
};
static_assert(sizeof(TTIFFTAG) == 12, "classic TIFF entry must be 12 bytes");

// One BigTIFF directory entry, 20 bytes with no alignment gaps.
#pragma pack(push, 1)
struct TBigTIFFTAG {
    uint16_t IdTag;
    uint16_t DataType;
    int64_t DataNum;
    int64_t DataPos;
};
#pragma pack(pop)
static_assert(sizeof(TBigTIFFTAG) == 20, "BigTIFF entry must be 20 bytes");

// TIFF field types.
enum : uint16_t {
    TIFF_BYTE = 1,
    TIFF_ASCII = 2,
    TIFF_SHORT = 3,
    TIFF_LONG = 4,
    TIFF_RATIONAL = 5,
    TIFF_SBYTE = 6,
    TIFF_UNDEFINED = 7,
    TIFF_SSHORT = 8,
    TIFF_SLONG = 9,
    TIFF_SRATIONAL = 10,
    TIFF_FLOAT = 11,
    TIFF_DOUBLE = 12,
    TIFF_IFD = 13,
    TIFF_LONG8 = 16,
    TIFF_SLONG8 = 17,
    TIFF_IFD8 = 18,
};

// Size in bytes of one value of a field type; 0 for a type outside 1..18.
inline int TiffTypeSize(uint16_t type) {
    static constexpr int kSizes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 1, 1, 8, 8, 8};
    return type < 19 ? kSizes[type] : 0;
}

// True when data in `littleEndianFile` order must be byte-swapped to be read
// natively on this machine.
inline bool TiffNeedsSwap(bool littleEndianFile) {
    return littleEndianFile != (std::endian::native == std::endian::little);
}

inline uint16_t OrderWord(uint16_t v, bool swap) {
    return swap ? static_cast<uint16_t>((v >> 8) | (v << 8)) : v;
}

inline uint32_t OrderDWord(uint32_t v, bool swap) {
    if (!swap) return v;
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

inline uint64_t OrderQWord(uint64_t v, bool swap) {
    if (!swap) return v;
    return (static_cast<uint64_t>(OrderDWord(static_cast<uint32_t>(v), true)) << 32) |
           OrderDWord(static_cast<uint32_t>(v >> 32), true);
}

// Each reads at the stream's position; a value the stream cannot supply in full is 0.
inline uint16_t ReadOrderedWord(TStream& stream, bool swap) {
    uint16_t v = 0;
    if (stream.Read(&v, sizeof v) != sizeof v) return 0;
    return OrderWord(v, swap);
}

inline uint32_t ReadOrderedDWord(TStream& stream, bool swap) {
    uint32_t v = 0;
    if (stream.Read(&v, sizeof v) != sizeof v) return 0;
    return OrderDWord(v, swap);
}

inline uint64_t ReadOrderedQWord(TStream& stream, bool swap) {
    uint64_t v = 0;
    if (stream.Read(&v, sizeof v) != sizeof v) return 0;
    return OrderQWord(v, swap);
}

// Brings the stream's position to an even offset by writing one 0 byte when it is
// odd; a short write sets aborting. Returns the (even) position.
inline int32_t PadToEven(TStream& stream, bool& aborting) {
    int64_t pos = stream.Position();
    if (pos & 1) {
        const uint8_t zero = 0;
        if (stream.Write(&zero, 1) != 1) aborting = true;
        ++pos;
    }
    return static_cast<int32_t>(pos);
}
