// Whole files through the metadata reader.
#include "metadata/imageio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TImageIO io;
    io.ParamsFromBuffer(data, size);
    return 0;
}
