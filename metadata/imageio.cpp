#include "metadata/imageio.h"


#include "metadata/exifpayload.h"
#include "metadata/exifread.h"
#include "metadata/inject.h"
#include "metadata/jpegcodec.h"
#include "metadata/xmp.h"
#include "platform/codepage.h"
#include "platform/readonlyfile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// The file name as UTF-16. On Linux a name is bytes, not always valid UTF-8 (a
// folder copied from an old disk); such bytes become U+FFFD instead of an
// exception that would make a read of a perfectly good photo fail.
std::u16string PathToWide(const std::filesystem::path& p)
{
#ifdef _WIN32
    return p.u16string();
#else
    return platform::Utf8ToWide(p.native());
#endif
}


constexpr uint8_t kApp0 = 224;
constexpr uint8_t kApp1 = 225;
constexpr uint8_t kApp13 = 237;
constexpr int kJpegStartSearch = 150; // candidate offsets for FF D8 FF
constexpr size_t kCodecBuffer = 65536;
// Reading parameters only stops at the first scan header. Large segments are
// read straight into their payloads, so what passes through this buffer is
// mostly small tables: smaller reads waste less.
constexpr size_t kHeaderCodecBuffer = 4096;

TIOJPEGColorspace ToRecordColorSpace(TIEJpegColorSpace cs)
{
    switch (cs) {
    case TIEJpegColorSpace::Gray: return ioJPEG_GRAYLEV;
    case TIEJpegColorSpace::RGB: return ioJPEG_RGB;
    case TIEJpegColorSpace::CMYK: return ioJPEG_CMYK;
    case TIEJpegColorSpace::YCCK: return ioJPEG_YCbCrK;
    case TIEJpegColorSpace::YCbCr: break;
    }
    return ioJPEG_YCbCr;
}

int SamplesOf(TIOJPEGColorspace cs)
{
    switch (cs) {
    case ioJPEG_GRAYLEV: return 1;
    case ioJPEG_CMYK:
    case ioJPEG_YCbCrK: return 4;
    default: return 3;
    }
}

// The scale denominator by the record's JPEG_Scale; the automatic choice takes
// the largest reduction that still covers the wanted Width x Height.
int ChooseScale(const TIOParams& p, int fullWidth, int fullHeight)
{
    switch (p.JPEG_Scale()) {
    case ioJPEG_FULLSIZE: return 1;
    case ioJPEG_HALF: return 2;
    case ioJPEG_QUARTER: return 4;
    case ioJPEG_EIGHTH: return 8;
    case ioJPEG_AUTOCALC: break;
    }
    if (p.Width() < 1 || p.Height() < 1) return 1;
    for (int k = 3; k >= 1; --k)
        if ((fullWidth >> k) >= p.Width() && (fullHeight >> k) >= p.Height()) return 1 << k;
    return 1;
}

// The file of a read. Format detection and the header reader both
// start at the front of the file, and most photos hold every segment before
// their first scan within a few kilobytes: the first block is read with one
// call and kept, so that going back to the start costs nothing. Reads beyond it
// go to the file directly, without a second buffer in between (the codec asks
// for whole buffers). The object holds its block itself: a read allocates
// nothing for it.
class TFileHeadStream : public TStream {
public:
    TFileHeadStream() = default; // no file yet (and no zero-filled block)
    ~TFileHeadStream() override { Close(); }
    TFileHeadStream(const TFileHeadStream&) = delete;
    TFileHeadStream& operator=(const TFileHeadStream&) = delete;

    // Only a regular file opens: a named pipe or a device is refused without
    // waiting on it. TryOpen gives false and why; Open throws EStreamError.
    bool TryOpen(const std::filesystem::path& path, std::string& error)
    {
        Close();
        return fFile.Open(path, error);
    }
    void Open(const std::filesystem::path& path)
    {
        std::string error;
        if (!TryOpen(path, error))
            throw EStreamError("Cannot open file \"" + platform::PathToUtf8(path) + "\": " + error);
    }
    bool IsOpen() const { return fFile.IsOpen(); }
    void Close()
    {
        fFile.Close();
        fHeadRead = false;
        fHeadSize = fPos = fFilePos = 0;
    }

    size_t Read(void* buffer, size_t count) override
    {
        if (!fHeadRead) ReadHead();
        auto* out = static_cast<uint8_t*>(buffer);
        size_t done = 0;
        if (fPos < fHeadSize) {
            done = std::min(count, fHeadSize - fPos);
            std::memcpy(out, fHead + fPos, done);
            fPos += done;
        }
        // A short first block means the file ended within it.
        if (done < count && fHeadSize == kHeadBlock) {
            if (!SeekFileTo(fPos)) return done;
            const size_t n = fFile.Read(out + done, count - done);
            fFilePos += n;
            fPos += n;
            done += n;
        }
        return done;
    }
    // Beyond the first block, one system call serves both: a segment's rest and
    // the codec's next buffer.
    size_t ReadAhead(void* buffer, size_t count, void* ahead, size_t aheadCount, size_t& gotAhead) override
    {
        gotAhead = 0;
        if (!fHeadRead) ReadHead();
        if (fPos < fHeadSize || fHeadSize < kHeadBlock || count == 0 || !SeekFileTo(fPos))
            return Read(buffer, count);
        size_t done = fFile.ReadTwo(buffer, count, ahead, aheadCount);
        if (done > count) {
            gotAhead = done - count;
            done = count;
        }
        fFilePos += done + gotAhead;
        fPos = fFilePos;
        return done;
    }
    const uint8_t* Lend(size_t count, size_t& got) override
    {
        if (!fHeadRead) ReadHead();
        got = fPos < fHeadSize ? std::min(count, fHeadSize - fPos) : 0;
        if (got == 0) return nullptr;
        const uint8_t* p = fHead + fPos;
        fPos += got;
        return p;
    }
    size_t Write(const void*, size_t) override { return 0; }
    int64_t Position() const override { return static_cast<int64_t>(fPos); }
    void SetPosition(int64_t pos) override { fPos = pos < 0 ? 0 : static_cast<size_t>(pos); }
    int64_t Size() const override
    {
        if (fHeadRead && fHeadSize < kHeadBlock) return static_cast<int64_t>(fHeadSize);
        return fFile.Size();
    }

private:
    static constexpr size_t kHeadBlock = 4096;

    bool SeekFileTo(size_t pos)
    {
        if (fFilePos == pos) return true;
        if (!fFile.Seek(pos)) return false;
        fFilePos = pos;
        return true;
    }
    void ReadHead()
    {
        fHeadRead = true;
        fHeadSize = fFile.Read(fHead, kHeadBlock);
        fFilePos = fHeadSize;
    }

    platform::ReadOnlyFile fFile;
    bool fHeadRead = false;
    size_t fHeadSize = 0;
    size_t fPos = 0;
    size_t fFilePos = 0; // where the file itself stands
    uint8_t fHead[kHeadBlock]; // the file's first bytes, filled by the first read
};

// The segments whose payloads this program reads: EXIF and XMP in APP1, IPTC in
// APP13. Every other one (ICC profile chunks, previews, a maker's own blocks) is
// known by its place and first bytes only, so that a photo of a gigabyte of them
// costs no more memory than a small one.
bool IsSegmentReadHere(uint8_t marker, const uint8_t* head, size_t headLength, size_t)
{
    if (marker == kApp13) return true;
    return marker == kApp1 && (IsExifPayload(head, headLength) || IsXmpSegment(head, headLength));
}

void ApplyDpi(TIOParams& p, int x, int y)
{
    p.setDpiX(x);
    p.setDpiY(y);
}

// An EXIF resolution as whole dots; one no int can hold (a damaged value) is 0,
// like a file that gives none.
int DpiFromResolution(double v)
{
    v = std::trunc(v);
    return std::isfinite(v) && v >= INT_MIN && v <= INT_MAX ? static_cast<int>(v) : 0;
}

int ReadJpegThumbnailMode(TStream& stream, TIEBitmap& bitmap, TIOParams& p, TProgressRec& progress, bool preview,
                          bool readMetaTags, bool readICC)
{
    const int wantedWidth = p.Width(), wantedHeight = p.Height();
    const int64_t start = stream.Position();

    if (p.EXIF_Bitmap()) p.EXIF_Bitmap()->Allocate(0, 0);
    p.setJPEG_GetExifThumbnail(false);
    struct Restore {
        TIOParams& p;
        ~Restore() { p.setJPEG_GetExifThumbnail(true); }
    } restore{p};
    ReadJpegWithMarkers(stream, bitmap, p, progress, true, readMetaTags, readICC);
    stream.SetPosition(start);

    if (p.EXIF_Bitmap() && !p.EXIF_Bitmap()->IsEmpty()) {
        bitmap = *p.EXIF_Bitmap();
        return bitmap.Height();
    }
    if (progress.Aborted()) return 0;
    if (p.JPEG_Scale() == ioJPEG_FULLSIZE) {
        p.setJPEG_Scale(ioJPEG_AUTOCALC);
        p.setWidth(300);
        p.setHeight(300);
        const int rows = ReadJpegWithMarkers(stream, bitmap, p, progress, preview, readMetaTags, readICC);
        p.setJPEG_Scale(ioJPEG_FULLSIZE);
        p.setWidth(wantedWidth);
        p.setHeight(wantedHeight);
        return rows;
    }
    p.setWidth(wantedWidth);
    p.setHeight(wantedHeight);
    p.setOriginalWidth(wantedWidth);
    p.setOriginalHeight(wantedHeight);
    return ReadJpegWithMarkers(stream, bitmap, p, progress, preview, readMetaTags, readICC);
}

} // namespace

int IEFormatFromExtension(const std::filesystem::path& fileName)
{
    std::string ext = platform::PathToUtf8(fileName.extension());
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::toupper(c); });
    static const char* const kJpegExtensions[] = {"JPEG", "JPG", "JPE", "JIF", "JFIF"};
    for (const char* e : kJpegExtensions)
        if (ext == e) return ioJPEG;
    return 0;
}

int IEFormatFromStream(TStream& stream)
{
    // JPEG is the only format this program reads.
    return FindJpegStart(stream, true) >= 0 ? ioJPEG : 0;
}

int64_t FindJpegStart(TStream& stream, bool search)
{
    const int64_t start = stream.Position();
    const int candidates = search ? kJpegStartSearch : 1;
    // One read covers every candidate: offsets 0..149 and the two bytes after the last.
    uint8_t buf[kJpegStartSearch + 2];
    const size_t got = stream.Read(buf, static_cast<size_t>(candidates + 2));
    stream.SetPosition(start);
    for (int k = 0; k < candidates && static_cast<size_t>(k) + 3 <= got; ++k)
        if (buf[k] == 0xFF && buf[k + 1] == 0xD8 && buf[k + 2] == 0xFF) return start + k;
    return -1;
}

void IETurnByOrientation(TIEBitmap& bmp, int orientation)
{
    if (orientation < 2 || orientation > 8 || bmp.IsEmpty()) return;
    const int w = bmp.Width(), h = bmp.Height();
    const bool swap = orientation >= 5;
    TIEBitmap out(swap ? h : w, swap ? w : h);
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = bmp.ScanLine(y);
        for (int x = 0; x < w; ++x) {
            int nx = x, ny = y;
            switch (orientation) {
            case 2: nx = w - 1 - x; break;                   // mirror left-right
            case 3: nx = w - 1 - x; ny = h - 1 - y; break;   // half turn
            case 4: ny = h - 1 - y; break;                   // mirror top-bottom
            case 5: nx = y; ny = x; break;                   // transpose
            case 6: nx = h - 1 - y; ny = x; break;           // quarter turn clockwise
            case 7: nx = h - 1 - y; ny = w - 1 - x; break;   // transverse
            case 8: nx = y; ny = w - 1 - x; break;           // quarter turn counter-clockwise
            }
            std::memcpy(out.ScanLine(ny) + static_cast<size_t>(nx) * 3, src + static_cast<size_t>(x) * 3, 3);
        }
    }
    bmp = std::move(out);
}

int ReadJpegWithMarkers(TStream& stream, TIEBitmap& bitmap, TIOParams& p, TProgressRec& progress, bool preview,
                        bool readMetaTags, bool readICC)
{
    if (p.JPEG_GetExifThumbnail())
        return ReadJpegThumbnailMode(stream, bitmap, p, progress, preview, readMetaTags, readICC);

    p.setJPEG_WarningTot(0);
    p.setJPEG_WarningCode(0);
    const int64_t start = FindJpegStart(stream, true);
    if (start < 0) {
        progress.Abort();
        return 0;
    }
    stream.SetPosition(start);

    // The codec reports a library of another version here (the one exception
    // that reaches the callers of ParamsFromFile).
    TIEJpegDecoder dec(stream, preview ? kHeaderCodecBuffer : kCodecBuffer);
    dec.SetSegmentFilter(IsSegmentReadHere);
    try {
        dec.ReadHeader();
    } catch (const EIEJpegError&) {
        progress.Abort();
        return 0;
    }
    const TIEJpegHeader& h = dec.Header();

    // Resolution from the JFIF density: unit 0 (none) and 1 (inch) as they are,
    // 2 per centimetre; any other unit leaves the DPI as it was.
    p.setJPEG_DensityUnit(h.jfif ? h.densityUnit : -1);
    p.setJPEG_XDensity(h.xDensity);
    p.setJPEG_YDensity(h.yDensity);
    const int unit = h.densityUnit;
    if (unit == 0 || unit == 1)
        ApplyDpi(p, h.xDensity, h.yDensity);
    else if (unit == 2)
        ApplyDpi(p, static_cast<int>(std::trunc(h.xDensity * 2.54)), static_cast<int>(std::trunc(h.yDensity * 2.54)));

    // Every kept segment in file order, except the first APP0 (the JFIF header
    // the codec writes anew).
    TIEMarkerList& list = p.JPEG_MarkerList();
    list.Clear();
    std::vector<TIEJpegSegment> segments = dec.TakeSegments();
    list.Reserve(static_cast<int>(segments.size()));
    bool firstApp0 = true;
    for (TIEJpegSegment& s : segments) {
        if (s.marker == kApp0 && firstApp0) {
            firstApp0 = false;
            continue;
        }
        if (s.Held())
            list.AddMarker(s.marker, std::move(s.data));
        else
            list.AddMarkerAt(s.marker, s.offset, static_cast<uint16_t>(s.length), std::move(s.data));
    }

    bool adjustOrientation = false;
    if (readMetaTags && p.GetMetaData()) {
        for (int i = 0; i < list.Count(); ++i) {
            if (list.MarkerType(i) == kApp13 &&
                p.IPTC_Info().LoadFromStandardBuffer(list.MarkerData(i), list.MarkerLength(i)))
                break;
        }

        const int keptDpiX = p.DpiX(), keptDpiY = p.DpiY();
        bool exifLoaded = false;
        for (int i = 0; i < list.Count(); ++i) {
            if (list.MarkerType(i) == kApp1 && ParseExifSegment(list, i, p)) {
                exifLoaded = true;
                break;
            }
        }
        if (keptDpiX == 1 && keptDpiY == 1 && exifLoaded) {
            // No real density in the JFIF header: the EXIF resolution decides.
            const double f = p.EXIF_ResolutionUnit() == 3 ? 2.54 : 1.0;
            ApplyDpi(p, DpiFromResolution(p.EXIF_XResolution() * f), DpiFromResolution(p.EXIF_YResolution() * f));
        } else if (exifLoaded || p.DpiX() != keptDpiX || p.DpiY() != keptDpiY) {
            ApplyDpi(p, keptDpiX, keptDpiY);
        }
        if (p.JPEG_EnableAdjustOrientation() && !preview) adjustOrientation = true;

        for (int i = 0; i < list.Count(); ++i) {
            if (list.MarkerType(i) == kApp1 && IsXmpSegment(list.MarkerData(i), list.MarkerLength(i))) {
                ParseXmpSegment(list.MarkerData(i), list.MarkerLength(i), p);
                break;
            }
        }
    }
    (void)readICC; // colour profiles play no part in this program's reading

    const TIOJPEGColorspace cs = ToRecordColorSpace(h.colorSpace);
    p.setBitsPerSample(8);
    p.setJPEG_ColorSpace(cs);
    p.setSamplesPerPixel(SamplesOf(cs));
    p.setJPEG_Progressive(h.progressive);
    p.setOriginalWidth(h.width);
    p.setOriginalHeight(h.height);
    const int scale = ChooseScale(p, h.width, h.height);
    p.setJPEG_Scale_Used(scale);

    if (preview) {
        p.setWidth(h.width);
        p.setHeight(h.height);
        p.setJPEG_WarningTot(dec.WarningTot());
        p.setJPEG_WarningCode(dec.WarningCode());
        return 0;
    }

    int rows = 0;
    int lastPercent = -1;
    try {
        rows = dec.Decode(scale, bitmap, [&](int done, int total) {
            const int percent = static_cast<int>(int64_t(done) * 100 / total);
            if (percent != lastPercent) {
                lastPercent = percent;
                if (progress.OnProgress) progress.OnProgress(percent);
            }
        });
    } catch (const EIEJpegError&) {
        progress.Abort();
    }
    p.setJPEG_WarningTot(dec.WarningTot());
    p.setJPEG_WarningCode(dec.WarningCode());
    if (adjustOrientation && !progress.Aborted()) {
        IETurnByOrientation(bitmap, p.EXIF_Orientation());
        p.setEXIF_Orientation(1);
    }
    // The record's size is that of the bitmap as it stands, after any turn.
    p.setWidth(bitmap.Width());
    p.setHeight(bitmap.Height());
    return rows;
}

TImageIO::TImageIO() : fParams(this) {}

TImageIO::~TImageIO() = default;

TProgressRec TImageIO::MakeProgress()
{
    TProgressRec rec;
    rec.OnProgress = OnProgress;
    rec.Aborting = &fAborting;
    return rec;
}

void TImageIO::DoProgress(int percent)
{
    if (OnProgress) OnProgress(percent);
}

void TImageIO::DoFinishWork()
{
    if (OnFinishWork) OnFinishWork();
}

bool TImageIO::ParamsFromFile(const std::filesystem::path& fileName, bool bUseExtension)
{
    const int format = bUseExtension ? IEFormatFromExtension(fileName) : 0;
    return ParamsFromSource(&fileName, nullptr, format);
}

bool TImageIO::ParamsFromFile(const std::filesystem::path& fileName, int format)
{
    return ParamsFromSource(&fileName, nullptr, format);
}

bool TImageIO::ParamsFromFileFormat(const std::filesystem::path& fileName, int format)
{
    return ParamsFromSource(&fileName, nullptr, format);
}

bool TImageIO::ParamsFromStream(TStream& stream, int format)
{
    return ParamsFromSource(nullptr, &stream, format);
}

bool TImageIO::ParamsFromStreamFormat(TStream& stream, int format)
{
    return ParamsFromSource(nullptr, &stream, format);
}

bool TImageIO::ParamsFromBuffer(const uint8_t* buffer, size_t bufferSize, int format)
{
    if (!buffer || bufferSize == 0) {
        fAborting = true;
        fParams.setFileType(0);
        DoFinishWork();
        return false;
    }
    TBufferStream stream(buffer, bufferSize);
    return ParamsFromSource(nullptr, &stream, format);
}

bool TImageIO::ParamsFromSource(const std::filesystem::path* fileName, TStream* stream, int format)
{
    // The file opened for detection is kept open for the read itself.
    TFileHeadStream file;
    if (format == 0) {
        try {
            if (fileName) {
                // A file that cannot be opened (missing) has no format.
                if (!fileName->empty()) {
                    try {
                        file.Open(*fileName);
                    } catch (const EStreamError&) {
                    }
                }
                if (file.IsOpen()) {
                    format = IEFormatFromStream(file);
                    // A folder opens on some systems but is no file.
                    if (format == 0 && !std::filesystem::is_directory(*fileName))
                        format = IEFormatFromExtension(*fileName);
                }
            } else if (stream) {
                format = IEFormatFromStream(*stream);
            }
        } catch (const std::exception&) {
            format = 0;
        }
    }
    if (format == 0) {
        fParams.setFileType(0);
        DoProgress(100);
        DoFinishWork();
        return false;
    }

    fParams.setFileType(format);
    fParams.ResetInfo(0);
    bool result = true;
    fAborting = true;
    try {
        TStream* source = stream;
        if (fileName) {
            if (!file.IsOpen()) file.Open(*fileName);
            source = &file;
        }
        fAborting = false;
        TProgressRec progress = MakeProgress();
        if (format == ioJPEG)
            ReadJpegWithMarkers(*source, fBitmap, fParams, progress, true, true, true);
        else
            fAborting = true; // no reader of this program knows the format
    } catch (const EIEJpegLibraryMissing&) {
        throw;
    } catch (...) {
        fParams.setFileType(0);
        result = false;
    }
    file.Close();
    if (fAborting) {
        fParams.setFileType(0);
        result = false;
    }
    if (fileName) fParams.setFileName(PathToWide(*fileName));
    DoProgress(100);
    DoFinishWork();
    return result;
}

bool TImageIO::ParamsFromFileForUpdate(const std::filesystem::path& fileName, bool keepFileTimes)
{
    fSnapshot.reset(); // a photo held before is let go first
    auto snapshot = std::make_shared<TJpegSnapshot>(TakeJpegSnapshot(fileName, keepFileTimes));
    fSnapshot = snapshot;
    if (!snapshot->file) {
        // As for a file that cannot be opened: nothing read; the write says why.
        fParams.setFileType(0);
        DoProgress(100);
        DoFinishWork();
        return false;
    }
    // A read that fails leaves an empty record and the error in the snapshot:
    // the write refuses the photo instead of writing what was not read.
    const bool ok = ReadJpegSnapshot(*snapshot, *this);
    fParams.setFileName(PathToWide(fileName));
    return ok;
}

bool TImageIO::LoadFromFileJpeg(const std::filesystem::path& fileName)
{
    fAborting = true;
    // The same file stream as a metadata read: a named pipe or a device named like
    // a photo is refused at once instead of blocking the preview.
    TFileHeadStream file;
    if (std::string error; !file.TryOpen(fileName, error)) {
        std::error_code ec;
        const std::filesystem::path full = std::filesystem::absolute(fileName, ec);
        throw EIEFileOpenError("Cannot open file \"" + platform::PathToUtf8(ec ? fileName : full) + "\". " + error);
    }
    fAborting = false;
    fParams.ResetInfo(0);
    TProgressRec progress = MakeProgress();
    ReadJpegWithMarkers(file, fBitmap, fParams, progress, false, true, true);
    fParams.setFileName(PathToWide(fileName));
    fParams.setFileType(ioJPEG);
    DoFinishWork();
    return !fAborting;
}
