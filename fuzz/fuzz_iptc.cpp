// IPTC datasets, bare or in a Photoshop resource block; and the same bytes as
// the payloads of two APP13 segments, whose Photoshop blocks join into one.
#include "metadata/iptc.h"
#include "metadata/markerlist.h"

#include <climits>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > INT_MAX) return 0;
    TIEIPTCInfoList list;
    list.LoadFromStandardBuffer(data, static_cast<int>(size));

    const size_t cut = size / 2;
    if (size - cut > UINT16_MAX) return 0;
    TIEMarkerList segments;
    segments.AddMarker(0xED, data, static_cast<uint16_t>(cut));
    segments.AddMarker(0xED, data + cut, static_cast<uint16_t>(size - cut));
    IptcCharsetOf(IptcCopiesOf(segments));
    return 0;
}
