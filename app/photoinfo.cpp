#include "app/photoinfo.h"

#include "metadata/ioparams.h"
#include "metadata/xmp.h"
#include "platform/codepage.h"
#include "platform/numbertext.h"

#include <QFileInfo>

#include <cmath>

namespace photoinfo {

namespace {
QString FromAnsi(const std::string& text) {
    return QString::fromStdU16String(platform::AnsiToWide(text));
}

// Reads characters [from, from+count) of text (1-based) as a decimal integer.
bool Field(const QString& text, int from, int count, int& value) {
    if (text.size() < from - 1 + count) return false;
    const QString part = text.mid(from - 1, count);
    for (QChar c : part)
        if (!c.isDigit()) return false;
    bool ok = false;
    value = part.toInt(&ok);
    return ok;
}
// A stored comment as a reader sees it. It ends at its first NUL: cameras fill
// the field with zeros, and what follows a NUL is padding or leftover bytes. A
// comment of binary bytes shows no control characters.
QString ShownText(QString text) {
    if (const qsizetype nul = text.indexOf(QChar(u'\0')); nul >= 0) text.truncate(nul);
    text.removeIf([](QChar c) {
        const char16_t u = c.unicode();
        return (u < 0x20 && u != u'\t' && u != u'\n' && u != u'\r') || (u >= 0x7F && u <= 0x9F);
    });
    qsizetype end = text.size();
    while (end > 0 && text[end - 1].isSpace()) --end;
    text.truncate(end);
    return text;
}
} // namespace

QString NotesText(const TIOParams& params) {
    const QString description = ShownText(FromAnsi(params.EXIF_ImageDescription()));
    if (!description.trimmed().isEmpty()) return description;
    return ShownText(QString::fromStdU16String(params.EXIF_UserComment()));
}

QString XmpValue(const TIOParams& params, const char* key) {
    try {
        return FromAnsi(ReadXmpText(params, key)).trimmed();
    } catch (const std::exception&) {
        return {};
    }
}

TPanelValues ReadPanelValues(const TIOParams& params) {
    TPanelValues v;
    v.notes = NotesText(params);
    v.keywords = FromAnsi(params.ReadIPTCField(2, 25));
    // Only a latitude and a longitude that the GPS directory holds make a
    // position; the display texts are never empty once any GPS directory exists.
    v.hasPosition = params.EXIF_HasGPSPosition() && std::isfinite(params.EXIF_GPSLatitude()) &&
                    std::isfinite(params.EXIF_GPSLongitude());
    if (!v.hasPosition) return v;
    v.lat = params.EXIF_GPSLatitude();
    v.lon = params.EXIF_GPSLongitude();
    const QString apostrophe = QStringLiteral("&#39;");
    v.xmpPlace = XmpValue(params, kXmpPlaceKey);
    v.xmpCountry = XmpValue(params, kXmpCountryKey);
    v.xmpAddress = XmpValue(params, kXmpAddressKey);
    v.xmpAddress.replace(apostrophe, QStringLiteral("'"));
    v.xmpCountry.replace(apostrophe, QStringLiteral("'"));
    v.xmpPlace.replace(apostrophe, QStringLiteral("'"));
    return v;
}

QString CoordinateText(double value) {
    return QString::fromStdString(platform::FloatToGeneralText(value, platform::NumberStyle::User));
}

QDateTime ExifMoment(const QString& thedate) {
    if (thedate.left(4).trimmed().isEmpty()) return {};
    int year, month, day, hour, minute, second;
    if (!Field(thedate, 1, 4, year) || !Field(thedate, 6, 2, month) || !Field(thedate, 9, 2, day) ||
        !Field(thedate, 12, 2, hour) || !Field(thedate, 15, 2, minute) || !Field(thedate, 18, 2, second))
        return {};
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    if (!date.isValid() || !time.isValid()) return {};
    return QDateTime(date, time);
}

QDateTime PhotoMoment(const QString& thedate, const QString& fname) {
    if (const QDateTime moment = ExifMoment(thedate); moment.isValid()) return moment;
    const QFileInfo file(fname);
    if (!fname.isEmpty() && file.exists()) return file.lastModified().toLocalTime();
    return QDateTime::currentDateTime();
}

QDateTime TakenOn(const TIOParams& params, const QString& fname) {
    // The moment the picture was taken; when the camera did not say, the moment
    // it was stored, then the last time a camera or a program wrote the file.
    for (const std::string* text :
         {&params.EXIF_DateTimeOriginal(), &params.EXIF_DateTimeDigitized(), &params.EXIF_DateTime()}) {
        if (const QDateTime moment = ExifMoment(FromAnsi(*text)); moment.isValid()) return moment;
    }
    return PhotoMoment(QString(), fname);
}

QString DateText(const QDateTime& moment, const QLocale& formats) {
    const QTime t = moment.time();
    int hour12 = t.hour() % 12;
    if (hour12 == 0) hour12 = 12;
    const QString designator = t.hour() < 12 ? formats.amText() : formats.pmText();
    return QStringLiteral("%1 %2:%3:%4 %5")
        .arg(formats.toString(moment.date(), QLocale::LongFormat))
        .arg(hour12, 2, 10, QLatin1Char('0'))
        .arg(t.minute(), 2, 10, QLatin1Char('0'))
        .arg(t.second(), 2, 10, QLatin1Char('0'))
        .arg(designator);
}

} // namespace photoinfo
