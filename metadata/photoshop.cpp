#include "metadata/photoshop.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

bool IsPhotoshopPayload(const uint8_t* payload, size_t length) {
    return payload && length >= kPhotoshopHeader &&
           std::memcmp(payload, kPhotoshopSignature, kPhotoshopHeader) == 0;
}

bool IsPhotoshopResourceSignature(const uint8_t* p) {
    static const char* const kSignatures[] = {"8BIM", "PHUT", "DCSR", "AgHg", "MeSa"};
    for (const char* s : kSignatures)
        if (std::memcmp(p, s, 4) == 0) return true;
    return false;
}

bool TPhotoshopResourceWalk::Next(TPhotoshopResource& resource) {
    const int64_t size = fBlock.Size();
    if (!fWhole || fAt >= size) return false;
    // Signature (4), number (2), the name's length byte and at least its pad.
    uint8_t head[8];
    fBlock.SetPosition(fAt);
    const size_t got = fBlock.Read(head, sizeof head);
    if (got < sizeof head || !IsPhotoshopResourceSignature(head)) {
        // Zero padding to the end is no resource and no damage.
        uint8_t chunk[4096];
        fBlock.SetPosition(fAt);
        while (fWhole && fAt < size) {
            const size_t n = fBlock.Read(chunk, sizeof chunk);
            fWhole = n > 0 && std::all_of(chunk, chunk + n, [](uint8_t b) { return b == 0; });
            fAt += static_cast<int64_t>(n);
        }
        fAt = size;
        return false;
    }
    const int64_t name = (head[6] + 2) & ~1; // the length byte and the text, even
    const int64_t sizeField = fAt + 6 + name;
    uint8_t length[4];
    fBlock.SetPosition(sizeField);
    if (sizeField > size - 4 || fBlock.Read(length, 4) != 4) {
        fWhole = false;
        return false;
    }
    const int64_t data = sizeField + 4;
    const int64_t dataLength = int64_t(length[0]) << 24 | length[1] << 16 | length[2] << 8 | length[3];
    if (dataLength > size - data) {
        fWhole = false;
        return false;
    }
    resource = {static_cast<uint16_t>(head[4] << 8 | head[5]), fAt, data, dataLength};
    fAt = data + dataLength + (dataLength & 1);
    return true;
}

std::string PhotoshopResourceName(uint16_t id) {
    static const struct {
        uint16_t id;
        const char* name;
    } kNames[] = {
        {0x03ED, "resolution"},   {0x03F3, "print flags"},
        {0x0406, "JPEG quality"}, {0x0408, "grid and guides"},
        {0x0409, "thumbnail"},    {0x040A, "copyright flag"},
        {0x040B, "URL"},          {0x040C, "thumbnail"},
        {0x040D, "global angle"}, {0x040F, "colour profile"},
        {0x041A, "slices"},       {0x0421, "version"},
        {0x0422, "EXIF"},         {0x0424, "XMP"},
        {kPhotoshopIptc, "IPTC"}, {kPhotoshopIptcDigest, "IPTC digest"},
    };
    for (const auto& n : kNames)
        if (n.id == id) return std::string("the Photoshop ") + n.name + " resource";
    char number[8];
    std::snprintf(number, sizeof number, "0x%04X", id);
    return std::string("Photoshop resource ") + number;
}
