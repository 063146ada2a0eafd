#pragma once
// Turning decoded photos into QImages: the bitmap conversion, the EXIF
// orientation turns, the DCT reduction for a wanted size and the list thumbnails.
// Everything here is safe to call from worker threads (QImage only, no QPixmap).
#include <QImage>
#include <QSize>
#include <QString>

class TIEBitmap;

namespace photodecode {

// A copy of an RGB bitmap as a QImage (RGB32); a null image for an empty bitmap.
QImage ToQImage(const TIEBitmap& bitmap);

// The image turned upright for an EXIF orientation 1 to 8; other values leave it.
QImage Oriented(const QImage& image, int orientation);

// The largest DCT reduction (1, 2, 4 or 8) that keeps a full-size image of
// fullSize at least as large as wanted in both directions.
int ScaleDenominatorFor(QSize fullSize, QSize wanted);

// The list thumbnail of a JPEG file, turned by its EXIF orientation and fitted
// into box. The EXIF thumbnail is used when it is large enough and of the
// image's shape; otherwise the main image is decoded at a reduced size. A null
// image when the file cannot be read or decoded.
QImage MakeThumbnail(const QString& path, QSize box);

} // namespace photodecode
