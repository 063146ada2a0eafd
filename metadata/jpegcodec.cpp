#include "metadata/jpegcodec.h"

bool IEJpegDecodeBuffer(const uint8_t*, size_t, TIEBitmap&, int)
{
    return false;
}

bool IEJpegEncodeBitmap(const TIEBitmap&, int, std::vector<uint8_t>&)
{
    return false;
}
