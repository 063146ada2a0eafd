#pragma once
// Photoshop's image resources as a JPEG file carries them: APP13 segments whose
// payload starts "Photoshop 3.0" and a NUL. Their payloads after that header
// join, in file order, into one block of resources (a block too large for one
// segment goes on in the next, and readers join them). Each resource is a
// signature ("8BIM", or one of a few others), a number, a name (a length byte
// and its text, padded to an even size), the data's length (4 bytes,
// big-endian) and the data, padded to an even length.
#include "metadata/stream.h"

#include <cstddef>
#include <cstdint>
#include <string>

constexpr char kPhotoshopSignature[] = "Photoshop 3.0"; // and its NUL
constexpr size_t kPhotoshopHeader = sizeof kPhotoshopSignature;

constexpr uint16_t kPhotoshopIptc = 0x0404;       // the IPTC datasets
constexpr uint16_t kPhotoshopIptcDigest = 0x0425; // a digest of them

// True when an APP13 payload starts with Photoshop's header.
bool IsPhotoshopPayload(const uint8_t* payload, size_t length);
// True when the 4 bytes at p are a resource signature.
bool IsPhotoshopResourceSignature(const uint8_t* p);

struct TPhotoshopResource {
    uint16_t id = 0;
    int64_t offset = 0;     // of its signature in the block
    int64_t dataOffset = 0; // of its data in the block
    int64_t dataLength = 0;
    // From the signature to the end of the data, without the pad byte (which
    // says nothing, and which writers need not keep).
    int64_t Length() const { return dataOffset + dataLength - offset; }
};

// Walks the resources of a block, from the stream's position to its end.
class TPhotoshopResourceWalk {
public:
    explicit TPhotoshopResourceWalk(TStream& block) : fBlock(block), fAt(block.Position()) {}
    // The next resource; false after the last. Zero bytes after the last
    // resource are padding; any other bytes that are no resource end the walk
    // with Whole() false.
    bool Next(TPhotoshopResource& resource);
    bool Whole() const { return fWhole; }

private:
    TStream& fBlock;
    int64_t fAt;
    bool fWhole = true;
};

// How a refusal names a resource: "the Photoshop resolution resource", or
// "Photoshop resource 0x0401" for one without a common name.
std::string PhotoshopResourceName(uint16_t id);
