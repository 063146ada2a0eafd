#include "metadata/markerlist.h"

#include "metadata/exifpayload.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kApp1 = 225;
constexpr uint8_t kApp2 = 226;
constexpr size_t kMaxPayload = 0xFFFF;

std::shared_ptr<TMemoryStream> CopyPayload(const uint8_t* data, uint16_t datalen)
{
    if (!data || datalen == 0) return std::make_shared<TMemoryStream>();
    return std::make_shared<TMemoryStream>(data, datalen);
}

// True for an APP2 payload that is one chunk of an ICC profile ("ICC_PROFILE\0",
// sequence number, chunk count).
bool IsIccChunk(const std::vector<uint8_t>& p)
{
    static const char kSig[] = "ICC_PROFILE";
    return p.size() > 13 && std::memcmp(p.data(), kSig, sizeof kSig) == 0;
}

void WriteInt32(TStream& s, int32_t v)
{
    const uint32_t u = static_cast<uint32_t>(v);
    const uint8_t b[4] = {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
    s.WriteExact(b, 4);
}

int32_t ReadInt32(TStream& s)
{
    uint8_t b[4];
    if (s.Read(b, 4) != 4) throw EIEMarkerListError("Segment list: stream ends early");
    return static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
}

} // namespace

int TIEMarkerList::AddMarker(uint8_t marker, const uint8_t* data, uint16_t datalen)
{
    fEntries.push_back({CopyPayload(data, datalen), marker, std::nullopt});
    return Count() - 1;
}

int TIEMarkerList::AddMarker(uint8_t marker, std::vector<uint8_t>&& payload)
{
    if (payload.size() > kMaxPayload) payload.resize(kMaxPayload);
    fEntries.push_back({std::make_shared<TMemoryStream>(std::move(payload)), marker, std::nullopt});
    return Count() - 1;
}

int TIEMarkerList::AddMarkerAt(uint8_t marker, int64_t offset, uint16_t length, std::vector<uint8_t>&& head)
{
    if (head.size() > length) head.resize(length);
    fEntries.push_back({std::make_shared<TMemoryStream>(std::move(head)), marker, Place{offset, length}});
    return Count() - 1;
}

void TIEMarkerList::InsertMarker(int idx, const uint8_t* data, uint8_t marker, uint16_t datalen)
{
    fEntries.insert(fEntries.begin() + idx, Entry{CopyPayload(data, datalen), marker, std::nullopt});
}

void TIEMarkerList::SetMarker(int idx, uint8_t marker, const uint8_t* data, uint16_t datalen)
{
    fEntries.at(idx) = Entry{CopyPayload(data, datalen), marker, std::nullopt};
}

const uint8_t* TIEMarkerList::MarkerData(int idx) const
{
    const auto& d = fEntries.at(idx).data->Bytes();
    return d.empty() ? nullptr : d.data();
}

uint16_t TIEMarkerList::SegmentLength(int idx) const
{
    const Entry& e = fEntries.at(idx);
    return e.place ? e.place->length : static_cast<uint16_t>(e.data->Size());
}

int64_t TIEMarkerList::MarkerOffset(int idx) const
{
    const Entry& e = fEntries.at(idx);
    return e.place ? e.place->offset : -1;
}

TMemoryStream& TIEMarkerList::MarkerStream(int idx)
{
    Entry& e = fEntries.at(idx);
    if (e.data.use_count() > 1) e.data = std::make_shared<TMemoryStream>(e.data->Bytes());
    // What is written through the stream is the payload from now on.
    e.place.reset();
    TMemoryStream& s = *e.data;
    s.SetPosition(0);
    return s;
}

int TIEMarkerList::IndexOf(uint8_t marker) const
{
    auto it = std::find_if(fEntries.begin(), fEntries.end(), [marker](const Entry& e) { return e.type == marker; });
    return it == fEntries.end() ? -1 : static_cast<int>(it - fEntries.begin());
}

void TIEMarkerList::DeleteMarker(int idx)
{
    fEntries.erase(fEntries.begin() + idx);
}

void TIEMarkerList::DeleteMarkerInstances(uint8_t markerType)
{
    for (int i = IndexOf(markerType); i >= 0; i = IndexOf(markerType)) DeleteMarker(i);
}

void TIEMarkerList::Clear()
{
    fEntries.clear();
}

void TIEMarkerList::ClearExcept(const std::vector<uint8_t>& types)
{
    std::erase_if(fEntries,
                  [&types](const Entry& e) { return std::find(types.begin(), types.end(), e.type) == types.end(); });
}

void TIEMarkerList::Assign(const TIEMarkerList* source)
{
    if (!source || source == this) return;
    Clear();
    fEntries.reserve(source->fEntries.size());
    for (const Entry& e : source->fEntries)
        fEntries.push_back({std::make_shared<TMemoryStream>(e.data->Bytes()), e.type, e.place});
}

int TIEMarkerList::CompareMarkers(int a, int b) const
{
    const Entry& ea = fEntries[a];
    const Entry& eb = fEntries[b];
    if (ea.type == kApp2 && eb.type == kApp2) {
        // A chunk not held keeps its first bytes, its number among them.
        const auto& pa = ea.data->Bytes();
        const auto& pb = eb.data->Bytes();
        if (IsIccChunk(pa) && IsIccChunk(pb)) return int(pa[12]) - int(pb[12]);
    }
    return int(ea.type) - int(eb.type);
}

void TIEMarkerList::SwapMarkers(int a, int b)
{
    std::swap(fEntries[a], fEntries[b]);
}

// Hoare partition around the middle element; the pivot's index follows it when
// it is exchanged.
void TIEMarkerList::QuickSort(int lo, int hi)
{
    while (lo < hi) {
        int i = lo, j = hi;
        int pivot = lo + (hi - lo) / 2;
        while (i <= j) {
            while (CompareMarkers(i, pivot) < 0) ++i;
            while (CompareMarkers(j, pivot) > 0) --j;
            if (i <= j) {
                if (i != j) {
                    SwapMarkers(i, j);
                    if (pivot == i)
                        pivot = j;
                    else if (pivot == j)
                        pivot = i;
                }
                ++i;
                --j;
            }
        }
        // Recurse into the smaller side, loop on the larger one.
        if (j - lo < hi - i) {
            QuickSort(lo, j);
            lo = i;
        } else {
            QuickSort(i, hi);
            hi = j;
        }
    }
}

void TIEMarkerList::Sort()
{
    if (Count() > 1) QuickSort(0, Count() - 1);

    const int firstApp1 = IndexOf(kApp1);
    if (firstApp1 < 0) return;
    for (int i = firstApp1 + 1; i < Count(); ++i) {
        if (fEntries[i].type == kApp1 && IsExifPayload(MarkerData(i), MarkerLength(i))) SwapMarkers(firstApp1, i);
    }
}

void TIEMarkerList::SaveToStream(TStream& stream) const
{
    stream.WriteByte(0);
    WriteInt32(stream, Count());
    for (const Entry& e : fEntries) {
        stream.WriteByte(e.type);
        const auto& bytes = e.data->Bytes();
        WriteInt32(stream, static_cast<int32_t>(bytes.size()));
        if (!bytes.empty()) stream.WriteExact(bytes.data(), bytes.size());
    }
}

void TIEMarkerList::LoadFromStream(TStream& stream)
{
    Clear();
    try {
        uint8_t reserved;
        if (stream.Read(&reserved, 1) != 1) throw EIEMarkerListError("Segment list: stream ends early");
        const int32_t count = ReadInt32(stream);
        // Each segment takes at least 5 bytes of the stream: a count beyond that
        // is damage, not a reason to reserve memory.
        if (count < 0 || count > stream.Remaining() / 5) throw EIEMarkerListError("Segment list: bad segment count");
        for (int32_t n = 0; n < count; ++n) {
            uint8_t code;
            if (stream.Read(&code, 1) != 1) throw EIEMarkerListError("Segment list: stream ends early");
            const int32_t len = ReadInt32(stream);
            if (len < 0 || static_cast<size_t>(len) > kMaxPayload)
                throw EIEMarkerListError("Segment list: bad segment length");
            if (len > stream.Remaining()) throw EIEMarkerListError("Segment list: stream ends early");
            auto payload = std::make_shared<TMemoryStream>();
            payload->SetSize(static_cast<size_t>(len));
            if (len > 0 && stream.Read(payload->Memory(), static_cast<size_t>(len)) != static_cast<size_t>(len))
                throw EIEMarkerListError("Segment list: stream ends early");
            fEntries.push_back({std::move(payload), code, std::nullopt});
        }
    } catch (...) {
        Clear();
        throw;
    }
}
