#pragma once
// The metadata record of one photo: EXIF (main image, EXIF, GPS and
// interoperability directories), the EXIF thumbnail, the presence list of
// optional EXIF tags, IPTC datasets, the XMP packet and its dictionary, the JPEG
// segment list, the resolution and the hints that steer a load.
//
// A property X is read by X() and written by setX(v); its field is fX.
#include "metadata/bitmap.h"
#include "metadata/datetime.h"
#include "metadata/dictionary.h"
#include "metadata/iptc.h"
#include "metadata/markerlist.h"
#include "metadata/tagshandler.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#define COMMA ,

// A plain property: getter, setter and field.
#define IE_PROPERTY(Type, Name, Init)                                                                        \
public:                                                                                                      \
    const Type& Name() const { return f##Name; }                                                             \
    void set##Name(const Type& v) { f##Name = v; }                                                           \
    void set##Name(Type&& v) { f##Name = std::move(v); }                                                     \
                                                                                                             \
private:                                                                                                     \
    Type f##Name = Init;

// A property whose setter does more than store; the setter is declared by hand.
#define IE_PROPERTY_RO(Type, Name, Init)                                                                     \
public:                                                                                                      \
    const Type& Name() const { return f##Name; }                                                             \
                                                                                                             \
private:                                                                                                     \
    Type f##Name = Init;

enum TIOJPEGScale { ioJPEG_AUTOCALC, ioJPEG_FULLSIZE, ioJPEG_HALF, ioJPEG_QUARTER, ioJPEG_EIGHTH };
// Colour space of a JPEG file as read from its header.
enum TIOJPEGColorspace { ioJPEG_GRAYLEV, ioJPEG_RGB, ioJPEG_YCbCr, ioJPEG_CMYK, ioJPEG_YCbCrK };

// Kinds of metadata, in the order of the set type.
enum TIEMetaInfoItem : unsigned {
    ierAnnotations = 1u << 0,
    ierDicomTags = 1u << 1,
    ierEXIF = 1u << 2,
    ierICC = 1u << 3,
    ierIPTC = 1u << 4,
    ierJPEGMarkers = 1u << 5,
    ierXMP = 1u << 6,
    ierOtherTextMeta = 1u << 7,
};
using TIEMetaInfoItems = unsigned;
constexpr TIEMetaInfoItems ierAll = 0xFFu;

class TImageIO;

// The TIFF data of the EXIF block a record's EXIF fields were read from, shared
// with whatever holds the bytes (the file's segment list, most often). A rewrite
// of the block writes back from it every value the record still holds as read.
struct TIEExifSource {
    std::shared_ptr<const void> owner; // keeps the bytes alive; set by every read, of no bytes too
    const uint8_t* tiff = nullptr;
    size_t length = 0;
    // True when the EXIF fields were not read from a block.
    bool empty() const { return !owner; }
};

// The keywords of a text as WriteIPTCField(2, 25, text) stores them: split at
// commas and line ends, each trimmed of blanks and control characters, empty
// ones dropped. The external metadata tool is given the same list.
std::vector<std::string> SplitKeywords(std::string_view text);

class TIOParams {
public:
    // attachedTo: the image I/O object that owns this record, or nullptr.
    explicit TIOParams(TImageIO* attachedTo = nullptr);
    ~TIOParams();
    TIOParams(const TIOParams&) = delete;
    TIOParams& operator=(const TIOParams&) = delete;

    void SetDefaultParams();
    void ResetEXIF();
    // Every EXIF field back to absent, as in a new record; unlike ResetEXIF the
    // segment list is left alone (an EXIF block being read may lie in it).
    void ClearExifFields();
    void ResetInfo(TIEMetaInfoItems resetItems = 0);
    TIEMetaInfoItems ContainsInfo() const;
    static void CopyExifFields(const TIOParams& source, TIOParams& dest, bool copyBitmap);

    TImageIO* AttachedTo() const { return fAttachedTo; }

    // Owned objects.
    TIEDictionary& Dict() { return fDict; }
    const TIEDictionary& Dict() const { return fDict; }
    TIEMarkerList& JPEG_MarkerList() { return fJPEG_MarkerList; }
    const TIEMarkerList& JPEG_MarkerList() const { return fJPEG_MarkerList; }
    TIEIPTCInfoList& IPTC_Info() { return fIPTC_Info; }
    const TIEIPTCInfoList& IPTC_Info() const { return fIPTC_Info; }
    std::vector<int>& EXIF_Tags() { return fEXIF_Tags; }
    const std::vector<int>& EXIF_Tags() const { return fEXIF_Tags; }
    // The EXIF thumbnail; nullptr when the record never held EXIF. A thumbnail
    // read from a file is decoded here, when it is first asked for.
    TIEBitmap* EXIF_Bitmap() const;
    void setEXIF_Bitmap(std::unique_ptr<TIEBitmap> bitmap);
    // Records the TIFF data the EXIF fields were just read from, and gives the
    // record an empty EXIF_Bitmap that will hold that data's thumbnail, turned by
    // orientation, once it is asked for.
    void SetExifSource(std::vector<uint8_t> tiff, int orientation);
    // The same for TIFF data that lies in bytes owner keeps alive (and unchanged).
    void SetExifSource(std::shared_ptr<const void> owner, const uint8_t* tiff, size_t length, int orientation);
    // The EXIF block the EXIF fields were read from; empty for a record whose EXIF
    // did not come from a file.
    const TIEExifSource& EXIF_Source() const { return fEXIF_Source; }
    // True while the EXIF thumbnail is the one of EXIF_Source: never asked for, or
    // holding the very pixels that block gives.
    bool EXIF_ThumbnailAsRead() const;
    TIETagsHandler& EXIF_MakerNote() { return fEXIF_MakerNote; }
    const TIETagsHandler& EXIF_MakerNote() const { return fEXIF_MakerNote; }

    // Load hints and general values.
    IE_PROPERTY(std::u16string, FileName, u"")
    IE_PROPERTY(int, Width, 0)
    IE_PROPERTY(int, Height, 0)
    IE_PROPERTY(int, FileType, 0)
    IE_PROPERTY_RO(bool, GetThumbnail, false)
    IE_PROPERTY(bool, GetMetaData, true)
    IE_PROPERTY_RO(bool, EnableAdjustOrientation, false)
    IE_PROPERTY(int, OriginalWidth, 0)
    IE_PROPERTY(int, OriginalHeight, 0)
    IE_PROPERTY_RO(int, TIFF_Orientation, 1)
    IE_PROPERTY(std::string, TIFF_DocumentName, "")
    IE_PROPERTY(std::string, TIFF_ImageDescription, "")
    IE_PROPERTY(std::string, TIFF_PageName, "")
    IE_PROPERTY(TIOJPEGScale, JPEG_Scale, ioJPEG_FULLSIZE)
    IE_PROPERTY(int, JPEG_Scale_Used, 1)
    IE_PROPERTY(int, JPEG_WarningTot, 0)
    IE_PROPERTY(int, JPEG_WarningCode, 0)
    IE_PROPERTY(bool, JPEG_EnableAdjustOrientation, false)
    IE_PROPERTY(TIOJPEGColorspace, JPEG_ColorSpace, ioJPEG_YCbCr)
    IE_PROPERTY(bool, JPEG_Progressive, false)
    // The density of the file's JFIF header as stored: its unit (0 none, 1 per
    // inch, 2 per centimetre), -1 when the file has none.
    IE_PROPERTY(int, JPEG_DensityUnit, -1)
    IE_PROPERTY(int, JPEG_XDensity, 0)
    IE_PROPERTY(int, JPEG_YDensity, 0)
    IE_PROPERTY_RO(bool, JPEG_GetExifThumbnail, false)
public:
    const std::string& XMP_Info() const;

private:
    // Shared with the dictionary that parses it when first looked into: one copy
    // of the packet, however large.
    std::shared_ptr<const std::string> fXMP_Info;
    IE_PROPERTY_RO(int, DpiX, 300)
    IE_PROPERTY_RO(int, DpiY, 300)
    IE_PROPERTY(int, BitsPerSample, 8)
    IE_PROPERTY(int, SamplesPerPixel, 3)
public:
    int JPEG_OriginalWidth() const { return fOriginalWidth; }
    int JPEG_OriginalHeight() const { return fOriginalHeight; }
    void setGetThumbnail(bool v);
    void setJPEG_GetExifThumbnail(bool v);
    void setEnableAdjustOrientation(bool v);
    void setTIFF_Orientation(int v);
    void setDpiX(int v);
    void setDpiY(int v);
    void setDpi(int v);
    // Stores the packet and parses it into Dict()'s entry "XMP".
    void setXMP_Info(std::string v);

    // EXIF: main image directory.
    IE_PROPERTY(bool, EXIF_HasEXIFData, false)
    IE_PROPERTY_RO(int, EXIF_Orientation, 0)
    IE_PROPERTY(std::string, EXIF_ImageDescription, "")
    IE_PROPERTY(std::string, EXIF_Make, "")
    IE_PROPERTY(std::string, EXIF_Model, "")
    IE_PROPERTY_RO(double, EXIF_XResolution, 0)
    IE_PROPERTY_RO(double, EXIF_YResolution, 0)
    IE_PROPERTY(int, EXIF_ResolutionUnit, 0)
    IE_PROPERTY(std::string, EXIF_Software, "")
    IE_PROPERTY(std::string, EXIF_Artist, "")
    IE_PROPERTY(std::string, EXIF_DateTime, "")
    IE_PROPERTY_RO(std::array<double COMMA 2>, EXIF_WhitePoint, {})
    IE_PROPERTY_RO(std::array<double COMMA 6>, EXIF_PrimaryChromaticities, {})
    IE_PROPERTY_RO(std::array<double COMMA 3>, EXIF_YCbCrCoefficients, {})
    IE_PROPERTY(int, EXIF_YCbCrPositioning, -1)
    IE_PROPERTY_RO(std::array<double COMMA 6>, EXIF_ReferenceBlackWhite, {})
    IE_PROPERTY(std::string, EXIF_Copyright, "")
    IE_PROPERTY(int, EXIF_XPRating, -1)
    IE_PROPERTY(std::u16string, EXIF_XPTitle, u"")
    IE_PROPERTY(std::u16string, EXIF_XPComment, u"")
    IE_PROPERTY(std::u16string, EXIF_XPAuthor, u"")
    IE_PROPERTY(std::u16string, EXIF_XPKeywords, u"")
    IE_PROPERTY(std::u16string, EXIF_XPSubject, u"")
public:
    void setEXIF_Orientation(int v);
    void setEXIF_XResolution(double v);
    void setEXIF_YResolution(double v);

    // EXIF directory. The optional values whose setters keep EXIF_Tags in step
    // are declared read-only here and get their setters below.
    IE_PROPERTY_RO(double, EXIF_ExposureTime, -1)
    IE_PROPERTY_RO(double, EXIF_FNumber, -1)
    IE_PROPERTY_RO(int, EXIF_ExposureProgram, -1)
    IE_PROPERTY_RO(std::array<int COMMA 2>, EXIF_ISOSpeedRatings, {})
    IE_PROPERTY(std::string, EXIF_ExifVersion, "")
    IE_PROPERTY(std::string, EXIF_DateTimeOriginal, "")
    IE_PROPERTY(std::string, EXIF_DateTimeDigitized, "")
    IE_PROPERTY_RO(double, EXIF_CompressedBitsPerPixel, 0)
    IE_PROPERTY_RO(double, EXIF_ShutterSpeedValue, -1)
    IE_PROPERTY_RO(double, EXIF_ApertureValue, -1)
    IE_PROPERTY_RO(double, EXIF_BrightnessValue, -1000)
    IE_PROPERTY_RO(double, EXIF_ExposureBiasValue, -1000)
    IE_PROPERTY_RO(double, EXIF_MaxApertureValue, -1000)
    IE_PROPERTY_RO(double, EXIF_SubjectDistance, -1)
    IE_PROPERTY_RO(int, EXIF_MeteringMode, -1)
    IE_PROPERTY_RO(int, EXIF_LightSource, -1)
    IE_PROPERTY_RO(int, EXIF_Flash, -1)
    IE_PROPERTY_RO(double, EXIF_FocalLength, -1)
    IE_PROPERTY(std::string, EXIF_SubsecTime, "")
    IE_PROPERTY(std::string, EXIF_SubsecTimeOriginal, "")
    IE_PROPERTY(std::string, EXIF_SubsecTimeDigitized, "")
    IE_PROPERTY(std::string, EXIF_FlashPixVersion, "")
    IE_PROPERTY_RO(int, EXIF_ColorSpace, -1)
    IE_PROPERTY_RO(int, EXIF_ExifImageWidth, 0)
    IE_PROPERTY_RO(int, EXIF_ExifImageHeight, 0)
    IE_PROPERTY(std::string, EXIF_RelatedSoundFile, "")
    IE_PROPERTY_RO(double, EXIF_FocalPlaneXResolution, -1)
    IE_PROPERTY_RO(double, EXIF_FocalPlaneYResolution, -1)
    IE_PROPERTY_RO(int, EXIF_FocalPlaneResolutionUnit, -1)
    IE_PROPERTY_RO(double, EXIF_ExposureIndex, -1)
    IE_PROPERTY_RO(int, EXIF_SensingMethod, -1)
    IE_PROPERTY_RO(int, EXIF_FileSource, -1)
    IE_PROPERTY_RO(int, EXIF_SceneType, -1)
    IE_PROPERTY(std::u16string, EXIF_UserComment, u"")
    IE_PROPERTY(std::string, EXIF_UserCommentCode, "")
    IE_PROPERTY(int, EXIF_ExposureMode, -1)
    IE_PROPERTY(int, EXIF_WhiteBalance, -1)
    IE_PROPERTY(double, EXIF_DigitalZoomRatio, -1)
    IE_PROPERTY(int, EXIF_FocalLengthIn35mmFilm, -1)
    IE_PROPERTY(int, EXIF_SceneCaptureType, -1)
    IE_PROPERTY(int, EXIF_GainControl, -1)
    IE_PROPERTY(int, EXIF_Contrast, -1)
    IE_PROPERTY(int, EXIF_Saturation, -1)
    IE_PROPERTY(int, EXIF_Sharpness, -1)
    IE_PROPERTY(int, EXIF_SubjectDistanceRange, -1)
    IE_PROPERTY(std::string, EXIF_ImageUniqueID, "")
    IE_PROPERTY(std::string, EXIF_CameraOwnerName, "")
    IE_PROPERTY(std::string, EXIF_BodySerialNumber, "")
    IE_PROPERTY(std::string, EXIF_LensMake, "")
    IE_PROPERTY(std::string, EXIF_LensModel, "")
    IE_PROPERTY(std::string, EXIF_LensSerialNumber, "")
    IE_PROPERTY(double, EXIF_Gamma, -1)
    IE_PROPERTY_RO(std::array<int COMMA 4>, EXIF_SubjectArea, {})
    IE_PROPERTY(int, EXIF_SubjectLocationX, -1)
    IE_PROPERTY(int, EXIF_SubjectLocationY, -1)

    // Interoperability directory.
    IE_PROPERTY(std::string, EXIF_InteropIndex, "")
    IE_PROPERTY(std::string, EXIF_InteropVersion, "")

    // GPS directory.
    IE_PROPERTY(std::string, EXIF_GPSVersionID, "")
    // Whether the GPS directory that was read holds a latitude and a longitude,
    // each a rational number with its reference text: a position the photo
    // really has. The fields below cannot tell, as an absent position reads as
    // 0 with the references "N" and "E".
    IE_PROPERTY(bool, EXIF_HasGPSPosition, false)
    IE_PROPERTY(std::string, EXIF_GPSLatitudeRef, "")
    IE_PROPERTY(double, EXIF_GPSLatitudeDegrees, 0)
    IE_PROPERTY(double, EXIF_GPSLatitudeMinutes, 0)
    IE_PROPERTY(double, EXIF_GPSLatitudeSeconds, 0)
    IE_PROPERTY(std::string, EXIF_GPSLongitudeRef, "")
    IE_PROPERTY(double, EXIF_GPSLongitudeDegrees, 0)
    IE_PROPERTY(double, EXIF_GPSLongitudeMinutes, 0)
    IE_PROPERTY(double, EXIF_GPSLongitudeSeconds, 0)
    IE_PROPERTY(std::string, EXIF_GPSAltitudeRef, "")
    IE_PROPERTY(double, EXIF_GPSAltitude, 0)
    IE_PROPERTY(double, EXIF_GPSTimeStampHour, 0)
    IE_PROPERTY(double, EXIF_GPSTimeStampMinute, 0)
    IE_PROPERTY(double, EXIF_GPSTimeStampSecond, 0)
    IE_PROPERTY(std::string, EXIF_GPSSatellites, "")
    IE_PROPERTY(std::string, EXIF_GPSStatus, "")
    IE_PROPERTY(std::string, EXIF_GPSMeasureMode, "")
    IE_PROPERTY(double, EXIF_GPSDOP, 0)
    IE_PROPERTY(std::string, EXIF_GPSSpeedRef, "")
    IE_PROPERTY(double, EXIF_GPSSpeed, 0)
    IE_PROPERTY(std::string, EXIF_GPSTrackRef, "")
    IE_PROPERTY(double, EXIF_GPSTrack, 0)
    IE_PROPERTY(std::string, EXIF_GPSImgDirectionRef, "")
    IE_PROPERTY(double, EXIF_GPSImgDirection, 0)
    IE_PROPERTY(std::string, EXIF_GPSMapDatum, "")
    IE_PROPERTY(std::string, EXIF_GPSDestLatitudeRef, "")
    IE_PROPERTY(double, EXIF_GPSDestLatitudeDegrees, 0)
    IE_PROPERTY(double, EXIF_GPSDestLatitudeMinutes, 0)
    IE_PROPERTY(double, EXIF_GPSDestLatitudeSeconds, 0)
    IE_PROPERTY(std::string, EXIF_GPSDestLongitudeRef, "")
    IE_PROPERTY(double, EXIF_GPSDestLongitudeDegrees, 0)
    IE_PROPERTY(double, EXIF_GPSDestLongitudeMinutes, 0)
    IE_PROPERTY(double, EXIF_GPSDestLongitudeSeconds, 0)
    IE_PROPERTY(std::string, EXIF_GPSDestBearingRef, "")
    IE_PROPERTY(double, EXIF_GPSDestBearing, 0)
    IE_PROPERTY(std::string, EXIF_GPSDestDistanceRef, "")
    IE_PROPERTY(double, EXIF_GPSDestDistance, 0)
    IE_PROPERTY(std::string, EXIF_GPSDateStamp, "")

public:
    // Indexed array properties.
    double EXIF_WhitePoint(int i) const { return fEXIF_WhitePoint.at(i); }
    void setEXIF_WhitePoint(int i, double v) { fEXIF_WhitePoint.at(i) = v; }
    double EXIF_PrimaryChromaticities(int i) const { return fEXIF_PrimaryChromaticities.at(i); }
    void setEXIF_PrimaryChromaticities(int i, double v) { fEXIF_PrimaryChromaticities.at(i) = v; }
    double EXIF_YCbCrCoefficients(int i) const { return fEXIF_YCbCrCoefficients.at(i); }
    void setEXIF_YCbCrCoefficients(int i, double v) { fEXIF_YCbCrCoefficients.at(i) = v; }
    double EXIF_ReferenceBlackWhite(int i) const { return fEXIF_ReferenceBlackWhite.at(i); }
    void setEXIF_ReferenceBlackWhite(int i, double v) { fEXIF_ReferenceBlackWhite.at(i) = v; }
    int EXIF_ISOSpeedRatings(int i) const { return fEXIF_ISOSpeedRatings.at(i); }
    void setEXIF_ISOSpeedRatings(int i, int v) { fEXIF_ISOSpeedRatings.at(i) = v; }
    int EXIF_SubjectArea(int i) const { return fEXIF_SubjectArea.at(i); }
    void setEXIF_SubjectArea(int i, int v) { fEXIF_SubjectArea.at(i) = v; }

    // Setters of the optional values: each keeps its tag in EXIF_Tags while the
    // value differs from the absent value.
    void setEXIF_ExposureTime(double v);
    void setEXIF_FNumber(double v);
    void setEXIF_ExposureProgram(int v);
    void setEXIF_CompressedBitsPerPixel(double v);
    void setEXIF_ShutterSpeedValue(double v);
    void setEXIF_ApertureValue(double v);
    void setEXIF_BrightnessValue(double v);
    void setEXIF_ExposureBiasValue(double v);
    void setEXIF_MaxApertureValue(double v);
    void setEXIF_SubjectDistance(double v);
    void setEXIF_MeteringMode(int v);
    void setEXIF_LightSource(int v);
    void setEXIF_Flash(int v);
    void setEXIF_FocalLength(double v);
    void setEXIF_ColorSpace(int v);
    void setEXIF_ExifImageWidth(int v);
    void setEXIF_ExifImageHeight(int v);
    void setEXIF_FocalPlaneXResolution(double v);
    void setEXIF_FocalPlaneYResolution(double v);
    void setEXIF_FocalPlaneResolutionUnit(int v);
    void setEXIF_ExposureIndex(double v);
    void setEXIF_SensingMethod(int v);
    void setEXIF_FileSource(int v);
    void setEXIF_SceneType(int v);

    // The notes an update writes: the UserComment, as UTF-16 with the UNICODE
    // character code when the text holds a letter outside ASCII (an ASCII or JIS
    // comment cannot keep it), and both image descriptions as text of the
    // system code page. An empty text empties the three.
    void setEXIF_Notes(std::u16string_view notes);
    // The position an update writes: latitude and longitude, and the version
    // 2.2.0.0 for a record without a GPS directory (also at 0, 0). A directory's
    // own version (2.3, 2.4) stays: it describes the tags already there.
    void setEXIF_GPSPosition(double latitude, double longitude);
    // GPS position as signed decimal degrees and as display text (gps.cpp). A
    // setter writes the reference and the three numbers, and gives an empty
    // EXIF_GPSVersionID the value "2.2.0.0" unless the position is 0.
    double EXIF_GPSLatitude() const;
    void setEXIF_GPSLatitude(double v);
    double EXIF_GPSLongitude() const;
    void setEXIF_GPSLongitude(double v);
    std::u16string EXIF_GPSLatitude_Str() const;
    std::u16string EXIF_GPSLongitude_Str() const;
    // Puts the four GPS positions into canonical form.
    void AdjustGPSCoordinates();

    // Date-time views of the EXIF date texts; 0 means no date (exifaccessors.cpp).
    TDateTime EXIF_DateTime2() const;
    void setEXIF_DateTime2(TDateTime v);
    TDateTime EXIF_DateTimeOriginal2() const;
    void setEXIF_DateTimeOriginal2(TDateTime v);
    TDateTime EXIF_DateTimeDigitized2() const;
    void setEXIF_DateTimeDigitized2(TDateTime v);

    // Text forms of exposure, aperture and resolution ("1/250", "f/2.8", "1/300").
    // The setters raise platform::EConvertError (platform/numbertext.h) for a
    // text that does not convert, and then store nothing.
    std::u16string EXIF_ExposureTime2() const;
    void setEXIF_ExposureTime2(std::u16string_view text);
    std::u16string EXIF_FNumber2() const;
    void setEXIF_FNumber2(std::u16string_view text);
    std::u16string EXIF_ShutterSpeedValue2() const;
    void setEXIF_ShutterSpeedValue2(std::u16string_view text);
    std::u16string EXIF_ApertureValue2() const;
    void setEXIF_ApertureValue2(std::u16string_view text);
    std::u16string EXIF_MaxApertureValue2() const;
    void setEXIF_MaxApertureValue2(std::u16string_view text);
    std::u16string EXIF_XResolution2() const;
    void setEXIF_XResolution2(std::u16string_view text);
    std::u16string EXIF_YResolution2() const;
    void setEXIF_YResolution2(std::u16string_view text);

    // IPTC field interface over IPTC_Info() (iRecNo: record number, iFieldIndex:
    // dataset number); texts in the system code page. Keywords are
    // ReadIPTCField(2, 25): every keyword dataset, joined with ", ".
    std::string ReadIPTCField(int iRecNo, int iFieldIndex) const;
    // Every matching dataset in list order (keywords not joined).
    void ReadIPTCField(int iRecNo, int iFieldIndex, std::vector<std::string>& dest) const;
    // 2:25 takes a comma- or line-separated list of keywords (SplitKeywords); any
    // other pair adds, replaces or (with "") deletes the first matching dataset.
    void WriteIPTCField(int iRecNo, int iFieldIndex, const std::string& value);
    // Replaces every matching dataset by one per non-empty string.
    void WriteIPTCField(int iRecNo, int iFieldIndex, const std::vector<std::string>& values);
    void ClearIPTCField(int iRecNo, int iFieldIndex);
    std::string IPTC_Photoshop(int fieldID) const { return ReadIPTCField(2, fieldID); }
    void setIPTC_Photoshop(int fieldID, const std::string& value) { WriteIPTCField(2, fieldID, value); }

private:
    void KeepTag(int tag, bool present);

    TImageIO* fAttachedTo = nullptr;
    TIEDictionary fDict;
    TIEMarkerList fJPEG_MarkerList;
    TIEIPTCInfoList fIPTC_Info;
    std::vector<int> fEXIF_Tags;
    struct PendingThumbnail {
        std::shared_ptr<const void> owner; // keeps the TIFF data alive
        const uint8_t* tiff = nullptr;
        size_t length = 0;
        int orientation = 1;
    };
    mutable std::unique_ptr<TIEBitmap> fEXIF_Bitmap;
    mutable std::optional<PendingThumbnail> fEXIF_PendingThumbnail;
    TIEExifSource fEXIF_Source;
    TIETagsHandler fEXIF_MakerNote;
};
