#pragma once
// The XMP packet of a JPEG file (an APP1 segment with the XMP namespace signature).
#include "metadata/ioparams.h"

#include <cstddef>
#include <cstdint>

// The start of the packet inside an APP1 payload, or nullptr when the payload is not XMP.
const uint8_t* IsXmpSegment(const uint8_t* payload, size_t length);
// False when the payload is not XMP; otherwise stores the packet in the record's XMP_Info.
bool ParseXmpSegment(const uint8_t* payload, size_t length, TIOParams& params);
