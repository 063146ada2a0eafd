#pragma once
// Putting a regenerated EXIF block into a JPEG file: every byte outside the old
// Exif APP1 segments passes through unchanged, the old ones are left out and one
// new APP1 segment built from the record goes in (where the first of them stood;
// in a photo without one, after the first APP0, or after the first APP1). An update that asks nothing of EXIF puts the photo's
// own EXIF segments back instead, byte for byte.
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
// the Exif APP1 segments by the record's: where the first of them stood; without
// one, after the first APP0 or the first APP1, or right after the start of image
// when the photo has neither. Fill bytes before a marker pass as they are; so
// does everything after the end of image, but that an AFCP trailer's offsets
// move with it. False on a marker that cannot start a segment (reserved values),
// when there is no start of image, or when the new payload cannot be made or
// does not fit into one segment (failure then says so in one line); the output
// then holds what was copied up to that point.
bool RewriteJpegWithExif(TStream& input, TStream& output, const TIOParams& params, TProgressRec& progress,
                         std::string* failure = nullptr);

// Builds the new file from the bytes of a photo with the record's EXIF block, as
// RewriteJpegWithExif does, and checks both ends. Refused (False, out empty, refusal
// saying why in one line) when the reader rejects the photo, when its EXIF data is
// damaged so that it cannot be read whole (a directory pointer that cannot be
// followed included), when it holds a second EXIF block, when the rewrite fails,
// when the new bytes differ from the photo's anywhere but in the EXIF segments
// (the image, from the first start of scan to the end, and every other segment
// are compared byte for byte and in order), and when the new bytes, read back,
// lack the record's position or notes or any entry the old EXIF block held (the
// notes' own entries aside: they may go when the notes are emptied).
// The program updates files (InjectJpegEXIFFile); this form in memory serves the
// tests and the fuzzing harness, and lives here because it runs
// the very checks of the update, which are this file's own.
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
    // Set when the file could not be opened, or its first read failed
    // (EPhotoReadError): the error, kept for the write to report.
    std::exception_ptr readError;
};

// A read of an open file that failed: an error of the system, or the file ending
// before the size it had when it was opened (a photo stored short is damaged
// data, not this). what() names the file; Reason() is the system's own words.
class EPhotoReadError : public platform::EFileError {
public:
    EPhotoReadError(const std::string& message, std::string reason)
        : platform::EFileError(message), fReason(std::move(reason)) {}
    const std::string& Reason() const { return fReason; }

private:
    std::string fReason;
};

// Opens and locks the file (waiting a few seconds for another writer); an error
// is kept in the snapshot, not thrown.
TJpegSnapshot TakeJpegSnapshot(const std::filesystem::path& fileName, bool keepFileTimes = false);

// Reads io's record from the snapshot's open file, as ParamsFromStream does;
// False when nothing usable was read. A read that fails is never taken for a
// photo that ends there: it is kept in snapshot.readError (EPhotoReadError), the
// record is emptied (FileType 0), and a write from the snapshot refuses the
// photo with that error. False too, with nothing read, when the snapshot has no
// file.
bool ReadJpegSnapshot(TJpegSnapshot& snapshot, TImageIO& io);

// Rewrites the file with the record's EXIF block, from snapshot (or from the
// file opened now when there is none), checking the new file as
// RewriteJpegChecked does. With toolOutput (a file an external tool wrote from
// the snapshot's file while it was locked), every byte but the EXIF block comes
// from toolOutput, which may write XMP (standard and extended), the IPTC
// resource of Photoshop's block (APP13 "Photoshop 3.0") with its digest, and
// the trailers of metadata it keeps up after the image (AFCP, FotoStation, Photo
// Mechanic), and nothing else: before the new file takes the photo's place, its
// image (start of scan to end of image), every other segment, every other
// Photoshop resource and every other trailer are compared byte for byte and in
// order with the photo as it was read (the snapshot's open file, not the tool's
// output), and a difference refuses the photo, naming it ("the metadata tool
// changed the image", "... changed segment APP2", "... changed the Photoshop
// resolution resource", "... changed a trailer after the image"). Fill bytes
// before a segment are no part of it. The EXIF entries are checked against the
// snapshot's, the XMP and IPTC segments against toolOutput's. The file is refused, and left untouched, for the reasons given
// there, when the snapshot's first read failed ("could not read the photo: "
// and the system's reason), when it is no regular file, when it has other hard
// links, when another program is updating it, and when it was changed by
// another program since it was opened: the result is then False and refusal
// (when given) says why. Otherwise the new file is written beside the old one,
// flushed and put in its place, keeping its permissions, owner, access list and
// extended attributes, and the result is True. A file that cannot be opened, read
// or replaced now (missing, unreadable, read-only, a read error) throws
// platform::EFileError, the file again untouched; one whose new file could not
// keep its owner and group is refused ("belongs to another user: updating it
// would make it yours").
//
// With TExifWrite::KeepPhotos no EXIF block is built from the record: the
// photo's own EXIF segments, byte for byte, take the place of the first EXIF
// segment of the source (every other one is left out), or go where a new
// block would; and they are compared with the photo's, in order, as every
// other segment is. Their content is not looked into: a damaged or second
// EXIF block, which a block built anew would lose, goes back as it was.
//
// The tool's output may change the XMP segments and the trailers it keeps up
// (whose offsets it moves whenever the bytes before them change length); it may
// change Photoshop's IPTC resource and its digest only with toolWritesIptc,
// when it was asked for keywords.
bool InjectJpegEXIFFile(const std::filesystem::path& fileName, const TIOParams& params,
                        TProgressRec& progress, const TJpegSnapshot* snapshot = nullptr,
                        std::string* refusal = nullptr, const std::filesystem::path& toolOutput = {},
                        platform::CommitResult* committed = nullptr,
                        TExifWrite exifWrite = TExifWrite::FromRecord, bool toolWritesIptc = true);
