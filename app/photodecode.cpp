#include "app/photodecode.h"

#include "metadata/bitmap.h"
#include "metadata/imageio.h"
#include "metadata/jpegcodec.h"

#include <QFile>
#include <QTransform>

#include <cmath>
#include <cstring>

namespace photodecode {

QImage ToQImage(const TIEBitmap& bitmap) {
    if (bitmap.IsEmpty()) return {};
    QImage image(bitmap.Width(), bitmap.Height(), QImage::Format_RGB888);
    if (image.isNull()) return {};
    const size_t rowBytes = static_cast<size_t>(bitmap.Width()) * 3;
    for (int y = 0; y < bitmap.Height(); ++y)
        std::memcpy(image.scanLine(y), bitmap.ScanLine(y), rowBytes);
    return image.convertToFormat(QImage::Format_RGB32);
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

bool ReadWholeFile(const QString& path, QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    bytes = file.readAll();
    return file.error() == QFileDevice::NoError && !bytes.isEmpty();
}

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

} // namespace

QImage MakeThumbnail(const QString& path, QSize box) {
    if (box.isEmpty()) return {};
    QByteArray bytes;
    if (!ReadWholeFile(path, bytes)) return {};
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    const auto size = static_cast<size_t>(bytes.size());

    TImageIO io;
    if (!io.ParamsFromBuffer(data, size) || io.Params().FileType() != ioJPEG) return {};
    const TIOParams& params = io.Params();
    const int orientation = params.EXIF_Orientation();
    QSize full(params.OriginalWidth(), params.OriginalHeight());
    QSize oriented = (orientation >= 5 && orientation <= 8) ? full.transposed() : full;

    QImage image;
    // The reader has already turned the EXIF thumbnail upright.
    if (const TIEBitmap* thumb = params.EXIF_Bitmap(); thumb && ExifThumbnailFits(*thumb, oriented, box))
        image = ToQImage(*thumb);
    if (image.isNull()) {
        TIEBitmap decoded;
        // The box as the stored (not yet turned) image sees it, and the size the
        // photo takes inside it: the decode needs no more than that.
        const QSize box0 = (orientation >= 5 && orientation <= 8) ? box.transposed() : box;
        const int denom =
            full.isEmpty() ? 1 : ScaleDenominatorFor(full, full.scaled(box0, Qt::KeepAspectRatio));
        if (!IEJpegDecodeBuffer(data, size, decoded, denom)) return {};
        image = Oriented(ToQImage(decoded), orientation);
    }
    if (image.isNull()) return {};
    return image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

} // namespace photodecode
