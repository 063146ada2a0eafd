#pragma once
#include "metadata/ioparams.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Loads an EXIF block into the record. With isJpegApp1 the payload is an APP1
// payload that must begin "Exif\0"; otherwise the whole buffer is TIFF data.
bool ParseExifSegment(const uint8_t* payload, size_t length, TIOParams& params, bool isJpegApp1);
// The same for APP1 segment idx of a segment list, together with the segments
// right after it that continue its block (ExifContinuations); the record keeps a
// share of the segment's bytes for the thumbnail instead of a copy when the block
// lies in one segment.
bool ParseExifSegment(const TIEMarkerList& list, int idx, TIOParams& params);
// How many segments right after APP1 segment idx of the list continue its EXIF
// block (IsExifContinuation); 0 for a block in one segment.
int ExifContinuations(const TIEMarkerList& list, int idx);
// The TIFF data of the EXIF block of segment idx with its continuations joined;
// empty when segment idx holds no EXIF payload.
std::vector<uint8_t> JoinedExifBlock(const TIEMarkerList& list, int idx);
// The EXIF fields of TIFF data into the record, as a JPEG's EXIF block is read:
// every EXIF field starts absent and nothing else of the record changes. Neither
// the thumbnail nor the block itself is kept.
void ReadExifFields(const uint8_t* tiff, size_t tiffLength, TIOParams& params);
