#pragma once
// The APPn and COM segments of one JPEG file, in file order. Each payload is the
// segment's bytes after its two-byte length field, at most 65535 bytes.
#include "metadata/stream.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

// Raised by LoadFromStream when the stream does not hold a whole, consistent list.
class EIEMarkerListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TIEMarkerList {
public:
    TIEMarkerList() = default;
    ~TIEMarkerList() = default;
    TIEMarkerList(const TIEMarkerList&) = delete;
    TIEMarkerList& operator=(const TIEMarkerList&) = delete;

    int Count() const { return static_cast<int>(fType.size()); }
    // Room for n segments in all, so that adding them does not grow the list step by step.
    void Reserve(int n)
    {
        fData.reserve(static_cast<size_t>(std::max(n, 0)));
        fType.reserve(static_cast<size_t>(std::max(n, 0)));
    }
    int AddMarker(uint8_t marker, const uint8_t* data, uint16_t datalen);
    // Takes the payload over without copying it; payloads above 65535 bytes are cut there.
    int AddMarker(uint8_t marker, std::vector<uint8_t>&& payload);
    // Note the argument order: data comes before marker here.
    void InsertMarker(int idx, const uint8_t* data, uint8_t marker, uint16_t datalen);
    void SetMarker(int idx, uint8_t marker, const uint8_t* data, uint16_t datalen);
    uint8_t MarkerType(int idx) const { return fType.at(idx); }
    uint8_t GetMarkerType(int idx) const { return MarkerType(idx); }
    // nullptr for an empty payload; valid until the segment changes or goes.
    const uint8_t* MarkerData(int idx) const;
    const uint8_t* GetMarkerData(int idx) const { return MarkerData(idx); }
    uint16_t MarkerLength(int idx) const { return static_cast<uint16_t>(fData.at(idx)->Size()); }
    uint16_t GetMarkerLength(int idx) const { return MarkerLength(idx); }
    const std::vector<uint8_t>& MarkerBytes(int idx) const { return fData.at(idx)->Bytes(); }
    // The segment's own payload stream, rewound to 0; it stays owned by the list.
    // A payload lent out by SharedPayload is copied first, so the lender's bytes
    // never change under it.
    TMemoryStream& MarkerStream(int idx);
    // The payload, shared without a copy: it stays as it is now, whatever the
    // list later does with the segment.
    std::shared_ptr<const TMemoryStream> SharedPayload(int idx) const { return fData.at(idx); }
    TMemoryStream& GetMarkerStream(int idx) { return MarkerStream(idx); }
    int IndexOf(uint8_t marker) const;
    void DeleteMarker(int idx);
    void DeleteMarkerInstances(uint8_t markerType);
    void Clear();
    void ClearExcept(const std::vector<uint8_t>& types);
    // A null source leaves the list as it is.
    void Assign(const TIEMarkerList* source);

    // Orders the segments by marker code, split ICC profile chunks by their
    // sequence number, and brings an Exif APP1 to the first APP1 position.
    void Sort();

    // Stream form: a 0 byte, the count (int32 LE), then per segment its code,
    // its payload size (int32 LE) and the payload.
    void SaveToStream(TStream& stream) const;
    // Throws EIEMarkerListError on a truncated or inconsistent stream and then
    // leaves the list empty.
    void LoadFromStream(TStream& stream);

private:
    int CompareMarkers(int a, int b) const;
    void SwapMarkers(int a, int b);
    void QuickSort(int lo, int hi);

    std::vector<std::shared_ptr<TMemoryStream>> fData;
    std::vector<uint8_t> fType;
};
