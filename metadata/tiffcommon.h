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

// Numbers in a byte order given at run time, at a byte pointer (no alignment needed).
inline uint16_t TiffGet16(const uint8_t* p, bool littleEndian) {
    return littleEndian ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t TiffGet32(const uint8_t* p, bool littleEndian) {
    const uint32_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
    return littleEndian ? (b0 | (b1 << 8) | (b2 << 16) | (b3 << 24)) : ((b0 << 24) | (b1 << 16) | (b2 << 8) | b3);
}

inline void TiffPut16(uint8_t* p, uint16_t v, bool littleEndian) {
    p[littleEndian ? 0 : 1] = static_cast<uint8_t>(v);
    p[littleEndian ? 1 : 0] = static_cast<uint8_t>(v >> 8);
}

inline void TiffPut32(uint8_t* p, uint32_t v, bool littleEndian) {
    for (int i = 0; i < 4; ++i)
        p[littleEndian ? i : 3 - i] = static_cast<uint8_t>(v >> (8 * i));
}

// Turns the values of a type, stored in one byte order, into the other: each
// number on its own, each half of a rational; bytes, texts and undefined data stay.
inline void TiffSwapValues(uint8_t* p, size_t bytes, uint16_t type) {
    size_t width;
    switch (type) {
    case TIFF_SHORT:
    case TIFF_SSHORT:
        width = 2;
        break;
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_FLOAT:
    case TIFF_IFD:
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
        width = 4;
        break;
    case TIFF_DOUBLE:
    case TIFF_LONG8:
    case TIFF_SLONG8:
    case TIFF_IFD8:
        width = 8;
        break;
    default:
        return;
    }
    for (size_t i = 0; i + width <= bytes; i += width)
        for (size_t a = i, b = i + width - 1; a < b; ++a, --b) {
            const uint8_t t = p[a];
            p[a] = p[b];
            p[b] = t;
        }
}

// What a directory pointer entry (ExifIFD, GPS, interoperability, a MakerNote's
// sub-directory) says, read the way exiftool reads one: a single value of any
// integer type, in the entry's value field.
enum class TiffPointer {
    None,      // no directory: a count of 0, or the value 0
    Offset,    // a directory at the offset given
    Unreadable // a type or count that holds no single offset, or a negative value
};

inline TiffPointer TiffPointerValue(uint16_t type, uint32_t count, const uint8_t* valueField, bool littleEndian,
                                    int64_t& offset) {
    offset = 0;
    if (count == 0) return TiffPointer::None;
    if (count != 1) return TiffPointer::Unreadable;
    switch (type) {
    case TIFF_BYTE: offset = valueField[0]; break;
    case TIFF_SBYTE: offset = static_cast<int8_t>(valueField[0]); break;
    case TIFF_SHORT: offset = TiffGet16(valueField, littleEndian); break;
    case TIFF_SSHORT: offset = static_cast<int16_t>(TiffGet16(valueField, littleEndian)); break;
    case TIFF_LONG:
    case TIFF_IFD: offset = TiffGet32(valueField, littleEndian); break;
    case TIFF_SLONG: offset = static_cast<int32_t>(TiffGet32(valueField, littleEndian)); break;
    default: return TiffPointer::Unreadable;
    }
    if (offset < 0) return TiffPointer::Unreadable;
    return offset == 0 ? TiffPointer::None : TiffPointer::Offset;
}
