#include "metadata/jpegscan.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kBlock = 65536;

// Reads a stream in blocks and keeps the last one, for a walk that looks at
// the bytes ahead of it a few at a time.
class TBlockCursor {
public:
    explicit TBlockCursor(TStream& stream) : fStream(stream), fSize(stream.Size()), fBuf(kBlock) {}

    int64_t Size() const { return fSize; }
    // The byte at pos; -1 past the end (or where the stream could not be read).
    int At(int64_t pos) {
        if (!Holds(pos) && !Load(pos)) return -1;
        return fBuf[static_cast<size_t>(pos - fStart)];
    }
    // The first FF at or after pos; the stream's size when there is none.
    int64_t FindFF(int64_t pos) {
        while (pos < fSize) {
            if (!Holds(pos) && !Load(pos)) return fSize;
            const uint8_t* from = fBuf.data() + (pos - fStart);
            const size_t left = fLen - static_cast<size_t>(pos - fStart);
            if (const void* ff = std::memchr(from, 0xFF, left))
                return pos + (static_cast<const uint8_t*>(ff) - from);
            pos += static_cast<int64_t>(left);
        }
        return fSize;
    }

private:
    bool Holds(int64_t pos) const { return pos >= fStart && pos - fStart < static_cast<int64_t>(fLen); }
    bool Load(int64_t pos) {
        fLen = 0;
        if (pos < 0 || pos >= fSize) return false;
        fStream.SetPosition(pos);
        fStart = pos;
        fLen = fStream.Read(fBuf.data(), fBuf.size());
        return fLen > 0;
    }

    TStream& fStream;
    int64_t fSize;
    std::vector<uint8_t> fBuf;
    int64_t fStart = 0;
    size_t fLen = 0;
};

uint32_t Read32(const uint8_t* p, bool littleEndian) {
    if (littleEndian)
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint16_t Read16(const uint8_t* p, bool littleEndian) {
    return littleEndian ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]);
}

bool ReadAt(TStream& stream, int64_t at, uint8_t* buffer, size_t count) {
    stream.SetPosition(at);
    return stream.Read(buffer, count) == count;
}

constexpr uint8_t kFotoStationSignature[4] = {0xA1, 0xB2, 0xC3, 0xD4};
constexpr size_t kFotoStationFooter = 10; // tag (2), record length (4), signature (4)
constexpr char kPhotoMechanicSignature[] = "cbipcbbl";
constexpr size_t kPhotoMechanicFooter = 12; // data length (4), signature (8)
constexpr size_t kAfcpHeader = 12;          // signature (4), version (2), entry count (2), 4 reserved
constexpr size_t kAfcpEntry = 12;           // tag (4), length (4), offset (4)

bool IsAfcpSignature(const uint8_t* p) {
    return std::memcmp(p, "AXS!", 4) == 0 || std::memcmp(p, "AXS*", 4) == 0;
}

// The known trailer that ends at `end` and starts no earlier than `from`.
bool KnownTrailerEndingAt(TStream& stream, int64_t from, int64_t end, TJpegTrailer& found) {
    const int64_t room = end - from;
    uint8_t tail[12];
    if (room < 12 || !ReadAt(stream, end - 12, tail, sizeof tail)) return false;

    if (std::memcmp(tail + 4, kPhotoMechanicSignature, 8) == 0) {
        const int64_t data = Read32(tail, false);
        if (data > room - static_cast<int64_t>(kPhotoMechanicFooter)) return false;
        found = {end - static_cast<int64_t>(kPhotoMechanicFooter) - data,
                 data + int64_t(kPhotoMechanicFooter), TJpegTrailerKind::PhotoMechanic};
        return true;
    }
    if (std::memcmp(tail + 8, kFotoStationSignature, 4) == 0) {
        const int64_t record = Read32(tail + 4, false);
        if (record < static_cast<int64_t>(kFotoStationFooter) || record > room) return false;
        found = {end - record, record, TJpegTrailerKind::FotoStation};
        return true;
    }
    if (IsAfcpSignature(tail)) {
        const bool little = tail[3] == '*';
        const int64_t smallest = kAfcpHeader + kAfcpEndRecord;
        // The header where the end record says; a file that was changed in front
        // of the trailer by a program that knew nothing of it has it right
        // after the image instead.
        for (const int64_t start : {int64_t(Read32(tail + 4, little)), from}) {
            uint8_t head[4];
            if (start < from || start > end - smallest || !ReadAt(stream, start, head, 4) ||
                std::memcmp(head, tail, 4) != 0)
                continue;
            found = {start, end - start, TJpegTrailerKind::Afcp};
            return true;
        }
    }
    return false;
}

// Known trailers told apart from the end: past this many, the rest counts as
// one unknown trailer (a file of a million tiny records is no photo's).
constexpr int kMostKnownTrailers = 4096;

} // namespace

namespace {

// One marker met on a walk: its code, and where it and its segment's length
// field (if it has a segment) lie.
struct TMarker {
    int code = -1;      // -1: none, the data ended
    int64_t at = 0;     // of its code byte
    int64_t length = 0; // of its segment, length field included; 0 for a marker without one
};

bool HasSegment(int code) {
    return code >= 0xC0 && code != 0xD8 && code != 0xD9 && !(code >= 0xD0 && code <= 0xD7) && code != 0xFF;
}

// The next marker at or after pos, passing over the data of a scan (its
// stuffed bytes included) and the fill bytes before the marker. A segment that
// runs past the end ends the walk.
TMarker NextMarker(TBlockCursor& c, int64_t pos) {
    const int64_t size = c.Size();
    while (pos < size) {
        pos = c.FindFF(pos);
        int64_t m = pos + 1;
        while (c.At(m) == 0xFF)
            ++m;
        const int code = c.At(m);
        if (code < 0) break;
        if (code == 0x00) { // a stuffed FF within a scan's data
            pos = m + 1;
            continue;
        }
        if (!HasSegment(code)) return {code, m, 0};
        const int hi = c.At(m + 1), lo = c.At(m + 2);
        const int length = hi << 8 | lo;
        if (hi < 0 || lo < 0 || length < 2 || length > size - (m + 1)) break;
        return {code, m, length};
    }
    return {};
}

} // namespace

int64_t JpegImageEnd(TStream& stream, int64_t start) {
    TBlockCursor c(stream);
    for (int64_t pos = start;;) {
        const TMarker m = NextMarker(c, pos);
        if (m.code < 0) return c.Size();
        if (m.code == 0xD9) return m.at + 1;
        pos = m.at + 1 + m.length;
    }
}

bool JpegHeightFromDnl(TStream& stream, int64_t soi, int64_t& heightField, uint16_t& height) {
    const int64_t keep = stream.Position();
    TBlockCursor c(stream);
    bool found = false;
    int64_t field = -1;
    for (int64_t pos = soi; !found;) {
        const TMarker m = NextMarker(c, pos);
        // The frame header: its height follows the length field and the precision byte.
        const bool frame =
            m.code >= 0xC0 && m.code <= 0xCF && m.code != 0xC4 && m.code != 0xC8 && m.code != 0xCC;
        if (m.code < 0 || m.code == 0xD9 || (frame && field >= 0)) break;
        if (frame) {
            if (m.length < 7 || c.At(m.at + 4) != 0 || c.At(m.at + 5) != 0) break;
            field = m.at + 4;
        } else if (m.code == 0xDC && field >= 0) {
            const int hi = c.At(m.at + 3), lo = c.At(m.at + 4);
            if (m.length < 4 || hi < 0 || lo < 0) break;
            height = static_cast<uint16_t>(hi << 8 | lo);
            found = height > 0;
            break;
        } else if (m.code == 0xDA && field < 0) {
            break; // a scan before any frame
        }
        pos = m.at + 1 + m.length;
    }
    stream.SetPosition(keep);
    if (found) heightField = field;
    return found;
}

std::vector<TJpegTrailer> JpegTrailers(TStream& stream, int64_t imageEnd) {
    const int64_t keep = stream.Position();
    std::vector<TJpegTrailer> found;
    int64_t end = stream.Size();
    TJpegTrailer t;
    for (int k = 0;
         k < kMostKnownTrailers && end > imageEnd && KnownTrailerEndingAt(stream, imageEnd, end, t); ++k) {
        if (!found.empty() && found.back().kind == t.kind && t.kind == TJpegTrailerKind::FotoStation) {
            found.back().offset = t.offset;
            found.back().length += t.length;
        } else {
            found.push_back(t);
        }
        end = t.offset;
    }
    if (end > imageEnd) found.push_back({imageEnd, end - imageEnd, TJpegTrailerKind::Other});
    std::reverse(found.begin(), found.end());
    stream.SetPosition(keep);
    return found;
}

bool ReadAfcpLayout(TStream& stream, const TJpegTrailer& trailer, TAfcpLayout& layout) {
    layout = {};
    const int64_t keep = stream.Position();
    uint8_t head[kAfcpHeader], end[kAfcpEndRecord];
    bool ok = trailer.kind == TJpegTrailerKind::Afcp &&
              trailer.length >= static_cast<int64_t>(kAfcpHeader + kAfcpEndRecord) &&
              ReadAt(stream, trailer.offset, head, sizeof head) &&
              ReadAt(stream, trailer.offset + trailer.length - int64_t(kAfcpEndRecord), end, sizeof end);
    if (ok) {
        layout.littleEndian = end[3] == '*';
        layout.recordedStart = Read32(end + 4, layout.littleEndian);
        const int64_t count = Read16(head + 6, layout.littleEndian);
        ok = count <= (trailer.length - int64_t(kAfcpHeader + kAfcpEndRecord)) / int64_t(kAfcpEntry);
        layout.directoryEnd = int64_t(kAfcpHeader) + count * int64_t(kAfcpEntry);
    }
    stream.SetPosition(keep);
    if (!ok) layout = {};
    return ok;
}

void MoveAfcpOffsets(const TAfcpLayout& layout, uint32_t delta, uint8_t* directory, uint8_t* endRecord) {
    const auto move = [&](uint8_t* p) {
        const uint32_t v = Read32(p, layout.littleEndian) + delta;
        for (int k = 0; k < 4; ++k)
            p[k] = uint8_t(v >> (layout.littleEndian ? 8 * k : 24 - 8 * k));
    };
    if (directory)
        for (int64_t at = int64_t(kAfcpHeader) + 8; at < layout.directoryEnd; at += int64_t(kAfcpEntry))
            move(directory + at);
    if (endRecord) move(endRecord + 4);
}

namespace {

// The bytes of an AFCP trailer that hold offsets, with every offset made one
// from the trailer's recorded start.
bool AfcpOffsetBytes(TStream& stream, const TJpegTrailer& trailer, const TAfcpLayout& layout,
                     std::vector<uint8_t>& directory, uint8_t (&endRecord)[kAfcpEndRecord]) {
    directory.resize(static_cast<size_t>(layout.directoryEnd));
    if (!ReadAt(stream, trailer.offset, directory.data(), directory.size()) ||
        !ReadAt(stream, trailer.offset + trailer.length - int64_t(kAfcpEndRecord), endRecord, kAfcpEndRecord))
        return false;
    MoveAfcpOffsets(layout, uint32_t(0) - layout.recordedStart, directory.data(), endRecord);
    return true;
}

} // namespace

bool SameAfcpTrailer(TStream& a, const TJpegTrailer& ta, TStream& b, const TJpegTrailer& tb) {
    TAfcpLayout la, lb;
    if (ta.length != tb.length || !ReadAfcpLayout(a, ta, la) || !ReadAfcpLayout(b, tb, lb) ||
        la.littleEndian != lb.littleEndian || la.directoryEnd != lb.directoryEnd)
        return false;
    std::vector<uint8_t> da, db;
    uint8_t ea[kAfcpEndRecord], eb[kAfcpEndRecord];
    if (!AfcpOffsetBytes(a, ta, la, da, ea) || !AfcpOffsetBytes(b, tb, lb, db, eb) || da != db ||
        std::memcmp(ea, eb, kAfcpEndRecord) != 0)
        return false;
    // What lies between the directory and the end record: the parts themselves.
    std::vector<uint8_t> x(kBlock), y(kBlock);
    int64_t at = la.directoryEnd;
    const int64_t stop = ta.length - int64_t(kAfcpEndRecord);
    while (at < stop) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(stop - at, int64_t(kBlock)));
        if (!ReadAt(a, ta.offset + at, x.data(), n) || !ReadAt(b, tb.offset + at, y.data(), n) ||
            std::memcmp(x.data(), y.data(), n) != 0)
            return false;
        at += static_cast<int64_t>(n);
    }
    return true;
}
