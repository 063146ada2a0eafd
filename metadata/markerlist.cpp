#include "metadata/markerlist.h"

#include <algorithm>

int TIEMarkerList::AddMarker(uint8_t marker, const uint8_t* data, uint16_t datalen)
{
    fData.emplace_back(data, data + (data ? datalen : 0));
    fType.push_back(marker);
    return Count() - 1;
}

void TIEMarkerList::InsertMarker(int idx, const uint8_t* data, uint8_t marker, uint16_t datalen)
{
    fData.insert(fData.begin() + idx, std::vector<uint8_t>(data, data + (data ? datalen : 0)));
    fType.insert(fType.begin() + idx, marker);
}

void TIEMarkerList::SetMarker(int idx, uint8_t marker, const uint8_t* data, uint16_t datalen)
{
    fData.at(idx).assign(data, data + (data ? datalen : 0));
    fType.at(idx) = marker;
}

const uint8_t* TIEMarkerList::MarkerData(int idx) const
{
    const auto& d = fData.at(idx);
    return d.empty() ? nullptr : d.data();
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
    for (int i = Count() - 1; i >= 0; --i)
        if (std::find(types.begin(), types.end(), fType[i]) == types.end()) DeleteMarker(i);
}

void TIEMarkerList::Assign(const TIEMarkerList* source)
{
    if (!source || source == this) return;
    fData = source->fData;
    fType = source->fType;
}
