#pragma once
#include <cstddef>
#include <cstdint>

// True when an APP1 payload is an EXIF block: its bytes up to the first NUL read
// "Exif". Looks at no byte past `length`.
inline bool IsExifPayload(const uint8_t* payload, size_t length)
{
    if (!payload || length < 4) return false;
    if (payload[0] != 'E' || payload[1] != 'x' || payload[2] != 'i' || payload[3] != 'f') return false;
    return length == 4 || payload[4] == 0;
}
