#pragma once
// Turning the EXIF part of a metadata record into a self-contained little-endian
// TIFF structure: header, IFD0, the EXIF, GPS and interoperability directories
// and, for a record with an EXIF thumbnail, IFD1 with the thumbnail as a JPEG strip.
// Offsets count from the structure's first byte.
#include "metadata/imageio.h"
#include "metadata/ioparams.h"
#include "metadata/stream.h"
#include "metadata/tiffwriter.h"

#include <array>
#include <cstdint>
#include <string>

// Two uses only:
// - insert False, no bitmap: writes the header, IFD0 and its sub-directories at
//   the stream's position (the structure's first byte), next-IFD of IFD0 = 0.
// - insert True with a bitmap: the stream holds such a structure from its position
//   on; appends IFD1 with the bitmap as a JPEG thumbnail and links it from the
//   last directory. params is then the scratch record of the thumbnail (its DpiX,
//   DpiY are written).
// Returns the number of images in the stream, 0 when it aborted (the abort flag of
// progress, when given, is set).
int RunTiffWriter(TStream& stream, bool insert, const TIEBitmap* bitmap, const TIOParams& params,
                  TProgressRec& progress);

// IFD0's EXIF tags, then the EXIF directory (with 34665 in IFD0) and the GPS
// directory (with 34853) written into IFD0's data stream.
void WriteExifTags(TIETIFFIFDWriter& ifd0, TMemoryStream& ifd0Data, const TIOParams& params, bool& aborting);
void WriteGpsIfd(TIETIFFIFDWriter& ifd0, TMemoryStream& ifd0Data, const TIOParams& params, bool& aborting);
void WriteInteropIfd(TIETIFFIFDWriter& exifIfd, TMemoryStream& exifData, const TIOParams& params,
                     bool& aborting);
void WriteUserCommentTag(TIETIFFIFDWriter& exifIfd, TStream& exifData, const std::string& code,
                         const std::u16string& comment, bool& aborting);
void WriteMakerNoteTag(TIETIFFIFDWriter& exifIfd, TStream& exifData, int tag, const TIETagsHandler& handler,
                       bool& aborting);

// "2.2.0.0" -> 2, 2, 0, 0; missing parts are 0, parts past the fourth are ignored.
std::array<uint8_t, 4> GpsVersionFromText(const std::string& text);

// Adds offset to every data-stream position held by the directory at position p of
// s (values longer than 4 bytes, the MakerNote's own offsets) and relocates the
// sub-directories (34665, 34853, 40965) that lie in d.
void RelocateIfdData(TStream& s, int64_t p, int64_t offset, TStream& d, bool littleEndian);
