#pragma once
// The APPn and COM segments of one JPEG file, in file order. Each payload is the
// segment's bytes after its two-byte length field, at most 65535 bytes.
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <vector>

class TIEMarkerList {
public:
    int Count() const { return static_cast<int>(fType.size()); }
    int AddMarker(uint8_t marker, const uint8_t* data, uint16_t datalen);
    void InsertMarker(int idx, const uint8_t* data, uint8_t marker, uint16_t datalen);
    void SetMarker(int idx, uint8_t marker, const uint8_t* data, uint16_t datalen);
    uint8_t MarkerType(int idx) const { return fType.at(idx); }
    // nullptr for an empty payload; valid until the segment changes or goes.
    const uint8_t* MarkerData(int idx) const;
    uint16_t MarkerLength(int idx) const { return static_cast<uint16_t>(fData.at(idx).size()); }
    const std::vector<uint8_t>& MarkerBytes(int idx) const { return fData.at(idx); }
    int IndexOf(uint8_t marker) const;
    void DeleteMarker(int idx);
    void DeleteMarkerInstances(uint8_t markerType);
    void Clear();
    void ClearExcept(const std::vector<uint8_t>& types);
    void Assign(const TIEMarkerList* source);

private:
    std::vector<std::vector<uint8_t>> fData;
    std::vector<uint8_t> fType;
};
