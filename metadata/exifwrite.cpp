#include "metadata/exifwrite.h"

#include "metadata/jpegcodec.h"
#include "platform/codepage.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace tiffwrite;

namespace {

constexpr int kThumbnailQuality = 80;
constexpr int kThumbnailImageIndex = 1;

// Tags whose values are offsets into the old file, or directories the writer
// builds itself: a raw copy of them would point nowhere.
bool HoldsOffsets(uint16_t tag, uint16_t type) {
    if (type == TIFF_IFD || type == TIFF_IFD8) return true;
    switch (tag) {
    case 273:
    case 279:
    case 324:
    case 325:
    case 330:
    case 513:
    case 514:
    case 34665:
    case 34853:
    case 40965:
    case 37500:
    case 50740:
        return true;
    default:
        return false;
    }
}

// Writes back the entries the reader kept because no field of the record holds
// them, unless the writer has produced the tag itself.
void WriteRawTags(TIETIFFIFDWriter& ifd, TStream& data, const TIOParams& params, TIEExifDirectory dir,
                  bool& aborting) {
    for (const TIERawTag& raw : params.EXIF_RawTags(dir)) {
        if (HoldsOffsets(raw.tag, raw.type) || ifd.HasTag(raw.tag)) continue;
        ifd.WriteRawEntry(data, raw.tag, raw.type, raw.count, raw.data, aborting);
    }
}

void WriteRationals(TIETIFFIFDWriter& ifd, TStream& data, int tag, const double* v, size_t n,
                    bool& aborting) {
    if (std::all_of(v, v + n, [](double x) { return x == -1; })) return;
    ifd.WriteMultiRational(data, tag, std::vector<double>(v, v + n), aborting);
}

// Signed rationals (SRATIONAL, type 10) as the EXIF standard defines these tags.
void WriteSignedRational(TIETIFFIFDWriter& ifd, TStream& data, int tag, double value, bool& aborting,
                         const std::vector<int>* list) {
    if (list && std::find(list->begin(), list->end(), tag) == list->end()) return;
    int32_t num, den;
    DoubleToRational(value, num, den, kRationalTolerance);
    const int64_t pos = PadToEven(data, aborting);
    ifd.AddTag(static_cast<uint16_t>(tag), TIFF_SRATIONAL, 1, static_cast<uint32_t>(pos));
    WriteU32(data, static_cast<uint32_t>(num), aborting);
    WriteU32(data, static_cast<uint32_t>(den), aborting);
}

// PixelXDimension and PixelYDimension: SHORT, or LONG when the value needs it.
void WriteDimension(TIETIFFIFDWriter& ifd, int tag, int value, const std::vector<int>& list) {
    if (std::find(list.begin(), list.end(), tag) == list.end()) return;
    if (value >= 0 && value <= 65535)
        ifd.WriteSingleShort(tag, static_cast<uint16_t>(value));
    else
        ifd.WriteSingleLong(tag, value);
}

uint16_t Short(int v) {
    return static_cast<uint16_t>(v);
}

uint16_t U16(const uint8_t* b) {
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t U32(const uint8_t* b) {
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// The offset of the start-of-scan marker in a JPEG stream, found by walking its
// segments; -1 when there is none.
int64_t FindStartOfScan(const std::vector<uint8_t>& jpeg) {
    size_t i = 2;
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return -1;
    while (i + 4 <= jpeg.size()) {
        if (jpeg[i] != 0xFF) return -1;
        const uint8_t m = jpeg[i + 1];
        if (m == 0xFF) {
            ++i;
            continue;
        }
        if (m == 0xDA) return static_cast<int64_t>(i);
        if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || m == 0x01) {
            i += 2;
            continue;
        }
        const size_t len = (static_cast<size_t>(jpeg[i + 2]) << 8) | jpeg[i + 3];
        if (len < 2 || len > jpeg.size() - i - 2) return -1;
        i += 2 + len;
    }
    return -1;
}

// IFD0 of a record without EXIF data, and IFD1 of the thumbnail.
void WritePlainTags(TIETIFFIFDWriter& ifd, TStream& data, const TIOParams& params, bool& aborting) {
    ifd.WriteString(data, 270, params.TIFF_ImageDescription(), aborting);
    ifd.WriteSingleRational(data, 282, params.DpiX(), aborting);
    ifd.WriteSingleRational(data, 283, params.DpiY(), aborting);
    ifd.WriteSingleShort(296, 2);
}

int AppendThumbnail(TStream& stream, const TIEBitmap& bitmap, const TIOParams& scratch, bool& aborting) {
    const int64_t start = stream.Position();
    uint8_t head[4];
    if (stream.Read(head, 4) != 4 || head[0] != 'I' || head[1] != 'I') {
        aborting = true;
        stream.SetPosition(start);
        return 0;
    }
    // Walk the directory chain to the next-IFD field that IFD1 hangs from.
    const int64_t size = stream.Size();
    int64_t fieldPos = start + 4;
    int64_t linkPos = -1;
    uint32_t linkValue = 0;
    int k = 0;
    uint8_t b[4];
    if (stream.Read(b, 4) != 4) {
        aborting = true;
        return 0;
    }
    uint32_t value = U32(b);
    for (;;) {
        if (k == kThumbnailImageIndex || (value == 0 && k < kThumbnailImageIndex)) {
            linkPos = fieldPos;
            linkValue = value;
        }
        if (value == 0 || k > 1000) break;
        const int64_t dir = start + value;
        if (dir > size - 2) {
            aborting = true;
            return 0;
        }
        stream.SetPosition(dir);
        uint8_t c[2];
        stream.ReadExact(c, 2);
        fieldPos = dir + 2 + 12 * static_cast<int64_t>(U16(c));
        if (fieldPos > size - 4) {
            aborting = true;
            return 0;
        }
        stream.SetPosition(fieldPos);
        stream.ReadExact(b, 4);
        value = U32(b);
        ++k;
    }
    if (linkPos < 0) return k + 1;

    // Encode first: when the thumbnail cannot be encoded nothing is appended.
    std::vector<uint8_t> jpeg;
    if (!IEJpegEncodeBitmap(bitmap, kThumbnailQuality, jpeg)) return k + 1;
    if (FindStartOfScan(jpeg) < 0) return k + 1;

    // IFD1 describes the thumbnail the way the EXIF standard does for a JPEG
    // thumbnail: compression, resolution and where the JPEG stream lies. Strip
    // tags would describe an image that is not there (the strip would lack the
    // JPEG tables) and are not allowed in a JPEG file's IFD1.
    stream.SetPosition(size);
    TIETIFFIFDWriter ifd;
    WritePlainTags(ifd, stream, scratch, aborting);
    ifd.WriteSingleShort(259, 6);
    const int64_t j = stream.Position() - start;
    WriteChecked(stream, jpeg.data(), jpeg.size(), aborting);
    ifd.WriteSingleLong(513, static_cast<int32_t>(j));
    ifd.WriteSingleLong(514, static_cast<int32_t>(jpeg.size()));
    if (aborting) return 0;
    const int64_t ifdPos = PadToEven(stream, aborting);
    const int64_t afterPad = stream.Position();
    stream.SetPosition(linkPos);
    WriteU32(stream, static_cast<uint32_t>(ifdPos - start), aborting);
    stream.SetPosition(afterPad);
    ifd.WriteDirectory(stream, linkValue, aborting);
    return aborting ? 0 : k + 2;
}

int WriteExifOnly(TStream& stream, const TIOParams& params, bool& aborting) {
    const int64_t start = stream.Position();
    const uint8_t placeholder[8] = {};
    WriteChecked(stream, placeholder, 8, aborting);
    TIETIFFIFDWriter ifd;
    TMemoryStream data;
    if (params.EXIF_HasEXIFData())
        WriteExifTags(ifd, data, params, aborting);
    else
        WritePlainTags(ifd, data, params, aborting);
    if (aborting) return 0;
    const int64_t ifdPos = PadToEven(stream, aborting);
    const auto ifdOffset = static_cast<uint32_t>(ifdPos - start);
    stream.SetPosition(start);
    const uint8_t header[8] = {'I',
                               'I',
                               42,
                               0,
                               static_cast<uint8_t>(ifdOffset),
                               static_cast<uint8_t>(ifdOffset >> 8),
                               static_cast<uint8_t>(ifdOffset >> 16),
                               static_cast<uint8_t>(ifdOffset >> 24)};
    WriteChecked(stream, header, 8, aborting);
    stream.SetPosition(ifdPos);
    ifd.WriteDirectory(stream, 0, aborting);
    const int64_t dataStart = ifdOffset + 12 * static_cast<int64_t>(ifd.Count()) + 6;
    RelocateIfdData(stream, ifdPos, dataStart, data, true);
    stream.SetPosition(start + dataStart);
    data.SetPosition(0);
    WriteChecked(stream, data.Memory(), data.Bytes().size(), aborting);
    return aborting ? 0 : 1;
}

} // namespace

int RunTiffWriter(TStream& stream, bool insert, const TIEBitmap* bitmap, const TIOParams& params,
                  TProgressRec& progress) {
    bool localAbort = false;
    bool& aborting = progress.Aborting ? *progress.Aborting : localAbort;
    if (!insert) return WriteExifOnly(stream, params, aborting);
    if (!bitmap || bitmap->IsEmpty()) return 0;
    return AppendThumbnail(stream, *bitmap, params, aborting);
}

void WriteExifTags(TIETIFFIFDWriter& ifd0, TMemoryStream& ifd0Data, const TIOParams& p, bool& aborting) {
    TMemoryStream& d0 = ifd0Data;
    const std::vector<int>& listed = p.EXIF_Tags();

    ifd0.WriteString(d0, 270, p.EXIF_ImageDescription(), aborting);
    if (p.EXIF_XResolution() != 0) ifd0.WriteSingleRational(d0, 282, p.EXIF_XResolution(), aborting);
    if (p.EXIF_YResolution() != 0) ifd0.WriteSingleRational(d0, 283, p.EXIF_YResolution(), aborting);
    ifd0.WriteSingleShort(274, Short(p.TIFF_Orientation()));
    ifd0.WriteSingleShort(296, 2);
    ifd0.WriteString(d0, 305, p.EXIF_Software(), aborting);
    if (p.EXIF_XPRating() >= 0) ifd0.WriteSingleShort(18246, Short(p.EXIF_XPRating()));
    ifd0.WriteWideString(d0, 40091, p.EXIF_XPTitle(), aborting);
    ifd0.WriteWideString(d0, 40092, p.EXIF_XPComment(), aborting);
    ifd0.WriteWideString(d0, 40093, p.EXIF_XPAuthor(), aborting);
    ifd0.WriteWideString(d0, 40094, p.EXIF_XPKeywords(), aborting);
    ifd0.WriteWideString(d0, 40095, p.EXIF_XPSubject(), aborting);
    ifd0.WriteString(d0, 315, p.EXIF_Artist(), aborting);
    ifd0.WriteString(d0, 271, p.EXIF_Make(), aborting);
    ifd0.WriteString(d0, 272, p.EXIF_Model(), aborting);
    ifd0.WriteString(d0, 306, p.EXIF_DateTime(), aborting);
    WriteRationals(ifd0, d0, 318, p.EXIF_WhitePoint().data(), 2, aborting);
    if (p.EXIF_YCbCrPositioning() != 0 && p.EXIF_YCbCrPositioning() != -1)
        ifd0.WriteSingleShort(531, Short(p.EXIF_YCbCrPositioning()));
    WriteRationals(ifd0, d0, 319, p.EXIF_PrimaryChromaticities().data(), 6, aborting);
    WriteRationals(ifd0, d0, 529, p.EXIF_YCbCrCoefficients().data(), 3, aborting);
    WriteRationals(ifd0, d0, 532, p.EXIF_ReferenceBlackWhite().data(), 6, aborting);
    ifd0.WriteString(d0, 33432, p.EXIF_Copyright(), aborting);
    WriteRawTags(ifd0, d0, p, iedIFD0, aborting);

    // The EXIF directory.
    TIETIFFIFDWriter ex;
    TMemoryStream de;
    ex.WriteSingleRational(de, 33434, p.EXIF_ExposureTime(), aborting, &listed);
    ex.WriteSingleRational(de, 33437, p.EXIF_FNumber(), aborting, &listed);
    ex.WriteSingleShort(34850, Short(p.EXIF_ExposureProgram()), &listed);
    if (p.EXIF_ISOSpeedRatings(1) != 0)
        ex.WriteMultiShort(de, 34855, {Short(p.EXIF_ISOSpeedRatings(0)), Short(p.EXIF_ISOSpeedRatings(1))},
                           aborting);
    else if (p.EXIF_ISOSpeedRatings(0) != 0)
        ex.WriteSingleShort(34855, Short(p.EXIF_ISOSpeedRatings(0)));
    // Every EXIF directory holds a version; a record without one (a photo that had
    // no EXIF) gets the version of the standard this block follows.
    ex.WriteMiniText(de, 36864, TIFF_UNDEFINED, p.EXIF_ExifVersion().empty() ? "0230" : p.EXIF_ExifVersion(),
                     aborting);
    ex.WriteString(de, 36867, p.EXIF_DateTimeOriginal(), aborting);
    ex.WriteString(de, 36868, p.EXIF_DateTimeDigitized(), aborting);
    ex.WriteSingleRational(de, 37122, p.EXIF_CompressedBitsPerPixel(), aborting, &listed);
    WriteSignedRational(ex, de, 37377, p.EXIF_ShutterSpeedValue(), aborting, &listed);
    ex.WriteSingleRational(de, 37378, p.EXIF_ApertureValue(), aborting, &listed);
    WriteSignedRational(ex, de, 37379, p.EXIF_BrightnessValue(), aborting, &listed);
    WriteSignedRational(ex, de, 37380, p.EXIF_ExposureBiasValue(), aborting, &listed);
    ex.WriteSingleRational(de, 37381, p.EXIF_MaxApertureValue(), aborting, &listed);
    ex.WriteSingleRational(de, 37382, p.EXIF_SubjectDistance(), aborting, &listed);
    ex.WriteSingleShort(37383, Short(p.EXIF_MeteringMode()), &listed);
    ex.WriteSingleShort(37384, Short(p.EXIF_LightSource()), &listed);
    ex.WriteSingleShort(37385, Short(p.EXIF_Flash()), &listed);
    ex.WriteSingleRational(de, 37386, p.EXIF_FocalLength(), aborting, &listed);
    ex.WriteString(de, 37520, p.EXIF_SubsecTime(), aborting);
    ex.WriteString(de, 37521, p.EXIF_SubsecTimeOriginal(), aborting);
    ex.WriteString(de, 37522, p.EXIF_SubsecTimeDigitized(), aborting);
    if (!p.EXIF_FlashPixVersion().empty())
        ex.WriteMiniText(de, 40960, TIFF_UNDEFINED, p.EXIF_FlashPixVersion(), aborting);
    ex.WriteSingleShort(40961, Short(p.EXIF_ColorSpace()), &listed);
    WriteDimension(ex, 40962, p.EXIF_ExifImageWidth(), listed);
    WriteDimension(ex, 40963, p.EXIF_ExifImageHeight(), listed);
    ex.WriteString(de, 40964, p.EXIF_RelatedSoundFile(), aborting);
    ex.WriteSingleRational(de, 41486, p.EXIF_FocalPlaneXResolution(), aborting, &listed);
    ex.WriteSingleRational(de, 41487, p.EXIF_FocalPlaneYResolution(), aborting, &listed);
    ex.WriteSingleShort(41488, Short(p.EXIF_FocalPlaneResolutionUnit()), &listed);
    ex.WriteSingleRational(de, 41493, p.EXIF_ExposureIndex(), aborting, &listed);
    ex.WriteSingleShort(41495, Short(p.EXIF_SensingMethod()), &listed);
    ex.WriteSingleUndefined(41728, static_cast<uint32_t>(p.EXIF_FileSource()) & 0xFF, &listed);
    ex.WriteSingleUndefined(41729, static_cast<uint32_t>(p.EXIF_SceneType()) & 0xFF, &listed);
    if (p.EXIF_ExposureMode() != -1) ex.WriteSingleShort(41986, Short(p.EXIF_ExposureMode()));
    if (p.EXIF_WhiteBalance() != -1) ex.WriteSingleShort(41987, Short(p.EXIF_WhiteBalance()));
    if (p.EXIF_DigitalZoomRatio() != -1)
        ex.WriteSingleRational(de, 41988, p.EXIF_DigitalZoomRatio(), aborting);
    const std::pair<int, int> shorts[] = {{41989, p.EXIF_FocalLengthIn35mmFilm()},
                                          {41990, p.EXIF_SceneCaptureType()},
                                          {41991, p.EXIF_GainControl()},
                                          {41992, p.EXIF_Contrast()},
                                          {41993, p.EXIF_Saturation()},
                                          {41994, p.EXIF_Sharpness()},
                                          {41996, p.EXIF_SubjectDistanceRange()}};
    for (const auto& [tag, v] : shorts)
        if (v != -1) ex.WriteSingleShort(tag, Short(v));
    ex.WriteString(de, 42016, p.EXIF_ImageUniqueID(), aborting);
    ex.WriteString(de, 42032, p.EXIF_CameraOwnerName(), aborting);
    ex.WriteString(de, 42033, p.EXIF_BodySerialNumber(), aborting);
    ex.WriteString(de, 42035, p.EXIF_LensMake(), aborting);
    ex.WriteString(de, 42036, p.EXIF_LensModel(), aborting);
    ex.WriteString(de, 42037, p.EXIF_LensSerialNumber(), aborting);
    if (p.EXIF_Gamma() != -1) ex.WriteSingleRational(de, 42240, p.EXIF_Gamma(), aborting);
    {
        const auto& a = p.EXIF_SubjectArea();
        // A single value (non-standard, but found in photos) is kept too.
        int n = a[3] != -1 ? 4 : a[2] != -1 ? 3 : a[1] != -1 ? 2 : a[0] != -1 ? 1 : 0;
        if (n > 0) {
            std::vector<uint16_t> v;
            for (int i = 0; i < n; ++i)
                v.push_back(Short(a[static_cast<size_t>(i)]));
            ex.WriteMultiShort(de, 37396, v, aborting);
        }
    }
    if (p.EXIF_SubjectLocationX() != -1 && p.EXIF_SubjectLocationY() != -1)
        ex.WriteMultiShort(de, 41492, {Short(p.EXIF_SubjectLocationX()), Short(p.EXIF_SubjectLocationY())},
                           aborting);
    WriteUserCommentTag(ex, de, p.EXIF_UserCommentCode(), p.EXIF_UserComment(), aborting);
    WriteMakerNoteTag(ex, de, 37500, p.EXIF_MakerNote(), aborting);
    WriteRawTags(ex, de, p, iedEXIF, aborting);
    WriteInteropIfd(ex, de, p, aborting);

    const int64_t e = ex.WriteDirectory(d0, 0, aborting);
    const int64_t exifDataStart = e + 12 * static_cast<int64_t>(ex.Count()) + 6;
    RelocateIfdData(d0, e, exifDataStart, de, true);
    d0.SetPosition(exifDataStart);
    WriteChecked(d0, de.Memory(), de.Bytes().size(), aborting);
    ifd0.WriteSingleLong(34665, static_cast<int32_t>(e));

    if (!p.EXIF_GPSVersionID().empty()) WriteGpsIfd(ifd0, d0, p, aborting);
}

void WriteGpsIfd(TIETIFFIFDWriter& ifd0, TMemoryStream& ifd0Data, const TIOParams& p, bool& aborting) {
    TIETIFFIFDWriter g;
    TMemoryStream dg;
    const auto ver = GpsVersionFromText(p.EXIF_GPSVersionID());
    g.WriteMiniByteString(0, std::string(ver.begin(), ver.end()));
    auto refAndTriple = [&](int refTag, const std::string& ref, double a, double b, double c) {
        if (ref.empty()) return;
        g.WriteMiniText(dg, refTag, TIFF_ASCII, ref, aborting);
        g.WriteMultiRational(dg, refTag + 1, {a, b, c}, aborting);
    };
    auto refAndValue = [&](int refTag, const std::string& ref, double v) {
        if (ref.empty()) return;
        g.WriteMiniText(dg, refTag, TIFF_ASCII, ref, aborting);
        g.WriteSingleRational(dg, refTag + 1, v, aborting);
    };
    refAndTriple(1, p.EXIF_GPSLatitudeRef(), p.EXIF_GPSLatitudeDegrees(), p.EXIF_GPSLatitudeMinutes(),
                 p.EXIF_GPSLatitudeSeconds());
    refAndTriple(3, p.EXIF_GPSLongitudeRef(), p.EXIF_GPSLongitudeDegrees(), p.EXIF_GPSLongitudeMinutes(),
                 p.EXIF_GPSLongitudeSeconds());
    // A record read from a photo without altitude holds the reference "0" and the
    // altitude 0; writing that would invent a sea-level altitude.
    if (!p.EXIF_GPSAltitudeRef().empty() && !(p.EXIF_GPSAltitudeRef() == "0" && p.EXIF_GPSAltitude() == 0)) {
        int ref = 0;
        try {
            ref = std::stoi(p.EXIF_GPSAltitudeRef());
        } catch (...) {
            ref = 0;
        }
        g.WriteSingleByte(5, static_cast<uint8_t>(ref));
        g.WriteSingleRational(dg, 6, p.EXIF_GPSAltitude(), aborting);
    }
    // Time stamp and precision only when the record holds them: the record cannot
    // tell 0 from absent, so a time of 00:00:00 is kept only beside a date stamp
    // (midnight), and a precision of 0 (never a real one) is not written.
    if (p.EXIF_GPSTimeStampHour() != 0 || p.EXIF_GPSTimeStampMinute() != 0 ||
        p.EXIF_GPSTimeStampSecond() != 0 || !p.EXIF_GPSDateStamp().empty())
        g.WriteMultiRational(
            dg, 7, {p.EXIF_GPSTimeStampHour(), p.EXIF_GPSTimeStampMinute(), p.EXIF_GPSTimeStampSecond()},
            aborting);
    g.WriteString(dg, 8, p.EXIF_GPSSatellites(), aborting);
    if (!p.EXIF_GPSStatus().empty()) g.WriteMiniText(dg, 9, TIFF_ASCII, p.EXIF_GPSStatus(), aborting);
    if (!p.EXIF_GPSMeasureMode().empty())
        g.WriteMiniText(dg, 10, TIFF_ASCII, p.EXIF_GPSMeasureMode(), aborting);
    if (p.EXIF_GPSDOP() != 0) g.WriteSingleRational(dg, 11, p.EXIF_GPSDOP(), aborting);
    refAndValue(12, p.EXIF_GPSSpeedRef(), p.EXIF_GPSSpeed());
    refAndValue(14, p.EXIF_GPSTrackRef(), p.EXIF_GPSTrack());
    refAndValue(16, p.EXIF_GPSImgDirectionRef(), p.EXIF_GPSImgDirection());
    g.WriteString(dg, 18, p.EXIF_GPSMapDatum(), aborting);
    refAndTriple(19, p.EXIF_GPSDestLatitudeRef(), p.EXIF_GPSDestLatitudeDegrees(),
                 p.EXIF_GPSDestLatitudeMinutes(), p.EXIF_GPSDestLatitudeSeconds());
    refAndTriple(21, p.EXIF_GPSDestLongitudeRef(), p.EXIF_GPSDestLongitudeDegrees(),
                 p.EXIF_GPSDestLongitudeMinutes(), p.EXIF_GPSDestLongitudeSeconds());
    refAndValue(23, p.EXIF_GPSDestBearingRef(), p.EXIF_GPSDestBearing());
    refAndValue(25, p.EXIF_GPSDestDistanceRef(), p.EXIF_GPSDestDistance());
    g.WriteString(dg, 29, p.EXIF_GPSDateStamp(), aborting);
    WriteRawTags(g, dg, p, iedGPS, aborting);

    const int64_t pos = g.WriteDirectory(ifd0Data, 0, aborting);
    const int64_t dataStart = pos + 12 * static_cast<int64_t>(g.Count()) + 6;
    RelocateIfdData(ifd0Data, pos, dataStart, dg, true);
    ifd0Data.SetPosition(dataStart);
    WriteChecked(ifd0Data, dg.Memory(), dg.Bytes().size(), aborting);
    ifd0.WriteSingleLong(34853, static_cast<int32_t>(pos));
}

void WriteInteropIfd(TIETIFFIFDWriter& exifIfd, TMemoryStream& exifData, const TIOParams& p, bool& aborting) {
    if (p.EXIF_InteropIndex().empty() && p.EXIF_RawTags(iedInterop).empty()) return;
    TIETIFFIFDWriter ifd;
    ifd.WriteString(exifData, 1, p.EXIF_InteropIndex(), aborting);
    if (!p.EXIF_InteropVersion().empty())
        ifd.WriteMiniText(exifData, 2, TIFF_UNDEFINED, p.EXIF_InteropVersion(), aborting);
    WriteRawTags(ifd, exifData, p, iedInterop, aborting);
    if (ifd.Count() == 0) return;
    const int64_t pos = ifd.WriteDirectory(exifData, 0, aborting);
    exifIfd.WriteSingleLong(40965, static_cast<int32_t>(pos));
}

void WriteUserCommentTag(TIETIFFIFDWriter& exifIfd, TStream& exifData, const std::string& code,
                         const std::u16string& comment, bool& aborting) {
    static const std::string kUnicode("UNICODE\0", 8);
    const std::string c = code.empty() ? kUnicode : code;
    if (comment.empty() || c.size() != 8) return;
    const int64_t pos = PadToEven(exifData, aborting);
    std::vector<uint8_t> bytes(c.begin(), c.end());
    if (c == kUnicode) {
        for (char16_t ch : comment) {
            bytes.push_back(static_cast<uint8_t>(ch));
            bytes.push_back(static_cast<uint8_t>(ch >> 8));
        }
        bytes.push_back(0);
        bytes.push_back(0);
    } else {
        const std::string text = platform::WideToAnsi(comment);
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
    }
    WriteChecked(exifData, bytes.data(), bytes.size(), aborting);
    exifIfd.AddTag(37510, TIFF_UNDEFINED, static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(pos));
}

void WriteMakerNoteTag(TIETIFFIFDWriter& exifIfd, TStream& exifData, int tag, const TIETagsHandler& handler,
                       bool& aborting) {
    const TIEEXIFMakerNotesHandling handling = EXIFMakerNotesHandling();
    const size_t decoded = handler.Data().Bytes().size();
    // A block whose offsets count from inside itself goes back as read: the
    // re-serialised copy would lose what no entry's data holds (Nikon's preview
    // directory and image) and the layouts the handler does not decode.
    const bool raw = handling == iemhDecodeAndSaveRaw ||
                     (decoded < 12 && handling == iemhDecodeOrMaintainRaw) ||
                     (handling != iemhDiscard && handler.MovesUnchanged());
    if (raw && handler.UnparsedData() && handler.UnparsedDataLength() > 0) {
        const int64_t pos = PadToEven(exifData, aborting);
        exifIfd.AddTag(static_cast<uint16_t>(tag), TIFF_UNDEFINED,
                       static_cast<uint32_t>(handler.UnparsedDataLength()), static_cast<uint32_t>(pos));
        WriteChecked(exifData, handler.UnparsedData(), static_cast<size_t>(handler.UnparsedDataLength()),
                     aborting);
    } else if (decoded > 12) {
        const int64_t pos = PadToEven(exifData, aborting);
        const int written = handler.WriteToStream(exifData, 0);
        // A MakerNote too large to re-serialise is dropped rather than recorded
        // as an entry of count 0.
        if (written > 0)
            exifIfd.AddTag(static_cast<uint16_t>(tag), TIFF_UNDEFINED, static_cast<uint32_t>(written),
                           static_cast<uint32_t>(pos));
    }
}

std::array<uint8_t, 4> GpsVersionFromText(const std::string& text) {
    std::array<uint8_t, 4> out{};
    size_t i = 0, start = 0;
    while (i < 4) {
        const size_t dot = text.find('.', start);
        const std::string piece =
            text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        int v = 0;
        bool digits = !piece.empty();
        long long acc = 0;
        size_t k = 0;
        if (k < piece.size() && (piece[k] == '-' || piece[k] == '+')) ++k;
        if (k == piece.size()) digits = false;
        for (; digits && k < piece.size(); ++k) {
            if (piece[k] < '0' || piece[k] > '9') {
                digits = false;
                break;
            }
            acc = (acc * 10 + (piece[k] - '0')) % 256;
        }
        if (digits) v = static_cast<int>(piece[0] == '-' ? (256 - acc) % 256 : acc);
        out[i++] = static_cast<uint8_t>(v);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return out;
}

void RelocateIfdData(TStream& s, int64_t p, int64_t offset, TStream& d, bool littleEndian) {
    const int64_t saved = s.Position();
    s.SetPosition(p);
    uint8_t c[2];
    if (s.Read(c, 2) != 2) {
        s.SetPosition(saved);
        return;
    }
    const uint16_t count = U16(c);
    std::vector<uint8_t> raw(12 * static_cast<size_t>(count));
    const size_t got = s.Read(raw.data(), raw.size());
    const size_t n = got / 12;
    for (size_t i = 0; i < n; ++i) {
        uint8_t* e = raw.data() + 12 * i;
        const uint16_t tag = U16(e);
        const uint16_t type = U16(e + 2);
        const uint32_t cnt = U32(e + 4);
        uint32_t value = U32(e + 8);
        const uint64_t bytes = static_cast<uint64_t>(cnt) * static_cast<uint64_t>(TiffTypeSize(type));
        if (tag == 37500) {
            TIETagsHandlerRelocator relocator(&d, value, offset, littleEndian);
            relocator.Relocate();
            value += static_cast<uint32_t>(offset);
        } else if (bytes > 4) {
            value += static_cast<uint32_t>(offset);
        } else if (tag == 34665 || tag == 34853 || tag == 40965) {
            RelocateIfdData(d, value, offset, d, littleEndian);
            value += static_cast<uint32_t>(offset);
        }
        e[8] = static_cast<uint8_t>(value);
        e[9] = static_cast<uint8_t>(value >> 8);
        e[10] = static_cast<uint8_t>(value >> 16);
        e[11] = static_cast<uint8_t>(value >> 24);
    }
    s.SetPosition(p + 2);
    s.Write(raw.data(), n * 12);
    s.SetPosition(saved);
}
