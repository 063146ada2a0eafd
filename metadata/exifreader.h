#pragma once
// Reading the TIFF structure of an EXIF block into a metadata record: the header
// check, the main image directory (IFD0) with its EXIF, GPS and interoperability
// directories, and the EXIF thumbnail of the second image directory.
#include "metadata/bitmap.h"
#include "metadata/ioparams.h"
#include "metadata/stream.h"
#include "metadata/tiffreader.h"

#include <cstdint>
#include <string>

// The 8-byte character codes that start an EXIF UserComment.
inline const std::string UserCommentCodeUnicode("UNICODE\0", 8);
inline const std::string UserCommentCodeAscii("ASCII\0\0\0", 8);
inline const std::string UserCommentCodeJis("JIS\0\0\0\0\0", 8);
inline const std::string UserCommentCodeUndefined(8, '\0');

// The state of one read of a TIFF structure.
class TTIFFReaderContext {
public:
    TIETIFFIFDReader MainIFD;
    TIETIFFIFDReader ExifIFD;
    TIETIFFIFDReader GpsIFD;
    TIETIFFIFDReader InteropIFD;
    bool LittleEndian = true;
    uint16_t Orientation = 1;
    std::string Software;
    TIOParams* RefParams = nullptr;
    // Set: the read changes only the record's EXIF fields, and leaves its IPTC,
    // XMP and TIFF text fields as they are (reading a JPEG's EXIF block).
    bool ExifFieldsOnly = false;

    // Reads the structure that starts at the stream's position (translateBase) or
    // at 0, parameters only. imageIndex picks the directory of the IFD0 chain that
    // serves as the main one (1 for the EXIF thumbnail). numi receives the number
    // of directories in the chain. aborting is set when the data is not a TIFF
    // structure, and (when not reading a thumbnail) when IFD0 has no image size.
    // With isExifData the EXIF tags are looked up in IFD0 when there is no EXIF
    // directory. Returns the image directory's reader state in MainIFD.
    void ReadStream(TStream& stream, int& numi, TIOParams& params, bool& aborting, bool translateBase,
                    bool isExifThumb, bool isExifData, int imageIndex = 0);

private:
    // Reads the EXIF, GPS and interoperability directories; true when IFD0 stands
    // in for a missing EXIF directory.
    bool ReadSubDirectories(TIOParams& params, bool isExifData);
};

// Checks "II"/"MM", the version (43 means BigTIFF, with 8 and 0 after it) and the
// first directory's offset, which must lie inside the stream.
bool ReadTiffHeader(TStream& stream, bool& littleEndian, bool& isBigTIFF, int& dataPosSize, int64_t& ifdOffset);

// UserComment (37510) into EXIF_UserCommentCode and EXIF_UserComment.
void DecodeUserComment(const TIETIFFIFDReader& exifIFD, TIOParams& params);
// The MakerNote (37500) into the handler; the handler is cleared first.
void ReadMakerNoteTag(const TIETIFFIFDReader& exifIFD, uint16_t tag, TIETagsHandler& handler);
// IPTC (33723) and XMP (700) tags of a TIFF image directory.
void ReadTiffIptcTag(const TIETIFFIFDReader& mainIFD, TIOParams& params);
void ReadTiffXmpTag(const TIETIFFIFDReader& mainIFD, TIOParams& params);
// The GPSVersionID bytes (cut at the first NUL) as dotted text; none counts as 2.2.0.0.
std::string GpsVersionToText(const std::string& s);

// Decodes the thumbnail of an EXIF block's TIFF data (its second image
// directory: a JPEG, or uncompressed RGB strips) into out, turned by orientation.
// out is left empty when there is none or it does not decode.
void DecodeExifThumbnail(const uint8_t* tiff, size_t length, int orientation, TIEBitmap& out);
