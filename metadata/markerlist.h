#pragma once
// The APPn and COM segments of one JPEG file, in file order. Each payload is the
// segment's bytes after its two-byte length field, at most 65535 bytes. A segment
// the program never reads (an ICC profile chunk, a camera's preview) is not held:
// the list remembers where its payload lies in the file read, how long it is and
// its first bytes, which tell what it is; its whole bytes stay in the file.
#include "metadata/stream.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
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

    int Count() const { return static_cast<int>(fEntries.size()); }
    // Room for n segments in all, so that adding them does not grow the list step by step.
    void Reserve(int n) { fEntries.reserve(static_cast<size_t>(std::max(n, 0))); }
    int AddMarker(uint8_t marker, const uint8_t* data, uint16_t datalen);
    // Takes the payload over without copying it; payloads above 65535 bytes are cut there.
    int AddMarker(uint8_t marker, std::vector<uint8_t>&& payload);
    // A segment not held: its payload of length bytes starts at offset in the
    // stream it was read from, and head holds its first bytes (cut at length).
    int AddMarkerAt(uint8_t marker, int64_t offset, uint16_t length, std::vector<uint8_t>&& head);
    // Note the argument order: data comes before marker here.
    void InsertMarker(int idx, const uint8_t* data, uint8_t marker, uint16_t datalen);
    void SetMarker(int idx, uint8_t marker, const uint8_t* data, uint16_t datalen);
    uint8_t MarkerType(int idx) const { return fEntries.at(idx).type; }
    uint8_t GetMarkerType(int idx) const { return MarkerType(idx); }
    // The bytes held of the payload (the first ones only of a segment not held):
    // MarkerData points at MarkerLength of them, and MarkerBytes is the same.
    // nullptr for an empty payload; valid until the segment changes or goes.
    const uint8_t* MarkerData(int idx) const;
    const uint8_t* GetMarkerData(int idx) const { return MarkerData(idx); }
    uint16_t MarkerLength(int idx) const { return static_cast<uint16_t>(fEntries.at(idx).data->Size()); }
    uint16_t GetMarkerLength(int idx) const { return MarkerLength(idx); }
    const std::vector<uint8_t>& MarkerBytes(int idx) const { return fEntries.at(idx).data->Bytes(); }
    // Whether the whole payload is held, and its length in the file.
    bool MarkerHeld(int idx) const { return !fEntries.at(idx).place; }
    uint16_t SegmentLength(int idx) const;
    // Where the payload of a segment not held starts in the stream it was read
    // from; -1 for a segment held.
    int64_t MarkerOffset(int idx) const;
    // The segment's own payload stream, rewound to 0; it stays owned by the list.
    // A payload lent out by SharedPayload is copied first, so the lender's bytes
    // never change under it. A segment not held becomes one held of the bytes
    // the stream holds.
    TMemoryStream& MarkerStream(int idx);
    // The payload, shared without a copy: it stays as it is now, whatever the
    // list later does with the segment.
    std::shared_ptr<const TMemoryStream> SharedPayload(int idx) const { return fEntries.at(idx).data; }
    TMemoryStream& GetMarkerStream(int idx) { return MarkerStream(idx); }
    int IndexOf(uint8_t marker) const;
    void DeleteMarker(int idx);
    void DeleteMarkerInstances(uint8_t markerType);
    void Clear();
    void ClearExcept(const std::vector<uint8_t>& types);
    // A null source leaves the list as it is. The payloads are copied.
    void Assign(const TIEMarkerList* source);

    // Orders the segments by marker code, split ICC profile chunks by their
    // sequence number, and brings an Exif APP1 to the first APP1 position.
    void Sort();

    // Stream form: a 0 byte, the count (int32 LE), then per segment its code,
    // its payload size (int32 LE) and the payload: the bytes held, so that a
    // segment not held comes back as one held of its first bytes.
    void SaveToStream(TStream& stream) const;
    // Throws EIEMarkerListError on a truncated or inconsistent stream and then
    // leaves the list empty.
    void LoadFromStream(TStream& stream);

private:
    // Where a segment not held lies in the stream it was read from.
    struct Place {
        int64_t offset;
        uint16_t length;
    };
    struct Entry {
        std::shared_ptr<TMemoryStream> data;
        uint8_t type;
        std::optional<Place> place; // none when the whole payload is held
    };

    int CompareMarkers(int a, int b) const;
    void SwapMarkers(int a, int b);
    void QuickSort(int lo, int hi);

    std::vector<Entry> fEntries;
};
