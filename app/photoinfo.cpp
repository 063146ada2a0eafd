#include "app/photoinfo.h"

#include "geo/nominatim.h"
#include "metadata/ioparams.h"
#include "metadata/xmp.h"
#include "platform/codepage.h"
#include "platform/numberformat.h"
#include "platform/numbertext.h"
#include "platform/plaintext.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <optional>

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
// the field with zeros, and what follows a NUL is padding or leftover bytes.
// The rest is plain text with its lines, as any text from outside.
QString ShownText(QString text) {
    if (const qsizetype nul = text.indexOf(QChar(u'\0')); nul >= 0) text.truncate(nul);
    text = QString::fromStdU16String(platform::PlainLines(text.toStdU16String()));
    qsizetype end = text.size();
    while (end > 0 && text[end - 1].isSpace()) --end;
    text.truncate(end);
    return text;
}
// A keyword text in pieces, as a photo's keywords are stored from it.
QStringList KeywordPieces(const QString& text) {
    QStringList pieces;
    for (const std::string& piece : SplitKeywords(text.toStdString()))
        pieces << QString::fromStdString(piece);
    return pieces;
}

// A loaded keyword in the pieces the keyword field shows of it.
QStringList ShownPieces(const QString& keyword) {
    return KeywordPieces(FieldText(keyword));
}

// A keyword of more pieces than this (a valid one has 64 bytes at most) is
// not put together again from the field: the field's text is read in time
// that grows with its length, whatever a photo holds.
constexpr qsizetype kMaxKeywordPieces = 64;
} // namespace

QString FieldText(QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    for (QChar& c : text) {
        switch (c.unicode()) {
        case u'\r':
        case 0x2028: // line separator
        case 0x2029: // paragraph separator
        case 0xFDD0: // the text document's frame marks
        case 0xFDD1: c = u'\n'; break;
        case 0x00A0: c = u' '; break;
        default: break;
        }
    }
    return text;
}

QString ShownNotes(const QString& text) {
    return ShownText(text);
}

QStringList ParseKeywords(const QString& text, const QStringList& loaded) {
    // The field as it was filled holds the loaded list, whatever its keywords.
    if (text == FieldText(loaded.join(QStringLiteral(", ")))) return loaded;
    // Each loaded keyword as the field shows it: its pieces joined by a comma,
    // which no piece holds. A form names the loaded keywords that show so, in
    // the order they are matched: those stored as shown first.
    QHash<QString, QList<qsizetype>> byForm;
    QHash<QString, qsizetype> mostPieces; // by first piece
    for (const bool asShown : {true, false}) {
        for (qsizetype k = 0; k < loaded.size(); ++k) {
            const QStringList pieces = ShownPieces(loaded[k]);
            if (pieces.isEmpty() || pieces.size() > kMaxKeywordPieces) continue;
            if ((FieldText(loaded[k]) == pieces.join(QStringLiteral(", "))) != asShown) continue;
            byForm[pieces.join(QLatin1Char(','))] << k;
            qsizetype& most = mostPieces[pieces.first()];
            most = std::max(most, pieces.size());
        }
    }
    const QStringList pieces = KeywordPieces(text);
    QStringList keywords;
    for (qsizetype i = 0; i < pieces.size();) {
        // The forms of the runs of pieces from here, and the longest run that
        // shows a loaded keyword not matched yet.
        const qsizetype most = std::min(mostPieces.value(pieces[i]), pieces.size() - i);
        QStringList forms;
        for (qsizetype n = 0; n < most; ++n)
            forms << (n == 0 ? pieces[i] : forms.last() + QLatin1Char(',') + pieces[i + n]);
        qsizetype taken = 0;
        for (qsizetype n = most; n >= 1 && taken == 0; --n) {
            const auto same = byForm.find(forms[n - 1]);
            if (same == byForm.end() || same->isEmpty()) continue;
            keywords << loaded[same->takeFirst()];
            taken = n;
        }
        if (taken == 0) {
            keywords << pieces[i];
            taken = 1;
        }
        i += taken;
    }
    return keywords;
}

TKeywordEdits KeywordEdits(const QStringList& loaded, const QString& text) {
    const QStringList now = ParseKeywords(text, loaded);
    const QSet<QString> was(loaded.begin(), loaded.end()), is(now.begin(), now.end());
    TKeywordEdits edits;
    QSet<QString> listed;
    for (const QString& keyword : now)
        if (!was.contains(keyword) && !listed.contains(keyword)) {
            listed.insert(keyword);
            edits.added << keyword;
        }
    listed.clear();
    for (const QString& keyword : loaded)
        if (!is.contains(keyword) && !listed.contains(keyword) && !ShownPieces(keyword).isEmpty()) {
            listed.insert(keyword);
            edits.removed << keyword;
        }
    return edits;
}

QString NotesText(const TIOParams& params) {
    const QString description = ShownText(FromAnsi(params.EXIF_ImageDescription()));
    if (!description.trimmed().isEmpty()) return description;
    return ShownText(QString::fromStdU16String(params.EXIF_UserComment()));
}

QString XmpValue(const TIOParams& params, const char* key) {
    return FromAnsi(ReadXmpText(params, key)).trimmed();
}

TPanelValues ReadPanelValues(const TIOParams& params) {
    TPanelValues v;
    v.notes = NotesText(params);
    std::vector<std::string> keywords;
    params.ReadIPTCField(2, 25, keywords);
    for (const std::string& keyword : keywords)
        v.keywordList << FromAnsi(keyword);
    v.keywords = v.keywordList.join(QStringLiteral(", "));
    // Only a latitude and a longitude that the GPS directory holds make a
    // position; the display texts are never empty once any GPS directory exists.
    v.hasPosition = params.EXIF_HasGPSPosition() && std::isfinite(params.EXIF_GPSLatitude()) &&
                    std::isfinite(params.EXIF_GPSLongitude());
    if (!v.hasPosition) return v;
    v.lat = params.EXIF_GPSLatitude();
    v.lon = params.EXIF_GPSLongitude();
    const TPhotoPlace own = PhotoPlace(params);
    v.xmpPlace = own.place;
    v.xmpAddress = own.address;
    v.xmpCountry = own.country;
    return v;
}

TPhotoPlace PhotoPlace(const TIOParams& params) {
    // What the photo says is shown as plainly, and within the same bounds, as
    // what the service says.
    auto shown = [&params](const char* key, size_t maxChars) {
        const QString text = XmpValue(params, key).replace(QStringLiteral("&#39;"), QStringLiteral("'"));
        return QString::fromStdU16String(platform::PlainLine(text.toStdU16String(), maxChars, platform::CutMark::None));
    };
    return {shown(kXmpPlaceKey, geo::kMaxPlaceChars), shown(kXmpAddressKey, geo::kMaxAddressChars),
            shown(kXmpCountryKey, geo::kMaxCountryChars)};
}

QString CoordinateProblem(const QString& text, Axis axis) {
    const QString typed = text.trimmed();
    if (typed.isEmpty()) return {};
    const bool latitude = axis == Axis::Latitude;
    const QString name = latitude ? QStringLiteral("latitude") : QStringLiteral("longitude");
    const double limit = latitude ? 90.0 : 180.0;
    const auto inRange = [limit](double v) { return v >= -limit && v <= limit; }; // NaN is not
    const std::optional<double> value =
        platform::ReadFloat(typed.toStdU16String(), platform::NumberStyle::User);
    const QString shown = QString::fromStdU16String(platform::PlainLine(typed.toStdU16String(), 40));
    if (value) {
        if (inRange(*value)) return {};
        return QStringLiteral("The %1 %2 is outside the range -%3 to %3.").arg(name, shown).arg(limit);
    }
    // Written with the other decimal separator, by habit or pasted from elsewhere:
    // the user is shown the same number as the field wants it.
    const QChar mine = QLatin1Char(platform::ProcessNumberFormat().decimalSeparator);
    QString swapped = typed;
    swapped.replace(mine == u'.' ? QLatin1Char(',') : QLatin1Char('.'), mine);
    const std::optional<double> meant =
        platform::ReadFloat(swapped.toStdU16String(), platform::NumberStyle::User);
    if (meant && inRange(*meant))
        return QStringLiteral("The %1 \"%2\" cannot be read in your number format: write it as %3.")
            .arg(name, shown, CoordinateText(*meant));
    return QStringLiteral("The %1 \"%2\" is not a number: write it in decimal degrees, as %3.")
        .arg(name, shown, CoordinateText(latitude ? 48.8584 : -2.2945));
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
