#pragma once
// The image I/O object: owns a metadata record and a bitmap, reads a JPEG file's
// metadata (and pixels), and rewrites its EXIF block in place.
#include "metadata/bitmap.h"
#include "metadata/ioparams.h"
#include "metadata/stream.h"
#include "platform/safefile.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

constexpr int ioJPEG = 3; // FileType of a JPEG

struct TJpegSnapshot; // metadata/inject.h

// What an update does with the photo's EXIF block.
enum class TExifWrite {
    // A block built anew from the record takes the old one's place.
    FromRecord,
    // Nothing in EXIF was asked: the photo's own EXIF segments go back byte for
    // byte, and the new file is refused unless it holds them so.
    KeepPhotos,
};

// A file that LoadFromFileJpeg cannot open: "Cannot open file "<name>". <reason>".
class EIEFileOpenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Passed along by the readers: progress reports and the abort flag that a
// failed step sets.
struct TProgressRec {
    std::function<void(int percent)> OnProgress;
    bool* Aborting = nullptr;

    void Abort() const
    {
        if (Aborting) *Aborting = true;
    }
    bool Aborted() const { return Aborting && *Aborting; }
};

// The format registered for a file name's extension (ioJPEG for "JPEG;JPG;JPE;JIF;JFIF"), else 0.
int IEFormatFromExtension(const std::filesystem::path& fileName);
// The format of a stream's content, read from its current position (which is
// kept); 0 when no known format claims it.
int IEFormatFromStream(TStream& stream);

// Position of the start-of-image signature FF D8 FF at the current position or,
// with search, within the next 150 bytes; -1 when there is none. The stream's
// position is kept.
int64_t FindJpegStart(TStream& stream, bool search);

// The JPEG reader of ParamsFromFile (preview: parameters only) and
// LoadFromFileJpeg (pixels into bitmap). Returns the number of rows decoded;
// failures set the progress record's abort flag.
int ReadJpegWithMarkers(TStream& stream, TIEBitmap& bitmap, TIOParams& params, TProgressRec& progress,
                        bool preview, bool readMetaTags, bool readICC);

// Turns a bitmap upright by an EXIF orientation value: 2 mirror left-right,
// 3 half turn, 4 mirror top-bottom, 5 transpose (mirror left-right, then a
// quarter turn counter-clockwise), 6 quarter turn clockwise, 7 transverse
// (mirror left-right, then a quarter turn clockwise), 8 quarter turn
// counter-clockwise; other values change nothing.
void IETurnByOrientation(TIEBitmap& bitmap, int orientation);

class TImageIO {
public:
    TImageIO();
    ~TImageIO();
    TImageIO(const TImageIO&) = delete;
    TImageIO& operator=(const TImageIO&) = delete;

    TIOParams& Params() { return fParams; }
    const TIOParams& Params() const { return fParams; }
    TIEBitmap& Bitmap() { return fBitmap; }
    bool Aborting() const { return fAborting; }

    // Metadata only; False when nothing usable was read (FileType is then 0).
    // The codec library's missing-library exception is the one exception that
    // leaves these.
    bool ParamsFromFile(const std::filesystem::path& fileName, bool bUseExtension = false);
    bool ParamsFromFile(const std::filesystem::path& fileName, int format);
    bool ParamsFromFileFormat(const std::filesystem::path& fileName, int format);
    bool ParamsFromStream(TStream& stream, int format = 0);
    bool ParamsFromStreamFormat(TStream& stream, int format);
    bool ParamsFromBuffer(const uint8_t* buffer, size_t bufferSize, int format = 0);

    // The same as ParamsFromFile for a photo about to be updated. The file is
    // opened once (a symbolic link is followed; a file with other hard links is
    // refused) and locked against other writers until the update ends: a
    // following InjectJpegEXIF of the same file returns, ReleaseUpdateSnapshot is
    // called or this object goes. Another writer's lock is waited for a few
    // seconds. The record is read from the open file; InjectJpegEXIF builds the
    // new file from the same open file and replaces it only while it is still the
    // file opened here, so that a change another program makes in between is
    // never undone. With keepFileTimes the file's times are taken before anything
    // reads it, and the new file gets them. An error is kept for InjectJpegEXIF
    // to report: a read that fails after the file was opened leaves the record
    // empty (FileType 0), never read short, and InjectJpegEXIF refuses the photo
    // with the error.
    bool ParamsFromFileForUpdate(const std::filesystem::path& fileName, bool keepFileTimes = false);
    // The photo held by ParamsFromFileForUpdate; null when none is.
    const TJpegSnapshot* UpdateSnapshot() const { return fSnapshot.get(); }
    // Ends an update without writing: the photo is let go.
    void ReleaseUpdateSnapshot() { fSnapshot.reset(); }

    // Metadata, then the pixels into Bitmap() (at the scale the record asks for).
    // Throws EIEFileOpenError when the file cannot be opened; other exceptions
    // of the read reach the caller too.
    bool LoadFromFileJpeg(const std::filesystem::path& fileName);

    // Progress in percent, and the end of every read.
    std::function<void(int percent)> OnProgress;
    std::function<void()> OnFinishWork;

    // Regenerates the EXIF block from the record and puts it into the file in
    // place of the old one; True when the file was rewritten. The new file is
    // written beside the old one and put in its place, once: False (see
    // InjectRefusal), or the exception platform::EFileError (file missing,
    // unreadable, read-only), leaves the file as it was (metadata/inject.h).
    // With toolOutput (a file an external tool wrote from UpdateSnapshot()'s
    // resolvedName), the new file is toolOutput with this record's EXIF block,
    // once its image and every segment but XMP (and IPTC, with toolWritesIptc:
    // the tool was asked for keywords) are found to be the photo's own. With
    // TExifWrite::KeepPhotos the record's block is not built: the photo's own
    // EXIF segments go in, byte for byte (an update that asks nothing of EXIF).
    bool InjectJpegEXIF(const std::filesystem::path& fileName, const std::filesystem::path& toolOutput = {},
                        TExifWrite exif = TExifWrite::FromRecord, bool toolWritesIptc = true);
    // Why the last InjectJpegEXIF left the file as it was, in one line; empty
    // after a rewrite.
    const std::string& InjectRefusal() const { return fInjectRefusal; }
    // What the last InjectJpegEXIF that wrote the file left: the new file's
    // identity, and a warning when a step after the replace failed. Empty
    // (identity not valid) when nothing was written.
    const platform::CommitResult& LastCommit() const { return fLastCommit; }
    bool InjectJpegEXIFStream(TStream& input, TStream& output);

    // Runs every metadata-only form: a file name or a stream, and a format (0: detect).
    bool ParamsFromSource(const std::filesystem::path* fileName, TStream* stream, int format);

private:
    TProgressRec MakeProgress();
    void DoProgress(int percent);
    void DoFinishWork();

    TIOParams fParams;
    TIEBitmap fBitmap;
    bool fAborting = false;
    // The file held by ParamsFromFileForUpdate, until InjectJpegEXIF uses it.
    std::shared_ptr<const TJpegSnapshot> fSnapshot;
    std::string fInjectRefusal;
    platform::CommitResult fLastCommit;
};
