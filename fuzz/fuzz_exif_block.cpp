// A raw TIFF block through the directory reader and the EXIF decoding.
#include "metadata/exifread.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TIOParams params;
    ParseExifSegment(data, size, params, false);
    return 0;
}
