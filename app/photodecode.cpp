#include "app/photodecode.h"

#include "metadata/bitmap.h"
#include "metadata/imageio.h"
#include "metadata/jpegcodec.h"
#include "metadata/stream.h"

#include <QTransform>

#include <cmath>
#include <filesystem>

namespace photodecode {

QImage ToQImage(const TIEBitmap& bitmap) {
    if (bitmap.IsEmpty()) return {};
    QImage image(bitmap.Width(), bitmap.Height(), QImage::Format_RGB32);
    if (image.isNull()) return {};
    for (int y = 0; y < bitmap.Height(); ++y) {
        const uint8_t* src = bitmap.ScanLine(y);
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < bitmap.Width(); ++x, src += 3)
            out[x] = qRgb(src[0], src[1], src[2]);
    }
    return image;
}

QImage Oriented(const QImage& image, int orientation) {
    // Qt's y axis points down, so rotate(90) turns the picture a quarter clockwise.
    switch (orientation) {
    case 2:
        return image.mirrored(true, false);
    case 3:
        return image.transformed(QTransform().rotate(180));
    case 4:
        return image.mirrored(false, true);
    case 5:
        return image.transformed(QTransform().rotate(90)).mirrored(true, false);
    case 6:
        return image.transformed(QTransform().rotate(90));
    case 7:
        return image.transformed(QTransform().rotate(-90)).mirrored(true, false);
    case 8:
        return image.transformed(QTransform().rotate(-90));
    default:
        return image;
    }
}

int ScaleDenominatorFor(QSize fullSize, QSize wanted) {
    int denom = 1;
    for (int d : {2, 4, 8}) {
        if (fullSize.width() / d < wanted.width() || fullSize.height() / d < wanted.height()) break;
        denom = d;
    }
    return denom;
}

namespace {

std::filesystem::path ToPath(const QString& path) { return std::filesystem::path(path.toStdU16String()); }

// Whether the EXIF thumbnail can stand for the photo in a box: of the photo's
// shape (cameras pad some thumbnails with bars) and not blown up by more than
// half again its size.
bool ExifThumbnailFits(const TIEBitmap& thumb, QSize oriented, QSize box) {
    if (thumb.IsEmpty() || oriented.isEmpty()) return false;
    const double photoAspect = double(oriented.width()) / oriented.height();
    const double thumbAspect = double(thumb.Width()) / thumb.Height();
    if (std::abs(photoAspect - thumbAspect) > 0.02 * photoAspect) return false;
    const QSize fitted = oriented.scaled(box, Qt::KeepAspectRatio);
    return thumb.Width() * 3 >= fitted.width() * 2;
}

// The main image at 1/denom of its size, read from the file as the decoder goes.
QImage DecodeReduced(const QString& path, int denom) {
    TFileStream file(ToPath(path), TFileStream::OpenRead);
    const int64_t start = FindJpegStart(file, true);
    if (start < 0) return {};
    file.SetPosition(start);
    TIEJpegDecoder decoder(file);
    // Only pixels are wanted here: no segment is held, however many the photo has.
    decoder.SetSegmentFilter([](uint8_t, const uint8_t*, size_t, size_t) { return false; });
    decoder.ReadHeader();
    TIEBitmap decoded;
    decoder.Decode(denom, decoded);
    return ToQImage(decoded);
}

QImage MakeThumbnailOrThrow(TImageIO& io, const QString& path, QSize box) {
    if (box.isEmpty() || !ReadPhotoHeader(io, path)) return {};
    const TIOParams& params = io.Params();
    const int orientation = params.EXIF_Orientation();
    const bool turned = orientation >= 5 && orientation <= 8;
    const QSize full(params.OriginalWidth(), params.OriginalHeight());
    const QSize oriented = turned ? full.transposed() : full;

    QImage image;
    // The reader has already turned the EXIF thumbnail upright.
    if (const TIEBitmap* thumb = params.EXIF_Bitmap(); thumb && ExifThumbnailFits(*thumb, oriented, box))
        image = ToQImage(*thumb);
    if (image.isNull()) {
        // The box as the stored (not yet turned) image sees it, and the size the
        // photo takes inside it: the decode needs no more than that.
        const QSize box0 = turned ? box.transposed() : box;
        const int denom = full.isEmpty() ? 1 : ScaleDenominatorFor(full, full.scaled(box0, Qt::KeepAspectRatio));
        image = Oriented(DecodeReduced(path, denom), orientation);
    }
    if (image.isNull()) return {};
    return image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
}

} // namespace

bool ReadPhotoHeader(TImageIO& io, const QString& path) {
    try {
        return io.ParamsFromFile(ToPath(path), false) && io.Params().FileType() == ioJPEG;
    } catch (...) {
        // The one exception of a metadata read: the codec library is unusable.
        return false;
    }
}

QImage MakeThumbnail(TImageIO& io, const QString& path, QSize box) {
    try {
        return MakeThumbnailOrThrow(io, path, box);
    } catch (...) {
        // A file the reader or the codec gives up on is a file the list cannot show.
        return {};
    }
}

QImage MakeThumbnail(const QString& path, QSize box) {
    TImageIO io;
    return MakeThumbnail(io, path, box);
}

} // namespace photodecode
