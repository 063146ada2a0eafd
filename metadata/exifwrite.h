#pragma once
// Turning the EXIF part of a metadata record into a self-contained TIFF
// structure: header, IFD0, the EXIF, GPS and interoperability directories and,
// for a record with an EXIF thumbnail, IFD1 with the thumbnail. Offsets count
// from the structure's first byte.
//
// A record read from a file writes back what it read. For every tag the writer
// compares what the record's fields give with what the same fields gave when
// they were read from the record's EXIF block (EXIF_Source): where the two agree,
// the entry goes back exactly as the block stored it (type, count and bytes), or
// stays away when the block had none; only a value the record changed is written
// anew. Entries that no field holds go back as stored, in the block's byte order.
// The MakerNote keeps its place in the block, so that every offset in it, counted
// from wherever its maker counts, stays right; the thumbnail and IFD1 go back as
// stored unless the thumbnail itself changed. A record that was not read from a
// file is compared with a new record: it gets the values set on it.
#include "metadata/ioparams.h"
#include "metadata/stream.h"
#include "metadata/tiffwriter.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The EXIF block of the record as a TIFF structure; empty when it cannot be built.
// A record without EXIF data gives IFD0 with the description and resolution only.
std::vector<uint8_t> BuildExifBlock(const TIOParams& params);

// What the record's fields give each directory, as typed writes into the
// directory's writer and its data stream (no directory pointers, no MakerNote).
// Values are little-endian except the UserComment's UTF-16 text, which follows
// littleEndian (the byte order of the block it goes into).
void WriteExifTags(TIETIFFIFDWriter& ifd0, TStream& ifd0Data, const TIOParams& params, bool& aborting);
void WriteExifIfdTags(TIETIFFIFDWriter& exifIfd, TStream& exifData, const TIOParams& params, bool littleEndian,
                      bool& aborting);
void WriteGpsIfd(TIETIFFIFDWriter& gpsIfd, TStream& gpsData, const TIOParams& params, bool& aborting);
void WriteInteropIfd(TIETIFFIFDWriter& interopIfd, TStream& interopData, const TIOParams& params, bool& aborting);
void WriteUserCommentTag(TIETIFFIFDWriter& exifIfd, TStream& exifData, const std::string& code,
                         const std::u16string& comment, bool littleEndian, bool& aborting);

// "2.2.0.0" -> 2, 2, 0, 0; missing parts are 0, parts past the fourth are ignored.
std::array<uint8_t, 4> GpsVersionFromText(const std::string& text);
