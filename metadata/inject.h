#pragma once
// Putting a regenerated EXIF block into a JPEG file: every byte outside the old
// Exif APP1 segments passes through unchanged, the old ones are left out and one
// new APP1 segment built from the record goes in (after the first APP0, or where
// the first APP1 stood).
#include "metadata/imageio.h"
#include "metadata/ioparams.h"
#include "metadata/stream.h"

#include <cstdint>
#include <filesystem>
#include <vector>

// The largest payload an APP1 segment can hold (its length field counts itself).
constexpr size_t kMaxApp1Payload = 65533;

// The EXIF block of the record as a TIFF structure, prefixed with "Exif\0\0" when
// withPrefix; with IFD1 when the record holds a thumbnail.
std::vector<uint8_t> BuildExifSegment(const TIOParams& params, bool withPrefix);

// Copies the JPEG stream from input's position to its end into output, replacing
// the Exif APP1 segments by the record's. False on a marker that cannot start a
// segment (reserved values, FF fill bytes), when no APP0 or APP1 segment was met,
// or when the new payload does not fit into one segment; the output then holds
// what was copied up to that point.
bool RewriteJpegWithExif(TStream& input, TStream& output, const TIOParams& params, TProgressRec& progress);

// Rewrites the file with the record's EXIF block. The new file is written beside
// the old one, flushed and renamed over it, keeping its permissions. False (file
// untouched) when the rewrite fails; a file that cannot be read or replaced
// (missing, read-only, changed or removed meanwhile) throws platform::EFileError,
// the file again untouched.
bool InjectJpegEXIFFile(const std::filesystem::path& fileName, const TIOParams& params,
                        TProgressRec& progress);
