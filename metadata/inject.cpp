#include "metadata/inject.h"

#include "metadata/exifpayload.h"
#include "metadata/exifwrite.h"
#include "metadata/imageio.h"
#include "platform/safefile.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kBufferSize = 65536;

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

private:
    void Put(const uint8_t* p, size_t n) {
        if (fStream.Write(p, n) != n) fFailed = true;
    }

    TStream& fStream;
    std::vector<uint8_t> fBuf;
    bool fFailed = false;
};

// The state of one rewrite.
class JpegRewrite {
public:
    JpegRewrite(TStream& in, TStream& out, const TIOParams& params, TProgressRec& progress)
        : fIn(in), fOut(out), fParams(params), fProgress(progress), fStart(in.Position()) {
        const int64_t left = in.Size() - in.Position();
        if (left > 0) fScale = 100.0 / static_cast<double>(left);
        // The reader finds the start of image a little way into the file; the
        // bytes before it pass unchanged rather than being taken for segments
        // (an APP0 there would place the new segment outside the image).
        const int64_t soi = FindJpegStart(in, true);
        if (soi > fStart) fPrefix = static_cast<uint64_t>(soi - fStart);
    }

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
            uint8_t m;
            if (!fIn.ReadByte(m)) {
                fOut.Byte(0xFF);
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
    // False when the rest of the input has been dealt with.
    bool Marker(uint8_t m) {
        if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
            Pair(m);
        } else if (m == 0xD9) {
            Pair(m);
            fIn.Take(UINT64_MAX, [this](const uint8_t* p, size_t n) { fOut.Write(p, n); });
            return false;
        } else if (fAfterScan && m >= 0xC0 && m != 0xFF) {
            // From the first start-of-scan on the image data passes unchanged: an
            // APP0 or "Exif" APP1 there (entropy-coded bytes that look like one)
            // is neither dropped nor followed by the new segment.
            CopySegment(m);
        } else if (m == 0xE0) {
            CopySegment(m);
            Emit();
        } else if (m == 0xE1) {
            if (IsExifApp1Segment())
                SkipSegment();
            else
                CopySegment(m);
            Emit();
        } else if (m >= 0xC0 && m != 0xFF) { // C0-CF, DA-DF, E2-FE
            CopySegment(m);
            if (m == 0xDA) fAfterScan = true;
        } else { // reserved 02-BF; FF is a fill byte, which this rewrite does not accept
            fError = true;
        }
        return !fError;
    }

    void Pair(uint8_t m) {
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

    void SkipSegment() {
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
        if (!fParams.EXIF_HasEXIFData()) return;
        const std::vector<uint8_t> payload = BuildExifSegment(fParams, true);
        // A block that could not be built, or that one segment cannot hold, must
        // not cost the photo its EXIF data: the rewrite fails instead.
        if (payload.empty() || payload.size() > kMaxApp1Payload) {
            fError = true;
            return;
        }
        const size_t len = payload.size() + 2;
        const uint8_t head[4] = {0xFF, 0xE1, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
        fOut.Write(head, 4);
        fOut.Write(payload.data(), payload.size());
    }

    void Report() {
        if (!fProgress.OnProgress) return;
        const int pct = static_cast<int>(fScale * static_cast<double>(fIn.Position() - fStart));
        if (pct != fLast) fProgress.OnProgress(pct);
        fLast = pct;
    }

    BufferedReader fIn;
    BufferedWriter fOut;
    const TIOParams& fParams;
    TProgressRec& fProgress;
    int64_t fStart;
    uint64_t fPrefix = 0;
    double fScale = 0;
    int fLast = -1;
    bool fError = false;
    bool fEmitted = false;
    bool fAfterScan = false;
};

} // namespace

std::vector<uint8_t> BuildExifSegment(const TIOParams& params, bool withPrefix) {
    std::vector<uint8_t> block = BuildExifBlock(params);
    if (!withPrefix || block.empty()) return block;
    block.insert(block.begin(), {'E', 'x', 'i', 'f', 0, 0});
    return block;
}

bool RewriteJpegWithExif(TStream& input, TStream& output, const TIOParams& params, TProgressRec& progress) {
    JpegRewrite rewrite(input, output, params, progress);
    return rewrite.Run();
}

bool InjectJpegEXIFFile(const std::filesystem::path& fileName, const TIOParams& params,
                        TProgressRec& progress) {
    platform::FileIdentity identity;
    const std::vector<uint8_t> bytes = platform::ReadWholeFile(fileName, &identity);
    TBufferStream in(bytes.data(), bytes.size());
    TMemoryStream out;
    out.Bytes().reserve(bytes.size() + 4096);
    if (!RewriteJpegWithExif(in, out, params, progress)) return false;
    platform::ReplaceFileContents(fileName, out.Memory(), out.Bytes().size(), &identity);
    return true;
}

bool TImageIO::InjectJpegEXIF(const std::filesystem::path& fileName) {
    fAborting = false;
    TProgressRec progress;
    progress.Aborting = &fAborting;
    return InjectJpegEXIFFile(fileName, fParams, progress);
}

bool TImageIO::InjectJpegEXIFStream(TStream& input, TStream& output) {
    TProgressRec progress;
    return RewriteJpegWithExif(input, output, fParams, progress);
}
