#pragma once
#include "metadata/ioparams.h"

#include <cstddef>
#include <cstdint>

// Loads an EXIF block into the record. With isJpegApp1 the payload is an APP1
// payload that must begin "Exif\0"; otherwise the whole buffer is TIFF data.
bool ParseExifSegment(const uint8_t* payload, size_t length, TIOParams& params, bool isJpegApp1);
// The same for APP1 segment idx of a segment list; the record keeps a share of
// the segment's bytes for the thumbnail instead of a copy.
bool ParseExifSegment(const TIEMarkerList& list, int idx, TIOParams& params);
// The EXIF fields of TIFF data into the record, as a JPEG's EXIF block is read:
// every EXIF field starts absent and nothing else of the record changes. Neither
// the thumbnail nor the block itself is kept.
void ReadExifFields(const uint8_t* tiff, size_t tiffLength, TIOParams& params);
