#pragma once
// What the information panel shows of a photo, taken from its metadata record,
// and the texts it shows them in. No widgets here: the window's updateinfo puts
// these values into its fields.
#include <QDateTime>
#include <QLocale>
#include <QString>

class TIOParams;

namespace photoinfo {

struct TPanelValues {
    QString notes;    // NotesText
    QString keywords; // every IPTC keyword
    bool hasPosition = false;
    double lat = 0; // signed decimal degrees
    double lon = 0;
    // From the photo's XMP; each blank when missing; "&#39;" already an apostrophe.
    QString xmpPlace;
    QString xmpAddress;
    QString xmpCountry;
};

TPanelValues ReadPanelValues(const TIOParams& params);

// The photo's notes as the panel shows them and the export writes them: the
// description, else the user comment. Each ends at its first NUL and loses its
// trailing blanks; control characters other than tabs and line breaks are left out.
QString NotesText(const TIOParams& params);

// One XMP value looked up in the record's dictionary "XMP" (nested search),
// trimmed; blank when the dictionary or the key is missing or the value is not a text.
QString XmpValue(const TIOParams& params, const char* key);

// A coordinate as the user reads it: up to 15 significant digits, the decimal
// separator of the user's number format, no thousands separators
// (platform/numbertext.h). TPhotoUpdater::ParseCoordinate reads it back.
QString CoordinateText(double value);

// The moment of an EXIF date text "yyyy:mm:dd hh:mm:ss"; invalid when the year
// is blank or the fields do not make a valid date and time (cameras write zeros
// for an unknown date).
QDateTime ExifMoment(const QString& thedate);

// The moment of an EXIF date text, or, when it has none, the file's last
// modification time, and the current time when the file does not exist.
QDateTime PhotoMoment(const QString& thedate, const QString& fname);

// When the photo was taken, as "Taken On" and the export's date column say:
// the first of DateTimeOriginal, DateTimeDigitized and IFD0's DateTime that is a
// date, else the file's modification time.
QDateTime TakenOn(const TIOParams& params, const QString& fname);

// The locale's long date, then the time on the 12-hour clock with the locale's
// morning or afternoon designator: "Thursday, July 4, 2019 03:09:30 PM".
QString DateText(const QDateTime& moment, const QLocale& formats);

} // namespace photoinfo
