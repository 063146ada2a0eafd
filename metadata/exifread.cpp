#include "metadata/exifread.h"

#include "metadata/exifpayload.h"
#include "metadata/exifreader.h"
#include "metadata/imageio.h"
#include "metadata/jpegcodec.h"

#include <algorithm>
#include <cstring>

namespace {

// The TIFF data of an EXIF payload; false when an APP1 payload does not begin "Exif\0".
bool TiffOfPayload(const uint8_t* payload, size_t length, bool isJpegApp1, const uint8_t*& tiff, size_t& tiffLength)
{
    tiff = payload;
    tiffLength = payload ? length : 0;
    if (isJpegApp1) {
        if (!IsExifPayload(payload, length)) return false;
        tiff = length > 6 ? payload + 6 : nullptr;
        tiffLength = length > 6 ? length - 6 : 0;
    }
    return true;
}

} // namespace

void ReadExifFields(const uint8_t* tiff, size_t tiffLength, TIOParams& params)
{
    // Read straight into the record: every EXIF field starts absent, as in a new
    // record, and the read changes nothing else (IPTC, XMP and the TIFF text
    // fields of a JPEG do not come from its EXIF block).
    params.ClearExifFields();
    TBufferStream stream(tiff, tiffLength);
    bool aborting = false;
    int numi = 0;
    {
        TTIFFReaderContext context;
        context.ExifFieldsOnly = true;
        context.ReadStream(stream, numi, params, aborting, true, false, true);
    }
    // The resolution and orientation setters keep the DPI and the TIFF orientation
    // in step; a read that stopped early must move them to the cleared values too.
    params.setEXIF_XResolution(params.EXIF_XResolution());
    params.setEXIF_YResolution(params.EXIF_YResolution());
    params.setEXIF_Orientation(params.EXIF_Orientation());
    params.setEXIF_HasEXIFData(true);
}

// The thumbnail is decoded, and turned by the orientation read with the fields,
// when it is first asked for; until then the record holds the data it comes from.

bool ParseExifSegment(const uint8_t* payload, size_t length, TIOParams& params, bool isJpegApp1)
{
    const uint8_t* tiff = nullptr;
    size_t tiffLength = 0;
    if (!TiffOfPayload(payload, length, isJpegApp1, tiff, tiffLength)) return false;
    ReadExifFields(tiff, tiffLength, params);
    params.SetExifSource(std::vector<uint8_t>(tiff, tiff + tiffLength), params.TIFF_Orientation());
    return true;
}

int ExifContinuations(const TIEMarkerList& list, int idx)
{
    int n = 0;
    for (int i = idx + 1; i < list.Count() && list.MarkerType(i) == 0xE1 &&
                          IsExifContinuation(list.MarkerData(i), list.MarkerLength(i));
         ++i)
        ++n;
    return n;
}

std::vector<uint8_t> JoinedExifBlock(const TIEMarkerList& list, int idx)
{
    std::vector<uint8_t> block;
    if (idx < 0 || idx >= list.Count() || !IsExifPayload(list.MarkerData(idx), list.MarkerLength(idx)))
        return block;
    const int last = idx + ExifContinuations(list, idx);
    for (int i = idx; i <= last; ++i) {
        const std::vector<uint8_t>& payload = list.MarkerBytes(i);
        if (payload.size() > 6) block.insert(block.end(), payload.begin() + 6, payload.end());
    }
    return block;
}

bool ParseExifSegment(const TIEMarkerList& list, int idx, TIOParams& params)
{
    if (ExifContinuations(list, idx) > 0) {
        // A block split over segments is read as one, from a joined copy.
        std::vector<uint8_t> block = JoinedExifBlock(list, idx);
        ReadExifFields(block.empty() ? nullptr : block.data(), block.size(), params);
        params.SetExifSource(std::move(block), params.TIFF_Orientation());
        return true;
    }
    // Shared before the read: the bytes stay alive whatever happens to the list.
    std::shared_ptr<const TMemoryStream> segment = list.SharedPayload(idx);
    const uint8_t* tiff = nullptr;
    size_t tiffLength = 0;
    const std::vector<uint8_t>& bytes = segment->Bytes();
    if (!TiffOfPayload(bytes.empty() ? nullptr : bytes.data(), bytes.size(), true, tiff, tiffLength)) return false;
    ReadExifFields(tiff, tiffLength, params);
    params.SetExifSource(std::move(segment), tiff, tiffLength, params.TIFF_Orientation());
    return true;
}

namespace {

// Uncompressed 8-bit RGB or grey strips of a thumbnail directory.
bool DecodeUncompressed(const TIETIFFIFDReader& ifd, const uint8_t* tiff, size_t length, TIEBitmap& out)
{
    const int64_t width = ifd.ReadInteger(256, 0, 0);
    const int64_t height = ifd.ReadInteger(257, 0, 0);
    const int64_t spp = ifd.ReadInteger(277, 0, 1);
    const int64_t bps = ifd.ReadInteger(258, 0, 1);
    const int64_t photometric = ifd.ReadInteger(262, 0, -1);
    const int64_t planar = ifd.ReadInteger(284, 0, 1);
    if (width <= 0 || height <= 0 || bps != 8 || planar != 1) return false;
    if (!((spp == 3 && photometric == 2) || (spp == 1 && (photometric == 0 || photometric == 1)))) return false;
    // The pixels must be in the data: this also bounds the allocation.
    const int64_t rowBytes = width * spp;
    if (width > static_cast<int64_t>(length) || height > static_cast<int64_t>(length) / rowBytes) return false;
    const int64_t rowsPerStrip = std::max<int64_t>(1, ifd.ReadInteger(278, 0, height));

    std::vector<int64_t> offsets, counts;
    const int strips = ifd.ReadArrayIntegers(offsets, 273);
    ifd.ReadArrayIntegers(counts, 279);
    if (strips <= 0) return false;
    out.Allocate(static_cast<int>(width), static_cast<int>(height));
    int64_t row = 0;
    for (int s = 0; s < strips && row < height; ++s) {
        const int64_t off = offsets[static_cast<size_t>(s)];
        const int64_t rows = std::min(rowsPerStrip, height - row);
        const int64_t need = rows * rowBytes;
        if (off < 0 || off > static_cast<int64_t>(length) || need > static_cast<int64_t>(length) - off) return false;
        for (int64_t r = 0; r < rows; ++r, ++row) {
            const uint8_t* src = tiff + off + r * rowBytes;
            uint8_t* dst = out.ScanLine(static_cast<int>(row));
            if (spp == 3) {
                std::memcpy(dst, src, static_cast<size_t>(rowBytes));
            } else {
                for (int64_t x = 0; x < width; ++x) {
                    uint8_t v = photometric == 0 ? static_cast<uint8_t>(255 - src[x]) : src[x];
                    dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = v;
                }
            }
        }
    }
    return row == height;
}

// Frame size of a JPEG held in memory, from its first start-of-frame marker;
// false when none is found before the data ends.
bool JpegFrameSize(const uint8_t* p, size_t n, int& width, int& height)
{
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
    size_t pos = 2;
    while (pos + 4 <= n) {
        if (p[pos] != 0xFF) return false;
        const uint8_t code = p[pos + 1];
        if (code == 0xFF) {
            ++pos;
            continue;
        }
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
            pos += 2;
            continue;
        }
        const size_t len = static_cast<size_t>(p[pos + 2]) << 8 | p[pos + 3];
        if (len < 2 || len > n - pos - 2) return false;
        const bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (frame) {
            if (len < 7) return false;
            height = p[pos + 5] << 8 | p[pos + 6];
            width = p[pos + 7] << 8 | p[pos + 8];
            return true;
        }
        if (code == 0xDA || code == 0xD9) return false;
        pos += 2 + len;
    }
    return false;
}

// An EXIF block holds at most 64 KB, so no honest thumbnail in it comes near
// this; a header that claims more is not decoded (it would only make a huge,
// empty bitmap).
constexpr int64_t kMaxThumbnailPixels = 4096 * 4096;

bool DecodeThumbnail(const uint8_t* tiff, size_t length, TIEBitmap& out)
{
    if (!tiff || length == 0) return false;
    TBufferStream stream(tiff, length);
    TIETIFFIFDReader ifd;
    ifd.Stream = &stream;
    int64_t offset = 0;
    if (!ReadTiffHeader(stream, ifd.LittleEndian, ifd.IsBigTIFF, ifd.DataPosSize, offset)) return false;
    int count = 0;
    if (!ifd.ReadIFD(1, offset, count)) return false;

    std::vector<int64_t> bits;
    if (ifd.ReadArrayIntegers(bits, 258) > 1 &&
        std::any_of(bits.begin(), bits.end(), [&](int64_t b) { return b != bits[0]; }))
        return false;

    auto decodeJpeg = [&](int64_t off, int64_t len) {
        if (off <= 0 || len <= 0 || off >= static_cast<int64_t>(length) || len > static_cast<int64_t>(length) - off)
            return false;
        int w = 0, h = 0;
        if (!JpegFrameSize(tiff + off, static_cast<size_t>(len), w, h) ||
            static_cast<int64_t>(w) * h > kMaxThumbnailPixels)
            return false;
        return IEJpegDecodeBuffer(tiff + off, static_cast<size_t>(len), out, 1) && !out.IsEmpty();
    };
    if (ifd.FindTAG(513) >= 0) return decodeJpeg(ifd.ReadInteger(513, 0, 0), ifd.ReadInteger(514, 0, 0));
    const int64_t compression = ifd.ReadInteger(259, 0, 1);
    if (compression == 6 || compression == 7) return decodeJpeg(ifd.ReadInteger(273, 0, 0), ifd.ReadInteger(279, 0, 0));
    if (compression == 1) return DecodeUncompressed(ifd, tiff, length, out);
    return false;
}

} // namespace

void DecodeExifThumbnail(const uint8_t* tiff, size_t length, int orientation, TIEBitmap& out)
{
    out = TIEBitmap();
    if (!DecodeThumbnail(tiff, length, out)) {
        out = TIEBitmap();
        return;
    }
    IETurnByOrientation(out, orientation);
}
