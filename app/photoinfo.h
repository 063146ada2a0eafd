#pragma once
// What the information panel shows of a photo, taken from its metadata record,
// and the texts it shows them in. No widgets here: the window's updateinfo puts
// these values into its fields.
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>

class TIOParams;

namespace photoinfo {

struct TPanelValues {
    QString notes;           // NotesText
    QStringList keywordList; // every IPTC keyword, in the photo's order
    QString keywords;        // the same, as the keyword field shows them: joined with ", "
    bool hasPosition = false;
    double lat = 0; // signed decimal degrees
    double lon = 0;
    // From the photo's XMP; each blank when missing; "&#39;" already an
    // apostrophe; plain and bounded as a looked-up place is (platform::PlainLine,
    // geo::kMaxPlaceChars and its kin).
    QString xmpPlace;
    QString xmpAddress;
    QString xmpCountry;
};

TPanelValues ReadPanelValues(const TIOParams& params);

// The place, address and country the photo's XMP holds, as the panel shows
// them (TPanelValues' xmpPlace and its kin), whether or not it has a position.
struct TPhotoPlace {
    QString place, address, country;
};
TPhotoPlace PhotoPlace(const TIOParams& params);

// The photo's notes as the panel shows them and the export writes them: the
// description, else the user comment. Each ends at its first NUL and loses its
// trailing blanks; control characters other than tabs and line breaks are left out.
QString NotesText(const TIOParams& params);

// A text as a multi-line text field gives it back once it has been put in:
// carriage returns (alone or before a line feed) and line and paragraph
// separators as line feeds, no-break spaces as blanks. A photo's notes and
// keywords are compared with what the field holds in these terms, so that a
// value the field cannot hold as it is does not count as edited.
QString FieldText(QString text);

// Notes as the panel compares them: what a photo holding them would show
// (NotesText's rule: up to a NUL, no control characters, no trailing blanks).
// Notes typed that show the same as those loaded are no edit.
QString ShownNotes(const QString& text);

// The keywords the keyword field's text holds, read against the list the field
// was loaded with: split at commas and line breaks and trimmed, as a photo's
// keywords are stored, except that pieces which together make one loaded
// keyword as the field shows it ("Smith, John") stay that keyword, and a loaded
// keyword with blanks around it stays as it was stored. Each loaded keyword is
// matched once, so a keyword the photo holds twice may stand twice. The text
// the field was filled with gives the loaded list back, whatever it holds.
QStringList ParseKeywords(const QString& text, const QStringList& loaded);

// What the user changed in the keyword list: the keywords now in the field that
// were not loaded, and the loaded ones no longer there; each in its list's
// order, each once. A loaded keyword that the field cannot show (blank) is
// never taken for removed.
struct TKeywordEdits {
    QStringList added;
    QStringList removed;
    bool isEmpty() const { return added.isEmpty() && removed.isEmpty(); }
};
TKeywordEdits KeywordEdits(const QStringList& loaded, const QString& text);

// One XMP value looked up in the record's dictionary "XMP" (nested search),
// trimmed; blank when the dictionary or the key is missing or the value is not a text.
QString XmpValue(const TIOParams& params, const char* key);

// Which of the two coordinates a text is.
enum class Axis { Latitude, Longitude };

// Why a latitude or longitude as typed cannot be written, in one sentence that
// names the field and what it should be ("The latitude "40.5" cannot be read
// in your number format: write it as 40,5."); empty when it reads, in the
// user's number format, as a number within -90 to 90 (-180 to 180), and for a
// blank text, which is no coordinate at all.
QString CoordinateProblem(const QString& text, Axis axis);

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
