#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

// True when an APP1 payload is an EXIF block: its bytes up to the first NUL read
// "Exif". Looks at no byte past `length`.
inline bool IsExifPayload(const uint8_t* payload, size_t length)
{
    if (!payload || length < 4) return false;
    if (payload[0] != 'E' || payload[1] != 'x' || payload[2] != 'i' || payload[3] != 'f') return false;
    return length == 4 || payload[4] == 0;
}

// True when an APP1 payload that follows an EXIF segment goes on with that
// segment's block rather than starting one of its own: "Exif\0\0" and then no
// TIFF header. A block larger than one segment is split this way, and readers
// (exiftool among them) join the pieces. Looks at no byte past `length`.
inline bool IsExifContinuation(const uint8_t* payload, size_t length)
{
    if (!IsExifPayload(payload, length) || length < 6 || payload[5] != 0) return false;
    if (length < 10) return true;
    return std::memcmp(payload + 6, "MM\0*", 4) != 0 && std::memcmp(payload + 6, "II*\0", 4) != 0;
}
