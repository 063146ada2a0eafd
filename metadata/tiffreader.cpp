/*
 * Loads one directory of a classic TIFF or BigTIFF chain from a stream and answers typed questions
 * about its entries. ReadIFD walks the chain from an offset to the wanted directory, loads its
 * entries and turns their tag, type, count and offset fields into machine order. In-line value
 * bytes stay in file order and are decoded on each read with LittleEndian. The accessors fetch an
 * entry through EntryAt or Fields, then decode from the in-line field or read through ReadAt at an
 * offset counted from StreamBase. Stream, StreamBase, LittleEndian, IsBigTIFF and DataPosSize must
 * be set before ReadIFD. Assign copies them all, the stream pointer included, so both readers then
 * read the same stream.
 */
#include "metadata/tiffreader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>
#include <unordered_set>

namespace {

// Reads a number byte by byte in a byte order chosen at run time, so neither the pointer's
// alignment nor the host's byte order matters.
uint16_t Get16(const uint8_t* p, bool little) {
    return little ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t Get32(const uint8_t* p, bool little) {
    if (little)
        return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// The two halves are combined in file order: little-endian bytes 01 00 00 00 02 00 00 00 give a=1,
// b=2 and so 0x0000000200000001.
uint64_t Get64(const uint8_t* p, bool little) {
    const uint64_t a = Get32(p, little), b = Get32(p + 4, little);
    return little ? (a | (b << 32)) : ((a << 32) | b);
}

} // namespace

// Keeps NumTags and the settings. With both vectors empty, LoadedCount returns 0, so no entry can
// be reached.
void TIETIFFIFDReader::Clear() {
    IFD.clear();
    IFD.shrink_to_fit();
    BigIFD.clear();
    BigIFD.shrink_to_fit();
}

void TIETIFFIFDReader::Assign(const TIETIFFIFDReader& source) {
    if (&source == this) return;
    Clear();
    LittleEndian = source.LittleEndian;
    Stream = source.Stream;
    NumTags = source.NumTags;
    StreamBase = source.StreamBase;
    IsBigTIFF = source.IsBigTIFF;
    DataPosSize = source.DataPosSize;
    IFD = source.IFD;
    BigIFD = source.BigIFD;
}

// Uses IFD when it holds entries, else BigIFD, and never goes past NumTags: NumTags 5 with 3
// entries loaded gives 3.
int TIETIFFIFDReader::LoadedCount() const {
    const size_t loaded = !IFD.empty() ? IFD.size() : BigIFD.size();
    if (NumTags <= 0) return 0;
    return static_cast<int>(std::min<size_t>(loaded, static_cast<size_t>(NumTags)));
}

int64_t TIETIFFIFDReader::StreamSize() const {
    return Stream ? Stream->Size() : 0;
}

// With DataPosSize 4, a SHORT (size 2) is in-line up to count 2, so count 3 reads from an offset.
// An unknown type (size 0) counts as in-line and is never read from the stream.
bool TIETIFFIFDReader::IsInline(int64_t count, int typeSize) const {
    // count × size ≤ DataPosSize, written so that it cannot overflow.
    // The in-line field holds at most 8 bytes, whatever a caller sets.
    const int width = std::clamp(DataPosSize, 0, 8);
    return typeSize == 0 || count <= width / typeSize;
}

// offset counts from StreamBase. n is cut to the bytes left before the stream's end, and the
// return value is the number actually copied. Both paths leave the stream just past the bytes
// read.
size_t TIETIFFIFDReader::ReadAt(int64_t offset, void* buffer, size_t n) const {
    if (!Stream || offset < 0 || StreamBase < 0) return 0;
    const int64_t limit = StreamSize() - StreamBase;
    if (limit <= 0 || offset >= limit) return 0;
    const int64_t avail = limit - offset;
    if (static_cast<uint64_t>(avail) < n) n = static_cast<size_t>(avail);
    if (const uint8_t* all = Stream->Contents()) {
        // Most reads are of a few bytes: straight from memory, no stream call.
        std::memcpy(buffer, all + StreamBase + offset, n);
        Stream->SetPosition(StreamBase + offset + static_cast<int64_t>(n));
        return n;
    }
    Stream->SetPosition(StreamBase + offset);
    return Stream->Read(buffer, n);
}

// imageIndex counts directories from the one at offset, starting at 0. imageCount receives how
// many directories were walked. Returns true only when the wanted directory was reached and has
// entries.
bool TIETIFFIFDReader::ReadIFD(int imageIndex, int64_t offset, int& imageCount) {
    Clear();
    NumTags = 0; // a failed read must not leave the count of an earlier directory
    imageCount = 0;
    if (!Stream) return false;

    const bool swap = TiffNeedsSwap(LittleEndian);
    const int64_t entrySize =
        IsBigTIFF ? static_cast<int64_t>(sizeof(TBigTIFFTAG)) : static_cast<int64_t>(sizeof(TTIFFTAG));
    const int64_t limit = StreamSize() - StreamBase; // bytes from the header to the stream's end
    // Directories seen so far: a chain holds one or two, so the first few are kept
    // without any allocation; a long damaged chain still ends at its first repeat.
    struct {
        int64_t few[8];
        size_t count = 0;
        std::unordered_set<int64_t> many;
        bool insert(int64_t v)
        {
            if (std::find(few, few + count, v) != few + count || many.count(v)) return false;
            if (count < std::size(few))
                few[count++] = v;
            else
                many.insert(v);
            return true;
        }
    } visited;
    // The starting directory is recorded too, so a next-directory offset that points back to it
    // ends the walk.
    visited.insert(offset);
    int64_t pos = offset;

    while (true) {
        if (pos < 0 || StreamBase < 0 || pos >= limit) break;
        Stream->SetPosition(StreamBase + pos);
        // A BigTIFF entry count takes 8 bytes, and only its low 32 bits are kept.
        uint64_t count =
            IsBigTIFF ? (ReadOrderedQWord(*Stream, swap) & 0xFFFFFFFFu) : ReadOrderedWord(*Stream, swap);
        // An empty directory ends the chain even when a next-directory offset would follow it.
        if (count == 0) break;

        // A damaged count must not allocate or skip more than the stream holds.
        const uint64_t available = static_cast<uint64_t>(Stream->Remaining() / entrySize);
        // Only the wanted directory is loaded. The others are skipped, and only when all their
        // entries fit in the stream.
        if (imageCount == imageIndex) {
            // A count of 500 with room for 100 entries loads 100, and the check below then stops
            // the walk.
            const size_t n = static_cast<size_t>(std::min(count, available));
            if (n > 0) {
                size_t got;
                if (IsBigTIFF) {
                    BigIFD.assign(n, TBigTIFFTAG{});
                    got = Stream->Read(BigIFD.data(), n * sizeof(TBigTIFFTAG));
                } else {
                    IFD.assign(n, TTIFFTAG{});
                    got = Stream->Read(IFD.data(), n * sizeof(TTIFFTAG));
                }
                if (got != n * static_cast<size_t>(entrySize)) { // the stream changed under us
                    Clear();
                    break;
                }
            }
            NumTags = static_cast<int>(n);
        } else if (count <= available) {
            Stream->SetPosition(Stream->Position() + static_cast<int64_t>(count) * entrySize);
        }
        // When the entries run to the end, no next-directory offset can be read, so the walk
        // stops.
        if (count > available || Stream->Position() >= Stream->Size()) break; // entries reach the end

        int64_t next = IsBigTIFF ? static_cast<int64_t>(ReadOrderedQWord(*Stream, swap))
                                 : static_cast<int64_t>(ReadOrderedDWord(*Stream, swap));
        // Only a forward-or-backward jump to a directory not seen yet, inside the
        // stream and past the header, continues the chain.
        if (next < 8 || next >= limit || !visited.insert(next)) next = 0;
        // Every directory walked is counted, the last one included. An imageIndex past the chain's
        // end therefore leaves nothing loaded and returns false.
        ++imageCount;
        if (next == 0) break;
        pos = next;
    }

    if (!HasEntries()) return false;
    // Swapping happens after loading, so that HasEntries and the chain walk above work on the raw
    // entries.
    if (swap) SwapLoadedEntries();
    return true;
}

// Count and type are converted before IsInline needs them. DataPos is swapped only when it holds
// an offset; in-line bytes are values of the entry's type, and ItemOf decodes them in file order.
void TIETIFFIFDReader::SwapLoadedEntries() {
    for (auto& e : IFD) {
        e.IdTag = OrderWord(e.IdTag, true);
        e.DataType = OrderWord(e.DataType, true);
        e.DataNum = static_cast<int32_t>(OrderDWord(static_cast<uint32_t>(e.DataNum), true));
        if (!IsInline(e.DataNum, TiffTypeSize(e.DataType))) e.DataPos = OrderDWord(e.DataPos, true);
    }
    for (auto& e : BigIFD) {
        // Packed members: copy out, convert, copy back.
        TBigTIFFTAG t;
        std::memcpy(&t, &e, sizeof t);
        uint16_t tag = t.IdTag, type = t.DataType;
        int64_t num = t.DataNum, dpos = t.DataPos;
        tag = OrderWord(tag, true);
        type = OrderWord(type, true);
        num = static_cast<int64_t>(OrderQWord(static_cast<uint64_t>(num), true));
        if (!IsInline(num, TiffTypeSize(type)))
            dpos = static_cast<int64_t>(OrderQWord(static_cast<uint64_t>(dpos), true));
        t.IdTag = tag;
        t.DataType = type;
        t.DataNum = num;
        t.DataPos = dpos;
        std::memcpy(&e, &t, sizeof t);
    }
}

// inlineBytes is always 8 bytes, zeroed first. A classic entry fills 4 of them from DataPos. A
// BigTIFF entry's value field starts 12 bytes in (tag 2, type 2, count 8).
bool TIETIFFIFDReader::EntryAt(int tagIndex, int64_t& count, uint16_t& type, int64_t& pos,
                               uint8_t inlineBytes[8]) const {
    if (tagIndex < 0 || tagIndex >= LoadedCount()) return false;
    std::memset(inlineBytes, 0, 8);
    if (!IFD.empty()) {
        const TTIFFTAG& e = IFD[static_cast<size_t>(tagIndex)];
        count = e.DataNum;
        type = e.DataType;
        pos = static_cast<int64_t>(e.DataPos);
        std::memcpy(inlineBytes, &e.DataPos, 4);
    } else {
        TBigTIFFTAG e;
        std::memcpy(&e, &BigIFD[static_cast<size_t>(tagIndex)], sizeof e);
        count = e.DataNum;
        type = e.DataType;
        pos = e.DataPos;
        std::memcpy(inlineBytes,
                    reinterpret_cast<const uint8_t*>(&BigIFD[static_cast<size_t>(tagIndex)]) + 12, 8);
    }
    return true;
}

int64_t TIETIFFIFDReader::GetDataNum(int tagIndex) const {
    return Fields(tagIndex).count;
}

uint16_t TIETIFFIFDReader::GetDataType(int tagIndex) const {
    return Fields(tagIndex).type;
}

int64_t TIETIFFIFDReader::GetDataPos(int tagIndex) const {
    return Fields(tagIndex).pos;
}

// When count times size overflows, the result saturates to the int64 limit of count's sign, for
// example a count of 2^62 of 8-byte values.
int64_t TIETIFFIFDReader::GetDataLengthInBytes(int tagIndex) const {
    int64_t count, pos;
    uint16_t type;
    uint8_t b[8];
    if (!EntryAt(tagIndex, count, type, pos, b)) return 0;
    int64_t len;
    if (__builtin_mul_overflow(count, static_cast<int64_t>(TiffTypeSize(type)), &len))
        return count < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return len;
}

namespace {

// One value of the type from its bytes in file order, in machine order: unsigned
// types zero-extended, signed integer types sign-extended, a rational as numerator
// (low half) and denominator (high half).
int64_t DecodeValue(uint16_t type, const uint8_t* b, bool le) {
    // b must hold one value's bytes. FLOAT and DOUBLE come back as raw bits for PlainNumber. A
    // rational 1/3 packs as 0x0000000300000001. Every other 1-byte type gives b[0].
    switch (type) {
    case TIFF_SHORT:
        return Get16(b, le);
    case TIFF_SSHORT:
        return static_cast<int16_t>(Get16(b, le));
    case TIFF_LONG:
    case TIFF_FLOAT:
    case TIFF_IFD:
        return Get32(b, le);
    case TIFF_SLONG:
        return static_cast<int32_t>(Get32(b, le));
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
        return static_cast<int64_t>(static_cast<uint64_t>(Get32(b, le)) |
                                    (static_cast<uint64_t>(Get32(b + 4, le)) << 32));
    case TIFF_DOUBLE:
    case TIFF_LONG8:
    case TIFF_SLONG8:
    case TIFF_IFD8:
        return static_cast<int64_t>(Get64(b, le));
    case TIFF_SBYTE:
        return static_cast<int8_t>(b[0]);
    default:
        return TiffTypeSize(type) == 0 ? 0 : b[0];
    }
}

} // namespace

int64_t TIETIFFIFDReader::GetItem(int tagIndex, int64_t dataIndex) const {
    return ItemOf(Fields(tagIndex), dataIndex); // an entry that cannot be read has no values
}

// Gives 0 for an index outside 0..count-1 and for an unknown type. For an in-line SHORT with count
// 2, index 1 takes bytes 2 and 3 of the value field.
int64_t TIETIFFIFDReader::ItemOf(const TEntryFields& e, int64_t dataIndex) const {
    if (dataIndex < 0 || dataIndex >= e.count) return 0;
    const int size = TiffTypeSize(e.type);
    if (size == 0) return 0;

    uint8_t b[8] = {};
    if (IsInline(e.count, size)) {
        std::memcpy(b, e.inlineBytes + dataIndex * size, static_cast<size_t>(size));
    } else {
        int64_t at;
        // A huge index or offset from a damaged entry gives 0 instead of a wrapped position.
        if (__builtin_mul_overflow(dataIndex, static_cast<int64_t>(size), &at) ||
            __builtin_add_overflow(at, e.pos, &at))
            return 0;
        ReadAt(at, b, static_cast<size_t>(size)); // bytes past the end stay 0
    }
    return DecodeValue(e.type, b, LittleEndian);
}

// Returns min(n, count) values. For an unknown type they are all 0; an n of 0 or less, or a bad
// index, gives an empty vector.
std::vector<int64_t> TIETIFFIFDReader::Values(int tagIndex, int64_t n) const {
    int64_t count, pos;
    uint16_t type;
    uint8_t inl[8];
    std::vector<int64_t> out;
    if (!EntryAt(tagIndex, count, type, pos, inl) || n <= 0) return out;
    n = std::min(n, count);
    out.assign(static_cast<size_t>(n), 0);
    const int size = TiffTypeSize(type);
    if (size == 0) return out;
    const uint8_t* src = inl;
    std::vector<uint8_t> block;
    if (!IsInline(count, size)) {
        // One read for the whole run; bytes past the stream's end stay 0.
        block.assign(static_cast<size_t>(n) * static_cast<size_t>(size), 0);
        ReadAt(pos, block.data(), block.size());
        src = block.data();
    }
    for (int64_t k = 0; k < n; ++k)
        out[static_cast<size_t>(k)] = DecodeValue(type, src + k * size, LittleEndian);
    return out;
}

// A linear scan that returns the first entry with the tag, so a repeated tag finds its earliest
// entry. BigIFD entries are packed, so their tag is copied out.
int TIETIFFIFDReader::FindTAG(uint16_t tagID) const {
    const int n = LoadedCount();
    if (!IFD.empty()) {
        for (int i = 0; i < n; ++i)
            if (IFD[static_cast<size_t>(i)].IdTag == tagID) return i;
    } else {
        for (int i = 0; i < n; ++i) {
            uint16_t tag;
            std::memcpy(&tag, &BigIFD[static_cast<size_t>(i)], sizeof tag);
            if (tag == tagID) return i;
        }
    }
    return -1;
}

namespace {

// The value of a non-rational entry as a number; rationals are handled by the caller.
double PlainNumber(uint16_t type, int64_t bits) {
    if (type == TIFF_FLOAT) {
        float f;
        const uint32_t u = static_cast<uint32_t>(bits);
        std::memcpy(&f, &u, sizeof f);
        return f;
    }
    if (type == TIFF_DOUBLE) {
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    if (type == TIFF_LONG8 || type == TIFF_IFD8) return static_cast<double>(static_cast<uint64_t>(bits));
    return static_cast<double>(bits);
}

} // namespace

// Signed picks whether SRATIONAL halves are read as signed. A zero denominator gives the
// numerator: 5/0 gives 5. Unsigned, SRATIONAL -1/2 reads as 4294967295/2.
template <bool Signed>
double TIETIFFIFDReader::RationalAt(int tagIndex, int idx) const {
    const TEntryFields e = Fields(tagIndex);
    const int64_t bits = ItemOf(e, idx);
    if (e.type != TIFF_RATIONAL && e.type != TIFF_SRATIONAL) return PlainNumber(e.type, bits);
    const auto numBits = static_cast<uint32_t>(bits);
    const auto denBits = static_cast<uint32_t>(static_cast<uint64_t>(bits) >> 32);
    // RATIONAL is two unsigned 32-bit numbers (1/2766694112 is a real exposure
    // index); only SRATIONAL holds signed ones.
    if (Signed && e.type == TIFF_SRATIONAL) {
        const auto num = static_cast<int32_t>(numBits), den = static_cast<int32_t>(denBits);
        return den == 0 ? num : static_cast<double>(num) / den;
    }
    return denBits == 0 ? numBits : static_cast<double>(numBits) / denBits;
}

double TIETIFFIFDReader::ReadRationalAt(int tagIndex, int idx) const { return RationalAt<true>(tagIndex, idx); }

double TIETIFFIFDReader::ReadURationalAt(int tagIndex, int idx) const { return RationalAt<false>(tagIndex, idx); }

double TIETIFFIFDReader::ReadRational(uint16_t tagID, int idx, double defaultValue) const {
    const int i = FindTAG(tagID);
    return i < 0 ? defaultValue : ReadRationalAt(i, idx);
}

double TIETIFFIFDReader::ReadURational(uint16_t tagID, int idx, double defaultValue) const {
    const int i = FindTAG(tagID);
    return i < 0 ? defaultValue : ReadURationalAt(i, idx);
}

// Rationals are truncated toward zero: 7/2 gives 3, and SRATIONAL -7/2 gives -3. Other types come
// straight from ItemOf, so a FLOAT or DOUBLE returns its bit pattern.
int64_t TIETIFFIFDReader::ReadIntegerAt(int tagIndex, int64_t idx) const {
    const TEntryFields e = Fields(tagIndex);
    if (e.type == TIFF_RATIONAL || e.type == TIFF_SRATIONAL) {
        if (idx < 0 || idx > std::numeric_limits<int>::max()) return 0;
        const double q = ReadRationalAt(tagIndex, static_cast<int>(idx));
        return std::isfinite(q) ? static_cast<int64_t>(std::trunc(q)) : 0;
    }
    return ItemOf(e, idx);
}

int64_t TIETIFFIFDReader::ReadInteger(uint16_t tagID, int64_t idx, int64_t def) const {
    const int i = FindTAG(tagID);
    return i < 0 ? def : ReadIntegerAt(i, idx);
}

// Values stored past the stream's end are dropped. A SHORT array of 50 at pos 100, with 120 bytes
// after StreamBase, yields 10 values. Returns the number of values placed in ar.
int TIETIFFIFDReader::ReadArrayIntegers(std::vector<int64_t>& ar, uint16_t tagID) const {
    const int i = FindTAG(tagID);
    if (i < 0) return 0;
    int64_t count = GetDataNum(i);
    const int size = TiffTypeSize(GetDataType(i));
    if (count < 0) count = 0;
    // Only the values the stream can actually hold.
    if (size > 0 && !IsInline(count, size)) {
        // A BigTIFF offset can be negative as a signed number: no room then.
        const int64_t pos = GetDataPos(i), avail = StreamSize() - StreamBase;
        const int64_t room = pos < 0 || pos > avail ? 0 : avail - pos;
        count = std::min(count, room / size);
    }
    count = std::min<int64_t>({count, StreamSize(), std::numeric_limits<int>::max()});
    ar = Values(i, count);
    return static_cast<int>(ar.size());
}

// Takes count bytes whatever the type's size. For an in-line entry, only up to DataPosSize bytes
// come from the value field, and the rest stay 0.
std::vector<uint8_t> TIETIFFIFDReader::ReadRawDataAsArrayOfByte(uint16_t tagID) const {
    const int i = FindTAG(tagID);
    if (i < 0) return {};
    const TEntryFields e = Fields(i);
    if (e.count <= 0 || e.count > StreamSize()) return {};
    std::vector<uint8_t> out(static_cast<size_t>(e.count), 0); // bytes the stream cannot supply stay 0
    if (IsInline(e.count, TiffTypeSize(e.type)))
        std::memcpy(out.data(), e.inlineBytes,
                    std::min<size_t>(out.size(), static_cast<size_t>(std::clamp(DataPosSize, 0, 8))));
    else
        ReadAt(e.pos, out.data(), out.size());
    return out;
}

// Rejects a count equal to the stream's size as well, one byte stricter than
// ReadRawDataAsArrayOfByte.
std::vector<uint8_t> TIETIFFIFDReader::ReadRawData(uint16_t tagID) const {
    const int i = FindTAG(tagID);
    if (i < 0) return {};
    if (GetDataNum(i) >= StreamSize()) return {};
    return ReadRawDataAsArrayOfByte(tagID);
}

// One-byte types are copied as stored. Other types give each value's low byte, so a SHORT 0x0141
// becomes 'A'. truncToEZ cuts the text at its first NUL.
std::string TIETIFFIFDReader::ReadString(uint16_t tagID, bool truncToEZ) const {
    const int i = FindTAG(tagID);
    if (i < 0) return {};
    const int64_t count = GetDataNum(i);
    if (count <= 0 || count >= StreamSize()) return {};
    std::string s;
    if (TiffTypeSize(GetDataType(i)) == 1) {
        const std::vector<uint8_t> raw = ReadRawDataAsArrayOfByte(tagID);
        s.assign(raw.begin(), raw.end());
    } else {
        const std::vector<int64_t> v = Values(i, count);
        s.resize(static_cast<size_t>(count));
        for (size_t k = 0; k < v.size(); ++k)
            s[k] = static_cast<char>(v[k] & 0xFF);
    }
    if (truncToEZ) {
        const size_t z = s.find('\0');
        if (z != std::string::npos) s.resize(z);
    }
    return s;
}

// Byte types pair bytes low byte first, whatever LittleEndian says: 41 00 gives u'A'. A count of 5
// gives 2 characters. Other types take two values per character, and the cast keeps the low 16
// bits.
std::u16string TIETIFFIFDReader::ReadWideString(uint16_t tagID) const {
    const int i = FindTAG(tagID);
    if (i < 0) return {};
    const int64_t count = GetDataNum(i);
    if (count < 2 || count >= StreamSize()) return {};
    const int64_t chars = count / 2; // a lone last byte is no character
    std::u16string s(static_cast<size_t>(chars), u'\0');
    if (TiffTypeSize(GetDataType(i)) == 1) {
        const std::vector<uint8_t> raw = ReadRawDataAsArrayOfByte(tagID);
        for (int64_t k = 0; k < chars; ++k)
            s[static_cast<size_t>(k)] = static_cast<char16_t>(raw[static_cast<size_t>(2 * k)] |
                                                              (raw[static_cast<size_t>(2 * k + 1)] << 8));
    } else {
        std::vector<int64_t> v = Values(i, 2 * chars);
        v.resize(static_cast<size_t>(2 * chars), 0);
        for (size_t k = 0; k < static_cast<size_t>(chars); ++k)
            s[k] = static_cast<char16_t>(static_cast<uint64_t>(v[2 * k]) +
                                         256 * static_cast<uint64_t>(v[2 * k + 1]));
    }
    // The terminating NUL pair, when the writer put one: some write none, and
    // their last character is text.
    if (!s.empty() && s.back() == u'\0') s.pop_back();
    return s;
}
