#include "metadata/iptc.h"

bool TIEIPTCInfoList::LoadFromStandardBuffer(const uint8_t*, int)
{
    return false;
}
