#include "metadata/exifwrite.h"

#include "metadata/exifread.h"
#include "metadata/imageio.h"
#include "metadata/jpegcodec.h"
#include "platform/codepage.h"

#include <algorithm>
#include <cstring>
#include <map>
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

struct SourceEntry {
    uint16_t tag = 0, type = 0;
    uint32_t count = 0;
    uint32_t value = 0;            // the value field as a number (an offset for a long value)
    const uint8_t* bytes = nullptr; // the value's bytes in the block; null when they lie outside it
    size_t size = 0;
};

struct SourceDir {
    bool present = false;
    std::vector<SourceEntry> entries; // the first entry of each tag, in the block's order
    std::vector<SourceEntry> repeats; // later entries of a tag named before, in the block's order
    uint32_t next = 0;

    const SourceEntry* Find(uint16_t tag) const {
        for (const SourceEntry& e : entries)
            if (e.tag == tag) return &e;
        return nullptr;
    }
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
    if (!e.bytes || TiffPointerValue(e.type, e.count, e.bytes, littleEndian, offset) != TiffPointer::Offset)
        return -1;
    return offset;
}

void ReadSourceDir(const Source& s, uint32_t at, SourceDir& d) {
    const size_t len = s.length;
    if (at < 8 || at > len - 2) return;
    const size_t count = TiffGet16(s.tiff + at, s.littleEndian);
    const size_t n = std::min(count, (len - at - 2) / 12);
    std::set<uint16_t> seen;
    for (size_t k = 0; k < n; ++k) {
        const uint8_t* e = s.tiff + at + 2 + 12 * k;
        SourceEntry x;
        x.tag = TiffGet16(e, s.littleEndian);
        x.type = TiffGet16(e + 2, s.littleEndian);
        x.count = TiffGet32(e + 4, s.littleEndian);
        x.value = TiffGet32(e + 8, s.littleEndian);
        const bool repeat = !seen.insert(x.tag).second;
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
        (repeat ? d.repeats : d.entries).push_back(x);
    }
    d.present = n > 0;
    const size_t nextAt = at + 2 + 12 * n;
    if (n == count && nextAt + 4 <= len) d.next = TiffGet32(s.tiff + nextAt, s.littleEndian);
}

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
    if (TiffGet16(h + 2, s.littleEndian) == 43) return s; // BigTIFF: never an EXIF block
    s.ok = true;
    ReadSourceDir(s, TiffGet32(h + 4, s.littleEndian), s.dirs[kIfd0]);
    // The directories the reader follows: a pointer of one value of an integer type.
    auto sub = [&](Dir parent, uint16_t tag, Dir dir) {
        const SourceEntry* e = s.dirs[parent].Find(tag);
        const int64_t offset = e ? PointerOffset(*e, s.littleEndian) : -1;
        if (offset > 0 && offset <= UINT32_MAX) ReadSourceDir(s, static_cast<uint32_t>(offset), s.dirs[dir]);
    };
    sub(kIfd0, 34665, kExif);
    sub(kIfd0, 34853, kGps);
    sub(kExif, 40965, kInterop);
    if (s.dirs[kIfd0].next) ReadSourceDir(s, s.dirs[kIfd0].next, s.dirs[kIfd1]);
    return s;
}

// Entries that hold offsets into the block (or are rebuilt by the writer): their
// bytes, copied, would point at whatever lands there.
bool HoldsOffsets(uint16_t tag, uint16_t type) {
    if (type == TIFF_IFD || type == TIFF_IFD8) return true;
    switch (tag) {
    case 273:   // StripOffsets
    case 279:   // StripByteCounts
    case 288:   // FreeOffsets
    case 289:   // FreeByteCounts
    case 324:   // TileOffsets
    case 325:   // TileByteCounts
    case 330:   // SubIFDs
    case 513:   // JPEGInterchangeFormat
    case 514:   // JPEGInterchangeFormatLength
    case 34665: // ExifIFD
    case 34853: // GPS IFD
    case 40965: // Interoperability IFD
    case 37500: // MakerNote
    case 50740: // DNGPrivateData
        return true;
    default:
        return false;
    }
}

// ---- The block being written -----------------------------------------------------

// A run of bytes of the new block: a directory, a value, the thumbnail, the
// MakerNote. A fixed piece keeps the place it had in the block as read.
struct Piece {
    int64_t size = 0;
    int64_t at = -1;
    int64_t fixedAt = -1;
    std::vector<uint8_t> bytes;
    bool makerNote = false; // a MakerNote written anew: its offsets follow it
};

// An entry of the new block. Its value is its bytes (in the block's byte order),
// or lies in a piece (at + delta), or is the list of the offsets of pieces.
struct OutEntry {
    uint16_t tag = 0, type = 0;
    uint32_t count = 0;
    std::vector<uint8_t> bytes;
    int dataPiece = -1;
    int64_t dataDelta = 0;
    std::vector<int> offsets;
};

struct Block {
    bool littleEndian = true;
    std::vector<Piece> pieces;
    std::vector<OutEntry> dirs[kDirCount];
    // The directory pointers as the block read stored them (ExifIFD, GPS and
    // interoperability, by tag): a directory that lands where it was keeps its
    // pointer's type, whatever integer type the photo used.
    std::map<uint16_t, SourceEntry> storedPointers;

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
    // A later entry of a tag the directory holds already: after those of its tag.
    void AddRepeat(Dir dir, OutEntry e) {
        auto& d = dirs[dir];
        auto it = std::upper_bound(d.begin(), d.end(), e.tag,
                                   [](uint16_t tag, const OutEntry& x) { return tag < x.tag; });
        d.insert(it, std::move(e));
    }
    bool Has(Dir dir, uint16_t tag) const {
        return std::any_of(dirs[dir].begin(), dirs[dir].end(), [tag](const OutEntry& e) { return e.tag == tag; });
    }
};

OutEntry FromSource(const SourceEntry& e) {
    OutEntry o{e.tag, e.type, e.count, std::vector<uint8_t>(e.bytes, e.bytes + e.size), -1, 0, {}};
    return o;
}

OutEntry FromGenerated(uint16_t tag, const Generated& g, bool littleEndian) {
    OutEntry o{tag, g.type, g.count, g.bytes, -1, 0, {}};
    if (!littleEndian) TiffSwapValues(o.bytes.data(), o.bytes.size(), o.type);
    return o;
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

// A tag a directory names more than once (a slip of some cameras' firmware): the
// later entries go back as stored behind the first while its value is unchanged.
// Every reader takes the first, so they change nothing it reads; a new value
// drops them, as they would contradict it.
void KeepRepeats(Block& b, Dir dir, const SourceDir& source, const std::set<uint16_t>& changed) {
    for (const SourceEntry& e : source.repeats)
        if (e.bytes && !HoldsOffsets(e.tag, e.type) && !changed.count(e.tag) && b.Has(dir, e.tag))
            b.AddRepeat(dir, FromSource(e));
}

// The one rule of a rewrite: where the record's value gives the same entry as the
// value read gave, the entry goes back as the block stored it (or stays away);
// where they differ, the record's value is written.
void Merge(Block& b, Dir dir, const GeneratedDir& now, const GeneratedDir& read, const SourceDir& source) {
    std::set<uint16_t> tags;
    for (const auto& [tag, g] : now) tags.insert(tag);
    for (const auto& [tag, g] : read) tags.insert(tag);
    for (const SourceEntry& e : source.entries)
        if (e.bytes && !HoldsOffsets(e.tag, e.type)) tags.insert(e.tag);
    auto differs = [&](uint16_t tag) {
        const Generated* gNow = FindGenerated(now, tag);
        const Generated* gRead = FindGenerated(read, tag);
        return !((!gNow && !gRead) || (gNow && gRead && *gNow == *gRead));
    };
    std::set<uint16_t> changed;
    for (uint16_t tag : tags)
        if (differs(tag)) changed.insert(tag);
    if (dir == kGps)
        for (const auto& [a, c] : kGpsPairs)
            if (changed.count(a) || changed.count(c)) changed.insert({a, c});
    for (uint16_t tag : tags) {
        const Generated* gNow = FindGenerated(now, tag);
        const bool same = !changed.count(tag);
        if (same) {
            const SourceEntry* e = source.Find(tag);
            if (e && e->bytes && !HoldsOffsets(e->tag, e->type)) b.Add(dir, FromSource(*e));
        } else if (gNow) {
            b.Add(dir, FromGenerated(tag, *gNow, b.littleEndian));
        }
    }
    KeepRepeats(b, dir, source, changed);
}

// A tag a new directory needs, as the record gives it.
void Require(Block& b, Dir dir, uint16_t tag, const GeneratedDir& now) {
    if (b.Has(dir, tag)) return;
    if (const Generated* g = FindGenerated(now, tag)) b.Add(dir, FromGenerated(tag, *g, b.littleEndian));
}

// The tags the EXIF standard asks of an EXIF directory in a JPEG file, for a
// directory the photo did not have: what the JPEG itself says of its components,
// size and colour space (uncalibrated when it carries a colour profile), and the
// versions this block follows.
void RequireNewExifTags(Block& b, const TIOParams& p) {
    TIETIFFIFDWriter ifd;
    TMemoryStream data;
    bool aborting = false;
    const TIEMarkerList& markers = p.JPEG_MarkerList();
    bool icc = false;
    for (int i = 0; i < markers.Count(); ++i)
        icc = icc || (markers.MarkerType(i) == 0xE2 && markers.MarkerLength(i) >= 12 &&
                      std::memcmp(markers.MarkerData(i), "ICC_PROFILE", 11) == 0);
    ifd.WriteMiniText(data, 36864, TIFF_UNDEFINED, "0230", aborting);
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
    for (const auto& [tag, g] : Collect(ifd, data))
        if (!b.Has(kExif, tag)) b.Add(kExif, FromGenerated(tag, g, b.littleEndian));
}

// The tags the EXIF standard asks of IFD0 in a JPEG file, for an IFD0 the photo
// did not have: the resolution its JFIF header states, in the same unit (72 per
// inch without one), and chroma samples centred as JFIF places them.
void RequireNewIfd0Tags(Block& b, const TIOParams& p) {
    TIETIFFIFDWriter ifd;
    TMemoryStream data;
    bool aborting = false;
    const int unit = p.JPEG_DensityUnit();
    const bool stated = unit >= 0 && unit <= 2 && p.JPEG_XDensity() > 0 && p.JPEG_YDensity() > 0;
    ifd.WriteSingleRational(data, 282, stated ? p.JPEG_XDensity() : 72, aborting);
    ifd.WriteSingleRational(data, 283, stated ? p.JPEG_YDensity() : 72, aborting);
    ifd.WriteSingleShort(296, static_cast<uint16_t>(stated ? unit + 1 : 2));
    ifd.WriteSingleShort(531, 1);
    for (const auto& [tag, g] : Collect(ifd, data))
        if (!b.Has(kIfd0, tag)) b.Add(kIfd0, FromGenerated(tag, g, b.littleEndian));
}

// The MakerNote, kept where the block as read had it together with everything its
// entries point at, so that its offsets stay right whatever they count from.
// False when it cannot be kept that way.
bool KeepMakerNote(Block& b, const Source& s, const TIETagsHandler& read) {
    const SourceEntry* e = s.dirs[kExif].Find(37500);
    if (!e || !e->bytes || e->size == 0 || e->size <= 4) return false;
    const int64_t at = e->value;
    int64_t first = at, end = at + static_cast<int64_t>(e->size);
    int64_t spanFirst, spanEnd;
    if (read.ReferencedSpan(s.tiff, s.length, at, spanFirst, spanEnd)) {
        first = std::min(first, spanFirst);
        end = std::max(end, spanEnd);
    }
    first = std::max<int64_t>(first, 8);
    if (at < first) return false;
    Piece p;
    p.fixedAt = first;
    p.size = end - first;
    p.bytes.assign(s.tiff + first, s.tiff + end);
    const int piece = b.AddPiece(std::move(p));
    b.Add(kExif, OutEntry{37500, e->type, e->count, {}, piece, at - first, {}});
    return true;
}

// IFD1 as stored: its entries, with the thumbnail's bytes (a JPEG stream or
// strips) copied from the block and their offsets made anew.
void KeepIfd1(Block& b, const Source& s) {
    const SourceDir& d = s.dirs[kIfd1];
    // The thumbnail lies in the block: all it can copy is the block's size, however
    // many strips a damaged directory names.
    uint64_t budget = s.length;
    auto bytesAt = [&](uint32_t offset, uint64_t length) {
        Piece p;
        if (offset < s.length) {
            const uint64_t n = std::min<uint64_t>({length, s.length - offset, budget});
            p.bytes.assign(s.tiff + offset, s.tiff + offset + n);
            budget -= n;
        }
        p.size = static_cast<int64_t>(p.bytes.size());
        return b.AddPiece(std::move(p));
    };
    // More strips than a thumbnail in 64 KB can have: not a thumbnail to keep.
    constexpr uint32_t kMaxStrips = 1024;
    for (const SourceEntry& e : d.entries) {
        if (e.tag == 513 && e.bytes) {
            const SourceEntry* len = d.Find(514);
            const uint64_t n = len && len->bytes ? s.Offset(*len) : 0;
            b.Add(kIfd1, OutEntry{513, TIFF_LONG, 1, {}, -1, 0, {bytesAt(s.Offset(e), n)}});
        } else if (e.tag == 273 && e.bytes && (e.type == TIFF_SHORT || e.type == TIFF_LONG) &&
                   e.count <= kMaxStrips) {
            const SourceEntry* counts = d.Find(279);
            OutEntry o{273, TIFF_LONG, e.count, {}, -1, 0, {}};
            const size_t unit = static_cast<size_t>(TiffTypeSize(e.type));
            for (uint32_t k = 0; k < e.count; ++k) {
                const uint32_t offset = unit == 2 ? TiffGet16(e.bytes + 2 * k, s.littleEndian)
                                                  : TiffGet32(e.bytes + 4 * k, s.littleEndian);
                uint64_t n = 0;
                if (counts && counts->bytes && k < counts->count) {
                    const size_t cu = static_cast<size_t>(TiffTypeSize(counts->type));
                    if (cu == 2) n = TiffGet16(counts->bytes + 2 * k, s.littleEndian);
                    if (cu == 4) n = TiffGet32(counts->bytes + 4 * k, s.littleEndian);
                }
                o.offsets.push_back(bytesAt(offset, n));
            }
            b.Add(kIfd1, std::move(o));
        } else if (e.bytes && (e.tag == 514 || e.tag == 279 || !HoldsOffsets(e.tag, e.type))) {
            b.Add(kIfd1, FromSource(e));
        }
    }
    KeepRepeats(b, kIfd1, d, {});
}

// IFD1 for a thumbnail the record holds anew: encoded as JPEG, described the way
// the EXIF standard describes a JPEG thumbnail. Nothing when it cannot be encoded.
void NewIfd1(Block& b, const TIOParams& params, const TIEBitmap& upright) {
    // The record holds the thumbnail turned upright; the file keeps it as the
    // camera stored it, turned by the orientation tag like the main image.
    TIEBitmap stored(upright);
    const int orientation = params.TIFF_Orientation();
    if (orientation >= 2 && orientation <= 8) {
        static constexpr int kInverse[9] = {1, 1, 2, 3, 4, 5, 8, 7, 6};
        IETurnByOrientation(stored, kInverse[orientation]);
    }
    std::vector<uint8_t> jpeg;
    if (!IEJpegEncodeBitmap(stored, kThumbnailQuality, jpeg) || FindStartOfScan(jpeg) < 0) return;
    TIOParams scratch;
    TIETIFFIFDWriter ifd;
    TMemoryStream data;
    bool aborting = false;
    WritePlainTags(ifd, data, scratch, aborting);
    ifd.WriteSingleShort(259, 6);
    ifd.WriteSingleLong(514, static_cast<int32_t>(jpeg.size()));
    for (const auto& [tag, g] : Collect(ifd, data))
        b.Add(kIfd1, FromGenerated(tag, g, b.littleEndian));
    Piece p;
    p.size = static_cast<int64_t>(jpeg.size());
    p.bytes = std::move(jpeg);
    b.Add(kIfd1, OutEntry{513, TIFF_LONG, 1, {}, -1, 0, {b.AddPiece(std::move(p))}});
}

// ---- Layout and bytes ------------------------------------------------------------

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

void Occupy(std::vector<std::pair<int64_t, int64_t>>& used, int64_t at, int64_t size) {
    const auto it =
        std::lower_bound(used.begin(), used.end(), std::make_pair(at, at + size));
    used.insert(it, {at, at + size});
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
    auto link = [&](Dir parent, uint16_t tag, Dir child) {
        if (dirPiece[child] >= 0) b.Add(parent, OutEntry{tag, TIFF_LONG, 1, {}, -1, 0, {dirPiece[child]}});
    };
    link(kExif, 40965, kInterop);
    link(kIfd0, 34665, kExif);
    link(kIfd0, 34853, kGps);
    for (int d = 0; d < kDirCount; ++d)
        if (dirPiece[d] >= 0)
            b.pieces[static_cast<size_t>(dirPiece[d])].size = 2 + 12 * static_cast<int64_t>(b.dirs[d].size()) + 4;

    // Placement, in the order of a freshly written block: the pieces that keep
    // their place first, then IFD0 and its values, the EXIF directory and its
    // values, the interoperability values and directory, the GPS directory and its
    // values, IFD1's values, the thumbnail and IFD1.
    std::vector<std::pair<int64_t, int64_t>> used{{0, 8}};
    for (Piece& p : b.pieces) {
        if (p.fixedAt < 0) continue;
        p.at = p.fixedAt;
        Occupy(used, p.at, p.size);
    }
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
            const auto stored = b.storedPointers.find(e.tag);
            if (e.offsets.size() == 1 && e.dataPiece < 0 && stored != b.storedPointers.end() &&
                (e.tag == 40965) == (d == kExif) &&
                b.pieces[static_cast<size_t>(e.offsets[0])].at == PointerOffset(stored->second, le)) {
                TiffPut16(w + 2, stored->second.type, le);
                TiffPut32(w + 4, stored->second.count, le);
                std::memcpy(w + 8, stored->second.bytes, 4);
            } else if (!e.offsets.empty()) {
                uint8_t* values = e.dataPiece >= 0 ? out.data() + b.pieces[static_cast<size_t>(e.dataPiece)].at : w + 8;
                for (size_t k = 0; k < e.offsets.size(); ++k)
                    TiffPut32(values + 4 * k, static_cast<uint32_t>(b.pieces[static_cast<size_t>(e.offsets[k])].at), le);
                if (e.dataPiece >= 0)
                    TiffPut32(w + 8, static_cast<uint32_t>(b.pieces[static_cast<size_t>(e.dataPiece)].at), le);
            } else if (e.dataPiece >= 0) {
                const Piece& p = b.pieces[static_cast<size_t>(e.dataPiece)];
                TiffPut32(w + 8, static_cast<uint32_t>(p.at + e.dataDelta), le);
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
    Block b;
    if (!params.EXIF_HasEXIFData()) {
        // A plain image directory: the description and the resolution.
        TIETIFFIFDWriter ifd;
        TMemoryStream data;
        bool aborting = false;
        WritePlainTags(ifd, data, params, aborting);
        for (const auto& [tag, g] : Collect(ifd, data))
            b.Add(kIfd0, FromGenerated(tag, g, true));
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
    b.littleEndian = source.ok ? source.littleEndian : true;
    for (const auto& [dir, tag] : {std::pair{kIfd0, uint16_t{34665}}, {kIfd0, uint16_t{34853}}, {kExif, uint16_t{40965}}})
        if (const SourceEntry* e = source.dirs[dir].Find(tag); e && PointerOffset(*e, b.littleEndian) >= 0)
            b.storedPointers[tag] = *e;
    const GeneratedBlock now = Generate(params, b.littleEndian);
    const GeneratedBlock before = Generate(read, b.littleEndian);
    for (Dir d : {kIfd0, kExif, kGps, kInterop})
        Merge(b, d, now.dirs[d], before.dirs[d], source.dirs[d]);

    const TIETagsHandler& note = params.EXIF_MakerNote();
    if (SameMakerNote(note, read.EXIF_MakerNote())) {
        if (source.ok) KeepMakerNote(b, source, read.EXIF_MakerNote());
    } else if (std::vector<uint8_t> bytes = MakerNoteBytes(note, b.littleEndian); !bytes.empty()) {
        Piece p;
        p.size = static_cast<int64_t>(bytes.size());
        p.bytes = std::move(bytes);
        p.makerNote = true;
        const uint32_t count = static_cast<uint32_t>(p.size);
        b.Add(kExif, OutEntry{37500, TIFF_UNDEFINED, count, {}, b.AddPiece(std::move(p)), 0, {}});
    }

    // A directory the block did not have gets the tag that names its version; an
    // EXIF block holds at least an EXIF directory with its version.
    if (!source.dirs[kGps].present && !b.dirs[kGps].empty()) Require(b, kGps, 0, now.dirs[kGps]);
    const bool exifNeeded = !b.dirs[kExif].empty() || !b.dirs[kInterop].empty() ||
                            (b.dirs[kIfd0].empty() && b.dirs[kGps].empty());
    if (!source.dirs[kExif].present && exifNeeded) {
        Require(b, kExif, 36864, now.dirs[kExif]);
        RequireNewExifTags(b, params);
    }
    if (!source.dirs[kIfd0].present) RequireNewIfd0Tags(b, params);

    if (source.dirs[kIfd1].present && params.EXIF_ThumbnailAsRead()) {
        KeepIfd1(b, source);
    } else if (!params.EXIF_ThumbnailAsRead()) {
        if (const TIEBitmap* thumbnail = params.EXIF_Bitmap(); thumbnail && !thumbnail->IsEmpty())
            NewIfd1(b, params, *thumbnail);
    }
    return Serialize(b);
}
