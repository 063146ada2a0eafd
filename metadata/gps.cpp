#include "metadata/gps.h"

#include "metadata/ioparams.h"
#include "platform/codepage.h"
#include "platform/numbertext.h"

#include <cmath>
#include <cstdint>

double GpsDmsToDegrees(double degrees, double minutes, double seconds, std::string_view ref)
{
    const double v = (degrees + minutes / 60) + seconds / 3600;
    return ref == "S" || ref == "W" ? -v : v;
}

void GpsDegreesToDms(std::string_view letters, double value, double& degrees, double& minutes, double& seconds,
                     std::string& ref)
{
    ref = std::string(1, value < 0 ? letters[0] : letters[1]);
    const double a = std::fabs(value);
    degrees = std::trunc(a);
    const double m = (a - degrees) * 60;
    minutes = std::trunc(m);
    seconds = (m - minutes) * 60;
}

void NormalizeGpsTriple(std::string_view letters, double& degrees, double& minutes, double& seconds,
                        std::string& ref)
{
    GpsDegreesToDms(letters, GpsDmsToDegrees(degrees, minutes, seconds, ref), degrees, minutes, seconds, ref);
}

std::u16string TrimGpsRef(std::u16string_view ref)
{
    auto trim = [](std::u16string_view& t) {
        while (!t.empty() && t.front() <= u' ') t.remove_prefix(1);
        while (!t.empty() && t.back() <= u' ') t.remove_suffix(1);
    };
    trim(ref);
    if (!ref.empty() && ref.back() == 0) ref.remove_suffix(1);
    trim(ref);
    return std::u16string(ref);
}

namespace {

// The decimal text of a truncated value, wrapped to 32 bits the way a 32-bit
// integer conversion would; values beyond 64 bits show as 0.
std::u16string Int32Text(double v)
{
    const double t = std::trunc(v);
    int32_t i = 0;
    if (std::isfinite(t) && std::fabs(t) < 9.2e18)
        i = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(t))));
    return platform::Utf8ToWide(std::to_string(i));
}

} // namespace

std::u16string FormatGpsDms(double degrees, double minutes, double seconds, std::u16string_view ref)
{
    std::u16string r = TrimGpsRef(ref);
    if (degrees == 0 && r.empty()) return u"";
    const double sec = seconds == 0 ? (minutes - std::trunc(minutes)) * 60 : seconds;
    for (char16_t& c : r)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return Int32Text(degrees) + u"\u00B0 " + Int32Text(minutes) + u"' " +
           platform::Utf8ToWide(platform::FloatToTrimmedText(sec, 2, true)) + u"\" " + r;
}

// ---- The record's decimal-degree and text views --------------------------------

double TIOParams::EXIF_GPSLatitude() const
{
    return GpsDmsToDegrees(fEXIF_GPSLatitudeDegrees, fEXIF_GPSLatitudeMinutes, fEXIF_GPSLatitudeSeconds,
                           fEXIF_GPSLatitudeRef);
}

double TIOParams::EXIF_GPSLongitude() const
{
    return GpsDmsToDegrees(fEXIF_GPSLongitudeDegrees, fEXIF_GPSLongitudeMinutes, fEXIF_GPSLongitudeSeconds,
                           fEXIF_GPSLongitudeRef);
}

namespace {

// The version of a GPS directory this program creates.
constexpr const char* kNewGpsVersion = "2.2.0.0";

// A destination the GPS directory does not hold: no reference, no numbers.
bool AbsentPosition(double d, double m, double s, const std::string& ref)
{
    return ref.empty() && d == 0 && m == 0 && s == 0;
}

} // namespace

void TIOParams::setEXIF_GPSPosition(double latitude, double longitude)
{
    if (fEXIF_GPSVersionID.empty()) fEXIF_GPSVersionID = kNewGpsVersion;
    setEXIF_GPSLatitude(latitude);
    setEXIF_GPSLongitude(longitude);
}

void TIOParams::setEXIF_GPSLatitude(double v)
{
    GpsDegreesToDms("SN", v, fEXIF_GPSLatitudeDegrees, fEXIF_GPSLatitudeMinutes, fEXIF_GPSLatitudeSeconds,
                    fEXIF_GPSLatitudeRef);
    if (v != 0 && fEXIF_GPSVersionID.empty()) fEXIF_GPSVersionID = kNewGpsVersion;
}

void TIOParams::setEXIF_GPSLongitude(double v)
{
    GpsDegreesToDms("WE", v, fEXIF_GPSLongitudeDegrees, fEXIF_GPSLongitudeMinutes, fEXIF_GPSLongitudeSeconds,
                    fEXIF_GPSLongitudeRef);
    if (v != 0 && fEXIF_GPSVersionID.empty()) fEXIF_GPSVersionID = kNewGpsVersion;
}

std::u16string TIOParams::EXIF_GPSLatitude_Str() const
{
    return FormatGpsDms(fEXIF_GPSLatitudeDegrees, fEXIF_GPSLatitudeMinutes, fEXIF_GPSLatitudeSeconds,
                        platform::AnsiToWide(fEXIF_GPSLatitudeRef));
}

std::u16string TIOParams::EXIF_GPSLongitude_Str() const
{
    return FormatGpsDms(fEXIF_GPSLongitudeDegrees, fEXIF_GPSLongitudeMinutes, fEXIF_GPSLongitudeSeconds,
                        platform::AnsiToWide(fEXIF_GPSLongitudeRef));
}

void TIOParams::AdjustGPSCoordinates()
{
    NormalizeGpsTriple("SN", fEXIF_GPSLatitudeDegrees, fEXIF_GPSLatitudeMinutes, fEXIF_GPSLatitudeSeconds,
                       fEXIF_GPSLatitudeRef);
    NormalizeGpsTriple("WE", fEXIF_GPSLongitudeDegrees, fEXIF_GPSLongitudeMinutes, fEXIF_GPSLongitudeSeconds,
                       fEXIF_GPSLongitudeRef);
    // A destination the directory does not hold stays absent: given references,
    // it would read as a destination at 0 N / 0 E that nobody set.
    if (!AbsentPosition(fEXIF_GPSDestLatitudeDegrees, fEXIF_GPSDestLatitudeMinutes, fEXIF_GPSDestLatitudeSeconds,
                        fEXIF_GPSDestLatitudeRef))
        NormalizeGpsTriple("SN", fEXIF_GPSDestLatitudeDegrees, fEXIF_GPSDestLatitudeMinutes,
                           fEXIF_GPSDestLatitudeSeconds, fEXIF_GPSDestLatitudeRef);
    if (!AbsentPosition(fEXIF_GPSDestLongitudeDegrees, fEXIF_GPSDestLongitudeMinutes,
                        fEXIF_GPSDestLongitudeSeconds, fEXIF_GPSDestLongitudeRef))
        NormalizeGpsTriple("WE", fEXIF_GPSDestLongitudeDegrees, fEXIF_GPSDestLongitudeMinutes,
                           fEXIF_GPSDestLongitudeSeconds, fEXIF_GPSDestLongitudeRef);
}
