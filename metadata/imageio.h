#pragma once
// The image I/O object: owns a metadata record and a bitmap, reads a JPEG file's
// metadata (and pixels), and rewrites its EXIF block in place.
#include "metadata/bitmap.h"
#include "metadata/ioparams.h"
#include "metadata/stream.h"

#include <filesystem>
#include <string>

constexpr int ioJPEG = 3; // FileType of a JPEG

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
    bool ParamsFromFile(const std::filesystem::path& fileName, bool bUseExtension = false);
    bool ParamsFromFileFormat(const std::filesystem::path& fileName, int format);
    bool ParamsFromStream(TStream& stream, int format = 0);
    bool ParamsFromBuffer(const uint8_t* buffer, size_t bufferSize, int format = 0);

    // Metadata, then the pixels into Bitmap() (at the scale the record asks for).
    bool LoadFromFileJpeg(const std::filesystem::path& fileName);

    // Regenerates the EXIF block from the record and puts it into the file in
    // place of the old one; True when the file was rewritten.
    bool InjectJpegEXIF(const std::filesystem::path& fileName);
    bool InjectJpegEXIFStream(TStream& input, TStream& output);

private:
    bool ParamsFromSource(const std::filesystem::path* fileName, TStream* stream, int format);

    TIOParams fParams;
    TIEBitmap fBitmap;
    bool fAborting = false;
};
