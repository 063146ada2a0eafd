// TIFF data: every directory of the chain loaded in turn, every entry read in every
// way, as classic TIFF and as BigTIFF. A JPEG input is cut at its "Exif" header so
// that the photos seed the search.
#include "metadata/tiffreader.h"

#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const size_t exif = all.find(std::string_view("Exif\0\0", 6));
    if (exif != std::string_view::npos && exif < 200) {
        data += exif + 6;
        size -= exif + 6;
    }
    if (size < 8) return 0;
    TBufferStream s(data, size);
    const bool le = data[0] == 'I';
    for (bool big : {false, true}) {
        TIETIFFIFDReader r;
        r.Stream = &s;
        r.LittleEndian = le;
        r.IsBigTIFF = big;
        r.DataPosSize = big ? 8 : 4;
        s.SetPosition(big ? 8 : 4);
        const int64_t first = big ? static_cast<int64_t>(ReadOrderedQWord(s, TiffNeedsSwap(le)))
                                  : ReadOrderedDWord(s, TiffNeedsSwap(le));
        int count = 0;
        r.ReadIFD(-1, first, count);
        for (int k = 0; k < count && k < 16; ++k) {
            int n;
            if (!r.ReadIFD(k, first, n)) continue;
            for (int i = 0; i < r.NumTags && i < 64; ++i) {
                uint16_t tag;
                if (!r.IFD.empty())
                    tag = r.IFD[static_cast<size_t>(i)].IdTag;
                else
                    std::memcpy(&tag, &r.BigIFD[static_cast<size_t>(i)], sizeof tag);
                r.GetDataLengthInBytes(i);
                r.GetItem(i, 0);
                r.ReadInteger(tag, 1, 0);
                r.ReadRational(tag, 0, 0);
                r.ReadURational(tag, 0, 0);
                r.ReadString(tag, false);
                r.ReadWideString(tag);
                r.ReadRawData(tag);
                r.ReadRawDataAsArrayOfByte(tag);
                std::vector<int64_t> ar;
                r.ReadArrayIntegers(ar, tag);
            }
        }
    }
    return 0;
}
