// XML and JSON texts through the dictionary parser and its nested lookups.
#include "metadata/dictionary.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TIEDictionary dict;
    dict.Parse(std::string_view(reinterpret_cast<const char*>(data), size));
    dict.Find("exif:GPSLatitude", true);
    dict.Find("Iptc4xmpCore:Location", true);
    return 0;
}
