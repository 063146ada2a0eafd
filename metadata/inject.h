#pragma once
// Putting a regenerated EXIF block into a JPEG file: every byte outside the old
// Exif APP1 segments passes through unchanged, the old ones are left out and one
// new APP1 segment built from the record goes in (after the first APP0, or where
// the first APP1 stood).
#include "metadata/imageio.h"
#include "metadata/ioparams.h"
#include "metadata/stream.h"
#include "platform/safefile.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

// The largest payload an APP1 segment can hold (its length field counts itself).
constexpr size_t kMaxApp1Payload = 65533;

// The EXIF block of the record as a TIFF structure, prefixed with "Exif\0\0" when
// withPrefix; with IFD1 when the record holds a thumbnail.
std::vector<uint8_t> BuildExifSegment(const TIOParams& params, bool withPrefix);

// Copies the JPEG stream from input's position to its end into output, replacing
// the Exif APP1 segments by the record's: after the first APP0 or where the first
// APP1 stood, or right after the start of image when the photo has neither. False
// on a marker that cannot start a segment (reserved values, FF fill bytes), when
// there is no start of image, or when the new payload cannot be made or does not
// fit into one segment (failure then says so in one line); the output then holds
// what was copied up to that point.
bool RewriteJpegWithExif(TStream& input, TStream& output, const TIOParams& params, TProgressRec& progress,
                         std::string* failure = nullptr);

// Builds the new file from the bytes of a photo with the record's EXIF block, as
// RewriteJpegWithExif does, and checks both ends. Refused (False, out empty, refusal
// saying why in one line) when the reader rejects the photo, when its EXIF data is
// damaged so that it cannot be read whole (a directory pointer that cannot be
// followed included), when it holds a second EXIF block, when the rewrite fails, and
// when the new bytes, read back, lack the record's position or notes, the
// photo's other segments, or any entry the old EXIF block held (the notes' own
// entries aside: they may go when the notes are emptied).
bool RewriteJpegChecked(const std::vector<uint8_t>& bytes, const TIOParams& params, TProgressRec& progress,
                        std::vector<uint8_t>& out, std::string* refusal = nullptr);

// A photo read whole, once, for an update: the record is read from these bytes,
// the new file is built from the same bytes, and it replaces the file only while
// the file on disk is still the one read (same file, size and modification time).
struct TJpegSnapshot {
    std::filesystem::path fileName;
    std::vector<uint8_t> bytes;
    platform::FileIdentity identity;
    // Set when the file could not be read (bytes then empty): the error, kept for
    // the write to report.
    std::exception_ptr readError;
};

// Reads the file whole; a read error is kept in the snapshot, not thrown.
TJpegSnapshot TakeJpegSnapshot(const std::filesystem::path& fileName);

// Rewrites the file with the record's EXIF block through RewriteJpegChecked, from
// snapshot (or from the file read now when there is none). The file is refused,
// and left untouched, for the reasons given there, when it is no regular file,
// and when it was changed by another program since it was read: the result is
// then False and refusal (when given) says why. Otherwise the new file is written
// beside the old one, flushed and put in its place, keeping its permissions, and
// the result is True. A file that cannot be read or replaced (missing,
// unreadable, read-only) throws platform::EFileError, the file again untouched.
bool InjectJpegEXIFFile(const std::filesystem::path& fileName, const TIOParams& params,
                        TProgressRec& progress, const TJpegSnapshot* snapshot = nullptr,
                        std::string* refusal = nullptr);
