#include "metadata/tagshandler.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string_view>

using namespace std::string_view_literals;

TIEEXIFMakerNotesHandling& EXIFMakerNotesHandling() {
    static TIEEXIFMakerNotesHandling setting = iemhDecodeOrDiscardRaw;
    return setting;
}

namespace {

struct DeviceRow {
    std::string_view signature;
    TIEEXIFMakerNoteBase base;
    TIEEXIFMakerNoteHeaderType headerType;
    TIEEXIFMakerNoteByteOrder byteOrder;
};

// Tried in this order; the first row whose signature matches wins.
constexpr std::array<DeviceRow, 12> kDevices = {{
    {"SONY CAM \0\0\0"sv, iemnAbsolute, iemnNONE, ieboFromEXIF},
    {"SONY DSC \0\0\0"sv, iemnAbsolute, iemnNONE, ieboFromEXIF},
    {"Nikon\0\x02\x10\0\0"sv, iemnTIFFHeader, iemnTIFF, ieboFromTIFFHeader},
    {"QVC\0\0\0"sv, iemnAbsolute, iemnNONE, ieboBigEndian},
    {"EPSON\0\x01\0"sv, iemnAbsolute, iemnNONE, ieboFromEXIF},
    {"Nikon\0\x01\0"sv, iemnAbsolute, iemnNONE, ieboFromEXIF},
    {"Panasonic\0\0\0"sv, iemnAbsolute, iemnNONE, ieboFromEXIF},
    {"FUJIFILM"sv, iemnTIFFHeader, iemnIFDOFFSET, ieboLittleEndian},
    {"LEICA\0\0\0"sv, iemnTIFFHeader, iemnNONE, ieboFromEXIF},
    {"OLYMP\0\x02\0"sv, iemnEXIFSegment, iemnNONE, ieboFromEXIF},
    {"Nikon\0\x02\x11\0\0"sv, iemnTIFFHeader, iemnTIFF, ieboFromTIFFHeader},
    {"Nikon\0\x02\0\0\0"sv, iemnTIFFHeader, iemnTIFF, ieboFromTIFFHeader},
}};

// Layouts the handler does not decode whose offsets count from the block's own
// start, or which hold none: their bytes can move as they are.
constexpr std::array<std::string_view, 6> kSelfContained = {{
    "Apple iOS\0"sv,   // its own byte-order mark; offsets from the block's start
    "OLYMPUS\0"sv,     // Olympus type 2: offsets from the block's start
    "OM SYSTEM\0"sv,   // as Olympus type 2
    "[ae_dbg_info:"sv, // DJI debug information: tagged bytes, no offsets
    "HDRP\x02"sv,      // Google's HDR+ data: one enciphered payload
    "HDRP\x03"sv,
}};

constexpr int64_t kMaxEntries = 256;
constexpr int kMaxWrittenSize = 65000;

TIEEXIFMakerNoteDeviceInfo DetectDevice(const std::vector<uint8_t>& note) {
    TIEEXIFMakerNoteDeviceInfo info;
    for (const DeviceRow& row : kDevices) {
        const size_t n = std::min(note.size(), row.signature.size());
        if (std::memcmp(note.data(), row.signature.data(), n) == 0) {
            info.signature.assign(row.signature);
            info.base = row.base;
            info.headerType = row.headerType;
            info.byteOrder = row.byteOrder;
            return info;
        }
    }
    return info; // the default row: no signature, absolute offsets, EXIF byte order
}

// Bytes of a value: count × type size, or nothing representable (UINT64_MAX).
uint64_t DataSize(uint32_t count, uint16_t type) {
    return static_cast<uint64_t>(count) * static_cast<uint64_t>(TiffTypeSize(type));
}

} // namespace

TIETagsHandler::TIETagsHandler() {
    fIFD.Stream = &fData;
}

void TIETagsHandler::ResetDevice() {
    fEXIFMakerInfo = TIEEXIFMakerNoteDeviceInfo{};
}

void TIETagsHandler::Clear() {
    fIFD.Clear();
    fIFD.NumTags = 0;
    fIFD.LittleEndian = true;
    fIFD.StreamBase = 0;
    fIFD.Stream = &fData;
    fUnparsedData.clear();
    fUnparsedData.shrink_to_fit();
    fDataOutside = false;
    fDirPos = fHeaderPos = 0;
    fData.Clear();
    ResetDevice();
}

void TIETagsHandler::Assign(const TIETagsHandler& source) {
    if (&source == this) return;
    Clear();
    fData.Bytes() = source.fData.Bytes();
    fIFD.LittleEndian = source.fIFD.LittleEndian;
    Update();
    fUnparsedData = source.fUnparsedData;
    fDataOutside = source.fDataOutside;
    fDirPos = source.fDirPos;
    fHeaderPos = source.fHeaderPos;
    fEXIFMakerInfo = source.fEXIFMakerInfo;
}

std::vector<TIEMakerNoteReference> TIETagsHandler::References(const uint8_t* tiff, size_t tiffLength,
                                                               int64_t notePos) const {
    std::vector<TIEMakerNoteReference> out;
    if (Count() == 0 || !tiff) return out;
    const int64_t len = static_cast<int64_t>(tiffLength);
    const bool le = fIFD.LittleEndian;
    const TIEEXIFMakerNoteDeviceInfo& info = fEXIFMakerInfo;
    // Offsets count from the maker's header inside the block, or from the TIFF data's start.
    const int64_t base = info.base == iemnTIFFHeader ? notePos + fHeaderPos : 0;
    auto add = [&](TIEMakerNoteReference r) {
        r.inside = r.at >= 0 && r.at <= len && r.size <= static_cast<uint64_t>(len - r.at);
        out.push_back(r);
    };
    // The directory at dir (a position in the TIFF data), its entries' values, the
    // preview image that an offset and length pair names, and the directories it
    // leads to.
    auto walk = [&](auto& self, uint16_t directory, int64_t dir, int depth) -> void {
        if (dir < 0 || dir > len - 2) return;
        const int64_t count = TiffGet16(tiff + dir, le);
        if (count > kMaxEntries || count * 12 > len - dir - 2) return;
        add({TIEMakerNoteReference::Directory, directory, 0, 0, 0, dir, static_cast<uint64_t>(2 + 12 * count + 4)});
        int64_t previewStart = -1, previewLength = 0;
        for (int64_t k = 0; k < count; ++k) {
            const uint8_t* e = tiff + dir + 2 + 12 * k;
            const int64_t field = dir + 2 + 12 * k + 8;
            const uint16_t tag = TiffGet16(e, le), type = TiffGet16(e + 2, le);
            const uint32_t n = TiffGet32(e + 4, le), value = TiffGet32(e + 8, le);
            const uint64_t size = DataSize(n, type);
            // Sub-directories: entries of type IFD, and Nikon's preview and scan
            // directories (0x0011, 0x0E10), whatever integer type holds their offset.
            const bool subDirectory =
                type == TIFF_IFD || (info.headerType == iemnTIFF && (tag == 0x0011 || tag == 0x0E10));
            int64_t sub = 0;
            if (subDirectory && depth == 0 && TiffPointerValue(type, n, e + 8, le, sub) == TiffPointer::Offset) {
                add({TIEMakerNoteReference::Pointer, directory, tag, type, n, field, 4});
                self(self, tag, base + sub, depth + 1);
            } else if (size == UINT64_MAX || size > 4) {
                add({TIEMakerNoteReference::Value, directory, tag, type, n, base + value, size});
            } else {
                add({TIEMakerNoteReference::Value, directory, tag, type, n, field, 4});
            }
            // A preview image: its start and length (JPEGInterchangeFormat and its length).
            if (tag == 0x0201) previewStart = base + value;
            if (tag == 0x0202) previewLength = value;
        }
        if (previewStart >= 0 && previewLength > 0)
            add({TIEMakerNoteReference::Value, directory, 0x0201, TIFF_UNDEFINED, 0, previewStart,
                 static_cast<uint64_t>(previewLength)});
    };
    walk(walk, 0, notePos + fDirPos, 0);
    return out;
}

bool TIETagsHandler::ReferencedSpan(const uint8_t* tiff, size_t tiffLength, int64_t notePos, int64_t& first,
                                    int64_t& end) const {
    if (Count() == 0 || !tiff) return false;
    first = notePos;
    end = notePos + static_cast<int64_t>(fUnparsedData.size());
    for (const TIEMakerNoteReference& r : References(tiff, tiffLength, notePos)) {
        if (!r.inside || r.size == 0) continue;
        first = std::min(first, r.at);
        end = std::max(end, r.at + static_cast<int64_t>(r.size));
    }
    return true;
}

bool SameReferencedValues(const TIETagsHandler& a, const uint8_t* tiffA, size_t lengthA, int64_t notePosA,
                          const TIETagsHandler& b, const uint8_t* tiffB, size_t lengthB, int64_t notePosB) {
    const std::vector<TIEMakerNoteReference> x = a.References(tiffA, lengthA, notePosA);
    const std::vector<TIEMakerNoteReference> y = b.References(tiffB, lengthB, notePosB);
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
        const TIEMakerNoteReference &p = x[i], &q = y[i];
        if (p.kind != q.kind || p.directory != q.directory || p.tag != q.tag || p.type != q.type ||
            p.count != q.count || p.inside != q.inside || p.size != q.size)
            return false;
        // A directory's and a pointer's bytes hold offsets, which follow the block
        // when it moves; what they lead to is compared instead.
        if (p.kind != TIEMakerNoteReference::Value || !p.inside) continue;
        const size_t n = static_cast<size_t>(p.size);
        if (n > 0 && std::memcmp(tiffA + p.at, tiffB + q.at, n) != 0) return false;
    }
    return true;
}

bool TIETagsHandler::MovesUnchanged() const {
    if (fUnparsedData.empty()) return false;
    if (Count() > 0) return fEXIFMakerInfo.base == iemnTIFFHeader && !fDataOutside;
    return std::any_of(kSelfContained.begin(), kSelfContained.end(), [this](std::string_view sig) {
        return fUnparsedData.size() >= sig.size() &&
               std::memcmp(fUnparsedData.data(), sig.data(), sig.size()) == 0;
    });
}

int TIETagsHandler::Count() const {
    const std::vector<uint8_t>& d = fData.Bytes();
    if (d.size() < 2) return 0;
    const size_t count = TiffGet16(d.data(), true);
    return static_cast<int>(std::min(count, (d.size() - 2) / 12));
}

void TIETagsHandler::Update() {
    fIFD.Clear();
    fIFD.NumTags = 0;
    fIFD.Stream = &fData;
    fIFD.StreamBase = 0;
    fIFD.IsBigTIFF = false;
    fIFD.DataPosSize = 4;
    const std::vector<uint8_t>& d = fData.Bytes();
    const int n = Count();
    if (n == 0) return;
    fIFD.IFD.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const uint8_t* e = d.data() + 2 + 12 * static_cast<size_t>(i);
        TTIFFTAG& t = fIFD.IFD[static_cast<size_t>(i)];
        t.IdTag = TiffGet16(e, true);
        t.DataType = TiffGet16(e + 2, true);
        const uint32_t count = TiffGet32(e + 4, true);
        t.DataNum = static_cast<int32_t>(count);
        if (DataSize(count, t.DataType) > 4)
            t.DataPos = TiffGet32(e + 8, true);
        else
            std::memcpy(&t.DataPos, e + 8, 4); // in-line value: the MakerNote's bytes as stored
    }
    fIFD.NumTags = n;
}

void TIETagsHandler::ReadFromStreamUnparse(TStream& stream, int64_t size) {
    Clear();
    if (size <= 0) return;
    size = std::min(size, stream.Remaining());
    fUnparsedData.resize(static_cast<size_t>(size));
    fUnparsedData.resize(stream.Read(fUnparsedData.data(), fUnparsedData.size()));
}

bool TIETagsHandler::ReadFromStream(TStream& stream, int64_t size, bool littleEndian, int64_t exifSegmentPos,
                                    bool clearOnFail, const TIETagsHandlerAddTagFunc& addTagFunc) {
    Clear();
    if (size < 2) return false;

    const int64_t start = stream.Position();
    // Never more than the stream holds, whatever size the caller was told.
    size = std::min(size, stream.Remaining());
    size_t lentCount = 0;
    if (const uint8_t* lent = stream.Lend(static_cast<size_t>(size), lentCount)) {
        fUnparsedData.assign(lent, lent + lentCount);
    } else {
        fUnparsedData.resize(static_cast<size_t>(size));
        fUnparsedData.resize(stream.Read(fUnparsedData.data(), fUnparsedData.size()));
    }
    // Decoding reads the kept bytes in place; nothing below changes them before
    // the last use (a failure clears them only on its way out).
    const std::vector<uint8_t>& note = fUnparsedData;
    const int64_t len = static_cast<int64_t>(note.size());

    auto fail = [&] {
        if (clearOnFail)
            Clear();
        else {
            fData.Clear();
            fIFD.Clear();
            fIFD.NumTags = 0;
        }
        return false;
    };
    if (len < 2) return fail();

    fEXIFMakerInfo = DetectDevice(note);
    TIEEXIFMakerNoteDeviceInfo& info = fEXIFMakerInfo;
    const int64_t sigLen = static_cast<int64_t>(info.signature.size());
    int64_t pos = sigLen + info.sigbypass;
    int64_t headerPos = 0;
    if (info.headerType == iemnTIFF) {
        if (8 > len - pos) return fail();
        headerPos = pos;
        const uint8_t* h = note.data() + pos;
        info.TIFFHeader.Id[0] = static_cast<char>(h[0]);
        info.TIFFHeader.Id[1] = static_cast<char>(h[1]);
        const bool headerLE = h[0] == 'I' && h[1] == 'I';
        info.TIFFHeader.Ver = TiffGet16(h + 2, headerLE);
        info.TIFFHeader.PosIFD = TiffGet32(h + 4, headerLE);
        pos += 8; // the directory follows the header; its PosIFD is not trusted
    } else if (info.headerType == iemnIFDOFFSET) {
        if (4 > len - pos) return fail();
        headerPos = pos - sigLen;
        pos = headerPos + TiffGet32(note.data() + pos, true);
    }
    if (pos < 0 || pos >= len) return fail();

    bool le = littleEndian;
    switch (info.byteOrder) {
    case ieboFromEXIF:
        le = littleEndian;
        break;
    case ieboFromTIFFHeader:
        le = info.TIFFHeader.Id[0] == 'I' && info.TIFFHeader.Id[1] == 'I';
        break;
    case ieboLittleEndian:
        le = true;
        break;
    case ieboBigEndian:
        le = false;
        break;
    }
    fIFD.LittleEndian = le;

    if (2 > len - pos) return fail();
    const int64_t count = TiffGet16(note.data() + pos, le);
    pos += 2;
    if (count > kMaxEntries || count * 12 > len) return fail();

    // First the entries as stored, with the position in the MakerNote of the data
    // of each value longer than 4 bytes.
    struct Parsed {
        uint16_t tag, type;
        uint32_t num;
        uint64_t dataSize;
        int64_t at;
        uint8_t inlineValue[4];
    };
    const int64_t dirStart = pos;
    fDirPos = dirStart - 2;
    fHeaderPos = headerPos;
    std::vector<Parsed> parsed;
    parsed.reserve(static_cast<size_t>(count));
    for (int64_t k = 0; k < count; ++k) {
        if (12 >= len - pos) break; // an entry must end before the MakerNote's last byte
        const uint8_t* src = note.data() + pos;
        if (addTagFunc) addTagFunc(start + pos, le, src);
        Parsed p{TiffGet16(src, le), TiffGet16(src + 2, le), TiffGet32(src + 4, le), 0, 0, {}};
        p.dataSize = DataSize(p.num, p.type);
        std::memcpy(p.inlineValue, src + 8, 4);
        if (p.dataSize > 4) {
            const int64_t value = TiffGet32(src + 8, le);
            switch (info.base) {
            case iemnTIFFHeader:
                p.at = value + headerPos;
                break;
            case iemnEXIFSegment:
                p.at = value - exifSegmentPos;
                break;
            case iemnAbsolute:
            default:
                p.at = value - start;
                break;
            }
        }
        parsed.push_back(p);
        pos += 12;
    }

    auto inside = [len](const Parsed& p, int64_t shift) {
        const int64_t at = p.at + shift;
        return at >= 0 && at <= len && p.dataSize <= static_cast<uint64_t>(len - at);
    };
    // Offsets counted from outside the MakerNote go wrong when a program moved the
    // block without adjusting them. When data of some of several values then falls
    // outside the block, and moving every value so that the first one starts right
    // after the directory brings them all inside, take that shift rather than lose
    // the values.
    int64_t shift = 0;
    if (info.base != iemnTIFFHeader) {
        bool someOutside = false;
        int64_t firstAt = INT64_MAX;
        int outOfLine = 0;
        for (const Parsed& p : parsed)
            if (p.dataSize > 4) {
                ++outOfLine;
                someOutside = someOutside || !inside(p, 0);
                firstAt = std::min(firstAt, p.at);
            }
        const int64_t dirEnd = dirStart + 12 * count + 4;
        // One value alone is no evidence of a moved block.
        if (someOutside && outOfLine >= 2) {
            const int64_t candidate = dirEnd - firstAt;
            if (std::all_of(parsed.begin(), parsed.end(),
                            [&](const Parsed& p) { return p.dataSize <= 4 || inside(p, candidate); }))
                shift = candidate;
        }
    }

    // Every parsed entry is taken, so the count written at the front is the number
    // of entries the copy holds; the data follows the entries directly.
    std::vector<uint8_t>& out = fData.Bytes();
    const size_t taken = parsed.size();
    size_t areaSize = 0;
    for (const Parsed& p : parsed)
        if (p.dataSize > 4 && inside(p, shift)) areaSize += static_cast<size_t>(p.dataSize);
    out.clear();
    out.reserve(2 + 12 * taken + areaSize);
    out.resize(2 + 12 * taken);
    TiffPut16(out.data(), static_cast<uint16_t>(taken), true);
    for (size_t k = 0; k < taken; ++k) {
        const Parsed& p = parsed[k];
        uint8_t* e = out.data() + 2 + 12 * k;
        uint32_t num = p.num;
        TiffPut16(e, p.tag, true);
        TiffPut16(e + 2, p.type, true);
        if (p.dataSize > 4) {
            if (!inside(p, shift)) {
                fDataOutside = true;
                num = 0; // data outside the MakerNote: the entry stays, empty
                TiffPut32(e + 8, 0, true);
            } else {
                const int64_t at = p.at + shift;
                TiffPut32(e + 8, static_cast<uint32_t>(out.size()), true);
                out.insert(out.end(), note.begin() + at, note.begin() + at + static_cast<int64_t>(p.dataSize));
            }
        } else {
            std::memcpy(e + 8, p.inlineValue, 4);
        }
        TiffPut32(e + 4, num, true);
    }
    fData.SetPosition(0);
    Update();
    return true;
}

int TIETagsHandler::WriteToStream(TStream& stream, int64_t exifSegmentPos, bool exifLittleEndian) const {
    const int64_t start = stream.Position();
    const TIEEXIFMakerNoteDeviceInfo& info = fEXIFMakerInfo;
    const bool srcLE = fIFD.LittleEndian;

    // The byte order in which the block will be read back.
    bool w = info.byteOrder == ieboFromEXIF ? exifLittleEndian : info.byteOrder != ieboBigEndian;
    if (info.headerType == iemnTIFF) w = info.TIFFHeader.Id[0] == 'I' && info.TIFFHeader.Id[1] == 'I';

    std::vector<uint8_t> block(info.signature.begin(), info.signature.end());
    block.insert(block.end(), static_cast<size_t>(std::max(info.sigbypass, 0)), 0);
    uint8_t buf[12];
    if (info.headerType == iemnTIFF) {
        block.push_back(static_cast<uint8_t>(info.TIFFHeader.Id[0]));
        block.push_back(static_cast<uint8_t>(info.TIFFHeader.Id[1]));
        TiffPut16(buf, info.TIFFHeader.Ver, w);
        TiffPut32(buf + 2, 8, w);
        block.insert(block.end(), buf, buf + 6);
    } else if (info.headerType == iemnIFDOFFSET) {
        TiffPut32(buf, static_cast<uint32_t>(info.signature.size() + 4), true);
        block.insert(block.end(), buf, buf + 4);
    }
    const int64_t headerPos =
        info.headerType == iemnTIFF ? static_cast<int64_t>(info.signature.size()) + info.sigbypass : 0;

    const std::vector<uint8_t>& d = fData.Bytes();
    // An entry whose value is the offset of a directory elsewhere in the block (the
    // copy holds only the entries' own data) would point at whatever lands there:
    // it is left out.
    std::vector<const uint8_t*> kept;
    for (int i = 0; i < Count(); ++i) {
        const uint8_t* e = d.data() + 2 + 12 * static_cast<size_t>(i);
        const uint16_t type = TiffGet16(e + 2, true);
        const bool nikonPreview = info.headerType == iemnTIFF && TiffGet16(e, true) == 0x0011;
        if (type != TIFF_IFD && type != TIFF_IFD8 && !nikonPreview) kept.push_back(e);
    }
    const int count = static_cast<int>(kept.size());
    TiffPut16(buf, static_cast<uint16_t>(count), w);
    block.insert(block.end(), buf, buf + 2);
    const size_t entryAt = block.size();
    block.resize(entryAt + 12 * static_cast<size_t>(count) + 4, 0); // entries, then a next offset of 0

    for (int i = 0; i < count; ++i) {
        const uint8_t* e = kept[static_cast<size_t>(i)];
        const uint16_t tag = TiffGet16(e, true);
        const uint16_t type = TiffGet16(e + 2, true);
        uint32_t num = TiffGet32(e + 4, true);
        uint8_t value[4];
        std::memcpy(value, e + 8, 4);
        const uint64_t dataSize = DataSize(num, type);
        if (dataSize > 4) {
            const uint32_t from = TiffGet32(e + 8, true);
            if (from > d.size() || dataSize > d.size() - from) {
                num = 0; // no data to go with it
                std::memset(value, 0, 4);
            } else {
                const int64_t dataOut = start + static_cast<int64_t>(block.size());
                int64_t offset;
                switch (info.base) {
                case iemnTIFFHeader:
                    offset = dataOut - start - headerPos;
                    break;
                case iemnEXIFSegment:
                    offset = dataOut + exifSegmentPos;
                    break;
                case iemnAbsolute:
                default:
                    offset = dataOut;
                    break;
                }
                const size_t at = block.size();
                block.insert(block.end(), d.begin() + from,
                             d.begin() + from + static_cast<int64_t>(dataSize));
                if (w != srcLE) TiffSwapValues(block.data() + at, static_cast<size_t>(dataSize), type);
                if ((start + static_cast<int64_t>(block.size())) & 1) block.push_back(0);
                TiffPut32(value, static_cast<uint32_t>(offset), w);
            }
        } else if (w != srcLE) {
            TiffSwapValues(value, static_cast<size_t>(dataSize), type);
        }
        uint8_t* out = block.data() + entryAt + 12 * static_cast<size_t>(i);
        TiffPut16(out, tag, w);
        TiffPut16(out + 2, type, w);
        TiffPut32(out + 4, num, w);
        std::memcpy(out + 8, value, 4);
        if (block.size() > static_cast<size_t>(kMaxWrittenSize)) break; // abandoned below
    }

    if (block.size() > static_cast<size_t>(kMaxWrittenSize)) return 0;
    if (stream.Write(block.data(), block.size()) != block.size()) {
        stream.SetPosition(start);
        return 0;
    }
    return static_cast<int>(block.size());
}

void TIETagsHandlerRelocator::Relocate() {
    if (!Stream) return;
    const int64_t saved = Stream->Position();
    const int64_t size = Stream->Size() - Position;
    if (Position < 0 || size < 2) return;
    Stream->SetPosition(Position);
    TStream& s = *Stream;
    TIETagsHandler& handler = TagsHandler;
    const int64_t offset = Offset;
    TagsHandler.ReadFromStream(s, size, LittleEndian, 0, true,
                               [&s, &handler, offset](int64_t tagPosition, bool le, const uint8_t* tag) {
                                   const TIEEXIFMakerNoteBase base = handler.EXIFMakerInfo().base;
                                   if (base != iemnAbsolute && base != iemnEXIFSegment) return;
                                   // A block written back as read keeps its offsets.
                                   if (handler.MovesUnchanged()) return;
                                   const uint16_t type = TiffGet16(tag + 2, le);
                                   if (DataSize(TiffGet32(tag + 4, le), type) <= 4) return;
                                   uint8_t e[12];
                                   std::memcpy(e, tag, 12);
                                   TiffPut32(e + 8, static_cast<uint32_t>(TiffGet32(tag + 8, le) + offset), le);
                                   const int64_t keep = s.Position();
                                   s.SetPosition(tagPosition);
                                   s.Write(e, sizeof e);
                                   s.SetPosition(keep);
                               });
    Stream->SetPosition(saved);
}
