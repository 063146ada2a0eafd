// Rewrites the EXIF block of a fuzzed file with the record read from the same
// file, and checks the invariants of a rewrite that succeeded: the image data
// from the first start-of-scan on is unchanged, and the position reads back.
#include "metadata/imageio.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// Offset of the first start-of-scan marker found by walking the segments, or -1.
long FirstScan(const uint8_t* d, size_t n)
{
    size_t i = 0;
    while (i + 1 < n && !(d[i] == 0xFF && d[i + 1] == 0xD8)) ++i;
    if (i + 1 >= n) return -1;
    i += 2;
    while (i + 3 < n) {
        if (d[i] != 0xFF) return -1;
        const uint8_t m = d[i + 1];
        if (m == 0xFF) {
            ++i;
            continue;
        }
        if (m == 0xDA) return static_cast<long>(i);
        const size_t len = (static_cast<size_t>(d[i + 2]) << 8) | d[i + 3];
        if (len < 2 || len > n - i - 2) return -1;
        i += 2 + len;
    }
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TImageIO reader;
    if (!reader.ParamsFromBuffer(data, size)) return 0;
    TIOParams& p = reader.Params();
    p.setEXIF_HasEXIFData(true);
    p.setEXIF_GPSVersionID("2.2.0.0");
    p.setEXIF_GPSLatitudeRef("S");
    p.setEXIF_GPSLatitudeDegrees(33);
    p.setEXIF_GPSLatitudeMinutes(51);
    p.setEXIF_GPSLatitudeSeconds(54.5);
    p.setEXIF_GPSLongitudeRef("E");
    p.setEXIF_GPSLongitudeDegrees(151);
    p.setEXIF_GPSLongitudeMinutes(12);
    p.setEXIF_GPSLongitudeSeconds(34.25);

    TBufferStream in(data, size);
    TMemoryStream out;
    if (!reader.InjectJpegEXIFStream(in, out)) return 0;

    // FUZZ_INJECT_OUT=<file> keeps the rewritten file, to look into a finding.
    if (const char* keep = std::getenv("FUZZ_INJECT_OUT")) {
        if (FILE* f = std::fopen(keep, "wb")) {
            std::fwrite(out.Memory(), 1, out.Bytes().size(), f);
            std::fclose(f);
        }
    }

    const long scanIn = FirstScan(data, size);
    const long scanOut = FirstScan(out.Memory(), out.Bytes().size());
    if (scanIn >= 0) {
        if (scanOut < 0) Fail("no start-of-scan in the output");
        const size_t tailIn = size - static_cast<size_t>(scanIn);
        const size_t tailOut = out.Bytes().size() - static_cast<size_t>(scanOut);
        if (tailIn != tailOut || std::memcmp(data + scanIn, out.Memory() + scanOut, tailIn) != 0)
            Fail("image data from the first start-of-scan changed");
    }

    TImageIO again;
    if (!again.ParamsFromBuffer(out.Memory(), out.Bytes().size())) Fail("the rewritten file does not read");
    const TIOParams& q = again.Params();
    if (q.EXIF_GPSLatitudeRef() != "S" || q.EXIF_GPSLongitudeRef() != "E") {
        std::fprintf(stderr, "refs read back: '%s' '%s'\n", q.EXIF_GPSLatitudeRef().c_str(),
                     q.EXIF_GPSLongitudeRef().c_str());
        Fail("GPS references do not read back");
    }
    if (std::fabs(q.EXIF_GPSLatitudeSeconds() - 54.5) > 1e-6 || std::fabs(q.EXIF_GPSLongitudeSeconds() - 34.25) > 1e-6) {
        std::fprintf(stderr, "read back: %g %g %g, %g %g %g\n", q.EXIF_GPSLatitudeDegrees(),
                     q.EXIF_GPSLatitudeMinutes(), q.EXIF_GPSLatitudeSeconds(), q.EXIF_GPSLongitudeDegrees(),
                     q.EXIF_GPSLongitudeMinutes(), q.EXIF_GPSLongitudeSeconds());
        Fail("GPS position does not read back");
    }
    return 0;
}
