#pragma once
// Turning the EXIF part of a metadata record into a self-contained TIFF
// structure: header, IFD0, the EXIF, GPS and interoperability directories and,
// for a record with an EXIF thumbnail, IFD1 with the thumbnail. Offsets count
// from the structure's first byte.
//
// A record read from a file writes back what it read, in place: the block it
// came from is patched. The writer compares what the record's fields give each
// tag with what the same fields gave when they were read from the record's EXIF
// block (EXIF_Source); only a tag whose value the record changed is written
// anew, over its old place when it fits there, else into room the update freed
// or after the block's end. Every other byte of the block keeps its offset from
// the TIFF header: every entry as stored (an unknown type, a pointer this writer
// does not know, a tag named twice), the MakerNote and whatever it points at,
// counted from wherever its maker counts, previews, the thumbnail, and bytes no
// entry names. A directory that must grow moves, and its pointer follows it;
// zero bytes that end the block beyond all it holds (cameras pad the segment)
// take what is new before the block grows. The same update twice gives the same
// bytes, and an update of nothing gives the block as it was. A record that was
// not read from a file (or from a block that holds no readable IFD0) gets a block
// laid out anew with the values set on it.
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
