/*
 * Builds a little-endian classic TIFF directory on a stream. Each Write* method turns one value
 * into an entry in fItems. A value of at most 4 bytes is packed into the entry's DataPos. A larger
 * value is written to the stream at once, at the position PadToEven returns, and that position
 * becomes DataPos. WriteDirectory must come after every value, because it sorts the collected
 * entries and writes them. Every write reports a short write through the shared aborting flag
 * instead of returning early, so callers check the flag once at the end.
 */
#include "metadata/tiffwriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tiffwrite {

// The flag is only ever set, never cleared, and later writes still go to the stream after a
// failure.
void WriteChecked(TStream& stream, const void* data, size_t size, bool& aborting) {
    if (size == 0) return;
    if (stream.Write(data, size) != size) aborting = true;
}

// Bytes go low first whatever the host order, so the output is always "II" order.
void WriteU16(TStream& stream, uint16_t v, bool& aborting) {
    const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    WriteChecked(stream, b, 2, aborting);
}

void WriteU32(TStream& stream, uint32_t v, bool& aborting) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    WriteChecked(stream, b, 4, aborting);
}

} // namespace tiffwrite

using namespace tiffwrite;

namespace {

// A null list means no filtering, so every tag is written.
bool Listed(int tag, const std::vector<int>* list) {
    return !list || std::find(list->begin(), list->end(), tag) != list->end();
}

// Positions in a data stream are 32-bit in the entry; the structures written here
// stay far below 4 GB (an APP1 segment holds 64 KB).
uint32_t Pos32(int64_t pos) {
    return static_cast<uint32_t>(pos);
}

void WriteRational(TStream& stream, double value, bool& aborting) {
    int32_t num, den;
    // A TIFF rational is 8 bytes, numerator then denominator, each as 32 bits.
    DoubleToRational(value, num, den, kRationalTolerance);
    WriteU32(stream, static_cast<uint32_t>(num), aborting);
    WriteU32(stream, static_cast<uint32_t>(den), aborting);
}

// The low 32 bits of a whole number of any size, as two's complement.
uint32_t Low32(double whole) {
    // Worked numbers: -1 gives m = 1 and u = 0xFFFFFFFF; 4294967297 gives m = 1 and u = 1, so
    // whole numbers past 32 bits wrap instead of saturating.
    const double m = std::fmod(std::fabs(whole), 4294967296.0);
    uint32_t u = static_cast<uint32_t>(m);
    if (whole < 0) u = 0u - u;
    return u;
}

} // namespace

void DoubleToRational(double value, int32_t& numerator, int32_t& denominator, double tolerance) {
    constexpr int64_t kMax = 2147483647;
    // NaN compares false with everything, so it is caught before the sign test.
    if (std::isnan(value)) {
        numerator = 0;
        denominator = 1;
        return;
    }
    const int s = value < 0 ? -1 : 1;
    const double a = std::fabs(value);
    if (std::isinf(a)) {
        numerator = s * 999999999;
        denominator = 1;
        return;
    }
    // Whole values, including huge ones, keep denominator 1 and wrap through Low32 rather than
    // being clamped to kMax.
    if (a == std::trunc(a)) {
        numerator = static_cast<int32_t>(Low32(value));
        denominator = 1;
        return;
    }
    // Below this the convergent denominators would pass kMax, so a fixed smallest fraction is used
    // instead.
    if (a < 1e-19) {
        numerator = s;
        denominator = 999999999;
        return;
    }
    // Any double above 1e19 is a whole number and has been handled above.
    int64_t p = static_cast<int64_t>(std::trunc(a));
    int64_t q = 1;
    int64_t qPrev = 0;
    double x = a;
    // Each pass takes the next continued-fraction term of a. Worked numbers for 0.75: the first
    // term 1 gives q = 1, p = 1. The second term 3 gives q = 1·3 + 1 = 4, p = trunc(3 + 0.5) = 3,
    // and any positive tolerance then stops the loop at 3/4.
    for (;;) {
        x = 1.0 / (x - std::trunc(x));
        const double tx = std::trunc(x);
        // q only grows, so a partial quotient past the limit overflows q.
        if (tx > static_cast<double>(kMax)) break;
        const int64_t qNew = q * static_cast<int64_t>(tx) + qPrev;
        if (qNew > kMax) break;
        // p is the numerator nearest a·q, rounded, not the convergent's own recurrence value.
        const double pd = std::trunc(a * static_cast<double>(qNew) + 0.5);
        if (pd > static_cast<double>(kMax)) break;
        qPrev = q;
        q = qNew;
        p = static_cast<int64_t>(pd);
        if (tolerance > std::fabs(a - static_cast<double>(p) / static_cast<double>(q))) break;
        // A zero fractional part means the expansion has ended; without this stop the next pass
        // would divide by zero.
        if (x == tx) break;
    }
    // Casting through uint32 keeps the sign bits of s·p, which lies within ±kMax.
    numerator = static_cast<int32_t>(static_cast<uint32_t>(s * p));
    denominator = static_cast<int32_t>(q);
}

void TIETIFFIFDWriter::AddTag(uint16_t idTag, uint16_t dataType, uint32_t dataNum, uint32_t dataPos) {
    // The count is stored as int32, so counts above INT32_MAX turn negative in the item, but
    // WriteDirectory writes the same 32 bits back out.
    fItems.push_back({idTag, dataType, static_cast<int32_t>(dataNum), dataPos});
}

void TIETIFFIFDWriter::ReorderTags() {
    std::sort(fItems.begin(), fItems.end(),
              [](const TTIFFTAG& a, const TTIFFTAG& b) { return a.IdTag < b.IdTag; });
}

bool TIETIFFIFDWriter::HasTag(int tag) const {
    return std::any_of(fItems.begin(), fItems.end(), [tag](const TTIFFTAG& t) { return t.IdTag == tag; });
}

// Byte i goes into bits 8i, and WriteDirectory writes DataPos low byte first, so the bytes land in
// the field in their given order. Any unused bytes of the field stay 0.
void TIETIFFIFDWriter::AddInline(int tag, uint16_t dataType, uint32_t count, const uint8_t* bytes, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n && i < 4; ++i)
        v |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    AddTag(static_cast<uint16_t>(tag), dataType, count, v);
}

void TIETIFFIFDWriter::WriteSingleLong(int tag, int32_t val) {
    AddTag(static_cast<uint16_t>(tag), TIFF_LONG, 1, static_cast<uint32_t>(val));
}

void TIETIFFIFDWriter::WriteSingleShort(int tag, uint16_t val, const std::vector<int>* writeIfInList) {
    if (!Listed(tag, writeIfInList)) return;
    // The short sits in the low half, which WriteDirectory emits first, so it occupies the first
    // two bytes of the field.
    AddTag(static_cast<uint16_t>(tag), TIFF_SHORT, 1, val);
}

void TIETIFFIFDWriter::WriteSingleByte(int tag, uint8_t val) {
    AddTag(static_cast<uint16_t>(tag), TIFF_BYTE, 1, val);
}

void TIETIFFIFDWriter::WriteSingleUndefined(int tag, uint32_t val, const std::vector<int>* writeIfInList) {
    if (!Listed(tag, writeIfInList)) return;
    AddTag(static_cast<uint16_t>(tag), TIFF_UNDEFINED, 1, val);
}

void TIETIFFIFDWriter::WriteMiniString(int tag, const std::string& ss) {
    // Longer strings are cut to 4 bytes and no NUL is added. An empty string still adds an entry,
    // with count 0.
    const size_t n = std::min<size_t>(ss.size(), 4);
    AddInline(tag, TIFF_ASCII, static_cast<uint32_t>(n), reinterpret_cast<const uint8_t*>(ss.data()), n);
}

void TIETIFFIFDWriter::WriteMiniByteString(int tag, const std::string& ss) {
    const size_t n = std::min<size_t>(ss.size(), 4);
    AddInline(tag, TIFF_BYTE, static_cast<uint32_t>(n), reinterpret_cast<const uint8_t*>(ss.data()), n);
}

void TIETIFFIFDWriter::WriteMiniText(TStream& stream, int tag, uint16_t dataType, const std::string& ss,
                                     bool& aborting) {
    // ASCII values end with a NUL that the count includes, as TIFF requires and
    // readers check; other types hold the bytes alone.
    std::vector<uint8_t> bytes(ss.begin(), ss.end());
    if (dataType == TIFF_ASCII) bytes.push_back(0);
    // Worked numbers: "abc" becomes 4 bytes with its NUL and fits in the field; "abcd" becomes 5
    // bytes and goes out of line.
    if (bytes.size() <= 4) {
        AddInline(tag, dataType, static_cast<uint32_t>(bytes.size()), bytes.data(), bytes.size());
        return;
    }
    const int64_t pos = PadToEven(stream, aborting);
    AddTag(static_cast<uint16_t>(tag), dataType, static_cast<uint32_t>(bytes.size()), Pos32(pos));
    WriteChecked(stream, bytes.data(), bytes.size(), aborting);
}

void TIETIFFIFDWriter::WriteString(TStream& stream, int tag, const std::string& ss, bool& aborting) {
    if (ss.empty()) return;
    WriteMiniText(stream, tag, TIFF_ASCII, ss, aborting);
}

void TIETIFFIFDWriter::WriteWideString(TStream& stream, int tag, const std::u16string& ss, bool& aborting) {
    const size_t n = ss.size();
    if (n == 0) return;
    // One character plus its NUL pair is exactly 4 bytes. The two NUL bytes come from AddInline's
    // zero fill, so the count is 4 while only 2 bytes are passed.
    if (n == 1) {
        const uint8_t b[2] = {static_cast<uint8_t>(ss[0]), static_cast<uint8_t>(ss[0] >> 8)};
        AddInline(tag, TIFF_BYTE, 4, b, 2);
        return;
    }
    const int64_t pos = PadToEven(stream, aborting);
    std::vector<uint8_t> bytes;
    bytes.reserve(2 * n + 2);
    for (char16_t c : ss) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    // The NUL pair is part of the value, so the count is 2n + 2; for example, "ab" gives 6.
    bytes.push_back(0);
    bytes.push_back(0);
    WriteChecked(stream, bytes.data(), bytes.size(), aborting);
    AddTag(static_cast<uint16_t>(tag), TIFF_BYTE, static_cast<uint32_t>(bytes.size()), Pos32(pos));
}

void TIETIFFIFDWriter::WriteSingleRational(TStream& stream, int tag, double value, bool& aborting,
                                           const std::vector<int>* writeIfInList) {
    if (!Listed(tag, writeIfInList)) return;
    // A rational never fits the 4-byte field, so it always goes out of line.
    const int64_t pos = PadToEven(stream, aborting);
    AddTag(static_cast<uint16_t>(tag), TIFF_RATIONAL, 1, Pos32(pos));
    WriteRational(stream, value, aborting);
}

void TIETIFFIFDWriter::WriteMultiRational(TStream& stream, int tag, const std::vector<double>& values,
                                          bool& aborting) {
    const int64_t pos = PadToEven(stream, aborting);
    // An empty vector still adds an entry with count 0 and a position, but writes no data.
    AddTag(static_cast<uint16_t>(tag), TIFF_RATIONAL, static_cast<uint32_t>(values.size()), Pos32(pos));
    for (double v : values)
        WriteRational(stream, v, aborting);
}

void TIETIFFIFDWriter::WriteMultiShort(TStream& stream, int tag, const std::vector<uint16_t>& vals,
                                       bool& aborting) {
    const size_t n = vals.size();
    // Up to two shorts fit the field: the first is in the low half, the second in the high half.
    // With n = 0 the entry has count 0 and value 0.
    if (n <= 2) {
        uint32_t v = 0;
        if (n >= 1) v = vals[0];
        if (n == 2) v |= static_cast<uint32_t>(vals[1]) << 16;
        AddTag(static_cast<uint16_t>(tag), TIFF_SHORT, static_cast<uint32_t>(n), v);
        return;
    }
    const int64_t pos = PadToEven(stream, aborting);
    AddTag(static_cast<uint16_t>(tag), TIFF_SHORT, static_cast<uint32_t>(n), Pos32(pos));
    for (uint16_t v : vals)
        WriteU16(stream, v, aborting);
}

void TIETIFFIFDWriter::WriteMultiLongEx(TStream& stream, int tag, const uint32_t* arr, int arraylen,
                                        bool& aborting) {
    // A negative length becomes an entry with count 0. Longs are written out of line for every
    // count, including 1.
    if (arraylen < 0) arraylen = 0;
    const int64_t pos = PadToEven(stream, aborting);
    AddTag(static_cast<uint16_t>(tag), TIFF_LONG, static_cast<uint32_t>(arraylen), Pos32(pos));
    for (int i = 0; i < arraylen; ++i)
        WriteU32(stream, arr[i], aborting);
}

void TIETIFFIFDWriter::WriteArrayOfByte(TStream& stream, uint16_t tag, uint16_t dataType,
                                        const std::vector<uint8_t>& buffer, bool& aborting) {
    // An empty buffer adds no entry at all.
    if (buffer.empty()) return;
    if (buffer.size() <= 4) {
        AddInline(tag, dataType, static_cast<uint32_t>(buffer.size()), buffer.data(), buffer.size());
        return;
    }
    const int64_t pos = PadToEven(stream, aborting);
    AddTag(tag, dataType, static_cast<uint32_t>(buffer.size()), Pos32(pos));
    WriteChecked(stream, buffer.data(), buffer.size(), aborting);
}

int64_t TIETIFFIFDWriter::WriteDirectory(TStream& stream, uint32_t nextIfd, bool& aborting) {
    // The returned position lets the caller put this directory's offset into the header or a
    // previous next-IFD field.
    const int64_t pos = PadToEven(stream, aborting);
    WriteU16(stream, static_cast<uint16_t>(Count()), aborting);
    // Entries are sorted by tag, but duplicates are kept as they are; sorting after the count is
    // written is harmless because sorting does not change the count.
    ReorderTags();
    std::vector<uint8_t> buf;
    buf.reserve(fItems.size() * 12);
    for (const auto& t : fItems) {
        const uint8_t e[12] = {static_cast<uint8_t>(t.IdTag),         static_cast<uint8_t>(t.IdTag >> 8),
                               static_cast<uint8_t>(t.DataType),      static_cast<uint8_t>(t.DataType >> 8),
                               static_cast<uint8_t>(t.DataNum),       static_cast<uint8_t>(t.DataNum >> 8),
                               static_cast<uint8_t>(t.DataNum >> 16), static_cast<uint8_t>(t.DataNum >> 24),
                               static_cast<uint8_t>(t.DataPos),       static_cast<uint8_t>(t.DataPos >> 8),
                               static_cast<uint8_t>(t.DataPos >> 16), static_cast<uint8_t>(t.DataPos >> 24)};
        buf.insert(buf.end(), e, e + 12);
    }
    // Entries go out in one write: 2 + 12·n + 4 bytes in all, including the count and the
    // next-directory offset.
    WriteChecked(stream, buf.data(), buf.size(), aborting);
    WriteU32(stream, nextIfd, aborting);
    return pos;
}
