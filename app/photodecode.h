#pragma once
// Turning decoded photos into QImages: the bitmap conversion, the EXIF
// orientation turns, the DCT reduction for a wanted size, the header check of a
// listed photo and the list thumbnails. Everything here is safe to call from
// worker threads (QImage only, no QPixmap).
#include <QImage>
#include <QSize>
#include <QString>

class TIEBitmap;
class TImageIO;

namespace photodecode {

// A copy of an RGB bitmap as a QImage (RGB32); a null image for an empty bitmap.
QImage ToQImage(const TIEBitmap& bitmap);

// The image turned upright for an EXIF orientation 1 to 8; other values leave it.
QImage Oriented(const QImage& image, int orientation);

// The largest DCT reduction (1, 2, 4 or 8) that keeps a full-size image of
// fullSize at least as large as wanted in both directions.
int ScaleDenominatorFor(QSize fullSize, QSize wanted);

// Reads a photo's metadata into io: the file's head up to its first scan, no
// pixels. False when the file cannot be read as a JPEG photo.
bool ReadPhotoHeader(TImageIO& io, const QString& path);

// The list thumbnail of a JPEG file, turned by its EXIF orientation and fitted
// into box (RGB32, the size it is drawn at). The EXIF thumbnail, read with the
// file's head, is used when it is large enough and of the image's shape;
// otherwise the whole file is read for a reduced decode of the main image. A
// null image when the file cannot be read or decoded. io is scratch space that
// a caller making many thumbnails can keep.
QImage MakeThumbnail(TImageIO& io, const QString& path, QSize box);
QImage MakeThumbnail(const QString& path, QSize box);

} // namespace photodecode
