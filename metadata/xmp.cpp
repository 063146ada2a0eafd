#include "metadata/xmp.h"

const uint8_t* IsXmpSegment(const uint8_t*, size_t)
{
    return nullptr;
}

bool ParseXmpSegment(const uint8_t*, size_t, TIOParams&)
{
    return false;
}
