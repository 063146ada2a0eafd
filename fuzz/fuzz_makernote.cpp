// A MakerNote decoded, serialised again and decoded from what was written: the
// second decode must succeed whenever the first did.
#include "metadata/stream.h"
#include "metadata/tagshandler.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    // The first byte picks the byte order of the EXIF data around the MakerNote.
    const bool littleEndian = data[0] & 1;
    TBufferStream in(data + 1, size - 1);
    TIETagsHandler handler;
    if (!handler.ReadFromStream(in, static_cast<int64_t>(size - 1), littleEndian, 0, true)) return 0;
    TMemoryStream out;
    const int written = handler.WriteToStream(out, 0);
    if (written <= 0) return 0;
    out.SetPosition(0);
    TIETagsHandler again;
    if (!again.ReadFromStream(out, written, littleEndian, 0, true)) std::abort();
    return 0;
}
