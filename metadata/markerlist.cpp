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
    fData.push_back(CopyPayload(data, datalen));
    fType.push_back(marker);
    return Count() - 1;
}

int TIEMarkerList::AddMarker(uint8_t marker, std::vector<uint8_t>&& payload)
{
    if (payload.size() > kMaxPayload) payload.resize(kMaxPayload);
    fData.push_back(std::make_shared<TMemoryStream>(std::move(payload)));
    fType.push_back(marker);
    return Count() - 1;
}

void TIEMarkerList::InsertMarker(int idx, const uint8_t* data, uint8_t marker, uint16_t datalen)
{
    fData.insert(fData.begin() + idx, CopyPayload(data, datalen));
    fType.insert(fType.begin() + idx, marker);
}

void TIEMarkerList::SetMarker(int idx, uint8_t marker, const uint8_t* data, uint16_t datalen)
{
    fData.at(idx) = CopyPayload(data, datalen);
    fType.at(idx) = marker;
}

const uint8_t* TIEMarkerList::MarkerData(int idx) const
{
    const auto& d = fData.at(idx)->Bytes();
    return d.empty() ? nullptr : d.data();
}

TMemoryStream& TIEMarkerList::MarkerStream(int idx)
{
    std::shared_ptr<TMemoryStream>& payload = fData.at(idx);
    if (payload.use_count() > 1) payload = std::make_shared<TMemoryStream>(payload->Bytes());
    TMemoryStream& s = *payload;
    s.SetPosition(0);
    return s;
}

int TIEMarkerList::IndexOf(uint8_t marker) const
{
    auto it = std::find(fType.begin(), fType.end(), marker);
    return it == fType.end() ? -1 : static_cast<int>(it - fType.begin());
}

void TIEMarkerList::DeleteMarker(int idx)
{
    fData.erase(fData.begin() + idx);
    fType.erase(fType.begin() + idx);
}

void TIEMarkerList::DeleteMarkerInstances(uint8_t markerType)
{
    for (int i = IndexOf(markerType); i >= 0; i = IndexOf(markerType)) DeleteMarker(i);
}

void TIEMarkerList::Clear()
{
    fData.clear();
    fType.clear();
}

void TIEMarkerList::ClearExcept(const std::vector<uint8_t>& types)
{
    int i = 0;
    while (i < Count()) {
        if (std::find(types.begin(), types.end(), fType[i]) == types.end())
            DeleteMarker(i);
        else
            ++i;
    }
}

void TIEMarkerList::Assign(const TIEMarkerList* source)
{
    if (!source || source == this) return;
    Clear();
    for (int i = 0; i < source->Count(); ++i)
        AddMarker(source->fType[i], source->MarkerData(i), source->MarkerLength(i));
}

int TIEMarkerList::CompareMarkers(int a, int b) const
{
    if (fType[a] == kApp2 && fType[b] == kApp2) {
        const auto& pa = fData[a]->Bytes();
        const auto& pb = fData[b]->Bytes();
        if (IsIccChunk(pa) && IsIccChunk(pb)) return int(pa[12]) - int(pb[12]);
    }
    return int(fType[a]) - int(fType[b]);
}

void TIEMarkerList::SwapMarkers(int a, int b)
{
    std::swap(fData[a], fData[b]);
    std::swap(fType[a], fType[b]);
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
        if (fType[i] == kApp1 && IsExifPayload(MarkerData(i), MarkerLength(i))) SwapMarkers(firstApp1, i);
    }
}

void TIEMarkerList::SaveToStream(TStream& stream) const
{
    stream.WriteByte(0);
    WriteInt32(stream, Count());
    for (int i = 0; i < Count(); ++i) {
        stream.WriteByte(fType[i]);
        const auto& bytes = fData[i]->Bytes();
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
            fData.push_back(std::move(payload));
            fType.push_back(code);
        }
    } catch (...) {
        Clear();
        throw;
    }
}
