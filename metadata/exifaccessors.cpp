#include "metadata/exifaccessors.h"

#include "metadata/gps.h"
#include "metadata/ioparams.h"
#include "platform/codepage.h"
#include "platform/numbertext.h"

#include <cmath>
#include <cstdio>

namespace {

const double kSqrt2 = std::sqrt(2.0);

char16_t UpperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

std::u16string UpperAscii(std::u16string_view t)
{
    std::u16string r(t);
    for (char16_t& c : r) c = UpperAscii(c);
    return r;
}

// One part of an EXIF date text: leading blanks, an optional sign and digits,
// nothing else; false when it does not convert.
bool DatePart(std::u16string_view text, size_t pos, size_t len, int& out)
{
    if (pos + len > text.size()) return false;
    std::u16string_view p = text.substr(pos, len);
    while (!p.empty() && p.front() == u' ') p.remove_prefix(1);
    bool negative = false;
    if (!p.empty() && (p.front() == u'+' || p.front() == u'-')) {
        negative = p.front() == u'-';
        p.remove_prefix(1);
    }
    if (p.empty()) return false;
    int v = 0;
    for (char16_t c : p) {
        if (c < u'0' || c > u'9') return false;
        v = v * 10 + (c - u'0');
    }
    out = negative ? -v : v;
    return true;
}

// Guarded 1/x for the text forms: a zero or non-finite result cannot be stored
// as an EXIF rational, so it is refused like any other text that does not convert.
double Reciprocal(double x)
{
    const double r = 1 / x;
    if (!std::isfinite(r)) throw platform::EConvertError("Division by zero");
    return r;
}

} // namespace

TDateTime ExifTextToDateTime(std::u16string_view text)
{
    std::u16string_view t = text;
    while (!t.empty() && t.front() <= u' ') t.remove_prefix(1);
    while (!t.empty() && t.back() <= u' ') t.remove_suffix(1);
    if (t.empty() || text == u"0000:00:00 00:00:00") return 0;
    TDateTimeParts p;
    if (!DatePart(text, 0, 4, p.year) || !DatePart(text, 5, 2, p.month) || !DatePart(text, 8, 2, p.day) ||
        !DatePart(text, 11, 2, p.hour) || !DatePart(text, 14, 2, p.minute) || !DatePart(text, 17, 2, p.second))
        return 0;
    TDateTime r = 0;
    return TryEncodeDateTime(p, r) ? r : 0;
}

std::string DateTimeToExifText(TDateTime value)
{
    TDateTimeParts p;
    if (value == 0 || !TryDecodeDateTime(value, p)) return "";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d:%02d:%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second);
    return buf;
}

std::u16string RemoveTextSuffix(std::u16string_view text, std::u16string_view suffix)
{
    if (suffix.empty() || suffix.size() > text.size()) return std::u16string(text);
    const size_t at = UpperAscii(text).find(UpperAscii(suffix));
    if (at != std::u16string::npos && at == text.size() - suffix.size())
        return std::u16string(text.substr(0, at));
    return std::u16string(text);
}

std::u16string FractionText(double x)
{
    if (x == 0 || x == -1) return u"";
    return u"1/" + platform::Utf8ToWide(platform::FloatToGeneralText(x));
}

double ParseFractionText(std::u16string_view text)
{
    if (text.substr(0, 2) != u"1/") throw platform::EConvertError("Not a fraction");
    return platform::TextToFloat(text.substr(2));
}

std::u16string ApexToText(double base, double value, std::u16string_view prefix)
{
    if (base == 0 || value == -1) return u"";
    const double x = std::pow(base, value);
    if (!std::isfinite(x)) return u"";
    if (prefix == u"1/" && x > 0 && x <= 1) {
        const double inv = 1 / x;
        if (!std::isfinite(inv)) return u"";
        return platform::Utf8ToWide(platform::FloatToTrimmedText(inv, 1, true));
    }
    return std::u16string(prefix) + platform::Utf8ToWide(platform::FloatToTrimmedText(x, 1, true));
}

double TextToApex(double base, std::u16string_view text, std::u16string_view prefix)
{
    double x;
    if (prefix != u"1/" || text.find(u"1/") != std::u16string_view::npos) {
        std::u16string_view rest = text;
        if (!prefix.empty() && UpperAscii(text.substr(0, prefix.size())) == UpperAscii(prefix))
            rest.remove_prefix(prefix.size());
        x = platform::TextToFloat(rest);
    } else {
        x = Reciprocal(platform::TextToFloat(text));
    }
    // The logarithm of zero or a negative number has no value to store.
    if (!(x > 0)) throw platform::EConvertError("Invalid value");
    return std::log(x) / std::log(base);
}

// ---- Date-time views ------------------------------------------------------------

TDateTime TIOParams::EXIF_DateTime2() const { return ExifTextToDateTime(platform::AnsiToWide(fEXIF_DateTime)); }
TDateTime TIOParams::EXIF_DateTimeOriginal2() const
{
    return ExifTextToDateTime(platform::AnsiToWide(fEXIF_DateTimeOriginal));
}
TDateTime TIOParams::EXIF_DateTimeDigitized2() const
{
    return ExifTextToDateTime(platform::AnsiToWide(fEXIF_DateTimeDigitized));
}
void TIOParams::setEXIF_DateTime2(TDateTime v) { fEXIF_DateTime = DateTimeToExifText(v); }
void TIOParams::setEXIF_DateTimeOriginal2(TDateTime v) { fEXIF_DateTimeOriginal = DateTimeToExifText(v); }
void TIOParams::setEXIF_DateTimeDigitized2(TDateTime v) { fEXIF_DateTimeDigitized = DateTimeToExifText(v); }

// ---- Text forms -----------------------------------------------------------------

std::u16string TIOParams::EXIF_ExposureTime2() const
{
    const double t = fEXIF_ExposureTime;
    if (t > 1) {
        char buf[400];
        std::snprintf(buf, sizeof buf, "%.0f", std::nearbyint(t));
        return platform::Utf8ToWide(buf);
    }
    if (t > 0) return FractionText(std::nearbyint(1 / t));
    return u"";
}

void TIOParams::setEXIF_ExposureTime2(std::u16string_view text)
{
    const std::u16string s = RemoveTextSuffix(RemoveTextSuffix(text, u" SECONDS"), u" SECOND");
    if (s.find(u"1/") != std::u16string::npos)
        setEXIF_ExposureTime(Reciprocal(ParseFractionText(s)));
    else
        setEXIF_ExposureTime(static_cast<double>(platform::TextToInteger(s)));
}

std::u16string TIOParams::EXIF_FNumber2() const
{
    if (fEXIF_FNumber == 0 || fEXIF_FNumber == -1) return u"";
    return u"f/" + platform::Utf8ToWide(platform::FloatToGeneralText(fEXIF_FNumber));
}

void TIOParams::setEXIF_FNumber2(std::u16string_view text)
{
    std::u16string_view s = text;
    if (!s.empty() && UpperAscii(s.front()) == u'F') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == u'/') s.remove_prefix(1);
    }
    setEXIF_FNumber(platform::TextToFloat(s));
}

std::u16string TIOParams::EXIF_ShutterSpeedValue2() const { return ApexToText(2, fEXIF_ShutterSpeedValue, u"1/"); }

void TIOParams::setEXIF_ShutterSpeedValue2(std::u16string_view text)
{
    const std::u16string s = RemoveTextSuffix(RemoveTextSuffix(text, u" SECONDS"), u" SECOND");
    setEXIF_ShutterSpeedValue(TextToApex(2, s, u"1/"));
}

std::u16string TIOParams::EXIF_ApertureValue2() const
{
    std::u16string r = ApexToText(kSqrt2, fEXIF_ApertureValue, u"f/");
    return r == u"f/0" ? u"" : r;
}

void TIOParams::setEXIF_ApertureValue2(std::u16string_view text)
{
    setEXIF_ApertureValue(TextToApex(kSqrt2, text, u"f/"));
}

std::u16string TIOParams::EXIF_MaxApertureValue2() const
{
    std::u16string r = ApexToText(kSqrt2, fEXIF_MaxApertureValue, u"f/");
    return r == u"f/0" ? u"" : r;
}

void TIOParams::setEXIF_MaxApertureValue2(std::u16string_view text)
{
    setEXIF_MaxApertureValue(TextToApex(kSqrt2, text, u"f/"));
}

std::u16string TIOParams::EXIF_XResolution2() const { return FractionText(fEXIF_XResolution); }
std::u16string TIOParams::EXIF_YResolution2() const { return FractionText(fEXIF_YResolution); }

void TIOParams::setEXIF_XResolution2(std::u16string_view text)
{
    setEXIF_XResolution(ParseFractionText(RemoveTextSuffix(text, u" INCH")));
}

void TIOParams::setEXIF_YResolution2(std::u16string_view text)
{
    setEXIF_YResolution(ParseFractionText(RemoveTextSuffix(text, u" INCH")));
}
