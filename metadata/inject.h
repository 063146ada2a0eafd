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
#include <memory>
#include <optional>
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

// A photo opened once for an update and held, locked against other writers,
// until the update ends: the record is read from this open file, the new file is
// built from the same open file, and it replaces the file only while the file on
// disk is still the one opened (same file, size and modification time). Only the
// metadata is ever held in memory; the image data passes through a buffer.
struct TJpegSnapshot {
    std::filesystem::path fileName;
    // The real file behind any symbolic links: the file replaced, and the one an
    // external tool is to read.
    std::filesystem::path resolvedName;
    platform::FileIdentity identity;
    // Open and locked; null when the file could not be opened.
    std::shared_ptr<platform::FileForUpdate> file;
    // The file's times before anything read it, when they are to be kept: the
    // new file gets them before it takes the file's place.
    std::optional<platform::FileTimes> times;
    // Set when the file could not be opened or read: the error, kept for the
    // write to report.
    std::exception_ptr readError;
};

// Opens and locks the file (waiting a few seconds for another writer); an error
// is kept in the snapshot, not thrown.
TJpegSnapshot TakeJpegSnapshot(const std::filesystem::path& fileName, bool keepFileTimes = false);

// A stream over the snapshot's file from its start to the size it had when
// opened; a read error ends it early. Null when the snapshot has no file.
std::unique_ptr<TStream> OpenSnapshotStream(const TJpegSnapshot& snapshot);

// Rewrites the file with the record's EXIF block, from snapshot (or from the
// file opened now when there is none), checking the new file as
// RewriteJpegChecked does. With toolOutput (a file an external tool wrote from
// the snapshot's file while it was locked), every byte but the EXIF block comes
// from toolOutput: the check compares the EXIF entries against the snapshot's
// and the other segments against toolOutput's. The file is refused, and left
// untouched, for the reasons given there, when it is no regular file, when it
// has other hard links, when another program is updating it, and when it was
// changed by another program since it was opened: the result is then False and
// refusal (when given) says why. Otherwise the new file is written beside the
// old one, flushed and put in its place, keeping its permissions, owner, access
// list and extended attributes, and the result is True. A file that cannot be
// read or replaced (missing, unreadable, read-only) throws platform::EFileError,
// the file again untouched.
bool InjectJpegEXIFFile(const std::filesystem::path& fileName, const TIOParams& params,
                        TProgressRec& progress, const TJpegSnapshot* snapshot = nullptr,
                        std::string* refusal = nullptr, const std::filesystem::path& toolOutput = {},
                        platform::CommitResult* committed = nullptr);
