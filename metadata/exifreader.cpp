#include "metadata/exifreader.h"

#include "platform/codepage.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

namespace {

// Default resolution of the image library when a file gives none.
constexpr double kDefaultDpi = 300;

// ---- Tag tables ---------------------------------------------------------------

using StringSetter = void (TIOParams::*)(std::string&&);
using WideSetter = void (TIOParams::*)(std::u16string&&);
using DoubleSetter = void (TIOParams::*)(double);
using IntSetter = void (TIOParams::*)(int);
using PlainIntSetter = void (TIOParams::*)(const int&);
using PlainDoubleSetter = void (TIOParams::*)(const double&);
using ArraySetter = void (TIOParams::*)(int, double);

struct StringTag {
    uint16_t tag;
    StringSetter set;
};
struct WideTag {
    uint16_t tag;
    WideSetter set;
};
struct RationalTag {
    uint16_t tag;
    DoubleSetter set;
    double absent;
};
struct IntegerTag {
    uint16_t tag;
    IntSetter set;
    int absent;
};
struct PlainIntegerTag {
    uint16_t tag;
    PlainIntSetter set;
    int absent;
};
struct RationalArrayTag {
    uint16_t tag;
    ArraySetter set;
    int size;
};

const StringTag kMainStrings[] = {
    {271, &TIOParams::setEXIF_Make},   {272, &TIOParams::setEXIF_Model},      {306, &TIOParams::setEXIF_DateTime},
    {315, &TIOParams::setEXIF_Artist}, {33432, &TIOParams::setEXIF_Copyright},
};
const WideTag kMainWideStrings[] = {
    {40091, &TIOParams::setEXIF_XPTitle},    {40092, &TIOParams::setEXIF_XPComment},
    {40093, &TIOParams::setEXIF_XPAuthor},   {40094, &TIOParams::setEXIF_XPKeywords},
    {40095, &TIOParams::setEXIF_XPSubject},
};
const RationalArrayTag kMainRationalArrays[] = {
    {318, &TIOParams::setEXIF_WhitePoint, 2},
    {319, &TIOParams::setEXIF_PrimaryChromaticities, 6},
    {529, &TIOParams::setEXIF_YCbCrCoefficients, 3},
    {532, &TIOParams::setEXIF_ReferenceBlackWhite, 6},
};

const RationalTag kExifRationals[] = {
    {33434, &TIOParams::setEXIF_ExposureTime, -1},
    {33437, &TIOParams::setEXIF_FNumber, -1},
    {37122, &TIOParams::setEXIF_CompressedBitsPerPixel, 0},
    {37377, &TIOParams::setEXIF_ShutterSpeedValue, -1},
    {37378, &TIOParams::setEXIF_ApertureValue, -1},
    {37379, &TIOParams::setEXIF_BrightnessValue, -1000},
    {37380, &TIOParams::setEXIF_ExposureBiasValue, -1000},
    {37381, &TIOParams::setEXIF_MaxApertureValue, -1000},
    {37382, &TIOParams::setEXIF_SubjectDistance, -1},
    {37386, &TIOParams::setEXIF_FocalLength, -1},
    {41486, &TIOParams::setEXIF_FocalPlaneXResolution, -1},
    {41487, &TIOParams::setEXIF_FocalPlaneYResolution, -1},
    {41493, &TIOParams::setEXIF_ExposureIndex, -1},
};
const IntegerTag kExifIntegers[] = {
    {34850, &TIOParams::setEXIF_ExposureProgram, -1},
    {37383, &TIOParams::setEXIF_MeteringMode, -1},
    {37384, &TIOParams::setEXIF_LightSource, -1},
    {37385, &TIOParams::setEXIF_Flash, -1},
    {40961, &TIOParams::setEXIF_ColorSpace, -1},
    {40962, &TIOParams::setEXIF_ExifImageWidth, 0},
    {40963, &TIOParams::setEXIF_ExifImageHeight, 0},
    {41488, &TIOParams::setEXIF_FocalPlaneResolutionUnit, -1},
    {41495, &TIOParams::setEXIF_SensingMethod, -1},
    {41728, &TIOParams::setEXIF_FileSource, -1},
    {41729, &TIOParams::setEXIF_SceneType, -1},
};
const PlainIntegerTag kExifPlainIntegers[] = {
    {41986, &TIOParams::setEXIF_ExposureMode, -1},        {41987, &TIOParams::setEXIF_WhiteBalance, -1},
    {41989, &TIOParams::setEXIF_FocalLengthIn35mmFilm, -1}, {41990, &TIOParams::setEXIF_SceneCaptureType, -1},
    {41991, &TIOParams::setEXIF_GainControl, -1},         {41992, &TIOParams::setEXIF_Contrast, -1},
    {41993, &TIOParams::setEXIF_Saturation, -1},          {41994, &TIOParams::setEXIF_Sharpness, -1},
    {41996, &TIOParams::setEXIF_SubjectDistanceRange, -1},
};
const StringTag kExifStrings[] = {
    {36864, &TIOParams::setEXIF_ExifVersion},        {36867, &TIOParams::setEXIF_DateTimeOriginal},
    {36868, &TIOParams::setEXIF_DateTimeDigitized},  {37520, &TIOParams::setEXIF_SubsecTime},
    {37521, &TIOParams::setEXIF_SubsecTimeOriginal}, {37522, &TIOParams::setEXIF_SubsecTimeDigitized},
    {40960, &TIOParams::setEXIF_FlashPixVersion},    {40964, &TIOParams::setEXIF_RelatedSoundFile},
    {42016, &TIOParams::setEXIF_ImageUniqueID},      {42032, &TIOParams::setEXIF_CameraOwnerName},
    {42033, &TIOParams::setEXIF_BodySerialNumber},   {42035, &TIOParams::setEXIF_LensMake},
    {42036, &TIOParams::setEXIF_LensModel},          {42037, &TIOParams::setEXIF_LensSerialNumber},
};

const StringTag kGpsStrings[] = {
    {1, &TIOParams::setEXIF_GPSLatitudeRef},      {3, &TIOParams::setEXIF_GPSLongitudeRef},
    {8, &TIOParams::setEXIF_GPSSatellites},       {9, &TIOParams::setEXIF_GPSStatus},
    {10, &TIOParams::setEXIF_GPSMeasureMode},     {12, &TIOParams::setEXIF_GPSSpeedRef},
    {14, &TIOParams::setEXIF_GPSTrackRef},        {16, &TIOParams::setEXIF_GPSImgDirectionRef},
    {18, &TIOParams::setEXIF_GPSMapDatum},        {19, &TIOParams::setEXIF_GPSDestLatitudeRef},
    {21, &TIOParams::setEXIF_GPSDestLongitudeRef}, {23, &TIOParams::setEXIF_GPSDestBearingRef},
    {25, &TIOParams::setEXIF_GPSDestDistanceRef}, {29, &TIOParams::setEXIF_GPSDateStamp},
};
struct PlainRationalTag {
    uint16_t tag;
    PlainDoubleSetter set;
};
const PlainRationalTag kGpsRationals[] = {
    {6, &TIOParams::setEXIF_GPSAltitude},       {11, &TIOParams::setEXIF_GPSDOP},
    {13, &TIOParams::setEXIF_GPSSpeed},         {15, &TIOParams::setEXIF_GPSTrack},
    {17, &TIOParams::setEXIF_GPSImgDirection},  {24, &TIOParams::setEXIF_GPSDestBearing},
    {26, &TIOParams::setEXIF_GPSDestDistance},
};
struct DmsTag {
    uint16_t tag;
    PlainDoubleSetter d, m, s;
};
const DmsTag kGpsPositions[] = {
    {2, &TIOParams::setEXIF_GPSLatitudeDegrees, &TIOParams::setEXIF_GPSLatitudeMinutes,
     &TIOParams::setEXIF_GPSLatitudeSeconds},
    {4, &TIOParams::setEXIF_GPSLongitudeDegrees, &TIOParams::setEXIF_GPSLongitudeMinutes,
     &TIOParams::setEXIF_GPSLongitudeSeconds},
    {20, &TIOParams::setEXIF_GPSDestLatitudeDegrees, &TIOParams::setEXIF_GPSDestLatitudeMinutes,
     &TIOParams::setEXIF_GPSDestLatitudeSeconds},
    {22, &TIOParams::setEXIF_GPSDestLongitudeDegrees, &TIOParams::setEXIF_GPSDestLongitudeMinutes,
     &TIOParams::setEXIF_GPSDestLongitudeSeconds},
};


// ---- Reading helpers ----------------------------------------------------------

// Finds the entry of a tag in one or two probes of a small hash table, for the
// many table tags a photo does not carry as for those it does, and asks the
// directory reader for the values.
class TagLookup {
public:
    explicit TagLookup(const TIETIFFIFDReader& r) : fR(r)
    {
        // The entries the reader answers for, in its order: an index found here is
        // the reader's own.
        const size_t loaded = std::min<size_t>(r.IsBigTIFF ? r.BigIFD.size() : r.IFD.size(),
                                               static_cast<size_t>(std::max(r.NumTags, 0)));
        if (loaded > kMaxHashed) {
            // A directory this large is damaged or exotic: searched in order.
            fMany.resize(loaded);
            for (size_t i = 0; i < loaded; ++i) fMany[i] = r.IsBigTIFF ? r.BigIFD[i].IdTag : r.IFD[i].IdTag;
            return;
        }
        std::memset(fSlots.data(), 0, sizeof fSlots);
        for (size_t i = 0; i < loaded; ++i) {
            const uint16_t tag = r.IsBigTIFF ? r.BigIFD[i].IdTag : r.IFD[i].IdTag;
            size_t h = Hash(tag);
            while (fSlots[h].entry != 0 && fSlots[h].tag != tag) h = (h + 1) % fSlots.size();
            if (fSlots[h].entry == 0) fSlots[h] = Slot{tag, static_cast<uint16_t>(i + 1)}; // the first entry counts
        }
    }
    TagLookup(const TagLookup&) = delete;
    TagLookup& operator=(const TagLookup&) = delete;
    bool Has(uint16_t tag) const { return Index(tag) >= 0; }
    // Index of the first entry of the tag, -1 when there is none.
    int Index(uint16_t tag) const
    {
        if (!fMany.empty()) {
            const auto it = std::find(fMany.begin(), fMany.end(), tag);
            return it == fMany.end() ? -1 : static_cast<int>(it - fMany.begin());
        }
        for (size_t h = Hash(tag);; h = (h + 1) % fSlots.size()) {
            if (fSlots[h].entry == 0) return -1;
            if (fSlots[h].tag == tag) return fSlots[h].entry - 1;
        }
    }
    std::string ReadString(uint16_t tag, bool truncToEZ) const
    {
        const int i = Index(tag);
        if (i < 0) return {};
        if (TiffTypeSize(fR.GetDataType(i)) != 1 || !fR.Stream) return fR.ReadString(tag, truncToEZ);
        // One byte a character: the value's bytes, read in one piece.
        const int64_t count = fR.GetDataNum(i);
        const int64_t size = fR.Stream->Size();
        if (count <= 0 || count >= size) return {};
        std::string s(static_cast<size_t>(count), '\0'); // bytes the stream cannot supply stay 0
        if (count <= std::clamp(fR.DataPosSize, 0, 8)) {
            const uint8_t* inl = fR.IsBigTIFF
                                     ? reinterpret_cast<const uint8_t*>(&fR.BigIFD[static_cast<size_t>(i)]) + 12
                                     : reinterpret_cast<const uint8_t*>(&fR.IFD[static_cast<size_t>(i)].DataPos);
            std::memcpy(s.data(), inl, static_cast<size_t>(count));
        } else {
            const int64_t start = fR.StreamBase + fR.GetDataPos(i);
            if (fR.StreamBase >= 0 && start >= 0 && start < size) {
                fR.Stream->SetPosition(start);
                fR.Stream->Read(s.data(), static_cast<size_t>(std::min(count, size - start)));
            }
        }
        if (truncToEZ) {
            const size_t z = s.find('\0');
            if (z != std::string::npos) s.resize(z);
        }
        return s;
    }
    // The type and value count of a tag's first entry; 0 for a missing tag.
    uint16_t Type(uint16_t tag) const
    {
        const int i = Index(tag);
        return i < 0 ? 0 : fR.GetDataType(i);
    }
    int64_t Count(uint16_t tag) const
    {
        const int i = Index(tag);
        return i < 0 ? 0 : fR.GetDataNum(i);
    }
    std::u16string ReadWideString(uint16_t tag) const { return Has(tag) ? fR.ReadWideString(tag) : u""; }
    int64_t ReadInteger(uint16_t tag, int64_t idx, int64_t def) const
    {
        const int i = Index(tag);
        return i < 0 ? def : fR.ReadIntegerAt(i, idx);
    }
    double ReadRational(uint16_t tag, int idx, double def) const
    {
        const int i = Index(tag);
        return i < 0 ? def : fR.ReadRationalAt(i, idx);
    }
    double ReadURational(uint16_t tag, int idx, double def) const
    {
        const int i = Index(tag);
        return i < 0 ? def : fR.ReadURationalAt(i, idx);
    }
    // Element idx of an array tag; `absent` for a missing tag and for an index
    // past the values the tag holds, so that a short array gains no zero elements.
    int64_t IntegerItem(uint16_t tag, int idx, int64_t absent) const
    {
        const int i = Index(tag);
        if (i < 0 || idx >= fR.GetDataNum(i)) return absent;
        return fR.ReadIntegerAt(i, idx);
    }
    double RationalItem(uint16_t tag, int idx, double absent) const
    {
        const int i = Index(tag);
        if (i < 0 || idx >= fR.GetDataNum(i)) return absent;
        return fR.ReadRationalAt(i, idx);
    }

private:
    struct Slot {
        uint16_t tag;
        uint16_t entry; // the entry's index + 1; 0: empty
    };
    // At most three quarters full, so that every probe sequence ends at an empty slot.
    static constexpr size_t kMaxHashed = 96;
    static size_t Hash(uint16_t tag) { return (tag * 40503u >> 9) % 128; }

    const TIETIFFIFDReader& fR;
    std::array<Slot, 128> fSlots;
    std::vector<uint16_t> fMany; // the tag numbers in entry order, for a large directory
};

int ToInt(int64_t v) { return static_cast<int>(static_cast<int32_t>(v)); }

// Prepares a sub-directory reader: the parent's stream and byte order, classic layout.
void SetupSubReader(TIETIFFIFDReader& sub, const TIETIFFIFDReader& parent, int64_t base)
{
    sub.Stream = parent.Stream;
    sub.LittleEndian = parent.LittleEndian;
    sub.IsBigTIFF = false;
    sub.DataPosSize = 4;
    sub.StreamBase = base;
}

// Payload bytes of a tag read from its data position, bounded by the stream.
std::vector<uint8_t> TagPayload(const TIETIFFIFDReader& r, int i, int64_t len)
{
    std::vector<uint8_t> buf;
    if (!r.Stream || len <= 0) return buf;
    const int64_t size = r.Stream->Size();
    const int64_t start = r.StreamBase + r.GetDataPos(i);
    if (start < 0 || start > size || len > size - start) return buf;
    buf.resize(static_cast<size_t>(len));
    r.Stream->SetPosition(start);
    buf.resize(r.Stream->Read(buf.data(), buf.size()));
    return buf;
}

// ---- Field mapping ----------------------------------------------------------

void MapMainTags(const TagLookup& main, const TagLookup& exif, uint16_t orientation, const std::string& software,
                 bool exifFieldsOnly, TIOParams& p)
{
    std::string description = main.ReadString(270, true);
    if (!exifFieldsOnly) {
        p.setTIFF_ImageDescription(description);
        p.setTIFF_DocumentName(main.ReadString(269, true));
        p.setTIFF_PageName(main.ReadString(285, true));
    }
    p.setEXIF_ImageDescription(std::move(description));
    p.setTIFF_Orientation(orientation);
    p.setEXIF_Orientation(orientation);
    for (const auto& t : kMainStrings) (p.*t.set)(main.ReadString(t.tag, true));
    p.setEXIF_XResolution(main.ReadRational(282, 0, kDefaultDpi));
    p.setEXIF_YResolution(main.ReadRational(283, 0, kDefaultDpi));
    p.setEXIF_ResolutionUnit(ToInt(main.ReadInteger(296, 0, 2)));
    p.setEXIF_Software(software);
    p.setEXIF_XPRating(ToInt(main.ReadInteger(18246, 0, -1)));
    for (const auto& t : kMainWideStrings) (p.*t.set)(main.ReadWideString(t.tag));
    p.setEXIF_YCbCrPositioning(ToInt(main.ReadInteger(531, 0, -1)));
    for (const auto& t : kMainRationalArrays)
        for (int i = 0; i < t.size; ++i) (p.*t.set)(i, main.RationalItem(t.tag, i, -1));

    // SubjectArea belongs to the EXIF directory, where the standard and our writer
    // put it; older files carry it in IFD0.
    const TagLookup& area = exif.Has(37396) ? exif : main;
    for (int i = 0; i < 4; ++i) p.setEXIF_SubjectArea(i, ToInt(area.IntegerItem(37396, i, -1)));
}

void MapExifTags(const TagLookup& exif, TIOParams& p)
{
    for (const auto& t : kExifRationals) (p.*t.set)(exif.ReadRational(t.tag, 0, t.absent));
    for (const auto& t : kExifIntegers) (p.*t.set)(ToInt(exif.ReadInteger(t.tag, 0, t.absent)));
    for (const auto& t : kExifPlainIntegers) (p.*t.set)(ToInt(exif.ReadInteger(t.tag, 0, t.absent)));
    for (const auto& t : kExifStrings) (p.*t.set)(exif.ReadString(t.tag, true));
    for (int i = 0; i < 2; ++i) p.setEXIF_ISOSpeedRatings(i, ToInt(exif.ReadInteger(34855, i, 0)));
    p.setEXIF_DigitalZoomRatio(exif.ReadRational(41988, 0, -1));
    p.setEXIF_Gamma(exif.ReadRational(42240, 0, -1));
    p.setEXIF_SubjectLocationX(ToInt(exif.IntegerItem(41492, 0, -1)));
    p.setEXIF_SubjectLocationY(ToInt(exif.IntegerItem(41492, 1, -1)));
}

// A position is held when latitude and longitude are there as rational numbers,
// each with a reference that is more than blanks: a directory with only a
// version or a time stamp, or with values of another type, holds none.
bool HoldsPosition(const TagLookup& gps)
{
    const auto coordinate = [&](uint16_t tag) {
        const uint16_t type = gps.Type(tag);
        return (type == TIFF_RATIONAL || type == TIFF_SRATIONAL) && gps.Count(tag) >= 1;
    };
    const auto reference = [&](uint16_t tag) {
        const std::string ref = gps.ReadString(tag, true);
        return std::any_of(ref.begin(), ref.end(), [](char c) { return static_cast<unsigned char>(c) > ' '; });
    };
    return coordinate(2) && coordinate(4) && reference(1) && reference(3);
}

void MapGpsTags(const TagLookup& gps, TIOParams& p)
{
    p.setEXIF_GPSVersionID(GpsVersionToText(gps.ReadString(0, true)));
    p.setEXIF_HasGPSPosition(HoldsPosition(gps));
    for (const auto& t : kGpsStrings) (p.*t.set)(gps.ReadString(t.tag, true));
    for (const auto& t : kGpsPositions) {
        (p.*t.d)(gps.ReadRational(t.tag, 0, 0));
        (p.*t.m)(gps.ReadURational(t.tag, 1, 0));
        (p.*t.s)(gps.ReadURational(t.tag, 2, 0));
    }
    p.setEXIF_GPSAltitudeRef(std::to_string(gps.ReadInteger(5, 0, 0)));
    for (const auto& t : kGpsRationals) (p.*t.set)(gps.ReadRational(t.tag, 0, 0));
    p.setEXIF_GPSTimeStampHour(gps.ReadRational(7, 0, 0));
    p.setEXIF_GPSTimeStampMinute(gps.ReadRational(7, 1, 0));
    p.setEXIF_GPSTimeStampSecond(gps.ReadRational(7, 2, 0));
}

} // namespace

// ---- Header ---------------------------------------------------------------------

bool ReadTiffHeader(TStream& stream, bool& littleEndian, bool& isBigTIFF, int& dataPosSize, int64_t& ifdOffset)
{
    const int64_t start = stream.Position();
    uint8_t id[2] = {0, 0};
    const bool haveId = stream.Read(id, 2) == 2;
    littleEndian = id[0] == 'I' && id[1] == 'I';
    const bool swap = TiffNeedsSwap(littleEndian);
    const uint16_t version = ReadOrderedWord(stream, swap);
    bool ok = haveId && ((id[0] == 'I' && id[1] == 'I') || (id[0] == 'M' && id[1] == 'M'));
    if (version == 43) {
        isBigTIFF = true;
        dataPosSize = 8;
        const uint16_t byteSize = ReadOrderedWord(stream, swap);
        const uint16_t zero = ReadOrderedWord(stream, swap);
        if (byteSize != 8 || zero != 0) ok = false;
        ifdOffset = static_cast<int64_t>(ReadOrderedQWord(stream, swap));
    } else {
        isBigTIFF = false;
        dataPosSize = 4;
        ifdOffset = static_cast<int64_t>(ReadOrderedDWord(stream, swap));
    }
    const int64_t size = stream.Size() - start;
    return ok && ifdOffset > 0 && ifdOffset < size;
}

// ---- The read -------------------------------------------------------------------

void TTIFFReaderContext::ReadStream(TStream& stream, int& numi, TIOParams& params, bool& aborting,
                                    bool translateBase, bool isExifThumb, bool isExifData, int imageIndex)
{
    RefParams = &params;
    numi = 0;
    MainIFD.Stream = &stream;
    MainIFD.StreamBase = translateBase ? stream.Position() : 0;
    stream.SetPosition(MainIFD.StreamBase);
    int64_t offset = 0;
    if (!ReadTiffHeader(stream, MainIFD.LittleEndian, MainIFD.IsBigTIFF, MainIFD.DataPosSize, offset)) {
        aborting = true;
        return;
    }
    LittleEndian = MainIFD.LittleEndian;
    if (!MainIFD.ReadIFD(imageIndex, offset, numi)) return;

    ReadSubDirectories(params, isExifData);

    // Differing bit depths per sample cannot be an image this reader knows. An
    // EXIF block holds no image of its own: whatever its IFD0 says of bit depths
    // must not cost the photo its metadata.
    std::vector<int64_t> bits;
    if (!isExifData && MainIFD.ReadArrayIntegers(bits, 258) > 1 &&
        std::any_of(bits.begin(), bits.end(), [&](int64_t b) { return b != bits[0]; })) {
        aborting = true;
        return;
    }
    Orientation = static_cast<uint16_t>(MainIFD.ReadInteger(274, 0, 1));
    Software = MainIFD.ReadString(305, true);

    if (!ExifFieldsOnly && params.GetMetaData()) {
        ReadTiffIptcTag(MainIFD, params);
        ReadTiffXmpTag(MainIFD, params);
    }

    const TagLookup main(MainIFD), exif(ExifIFD), interop(InteropIFD);
    MapMainTags(main, exif, Orientation, Software, ExifFieldsOnly, params);
    MapExifTags(exif, params);
    DecodeUserComment(ExifIFD, params);
    ReadMakerNoteTag(ExifIFD, 37500, params.EXIF_MakerNote());
    if (GpsIFD.HasEntries()) {
        MapGpsTags(TagLookup(GpsIFD), params);
        params.AdjustGPSCoordinates();
    }
    params.setEXIF_InteropIndex(interop.ReadString(1, true));
    params.setEXIF_InteropVersion(interop.ReadString(2, true));

    // The resolution stays in the file's unit: the JPEG reader turns centimetres
    // into inches when it takes the DPI from here, and doing it here as well would
    // count the factor twice (28.35 dots per cm would become 182 dpi, not 72).

    if (!isExifThumb && (MainIFD.FindTAG(256) < 0 || MainIFD.FindTAG(257) < 0)) aborting = true;
}

namespace {

// The offset a directory pointer holds: one value of an integer type, as exiftool
// takes it; 0 for any other type or count (a text's bytes read as a number point
// at whatever lies there) and for a negative value.
int64_t PointerOffset(const TIETIFFIFDReader& r, uint16_t tag)
{
    const int i = r.FindTAG(tag);
    if (i < 0 || r.GetDataNum(i) != 1) return 0;
    switch (r.GetDataType(i)) {
    case TIFF_BYTE:
    case TIFF_SBYTE:
    case TIFF_SHORT:
    case TIFF_SSHORT:
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_IFD:
    case TIFF_LONG8:
    case TIFF_IFD8: return std::max<int64_t>(r.ReadIntegerAt(i, 0), 0);
    default: return 0;
    }
}

} // namespace

bool TTIFFReaderContext::ReadSubDirectories(TIOParams& params, bool isExifData)
{
    bool exifIsMain = false;
    int count = 0;
    const int64_t exifPos = PointerOffset(MainIFD, 34665);
    if (exifPos > 0) {
        SetupSubReader(ExifIFD, MainIFD, isExifData ? MainIFD.StreamBase : 0);
        ExifIFD.ReadIFD(0, exifPos, count);
        params.setEXIF_HasEXIFData(true);
    } else if (isExifData) {
        ExifIFD.Assign(MainIFD);
        exifIsMain = true;
    }
    const int64_t gpsPos = PointerOffset(MainIFD, 34853);
    if (gpsPos > 0) {
        SetupSubReader(GpsIFD, MainIFD, 0);
        GpsIFD.ReadIFD(0, gpsPos, count);
    }
    const int64_t interopPos = PointerOffset(ExifIFD, 40965);
    if (interopPos > 0) {
        SetupSubReader(InteropIFD, ExifIFD.Stream ? ExifIFD : MainIFD, 0);
        InteropIFD.ReadIFD(0, interopPos, count);
    }
    return exifIsMain;
}

// ---- Tag routines -----------------------------------------------------------------

namespace {

// True when the bytes hold at least one non-ASCII character and are well-formed UTF-8.
bool LooksLikeUtf8(std::string_view s)
{
    bool nonAscii = false;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<uint8_t>(s[i]);
        size_t n = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF)
            n = 1;
        else if (c >= 0xE0 && c <= 0xEF)
            n = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            n = 3;
        else
            return false;
        if (n > s.size() - i - 1) return false;
        for (size_t k = 1; k <= n; ++k)
            if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
        nonAscii = true;
        i += n + 1;
    }
    return nonAscii;
}

// An 8-bit comment: UTF-8 when it reads as UTF-8 (what today's cameras, phones
// and tools write), else text of the system code page.
std::u16string EightBitComment(std::string_view s)
{
    return LooksLikeUtf8(s) ? platform::Utf8ToWide(s) : platform::AnsiToWide(s);
}

} // namespace

void DecodeUserComment(const TIETIFFIFDReader& exifIFD, TIOParams& params)
{
    const std::string s = exifIFD.ReadString(37510, false);
    if (s.size() <= 8) {
        params.setEXIF_UserCommentCode(UserCommentCodeUnicode);
        params.setEXIF_UserComment(u"");
        return;
    }
    const std::string code = s.substr(0, 8);
    const std::string_view text = std::string_view(s).substr(8);
    if (code == UserCommentCodeUnicode) {
        // UTF-16 in the byte order of the TIFF data around it, as the EXIF standard
        // and other readers take it; an odd last byte is a unit of its own.
        std::u16string w;
        w.reserve((text.size() + 1) / 2);
        const bool le = exifIFD.LittleEndian;
        for (size_t i = 0; i < text.size(); i += 2) {
            const auto b0 = static_cast<uint8_t>(text[i]);
            if (i + 1 == text.size()) {
                w.push_back(b0);
                break;
            }
            const auto b1 = static_cast<uint8_t>(text[i + 1]);
            w.push_back(static_cast<char16_t>(le ? b0 | (b1 << 8) : (b0 << 8) | b1));
        }
        params.setEXIF_UserCommentCode(code);
        params.setEXIF_UserComment(w);
    } else if (code == UserCommentCodeAscii || code == UserCommentCodeJis || code == UserCommentCodeUndefined) {
        params.setEXIF_UserCommentCode(code);
        params.setEXIF_UserComment(EightBitComment(text));
    } else {
        params.setEXIF_UserCommentCode(UserCommentCodeUndefined);
        params.setEXIF_UserComment(EightBitComment(s));
    }
}

void ReadMakerNoteTag(const TIETIFFIFDReader& exifIFD, uint16_t tag, TIETagsHandler& handler)
{
    handler.Clear();
    const int i = exifIFD.FindTAG(tag);
    if (i < 0 || !exifIFD.Stream) return;
    const int64_t count = exifIFD.GetDataNum(i);
    const int64_t size = exifIFD.Stream->Size();
    const int64_t start = exifIFD.GetDataPos(i) + exifIFD.StreamBase;
    if (count <= 0 || start < 0 || start > size || count > size - start) return;
    exifIFD.Stream->SetPosition(start);
    // A MakerNote that does not decode is dropped rather than kept raw, unless its
    // bytes can move as they are.
    if (!handler.ReadFromStream(*exifIFD.Stream, count, exifIFD.LittleEndian, start, false) &&
        !handler.MovesUnchanged())
        handler.Clear();
}

void ReadTiffIptcTag(const TIETIFFIFDReader& mainIFD, TIOParams& params)
{
    params.IPTC_Info().Clear();
    const int i = mainIFD.FindTAG(33723);
    if (i < 0) return;
    const std::vector<uint8_t> buf = TagPayload(mainIFD, i, mainIFD.GetDataLengthInBytes(i));
    if (!buf.empty() && buf.size() <= INT32_MAX)
        params.IPTC_Info().LoadFromStandardBuffer(buf.data(), static_cast<int>(buf.size()));
}

void ReadTiffXmpTag(const TIETIFFIFDReader& mainIFD, TIOParams& params)
{
    params.setXMP_Info("");
    const int i = mainIFD.FindTAG(700);
    if (i < 0) return;
    const uint16_t type = mainIFD.GetDataType(i);
    if (type != TIFF_BYTE && type != TIFF_UNDEFINED) return;
    const std::vector<uint8_t> buf = TagPayload(mainIFD, i, mainIFD.GetDataNum(i));
    if (!buf.empty()) params.setXMP_Info(std::string(buf.begin(), buf.end()));
}

std::string GpsVersionToText(const std::string& s)
{
    const std::string v = s.empty() ? std::string("\x02\x02\x00\x00", 4) : s;
    std::string r;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) r += '.';
        r += std::to_string(static_cast<uint8_t>(v[i]));
    }
    return r;
}
