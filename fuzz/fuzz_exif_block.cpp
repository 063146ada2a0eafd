// A raw TIFF block through the directory reader and the EXIF decoding, and then
// the thumbnail it holds decoded, as the information panel asks for it. A JPEG
// input is cut at its "Exif" header so that the photos seed the search.
#include "metadata/exifread.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const size_t exif = all.find(std::string_view("Exif\0\0", 6));
    if (exif != std::string_view::npos && exif < 200) {
        data += exif + 6;
        size -= exif + 6;
    }
    TIOParams params;
    if (ParseExifSegment(data, size, params, false)) params.EXIF_Bitmap();
    return 0;
}
