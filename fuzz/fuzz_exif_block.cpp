// A raw TIFF block through the directory reader and the EXIF decoding, and then
// the thumbnail it holds decoded, as the information panel asks for it; then the
// block written back with a position and notes, which must read back. A JPEG
// input is cut at its "Exif" header so that the photos seed the search.
#include "metadata/exifread.h"
#include "metadata/exifwrite.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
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
    if (!ParseExifSegment(data, size, params, false)) return 0;
    if (size & 1) params.EXIF_Bitmap(); // half the time the thumbnail counts as looked at
    params.setEXIF_GPSPosition(-33.8567844, 151.2152967);
    params.setEXIF_UserComment(u"notes");
    const std::vector<uint8_t> block = BuildExifBlock(params);
    TIOParams back;
    if (block.empty() || !ParseExifSegment(block.data(), block.size(), back, false) ||
        std::fabs(back.EXIF_GPSLatitude() + 33.8567844) > 1e-6 ||
        back.EXIF_UserComment().substr(0, back.EXIF_UserComment().find(u'\0')) != u"notes") {
        std::fprintf(stderr, "invariant broken: the written block does not read back\n");
        std::abort();
    }
    return 0;
}
