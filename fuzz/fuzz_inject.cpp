// Rewrites the EXIF block of a fuzzed file with the record read from the same
// file (a GPS position set on it), and checks the invariants of a rewrite that
// succeeded: the bytes before the start of image, every segment up to the first
// start-of-scan other than the Exif APP1 segments, the image data from the
// first start-of-scan to its end of image, and the trailers after it (an AFCP
// trailer but for its offsets, which move with it) are all unchanged, and the
// position reads back. The checked rewrite of an update runs on the same input:
// when it accepts, its result is the plain rewrite's.
#include "metadata/exifcheck.h"
#include "metadata/exifpayload.h"
#include "metadata/imageio.h"
#include "metadata/inject.h"
#include "metadata/jpegscan.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// A JPEG file cut at its markers: the bytes before the start of image, the
// segments up to the first start-of-scan (Exif APP1 segments left out), and
// where that start-of-scan is. False when the walk does not get there.
struct Layout {
    std::string_view before;
    std::vector<std::string_view> segments;
    size_t scan = 0;
};

bool Cut(const uint8_t* d, size_t n, Layout& out)
{
    const std::string_view all(reinterpret_cast<const char*>(d), n);
    size_t i = all.find("\xFF\xD8");
    if (i == std::string_view::npos) return false;
    out.before = all.substr(0, i);
    i += 2;
    while (n - i >= 4) {
        if (d[i] != 0xFF) return false;
        const uint8_t m = d[i + 1];
        if (m == 0xFF) { // fill byte
            ++i;
            continue;
        }
        if (m == 0xDA) {
            out.scan = i;
            return true;
        }
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD9)) {
            out.segments.push_back(all.substr(i, 2));
            i += 2;
            continue;
        }
        const size_t len = (static_cast<size_t>(d[i + 2]) << 8) | d[i + 3];
        if (len < 2 || len > n - i - 2) return false;
        if (!(m == 0xE1 && IsExifPayload(d + i + 4, len - 2))) out.segments.push_back(all.substr(i, 2 + len));
        i += 2 + len;
    }
    return false;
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

    // The directory walk of every EXIF segment, whatever the segments hold.
    const TIEMarkerList& list = p.JPEG_MarkerList();
    for (int i = 0; i < list.Count(); ++i)
        if (list.MarkerLength(i) > 6 && IsExifPayload(list.MarkerData(i), list.MarkerLength(i)))
            TakeExifInventory(list.MarkerData(i) + 6, list.MarkerLength(i) - 6u);

    const std::vector<uint8_t> input(data, data + size);
    std::vector<uint8_t> checked;
    TProgressRec progress;
    const bool accepted = RewriteJpegChecked(input, p, progress, checked);

    TBufferStream in(data, size);
    TMemoryStream out;
    if (!reader.InjectJpegEXIFStream(in, out)) {
        if (accepted) Fail("the checked rewrite accepted what the plain rewrite refused");
        return 0;
    }
    if (accepted && checked != out.Bytes()) Fail("the checked rewrite differs from the plain rewrite");
    const uint8_t* outData = out.Memory();
    const size_t outSize = out.Bytes().size();

    // FUZZ_INJECT_OUT=<file> keeps the rewritten file, to look into a finding.
    if (const char* keep = std::getenv("FUZZ_INJECT_OUT")) {
        if (FILE* f = std::fopen(keep, "wb")) {
            std::fwrite(outData, 1, outSize, f);
            std::fclose(f);
        }
    }

    Layout a, b;
    if (Cut(data, size, a)) {
        if (!Cut(outData, outSize, b)) Fail("the rewritten file does not walk to its start-of-scan");
        if (a.before != b.before) Fail("the bytes before the start of image changed");
        if (a.segments != b.segments) Fail("a segment other than the Exif APP1 changed, went or came");
        TBufferStream was(data, size), is(outData, outSize);
        const int64_t endA = JpegImageEnd(was, int64_t(a.scan)), endB = JpegImageEnd(is, int64_t(b.scan));
        if (endA - int64_t(a.scan) != endB - int64_t(b.scan) ||
            std::memcmp(data + a.scan, outData + b.scan, size_t(endA) - a.scan) != 0)
            Fail("image data from the first start-of-scan changed");
        const std::vector<TJpegTrailer> ta = JpegTrailers(was, endA), tb = JpegTrailers(is, endB);
        if (ta.size() != tb.size()) Fail("the trailers after the image changed");
        for (size_t k = 0; k < ta.size(); ++k) {
            const bool same = ta[k].kind == TJpegTrailerKind::Afcp
                                  ? SameAfcpTrailer(was, ta[k], is, tb[k])
                                  : ta[k].kind == tb[k].kind && ta[k].length == tb[k].length &&
                                        std::memcmp(data + ta[k].offset, outData + tb[k].offset,
                                                    size_t(ta[k].length)) == 0;
            if (!same) Fail("a trailer after the image changed");
        }
    }

    TImageIO again;
    if (!again.ParamsFromBuffer(outData, outSize)) Fail("the rewritten file does not read");
    const TIOParams& q = again.Params();
    if (q.EXIF_GPSLatitudeRef() != "S" || q.EXIF_GPSLongitudeRef() != "E") {
        std::fprintf(stderr, "refs read back: '%s' '%s'\n", q.EXIF_GPSLatitudeRef().c_str(),
                     q.EXIF_GPSLongitudeRef().c_str());
        Fail("GPS references do not read back");
    }
    if (q.EXIF_GPSLatitudeDegrees() != 33 || q.EXIF_GPSLatitudeMinutes() != 51 ||
        std::fabs(q.EXIF_GPSLatitudeSeconds() - 54.5) > 1e-6 || q.EXIF_GPSLongitudeDegrees() != 151 ||
        q.EXIF_GPSLongitudeMinutes() != 12 || std::fabs(q.EXIF_GPSLongitudeSeconds() - 34.25) > 1e-6) {
        std::fprintf(stderr, "read back: %g %g %g, %g %g %g\n", q.EXIF_GPSLatitudeDegrees(),
                     q.EXIF_GPSLatitudeMinutes(), q.EXIF_GPSLatitudeSeconds(), q.EXIF_GPSLongitudeDegrees(),
                     q.EXIF_GPSLongitudeMinutes(), q.EXIF_GPSLongitudeSeconds());
        Fail("GPS position does not read back");
    }
    return 0;
}
