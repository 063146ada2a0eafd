// IPTC datasets, bare or in a Photoshop resource block.
#include "metadata/iptc.h"

#include <climits>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > INT_MAX) return 0;
    TIEIPTCInfoList list;
    list.LoadFromStandardBuffer(data, static_cast<int>(size));
    return 0;
}
