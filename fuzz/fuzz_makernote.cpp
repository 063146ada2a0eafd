// A MakerNote block: decoded in both EXIF byte orders, written back, relocated and
// decoded again. A JPEG input gives its own MakerNote (tag 37500 of the EXIF
// directory) so that the photos seed the search; any other input is the block.
#include "metadata/tagshandler.h"

#include <string_view>

namespace {

void Exercise(const uint8_t* data, size_t size, int64_t at) {
    for (bool le : {true, false}) {
        TBufferStream in(data, size);
        in.SetPosition(at);
        TIETagsHandler h;
        if (!h.ReadFromStream(in, static_cast<int64_t>(size) - at, le, at, true)) continue;
        h.GetString(1);
        std::vector<int64_t> ar;
        h.GetIntegerArray(2, ar);
        h.GetRational(3, 0);

        TMemoryStream out;
        out.WriteByte(0);
        const int n = h.WriteToStream(out, 0);
        if (n == 0) continue;
        TIETagsHandlerRelocator(&out, 1, 12345, true).Relocate();
        out.SetPosition(1);
        TIETagsHandler back;
        back.ReadFromStream(out, n, true, 1, false);
        TIETagsHandler copy;
        copy.Assign(back);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const size_t exif = all.find(std::string_view("Exif\0\0", 6));
    if (exif == std::string_view::npos || exif > 200 || size - exif < 14) {
        Exercise(data, size, 0);
        return 0;
    }
    const uint8_t* tiff = data + exif + 6;
    const size_t len = size - exif - 6;
    TBufferStream s(tiff, len);
    const bool le = tiff[0] == 'I';
    TIETIFFIFDReader ifd0, sub;
    ifd0.Stream = sub.Stream = &s;
    ifd0.LittleEndian = sub.LittleEndian = le;
    s.SetPosition(4);
    int n;
    if (!ifd0.ReadIFD(0, ReadOrderedDWord(s, TiffNeedsSwap(le)), n)) return 0;
    if (!sub.ReadIFD(0, ifd0.ReadInteger(34665, 0, 0), n)) return 0;
    const int i = sub.FindTAG(37500);
    if (i < 0) return 0;
    const int64_t at = sub.GetDataPos(i), count = sub.GetDataNum(i);
    if (at < 0 || count < 2 || at > static_cast<int64_t>(len) || count > static_cast<int64_t>(len) - at)
        return 0;
    Exercise(tiff, static_cast<size_t>(at + count), at);
    return 0;
}
