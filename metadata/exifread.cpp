#include "metadata/exifread.h"

bool ParseExifSegment(const uint8_t* /*payload*/, size_t /*length*/, TIOParams& /*params*/, bool /*isJpegApp1*/)
{
    return false;
}
