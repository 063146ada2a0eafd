#include "metadata/exifwrite.h"

#include "metadata/exifread.h"
#include "metadata/imageio.h"
#include "metadata/jpegcodec.h"
#include "platform/codepage.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <utility>

using namespace tiffwrite;

namespace {

constexpr int kThumbnailQuality = 80;

// The directories of a block, in the order they are laid out.
enum Dir { kIfd0 = 0, kExif = 1, kGps = 2, kInterop = 3, kIfd1 = 4, kDirCount = 5 };

uint64_t ValueSize(uint32_t count, uint16_t type) {
    return static_cast<uint64_t>(count) * static_cast<uint64_t>(TiffTypeSize(type));
}

// ---- What a record's fields give ------------------------------------------------

void WriteRationals(TIETIFFIFDWriter& ifd, TStream& data, int tag, const double* v, size_t n, bool& aborting) {
    if (std::all_of(v, v + n, [](double x) { return x == -1; })) return;
    ifd.WriteMultiRational(data, tag, std::vector<double>(v, v + n), aborting);
}

// Signed rationals (SRATIONAL, type 10) as the EXIF standard defines these tags.
void WriteSignedRational(TIETIFFIFDWriter& ifd, TStream& data, int tag, double value, bool& aborting,
                         const std::vector<int>* list) {
    if (list && std::find(list->begin(), list->end(), tag) == list->end()) return;
    int32_t num, den;
    DoubleToRational(value, num, den, kRationalTolerance);
    const int64_t pos = PadToEven(data, aborting);
    ifd.AddTag(static_cast<uint16_t>(tag), TIFF_SRATIONAL, 1, static_cast<uint32_t>(pos));
    WriteU32(data, static_cast<uint32_t>(num), aborting);
    WriteU32(data, static_cast<uint32_t>(den), aborting);
}

// PixelXDimension and PixelYDimension: SHORT, or LONG when the value needs it.
void WriteDimension(TIETIFFIFDWriter& ifd, int tag, int value, const std::vector<int>& list) {
    if (std::find(list.begin(), list.end(), tag) == list.end()) return;
    if (value >= 0 && value <= 65535)
        ifd.WriteSingleShort(tag, static_cast<uint16_t>(value));
    else
        ifd.WriteSingleLong(tag, value);
}

uint16_t Short(int v) {
    return static_cast<uint16_t>(v);
}

// IFD0 of a record without EXIF data, and IFD1 of a new thumbnail.
void WritePlainTags(TIETIFFIFDWriter& ifd, TStream& data, const TIOParams& params, bool& aborting) {
    ifd.WriteString(data, 270, params.TIFF_ImageDescription(), aborting);
    ifd.WriteSingleRational(data, 282, params.DpiX(), aborting);
    ifd.WriteSingleRational(data, 283, params.DpiY(), aborting);
    ifd.WriteSingleShort(296, 2);
}

// The makernote as the record's handler writes it: raw or re-serialised, as the
// MakerNote setting says; empty for none.
std::vector<uint8_t> MakerNoteBytes(const TIETagsHandler& handler, bool littleEndian) {
    const TIEEXIFMakerNotesHandling handling = EXIFMakerNotesHandling();
    const size_t decoded = handler.Data().Bytes().size();
    // A block whose offsets count from inside itself goes back as read: the
    // re-serialised copy would lose what no entry's data holds (Nikon's preview
    // directory and image) and the layouts the handler does not decode.
    const bool raw = handling == iemhDecodeAndSaveRaw || (decoded < 12 && handling == iemhDecodeOrMaintainRaw) ||
                     (handling != iemhDiscard && handler.MovesUnchanged());
    if (raw && handler.UnparsedData() && handler.UnparsedDataLength() > 0)
        return std::vector<uint8_t>(handler.UnparsedData(), handler.UnparsedData() + handler.UnparsedDataLength());
    if (decoded <= 12) return {};
    TMemoryStream s;
    // A MakerNote too large to re-serialise is dropped rather than recorded as an
    // entry of count 0.
    if (handler.WriteToStream(s, 0, littleEndian) <= 0) return {};
    return s.Bytes();
}

bool SameMakerNote(const TIETagsHandler& a, const TIETagsHandler& b) {
    return a.Data().Bytes() == b.Data().Bytes() && a.UnparsedDataLength() == b.UnparsedDataLength() &&
           (a.UnparsedDataLength() == 0 ||
            std::memcmp(a.UnparsedData(), b.UnparsedData(), static_cast<size_t>(a.UnparsedDataLength())) == 0);
}

// The offset of the start-of-scan marker in a JPEG stream, found by walking its
// segments; -1 when there is none.
int64_t FindStartOfScan(const std::vector<uint8_t>& jpeg) {
    size_t i = 2;
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return -1;
    while (i + 4 <= jpeg.size()) {
        if (jpeg[i] != 0xFF) return -1;
        const uint8_t m = jpeg[i + 1];
        if (m == 0xFF) {
            ++i;
            continue;
        }
        if (m == 0xDA) return static_cast<int64_t>(i);
        if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || m == 0x01) {
            i += 2;
            continue;
        }
        const size_t len = (static_cast<size_t>(jpeg[i + 2]) << 8) | jpeg[i + 3];
        if (len < 2 || len > jpeg.size() - i - 2) return -1;
        i += 2 + len;
    }
    return -1;
}

// One entry as a record's fields give it: its value bytes little-endian (the
// UserComment's text in the block's byte order).
struct Generated {
    uint16_t type = 0;
    uint32_t count = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const Generated&) const = default;
};
using GeneratedDir = std::map<uint16_t, Generated>;

GeneratedDir Collect(const TIETIFFIFDWriter& ifd, const TMemoryStream& data) {
    GeneratedDir out;
    const std::vector<uint8_t>& d = data.Bytes();
    for (int i = 0; i < ifd.Count(); ++i) {
        const TTIFFTAG& t = ifd.GetTag(i);
        Generated g;
        g.type = t.DataType;
        g.count = static_cast<uint32_t>(t.DataNum);
        const uint64_t size = ValueSize(g.count, g.type);
        if (size <= 4) {
            for (uint64_t k = 0; k < size; ++k)
                g.bytes.push_back(static_cast<uint8_t>(t.DataPos >> (8 * k)));
        } else if (t.DataPos <= d.size() && size <= d.size() - t.DataPos) {
            g.bytes.assign(d.begin() + t.DataPos, d.begin() + static_cast<long>(t.DataPos + size));
        } else {
            continue;
        }
        out.emplace(t.IdTag, std::move(g)); // the first of a repeated tag counts
    }
    return out;
}

struct GeneratedBlock {
    GeneratedDir dirs[kInterop + 1];
};

GeneratedBlock Generate(const TIOParams& p, bool littleEndian) {
    GeneratedBlock out;
    bool aborting = false;
    auto collect = [&](Dir dir, auto write) {
        TIETIFFIFDWriter ifd;
        TMemoryStream data;
        write(ifd, data);
        out.dirs[dir] = Collect(ifd, data);
    };
    collect(kIfd0, [&](TIETIFFIFDWriter& w, TMemoryStream& d) { WriteExifTags(w, d, p, aborting); });
    collect(kExif, [&](TIETIFFIFDWriter& w, TMemoryStream& d) { WriteExifIfdTags(w, d, p, littleEndian, aborting); });
    if (!p.EXIF_GPSVersionID().empty())
        collect(kGps, [&](TIETIFFIFDWriter& w, TMemoryStream& d) { WriteGpsIfd(w, d, p, aborting); });
    collect(kInterop, [&](TIETIFFIFDWriter& w, TMemoryStream& d) { WriteInteropIfd(w, d, p, aborting); });
    return out;
}

// ---- The block as read -----------------------------------------------------------

// A stretch of the block: [first, end).
struct Span {
    int64_t first = 0;
    int64_t end = 0;
    bool Empty() const { return end <= first; }
    int64_t Size() const { return end - first; }
    bool Overlaps(const Span& o) const { return first < o.end && o.first < end; }
};

struct SourceEntry {
    uint16_t tag = 0, type = 0;
    uint32_t count = 0;
    uint32_t value = 0;             // the value field as a number (an offset for a long value)
    const uint8_t* bytes = nullptr; // the value's bytes in the block; null when they lie outside it
    size_t size = 0;
    const uint8_t* stored = nullptr; // the twelve bytes of the entry as stored

    // Where the value lies when it is not in the entry; empty when it is, or when
    // it lies outside the block.
    Span Value(const uint8_t* tiff) const {
        if (!bytes || size <= 4) return {};
        const int64_t at = bytes - tiff;
        return {at, at + static_cast<int64_t>(size)};
    }
};

struct SourceDir {
    bool present = false;             // read: its count lies inside the block
    int64_t at = -1;                  // where it lies
    uint32_t count = 0;               // the entries it holds as read (those inside the block)
    std::vector<SourceEntry> all;     // every entry, in the block's order
    std::vector<const SourceEntry*> entries; // the first entry of each tag, in the block's order
    uint32_t next = 0;

    const SourceEntry* Find(uint16_t tag) const {
        for (const SourceEntry* e : entries)
            if (e->tag == tag) return e;
        return nullptr;
    }
    // The count, the entries and the next-directory offset.
    Span Whole() const { return {at, at + 2 + 12 * static_cast<int64_t>(count) + 4}; }
};

struct Source {
    const uint8_t* tiff = nullptr;
    size_t length = 0;
    bool littleEndian = true;
    bool ok = false;
    SourceDir dirs[kDirCount];

    // A pointer or offset entry's first value.
    uint32_t Offset(const SourceEntry& e) const {
        if (e.type == TIFF_SHORT || e.type == TIFF_SSHORT) return e.size >= 2 ? TiffGet16(e.bytes, littleEndian) : 0;
        return e.value;
    }
};

// The offset a directory pointer entry of the block leads to; -1 for none.
int64_t PointerOffset(const SourceEntry& e, bool littleEndian) {
    int64_t offset = 0;
    if (!e.stored || TiffPointerValue(e.type, e.count, e.stored + 8, littleEndian, offset) != TiffPointer::Offset)
        return -1;
    return offset;
}

void ReadSourceDir(const Source& s, uint32_t at, SourceDir& d) {
    const size_t len = s.length;
    if (at < 8 || at > len - 2) return;
    const size_t count = TiffGet16(s.tiff + at, s.littleEndian);
    const size_t n = std::min(count, (len - at - 2) / 12);
    d.all.reserve(n);
    for (size_t k = 0; k < n; ++k) {
        const uint8_t* e = s.tiff + at + 2 + 12 * k;
        SourceEntry x;
        x.stored = e;
        x.tag = TiffGet16(e, s.littleEndian);
        x.type = TiffGet16(e + 2, s.littleEndian);
        x.count = TiffGet32(e + 4, s.littleEndian);
        x.value = TiffGet32(e + 8, s.littleEndian);
        const uint64_t size = ValueSize(x.count, x.type);
        if (TiffTypeSize(x.type) == 0) {
            x.bytes = nullptr;
        } else if (size <= 4) {
            x.bytes = e + 8;
            x.size = static_cast<size_t>(size);
        } else if (x.value <= len && size <= len - x.value) {
            x.bytes = s.tiff + x.value;
            x.size = static_cast<size_t>(size);
        }
        d.all.push_back(x);
    }
    std::set<uint16_t> seen;
    for (const SourceEntry& x : d.all)
        if (seen.insert(x.tag).second) d.entries.push_back(&x);
    d.present = true;
    d.at = at;
    d.count = static_cast<uint32_t>(n);
    const size_t nextAt = at + 2 + 12 * n;
    if (n == count && nextAt + 4 <= len) d.next = TiffGet32(s.tiff + nextAt, s.littleEndian);
}

// The directories the reader follows: a pointer of one value of an integer type.
constexpr struct {
    Dir parent;
    uint16_t tag;
    Dir child;
} kDirPointers[] = {{kIfd0, 34665, kExif}, {kIfd0, 34853, kGps}, {kExif, 40965, kInterop}};

Source ReadSource(const TIEExifSource& src) {
    Source s;
    if (!src.tiff || src.length < 8) return s;
    s.tiff = src.tiff;
    s.length = src.length;
    const uint8_t* h = src.tiff;
    if (h[0] == 'I' && h[1] == 'I')
        s.littleEndian = true;
    else if (h[0] == 'M' && h[1] == 'M')
        s.littleEndian = false;
    else
        return s;
    if (TiffGet16(h + 2, s.littleEndian) != 42) return s; // BigTIFF or no TIFF: never an EXIF block
    ReadSourceDir(s, TiffGet32(h + 4, s.littleEndian), s.dirs[kIfd0]);
    s.ok = s.dirs[kIfd0].present;
    std::set<int64_t> visited{s.dirs[kIfd0].at};
    for (const auto& p : kDirPointers) {
        const SourceEntry* e = s.dirs[p.parent].Find(p.tag);
        const int64_t offset = e ? PointerOffset(*e, s.littleEndian) : -1;
        // A directory read already (a loop) is not read twice.
        if (offset > 0 && offset <= UINT32_MAX && visited.insert(offset).second)
            ReadSourceDir(s, static_cast<uint32_t>(offset), s.dirs[p.child]);
    }
    if (s.dirs[kIfd0].next && visited.insert(s.dirs[kIfd0].next).second)
        ReadSourceDir(s, s.dirs[kIfd0].next, s.dirs[kIfd1]);
    return s;
}

// The stretches that IFD1's entries name as the thumbnail: the JPEG stream and
// the strips, as far as they lie in the block.
std::vector<Span> ThumbnailSpans(const Source& s) {
    std::vector<Span> spans;
    const SourceDir& d = s.dirs[kIfd1];
    const int64_t len = static_cast<int64_t>(s.length);
    auto add = [&](uint64_t offset, uint64_t n) {
        if (n == 0 || offset >= s.length) return;
        spans.push_back({static_cast<int64_t>(offset), static_cast<int64_t>(std::min<uint64_t>(offset + n, len))});
    };
    if (const SourceEntry* e = d.Find(513); e && e->bytes) {
        const SourceEntry* n = d.Find(514);
        add(s.Offset(*e), n && n->bytes ? s.Offset(*n) : 0);
    }
    // More strips than a thumbnail in 64 KB can have: not a thumbnail.
    constexpr uint32_t kMaxStrips = 1024;
    const SourceEntry* offsets = d.Find(273);
    const SourceEntry* counts = d.Find(279);
    if (offsets && offsets->bytes && counts && counts->bytes && offsets->count <= kMaxStrips) {
        const size_t ou = static_cast<size_t>(TiffTypeSize(offsets->type));
        const size_t cu = static_cast<size_t>(TiffTypeSize(counts->type));
        for (uint32_t k = 0; k < offsets->count && k < counts->count; ++k) {
            if ((ou != 2 && ou != 4) || (cu != 2 && cu != 4)) break;
            const uint32_t o = ou == 2 ? TiffGet16(offsets->bytes + 2 * k, s.littleEndian)
                                       : TiffGet32(offsets->bytes + 4 * k, s.littleEndian);
            const uint32_t n = cu == 2 ? TiffGet16(counts->bytes + 2 * k, s.littleEndian)
                                       : TiffGet32(counts->bytes + 4 * k, s.littleEndian);
            add(o, n);
        }
    }
    return spans;
}

const Generated* FindGenerated(const GeneratedDir& d, uint16_t tag) {
    const auto it = d.find(tag);
    return it == d.end() ? nullptr : &it->second;
}

// GPS entries that hold one value together: a reference and its number(s). The
// reader normalises a position (a zero longitude "W" reads as "E"), so a new
// position must bring its reference along, or the stored one would stand beside
// the new numbers.
constexpr std::pair<uint16_t, uint16_t> kGpsPairs[] = {{1, 2},   {3, 4},   {5, 6},   {12, 13}, {14, 15},
                                                       {16, 17}, {19, 20}, {21, 22}, {23, 24}, {25, 26}};

// The tags of a directory whose value the record changed: where the record's
// fields give another entry than they gave when the block was read.
std::set<uint16_t> ChangedTags(Dir dir, const GeneratedDir& now, const GeneratedDir& read) {
    std::set<uint16_t> changed;
    for (const auto& [tag, g] : now) {
        const Generated* r = FindGenerated(read, tag);
        if (!r || !(*r == g)) changed.insert(tag);
    }
    for (const auto& [tag, g] : read)
        if (!now.count(tag)) changed.insert(tag);
    if (dir == kGps)
        for (const auto& [a, c] : kGpsPairs)
            if (changed.count(a) || changed.count(c)) changed.insert({a, c});
    return changed;
}

// The tags the EXIF standard asks of an EXIF directory in a JPEG file, for a
// directory the photo did not have: what the JPEG itself says of its components,
// size and colour space (uncalibrated when it carries a colour profile), and the
// versions this block follows.
GeneratedDir NewExifDirTags(const TIOParams& p) {
    TIETIFFIFDWriter ifd;
    TMemoryStream data;
    bool aborting = false;
    const TIEMarkerList& markers = p.JPEG_MarkerList();
    bool icc = false;
    for (int i = 0; i < markers.Count(); ++i)
        icc = icc || (markers.MarkerType(i) == 0xE2 && markers.MarkerLength(i) >= 12 &&
                      std::memcmp(markers.MarkerData(i), "ICC_PROFILE", 11) == 0);
    ifd.WriteMiniText(data, 36864, TIFF_UNDEFINED, p.EXIF_ExifVersion().empty() ? "0230" : p.EXIF_ExifVersion(),
                      aborting);
    if (p.JPEG_ColorSpace() == ioJPEG_YCbCr)
        ifd.WriteMiniText(data, 37121, TIFF_UNDEFINED, std::string("\x01\x02\x03\x00", 4), aborting);
    else if (p.JPEG_ColorSpace() == ioJPEG_RGB)
        ifd.WriteMiniText(data, 37121, TIFF_UNDEFINED, std::string("\x04\x05\x06\x00", 4), aborting);
    else if (p.JPEG_ColorSpace() == ioJPEG_GRAYLEV)
        ifd.WriteMiniText(data, 37121, TIFF_UNDEFINED, std::string("\x01\x00\x00\x00", 4), aborting);
    ifd.WriteMiniText(data, 40960, TIFF_UNDEFINED, "0100", aborting);
    ifd.WriteSingleShort(40961, icc ? 0xFFFF : 1);
    const std::vector<int> dimensions = {40962, 40963};
    if (p.OriginalWidth() > 0 && p.OriginalHeight() > 0) {
        WriteDimension(ifd, 40962, p.OriginalWidth(), dimensions);
        WriteDimension(ifd, 40963, p.OriginalHeight(), dimensions);
    }
    return Collect(ifd, data);
}

// ---- A block read from a file, patched where it lies ---------------------------------
//
// Every byte of the block keeps its offset from the TIFF header, but those of the
// directories and values that the update changes. A changed value goes over its
// old place when it fits there; a directory that keeps or loses entries is
// written where it stood; what grows or is new goes into room that the update
// freed, or after the end of the block. Whatever an entry points at, counted from
// wherever its maker counts (a MakerNote's own offsets, a preview directory and
// its image, data beyond the MakerNote's bytes, a pointer this writer does not
// know), is still there, and a block the update does not change comes out as it
// went in.

// An entry of a directory being written.
struct PatchEntry {
    uint16_t tag = 0;
    const SourceEntry* stored = nullptr; // kept: its twelve bytes as stored
    uint16_t type = 0;                   // written anew: type, count and value in the block's byte order
    uint32_t count = 0;
    std::vector<uint8_t> bytes;
    Span replaces;                       // the place of the value it takes over
    int64_t valueAt = -1;                // where a value written anew that is not in the entry goes
    int child = -1;                      // a pointer to one of the directories written here
    bool makerNote = false;              // a MakerNote written anew: its offsets follow it
};

struct PatchDir {
    bool exists = false;
    bool touched = false; // its stored bytes no longer say what it holds
    int64_t at = -1;      // where it goes
    std::vector<PatchEntry> entries;
    std::optional<uint32_t> next; // a next-directory offset that changes

    int64_t Size() const { return 2 + 12 * static_cast<int64_t>(entries.size()) + 4; }
    PatchEntry* Find(uint16_t tag) {
        for (PatchEntry& e : entries)
            if (e.tag == tag) return &e;
        return nullptr;
    }
    // A new entry before the first larger tag, so that a sorted directory stays
    // sorted and an unsorted one keeps its order.
    void Insert(PatchEntry e) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const PatchEntry& x) { return x.tag > e.tag; });
        entries.insert(it, std::move(e));
        touched = true;
    }
};

PatchEntry NewEntry(uint16_t tag, const Generated& g, bool littleEndian) {
    PatchEntry e;
    e.tag = tag;
    e.type = g.type;
    e.count = g.count;
    e.bytes = g.bytes;
    if (!littleEndian) TiffSwapValues(e.bytes.data(), e.bytes.size(), e.type);
    return e;
}

// Stretches of the block that do not overlap, by where they start.
class SpanSet {
public:
    // Adds a stretch, joining it with those it overlaps or touches.
    void Add(Span span) {
        if (span.Empty()) return;
        auto it = fSpans.upper_bound(span.first);
        if (it != fSpans.begin() && std::prev(it)->second >= span.first) --it;
        while (it != fSpans.end() && it->first <= span.end) {
            span.first = std::min(span.first, it->first);
            span.end = std::max(span.end, it->second);
            it = fSpans.erase(it);
        }
        fSpans.emplace(span.first, span.end);
    }
    bool Overlaps(Span span) const {
        if (span.Empty()) return false;
        auto it = fSpans.upper_bound(span.first);
        if (it != fSpans.begin() && std::prev(it)->second > span.first) return true;
        return it != fSpans.end() && it->first < span.end;
    }
    // Takes size bytes at an even offset out of the first stretch that holds them;
    // -1 when none does.
    int64_t Take(int64_t size) {
        for (auto it = fSpans.begin(); it != fSpans.end(); ++it) {
            const Span s{it->first, it->second};
            const int64_t at = s.first + (s.first & 1);
            if (at + size > s.end) continue;
            fSpans.erase(it);
            if (at > s.first) fSpans.emplace(s.first, at); // the odd byte stays free
            if (at + size < s.end) fSpans.emplace(at + size, s.end);
            return at;
        }
        return -1;
    }

private:
    std::map<int64_t, int64_t> fSpans;
};

// The block's bytes while they are patched: what must stay where it is, and the
// room that the update freed.
class Patch {
public:
    explicit Patch(const Source& s) : fBytes(s.tiff, s.tiff + s.length) { Pin({0, 8}); }

    // Bytes that something kept points at: never freed.
    void Pin(Span span) { fPinned.Add(span); }
    bool Pinned(Span span) const { return fPinned.Overlaps(span); }
    // A stretch that only what the update replaces pointed at: its old bytes go
    // (a replaced position or note is not left behind in the file), and it may
    // take what is new. Nothing that anything kept points at is freed.
    void Release(Span span) {
        span.end = std::min<int64_t>(span.end, static_cast<int64_t>(fBytes.size()));
        if (span.Empty() || span.first < 8 || Pinned(span)) return;
        std::fill(fBytes.begin() + span.first, fBytes.begin() + span.end, 0);
        fFree.Add(span);
    }
    // Zero bytes that end the block beyond everything it holds (some cameras pad
    // the segment to its largest size): room for what is new, before the block
    // would have to grow.
    void FreePadding(int64_t end) {
        const int64_t size = static_cast<int64_t>(fBytes.size());
        int64_t first = size;
        while (first > end && fBytes[static_cast<size_t>(first - 1)] == 0)
            --first;
        if (!Pinned({first, size})) fFree.Add({first, size});
    }
    // Room for size bytes at an even offset: the first freed stretch that holds
    // it, else after the end of the block.
    int64_t Allocate(int64_t size) {
        int64_t at = fFree.Take(size);
        if (at < 0) {
            at = static_cast<int64_t>(fBytes.size());
            at += at & 1;
            fBytes.resize(static_cast<size_t>(at + size), 0);
        }
        Pin({at, at + size});
        return at;
    }
    uint8_t* At(int64_t offset) { return fBytes.data() + offset; }
    std::vector<uint8_t> Take() { return std::move(fBytes); }

private:
    std::vector<uint8_t> fBytes;
    SpanSet fPinned;
    SpanSet fFree;
};

// IFD1 for a thumbnail the record holds anew, encoded as JPEG: its entries (the
// JPEG's place to be filled in) and the JPEG; nothing when it cannot be encoded.
struct NewThumbnail {
    GeneratedDir entries;
    std::vector<uint8_t> jpeg;
};
std::optional<NewThumbnail> EncodeThumbnail(const TIOParams& params, const TIEBitmap& upright);

std::vector<uint8_t> PatchBlock(const Source& s, const TIOParams& params, const TIOParams& read,
                                const GeneratedBlock& now, const GeneratedBlock& before) {
    const bool le = s.littleEndian;
    Patch patch(s);
    PatchDir dirs[kInterop + 1];
    std::vector<Span> dropped; // values of entries that go

    // What each directory will hold: its entries in their stored order, a
    // changed tag taking the record's value in its first entry (its repeats go),
    // a tag new to the directory going in before the first larger one.
    for (Dir d : {kIfd0, kExif, kGps, kInterop}) {
        const SourceDir& from = s.dirs[d];
        PatchDir& to = dirs[d];
        const std::set<uint16_t> changed = ChangedTags(d, now.dirs[d], before.dirs[d]);
        std::set<uint16_t> seen;
        to.exists = from.present;
        for (const SourceEntry& e : from.all) {
            const bool first = seen.insert(e.tag).second;
            const Generated* g = FindGenerated(now.dirs[d], e.tag);
            if (!changed.count(e.tag)) {
                PatchEntry kept;
                kept.tag = e.tag;
                kept.stored = &e;
                to.entries.push_back(std::move(kept));
            } else if (first && g) {
                PatchEntry p = NewEntry(e.tag, *g, le);
                p.replaces = e.Value(s.tiff);
                to.entries.push_back(std::move(p));
                to.touched = true;
            } else {
                dropped.push_back(e.Value(s.tiff));
                to.touched = true;
            }
        }
        for (const auto& [tag, g] : now.dirs[d])
            if (changed.count(tag) && !seen.count(tag)) to.Insert(NewEntry(tag, g, le));
    }

    // A directory the block did not have: the tag that names its version, and for
    // the EXIF directory what the standard asks of one.
    auto require = [&](Dir d, const GeneratedDir& tags) {
        for (const auto& [tag, g] : tags)
            if (!dirs[d].Find(tag)) dirs[d].Insert(NewEntry(tag, g, le));
    };
    if (!dirs[kGps].exists && !dirs[kGps].entries.empty()) {
        dirs[kGps].exists = true;
        if (const Generated* g = FindGenerated(now.dirs[kGps], 0)) require(kGps, {{0, *g}});
    }
    if (!dirs[kInterop].exists && !dirs[kInterop].entries.empty()) dirs[kInterop].exists = true;
    if (!dirs[kExif].exists && (!dirs[kExif].entries.empty() || dirs[kInterop].exists)) {
        dirs[kExif].exists = true;
        require(kExif, NewExifDirTags(params));
    }

    // The MakerNote, when the record holds another than it read: written anew
    // after the end of the block (its offsets follow it there).
    if (!SameMakerNote(params.EXIF_MakerNote(), read.EXIF_MakerNote())) {
        std::vector<uint8_t> newNote = MakerNoteBytes(params.EXIF_MakerNote(), le);
        PatchEntry* e = dirs[kExif].Find(37500);
        if (e && e->stored) {
            dropped.push_back(e->stored->Value(s.tiff));
            auto& list = dirs[kExif].entries;
            list.erase(list.begin() + (e - list.data()));
            dirs[kExif].touched = true;
        }
        if (!newNote.empty()) {
            dirs[kExif].exists = true;
            PatchEntry p;
            p.tag = 37500;
            p.type = TIFF_UNDEFINED;
            p.count = static_cast<uint32_t>(newNote.size());
            p.bytes = std::move(newNote);
            p.makerNote = true;
            dirs[kExif].Insert(std::move(p));
        }
    }

    // The pointers to the directories: a stored one that leads to the directory
    // stays; one that leads elsewhere, or none at all, gives way to a new one.
    for (const auto& p : kDirPointers) {
        if (!dirs[p.child].exists) continue;
        PatchEntry* e = dirs[p.parent].Find(p.tag);
        const SourceDir& child = s.dirs[p.child];
        if (e && e->stored && child.present && PointerOffset(*e->stored, le) == child.at) {
            e->child = p.child;
            continue;
        }
        PatchEntry pointer;
        pointer.tag = p.tag;
        pointer.type = TIFF_LONG;
        pointer.count = 1;
        pointer.child = p.child;
        if (e) {
            if (e->stored) dropped.push_back(e->stored->Value(s.tiff));
            *e = std::move(pointer);
            dirs[p.parent].touched = true;
        } else {
            dirs[p.parent].Insert(std::move(pointer));
        }
    }

    // The thumbnail: kept as stored, or a new one in a new IFD1 that continues
    // the chain where the old IFD1 did.
    const bool keepThumbnail = params.EXIF_ThumbnailAsRead();
    std::optional<NewThumbnail> thumbnail;
    if (!keepThumbnail) {
        if (const TIEBitmap* bitmap = params.EXIF_Bitmap(); bitmap && !bitmap->IsEmpty())
            thumbnail = EncodeThumbnail(params, *bitmap);
        if (s.dirs[kIfd1].present || thumbnail) dirs[kIfd0].touched = true;
    }

    // What everything kept points at stays: the values of kept entries, the
    // directories and values a kept MakerNote leads to, the thumbnail.
    for (Dir d : {kIfd0, kExif, kGps, kInterop})
        for (const PatchEntry& e : dirs[d].entries)
            if (e.stored) patch.Pin(e.stored->Value(s.tiff));
    if (const PatchEntry* note = dirs[kExif].Find(37500); note && note->stored) {
        const int64_t at = note->stored->Value(s.tiff).first;
        int64_t first, end;
        if (note->stored->size > 4 && read.EXIF_MakerNote().ReferencedSpan(s.tiff, s.length, at, first, end))
            patch.Pin({first, end});
    }
    if (keepThumbnail || !s.dirs[kIfd1].present) {
        if (s.dirs[kIfd1].present) patch.Pin(s.dirs[kIfd1].Whole());
        for (const SourceEntry& e : s.dirs[kIfd1].all)
            patch.Pin(e.Value(s.tiff));
        for (const Span& t : ThumbnailSpans(s))
            patch.Pin(t);
    }
    // A directory stays where it is unless it grows, or unless writing it there
    // would write over what something else keeps (a directory some camera placed
    // inside a value, or one that a damaged pointer finds inside another).
    bool stays[kInterop + 1] = {};
    for (Dir d : {kIfd0, kExif, kGps, kInterop}) {
        const SourceDir& from = s.dirs[d];
        if (!from.present || !dirs[d].exists) continue;
        const Span place{from.at, from.at + dirs[d].Size()};
        bool apart = true;
        for (const SourceDir& other : s.dirs)
            apart = apart && (&other == &from || !other.present || !other.Whole().Overlaps(from.Whole()));
        stays[d] = !dirs[d].touched || (dirs[d].entries.size() <= from.count && apart &&
                                         from.Whole().end <= static_cast<int64_t>(s.length) && !patch.Pinned(place));
    }
    for (Dir d : {kIfd0, kExif, kGps, kInterop})
        if (stays[d]) patch.Pin({s.dirs[d].at, s.dirs[d].at + (dirs[d].touched ? dirs[d].Size() : s.dirs[d].Whole().Size())});

    // The end of everything the block holds, as far as its directories tell.
    int64_t end = 8;
    for (const SourceDir& d : s.dirs) {
        if (!d.present) continue;
        end = std::max(end, d.Whole().end);
        for (const SourceEntry& e : d.all)
            end = std::max(end, e.Value(s.tiff).end);
    }
    for (const Span& t : ThumbnailSpans(s))
        end = std::max(end, t.end);
    if (const PatchEntry* note = dirs[kExif].Find(37500); note && note->stored) {
        int64_t first, last;
        if (note->stored->size > 4 &&
            read.EXIF_MakerNote().ReferencedSpan(s.tiff, s.length, note->stored->Value(s.tiff).first, first, last))
            end = std::max(end, last);
    }
    patch.FreePadding(end);

    // Room the update frees: replaced values that the new one does not fill,
    // values that go, directories that grow out of their place, the old
    // thumbnail.
    for (Dir d : {kIfd0, kExif, kGps, kInterop}) {
        for (PatchEntry& e : dirs[d].entries) {
            if (e.stored || e.replaces.Empty()) continue;
            const int64_t size = static_cast<int64_t>(e.bytes.size());
            if (size > 4 && size <= e.replaces.Size() && !patch.Pinned(e.replaces)) {
                e.valueAt = e.replaces.first;
                patch.Pin({e.valueAt, e.valueAt + size});
                patch.Release({e.valueAt + size, e.replaces.end});
            } else {
                patch.Release(e.replaces);
            }
        }
    }
    for (const Span& v : dropped)
        patch.Release(v);
    for (Dir d : {kIfd0, kExif, kGps, kInterop}) {
        const SourceDir& from = s.dirs[d];
        if (!from.present || !dirs[d].touched) continue;
        if (stays[d])
            patch.Release({from.at + dirs[d].Size(), from.Whole().end});
        else
            patch.Release(from.Whole());
    }
    if (!keepThumbnail && s.dirs[kIfd1].present) {
        patch.Release(s.dirs[kIfd1].Whole());
        for (const SourceEntry& e : s.dirs[kIfd1].all)
            patch.Release(e.Value(s.tiff));
        for (const Span& t : ThumbnailSpans(s))
            patch.Release(t);
    }

    // Places for what is new, the deepest directory first.
    for (Dir d : {kInterop, kExif, kGps, kIfd0}) {
        PatchDir& dir = dirs[d];
        if (!dir.exists) continue;
        dir.at = stays[d] ? s.dirs[d].at : patch.Allocate(dir.Size());
        if (!stays[d]) dir.touched = true;
        for (PatchEntry& e : dir.entries) {
            const int64_t size = static_cast<int64_t>(e.bytes.size());
            if (!e.stored && e.child < 0 && size > 4 && e.valueAt < 0) e.valueAt = patch.Allocate(size);
        }
    }
    // A directory that moved changes the entry that points at it.
    for (const auto& p : kDirPointers)
        if (dirs[p.child].exists && dirs[p.child].at != s.dirs[p.child].at) dirs[p.parent].touched = true;
    int64_t thumbnailAt = -1, ifd1At = -1;
    if (thumbnail) {
        thumbnailAt = patch.Allocate(static_cast<int64_t>(thumbnail->jpeg.size()));
        ifd1At = patch.Allocate(2 + 12 * static_cast<int64_t>(thumbnail->entries.size() + 1) + 4);
    }

    // The bytes.
    for (Dir d : {kIfd0, kExif, kGps, kInterop}) {
        PatchDir& dir = dirs[d];
        if (!dir.exists || !dir.touched) continue;
        uint8_t* w = patch.At(dir.at);
        TiffPut16(w, static_cast<uint16_t>(dir.entries.size()), le);
        w += 2;
        for (PatchEntry& e : dir.entries) {
            const bool moved = e.child >= 0 && dirs[e.child].at != s.dirs[e.child].at;
            if (e.stored && !moved) {
                std::memcpy(w, e.stored->stored, 12);
            } else {
                TiffPut16(w, e.tag, le);
                TiffPut16(w + 2, e.type, le);
                TiffPut32(w + 4, e.count, le);
                std::memset(w + 8, 0, 4);
                if (e.child >= 0) {
                    // A directory that moved: a pointer of one LONG, whatever the stored one was.
                    TiffPut16(w + 2, TIFF_LONG, le);
                    TiffPut32(w + 4, 1, le);
                    TiffPut32(w + 8, static_cast<uint32_t>(dirs[e.child].at), le);
                } else if (e.makerNote) {
                    TMemoryStream note(e.bytes);
                    // Its offsets count from the start of the block: they follow it there.
                    TIETagsHandlerRelocator(&note, 0, e.valueAt, le).Relocate();
                    const std::vector<uint8_t>& bytes = note.Bytes();
                    std::memcpy(patch.At(e.valueAt), bytes.data(), std::min(bytes.size(), e.bytes.size()));
                    TiffPut32(w + 8, static_cast<uint32_t>(e.valueAt), le);
                } else if (e.valueAt >= 0) {
                    std::memcpy(patch.At(e.valueAt), e.bytes.data(), e.bytes.size());
                    TiffPut32(w + 8, static_cast<uint32_t>(e.valueAt), le);
                } else {
                    std::memcpy(w + 8, e.bytes.data(), std::min<size_t>(e.bytes.size(), 4));
                }
            }
            w += 12;
        }
        uint32_t next = s.dirs[d].next;
        if (d == kIfd0 && !keepThumbnail && (s.dirs[kIfd1].present || thumbnail))
            next = thumbnail ? static_cast<uint32_t>(ifd1At) : s.dirs[kIfd1].next;
        TiffPut32(w, next, le);
    }
    if (thumbnail) {
        std::memcpy(patch.At(thumbnailAt), thumbnail->jpeg.data(), thumbnail->jpeg.size());
        GeneratedDir entries = thumbnail->entries;
        Generated offset{TIFF_LONG, 1, {}};
        for (int k = 0; k < 4; ++k)
            offset.bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(thumbnailAt) >> (8 * k)));
        entries[513] = offset;
        uint8_t* w = patch.At(ifd1At);
        TiffPut16(w, static_cast<uint16_t>(entries.size()), le);
        w += 2;
        for (const auto& [tag, g] : entries) {
            const PatchEntry e = NewEntry(tag, g, le);
            TiffPut16(w, tag, le);
            TiffPut16(w + 2, e.type, le);
            TiffPut32(w + 4, e.count, le);
            std::memset(w + 8, 0, 4);
            std::memcpy(w + 8, e.bytes.data(), std::min<size_t>(e.bytes.size(), 4));
            w += 12;
        }
        TiffPut32(w, s.dirs[kIfd1].next, le);
    }
    if (dirs[kIfd0].at != s.dirs[kIfd0].at) TiffPut32(patch.At(4), static_cast<uint32_t>(dirs[kIfd0].at), le);
    return patch.Take();
}

// ---- A block laid out anew ----------------------------------------------------------

// A run of bytes of the new block: a directory, a value, the thumbnail, the
// MakerNote.
struct Piece {
    int64_t size = 0;
    int64_t at = -1;
    std::vector<uint8_t> bytes;
    bool makerNote = false; // its offsets follow it
};

// An entry of the new block. Its value is its bytes (in the block's byte order),
// or lies in a piece, or is the list of the offsets of pieces.
struct OutEntry {
    uint16_t tag = 0, type = 0;
    uint32_t count = 0;
    std::vector<uint8_t> bytes;
    int dataPiece = -1;
    std::vector<int> offsets;
};

struct Block {
    bool littleEndian = true;
    std::vector<Piece> pieces;
    std::vector<OutEntry> dirs[kDirCount];

    int AddPiece(Piece p) {
        pieces.push_back(std::move(p));
        return static_cast<int>(pieces.size()) - 1;
    }
    void Add(Dir dir, OutEntry e) {
        auto& d = dirs[dir];
        auto it = std::lower_bound(d.begin(), d.end(), e.tag,
                                   [](const OutEntry& x, uint16_t tag) { return x.tag < tag; });
        if (it != d.end() && it->tag == e.tag)
            *it = std::move(e);
        else
            d.insert(it, std::move(e));
    }
    bool Has(Dir dir, uint16_t tag) const {
        return std::any_of(dirs[dir].begin(), dirs[dir].end(), [tag](const OutEntry& e) { return e.tag == tag; });
    }
};

OutEntry FromGenerated(uint16_t tag, const Generated& g, bool littleEndian) {
    OutEntry o{tag, g.type, g.count, g.bytes, -1, {}};
    if (!littleEndian) TiffSwapValues(o.bytes.data(), o.bytes.size(), o.type);
    return o;
}

void AddAll(Block& b, Dir dir, const GeneratedDir& tags) {
    for (const auto& [tag, g] : tags)
        if (!b.Has(dir, tag)) b.Add(dir, FromGenerated(tag, g, b.littleEndian));
}

// The tags the EXIF standard asks of IFD0 in a JPEG file: the resolution its JFIF
// header states, in the same unit (72 per inch without one), and chroma samples
// centred as JFIF places them.
GeneratedDir NewIfd0Tags(const TIOParams& p) {
    TIETIFFIFDWriter ifd;
    TMemoryStream data;
    bool aborting = false;
    const int unit = p.JPEG_DensityUnit();
    const bool stated = unit >= 0 && unit <= 2 && p.JPEG_XDensity() > 0 && p.JPEG_YDensity() > 0;
    ifd.WriteSingleRational(data, 282, stated ? p.JPEG_XDensity() : 72, aborting);
    ifd.WriteSingleRational(data, 283, stated ? p.JPEG_YDensity() : 72, aborting);
    ifd.WriteSingleShort(296, static_cast<uint16_t>(stated ? unit + 1 : 2));
    ifd.WriteSingleShort(531, 1);
    return Collect(ifd, data);
}

std::optional<NewThumbnail> EncodeThumbnail(const TIOParams& params, const TIEBitmap& upright) {
    // The record holds the thumbnail turned upright; the file keeps it as the
    // camera stored it, turned by the orientation tag like the main image.
    TIEBitmap stored(upright);
    const int orientation = params.TIFF_Orientation();
    if (orientation >= 2 && orientation <= 8) {
        static constexpr int kInverse[9] = {1, 1, 2, 3, 4, 5, 8, 7, 6};
        IETurnByOrientation(stored, kInverse[orientation]);
    }
    NewThumbnail out;
    if (!IEJpegEncodeBitmap(stored, kThumbnailQuality, out.jpeg) || FindStartOfScan(out.jpeg) < 0)
        return std::nullopt;
    TIOParams scratch;
    TIETIFFIFDWriter ifd;
    TMemoryStream data;
    bool aborting = false;
    WritePlainTags(ifd, data, scratch, aborting);
    ifd.WriteSingleShort(259, 6);
    ifd.WriteSingleLong(514, static_cast<int32_t>(out.jpeg.size()));
    out.entries = Collect(ifd, data);
    return out;
}

// IFD1 for a thumbnail the record holds anew, described the way the EXIF standard
// describes a JPEG thumbnail.
void NewIfd1(Block& b, const TIOParams& params, const TIEBitmap& upright) {
    std::optional<NewThumbnail> t = EncodeThumbnail(params, upright);
    if (!t) return;
    for (const auto& [tag, g] : t->entries)
        b.Add(kIfd1, FromGenerated(tag, g, b.littleEndian));
    Piece p;
    p.size = static_cast<int64_t>(t->jpeg.size());
    p.bytes = std::move(t->jpeg);
    b.Add(kIfd1, OutEntry{513, TIFF_LONG, 1, {}, -1, {b.AddPiece(std::move(p))}});
}

// Room for size bytes at the first even position that no piece occupies.
int64_t Allocate(std::vector<std::pair<int64_t, int64_t>>& used, int64_t size) {
    int64_t pos = 0;
    auto it = used.begin();
    for (; it != used.end(); ++it) {
        if (pos + size <= it->first) break;
        pos = std::max(pos, it->second);
        pos += pos & 1;
    }
    used.insert(it, {pos, pos + size});
    return pos;
}

std::vector<uint8_t> Serialize(Block& b) {
    const bool le = b.littleEndian;
    // Out-of-line values and offset lists get pieces of their own.
    for (auto& dir : b.dirs) {
        for (OutEntry& e : dir) {
            if (e.dataPiece >= 0) continue;
            const size_t size = e.offsets.empty() ? e.bytes.size() : 4 * e.offsets.size();
            if (size <= 4) continue;
            Piece p;
            p.size = static_cast<int64_t>(size);
            p.bytes = std::move(e.bytes);
            e.bytes.clear();
            e.dataPiece = b.AddPiece(std::move(p));
        }
    }
    // A piece for each directory that has entries (IFD0 always: the header points
    // at it), then the pointers that lead to them, then the directories' sizes.
    int dirPiece[kDirCount];
    for (int d = 0; d < kDirCount; ++d)
        dirPiece[d] = d == kIfd0 || !b.dirs[d].empty() ? b.AddPiece(Piece{}) : -1;
    if (dirPiece[kInterop] >= 0 && dirPiece[kExif] < 0) dirPiece[kExif] = b.AddPiece(Piece{});
    for (const auto& p : kDirPointers)
        if (dirPiece[p.child] >= 0) b.Add(p.parent, OutEntry{p.tag, TIFF_LONG, 1, {}, -1, {dirPiece[p.child]}});
    for (int d = 0; d < kDirCount; ++d)
        if (dirPiece[d] >= 0)
            b.pieces[static_cast<size_t>(dirPiece[d])].size = 2 + 12 * static_cast<int64_t>(b.dirs[d].size()) + 4;

    // Placement: IFD0 and its values, the EXIF directory and its values, the
    // interoperability values and directory, the GPS directory and its values,
    // IFD1's values, the thumbnail and IFD1.
    std::vector<std::pair<int64_t, int64_t>> used{{0, 8}};
    auto place = [&](int piece) {
        if (piece < 0) return;
        Piece& p = b.pieces[static_cast<size_t>(piece)];
        if (p.at < 0) p.at = Allocate(used, p.size);
    };
    auto placeValues = [&](Dir d) {
        for (const OutEntry& e : b.dirs[d]) {
            place(e.dataPiece);
            if (d == kIfd1) continue; // the thumbnail follows the values
            for (int o : e.offsets)
                if (o != dirPiece[kExif] && o != dirPiece[kGps] && o != dirPiece[kInterop]) place(o);
        }
    };
    place(dirPiece[kIfd0]);
    placeValues(kIfd0);
    place(dirPiece[kExif]);
    placeValues(kExif);
    placeValues(kInterop);
    place(dirPiece[kInterop]);
    place(dirPiece[kGps]);
    placeValues(kGps);
    placeValues(kIfd1);
    for (const OutEntry& e : b.dirs[kIfd1])
        for (int o : e.offsets)
            place(o);
    place(dirPiece[kIfd1]);
    for (size_t i = 0; i < b.pieces.size(); ++i)
        place(static_cast<int>(i));

    int64_t total = 8;
    for (const Piece& p : b.pieces)
        total = std::max(total, p.at + p.size);
    std::vector<uint8_t> out(static_cast<size_t>(total), 0);

    for (Piece& p : b.pieces) {
        if (p.bytes.empty()) continue;
        if (p.makerNote) {
            // Its offsets count from the start of the block: they follow it there.
            TMemoryStream note(p.bytes);
            TIETagsHandlerRelocator(&note, 0, p.at, le).Relocate();
            p.bytes = note.Bytes();
        }
        std::memcpy(out.data() + p.at, p.bytes.data(), std::min(p.bytes.size(), static_cast<size_t>(p.size)));
    }
    out[0] = out[1] = le ? 'I' : 'M';
    TiffPut16(out.data() + 2, 42, le);
    TiffPut32(out.data() + 4, static_cast<uint32_t>(b.pieces[static_cast<size_t>(dirPiece[kIfd0])].at), le);
    for (int d = 0; d < kDirCount; ++d) {
        if (dirPiece[d] < 0) continue;
        uint8_t* w = out.data() + b.pieces[static_cast<size_t>(dirPiece[d])].at;
        TiffPut16(w, static_cast<uint16_t>(b.dirs[d].size()), le);
        w += 2;
        for (const OutEntry& e : b.dirs[d]) {
            TiffPut16(w, e.tag, le);
            TiffPut16(w + 2, e.type, le);
            TiffPut32(w + 4, e.count, le);
            if (!e.offsets.empty()) {
                uint8_t* values = e.dataPiece >= 0 ? out.data() + b.pieces[static_cast<size_t>(e.dataPiece)].at : w + 8;
                for (size_t k = 0; k < e.offsets.size(); ++k)
                    TiffPut32(values + 4 * k, static_cast<uint32_t>(b.pieces[static_cast<size_t>(e.offsets[k])].at), le);
                if (e.dataPiece >= 0)
                    TiffPut32(w + 8, static_cast<uint32_t>(b.pieces[static_cast<size_t>(e.dataPiece)].at), le);
            } else if (e.dataPiece >= 0) {
                TiffPut32(w + 8, static_cast<uint32_t>(b.pieces[static_cast<size_t>(e.dataPiece)].at), le);
            } else if (!e.bytes.empty()) {
                std::memcpy(w + 8, e.bytes.data(), std::min<size_t>(e.bytes.size(), 4));
            }
            w += 12;
        }
        const uint32_t next = d == kIfd0 && dirPiece[kIfd1] >= 0
                                  ? static_cast<uint32_t>(b.pieces[static_cast<size_t>(dirPiece[kIfd1])].at)
                                  : 0;
        TiffPut32(w, next, le);
    }
    return out;
}

// A block for a record that came from no block (or from one that cannot be read
// as one): the values set on the record, that is those its fields give otherwise
// than the fields read gave, and what the standard asks of each directory.
std::vector<uint8_t> NewBlock(const TIOParams& params, const TIOParams& read, const GeneratedBlock& now,
                              const GeneratedBlock& before) {
    Block b;
    for (Dir d : {kIfd0, kExif, kGps, kInterop}) {
        const std::set<uint16_t> changed = ChangedTags(d, now.dirs[d], before.dirs[d]);
        for (const auto& [tag, g] : now.dirs[d])
            if (changed.count(tag)) b.Add(d, FromGenerated(tag, g, true));
    }
    if (!SameMakerNote(params.EXIF_MakerNote(), read.EXIF_MakerNote()))
        if (std::vector<uint8_t> bytes = MakerNoteBytes(params.EXIF_MakerNote(), true); !bytes.empty()) {
            Piece p;
            p.size = static_cast<int64_t>(bytes.size());
            p.bytes = std::move(bytes);
            p.makerNote = true;
            const uint32_t count = static_cast<uint32_t>(p.size);
            b.Add(kExif, OutEntry{37500, TIFF_UNDEFINED, count, {}, b.AddPiece(std::move(p)), {}});
        }
    if (!b.dirs[kGps].empty())
        if (const Generated* g = FindGenerated(now.dirs[kGps], 0)) AddAll(b, kGps, {{0, *g}});
    // An EXIF block holds at least an EXIF directory with its version.
    if (!b.dirs[kExif].empty() || !b.dirs[kInterop].empty() || (b.dirs[kIfd0].empty() && b.dirs[kGps].empty()))
        AddAll(b, kExif, NewExifDirTags(params));
    AddAll(b, kIfd0, NewIfd0Tags(params));
    if (!params.EXIF_ThumbnailAsRead())
        if (const TIEBitmap* thumbnail = params.EXIF_Bitmap(); thumbnail && !thumbnail->IsEmpty())
            NewIfd1(b, params, *thumbnail);
    return Serialize(b);
}

} // namespace

// ---- The record's fields, directory by directory -------------------------------

void WriteExifTags(TIETIFFIFDWriter& ifd0, TStream& d0, const TIOParams& p, bool& aborting) {
    ifd0.WriteString(d0, 270, p.EXIF_ImageDescription(), aborting);
    if (p.EXIF_XResolution() != 0) ifd0.WriteSingleRational(d0, 282, p.EXIF_XResolution(), aborting);
    if (p.EXIF_YResolution() != 0) ifd0.WriteSingleRational(d0, 283, p.EXIF_YResolution(), aborting);
    ifd0.WriteSingleShort(274, Short(p.TIFF_Orientation()));
    // The record keeps a resolution in the unit the file gave it in.
    if (p.EXIF_XResolution() != 0 || p.EXIF_YResolution() != 0)
        ifd0.WriteSingleShort(296, p.EXIF_ResolutionUnit() == 3 ? 3 : 2);
    ifd0.WriteString(d0, 305, p.EXIF_Software(), aborting);
    if (p.EXIF_XPRating() >= 0) ifd0.WriteSingleShort(18246, Short(p.EXIF_XPRating()));
    ifd0.WriteWideString(d0, 40091, p.EXIF_XPTitle(), aborting);
    ifd0.WriteWideString(d0, 40092, p.EXIF_XPComment(), aborting);
    ifd0.WriteWideString(d0, 40093, p.EXIF_XPAuthor(), aborting);
    ifd0.WriteWideString(d0, 40094, p.EXIF_XPKeywords(), aborting);
    ifd0.WriteWideString(d0, 40095, p.EXIF_XPSubject(), aborting);
    ifd0.WriteString(d0, 315, p.EXIF_Artist(), aborting);
    ifd0.WriteString(d0, 271, p.EXIF_Make(), aborting);
    ifd0.WriteString(d0, 272, p.EXIF_Model(), aborting);
    ifd0.WriteString(d0, 306, p.EXIF_DateTime(), aborting);
    WriteRationals(ifd0, d0, 318, p.EXIF_WhitePoint().data(), 2, aborting);
    if (p.EXIF_YCbCrPositioning() != 0 && p.EXIF_YCbCrPositioning() != -1)
        ifd0.WriteSingleShort(531, Short(p.EXIF_YCbCrPositioning()));
    WriteRationals(ifd0, d0, 319, p.EXIF_PrimaryChromaticities().data(), 6, aborting);
    WriteRationals(ifd0, d0, 529, p.EXIF_YCbCrCoefficients().data(), 3, aborting);
    WriteRationals(ifd0, d0, 532, p.EXIF_ReferenceBlackWhite().data(), 6, aborting);
    ifd0.WriteString(d0, 33432, p.EXIF_Copyright(), aborting);
}

void WriteExifIfdTags(TIETIFFIFDWriter& ex, TStream& de, const TIOParams& p, bool littleEndian, bool& aborting) {
    const std::vector<int>& listed = p.EXIF_Tags();
    ex.WriteSingleRational(de, 33434, p.EXIF_ExposureTime(), aborting, &listed);
    ex.WriteSingleRational(de, 33437, p.EXIF_FNumber(), aborting, &listed);
    ex.WriteSingleShort(34850, Short(p.EXIF_ExposureProgram()), &listed);
    if (p.EXIF_ISOSpeedRatings(1) != 0)
        ex.WriteMultiShort(de, 34855, {Short(p.EXIF_ISOSpeedRatings(0)), Short(p.EXIF_ISOSpeedRatings(1))},
                           aborting);
    else if (p.EXIF_ISOSpeedRatings(0) != 0)
        ex.WriteSingleShort(34855, Short(p.EXIF_ISOSpeedRatings(0)));
    // Every EXIF directory holds a version; a record without one (a photo that had
    // no EXIF) gets the version of the standard this block follows.
    ex.WriteMiniText(de, 36864, TIFF_UNDEFINED, p.EXIF_ExifVersion().empty() ? "0230" : p.EXIF_ExifVersion(),
                     aborting);
    ex.WriteString(de, 36867, p.EXIF_DateTimeOriginal(), aborting);
    ex.WriteString(de, 36868, p.EXIF_DateTimeDigitized(), aborting);
    ex.WriteSingleRational(de, 37122, p.EXIF_CompressedBitsPerPixel(), aborting, &listed);
    WriteSignedRational(ex, de, 37377, p.EXIF_ShutterSpeedValue(), aborting, &listed);
    ex.WriteSingleRational(de, 37378, p.EXIF_ApertureValue(), aborting, &listed);
    WriteSignedRational(ex, de, 37379, p.EXIF_BrightnessValue(), aborting, &listed);
    WriteSignedRational(ex, de, 37380, p.EXIF_ExposureBiasValue(), aborting, &listed);
    ex.WriteSingleRational(de, 37381, p.EXIF_MaxApertureValue(), aborting, &listed);
    ex.WriteSingleRational(de, 37382, p.EXIF_SubjectDistance(), aborting, &listed);
    ex.WriteSingleShort(37383, Short(p.EXIF_MeteringMode()), &listed);
    ex.WriteSingleShort(37384, Short(p.EXIF_LightSource()), &listed);
    ex.WriteSingleShort(37385, Short(p.EXIF_Flash()), &listed);
    ex.WriteSingleRational(de, 37386, p.EXIF_FocalLength(), aborting, &listed);
    ex.WriteString(de, 37520, p.EXIF_SubsecTime(), aborting);
    ex.WriteString(de, 37521, p.EXIF_SubsecTimeOriginal(), aborting);
    ex.WriteString(de, 37522, p.EXIF_SubsecTimeDigitized(), aborting);
    if (!p.EXIF_FlashPixVersion().empty())
        ex.WriteMiniText(de, 40960, TIFF_UNDEFINED, p.EXIF_FlashPixVersion(), aborting);
    ex.WriteSingleShort(40961, Short(p.EXIF_ColorSpace()), &listed);
    WriteDimension(ex, 40962, p.EXIF_ExifImageWidth(), listed);
    WriteDimension(ex, 40963, p.EXIF_ExifImageHeight(), listed);
    ex.WriteString(de, 40964, p.EXIF_RelatedSoundFile(), aborting);
    ex.WriteSingleRational(de, 41486, p.EXIF_FocalPlaneXResolution(), aborting, &listed);
    ex.WriteSingleRational(de, 41487, p.EXIF_FocalPlaneYResolution(), aborting, &listed);
    ex.WriteSingleShort(41488, Short(p.EXIF_FocalPlaneResolutionUnit()), &listed);
    ex.WriteSingleRational(de, 41493, p.EXIF_ExposureIndex(), aborting, &listed);
    ex.WriteSingleShort(41495, Short(p.EXIF_SensingMethod()), &listed);
    ex.WriteSingleUndefined(41728, static_cast<uint32_t>(p.EXIF_FileSource()) & 0xFF, &listed);
    ex.WriteSingleUndefined(41729, static_cast<uint32_t>(p.EXIF_SceneType()) & 0xFF, &listed);
    if (p.EXIF_ExposureMode() != -1) ex.WriteSingleShort(41986, Short(p.EXIF_ExposureMode()));
    if (p.EXIF_WhiteBalance() != -1) ex.WriteSingleShort(41987, Short(p.EXIF_WhiteBalance()));
    if (p.EXIF_DigitalZoomRatio() != -1) ex.WriteSingleRational(de, 41988, p.EXIF_DigitalZoomRatio(), aborting);
    const std::pair<int, int> shorts[] = {{41989, p.EXIF_FocalLengthIn35mmFilm()},
                                          {41990, p.EXIF_SceneCaptureType()},
                                          {41991, p.EXIF_GainControl()},
                                          {41992, p.EXIF_Contrast()},
                                          {41993, p.EXIF_Saturation()},
                                          {41994, p.EXIF_Sharpness()},
                                          {41996, p.EXIF_SubjectDistanceRange()}};
    for (const auto& [tag, v] : shorts)
        if (v != -1) ex.WriteSingleShort(tag, Short(v));
    ex.WriteString(de, 42016, p.EXIF_ImageUniqueID(), aborting);
    ex.WriteString(de, 42032, p.EXIF_CameraOwnerName(), aborting);
    ex.WriteString(de, 42033, p.EXIF_BodySerialNumber(), aborting);
    ex.WriteString(de, 42035, p.EXIF_LensMake(), aborting);
    ex.WriteString(de, 42036, p.EXIF_LensModel(), aborting);
    ex.WriteString(de, 42037, p.EXIF_LensSerialNumber(), aborting);
    if (p.EXIF_Gamma() != -1) ex.WriteSingleRational(de, 42240, p.EXIF_Gamma(), aborting);
    {
        const auto& a = p.EXIF_SubjectArea();
        // A single value (non-standard, but found in photos) is kept too.
        int n = a[3] != -1 ? 4 : a[2] != -1 ? 3 : a[1] != -1 ? 2 : a[0] != -1 ? 1 : 0;
        if (n > 0) {
            std::vector<uint16_t> v;
            for (int i = 0; i < n; ++i)
                v.push_back(Short(a[static_cast<size_t>(i)]));
            ex.WriteMultiShort(de, 37396, v, aborting);
        }
    }
    if (p.EXIF_SubjectLocationX() != -1 && p.EXIF_SubjectLocationY() != -1)
        ex.WriteMultiShort(de, 41492, {Short(p.EXIF_SubjectLocationX()), Short(p.EXIF_SubjectLocationY())},
                           aborting);
    WriteUserCommentTag(ex, de, p.EXIF_UserCommentCode(), p.EXIF_UserComment(), littleEndian, aborting);
}

void WriteGpsIfd(TIETIFFIFDWriter& g, TStream& dg, const TIOParams& p, bool& aborting) {
    const auto ver = GpsVersionFromText(p.EXIF_GPSVersionID());
    g.WriteMiniByteString(0, std::string(ver.begin(), ver.end()));
    auto refAndTriple = [&](int refTag, const std::string& ref, double a, double b, double c) {
        if (ref.empty()) return;
        g.WriteMiniText(dg, refTag, TIFF_ASCII, ref, aborting);
        g.WriteMultiRational(dg, refTag + 1, {a, b, c}, aborting);
    };
    auto refAndValue = [&](int refTag, const std::string& ref, double v) {
        if (ref.empty()) return;
        g.WriteMiniText(dg, refTag, TIFF_ASCII, ref, aborting);
        g.WriteSingleRational(dg, refTag + 1, v, aborting);
    };
    refAndTriple(1, p.EXIF_GPSLatitudeRef(), p.EXIF_GPSLatitudeDegrees(), p.EXIF_GPSLatitudeMinutes(),
                 p.EXIF_GPSLatitudeSeconds());
    refAndTriple(3, p.EXIF_GPSLongitudeRef(), p.EXIF_GPSLongitudeDegrees(), p.EXIF_GPSLongitudeMinutes(),
                 p.EXIF_GPSLongitudeSeconds());
    // A record read from a photo without altitude holds the reference "0" and the
    // altitude 0; writing that would invent a sea-level altitude.
    if (!p.EXIF_GPSAltitudeRef().empty() && !(p.EXIF_GPSAltitudeRef() == "0" && p.EXIF_GPSAltitude() == 0)) {
        int ref = 0;
        try {
            ref = std::stoi(p.EXIF_GPSAltitudeRef());
        } catch (...) {
            ref = 0;
        }
        g.WriteSingleByte(5, static_cast<uint8_t>(ref));
        g.WriteSingleRational(dg, 6, p.EXIF_GPSAltitude(), aborting);
    }
    // Time stamp and precision only when the record holds them: the record cannot
    // tell 0 from absent, so a time of 00:00:00 is kept only beside a date stamp
    // (midnight), and a precision of 0 (never a real one) is not written.
    if (p.EXIF_GPSTimeStampHour() != 0 || p.EXIF_GPSTimeStampMinute() != 0 || p.EXIF_GPSTimeStampSecond() != 0 ||
        !p.EXIF_GPSDateStamp().empty())
        g.WriteMultiRational(
            dg, 7, {p.EXIF_GPSTimeStampHour(), p.EXIF_GPSTimeStampMinute(), p.EXIF_GPSTimeStampSecond()}, aborting);
    g.WriteString(dg, 8, p.EXIF_GPSSatellites(), aborting);
    if (!p.EXIF_GPSStatus().empty()) g.WriteMiniText(dg, 9, TIFF_ASCII, p.EXIF_GPSStatus(), aborting);
    if (!p.EXIF_GPSMeasureMode().empty()) g.WriteMiniText(dg, 10, TIFF_ASCII, p.EXIF_GPSMeasureMode(), aborting);
    if (p.EXIF_GPSDOP() != 0) g.WriteSingleRational(dg, 11, p.EXIF_GPSDOP(), aborting);
    refAndValue(12, p.EXIF_GPSSpeedRef(), p.EXIF_GPSSpeed());
    refAndValue(14, p.EXIF_GPSTrackRef(), p.EXIF_GPSTrack());
    refAndValue(16, p.EXIF_GPSImgDirectionRef(), p.EXIF_GPSImgDirection());
    g.WriteString(dg, 18, p.EXIF_GPSMapDatum(), aborting);
    refAndTriple(19, p.EXIF_GPSDestLatitudeRef(), p.EXIF_GPSDestLatitudeDegrees(), p.EXIF_GPSDestLatitudeMinutes(),
                 p.EXIF_GPSDestLatitudeSeconds());
    refAndTriple(21, p.EXIF_GPSDestLongitudeRef(), p.EXIF_GPSDestLongitudeDegrees(),
                 p.EXIF_GPSDestLongitudeMinutes(), p.EXIF_GPSDestLongitudeSeconds());
    refAndValue(23, p.EXIF_GPSDestBearingRef(), p.EXIF_GPSDestBearing());
    refAndValue(25, p.EXIF_GPSDestDistanceRef(), p.EXIF_GPSDestDistance());
    g.WriteString(dg, 29, p.EXIF_GPSDateStamp(), aborting);
}

void WriteInteropIfd(TIETIFFIFDWriter& ifd, TStream& data, const TIOParams& p, bool& aborting) {
    if (p.EXIF_InteropIndex().empty()) return;
    ifd.WriteString(data, 1, p.EXIF_InteropIndex(), aborting);
    if (!p.EXIF_InteropVersion().empty())
        ifd.WriteMiniText(data, 2, TIFF_UNDEFINED, p.EXIF_InteropVersion(), aborting);
}

void WriteUserCommentTag(TIETIFFIFDWriter& exifIfd, TStream& exifData, const std::string& code,
                         const std::u16string& comment, bool littleEndian, bool& aborting) {
    static const std::string kUnicode("UNICODE\0", 8);
    const std::string c = code.empty() ? kUnicode : code;
    if (comment.empty() || c.size() != 8) return;
    const int64_t pos = PadToEven(exifData, aborting);
    std::vector<uint8_t> bytes(c.begin(), c.end());
    if (c == kUnicode) {
        // UTF-16 in the byte order of the block, as readers take it.
        for (char16_t ch : comment) {
            const auto lo = static_cast<uint8_t>(ch), hi = static_cast<uint8_t>(ch >> 8);
            bytes.push_back(littleEndian ? lo : hi);
            bytes.push_back(littleEndian ? hi : lo);
        }
        bytes.push_back(0);
        bytes.push_back(0);
    } else {
        const std::string text = platform::WideToAnsi(comment);
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
    }
    WriteChecked(exifData, bytes.data(), bytes.size(), aborting);
    exifIfd.AddTag(37510, TIFF_UNDEFINED, static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(pos));
}

std::array<uint8_t, 4> GpsVersionFromText(const std::string& text) {
    std::array<uint8_t, 4> out{};
    size_t i = 0, start = 0;
    while (i < 4) {
        const size_t dot = text.find('.', start);
        const std::string piece = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        int v = 0;
        bool digits = !piece.empty();
        long long acc = 0;
        size_t k = 0;
        if (k < piece.size() && (piece[k] == '-' || piece[k] == '+')) ++k;
        if (k == piece.size()) digits = false;
        for (; digits && k < piece.size(); ++k) {
            if (piece[k] < '0' || piece[k] > '9') {
                digits = false;
                break;
            }
            acc = (acc * 10 + (piece[k] - '0')) % 256;
        }
        if (digits) v = static_cast<int>(piece[0] == '-' ? (256 - acc) % 256 : acc);
        out[i++] = static_cast<uint8_t>(v);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return out;
}

// ---- The whole block ---------------------------------------------------------------

std::vector<uint8_t> BuildExifBlock(const TIOParams& params) {
    if (!params.EXIF_HasEXIFData()) {
        // A plain image directory: the description and the resolution.
        Block b;
        TIETIFFIFDWriter ifd;
        TMemoryStream data;
        bool aborting = false;
        WritePlainTags(ifd, data, params, aborting);
        AddAll(b, kIfd0, Collect(ifd, data));
        if (const TIEBitmap* thumbnail = params.EXIF_Bitmap(); thumbnail && !thumbnail->IsEmpty())
            NewIfd1(b, params, *thumbnail);
        return Serialize(b);
    }

    // What the fields gave when they were read: the fields of the block the record
    // came from, or those of a new record for a record that came from no block.
    const TIEExifSource& from = params.EXIF_Source();
    const Source source = ReadSource(from);
    TIOParams read;
    if (!from.empty())
        ReadExifFields(from.tiff, from.length, read); // also a block the reader made little of
    else
        read.setEXIF_HasEXIFData(true);
    const bool littleEndian = source.ok ? source.littleEndian : true;
    const GeneratedBlock now = Generate(params, littleEndian);
    const GeneratedBlock before = Generate(read, littleEndian);
    if (source.ok) return PatchBlock(source, params, read, now, before);
    return NewBlock(params, read, now, before);
}
