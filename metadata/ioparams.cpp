/*
 * Implements the metadata record of one photo: it restores defaults, resets EXIF values to their
 * "absent" markers, clears chosen kinds of metadata, reports which kinds are present, and copies
 * EXIF fields from one record to another. Several setters keep paired fields in step: the
 * thumbnail flags, the two orientations, and each EXIF resolution with its DPI. Setters of
 * optional tags add or drop their tag in the EXIF_Tags presence list. The EXIF thumbnail is
 * decoded only when first asked for, from the TIFF block that SetExifSource retains.
 * ClearExifFields drops that block, so a reader must call it before SetExifSource and not after.
 */
#include "metadata/ioparams.h"

#include "metadata/exifpayload.h"
#include "metadata/exifreader.h"
#include "platform/codepage.h"

#include <algorithm>
#include <cmath>

namespace {
// Given to both DpiX and DpiY by SetDefaultParams.
constexpr int kDefaultDpi = 300;
// Marker type byte of JPEG APP1 segments (0xE1), the segment kind that carries an EXIF block.
constexpr uint8_t kApp1 = 225;
// Marker type byte of JPEG APP2 segments (0xE2); ResetInfo and ContainsInfo treat these as the ICC
// colour profile.
constexpr uint8_t kApp2 = 226;
} // namespace

// The fields already have initialisers, but SetDefaultParams also empties the dictionary and lists
// and parses an empty XMP packet.
TIOParams::TIOParams(TImageIO* attachedTo) : fAttachedTo(attachedTo)
{
    SetDefaultParams();
}

TIOParams::~TIOParams() = default;

void TIOParams::SetDefaultParams()
{
    fDict.Clear();
    fFileName.clear();
    fFileType = 0;
    fBitsPerSample = 8;
    fSamplesPerPixel = 3;
    // Width and Height follow the attached object's bitmap; a record attached to
    // nothing keeps them.
    setDpiX(kDefaultDpi);
    setDpiY(kDefaultDpi);
    // Also clears JPEG_GetExifThumbnail, because the two setters mirror each other.
    setGetThumbnail(false);
    fGetMetaData = true;
    setEnableAdjustOrientation(false);
    fJPEG_EnableAdjustOrientation = false;
    // Assigned directly so EXIF_Orientation is left alone here; ResetEXIF below sets that to 0, so
    // a default record has TIFF_Orientation 1 and EXIF_Orientation 0.
    fTIFF_Orientation = 1;
    fTIFF_DocumentName.clear();
    fTIFF_ImageDescription.clear();
    fTIFF_PageName.clear();
    fJPEG_Scale = ioJPEG_FULLSIZE;
    fJPEG_Scale_Used = 1;
    fOriginalWidth = 0;
    fOriginalHeight = 0;
    setJPEG_GetExifThumbnail(false);
    // The segment list is emptied before ResetEXIF runs, so ResetEXIF finds no APP1 to delete
    // here.
    fJPEG_MarkerList.Clear();
    fIPTC_Info.Clear();
    ResetEXIF();
    // Runs after fDict.Clear, so the dictionary's "XMP" entry is rebuilt from the empty packet.
    setXMP_Info("");
}

void TIOParams::ResetEXIF()
{
    ClearExifFields();

    // Only the first Exif APP1 goes: it is the one this record's EXIF came from.
    for (int i = 0; i < fJPEG_MarkerList.Count(); ++i) {
        if (fJPEG_MarkerList.MarkerType(i) == kApp1 &&
            IsExifPayload(fJPEG_MarkerList.MarkerData(i), fJPEG_MarkerList.MarkerLength(i))) {
            fJPEG_MarkerList.DeleteMarker(i);
            break;
        }
    }
}

// Fields are assigned directly rather than through their setters, so KeepTag never runs. The
// presence list is emptied first, which keeps it consistent with the absent values.
void TIOParams::ClearExifFields()
{
    fEXIF_Tags.clear();
    fEXIF_HasEXIFData = false;
    // With no bitmap, EXIF_Bitmap returns nullptr until SetExifSource or setEXIF_Bitmap gives one.
    fEXIF_Bitmap.reset();
    fEXIF_PendingThumbnail.reset();
    // An empty source makes EXIF_ThumbnailAsRead return false.
    fEXIF_Source = TIEExifSource{};

    fEXIF_Orientation = 0;
    fEXIF_ImageDescription.clear();
    fEXIF_Make.clear();
    fEXIF_Model.clear();
    // Written directly, unlike setEXIF_XResolution, so DpiX and DpiY keep their current values.
    fEXIF_XResolution = 0;
    fEXIF_YResolution = 0;
    fEXIF_ResolutionUnit = 0;
    fEXIF_Software.clear();
    fEXIF_Artist.clear();
    fEXIF_DateTime.clear();
    fEXIF_WhitePoint.fill(-1);
    fEXIF_PrimaryChromaticities.fill(-1);
    fEXIF_YCbCrCoefficients.fill(-1);
    fEXIF_YCbCrPositioning = -1;
    fEXIF_ReferenceBlackWhite.fill(-1);
    fEXIF_Copyright.clear();
    fEXIF_XPRating = -1;
    fEXIF_XPTitle.clear();
    fEXIF_XPComment.clear();
    fEXIF_XPAuthor.clear();
    fEXIF_XPKeywords.clear();
    fEXIF_XPSubject.clear();

    fEXIF_ExposureTime = -1;
    fEXIF_FNumber = -1;
    fEXIF_ExposureProgram = -1;
    fEXIF_ISOSpeedRatings.fill(0);
    fEXIF_ExifVersion.clear();
    fEXIF_DateTimeOriginal.clear();
    fEXIF_DateTimeDigitized.clear();
    fEXIF_CompressedBitsPerPixel = 0;
    fEXIF_ShutterSpeedValue = -1;
    fEXIF_ApertureValue = -1;
    // These three values can legitimately be negative, so -1000 marks them absent; the same values
    // serve as Absent in their IE_OPTIONAL_SETTER lines.
    fEXIF_BrightnessValue = -1000;
    fEXIF_ExposureBiasValue = -1000;
    fEXIF_MaxApertureValue = -1000;
    fEXIF_SubjectDistance = -1;
    fEXIF_MeteringMode = -1;
    fEXIF_LightSource = -1;
    fEXIF_Flash = -1;
    fEXIF_FocalLength = -1;
    fEXIF_SubsecTime.clear();
    fEXIF_SubsecTimeOriginal.clear();
    fEXIF_SubsecTimeDigitized.clear();
    fEXIF_FlashPixVersion.clear();
    fEXIF_ColorSpace = -1;
    fEXIF_ExifImageWidth = 0;
    fEXIF_ExifImageHeight = 0;
    fEXIF_RelatedSoundFile.clear();
    fEXIF_FocalPlaneXResolution = -1;
    fEXIF_FocalPlaneYResolution = -1;
    fEXIF_FocalPlaneResolutionUnit = -1;
    fEXIF_ExposureIndex = -1;
    fEXIF_SensingMethod = -1;
    fEXIF_FileSource = -1;
    fEXIF_SceneType = -1;
    fEXIF_UserComment.clear();
    fEXIF_UserCommentCode.clear();
    fEXIF_MakerNote.Clear();
    fEXIF_ExposureMode = -1;
    fEXIF_WhiteBalance = -1;
    fEXIF_DigitalZoomRatio = -1;
    fEXIF_FocalLengthIn35mmFilm = -1;
    fEXIF_SceneCaptureType = -1;
    fEXIF_GainControl = -1;
    fEXIF_Contrast = -1;
    fEXIF_Saturation = -1;
    fEXIF_Sharpness = -1;
    fEXIF_SubjectDistanceRange = -1;
    fEXIF_ImageUniqueID.clear();
    fEXIF_CameraOwnerName.clear();
    fEXIF_BodySerialNumber.clear();
    fEXIF_LensMake.clear();
    fEXIF_LensModel.clear();
    fEXIF_LensSerialNumber.clear();
    fEXIF_Gamma = -1;
    fEXIF_SubjectArea.fill(-1);
    fEXIF_SubjectLocationX = -1;
    fEXIF_SubjectLocationY = -1;

    fEXIF_InteropIndex.clear();
    fEXIF_InteropVersion.clear();

    fEXIF_GPSVersionID.clear();
    fEXIF_HasGPSPosition = false;
    fEXIF_GPSLatitudeRef.clear();
    fEXIF_GPSLatitudeDegrees = fEXIF_GPSLatitudeMinutes = fEXIF_GPSLatitudeSeconds = 0;
    fEXIF_GPSLongitudeRef.clear();
    fEXIF_GPSLongitudeDegrees = fEXIF_GPSLongitudeMinutes = fEXIF_GPSLongitudeSeconds = 0;
    fEXIF_GPSAltitudeRef.clear();
    fEXIF_GPSAltitude = 0;
    fEXIF_GPSTimeStampHour = fEXIF_GPSTimeStampMinute = fEXIF_GPSTimeStampSecond = 0;
    fEXIF_GPSSatellites.clear();
    fEXIF_GPSStatus.clear();
    fEXIF_GPSMeasureMode.clear();
    fEXIF_GPSDOP = 0;
    fEXIF_GPSSpeedRef.clear();
    fEXIF_GPSSpeed = 0;
    fEXIF_GPSTrackRef.clear();
    fEXIF_GPSTrack = 0;
    fEXIF_GPSImgDirectionRef.clear();
    fEXIF_GPSImgDirection = 0;
    fEXIF_GPSMapDatum.clear();
    fEXIF_GPSDestLatitudeRef.clear();
    fEXIF_GPSDestLatitudeDegrees = fEXIF_GPSDestLatitudeMinutes = fEXIF_GPSDestLatitudeSeconds = 0;
    fEXIF_GPSDestLongitudeRef.clear();
    fEXIF_GPSDestLongitudeDegrees = fEXIF_GPSDestLongitudeMinutes = fEXIF_GPSDestLongitudeSeconds = 0;
    fEXIF_GPSDestBearingRef.clear();
    fEXIF_GPSDestBearing = 0;
    fEXIF_GPSDestDistanceRef.clear();
    fEXIF_GPSDestDistance = 0;
    fEXIF_GPSDateStamp.clear();
}

void TIOParams::ResetInfo(TIEMetaInfoItems items)
{
    // Zero stands for every kind, so ResetInfo() with no argument clears everything it knows of.
    if (items == 0) items = ierAll;
    if (items & ierIPTC) fIPTC_Info.Clear();
    // Annotations, DICOM tags and colour profiles belong to formats this program
    // never reads; the record holds none.
    if (items & ierJPEGMarkers) {
        // Without ierICC, APP2 segments survive. For example, items = ierJPEGMarkers (32) keeps
        // APP2 segments, while ierAll clears the whole list.
        if (items & ierICC)
            fJPEG_MarkerList.Clear();
        else
            fJPEG_MarkerList.ClearExcept({kApp2});
    }
    // When the segment list was just cleared, ResetEXIF only resets fields; otherwise it also
    // removes the Exif APP1.
    if (items & ierEXIF) ResetEXIF();
    if (items & ierOtherTextMeta) {
        fTIFF_DocumentName.clear();
        fTIFF_ImageDescription.clear();
        fTIFF_PageName.clear();
    }
    if (items & ierXMP) setXMP_Info("");
}

TIEMetaInfoItems TIOParams::ContainsInfo() const
{
    // ierICC, ierAnnotations and ierDicomTags are never reported.
    TIEMetaInfoItems r = 0;
    // Uses the flag, not EXIF_Tags, so a record with some EXIF values but the flag false reports
    // no EXIF.
    if (fEXIF_HasEXIFData) r |= ierEXIF;
    if (fIPTC_Info.Count() > 0) r |= ierIPTC;
    // A list holding just one APP2 segment counts as no markers, matching ResetInfo, which keeps
    // APP2 without ierICC. One APP1 sets the bit; two APP2 segments set it as well.
    if (fJPEG_MarkerList.Count() > 1 || (fJPEG_MarkerList.Count() == 1 && fJPEG_MarkerList.MarkerType(0) != kApp2))
        r |= ierJPEGMarkers;
    if (!XMP_Info().empty()) r |= ierXMP;
    if (!fTIFF_DocumentName.empty() || !fTIFF_ImageDescription.empty() || !fTIFF_PageName.empty())
        r |= ierOtherTextMeta;
    return r;
}

// The two thumbnail flags always change together, whichever setter is called.
void TIOParams::setGetThumbnail(bool v)
{
    fGetThumbnail = v;
    fJPEG_GetExifThumbnail = v;
}

void TIOParams::setJPEG_GetExifThumbnail(bool v)
{
    fJPEG_GetExifThumbnail = v;
    fGetThumbnail = v;
}

// Writes both flags, but the plain setJPEG_EnableAdjustOrientation writes only its own, so the
// pair can still differ.
void TIOParams::setEnableAdjustOrientation(bool v)
{
    fEnableAdjustOrientation = v;
    fJPEG_EnableAdjustOrientation = v;
}

// The orientation pair is mirrored both ways: setting either one writes the other too.
void TIOParams::setTIFF_Orientation(int v)
{
    fTIFF_Orientation = v;
    fEXIF_Orientation = v;
}

void TIOParams::setEXIF_Orientation(int v)
{
    fEXIF_Orientation = v;
    fTIFF_Orientation = v;
}

// The DPI an image is shown with may come from elsewhere (a JFIF header's
// density, which can be a bare aspect ratio): it leaves the EXIF resolution as
// the file stored it.
void TIOParams::setDpiX(int v)
{
    fDpiX = v;
}

void TIOParams::setDpiY(int v)
{
    fDpiY = v;
}

// Same value for both axes.
void TIOParams::setDpi(int v)
{
    setDpiX(v);
    setDpiY(v);
}

// Also drives DpiX, truncated toward zero: 72.9 gives 72 and -5.5 gives -5. NaN, infinities and
// magnitudes of 2147483647 or more give 0, because converting an out-of-range double to int is
// undefined.
void TIOParams::setEXIF_XResolution(double v)
{
    fEXIF_XResolution = v;
    fDpiX = std::isfinite(v) && std::fabs(v) < 2147483647.0 ? static_cast<int>(v) : 0;
}

// Same rule for the vertical resolution and DpiY.
void TIOParams::setEXIF_YResolution(double v)
{
    fEXIF_YResolution = v;
    fDpiY = std::isfinite(v) && std::fabs(v) < 2147483647.0 ? static_cast<int>(v) : 0;
}


// A const method that decodes lazily through mutable members. Once decoded, the pending entry is
// gone and later calls return the same bitmap.
TIEBitmap* TIOParams::EXIF_Bitmap() const
{
    if (fEXIF_PendingThumbnail) {
        // Moving the entry into a local keeps its owner, and so the TIFF bytes, alive through the
        // decode, even though the optional is emptied first.
        const PendingThumbnail pending = std::move(*fEXIF_PendingThumbnail);
        fEXIF_PendingThumbnail.reset();
        // Normally already made by SetExifSource; this guard covers a bitmap released since.
        if (!fEXIF_Bitmap) fEXIF_Bitmap = std::make_unique<TIEBitmap>();
        DecodeExifThumbnail(pending.tiff, pending.length, pending.orientation, *fEXIF_Bitmap);
    }
    return fEXIF_Bitmap.get();
}

// Cancels any pending decode, so the bitmap given here (or nullptr) is not overwritten on the next
// read. EXIF_Source is kept, so EXIF_ThumbnailAsRead then compares pixels.
void TIOParams::setEXIF_Bitmap(std::unique_ptr<TIEBitmap> bitmap)
{
    fEXIF_PendingThumbnail.reset();
    fEXIF_Bitmap = std::move(bitmap);
}

void TIOParams::SetExifSource(std::vector<uint8_t> tiff, int orientation)
{
    // Moving the vector into shared ownership lets the bytes outlive this call for as long as
    // source or pending entry refer to them.
    auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(tiff));
    // Pointer and size are taken before the move below, after which owner is null; the heap buffer
    // itself does not move.
    const uint8_t* data = owner->data();
    const size_t length = owner->size();
    SetExifSource(std::move(owner), data, length, orientation);
}

void TIOParams::SetExifSource(std::shared_ptr<const void> owner, const uint8_t* tiff, size_t length, int orientation)
{
    // The existing bitmap object is reused and emptied rather than replaced, so a pointer already
    // returned by EXIF_Bitmap stays valid and shows the new thumbnail once decoded.
    if (!fEXIF_Bitmap) fEXIF_Bitmap = std::make_unique<TIEBitmap>();
    *fEXIF_Bitmap = TIEBitmap();
    // Copies owner first; the next line then moves it, so the order of the two lines matters.
    fEXIF_Source = TIEExifSource{owner, tiff, length};
    fEXIF_PendingThumbnail = PendingThumbnail{std::move(owner), tiff, length, orientation};
}

bool TIOParams::EXIF_ThumbnailAsRead() const
{
    if (fEXIF_Source.empty()) return false;
    // Equal pointers unless the source was replaced without a new pending entry, as when
    // CopyExifFields runs with copyBitmap false onto a record still waiting to decode its own
    // block.
    if (fEXIF_PendingThumbnail) return fEXIF_PendingThumbnail->tiff == fEXIF_Source.tiff;
    // Asked for already: the same pixels as the block gives, turned the same way.
    TIEBitmap fromSource;
    // Decodes again on every call, turned by the record's current TIFF_Orientation rather than the
    // orientation passed to SetExifSource.
    DecodeExifThumbnail(fEXIF_Source.tiff, fEXIF_Source.length, fTIFF_Orientation, fromSource);
    const TIEBitmap empty;
    // A missing bitmap compares as an empty one, so it matches only when the block yields no
    // thumbnail.
    const TIEBitmap& held = fEXIF_Bitmap ? *fEXIF_Bitmap : empty;
    return held.Width() == fromSource.Width() && held.Height() == fromSource.Height() &&
           held.Pixels() == fromSource.Pixels();
}

void TIOParams::KeepTag(int tag, bool present)
{
    // Linear search. Each tag appears at most once, in the order it was first set.
    auto it = std::find(fEXIF_Tags.begin(), fEXIF_Tags.end(), tag);
    if (present) {
        if (it == fEXIF_Tags.end()) {
            if (fEXIF_Tags.capacity() == 0) fEXIF_Tags.reserve(32); // a photo sets a few dozen at most
            fEXIF_Tags.push_back(tag);
        }
    } else if (it != fEXIF_Tags.end()) {
        fEXIF_Tags.erase(it);
    }
}

// A value that is not a number differs from every absent value, so it keeps its tag.
#define IE_OPTIONAL_SETTER(Type, Name, Tag, Absent)                                                         \
    void TIOParams::set##Name(Type v)                                                                        \
    {                                                                                                        \
        f##Name = v;                                                                                         \
        KeepTag(Tag, !(v == static_cast<Type>(Absent)));                                                     \
    }

// Each line pairs a field with its EXIF tag number and absent value. For example,
// setEXIF_FNumber(2.8) adds 33437 and setEXIF_FNumber(-1) removes it, while
// setEXIF_BrightnessValue(-1) keeps 37379 because its absent value is -1000.
IE_OPTIONAL_SETTER(double, EXIF_ExposureTime, 33434, -1)
IE_OPTIONAL_SETTER(double, EXIF_FNumber, 33437, -1)
IE_OPTIONAL_SETTER(int, EXIF_ExposureProgram, 34850, -1)
IE_OPTIONAL_SETTER(double, EXIF_CompressedBitsPerPixel, 37122, 0)
IE_OPTIONAL_SETTER(double, EXIF_ShutterSpeedValue, 37377, -1)
IE_OPTIONAL_SETTER(double, EXIF_ApertureValue, 37378, -1)
IE_OPTIONAL_SETTER(double, EXIF_BrightnessValue, 37379, -1000)
IE_OPTIONAL_SETTER(double, EXIF_ExposureBiasValue, 37380, -1000)
IE_OPTIONAL_SETTER(double, EXIF_MaxApertureValue, 37381, -1000)
IE_OPTIONAL_SETTER(double, EXIF_SubjectDistance, 37382, -1)
IE_OPTIONAL_SETTER(int, EXIF_MeteringMode, 37383, -1)
IE_OPTIONAL_SETTER(int, EXIF_LightSource, 37384, -1)
IE_OPTIONAL_SETTER(int, EXIF_Flash, 37385, -1)
IE_OPTIONAL_SETTER(double, EXIF_FocalLength, 37386, -1)
IE_OPTIONAL_SETTER(int, EXIF_ColorSpace, 40961, -1)
IE_OPTIONAL_SETTER(int, EXIF_ExifImageWidth, 40962, 0)
IE_OPTIONAL_SETTER(int, EXIF_ExifImageHeight, 40963, 0)
IE_OPTIONAL_SETTER(double, EXIF_FocalPlaneXResolution, 41486, -1)
IE_OPTIONAL_SETTER(double, EXIF_FocalPlaneYResolution, 41487, -1)
IE_OPTIONAL_SETTER(int, EXIF_FocalPlaneResolutionUnit, 41488, -1)
IE_OPTIONAL_SETTER(double, EXIF_ExposureIndex, 41493, -1)
IE_OPTIONAL_SETTER(int, EXIF_SensingMethod, 41495, -1)
IE_OPTIONAL_SETTER(int, EXIF_FileSource, 41728, -1)
IE_OPTIONAL_SETTER(int, EXIF_SceneType, 41729, -1)

void TIOParams::CopyExifFields(const TIOParams& s, TIOParams& d, bool copyBitmap)
{
    // Copying a record onto itself would reset its own bitmap before reading it, so it is a no-op.
    if (&s == &d) return;
    // Copied first; the setters below then add or drop each optional tag by the value they copy.
    d.fEXIF_Tags = s.fEXIF_Tags;
    if (copyBitmap) {
        d.fEXIF_Bitmap.reset();
        d.fEXIF_PendingThumbnail.reset();
        // Asking the source for its bitmap forces any pending decode, so dest receives decoded
        // pixels in a bitmap of its own. With copyBitmap false, dest keeps its thumbnail and any
        // pending decode.
        if (const TIEBitmap* bitmap = s.EXIF_Bitmap()) d.fEXIF_Bitmap = std::make_unique<TIEBitmap>(*bitmap);
    }
    d.fEXIF_HasEXIFData = s.fEXIF_HasEXIFData;

    // Through the setter, so dest's TIFF_Orientation follows as well.
    d.setEXIF_Orientation(s.fEXIF_Orientation);
    d.fEXIF_ImageDescription = s.fEXIF_ImageDescription;
    d.fEXIF_Make = s.fEXIF_Make;
    d.fEXIF_Model = s.fEXIF_Model;
    // Through the setters, so dest's DpiX and DpiY are recomputed from the copied resolutions.
    d.setEXIF_XResolution(s.fEXIF_XResolution);
    d.setEXIF_YResolution(s.fEXIF_YResolution);
    d.fEXIF_ResolutionUnit = s.fEXIF_ResolutionUnit;
    d.fEXIF_Software = s.fEXIF_Software;
    d.fEXIF_Artist = s.fEXIF_Artist;
    d.fEXIF_DateTime = s.fEXIF_DateTime;
    // Element-wise through the indexed setters; the bounds match the array sizes declared in the
    // header.
    for (int i = 0; i < 2; ++i) d.setEXIF_WhitePoint(i, s.EXIF_WhitePoint(i));
    for (int i = 0; i < 6; ++i) d.setEXIF_PrimaryChromaticities(i, s.EXIF_PrimaryChromaticities(i));
    for (int i = 0; i < 3; ++i) d.setEXIF_YCbCrCoefficients(i, s.EXIF_YCbCrCoefficients(i));
    d.fEXIF_YCbCrPositioning = s.fEXIF_YCbCrPositioning;
    for (int i = 0; i < 6; ++i) d.setEXIF_ReferenceBlackWhite(i, s.EXIF_ReferenceBlackWhite(i));
    d.fEXIF_Copyright = s.fEXIF_Copyright;
    d.fEXIF_XPRating = s.fEXIF_XPRating;
    d.fEXIF_XPTitle = s.fEXIF_XPTitle;
    d.fEXIF_XPComment = s.fEXIF_XPComment;
    d.fEXIF_XPAuthor = s.fEXIF_XPAuthor;
    d.fEXIF_XPKeywords = s.fEXIF_XPKeywords;
    d.fEXIF_XPSubject = s.fEXIF_XPSubject;

    d.setEXIF_ExposureTime(s.fEXIF_ExposureTime);
    d.setEXIF_FNumber(s.fEXIF_FNumber);
    d.setEXIF_ExposureProgram(s.fEXIF_ExposureProgram);
    for (int i = 0; i < 2; ++i) d.setEXIF_ISOSpeedRatings(i, s.EXIF_ISOSpeedRatings(i));
    d.fEXIF_ExifVersion = s.fEXIF_ExifVersion;
    d.fEXIF_DateTimeOriginal = s.fEXIF_DateTimeOriginal;
    d.fEXIF_DateTimeDigitized = s.fEXIF_DateTimeDigitized;
    d.setEXIF_CompressedBitsPerPixel(s.fEXIF_CompressedBitsPerPixel);
    d.setEXIF_ShutterSpeedValue(s.fEXIF_ShutterSpeedValue);
    d.setEXIF_ApertureValue(s.fEXIF_ApertureValue);
    d.setEXIF_BrightnessValue(s.fEXIF_BrightnessValue);
    d.setEXIF_ExposureBiasValue(s.fEXIF_ExposureBiasValue);
    d.setEXIF_MaxApertureValue(s.fEXIF_MaxApertureValue);
    d.setEXIF_SubjectDistance(s.fEXIF_SubjectDistance);
    d.setEXIF_MeteringMode(s.fEXIF_MeteringMode);
    d.setEXIF_LightSource(s.fEXIF_LightSource);
    d.setEXIF_Flash(s.fEXIF_Flash);
    d.setEXIF_FocalLength(s.fEXIF_FocalLength);
    d.fEXIF_SubsecTime = s.fEXIF_SubsecTime;
    d.fEXIF_SubsecTimeOriginal = s.fEXIF_SubsecTimeOriginal;
    d.fEXIF_SubsecTimeDigitized = s.fEXIF_SubsecTimeDigitized;
    d.fEXIF_FlashPixVersion = s.fEXIF_FlashPixVersion;
    d.setEXIF_ColorSpace(s.fEXIF_ColorSpace);
    d.setEXIF_ExifImageWidth(s.fEXIF_ExifImageWidth);
    d.setEXIF_ExifImageHeight(s.fEXIF_ExifImageHeight);
    d.fEXIF_RelatedSoundFile = s.fEXIF_RelatedSoundFile;
    d.setEXIF_FocalPlaneXResolution(s.fEXIF_FocalPlaneXResolution);
    d.setEXIF_FocalPlaneYResolution(s.fEXIF_FocalPlaneYResolution);
    d.setEXIF_FocalPlaneResolutionUnit(s.fEXIF_FocalPlaneResolutionUnit);
    d.setEXIF_ExposureIndex(s.fEXIF_ExposureIndex);
    d.setEXIF_SensingMethod(s.fEXIF_SensingMethod);
    d.setEXIF_FileSource(s.fEXIF_FileSource);
    d.setEXIF_SceneType(s.fEXIF_SceneType);
    d.fEXIF_UserComment = s.fEXIF_UserComment;
    d.fEXIF_UserCommentCode = s.fEXIF_UserCommentCode;
    d.fEXIF_MakerNote.Assign(s.fEXIF_MakerNote);
    d.fEXIF_ExposureMode = s.fEXIF_ExposureMode;
    d.fEXIF_WhiteBalance = s.fEXIF_WhiteBalance;
    d.fEXIF_DigitalZoomRatio = s.fEXIF_DigitalZoomRatio;
    d.fEXIF_FocalLengthIn35mmFilm = s.fEXIF_FocalLengthIn35mmFilm;
    d.fEXIF_SceneCaptureType = s.fEXIF_SceneCaptureType;
    d.fEXIF_GainControl = s.fEXIF_GainControl;
    d.fEXIF_Contrast = s.fEXIF_Contrast;
    d.fEXIF_Saturation = s.fEXIF_Saturation;
    d.fEXIF_Sharpness = s.fEXIF_Sharpness;
    d.fEXIF_SubjectDistanceRange = s.fEXIF_SubjectDistanceRange;
    d.fEXIF_ImageUniqueID = s.fEXIF_ImageUniqueID;
    d.fEXIF_CameraOwnerName = s.fEXIF_CameraOwnerName;
    d.fEXIF_BodySerialNumber = s.fEXIF_BodySerialNumber;
    d.fEXIF_LensMake = s.fEXIF_LensMake;
    d.fEXIF_LensModel = s.fEXIF_LensModel;
    d.fEXIF_LensSerialNumber = s.fEXIF_LensSerialNumber;
    d.fEXIF_Gamma = s.fEXIF_Gamma;
    for (int i = 0; i < 4; ++i) d.setEXIF_SubjectArea(i, s.EXIF_SubjectArea(i));
    d.fEXIF_SubjectLocationX = s.fEXIF_SubjectLocationX;
    d.fEXIF_SubjectLocationY = s.fEXIF_SubjectLocationY;

    d.fEXIF_InteropIndex = s.fEXIF_InteropIndex;
    d.fEXIF_InteropVersion = s.fEXIF_InteropVersion;

    d.fEXIF_GPSVersionID = s.fEXIF_GPSVersionID;
    d.fEXIF_HasGPSPosition = s.fEXIF_HasGPSPosition;
    d.fEXIF_GPSLatitudeRef = s.fEXIF_GPSLatitudeRef;
    d.fEXIF_GPSLatitudeDegrees = s.fEXIF_GPSLatitudeDegrees;
    d.fEXIF_GPSLatitudeMinutes = s.fEXIF_GPSLatitudeMinutes;
    d.fEXIF_GPSLatitudeSeconds = s.fEXIF_GPSLatitudeSeconds;
    d.fEXIF_GPSLongitudeRef = s.fEXIF_GPSLongitudeRef;
    d.fEXIF_GPSLongitudeDegrees = s.fEXIF_GPSLongitudeDegrees;
    d.fEXIF_GPSLongitudeMinutes = s.fEXIF_GPSLongitudeMinutes;
    d.fEXIF_GPSLongitudeSeconds = s.fEXIF_GPSLongitudeSeconds;
    d.fEXIF_GPSAltitudeRef = s.fEXIF_GPSAltitudeRef;
    d.fEXIF_GPSAltitude = s.fEXIF_GPSAltitude;
    d.fEXIF_GPSTimeStampHour = s.fEXIF_GPSTimeStampHour;
    d.fEXIF_GPSTimeStampMinute = s.fEXIF_GPSTimeStampMinute;
    d.fEXIF_GPSTimeStampSecond = s.fEXIF_GPSTimeStampSecond;
    d.fEXIF_GPSSatellites = s.fEXIF_GPSSatellites;
    d.fEXIF_GPSStatus = s.fEXIF_GPSStatus;
    d.fEXIF_GPSMeasureMode = s.fEXIF_GPSMeasureMode;
    d.fEXIF_GPSDOP = s.fEXIF_GPSDOP;
    d.fEXIF_GPSSpeedRef = s.fEXIF_GPSSpeedRef;
    d.fEXIF_GPSSpeed = s.fEXIF_GPSSpeed;
    d.fEXIF_GPSTrackRef = s.fEXIF_GPSTrackRef;
    d.fEXIF_GPSTrack = s.fEXIF_GPSTrack;
    d.fEXIF_GPSImgDirectionRef = s.fEXIF_GPSImgDirectionRef;
    d.fEXIF_GPSImgDirection = s.fEXIF_GPSImgDirection;
    d.fEXIF_GPSMapDatum = s.fEXIF_GPSMapDatum;
    d.fEXIF_GPSDestLatitudeRef = s.fEXIF_GPSDestLatitudeRef;
    d.fEXIF_GPSDestLatitudeDegrees = s.fEXIF_GPSDestLatitudeDegrees;
    d.fEXIF_GPSDestLatitudeMinutes = s.fEXIF_GPSDestLatitudeMinutes;
    d.fEXIF_GPSDestLatitudeSeconds = s.fEXIF_GPSDestLatitudeSeconds;
    d.fEXIF_GPSDestLongitudeRef = s.fEXIF_GPSDestLongitudeRef;
    d.fEXIF_GPSDestLongitudeDegrees = s.fEXIF_GPSDestLongitudeDegrees;
    d.fEXIF_GPSDestLongitudeMinutes = s.fEXIF_GPSDestLongitudeMinutes;
    d.fEXIF_GPSDestLongitudeSeconds = s.fEXIF_GPSDestLongitudeSeconds;
    d.fEXIF_GPSDestBearingRef = s.fEXIF_GPSDestBearingRef;
    d.fEXIF_GPSDestBearing = s.fEXIF_GPSDestBearing;
    d.fEXIF_GPSDestDistanceRef = s.fEXIF_GPSDestDistanceRef;
    d.fEXIF_GPSDestDistance = s.fEXIF_GPSDestDistance;
    d.fEXIF_GPSDateStamp = s.fEXIF_GPSDateStamp;
    // The shared owner is copied, so the block's bytes stay alive while either record holds it.
    d.fEXIF_Source = s.fEXIF_Source;
}

void TIOParams::setEXIF_Notes(std::u16string_view notes)
{
    setEXIF_UserComment(std::u16string(notes));
    // The code changes only for text outside ASCII, for example u"Café", where 0xE9 is above 0x7F.
    // Otherwise UserCommentCode keeps whatever it held.
    if (std::any_of(notes.begin(), notes.end(), [](char16_t c) { return c > 0x7F; }))
        setEXIF_UserCommentCode(UserCommentCodeUnicode);
    // Converted once, and the same text goes to both image descriptions.
    const std::string ansi = platform::WideToAnsi(notes);
    setEXIF_ImageDescription(ansi);
    setTIFF_ImageDescription(ansi);
}
