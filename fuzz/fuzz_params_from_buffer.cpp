// Whole files through the metadata reader, then what the program asks of the
// record later: the thumbnail, decoded on first use, and the XMP packet, parsed
// on first lookup.
#include "metadata/imageio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TImageIO io;
    if (!io.ParamsFromBuffer(data, size)) return 0;
    TIOParams& p = io.Params();
    p.EXIF_Bitmap();
    if (TIEDictValue* xmp = p.Dict().Find("XMP", true); xmp && xmp->kind() == TIEDictValue::kDictionary)
        xmp->AsDictionary().Find("exif:GPSLatitude", true);
    return 0;
}
