#include "metadata/jpegcodec.h"

#include "metadata/jpegscan.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
#include <jpeglib.h>
#include <jerror.h>
}

// libjpeg reports fatal errors through a callback that must not return. It is C
// code, so the callback leaves by longjmp, never by a C++ exception. Every call
// into libjpeg that can fail goes through one of the small Safe* functions
// below: each arms the jump buffer and holds no object with a destructor.

#define IE_STR2(x) #x
#define IE_STR(x) IE_STR2(x)

namespace {

constexpr int kMaxScans = 1000; // progressive files use about ten; more is a trap
// Photos carry a handful of APPn and COM segments; a damaged file made of
// millions of empty ones would cost far more memory than its own size.
constexpr size_t kMaxSegments = 65535;
// Working memory of one decompression (progressive files keep every
// coefficient of the image); beyond this the decode fails instead of swapping.
constexpr long kMaxCodecMemory = 1536L * 1024 * 1024;

struct ErrorMgr {
    jpeg_error_mgr pub;
    jmp_buf jump;
    int warnings = 0;
    int lastWarning = 0;
    char message[JMSG_LENGTH_MAX] = {};
};

void OnErrorExit(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
    cinfo->err->format_message(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

void OnEmitMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0) return; // trace messages
    auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
    ++err->warnings;
    err->lastWarning = cinfo->err->msg_code;
}

void OnOutputMessage(j_common_ptr) {}

void InitErrorMgr(ErrorMgr& err)
{
    jpeg_std_error(&err.pub);
    err.pub.error_exit = OnErrorExit;
    err.pub.emit_message = OnEmitMessage;
    err.pub.output_message = OnOutputMessage;
}

void OnProgress(j_common_ptr cinfo)
{
    if (!cinfo->is_decompressor) return;
    auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (dinfo->input_scan_number > kMaxScans) {
        cinfo->err->msg_code = JERR_BAD_SCAN_SCRIPT;
        cinfo->err->error_exit(cinfo);
    }
}

// Source manager over a TStream. While the header is read, the data ending is a
// failure; while pixels are decoded, it ends the image with a warning as
// libjpeg's own readers do.
struct StreamSource {
    jpeg_source_mgr pub;
    TStream* stream = nullptr;
    JOCTET* buffer = nullptr;
    std::unique_ptr<JOCTET[]> ownBuffer; // left uninitialised: filled before any byte is used
    size_t bufferSize = 0;
    bool eofIsError = true;
    // A frame height of 0 that a DNL segment gives later: the codec takes no
    // such frame, so it is handed the height in place of the 0 (where the two
    // bytes lie in the stream; -1 when there are none).
    int64_t heightAt = -1;
    JOCTET height[2] = {};
};

// Puts the height in place where the n bytes that came from the stream at `at`
// hold the frame's 0.
void PutHeight(const StreamSource& src, int64_t at, JOCTET* bytes, size_t n) {
    for (int k = 0; k < 2 && src.heightAt >= 0; ++k) {
        const int64_t p = src.heightAt + k;
        if (p >= at && p - at < static_cast<int64_t>(n)) bytes[p - at] = src.height[k];
    }
}

bool HoldsHeight(const StreamSource& src, int64_t at, size_t n) {
    return src.heightAt >= 0 && src.heightAt + 2 > at && src.heightAt < at + static_cast<int64_t>(n);
}

const JOCTET kFakeEoi[2] = {0xFF, JPEG_EOI};

void SrcInit(j_decompress_ptr) {}

// The codec's own buffer, allocated when first needed: a header read from
// memory needs none.
JOCTET* OwnBuffer(j_decompress_ptr cinfo)
{
    auto* src = reinterpret_cast<StreamSource*>(cinfo->src);
    if (!src->buffer) {
        src->ownBuffer.reset(new (std::nothrow) JOCTET[src->bufferSize]);
        if (!src->ownBuffer) {
            cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
            cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
        }
        src->buffer = src->ownBuffer.get();
    }
    return src->buffer;
}

boolean SrcFill(j_decompress_ptr cinfo)
{
    auto* src = reinterpret_cast<StreamSource*>(cinfo->src);
    // Bytes the stream already holds in memory are used where they are.
    size_t n = 0;
    const int64_t at = src->stream->Position();
    if (const uint8_t* lent = src->stream->Lend(src->bufferSize, n)) {
        src->pub.next_input_byte = lent;
        src->pub.bytes_in_buffer = n;
        if (HoldsHeight(*src, at, n)) {
            JOCTET* own = OwnBuffer(cinfo);
            std::memcpy(own, lent, n);
            PutHeight(*src, at, own, n);
            src->pub.next_input_byte = own;
        }
        return TRUE;
    }
    n = src->stream->Read(OwnBuffer(cinfo), src->bufferSize);
    PutHeight(*src, at, src->buffer, n);
    if (n == 0) {
        if (src->eofIsError) {
            cinfo->err->msg_code = JERR_INPUT_EOF;
            cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
        }
        WARNMS(cinfo, JWRN_JPEG_EOF);
        src->pub.next_input_byte = kFakeEoi;
        src->pub.bytes_in_buffer = 2;
        return TRUE;
    }
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = n;
    return TRUE;
}

void SrcSkip(j_decompress_ptr cinfo, long count)
{
    auto* src = reinterpret_cast<StreamSource*>(cinfo->src);
    if (count <= 0) return;
    const size_t want = static_cast<size_t>(count);
    if (want <= src->pub.bytes_in_buffer) {
        src->pub.next_input_byte += want;
        src->pub.bytes_in_buffer -= want;
        return;
    }
    const int64_t rest = static_cast<int64_t>(want - src->pub.bytes_in_buffer);
    src->pub.bytes_in_buffer = 0;
    TStream& s = *src->stream;
    const int64_t pos = s.Position();
    s.SetPosition(rest > s.Size() - pos ? s.Size() : pos + rest);
}

void SrcTerm(j_decompress_ptr) {}

// The kept APPn and COM segments. libjpeg's own marker saving copies byte by
// byte; this reader copies whole buffers, which makes the header read several
// times faster on photos with large EXIF and XMP blocks.
struct SegmentStore {
    std::vector<TIEJpegSegment> segments;
    TIESegmentFilter filter;
    bool sawJfifDensity = false;
    int densityUnit = 0, xDensity = 1, yDensity = 1;
};

// Our source never suspends: it returns data, ends the image or leaves by
// the error handler.
uint8_t NextByte(j_decompress_ptr cinfo)
{
    jpeg_source_mgr* src = cinfo->src;
    if (src->bytes_in_buffer == 0) src->fill_input_buffer(cinfo);
    --src->bytes_in_buffer;
    return *src->next_input_byte++;
}

// What libjpeg itself learns from the JFIF and Adobe segments (it decides the
// colour space from them), plus the JFIF density of the first JFIF segment.
void ExamineSegment(j_decompress_ptr cinfo, SegmentStore& store, const TIEJpegSegment& seg)
{
    const std::vector<uint8_t>& p = seg.data;
    if (seg.marker == JPEG_APP0 && p.size() >= 12 && std::memcmp(p.data(), "JFIF", 5) == 0) {
        if (!store.sawJfifDensity) {
            store.sawJfifDensity = true;
            store.densityUnit = p[7];
            store.xDensity = p[8] << 8 | p[9];
            store.yDensity = p[10] << 8 | p[11];
        }
        if (p.size() >= 14) {
            cinfo->saw_JFIF_marker = TRUE;
            cinfo->JFIF_major_version = p[5];
            cinfo->JFIF_minor_version = p[6];
            cinfo->density_unit = p[7];
            cinfo->X_density = static_cast<UINT16>(p[8] << 8 | p[9]);
            cinfo->Y_density = static_cast<UINT16>(p[10] << 8 | p[11]);
        }
    } else if (seg.marker == JPEG_APP0 + 14 && p.size() >= 12 && std::memcmp(p.data(), "Adobe", 5) == 0) {
        cinfo->saw_Adobe_marker = TRUE;
        cinfo->Adobe_transform = p[11];
    }
}

// Rests of a segment at least this long are read without the codec's buffer.
constexpr size_t kDirectSegmentRead = 1024;

// Appends up to count bytes of the stream to out; returns how many came. Bytes
// the stream reads beyond them in the same call fill the codec's buffer.
size_t ReadDirect(j_decompress_ptr cinfo, std::vector<uint8_t>& out, size_t count)
{
    auto* src = reinterpret_cast<StreamSource*>(cinfo->src);
    TStream& stream = *src->stream;
    size_t got = 0;
    if (const uint8_t* lent = stream.Lend(count, got)) {
        out.insert(out.end(), lent, lent + got);
        return got;
    }
    JOCTET* ahead = OwnBuffer(cinfo);
    const size_t at = out.size();
    out.resize(at + count);
    size_t gotAhead = 0;
    const int64_t from = stream.Position();
    got = stream.ReadAhead(out.data() + at, count, ahead, src->bufferSize, gotAhead);
    out.resize(at + got);
    PutHeight(*src, from + static_cast<int64_t>(got), ahead, gotAhead);
    if (gotAhead > 0) {
        src->pub.next_input_byte = ahead;
        src->pub.bytes_in_buffer = gotAhead;
    }
    return got;
}

// Appends count bytes of the segment being read to out: a long rest goes from the
// stream straight into it, with no pass through the codec's buffer and a read of
// just the bytes the segment holds.
void AppendPayload(j_decompress_ptr cinfo, std::vector<uint8_t>& out, size_t count)
{
    size_t left = count;
    jpeg_source_mgr* src = cinfo->src;
    while (left > 0) {
        if (src->bytes_in_buffer == 0) {
            if (left >= kDirectSegmentRead) {
                const size_t got = ReadDirect(cinfo, out, left);
                left -= got;
                if (got > 0) continue;
            }
            // The end of the data (or a short rest) takes the usual way, which
            // also reports a truncated segment as before.
            src->fill_input_buffer(cinfo);
        }
        const size_t n = std::min(left, src->bytes_in_buffer);
        out.insert(out.end(), src->next_input_byte, src->next_input_byte + n);
        left -= n;
        src->next_input_byte += n;
        src->bytes_in_buffer -= n;
    }
}

boolean ReadSegment(j_decompress_ptr cinfo)
{
    auto* store = static_cast<SegmentStore*>(cinfo->client_data);
    auto* source = reinterpret_cast<StreamSource*>(cinfo->src);
    const unsigned hi = NextByte(cinfo);
    const unsigned lo = NextByte(cinfo);
    const size_t length = hi << 8 | lo;
    if (length < 2) {
        cinfo->err->msg_code = JERR_BAD_LENGTH;
        cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
    }
    if (store->segments.size() >= kMaxSegments) {
        cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
        cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
    }
    const size_t payload = length - 2;
    // The codec's buffer holds the bytes up to the stream's position.
    const int64_t offset =
        source->stream->Position() - static_cast<int64_t>(cinfo->src->bytes_in_buffer);
    const size_t first = store->filter ? std::min(payload, kIESegmentHead) : payload;
    TIEJpegSegment* seg = nullptr;
    try {
        seg = &store->segments.emplace_back();
        seg->marker = static_cast<uint8_t>(cinfo->unread_marker);
        seg->offset = offset;
        seg->length = payload;
        seg->data.reserve(first);
    } catch (...) {
        seg = nullptr;
    }
    if (!seg) {
        cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
        cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
    }
    // Appended straight from the source buffer: within the reserved capacity
    // this neither allocates nor fills the bytes with zeros first.
    std::vector<uint8_t>& out = seg->data;
    AppendPayload(cinfo, out, first);
    if (first < payload) {
        if (store->filter(seg->marker, out.data(), out.size(), payload)) {
            bool reserved = true;
            try {
                out.reserve(payload);
            } catch (...) {
                reserved = false;
            }
            if (!reserved) {
                cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
                cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
            }
            AppendPayload(cinfo, out, payload - first);
        } else {
            // Passed over unread: a segment that runs past the end of the data
            // fails at the next marker, as one read whole fails within itself.
            cinfo->src->skip_input_data(cinfo, static_cast<long>(payload - first));
        }
    }
    ExamineSegment(cinfo, *store, *seg);
    return TRUE;
}

// Creating the decompressor checks that the library matches the headers the
// program was built with.
bool SafeCreate(j_decompress_ptr cinfo, ErrorMgr* err)
{
    if (setjmp(err->jump)) return false;
    jpeg_create_decompress(cinfo);
    return true;
}

bool SafeReadHeader(j_decompress_ptr cinfo, ErrorMgr* err)
{
    if (setjmp(err->jump)) return false;
    jpeg_set_marker_processor(cinfo, JPEG_COM, ReadSegment);
    for (int m = 0; m < 16; ++m) jpeg_set_marker_processor(cinfo, JPEG_APP0 + m, ReadSegment);
    return jpeg_read_header(cinfo, TRUE) == JPEG_HEADER_OK;
}

bool SafeCalcOutput(j_decompress_ptr cinfo, ErrorMgr* err)
{
    if (setjmp(err->jump)) return false;
    jpeg_calc_output_dimensions(cinfo);
    return true;
}

bool SafeStart(j_decompress_ptr cinfo, ErrorMgr* err)
{
    if (setjmp(err->jump)) return false;
    return jpeg_start_decompress(cinfo) != FALSE;
}

bool SafeReadRow(j_decompress_ptr cinfo, ErrorMgr* err, JSAMPROW row, JDIMENSION* got)
{
    if (setjmp(err->jump)) return false;
    JSAMPROW rows[1] = {row};
    *got = jpeg_read_scanlines(cinfo, rows, 1);
    return true;
}

bool SafeFinish(j_decompress_ptr cinfo, ErrorMgr* err)
{
    if (setjmp(err->jump)) return false;
    jpeg_finish_decompress(cinfo);
    return true;
}

bool IsLibraryMismatch(int code)
{
    return code == JERR_BAD_LIB_VERSION || code == JERR_BAD_STRUCT_SIZE;
}

TIEJpegColorSpace ToColorSpace(J_COLOR_SPACE cs, int components)
{
    switch (cs) {
    case JCS_GRAYSCALE: return TIEJpegColorSpace::Gray;
    case JCS_RGB: return TIEJpegColorSpace::RGB;
    case JCS_YCbCr: return TIEJpegColorSpace::YCbCr;
    case JCS_CMYK: return TIEJpegColorSpace::CMYK;
    case JCS_YCCK: return TIEJpegColorSpace::YCCK;
    default: break;
    }
    if (components == 1) return TIEJpegColorSpace::Gray;
    if (components == 4) return TIEJpegColorSpace::CMYK;
    return TIEJpegColorSpace::YCbCr;
}

} // namespace

std::string IEJpegLibraryVersion()
{
#ifdef LIBJPEG_TURBO_VERSION
    return IE_STR(LIBJPEG_TURBO_VERSION);
#else
    return std::to_string(JPEG_LIB_VERSION);
#endif
}

std::string IEJpegLibraryMissingMessage()
{
    return "A required library file (the JPEG codec library) was not found, or is outdated (Version expected: " +
           IEJpegLibraryVersion() + ")";
}

EIEJpegLibraryMissing::EIEJpegLibraryMissing() : std::runtime_error(IEJpegLibraryMissingMessage()) {}

struct TIEJpegDecoder::Impl {
    jpeg_decompress_struct cinfo{};
    ErrorMgr err;
    StreamSource src{};
    jpeg_progress_mgr progress{};
    SegmentStore store;
    TIEJpegHeader header;
    bool created = false;
    bool headerRead = false;

    [[noreturn]] void Fail() const { throw EIEJpegError(err.message[0] ? err.message : "JPEG codec error"); }
};

TIEJpegDecoder::TIEJpegDecoder(TStream& stream, size_t bufferSize) : d(std::make_unique<Impl>())
{
    InitErrorMgr(d->err);
    d->cinfo.err = &d->err.pub;
    if (!SafeCreate(&d->cinfo, &d->err)) {
        if (IsLibraryMismatch(d->err.pub.msg_code)) throw EIEJpegLibraryMissing();
        d->Fail();
    }
    d->created = true;
    d->cinfo.mem->max_memory_to_use = kMaxCodecMemory;

    bufferSize = std::max<size_t>(bufferSize, 4096);
    d->src.pub.init_source = SrcInit;
    d->src.pub.fill_input_buffer = SrcFill;
    d->src.pub.skip_input_data = SrcSkip;
    d->src.pub.resync_to_restart = jpeg_resync_to_restart;
    d->src.pub.term_source = SrcTerm;
    d->src.stream = &stream;
    d->src.bufferSize = bufferSize;
    d->cinfo.src = &d->src.pub;

    d->progress.progress_monitor = OnProgress;
    d->cinfo.progress = &d->progress;
    d->cinfo.client_data = &d->store;
}

TIEJpegDecoder::~TIEJpegDecoder()
{
    if (d->created) jpeg_destroy_decompress(&d->cinfo);
}

void TIEJpegDecoder::ReadHeader()
{
    d->src.eofIsError = true;
    d->store.segments.reserve(16); // photos carry a handful
    const int64_t start = d->src.stream->Position();
    if (!SafeReadHeader(&d->cinfo, &d->err)) {
        // A frame of height 0 whose height a DNL segment gives: read again from
        // the start, with that height in place of the 0.
        int64_t heightAt = -1;
        uint16_t height = 0;
        if (d->err.pub.msg_code != JERR_EMPTY_IMAGE || d->src.heightAt >= 0 ||
            !JpegHeightFromDnl(*d->src.stream, start, heightAt, height))
            d->Fail();
        jpeg_abort_decompress(&d->cinfo);
        TIESegmentFilter filter = std::move(d->store.filter);
        d->store = SegmentStore{};
        d->store.filter = std::move(filter);
        d->store.segments.reserve(16);
        d->src.stream->SetPosition(start);
        d->src.pub.bytes_in_buffer = 0;
        d->src.pub.next_input_byte = nullptr;
        d->src.heightAt = heightAt;
        d->src.height[0] = static_cast<JOCTET>(height >> 8);
        d->src.height[1] = static_cast<JOCTET>(height);
        d->err.message[0] = 0;
        if (!SafeReadHeader(&d->cinfo, &d->err)) d->Fail();
    }
    d->headerRead = true;

    TIEJpegHeader& h = d->header;
    h.jfif = d->store.sawJfifDensity;
    h.densityUnit = d->store.densityUnit;
    h.xDensity = d->store.xDensity;
    h.yDensity = d->store.yDensity;
    h.width = static_cast<int>(d->cinfo.image_width);
    h.height = static_cast<int>(d->cinfo.image_height);
    h.components = d->cinfo.num_components;
    h.colorSpace = ToColorSpace(d->cinfo.jpeg_color_space, d->cinfo.num_components);
    h.progressive = d->cinfo.progressive_mode != FALSE;
}

void TIEJpegDecoder::SetSegmentFilter(TIESegmentFilter filter)
{
    d->store.filter = std::move(filter);
}

const TIEJpegHeader& TIEJpegDecoder::Header() const
{
    return d->header;
}

const std::vector<TIEJpegSegment>& TIEJpegDecoder::Segments() const
{
    static const std::vector<TIEJpegSegment> kNone;
    return d->headerRead ? d->store.segments : kNone;
}

std::vector<TIEJpegSegment> TIEJpegDecoder::TakeSegments()
{
    if (!d->headerRead) return {};
    return std::move(d->store.segments);
}

void TIEJpegDecoder::OutputSize(int scaleDenom, int& width, int& height) const
{
    // libjpeg rounds the scaled size up.
    const int64_t w = d->header.width, h = d->header.height;
    width = static_cast<int>((w + scaleDenom - 1) / scaleDenom);
    height = static_cast<int>((h + scaleDenom - 1) / scaleDenom);
}

int TIEJpegDecoder::Decode(int scaleDenom, TIEBitmap& out, const std::function<void(int, int)>& progress)
{
    if (!d->headerRead) throw EIEJpegError("JPEG header not read");
    if (scaleDenom != 1 && scaleDenom != 2 && scaleDenom != 4 && scaleDenom != 8) scaleDenom = 1;
    if (static_cast<int64_t>(d->header.width) * d->header.height > kIEJpegMaxPixels)
        throw EIEJpegError("JPEG image too large");

    jpeg_decompress_struct& c = d->cinfo;
    const bool cmyk = d->header.colorSpace == TIEJpegColorSpace::CMYK ||
                      d->header.colorSpace == TIEJpegColorSpace::YCCK;
    c.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    c.scale_num = 1;
    c.scale_denom = static_cast<unsigned>(scaleDenom);
    c.dct_method = JDCT_ISLOW;
    d->src.eofIsError = false;
    if (!SafeCalcOutput(&c, &d->err)) d->Fail();
    if (!SafeStart(&c, &d->err)) d->Fail();

    const int width = static_cast<int>(c.output_width);
    const int height = static_cast<int>(c.output_height);
    out.Allocate(width, height);
    std::vector<JSAMPLE> cmykRow(cmyk ? static_cast<size_t>(width) * 4 : 0);
    // Adobe writes CMYK inverted (0 is full ink); others store ink amounts.
    const bool inverted = c.saw_Adobe_marker != FALSE;

    int rows = 0;
    while (rows < height) {
        JDIMENSION got = 0;
        uint8_t* dst = out.ScanLine(rows);
        if (!SafeReadRow(&c, &d->err, cmyk ? cmykRow.data() : dst, &got)) d->Fail();
        if (got == 0) break;
        if (cmyk) {
            for (int x = 0; x < width; ++x) {
                int cc = cmykRow[x * 4], m = cmykRow[x * 4 + 1], y = cmykRow[x * 4 + 2], k = cmykRow[x * 4 + 3];
                if (!inverted) {
                    cc = 255 - cc;
                    m = 255 - m;
                    y = 255 - y;
                    k = 255 - k;
                }
                dst[x * 3] = static_cast<uint8_t>(cc * k / 255);
                dst[x * 3 + 1] = static_cast<uint8_t>(m * k / 255);
                dst[x * 3 + 2] = static_cast<uint8_t>(y * k / 255);
            }
        }
        ++rows;
        if (progress) progress(rows, height);
    }
    if (rows == height && !SafeFinish(&c, &d->err)) d->Fail();
    return rows;
}

int TIEJpegDecoder::WarningTot() const
{
    return d->err.warnings;
}

int TIEJpegDecoder::WarningCode() const
{
    return d->err.lastWarning;
}

bool IEJpegDecodeBuffer(const uint8_t* data, size_t size, TIEBitmap& out, int scaleDenom)
{
    if (!data || size == 0) return false;
    try {
        TBufferStream stream(data, size);
        TIEJpegDecoder dec(stream, 65536);
        dec.ReadHeader();
        return dec.Decode(scaleDenom, out) > 0;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

bool SafeCompress(j_compress_ptr cinfo, ErrorMgr* err, const TIEBitmap* bmp, int quality, J_COLOR_SPACE cs,
                  unsigned char** outBuf, unsigned long* outSize)
{
    if (setjmp(err->jump)) return false;
    jpeg_create_compress(cinfo);
    jpeg_mem_dest(cinfo, outBuf, outSize);
    cinfo->image_width = static_cast<JDIMENSION>(bmp->Width());
    cinfo->image_height = static_cast<JDIMENSION>(bmp->Height());
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_RGB;
    jpeg_set_defaults(cinfo);
    jpeg_set_colorspace(cinfo, cs);
    jpeg_set_quality(cinfo, quality, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    while (cinfo->next_scanline < cinfo->image_height) {
        JSAMPROW row[1] = {const_cast<JSAMPLE*>(bmp->ScanLine(static_cast<int>(cinfo->next_scanline)))};
        jpeg_write_scanlines(cinfo, row, 1);
    }
    jpeg_finish_compress(cinfo);
    return true;
}

} // namespace

bool IEJpegEncodeBitmap(const TIEBitmap& bitmap, int quality, TIEJpegColorSpace colorSpace,
                        std::vector<uint8_t>& out)
{
    out.clear();
    if (bitmap.IsEmpty()) return false;
    J_COLOR_SPACE cs = JCS_YCbCr;
    if (colorSpace == TIEJpegColorSpace::Gray) cs = JCS_GRAYSCALE;
    else if (colorSpace == TIEJpegColorSpace::RGB) cs = JCS_RGB;

    jpeg_compress_struct cinfo{};
    ErrorMgr err;
    InitErrorMgr(err);
    cinfo.err = &err.pub;
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    const bool ok = SafeCompress(&cinfo, &err, &bitmap, std::clamp(quality, 1, 100), cs, &buf, &size);
    if (ok && buf) out.assign(buf, buf + size);
    jpeg_destroy_compress(&cinfo);
    std::free(buf);
    return ok && !out.empty();
}

bool IEJpegEncodeBitmap(const TIEBitmap& bitmap, int quality, std::vector<uint8_t>& out)
{
    return IEJpegEncodeBitmap(bitmap, quality, TIEJpegColorSpace::YCbCr, out);
}
