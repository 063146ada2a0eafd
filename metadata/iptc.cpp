#include "metadata/iptc.h"

#include "metadata/markerlist.h"
#include "metadata/photoshop.h"
#include "metadata/stream.h"
#include "platform/codepage.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace {

constexpr uint8_t kTag = 0x1C; // starts every IIM dataset
constexpr char kPhotoshop[] = "Photoshop 3.0";
constexpr size_t kPhotoshopLen = sizeof kPhotoshop - 1;
constexpr uint8_t kIptcResource[6] = {'8', 'B', 'I', 'M', 0x04, 0x04};
constexpr int kMaxShortLength = 0x7FFF;

uint32_t ReadBE32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void AppendBE32(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// Windows-1252 from 0x80 to 0x9F; its five unassigned bytes keep their C1 code points.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, //
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool IsValidUtf8(std::string_view bytes)
{
    return platform::WideToUtf8(platform::Utf8ToWide(bytes)) == bytes;
}

void WriteLE32(TStream& s, int32_t v)
{
    const auto u = static_cast<uint32_t>(v);
    const uint8_t b[4] = {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
    s.WriteExact(b, 4);
}

int32_t ReadLE32(TStream& s)
{
    uint8_t b[4];
    s.ReadExact(b, 4);
    return static_cast<int32_t>(uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) |
                                (uint32_t(b[3]) << 24));
}

// Walks the image resources after the "Photoshop 3.0" header to the IPTC
// resource 0x0404. True with [start, end) its data when found. Parsing the
// name and size fields keeps a size such as 0x00001C05, whose third byte looks
// like a dataset tag, from being read as a dataset.
bool FindIptcResource(const uint8_t* buf, size_t len, size_t& start, size_t& end)
{
    size_t p = kPhotoshopLen;
    if (p < len && buf[p] == 0) ++p;
    while (len - p >= 12) {
        if (!IsPhotoshopResourceSignature(buf + p)) return false;
        const unsigned id = (unsigned(buf[p + 4]) << 8) | buf[p + 5];
        const size_t nameField = (size_t(buf[p + 6]) + 2) & ~size_t(1); // length byte + name, even
        const size_t sizePos = p + 6;
        if (nameField > len - sizePos || 4 > len - sizePos - nameField) return false;
        const size_t size = ReadBE32(buf + sizePos + nameField);
        const size_t data = sizePos + nameField + 4;
        if (id == 0x0404) {
            start = data;
            end = size > len - data ? len : data + size;
            return true;
        }
        if (size > len - data) return false;
        const size_t padded = size + (size & 1);
        if (padded > len - data) return false;
        p = data + padded;
    }
    return false;
}

} // namespace

bool TIEIPTCInfoList::IsUtf8() const
{
    for (const Item& it : fItems)
        if (it.recordNumber == 1 && it.dataSet == 90 && it.data.size() >= 3 && it.data[0] == 0x1B &&
            it.data[1] == '%' && it.data[2] == 'G')
            return true;
    return false;
}

std::string TIEIPTCInfoList::TextToBytes(const std::string& text) const
{
    return IsUtf8() ? platform::AnsiToUtf8(text) : text;
}

std::string TIEIPTCInfoList::BytesToText(std::string bytes, bool utf8Declared)
{
    if (utf8Declared) return platform::Utf8ToAnsi(bytes);
    if (platform::CodePageIsUtf8() && !IsValidUtf8(bytes)) return platform::WideToAnsi(Cp1252ToWide(bytes));
    return bytes;
}

TIEIPTCInfoList::TTextBytes TIEIPTCInfoList::TextBytes() const
{
    TTextBytes found = TTextBytes::Ascii;
    for (const Item& it : fItems) {
        // 2:00 is the record version, a number; 2:200 to 2:202 an object preview.
        if (it.recordNumber != 2 || it.dataSet == 0 || (it.dataSet >= 200 && it.dataSet <= 202)) continue;
        const std::string_view text(reinterpret_cast<const char*>(it.data.data()), it.data.size());
        if (std::all_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            continue;
        if (!IsValidUtf8(text)) return TTextBytes::Other;
        found = TTextBytes::Utf8;
    }
    return found;
}

TIptcCharset IptcCharsetOf(const std::vector<TIEIPTCInfoList>& copies)
{
    bool declared = false, undeclared = false, utf8 = false, other = false;
    for (const TIEIPTCInfoList& copy : copies) {
        if (copy.IsUtf8()) {
            declared = true;
            continue;
        }
        undeclared = true;
        const TIEIPTCInfoList::TTextBytes bytes = copy.TextBytes();
        utf8 = utf8 || bytes == TIEIPTCInfoList::TTextBytes::Utf8;
        other = other || bytes == TIEIPTCInfoList::TTextBytes::Other;
    }
    if (!undeclared) return declared ? TIptcCharset::Utf8 : TIptcCharset::Open;
    if (!utf8 && !other) return TIptcCharset::Open;
    if (declared) return TIptcCharset::Mixed;
    return other ? TIptcCharset::Latin : TIptcCharset::UndeclaredUtf8;
}

std::u16string Cp1252ToWide(std::string_view bytes)
{
    std::u16string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out.push_back(b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : char16_t(b));
    }
    return out;
}

bool Cp1252Holds(std::u16string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char16_t c) {
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return true;
        // Of the rest, those the bytes 80 to 9F stand for (not their five unassigned ones).
        for (int b = 0; b < 32; ++b)
            if (kCp1252High[b] == c && c > 0xFF) return true;
        return false;
    });
}

std::string TIEIPTCInfoList::StringItem(int idx) const
{
    if (idx < 0 || idx >= Count()) return "";
    const auto& d = fItems[idx].data;
    return BytesToText(std::string(d.begin(), d.end()), IsUtf8());
}

void TIEIPTCInfoList::setStringItem(int idx, const std::string& value)
{
    const std::string bytes = TextToBytes(value);
    fItems.at(idx).data.assign(bytes.begin(), bytes.end());
    fUserChanged = true;
}

void TIEIPTCInfoList::setRecordNumber(int idx, int value)
{
    fItems.at(idx).recordNumber = value;
    fUserChanged = true;
}

void TIEIPTCInfoList::setDataSet(int idx, int value)
{
    fItems.at(idx).dataSet = value;
    fUserChanged = true;
}

const uint8_t* TIEIPTCInfoList::GetItemData(int idx) const
{
    if (idx < 0 || idx >= Count() || fItems[idx].data.empty()) return nullptr;
    return fItems[idx].data.data();
}

int TIEIPTCInfoList::GetItemLength(int idx) const
{
    if (idx < 0 || idx >= Count()) return 0;
    return static_cast<int>(fItems[idx].data.size());
}

int TIEIPTCInfoList::AddStringItem(int recordNumber, int dataSet, const std::string& value)
{
    const std::string bytes = TextToBytes(value);
    return AddBufferItem(recordNumber, dataSet, bytes.data(), static_cast<int>(bytes.size()));
}

int TIEIPTCInfoList::AddBufferItem(int recordNumber, int dataSet, const void* buffer, int bufferLength)
{
    Item it;
    it.recordNumber = recordNumber;
    it.dataSet = dataSet;
    if (buffer && bufferLength > 0) {
        const auto* p = static_cast<const uint8_t*>(buffer);
        it.data.assign(p, p + bufferLength);
    }
    fItems.push_back(std::move(it));
    fUserChanged = true;
    return Count() - 1;
}

void TIEIPTCInfoList::InsertStringItem(int idx, int recordNumber, int dataSet, const std::string& value)
{
    if (idx < 0 || idx > Count()) idx = Count();
    const std::string bytes = TextToBytes(value);
    Item it;
    it.recordNumber = recordNumber;
    it.dataSet = dataSet;
    it.data.assign(bytes.begin(), bytes.end());
    fItems.insert(fItems.begin() + idx, std::move(it));
    fUserChanged = true;
}

int TIEIPTCInfoList::IndexOf(int recordNumber, int dataSet) const
{
    for (int i = 0; i < Count(); ++i)
        if (fItems[i].recordNumber == recordNumber && fItems[i].dataSet == dataSet) return i;
    return -1;
}

void TIEIPTCInfoList::DeleteItem(int idx)
{
    if (idx < 0 || idx >= Count()) return;
    fItems.erase(fItems.begin() + idx);
    fUserChanged = true;
}

void TIEIPTCInfoList::Clear()
{
    fItems.clear();
    fUserChanged = true;
}

void TIEIPTCInfoList::Assign(const TIEIPTCInfoList* source)
{
    if (!source) return;
    if (source != this) fItems = source->fItems;
    fUserChanged = true;
}

void TIEIPTCInfoList::SaveToStream(TStream& stream) const
{
    WriteLE32(stream, 0);
    WriteLE32(stream, Count());
    for (const Item& it : fItems) {
        WriteLE32(stream, it.recordNumber);
        WriteLE32(stream, it.dataSet);
        WriteLE32(stream, static_cast<int32_t>(it.data.size()));
        if (!it.data.empty()) stream.WriteExact(it.data.data(), it.data.size());
    }
}

void TIEIPTCInfoList::LoadFromStream(TStream& stream)
{
    Clear();
    try {
        ReadLE32(stream); // reserved
        const int32_t count = ReadLE32(stream);
        // Every dataset takes at least its 12-byte header.
        if (count < 0 || count > stream.Remaining() / 12) throw EStreamError("Invalid IPTC stream");
        fItems.reserve(static_cast<size_t>(count));
        for (int32_t k = 0; k < count; ++k) {
            Item it;
            it.recordNumber = ReadLE32(stream);
            it.dataSet = ReadLE32(stream);
            const int32_t length = ReadLE32(stream);
            if (length < 0 || length > stream.Remaining()) throw EStreamError("Invalid IPTC stream");
            it.data.resize(static_cast<size_t>(length));
            if (length > 0) stream.ReadExact(it.data.data(), it.data.size());
            fItems.push_back(std::move(it));
        }
    } catch (...) {
        fItems.clear();
        throw;
    }
    fUserChanged = true;
}

bool TIEIPTCInfoList::LoadFromStandardBuffer(const uint8_t* buffer, int bufferLength)
{
    Clear();
    if (!buffer || bufferLength <= 0) return false;
    const auto* buf = buffer;
    size_t len = static_cast<size_t>(bufferLength);
    bool result = false;
    size_t i = 0;
    bool ok = true;

    if (len >= kPhotoshopLen && std::memcmp(buf, kPhotoshop, kPhotoshopLen) == 0) {
        size_t start = 0, end = 0;
        if (FindIptcResource(buf, len, start, end)) {
            i = start;
            len = end;
        } else {
            // Resources that do not walk: look for the IPTC resource's signature.
            ok = false;
            for (size_t p = 0; len - p >= sizeof kIptcResource; ++p) {
                if (std::memcmp(buf + p, kIptcResource, sizeof kIptcResource) == 0) {
                    i = p + sizeof kIptcResource;
                    ok = true;
                    break;
                }
            }
        }
    }

    if (ok) {
        fItems.reserve(16); // a photo's datasets: a caption, a few keywords, a place
        // The first dataset tag; within a run of tags the last one, so that a
        // size field ending in 0x1C does not start a false dataset.
        while (i < len && buf[i] != kTag) ++i;
        while (i < len && len - i > 1 && buf[i + 1] == kTag) ++i;

        while (i < len && buf[i] == kTag) {
            if (len - i < 6) break;
            const int record = buf[i + 1];
            const int dataSet = buf[i + 2];
            int64_t length;
            size_t start;
            if (buf[i + 3] & 0x80) {
                if (len - i < 9) break;
                length = static_cast<int32_t>(ReadBE32(buf + i + 5));
                start = i + 9;
            } else {
                length = (int(buf[i + 3]) << 8) | buf[i + 4];
                start = i + 5;
            }
            if (length < 0) length = -length;
            if (length > std::numeric_limits<int32_t>::max()) break; // only bit 31 set
            if (static_cast<uint64_t>(length) > len - start) break;
            Item it;
            it.recordNumber = record;
            it.dataSet = dataSet;
            it.data.assign(buf + start, buf + start + length);
            fItems.push_back(std::move(it));
            result = true;
            i = start + static_cast<size_t>(length);
        }
    }
    fUserChanged = false;
    return result;
}

std::vector<uint8_t> TIEIPTCInfoList::SaveToStandardBuffer(bool writeHeader) const
{
    std::vector<uint8_t> out;
    if (fItems.empty()) return out;
    if (writeHeader) {
        out.assign(kPhotoshop, kPhotoshop + kPhotoshopLen);
        out.push_back(0);
        out.insert(out.end(), kIptcResource, kIptcResource + sizeof kIptcResource);
        out.push_back(0); // empty resource name, padded to even
        out.push_back(0);
        AppendBE32(out, 0); // resource size, filled in below
    } else {
        const uint8_t recordVersion[] = {kTag, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02};
        out.assign(recordVersion, recordVersion + sizeof recordVersion);
    }
    const size_t headerSize = out.size();
    for (const Item& it : fItems) {
        if ((it.recordNumber == 2 && it.dataSet == 0) || it.data.empty()) continue;
        out.push_back(kTag);
        out.push_back(static_cast<uint8_t>(it.recordNumber));
        out.push_back(static_cast<uint8_t>(it.dataSet));
        const size_t n = it.data.size();
        if (n <= kMaxShortLength) {
            out.push_back(static_cast<uint8_t>(n >> 8));
            out.push_back(static_cast<uint8_t>(n));
        } else {
            out.push_back(0x80);
            out.push_back(0x04);
            AppendBE32(out, static_cast<uint32_t>(n));
        }
        out.insert(out.end(), it.data.begin(), it.data.end());
    }
    const size_t datasetsSize = out.size() - headerSize;
    if (out.size() % 2) out.push_back(0);
    if (writeHeader) {
        const auto s = static_cast<uint32_t>(datasetsSize);
        out[22] = uint8_t(s >> 24);
        out[23] = uint8_t(s >> 16);
        out[24] = uint8_t(s >> 8);
        out[25] = uint8_t(s);
    }
    return out;
}

std::vector<TIEIPTCInfoList> IptcCopiesOf(const TIEMarkerList& segments)
{
    constexpr uint8_t kApp13 = 0xED;
    std::vector<uint8_t> block;
    for (int i = 0; i < segments.Count(); ++i) {
        if (segments.MarkerType(i) != kApp13 || !segments.MarkerHeld(i)) continue;
        const std::vector<uint8_t>& payload = segments.MarkerBytes(i);
        if (IsPhotoshopPayload(payload.data(), payload.size()))
            block.insert(block.end(), payload.begin() + long(kPhotoshopHeader), payload.end());
    }
    std::vector<TIEIPTCInfoList> copies;
    TBufferStream stream(block.data(), block.size());
    TPhotoshopResourceWalk walk(stream);
    TPhotoshopResource r;
    while (walk.Next(r)) {
        if (r.id != kPhotoshopIptc || r.dataLength == 0) continue;
        TIEIPTCInfoList& copy = copies.emplace_back();
        copy.LoadFromStandardBuffer(
            block.data() + r.dataOffset,
            static_cast<int>(std::min<int64_t>(r.dataLength, std::numeric_limits<int>::max())));
    }
    if (!copies.empty()) return copies;
    for (int i = 0; i < segments.Count(); ++i) {
        if (segments.MarkerType(i) != kApp13 || !segments.MarkerHeld(i)) continue;
        TIEIPTCInfoList bare;
        if (!IsPhotoshopPayload(segments.MarkerData(i), segments.MarkerLength(i)) &&
            bare.LoadFromStandardBuffer(segments.MarkerData(i), segments.MarkerLength(i))) {
            copies.push_back(std::move(bare));
            break;
        }
    }
    return copies;
}
