#include "metadata/inject.h"

#include "metadata/exifcheck.h"
#include "metadata/exifpayload.h"
#include "metadata/exifread.h"
#include "metadata/exifwrite.h"
#include "metadata/imageio.h"
#include "metadata/jpegscan.h"
#include "metadata/photoshop.h"
#include "platform/safefile.h"

#include "platform/codepage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>

namespace {

constexpr size_t kBufferSize = 65536;

// What a stretch of a JPEG file is, as the proof before the replace names it:
// a segment (marker, length field and payload), the image (from the first
// start of scan to its end of image), a trailer after it, or other bytes
// (those before the start of image, a marker without a segment, stray bytes).
enum class TPartKind { Data, Segment, Image, Trailer };

// One stretch of a file's bytes.
struct TJpegPart {
    int64_t offset = 0;
    int64_t length = 0;
    TPartKind kind = TPartKind::Data;
    uint8_t marker = 0; // of a segment
    TJpegTrailerKind trailer = TJpegTrailerKind::Other;
};

// The photo's own EXIF segments, whole (marker, length field and payload), in
// file order, put back in place of a block built anew: the stream they are
// read from, and where each lies in it.
struct TKeptExif {
    TStream* from = nullptr;
    std::vector<TJpegPart> segments;
};

// Reads a stream through a buffer; can look a few bytes ahead.
class BufferedReader {
public:
    explicit BufferedReader(TStream& s) : fStream(s), fBuf(kBufferSize) {}

    bool ReadByte(uint8_t& b) {
        if (fPos == fLen && !Fill()) return false;
        b = fBuf[fPos++];
        return true;
    }
    // Makes up to n bytes available at Peek(); returns how many are.
    size_t Ensure(size_t n) {
        if (fLen - fPos >= n) return n;
        std::memmove(fBuf.data(), fBuf.data() + fPos, fLen - fPos);
        fLen -= fPos;
        fPos = 0;
        while (fLen < n) {
            const size_t got = fStream.Read(fBuf.data() + fLen, fBuf.size() - fLen);
            if (got == 0) break;
            fLen += got;
        }
        return std::min(n, fLen);
    }
    const uint8_t* Peek() const { return fBuf.data() + fPos; }
    // Moves on by n bytes, or to the end when fewer are left.
    void Skip(uint64_t n) {
        const size_t inBuf = fLen - fPos;
        if (n <= inBuf) {
            fPos += static_cast<size_t>(n);
            return;
        }
        n -= inBuf;
        fPos = fLen = 0;
        const int64_t target =
            fStream.Position() + static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX / 2));
        fStream.SetPosition(std::min(target, fStream.Size()));
    }
    int64_t Position() const { return fStream.Position() - static_cast<int64_t>(fLen - fPos); }

    // Hands the buffered bytes up to the next FF (or the end of what is buffered)
    // to sink; false at the end of the input.
    template <class Sink> bool TakeRunBeforeFF(Sink&& sink) {
        if (fPos == fLen && !Fill()) return false;
        const uint8_t* start = fBuf.data() + fPos;
        const auto* ff = static_cast<const uint8_t*>(std::memchr(start, 0xFF, fLen - fPos));
        const size_t n = ff ? static_cast<size_t>(ff - start) : fLen - fPos;
        sink(start, n);
        fPos += n;
        return true;
    }
    // Hands up to n bytes to sink, block by block; returns the count handed.
    template <class Sink> uint64_t Take(uint64_t n, Sink&& sink) {
        uint64_t done = 0;
        while (done < n) {
            if (fPos == fLen && !Fill()) break;
            const size_t k = static_cast<size_t>(std::min<uint64_t>(n - done, fLen - fPos));
            sink(fBuf.data() + fPos, k);
            fPos += k;
            done += k;
        }
        return done;
    }

private:
    bool Fill() {
        fPos = 0;
        fLen = fStream.Read(fBuf.data(), fBuf.size());
        return fLen > 0;
    }

    TStream& fStream;
    std::vector<uint8_t> fBuf;
    size_t fPos = 0;
    size_t fLen = 0;
};

// Writes a stream through a buffer; remembers a short write.
class BufferedWriter {
public:
    explicit BufferedWriter(TStream& s) : fStream(s) { fBuf.reserve(kBufferSize); }
    ~BufferedWriter() { Flush(); }

    void Write(const uint8_t* p, size_t n) {
        if (fBuf.size() + n > kBufferSize) {
            Flush();
            if (n >= kBufferSize) {
                Put(p, n);
                return;
            }
        }
        fBuf.insert(fBuf.end(), p, p + n);
    }
    void Byte(uint8_t b) {
        if (fBuf.size() == kBufferSize) Flush();
        fBuf.push_back(b);
    }
    void Flush() {
        if (!fBuf.empty()) Put(fBuf.data(), fBuf.size());
        fBuf.clear();
    }
    bool Failed() const { return fFailed; }
    // How many bytes went in, buffered ones included.
    uint64_t Written() const { return fWritten + fBuf.size(); }

private:
    void Put(const uint8_t* p, size_t n) {
        if (fStream.Write(p, n) != n) fFailed = true;
        fWritten += n;
    }

    TStream& fStream;
    std::vector<uint8_t> fBuf;
    bool fFailed = false;
    uint64_t fWritten = 0;
};

// The state of one rewrite.
class JpegRewrite {
public:
    // With kept, the photo's own EXIF segments go in where the new block would.
    JpegRewrite(TStream& in, TStream& out, const TIOParams& params, TProgressRec& progress,
                const TKeptExif* kept = nullptr)
        : fInStream(in), fIn(in), fOut(out), fParams(params), fProgress(progress), fKept(kept),
          fStart(in.Position()), fOutStart(out.Position()) {
        const int64_t left = in.Size() - in.Position();
        if (left > 0) fScale = 100.0 / static_cast<double>(left);
        // The reader finds the start of image a little way into the file; the
        // bytes before it pass unchanged rather than being taken for segments
        // (an APP0 there would place the new segment outside the image).
        const int64_t soi = FindJpegStart(in, true);
        if (soi > fStart) fPrefix = static_cast<uint64_t>(soi - fStart);
        if (soi >= 0) {
            const Ahead ahead = LookAhead(in, soi);
            fAnchorAhead = ahead.app0OrApp1;
            // The new block, or the photo's own segments, go where the input
            // holds EXIF: every segment keeps its place in the file, and every
            // offset that counts from the start of the file (a thumbnail's, as
            // readers give it) stays true.
            fExifAhead = ahead.exif;
        }
    }

    // Why Run failed, when the new block is the reason.
    const std::string& Failure() const { return fFailure; }

    bool Run() {
        if (fScale == 0) return false;
        auto write = [this](const uint8_t* p, size_t n) { fOut.Write(p, n); };
        fIn.Take(fPrefix, write);
        uint8_t b;
        while (!fError) {
            // Plain bytes (entropy-coded data above all) go through in runs.
            if (!fIn.TakeRunBeforeFF(write)) break;
            if (!fIn.ReadByte(b)) break;
            if (b != 0xFF) { // cannot happen: the run stopped at an FF
                fOut.Byte(b);
                continue;
            }
            // Any number of fill bytes may come before a marker. They stay with
            // it: where it goes, and gone with a segment left out (bytes that
            // follow it could make a marker of them).
            uint8_t m;
            bool ended = !fIn.ReadByte(m);
            fFill = 0;
            while (!ended && m == 0xFF) {
                ++fFill;
                ended = !fIn.ReadByte(m);
            }
            if (ended) {
                for (size_t k = 0; k <= fFill; ++k) fOut.Byte(0xFF);
                break;
            }
            const bool more = Marker(m);
            Report();
            if (!more) break;
        }
        fOut.Flush();
        return !fError && fEmitted && !fOut.Failed();
    }

private:
    // What comes before the first start-of-scan of the image that starts at soi.
    struct Ahead {
        bool app0OrApp1 = false; // an APP0 or APP1 segment
        bool exif = false;       // an EXIF segment
    };
    // Looks through the segments after soi; the stream is put back where it was.
    // A photo has a few dozen segments there: past a few thousand the look
    // stops, and what was not found is taken for absent (the new segment then
    // goes right after the start of image).
    static Ahead LookAhead(TStream& in, int64_t soi) {
        constexpr int kMaxSegments = 4096;
        const int64_t keep = in.Position();
        int64_t at = soi + 2;
        Ahead found;
        uint8_t head[10];
        for (int k = 0; k < kMaxSegments; ++k) {
            in.SetPosition(at);
            const size_t got = in.Read(head, sizeof head);
            if (got < 4 || head[0] != 0xFF) break;
            const uint8_t m = head[1];
            if (m == 0xFF) { // a fill byte before the marker
                ++at;
                continue;
            }
            if (m == 0xE0 || m == 0xE1) found.app0OrApp1 = true;
            if (m == 0xE1) {
                const int length = (head[2] << 8) | head[3];
                const size_t payload =
                    length < 2 ? 0 : std::min<size_t>(static_cast<size_t>(length - 2), got - 4);
                if (IsExifPayload(head + 4, payload)) {
                    found.exif = true;
                    break;
                }
            }
            if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
                at += 2;
                continue;
            }
            if (m == 0xDA || m == 0xD9 || m < 0xC0) break;
            at += 2 + ((head[2] << 8) | head[3]);
        }
        in.SetPosition(keep);
        return found;
    }

    // False when the rest of the input has been dealt with.
    bool Marker(uint8_t m) {
        if (m == 0xD8 && !fSeenStart) {
            // A photo without APP0 and APP1 segments gets its EXIF segment right
            // after the start of image, where readers look for it first.
            Pair(m);
            fSeenStart = true;
            if (!fAnchorAhead) Emit();
        } else if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
            Pair(m);
        } else if (m == 0xD9) {
            Pair(m);
            CopyTrailers();
            return false;
        } else if (fAfterScan && m >= 0xC0) {
            // From the first start-of-scan on the image data passes unchanged: an
            // APP0 or "Exif" APP1 there (entropy-coded bytes that look like one)
            // is neither dropped nor followed by the new segment.
            CopySegment(m);
        } else if (m == 0xE0) {
            CopySegment(m);
            if (!fExifAhead) Emit();
        } else if (m == 0xE1) {
            if (IsExifApp1Segment()) {
                SkipSegment();
                Emit();
            } else {
                CopySegment(m);
                if (!fExifAhead) Emit();
            }
        } else if (m >= 0xC0) { // C0-CF, DA-DF, E2-FE
            CopySegment(m);
            if (m == 0xDA) fAfterScan = true;
        } else { // reserved 02-BF
            fError = true;
        }
        return !fError;
    }

    // The marker, after the fill bytes that came before it.
    void Pair(uint8_t m) {
        for (; fFill > 0; --fFill) fOut.Byte(0xFF);
        fOut.Byte(0xFF);
        fOut.Byte(m);
    }

    // The payload length of the segment whose length field is next; -1 when the
    // input ends inside the length field.
    int Length() {
        if (fIn.Ensure(2) < 2) return -1;
        return (fIn.Peek()[0] << 8) | fIn.Peek()[1];
    }

    void CopySegment(uint8_t m) {
        Pair(m);
        const int len = Length();
        const size_t have = fIn.Ensure(2);
        fOut.Write(fIn.Peek(), have);
        fIn.Skip(have);
        if (len > 2)
            fIn.Take(static_cast<uint64_t>(len - 2),
                     [this](const uint8_t* p, size_t n) { fOut.Write(p, n); });
    }

    // Everything after the end of image, as it is; but an AFCP trailer, which
    // says where its parts lie by offsets from the start of the file, has them
    // moved to where it now lies.
    void CopyTrailers() {
        auto write = [this](const uint8_t* p, size_t n) { fOut.Write(p, n); };
        for (const TJpegTrailer& t : JpegTrailers(fInStream, fIn.Position())) {
            TAfcpLayout afcp;
            const auto now = static_cast<uint32_t>(fOutStart + static_cast<int64_t>(fOut.Written()));
            if (t.kind != TJpegTrailerKind::Afcp || !ReadAfcpLayout(fInStream, t, afcp) ||
                afcp.recordedStart == now) {
                fIn.Take(static_cast<uint64_t>(t.length), write);
                continue;
            }
            const uint32_t delta = now - afcp.recordedStart;
            std::vector<uint8_t> directory = TakeBytes(static_cast<size_t>(afcp.directoryEnd));
            if (directory.size() == static_cast<size_t>(afcp.directoryEnd))
                MoveAfcpOffsets(afcp, delta, directory.data(), nullptr);
            fOut.Write(directory.data(), directory.size());
            fIn.Take(static_cast<uint64_t>(t.length - afcp.directoryEnd) - kAfcpEndRecord, write);
            std::vector<uint8_t> endRecord = TakeBytes(kAfcpEndRecord);
            if (endRecord.size() == kAfcpEndRecord) MoveAfcpOffsets(afcp, delta, nullptr, endRecord.data());
            fOut.Write(endRecord.data(), endRecord.size());
        }
        fIn.Take(UINT64_MAX, write);
    }

    // The next n bytes of the input, or as many as it has.
    std::vector<uint8_t> TakeBytes(size_t n) {
        std::vector<uint8_t> bytes;
        bytes.reserve(n);
        fIn.Take(n, [&bytes](const uint8_t* p, size_t k) { bytes.insert(bytes.end(), p, p + k); });
        return bytes;
    }

    void SkipSegment() {
        fFill = 0;
        const int len = Length();
        fIn.Skip(std::min<size_t>(fIn.Ensure(2), 2));
        if (len > 2) fIn.Skip(static_cast<uint64_t>(len - 2));
    }

    // The same test as the reader's: the payload starts "Exif" followed by a NUL.
    bool IsExifApp1Segment() {
        const int len = Length();
        if (len < 2) return false;
        const size_t have = fIn.Ensure(7);
        const size_t payload = std::min<size_t>(static_cast<size_t>(len - 2), have - 2);
        return IsExifPayload(fIn.Peek() + 2, payload);
    }

    void Emit() {
        if (fEmitted) return;
        fEmitted = true;
        if (fKept) {
            EmitKept();
            return;
        }
        if (!fParams.EXIF_HasEXIFData()) return;
        const std::vector<uint8_t> payload = BuildExifSegment(fParams, true);
        // A block that could not be built, or that one segment cannot hold, must
        // not cost the photo its EXIF data: the rewrite fails instead.
        if (payload.empty() || payload.size() > kMaxApp1Payload) {
            fError = true;
            fFailure = payload.empty() ? "its new EXIF block could not be made"
                                       : "its new EXIF block would not fit into one segment";
            return;
        }
        const size_t len = payload.size() + 2;
        const uint8_t head[4] = {0xFF, 0xE1, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
        fOut.Write(head, 4);
        fOut.Write(payload.data(), payload.size());
    }

    // The photo's own segments, copied as they lie; one that cannot be read
    // whole fails the rewrite (the stream's owner tells a read error apart).
    void EmitKept() {
        std::vector<uint8_t> segment;
        for (const TJpegPart& part : fKept->segments) {
            segment.resize(static_cast<size_t>(part.length));
            fKept->from->SetPosition(part.offset);
            if (fKept->from->Read(segment.data(), segment.size()) != segment.size()) {
                fError = true;
                fFailure = "its own EXIF segments could not be read again";
                return;
            }
            fOut.Write(segment.data(), segment.size());
        }
    }

    void Report() {
        if (!fProgress.OnProgress) return;
        const int pct = static_cast<int>(fScale * static_cast<double>(fIn.Position() - fStart));
        if (pct != fLast) fProgress.OnProgress(pct);
        fLast = pct;
    }

    TStream& fInStream;
    BufferedReader fIn;
    BufferedWriter fOut;
    const TIOParams& fParams;
    TProgressRec& fProgress;
    const TKeptExif* fKept;
    int64_t fStart;
    int64_t fOutStart;
    uint64_t fPrefix = 0;
    double fScale = 0;
    int fLast = -1;
    size_t fFill = 0; // fill bytes before the marker in hand
    bool fError = false;
    bool fEmitted = false;
    bool fAfterScan = false;
    bool fSeenStart = false;
    bool fAnchorAhead = false; // an APP0 or APP1 segment will take the new segment
    bool fExifAhead = false;   // the EXIF segment goes where the input's first one is
    std::string fFailure;
};

} // namespace

std::vector<uint8_t> BuildExifSegment(const TIOParams& params, bool withPrefix) {
    std::vector<uint8_t> block = BuildExifBlock(params);
    if (!withPrefix || block.empty()) return block;
    block.insert(block.begin(), {'E', 'x', 'i', 'f', 0, 0});
    return block;
}

namespace {

// RewriteJpegWithExif, or with kept, the photo's own EXIF segments in place of
// the record's block.
bool RewriteJpeg(TStream& input, TStream& output, const TIOParams& params, TProgressRec& progress,
                 const TKeptExif* kept, std::string* failure) {
    JpegRewrite rewrite(input, output, params, progress, kept);
    const bool ok = rewrite.Run();
    if (failure) *failure = ok ? std::string() : rewrite.Failure();
    return ok;
}

} // namespace

bool RewriteJpegWithExif(TStream& input, TStream& output, const TIOParams& params, TProgressRec& progress,
                         std::string* failure) {
    return RewriteJpeg(input, output, params, progress, nullptr, failure);
}

namespace {

// The system's words at the end of a read error's message, after the file's
// quoted name; the whole message when it does not name the file so.
std::string ReasonOf(const std::string& message, const std::string& name) {
    const std::string named = "\"" + name + "\". ";
    const size_t at = message.rfind(named);
    return at == std::string::npos ? message : message.substr(at + named.size());
}

// Reads a file through a buffer of its own, from any position, up to a size
// fixed when it was opened. A read error or a file that ends early ends the
// stream there; ThrowIfFailed then throws EPhotoReadError, so that a short read
// is never taken for the end of the photo.
class TReadAtStream : public TStream {
public:
    using ReadAt = std::function<size_t(uint64_t offset, void* buffer, size_t count)>;
    TReadAtStream(ReadAt readAt, int64_t size, std::string name)
        : fReadAt(std::move(readAt)), fSize(std::max<int64_t>(size, 0)), fName(std::move(name)) {}

    size_t Read(void* buffer, size_t count) override {
        auto* out = static_cast<uint8_t*>(buffer);
        size_t done = 0;
        while (done < count && fPos < fSize && !fError) {
            const uint64_t pos = static_cast<uint64_t>(fPos);
            if (pos >= fBufStart && pos < fBufStart + fBufLen) {
                const size_t k = std::min<size_t>(count - done, static_cast<size_t>(fBufStart + fBufLen - pos));
                std::memcpy(out + done, fBuf.data() + (pos - fBufStart), k);
                done += k;
                fPos += static_cast<int64_t>(k);
                continue;
            }
            const size_t want = static_cast<size_t>(std::min<int64_t>(kBufferSize, fSize - fPos));
            // A large read goes straight to the caller's buffer.
            const bool direct = count - done >= kBufferSize;
            if (!direct && fBuf.empty()) fBuf.resize(kBufferSize);
            const size_t asked = direct ? static_cast<size_t>(std::min<int64_t>(
                                              static_cast<int64_t>(count - done), fSize - fPos))
                                        : want;
            size_t got = 0;
            try {
                got = fReadAt(pos, direct ? out + done : fBuf.data(), asked);
            } catch (const platform::EFileError& e) {
                fError = std::make_exception_ptr(EPhotoReadError(e.what(), ReasonOf(e.what(), fName)));
                break;
            }
            if (got < asked) {
                fError = std::make_exception_ptr(EPhotoReadError(
                    "Cannot read file \"" + fName + "\". It ended early.", "it ended early"));
                if (got == 0) break;
            }
            if (direct) {
                done += got;
                fPos += static_cast<int64_t>(got);
            } else {
                fBufStart = pos;
                fBufLen = got;
            }
        }
        return done;
    }
    size_t Write(const void*, size_t) override { return 0; }
    int64_t Position() const override { return fPos; }
    void SetPosition(int64_t pos) override { fPos = std::clamp<int64_t>(pos, 0, fSize); }
    int64_t Size() const override { return fSize; }

    void ThrowIfFailed() const {
        if (fError) std::rethrow_exception(fError);
    }

private:
    ReadAt fReadAt;
    int64_t fSize;
    std::string fName;
    int64_t fPos = 0;
    std::vector<uint8_t> fBuf;
    uint64_t fBufStart = 0;
    size_t fBufLen = 0;
    std::exception_ptr fError;
};

TReadAtStream StreamOf(const platform::FileForUpdate& file) {
    return TReadAtStream([&file](uint64_t at, void* buf, size_t n) { return file.ReadAt(at, buf, n); },
                         file.Identity().size, platform::PathToUtf8(file.Path()));
}

// Writes the new file; a write error ends the writing and is thrown by
// ThrowIfFailed (the rewrite's own buffer is flushed in a destructor, which
// must not throw).
class TReplacementStream : public TStream {
public:
    explicit TReplacementStream(platform::FileReplacement& file) : fFile(file) {}
    size_t Read(void*, size_t) override { return 0; }
    size_t Write(const void* buffer, size_t count) override {
        if (fError) return 0;
        try {
            fFile.Write(buffer, count);
        } catch (const platform::EFileError&) {
            fError = std::current_exception();
            return 0;
        }
        return count;
    }
    int64_t Position() const override { return static_cast<int64_t>(fFile.Size()); }
    void SetPosition(int64_t) override {}
    int64_t Size() const override { return static_cast<int64_t>(fFile.Size()); }

    void ThrowIfFailed() const {
        if (fError) std::rethrow_exception(fError);
    }

private:
    platform::FileReplacement& fFile;
    std::exception_ptr fError;
};

} // namespace

namespace {

// The EXIF segments of a segment list, in file order.
std::vector<int> ExifSegments(const TIEMarkerList& list) {
    std::vector<int> found;
    for (int i = 0; i < list.Count(); ++i)
        if (list.MarkerType(i) == 0xE1 && IsExifPayload(list.MarkerData(i), list.MarkerLength(i)))
            found.push_back(i);
    return found;
}

// The inventory of the EXIF block that starts in segment idx, continued segments
// included.
TExifInventory InventoryOfSegment(const TIEMarkerList& list, int idx) {
    if (ExifContinuations(list, idx) > 0) {
        const std::vector<uint8_t> block = JoinedExifBlock(list, idx);
        return TakeExifInventory(block.empty() ? nullptr : block.data(), block.size());
    }
    const size_t length = list.MarkerLength(idx);
    return length > 6 ? TakeExifInventory(list.MarkerData(idx) + 6, length - 6)
                      : TakeExifInventory(nullptr, 0);
}

// What the photo was before the rewrite, as the reader and the directory walk see it.
struct TOldPhoto {
    TImageIO io;
    TExifInventory exif; // of its EXIF segment; empty when it has none
};

bool ReadJpeg(TStream& stream, TImageIO& io) {
    stream.SetPosition(0);
    return io.ParamsFromStream(stream) && io.Params().FileType() == ioJPEG;
}

// Empty when the photo (made from toolOutput when given) can be rewritten
// without losing what it holds, else why not. Its own EXIF segments, put back
// as they are, lose nothing: their content is not looked into then.
std::string CheckBeforeRewrite(TStream& photo, TStream* toolOutput, TExifWrite exifWrite, TOldPhoto& old) {
    if (!ReadJpeg(photo, old.io)) return "it is not a JPEG file this program can read";
    if (toolOutput) {
        TImageIO tool;
        if (!ReadJpeg(*toolOutput, tool)) return "exiftool's output is not a JPEG file this program can read";
    }
    if (exifWrite == TExifWrite::KeepPhotos) return {};
    const TIEMarkerList& list = old.io.Params().JPEG_MarkerList();
    const std::vector<int> exif = ExifSegments(list);
    if (exif.empty()) return {};
    // The rewrite leaves out every EXIF segment and puts in one built from the
    // first block, read whole with the segments that continue it: the values of a
    // second block (which other readers also show) would be lost.
    if (exif.size() > 1 + static_cast<size_t>(ExifContinuations(list, exif.front())))
        return "it holds more than one EXIF block";
    old.exif = InventoryOfSegment(list, exif.front());
    if (!old.exif.whole) return "its EXIF block is damaged and cannot be read whole: " + old.exif.damage;
    return {};
}

// The parts an update writes, which a comparison leaves out: the EXIF block
// when it is built anew; with an external tool, XMP (the packet and any
// extended XMP), Photoshop's IPTC resource and its digest when the tool was
// asked for keywords (every other resource of Photoshop's block is compared
// on its own), and the trailers that hold metadata the tool keeps up: these
// may change, appear or go.
struct TOwnedSegments {
    bool exif = false;
    bool xmp = false;
    bool iptc = false;
    bool trailers = false;
};

constexpr char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";            // and its NUL
constexpr char kExtendedXmpSignature[] = "http://ns.adobe.com/xmp/extension/"; // and its NUL

bool StartsWith(const uint8_t* p, size_t n, const char* signature, size_t size) {
    return n >= size && std::memcmp(p, signature, size) == 0;
}

// More EXIF segments than any writer makes (a block split over segments takes
// a handful): a file holding more is refused rather than held in memory.
constexpr size_t kMostExifSegments = 1024;

// The image of each file a proof looks at, and the trailers after it: finding
// where the image ends reads all of it, so each file's is found once.
class TJpegTails {
public:
    // The image that starts at `start` (its first start of scan, or an end of
    // image before any) and the trailers after it, in file order.
    const std::vector<TJpegPart>& Of(TStream& stream, int64_t start) {
        for (const auto& [s, parts] : fFound)
            if (s == &stream) return parts;
        std::vector<TJpegPart> parts;
        const int64_t end = JpegImageEnd(stream, start);
        parts.push_back({start, end - start, TPartKind::Image});
        for (const TJpegTrailer& t : JpegTrailers(stream, end))
            parts.push_back({t.offset, t.length, TPartKind::Trailer, 0, t.kind});
        fFound.emplace_back(&stream, std::move(parts));
        return fFound.back().second;
    }

private:
    // A deque: what Of gave stays where it is while others are added.
    std::deque<std::pair<const TStream*, std::vector<TJpegPart>>> fFound;
};

// Walks a JPEG file as the rewrite passes it on, part by part, leaving out the
// parts the update writes: the bytes before the start of image; each segment
// whole (marker, length field and payload, as far as the file goes); each marker
// that has no segment; each run of other bytes between markers; and, with
// throughImage, the image from the first start of scan (or an end of image
// before it) to its end of image, and each trailer after it. Fill bytes before
// a marker are no part: the reader passes over them, and so does a writer that
// lays the segments out anew. Only a few bytes are read at each segment's
// start. A file of no known start of image is one part. The EXIF segments left
// out are added to leftOut, when given (the walk ends once it holds more than
// kMostExifSegments), and the payloads of Photoshop's segments left out, after
// their header, to photoshop.
class TJpegPartWalk {
public:
    TJpegPartWalk(TStream& stream, TOwnedSegments owned, bool throughImage, TJpegTails* tails = nullptr,
                  std::vector<TJpegPart>* leftOut = nullptr, std::vector<TJpegPart>* photoshop = nullptr)
        : fStream(stream), fOwned(owned), fThroughImage(throughImage && tails), fTails(tails),
          fSize(stream.Size()), fLeftOut(leftOut), fPhotoshop(photoshop) {}

    // The next part not written by the update; false after the last.
    bool Next(TJpegPart& part) {
        if (fAt < 0) {
            fStream.SetPosition(0);
            const int64_t soi = FindJpegStart(fStream, true);
            fAt = std::max<int64_t>(soi, 0);
            if (soi < 0) return Last(0, part);
            if (soi > 0) return Take(0, soi, part);
        }
        if (fTail) return NextOfTail(part);
        for (;;) {
            if (fAt >= fSize) return false;
            uint8_t head[4];
            const size_t got = Peek(fAt, head, sizeof head);
            if (got == 0) return false; // a read error: the stream's owner reports it
            if (head[0] != 0xFF) return Take(fAt, RunEnd(fAt) - fAt, part);
            if (got < 2) return Take(fAt, static_cast<int64_t>(got), part);
            const uint8_t m = head[1];
            if (m == 0xFF) { // a fill byte
                ++fAt;
                continue;
            }
            if (m == 0xDA || m == 0xD9) {
                if (!fThroughImage) return Last(fSize, part);
                fTail = &fTails->Of(fStream, fAt);
                return NextOfTail(part);
            }
            if (m < 0xC0 || (m >= 0xD0 && m <= 0xD8)) return Take(fAt, 2, part);
            if (got < 4) return Take(fAt, fSize - fAt, part);
            // A length field below 2 is passed on as it is, and what follows it
            // is read as what comes next.
            const int length = (head[2] << 8) | head[3];
            const int64_t whole = std::min<int64_t>(2 + std::max(length, 2), fSize - fAt);
            const TOwner owner =
                length > 2 ? OwnerOf(m, fAt + 4, static_cast<size_t>(length - 2)) : TOwner::None;
            if (owner == TOwner::None) return Take(fAt, whole, part, TPartKind::Segment, m);
            if (owner == TOwner::Exif && fLeftOut) {
                fLeftOut->push_back({fAt, whole});
                if (fLeftOut->size() > kMostExifSegments) return Last(fSize, part);
            }
            if (owner == TOwner::Photoshop && fPhotoshop)
                fPhotoshop->push_back({fAt + 4 + int64_t(kPhotoshopHeader),
                                       std::max<int64_t>(whole - 4 - int64_t(kPhotoshopHeader), 0)});
            fAt += whole;
        }
    }

    // The same walk from where this one stands, collecting nothing: to look
    // ahead.
    TJpegPartWalk Ahead() const {
        TJpegPartWalk copy = *this;
        copy.fLeftOut = nullptr;
        copy.fPhotoshop = nullptr;
        return copy;
    }

private:
    enum class TOwner { None, Exif, Xmp, Photoshop };

    bool Take(int64_t offset, int64_t length, TJpegPart& part, TPartKind kind = TPartKind::Data,
              uint8_t marker = 0) {
        part = {offset, length, kind, marker};
        fAt = offset + length;
        return true;
    }
    // The part from offset to the end of the file, and then no more.
    bool Last(int64_t offset, TJpegPart& part) {
        fAt = fSize;
        if (offset >= fSize) return false;
        part = {offset, fSize - offset};
        return true;
    }
    // The image and the trailers, those the update writes left out.
    bool NextOfTail(TJpegPart& part) {
        while (fTailAt < fTail->size()) {
            const TJpegPart& p = (*fTail)[fTailAt++];
            const bool kept = p.kind == TPartKind::Trailer && p.trailer != TJpegTrailerKind::Other;
            if (kept && fOwned.trailers) continue;
            part = p;
            return true;
        }
        fAt = fSize;
        return false;
    }
    size_t Peek(int64_t at, uint8_t* buffer, size_t count) {
        fStream.SetPosition(at);
        return fStream.Read(buffer, count);
    }
    // Where the run of bytes other than FF that starts at offset ends.
    int64_t RunEnd(int64_t offset) {
        uint8_t chunk[4096];
        while (offset < fSize) {
            const size_t got = Peek(offset, chunk, sizeof chunk);
            if (got == 0) return fSize;
            if (const void* ff = std::memchr(chunk, 0xFF, got))
                return offset + (static_cast<const uint8_t*>(ff) - chunk);
            offset += static_cast<int64_t>(got);
        }
        return fSize;
    }
    // Whether the segment of marker m whose payload of length bytes starts at
    // payload is one the update writes: an EXIF segment told as the rewrite tells
    // it, and with the tool XMP and Photoshop's block by their identifiers.
    TOwner OwnerOf(uint8_t m, int64_t payload, size_t length) {
        if (m != 0xE1 && m != 0xED) return TOwner::None;
        uint8_t head[sizeof kExtendedXmpSignature];
        const size_t n = Peek(payload, head, std::min(length, sizeof head));
        if (m == 0xE1 && IsExifPayload(head, n)) return fOwned.exif ? TOwner::Exif : TOwner::None;
        if (m == 0xE1)
            return fOwned.xmp && (StartsWith(head, n, kXmpSignature, sizeof kXmpSignature) ||
                                  StartsWith(head, n, kExtendedXmpSignature, sizeof kExtendedXmpSignature))
                       ? TOwner::Xmp
                       : TOwner::None;
        return fOwned.iptc && IsPhotoshopPayload(head, n) ? TOwner::Photoshop : TOwner::None;
    }

    TStream& fStream;
    TOwnedSegments fOwned;
    bool fThroughImage;
    TJpegTails* fTails;
    int64_t fSize;
    std::vector<TJpegPart>* fLeftOut;
    std::vector<TJpegPart>* fPhotoshop;
    int64_t fAt = -1; // where the next part starts; -1 before the first
    const std::vector<TJpegPart>* fTail = nullptr; // the image and what follows, once reached
    size_t fTailAt = 0;
};

// Where the photo's EXIF segments lie before its image, in file order; false
// when it holds more than kMostExifSegments.
bool FindExifSegments(TStream& photo, std::vector<TJpegPart>& found) {
    found.clear();
    TJpegPartWalk walk(photo, {.exif = true}, false, nullptr, &found);
    TJpegPart part;
    while (walk.Next(part)) {
    }
    return found.size() <= kMostExifSegments;
}

// True when length bytes of a at offset ao equal those of b at offset bo. Both
// are read through the buffers x and y: the memory does not grow with the length.
bool SameBytes(TStream& a, int64_t ao, TStream& b, int64_t bo, int64_t length, std::vector<uint8_t>& x,
               std::vector<uint8_t>& y) {
    a.SetPosition(ao);
    b.SetPosition(bo);
    while (length > 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(x.size())));
        if (a.Read(x.data(), n) != n || b.Read(y.data(), n) != n) return false;
        if (std::memcmp(x.data(), y.data(), n) != 0) return false;
        length -= static_cast<int64_t>(n);
    }
    return true;
}

// A part of one file and a part of another hold the same: the same kind of
// part, byte for byte (an AFCP trailer but for where it says its parts lie,
// which moves with it).
bool SamePart(TStream& a, const TJpegPart& x, TStream& b, const TJpegPart& y, std::vector<uint8_t>& bufferA,
              std::vector<uint8_t>& bufferB) {
    if (x.kind != y.kind || x.marker != y.marker || x.trailer != y.trailer || x.length != y.length)
        return false;
    if (x.kind == TPartKind::Trailer && x.trailer == TJpegTrailerKind::Afcp)
        return SameAfcpTrailer(a, {x.offset, x.length, x.trailer}, b, {y.offset, y.length, y.trailer});
    return SameBytes(a, x.offset, b, y.offset, x.length, bufferA, bufferB);
}

// A segment's marker as the standard names it: "APP2", "COM", "DQT".
std::string MarkerName(uint8_t m) {
    if (m >= 0xE0 && m <= 0xEF) return "APP" + std::to_string(m - 0xE0);
    switch (m) {
    case 0xFE:
        return "COM";
    case 0xC4:
        return "DHT";
    case 0xCC:
        return "DAC";
    case 0xDB:
        return "DQT";
    case 0xDC:
        return "DNL";
    case 0xDD:
        return "DRI";
    default:
        break;
    }
    if (m >= 0xC0 && m <= 0xCF) return "SOF" + std::to_string(m - 0xC0);
    char hex[8];
    std::snprintf(hex, sizeof hex, "FF%02X", m);
    return hex;
}

// What a change did to a part, in a few words: "changed segment APP2", "added
// segment COM", "changed the image".
std::string Changed(const char* verb, const TJpegPart& part) {
    switch (part.kind) {
    case TPartKind::Segment:
        return std::string(verb) + " segment " + MarkerName(part.marker);
    case TPartKind::Image:
        return "changed the image";
    case TPartKind::Trailer:
        return std::string(verb) + " a trailer after the image";
    case TPartKind::Data:
        break;
    }
    return "changed the bytes between the segments";
}

// The first difference of two Photoshop blocks (the payloads given, joined)
// outside the IPTC resource and its digest, in a few words; empty when there
// is none. Every other resource is compared byte for byte and in order. A
// block that holds bytes that are no resource cannot be told apart so: it
// must stay whole.
std::string PhotoshopDifference(TStream& before, std::vector<TJpegPart> was, TStream& after,
                                std::vector<TJpegPart> is, std::vector<uint8_t>& bufferA,
                                std::vector<uint8_t>& bufferB) {
    const auto pieces = [](const std::vector<TJpegPart>& parts) {
        std::vector<TJoinedStream::Piece> out;
        out.reserve(parts.size());
        for (const TJpegPart& p : parts)
            out.push_back({p.offset, p.length});
        return out;
    };
    TJoinedStream a(before, pieces(was)), b(after, pieces(is));
    TPhotoshopResourceWalk wa(a), wb(b);
    const auto nextOther = [](TPhotoshopResourceWalk& w, TPhotoshopResource& r) {
        while (w.Next(r))
            if (r.id != kPhotoshopIptc && r.id != kPhotoshopIptcDigest) return true;
        return false;
    };
    for (;;) {
        TPhotoshopResource ra, rb;
        const bool ha = nextOther(wa, ra), hb = nextOther(wb, rb);
        if (!ha && !hb) break;
        if (ha && hb && ra.id == rb.id && ra.Length() == rb.Length() &&
            SameBytes(a, ra.offset, b, rb.offset, ra.Length(), bufferA, bufferB))
            continue;
        return "changed " + PhotoshopResourceName(ha ? ra.id : rb.id);
    }
    if (wa.Whole() && wb.Whole()) return {};
    if (a.Size() == b.Size() && SameBytes(a, 0, b, 0, a.Size(), bufferA, bufferB)) return {};
    return "changed the Photoshop block";
}

// The first part of before that the update does not write and that after does
// not hold the same, in the same order (the image and the trailers only
// withImage), in a few words; empty when there is none. A read error makes
// the parts differ; the streams' owner tells it apart.
std::string Difference(TStream& before, TStream& after, TOwnedSegments owned, bool withImage,
                       TJpegTails& tails) {
    std::vector<TJpegPart> photoshopWas, photoshopIs;
    std::vector<TJpegPart>* const collectWas = owned.iptc ? &photoshopWas : nullptr;
    std::vector<TJpegPart>* const collectIs = owned.iptc ? &photoshopIs : nullptr;
    TJpegPartWalk was(before, owned, true, &tails, nullptr, collectWas);
    TJpegPartWalk is(after, owned, true, &tails, nullptr, collectIs);
    std::vector<uint8_t> bufferA(kBufferSize), bufferB(kBufferSize);
    const auto next = [withImage](TJpegPartWalk& walk, TJpegPart& part) {
        while (walk.Next(part))
            if (withImage || part.kind != TPartKind::Image) return true;
        return false;
    };
    for (;;) {
        TJpegPart x, y;
        const bool mx = next(was, x), my = next(is, y);
        if (!mx && !my) break;
        if (mx && my && SamePart(before, x, after, y, bufferA, bufferB)) continue;
        if (!mx) return Changed("added", y);
        if (!my) return Changed("removed", x);
        // One part added or taken out, rather than changed, shows in the part
        // after it; two parts that changed places show in both.
        TJpegPart ahead;
        TJpegPartWalk wasAhead = was.Ahead(), isAhead = is.Ahead();
        const bool removed = next(wasAhead, ahead) && SamePart(before, ahead, after, y, bufferA, bufferB);
        const bool added = next(isAhead, ahead) && SamePart(before, x, after, ahead, bufferA, bufferB);
        if (removed && added && x.kind == TPartKind::Segment && y.kind == TPartKind::Segment)
            return "changed the order of segments " + MarkerName(x.marker) + " and " + MarkerName(y.marker);
        if (removed) return Changed("removed", x);
        if (added) return Changed("added", y);
        return Changed("changed", x.kind == TPartKind::Data ? y : x);
    }
    if (!owned.iptc) return {};
    return PhotoshopDifference(before, std::move(photoshopWas), after, std::move(photoshopIs), bufferA,
                               bufferB);
}

const char kRewriteWouldChangeOthers[] =
    "the rewritten file would not keep the image and the other segments as they were";

// Empty when the new file holds the photo's image and every segment the update
// does not write, byte for byte and in order, and (with the tool's output) the
// XMP, IPTC and trailers the tool wrote; else why not, naming what the tool
// changed when it was the tool. With the photo's own EXIF segments kept, they
// are among what must be as it was.
std::string CheckKept(TStream& photo, TStream* tool, TStream& newFile, TExifWrite exifWrite, bool toolWritesIptc) {
    TJpegTails tails;
    const bool newExif = exifWrite == TExifWrite::FromRecord;
    if (!tool)
        return Difference(photo, newFile, {.exif = newExif}, true, tails).empty() ? ""
                                                                                  : kRewriteWouldChangeOthers;
    // The segments and trailers come from the tool's output, the EXIF block
    // aside; the image is compared with the photo's below.
    if (!Difference(*tool, newFile, {.exif = true}, false, tails).empty()) return kRewriteWouldChangeOthers;
    const TOwnedSegments owned{.exif = newExif, .xmp = true, .iptc = toolWritesIptc, .trailers = true};
    if (Difference(photo, newFile, owned, true, tails).empty()) return {};
    // Whose the difference is: a tool's output that already differs is the
    // tool's (kept EXIF segments that it moved or dropped included: where the
    // tool left them as they were, they go back where they were). What it did
    // to the EXIF block, which is ours, is named only when nothing else differs.
    TOwnedSegments besidesExif = owned;
    besidesExif.exif = true;
    std::string tools = Difference(photo, *tool, besidesExif, true, tails);
    if (tools.empty()) tools = Difference(photo, *tool, owned, true, tails);
    return tools.empty() ? kRewriteWouldChangeOthers : "the metadata tool " + tools;
}

// Reads the new file back with the reader and the directory walk. Empty when it
// holds what was asked and keeps what the old file held, else what went missing.
// The photo's own EXIF segments, kept, were compared byte for byte already.
std::string CheckRewritten(TStream& newFile, const TOldPhoto& old, const TIOParams& params,
                           TExifWrite exifWrite) {
    TImageIO fresh;
    if (!ReadJpeg(newFile, fresh)) return "the rewritten file would not be readable";
    if (exifWrite == TExifWrite::KeepPhotos) return {};
    const TIOParams& now = fresh.Params();
    const std::vector<int> exif = ExifSegments(now.JPEG_MarkerList());
    if (!params.EXIF_HasEXIFData()) {
        if (!old.exif.entries.empty()) return "the rewrite would remove its EXIF block";
        return {};
    }
    if (exif.size() != 1) return "the rewritten file would not hold one EXIF block";
    const TExifInventory written = InventoryOfSegment(now.JPEG_MarkerList(), exif.front());
    if (!written.whole) return "the rewritten EXIF block would be damaged: " + written.damage;
    // A MakerNote's entries may point anywhere in the block (at sub-directories,
    // at values outside its own bytes, at stale places): a reader must find the
    // same values there, and nothing where it found nothing.
    const TIEExifSource& was = old.io.Params().EXIF_Source();
    const TIEExifSource& is = now.EXIF_Source();
    if (old.exif.makerNoteAt >= 0 && written.makerNoteAt >= 0 &&
        !SameReferencedValues(old.io.Params().EXIF_MakerNote(), was.tiff, was.length, old.exif.makerNoteAt,
                              now.EXIF_MakerNote(), is.tiff, is.length, written.makerNoteAt))
        return "its MakerNote points at bytes that the rewrite would not keep where they are";

    // The position and the notes are the values an update sets.
    constexpr double kDegreesAccuracy = 1e-6;
    if (!(std::fabs(now.EXIF_GPSLatitude() - params.EXIF_GPSLatitude()) <= kDegreesAccuracy &&
          std::fabs(now.EXIF_GPSLongitude() - params.EXIF_GPSLongitude()) <= kDegreesAccuracy))
        return "the rewritten file would not hold the position";
    // A text field may be padded with NULs on the way; they are no part of the text.
    auto text = [](const auto& s) {
        return s.substr(0, s.find_last_not_of(typename std::decay_t<decltype(s)>::value_type(0)) + 1);
    };
    if (text(now.EXIF_UserComment()) != text(params.EXIF_UserComment()) ||
        text(now.EXIF_ImageDescription()) != text(params.EXIF_ImageDescription()))
        return "the rewritten file would not hold the notes";
    int64_t noteFirst = 0, noteEnd = -1;
    if (old.exif.makerNoteAt >= 0)
        old.io.Params().EXIF_MakerNote().ReferencedSpan(was.tiff, was.length, old.exif.makerNoteAt, noteFirst, noteEnd);
    return ExifKeptAsStored(old.exif, was.tiff, was.length, written, is.tiff, is.length, noteEnd,
                            params.EXIF_ThumbnailAsRead());
}

bool Refuse(std::string* refusal, const std::string& why) {
    if (refusal) *refusal = why;
    return false;
}

} // namespace

TJpegSnapshot TakeJpegSnapshot(const std::filesystem::path& fileName, bool keepFileTimes) {
    TJpegSnapshot snapshot;
    snapshot.fileName = fileName;
    try {
        // Taken first: opening and reading the file may already move its access time.
        if (keepFileTimes) snapshot.times = platform::GetFileTimes(fileName);
        snapshot.file = std::make_shared<platform::FileForUpdate>(fileName);
        snapshot.resolvedName = snapshot.file->ResolvedName();
        snapshot.identity = snapshot.file->Identity();
    } catch (const platform::EFileError&) {
        snapshot.file.reset();
        snapshot.readError = std::current_exception();
    } catch (const platform::FileTimeError& e) {
        // Times that cannot be read belong to a file that cannot be opened.
        snapshot.readError = std::make_exception_ptr(platform::EFileError(e.what()));
    }
    return snapshot;
}

bool ReadJpegSnapshot(TJpegSnapshot& snapshot, TImageIO& io) {
    if (!snapshot.file) return false;
    TReadAtStream stream = StreamOf(*snapshot.file);
    const bool ok = io.ParamsFromStream(stream);
    try {
        stream.ThrowIfFailed();
    } catch (const EPhotoReadError&) {
        // What was read before the error may be any part of the record: none of
        // it is to be written back.
        snapshot.readError = std::current_exception();
        io.Params().ResetInfo(0);
        io.Params().setFileType(0);
        return false;
    }
    return ok;
}

bool RewriteJpegChecked(const std::vector<uint8_t>& bytes, const TIOParams& params, TProgressRec& progress,
                        std::vector<uint8_t>& out, std::string* refusal) {
    if (refusal) refusal->clear();
    out.clear();
    TOldPhoto old;
    TBufferStream in(bytes.data(), bytes.size());
    if (const std::string why = CheckBeforeRewrite(in, nullptr, TExifWrite::FromRecord, old); !why.empty())
        return Refuse(refusal, why);
    in.SetPosition(0);
    TMemoryStream rewritten;
    rewritten.Bytes().reserve(bytes.size() + 4096);
    if (std::string failure; !RewriteJpegWithExif(in, rewritten, params, progress, &failure))
        return Refuse(refusal, failure.empty() ? "its segments cannot be rewritten safely" : failure);
    if (const std::string why = CheckKept(in, nullptr, rewritten, TExifWrite::FromRecord, false); !why.empty())
        return Refuse(refusal, why);
    if (const std::string why = CheckRewritten(rewritten, old, params, TExifWrite::FromRecord); !why.empty())
        return Refuse(refusal, why);
    out = std::move(rewritten.Bytes());
    return true;
}

bool InjectJpegEXIFFile(const std::filesystem::path& fileName, const TIOParams& params,
                        TProgressRec& progress, const TJpegSnapshot* snapshot, std::string* refusal,
                        const std::filesystem::path& toolOutput, platform::CommitResult* committed,
                        TExifWrite exifWrite, bool toolWritesIptc) {
    if (refusal) refusal->clear();
    if (committed) *committed = {};
    TJpegSnapshot ownSnapshot;
    if (!snapshot) {
        ownSnapshot = TakeJpegSnapshot(fileName);
        snapshot = &ownSnapshot;
    }
    try {
        if (snapshot->readError) {
            try {
                std::rethrow_exception(snapshot->readError);
            } catch (const EPhotoReadError& e) {
                // The record came from a read that failed: it is not the photo's.
                return Refuse(refusal, "could not read the photo: " + e.Reason());
            }
        }
        platform::FileForUpdate& file = *snapshot->file;
        TReadAtStream photo = StreamOf(file);
        // The tool's output is held too while it is read: nothing changes it meanwhile.
        std::unique_ptr<platform::FileForUpdate> toolFile;
        std::unique_ptr<TReadAtStream> tool;
        if (!toolOutput.empty()) {
            toolFile = std::make_unique<platform::FileForUpdate>(toolOutput, std::chrono::milliseconds(0));
            tool = std::make_unique<TReadAtStream>(StreamOf(*toolFile));
        }
        TOldPhoto old;
        const std::string before = CheckBeforeRewrite(photo, tool.get(), exifWrite, old);
        photo.ThrowIfFailed();
        if (tool) tool->ThrowIfFailed();
        if (!before.empty()) return Refuse(refusal, before);
        // The photo's own EXIF segments, when they are to go back as they are:
        // read from the open file through a stream of their own, while the
        // rewrite reads the source.
        TReadAtStream keptFrom = StreamOf(file);
        TKeptExif keptExif{&keptFrom, {}};
        if (exifWrite == TExifWrite::KeepPhotos) {
            const bool few = FindExifSegments(photo, keptExif.segments);
            photo.ThrowIfFailed();
            if (!few) return Refuse(refusal, "it holds more EXIF segments than a photo has");
        }

        platform::FileReplacement replacement(file);
        TReadAtStream& source = tool ? *tool : photo;
        source.SetPosition(0);
        TReplacementStream out(replacement);
        std::string failure;
        const bool rewritten =
            RewriteJpeg(source, out, params, progress,
                        exifWrite == TExifWrite::KeepPhotos ? &keptExif : nullptr, &failure);
        source.ThrowIfFailed();
        keptFrom.ThrowIfFailed();
        out.ThrowIfFailed();
        if (!rewritten) return Refuse(refusal, failure.empty() ? "its segments cannot be rewritten safely" : failure);
        // Every byte of the source went through the rewrite, or none goes in.
        if (source.Position() != source.Size()) return Refuse(refusal, "its segments cannot be rewritten safely");
        TReadAtStream written(
            [&replacement](uint64_t at, void* buf, size_t n) { return replacement.ReadAt(at, buf, n); },
            static_cast<int64_t>(replacement.Size()), platform::PathToUtf8(fileName));
        // The new file against the photo as it was read, from its open file.
        const std::string kept = CheckKept(photo, tool.get(), written, exifWrite, toolWritesIptc);
        photo.ThrowIfFailed();
        if (tool) tool->ThrowIfFailed();
        written.ThrowIfFailed();
        if (!kept.empty()) {
            // Another program that wrote the photo meanwhile (the tool read it
            // then) is the cause to tell.
            if (!(platform::IdentifyFile(file.ResolvedName()) == file.Identity()))
                throw platform::EFileChanged("the photo changed while it was updated");
            return Refuse(refusal, kept);
        }
        const std::string after = CheckRewritten(written, old, params, exifWrite);
        written.ThrowIfFailed();
        if (!after.empty()) return Refuse(refusal, after);
        platform::CommitResult result = replacement.Commit(snapshot->times ? &*snapshot->times : nullptr);
        if (committed) *committed = std::move(result);
    } catch (const platform::ENotRegularFile&) {
        return Refuse(refusal, "it is not a regular file");
    } catch (const platform::EFileHardLinked&) {
        return Refuse(refusal, "it has other hard links");
    } catch (const platform::EForeignOwner&) {
        // The new file could not be given the photo's owner and group.
        return Refuse(refusal, "belongs to another user: updating it would make it yours");
    } catch (const platform::EFileBusy&) {
        return Refuse(refusal, "it is being updated by another program");
    } catch (const platform::EFileChanged&) {
        return Refuse(refusal, "it was changed by another program since it was read");
    }
    return true;
}

bool TImageIO::InjectJpegEXIF(const std::filesystem::path& fileName, const std::filesystem::path& toolOutput,
                              TExifWrite exif, bool toolWritesIptc) {
    fAborting = false;
    TProgressRec progress;
    progress.Aborting = &fAborting;
    // A snapshot of this file taken for the update is used once; its lock goes
    // when the update ends.
    std::shared_ptr<const TJpegSnapshot> snapshot;
    if (fSnapshot && fSnapshot->fileName == fileName) snapshot = std::move(fSnapshot);
    fSnapshot.reset();
    return InjectJpegEXIFFile(fileName, fParams, progress, snapshot.get(), &fInjectRefusal, toolOutput,
                              &fLastCommit, exif, toolWritesIptc);
}

bool TImageIO::InjectJpegEXIFStream(TStream& input, TStream& output) {
    TProgressRec progress;
    return RewriteJpegWithExif(input, output, fParams, progress);
}
