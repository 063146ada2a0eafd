// "Export List": the CSV file of a list of corpus photos against one built from
// exiftool's reading of the same photos.
#include "app/csvexport.h"
#include "apptest.h"
#include "photofixture.h"
#include "platform/numberformat.h"

#include "../lib/throwcount.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

using photofixture::Text;

using namespace Qt::Literals::StringLiterals;

namespace {

// Reads a whole file as RFC 4180 says, as strictly as a spreadsheet's import:
// records end with CR LF, fields are separated by a bare comma, a field is either
// quoted (a doubled quote inside stands for one) or has no quote, CR or LF at
// all. Nothing when the text breaks a rule.
std::optional<QList<QStringList>> ReadCsv(const QString& text)
{
    QList<QStringList> rows;
    QStringList row;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        QString field;
        if (text[i] == '"') {
            for (++i;; ++i) {
                if (i >= n) return std::nullopt;
                if (text[i] == '"') {
                    if (i + 1 < n && text[i + 1] == '"') {
                        field += '"';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i];
            }
        } else {
            while (i < n && text[i] != ',' && text[i] != '\r') {
                if (text[i] == '"' || text[i] == '\n') return std::nullopt;
                field += text[i++];
            }
        }
        row << field;
        if (text.mid(i, 2) == "\r\n") {
            rows << row;
            row.clear();
            i += 2;
        } else if (i < n && text[i] == ',') {
            ++i;
        } else {
            return std::nullopt;
        }
    }
    if (!row.isEmpty()) return std::nullopt; // the last record lacks its CR LF
    return rows;
}

QString FakeDate(const QDateTime& takenOn)
{
    return "taken " + takenOn.toString(Qt::ISODate);
}

// When the photo was taken, by exiftool's reading: the first of the shutter
// time, the digitizing time and IFD0's date that is a real date, else the
// file's modification time.
QDateTime ExpectedTakenOn(const QJsonObject& t, const QString& path)
{
    for (const char* key : {"ExifIFD:DateTimeOriginal", "ExifIFD:CreateDate", "IFD0:ModifyDate"}) {
        const QDateTime moment = QDateTime::fromString(Text(t, key).left(19), "yyyy:MM:dd HH:mm:ss");
        if (moment.isValid()) return moment;
    }
    return QFileInfo(path).lastModified();
}

TCsvPlace FakeGeocode(const QString& lat, const QString& lng, const geo::CancelFlag& = {})
{
    return {"Place at " + lat + " " + lng, "Address\nline 2", "Country"};
}

// The line the export should write for one photo, from exiftool's values.
QStringList ExpectedRow(const QString& path)
{
    const QJsonObject t = photofixture::ReadTags(path);
    QStringList f;
    // A text a spreadsheet would take for a formula comes with an apostrophe.
    const auto text = [](const QString& t) {
        return !t.isEmpty() && QStringLiteral("=+-@\t\r").contains(t.front()) ? "'" + t : t;
    };
    f << text(QFileInfo(path).fileName());
    f << FakeDate(ExpectedTakenOn(t, path));
    QString lat = Text(t, "Composite:GPSLatitude");
    QString lng = Text(t, "Composite:GPSLongitude");
    if (lat.isEmpty()) lat = "0";
    if (lng.isEmpty()) lng = "0";
    const QString xplace = Text(t, "XMP-iptcCore:Location").trimmed();
    const QString xcountry = Text(t, "XMP-iptcCore:CreatorCountry").trimmed();
    const QString xaddress = Text(t, "XMP-iptcCore:CreatorAddress").trimmed();
    TCsvPlace place;
    if (lat == "0" && lng == "0") {
        lat.clear();
        lng.clear();
    } else if (!xaddress.isEmpty() && !xcountry.isEmpty()) {
        place = {xplace, xaddress, xcountry};
    } else {
        place = FakeGeocode(TCsvExporter::CoordinateText(lat.toDouble()), TCsvExporter::CoordinateText(lng.toDouble()));
    }
    f << lat << lng << lat + " " + lng << text(place.place) << text(place.address) << text(place.country);
    const QString description = Text(t, "IFD0:ImageDescription");
    f << text(description.trimmed().isEmpty() ? Text(t, "ExifIFD:UserComment") : description);
    f << text(Text(t, "IPTC:Keywords"));
    return f;
}

// A file already at the export's target, holding "old".
QString EarlierFile(const photofixture::Workspace& ws)
{
    const QString path = ws.path("old.csv");
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write("old") != 3) qWarning("cannot write %s", qPrintable(path));
    return path;
}

TCsvExporter Exporter()
{
    TCsvExporter e;
    e.getdate = FakeDate;
    e.dogeocode = FakeGeocode;
    return e;
}

struct Boxes {
    QStringList messages;
    int dialogs = 0;
    TCsvExportHooks hooks(const QString& answer)
    {
        TCsvExportHooks h;
        h.chooseFile = [this, answer](QWidget*, const QString& proposed) {
            ++dialogs;
            lastProposed = proposed;
            return answer;
        };
        h.showMessage = [this](QWidget*, const QString& t) { messages << t; };
        return h;
    }
    QString lastProposed;
};

// How an export run ended, and what it told on the way.
struct Ran {
    TCsvExportRun::Outcome outcome = TCsvExportRun::Outcome::Running;
    QString message;
    QList<int> progress;
};

// Runs an export to its end, the event loop running meanwhile.
Ran RunExport(const TCsvExporter& exporter, const QStringList& photos, const QString& fileName)
{
    TCsvExportRun run(exporter, photos, fileName);
    Ran ran;
    QObject::connect(&run, &TCsvExportRun::progress, [&](int index, int count) {
        QCOMPARE(count, photos.size());
        ran.progress << index;
    });
    QSignalSpy ended(&run, &TCsvExportRun::ended);
    run.start();
    if (!ended.wait(120000)) qWarning("the export did not end");
    ran.outcome = run.outcome();
    ran.message = run.message();
    return ran;
}

// A geocoder as slow as a service that does not answer: it waits for the
// export's cancel (or, at worst, a minute).
struct StuckGeocoder {
    std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
    TCsvPlace operator()(const QString&, const QString&, const geo::CancelFlag& cancel) const
    {
        ++*asked;
        for (int i = 0; i < 60000 && !geo::IsCancelled(cancel); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return {};
    }
};

} // namespace

class TestCsvExport : public QObject {
    Q_OBJECT

private slots:
    void init() { platform::SetProcessNumberFormat({'.', ','}); }
    void exportMatchesExiftoolLineByLine();
    void aSpreadsheetReadsTenFieldsAndNoFormula();
    void anOrdinaryPhotoIsExportedWithoutAnException();
    void aPositionIsGeocodedOncePerExport();
    void aGpsDirectoryWithoutAPositionExportsNone_data();
    void aGpsDirectoryWithoutAPositionExportsNone();
    void dcDoublesQuotes_data();
    void dcDoublesQuotes();
    void textCellsLoseControlCharactersBeforeTheFormulaGuard_data();
    void textCellsLoseControlCharactersBeforeTheFormulaGuard();
    void aDoubleQuoteInTheNotesIsDoubled();
    void emptyListCancelAndFailure();
    void coordinateText_data();
    void coordinateText();
    void commaLocaleCoordinates();
    void linesAreMadeOffTheCallersThreadAndProgressComesInOrder();
    void aCancelledOrDroppedExportWritesNothing_data();
    void aCancelledOrDroppedExportWritesNothing();
};

void TestCsvExport::exportMatchesExiftoolLineByLine()
{
    photofixture::Workspace ws;
    QStringList photos;
    for (const char* name :
         {"canon_eos600d_gps_west_iptc_xmp_MM.jpg", "gps_west_multiline_usercomment_MM.jpg",
          "nikon_d2h_gps_usercomment.jpg", "nikon_d2h_gps_south.jpg", "canon_eos20d.jpg", "iptc_only_no_exif.jpg",
          "samsung_sm_n920t_gps_west_xmp.jpg", "sony_xperia_e5823_unicode_usercomment.jpg",
          "nikon_d5300_iptc_xmp.jpg", "canon_sx60hs_iptc_xmp.jpg", "htc_desire_gps_MM.jpg"})
        photos << ws.copyPhoto(name);
    // XMP address and country without a place: the XMP values win, place blank.
    const QString xmpBoth = ws.copyPhoto("nikon_d800_gps_MM.jpg", "xmp_both.jpg");
    photofixture::RunExiftool({"-overwrite_original", "-XMP-iptcCore:CreatorAddress=Via Roma 1, \"Centro\"",
                               "-XMP-iptcCore:CreatorCountry=Italia", xmpBoth});
    // An XMP country alone: the geocoder's values.
    const QString xmpCountry = ws.copyPhoto("htc_desire_gps_MM.jpg", "xmp_country.jpg");
    photofixture::RunExiftool({"-overwrite_original", "-XMP-iptcCore:CreatorCountry=Norge", "-XMP-iptcCore:Location=X",
                               xmpCountry});
    photos << xmpBoth << xmpCountry;

    const QString out = ws.path("list.csv");
    Boxes boxes;
    QCOMPARE(ChooseExportFile(nullptr, photos, boxes.hooks(out)), out);
    QVERIFY(boxes.messages.isEmpty());
    QVERIFY(QRegularExpression("^Vellimap - \\d{14}\\.csv$").match(boxes.lastProposed).hasMatch());
    const Ran ran = RunExport(Exporter(), photos, out);
    QCOMPARE(ran.outcome, TCsvExportRun::Outcome::Saved);
    QCOMPARE(ran.message, out + " Saved");

    const QByteArray bytes = photofixture::FileBytes(out);
    const QByteArray header =
        "Filename, Date,  Latitude, Longitude, GPS Coordinates, Place, Address, Country, Notes, Keywords\r\n";
    QVERIFY(bytes.startsWith(header));
    const std::optional<QList<QStringList>> rows = ReadCsv(QString::fromUtf8(bytes));
    QVERIFY(rows);
    QCOMPARE(rows->size(), photos.size() + 1);
    QCOMPARE(rows->first().size(), 10);

    for (int i = 0; i < photos.size(); ++i) {
        const QStringList expected = ExpectedRow(photos[i]);
        const QStringList& got = rows->at(i + 1);
        QCOMPARE(got.size(), 10);
        for (int c = 0; c < 10; ++c) {
            const QString where = QFileInfo(photos[i]).fileName() + " field " + QString::number(c + 1);
            if ((c == 2 || c == 3) && !expected[c].isEmpty()) {
                // exiftool and the record sum degrees, minutes and seconds in other orders.
                QVERIFY2(qAbs(got[c].toDouble() - expected[c].toDouble()) < 1e-9, qPrintable(where + ": " + got[c]));
            } else if (c == 8) {
                // exiftool drops the blanks that pad a stored comment; the export keeps them.
                QVERIFY2(got[c].trimmed() == expected[c].trimmed(), qPrintable(where + ": " + got[c]));
            } else if (c == 4 || (c == 5 && got[c].startsWith("Place at "))) {
                QCOMPARE(got[c].split(' ').size(), expected[c].split(' ').size());
            } else {
                QVERIFY2(got[c] == expected[c], qPrintable(where + ": got [" + got[c] + "] expected [" + expected[c] + "]"));
            }
        }
    }
}

// A photo's row is made without a C++ exception: most photos hold no XMP
// place, and that is no error.
void TestCsvExport::anOrdinaryPhotoIsExportedWithoutAnException()
{
    if (!throwcount::Available()) QSKIP("exceptions cannot be counted on this system");
    TCsvExporter exporter;
    exporter.dogeocode = FakeGeocode;
    int made = 0;
    for (const QString& name : apptest::CorpusNames()) {
        if (name.startsWith(QLatin1String("broken_")) || name.startsWith(QLatin1String("odd_"))) continue;
        const throwcount::Since since;
        QVERIFY2(!exporter.RowFor(apptest::CorpusDir() + QLatin1Char('/') + name).isEmpty(), qPrintable(name));
        QVERIFY2(since.Count() == 0, qPrintable(name));
        ++made;
    }
    QVERIFY(made > 0);
}

void TestCsvExport::aSpreadsheetReadsTenFieldsAndNoFormula()
{
    photofixture::Workspace ws;
    // Keywords with commas inside one keyword and a line break; formula-looking
    // notes and keywords; a file name that starts like a formula; a position
    // south and west.
    const QString formulas = ws.copyPhoto("canon_eos600d_gps_west_iptc_xmp_MM.jpg", "=cmd.jpg");
    photofixture::RunExiftool({"-overwrite_original", "-IPTC:Keywords=-2+3", "-IPTC:Keywords=a, b",
                               "-IPTC:Keywords=two\nlines", "-EXIF:ImageDescription=@SUM(A1:A9)",
                               "-GPSLatitude=33.5", "-GPSLatitudeRef=S", "-GPSLongitude=70.25",
                               "-GPSLongitudeRef=W", formulas});
    const QString plain = ws.copyPhoto("nokia_lumia800_gps_west_iptc_xmp.jpg");
    TCsvExporter e = Exporter();
    e.dogeocode = [](const QString&, const QString&, const geo::CancelFlag&) {
        return TCsvPlace{"=HYPERLINK(\"http://x\",\"y\")", "+1 Main St\r\nSpringfield", "\tTab"};
    };

    const QString out = ws.path("sheet.csv");
    QCOMPARE(RunExport(e, {formulas, plain}, out).outcome, TCsvExportRun::Outcome::Saved);
    const std::optional<QList<QStringList>> rows = ReadCsv(QString::fromUtf8(photofixture::FileBytes(out)));
    QVERIFY(rows);
    QCOMPARE(rows->size(), 3);
    for (const QStringList& row : *rows) QCOMPARE(row.size(), 10);

    const QStringList& f = rows->at(1);
    QCOMPARE(f[0], QString("'=cmd.jpg"));
    QCOMPARE(f[2], QString("-33.5"));
    QCOMPARE(f[3], QString("-70.25"));
    QCOMPARE(f[4], QString("-33.5 -70.25"));
    QCOMPARE(f[5], QString("'=HYPERLINK(\"http://x\",\"y\")"));
    QCOMPARE(f[6], QString("'+1 Main St\r\nSpringfield"));
    QCOMPARE(f[7], QString("'\tTab"));
    QCOMPARE(f[8], QString("'@SUM(A1:A9)"));
    QCOMPARE(f[9], QString("'-2+3, a, b, two\nlines"));
    // The other photo's texts are plain.
    const QStringList& p = rows->at(2);
    QCOMPARE(p[9], QString("2012, dublin, ireland, june, lumia"));
    QVERIFY(p[2].toDouble() > 53 && p[3].toDouble() < -6);
}

void TestCsvExport::aPositionIsGeocodedOncePerExport()
{
    photofixture::Workspace ws;
    const QStringList photos = {ws.copyPhoto("nikon_d2h_gps_south.jpg", "a.jpg"),
                                ws.copyPhoto("htc_desire_gps_MM.jpg"),
                                ws.copyPhoto("nikon_d2h_gps_south.jpg", "b.jpg"), ws.copyPhoto("canon_eos20d.jpg")};
    TCsvExporter e = Exporter();
    QStringList asked;
    e.dogeocode = [&](const QString& lat, const QString& lng, const geo::CancelFlag&) {
        asked << lat + " " + lng;
        return FakeGeocode(lat, lng);
    };
    const QStringList lines = e.BuildLines(photos).value();
    QCOMPARE(asked.size(), 2); // the photo without a position asks nothing
    QCOMPARE(asked[0], QString("-0.3713 36.0564166666667"));
    // Both copies carry the one answer.
    QCOMPARE(lines[1].section(',', 5), lines[3].section(',', 5));
    QVERIFY(lines[3].contains("Place at -0.3713 36.0564166666667"));
    // A new export asks again.
    e.BuildLines(photos);
    QCOMPARE(asked.size(), 4);
}

void TestCsvExport::aGpsDirectoryWithoutAPositionExportsNone_data()
{
    QTest::addColumn<QStringList>("gps");
    QTest::newRow("coordinates without references") << QStringList{"-GPS:GPSLatitude=10", "-GPS:GPSLongitude=20"};
    QTest::newRow("a latitude only") << QStringList{"-GPS:GPSLatitude=10", "-GPS:GPSLatitudeRef=N"};
    QTest::newRow("a longitude only") << QStringList{"-GPS:GPSLongitude=20", "-GPS:GPSLongitudeRef=E"};
}

// As in the panel: a GPS directory without a latitude and a longitude with their
// references is no position, so its row has none and nothing is geocoded.
void TestCsvExport::aGpsDirectoryWithoutAPositionExportsNone()
{
    QFETCH(QStringList, gps);
    photofixture::Workspace ws;
    const QString photo = ws.copyPhoto("olympus_pen_e-p3.jpg");
    photofixture::RunExiftool(QStringList{"-overwrite_original"} + gps + QStringList{photo});
    TCsvExporter e = Exporter();
    int asked = 0;
    e.dogeocode = [&](const QString& lat, const QString& lng, const geo::CancelFlag&) {
        ++asked;
        return FakeGeocode(lat, lng);
    };
    const QString line = e.RowFor(photo);
    QCOMPARE(asked, 0);
    const auto rows = ReadCsv(line + "\r\n");
    QVERIFY2(rows && rows->size() == 1, qPrintable(line));
    const QStringList fields = rows->front();
    QCOMPARE(fields.mid(2, 6), (QStringList{"", "", " ", "", "", ""}));
}

void TestCsvExport::textCellsLoseControlCharactersBeforeTheFormulaGuard_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("cell");
    // A spreadsheet skips a leading NUL and runs the formula behind it.
    QTest::newRow("NUL before a formula") << QString(u"\0=1+1"_s) << "\"'=1+1\"";
    QTest::newRow("NULs and escapes inside") << QString(u"Ro\0ad\x1b[1m\x07"_s) << "\"Road\"";
    QTest::newRow("C1 controls") << QString(u"\u0085+cmd\u009b"_s) << "\"'+cmd\"";
    QTest::newRow("DEL") << QString(u"\x7f@SUM(A1)"_s) << "\"'@SUM(A1)\"";
    QTest::newRow("tab and line breaks stay") << QString(u"a\tb\r\nc\nd"_s) << "\"a\tb\r\nc\nd\"";
    QTest::newRow("what turns text around") << QString(u"photo_\u202Egpj.exe"_s) << "\"photo_gpj.exe\"";
    QTest::newRow("a leading tab is still guarded") << QString(u"\tTab"_s) << "\"'\tTab\"";
    QTest::newRow("only controls") << QString(u"\0\x01\x1f"_s) << "\"\"";
    QTest::newRow("letters beyond Latin-1") << QString(u"K\u00f6ln \u65e5\u672c"_s) << QString(u"\"K\u00f6ln \u65e5\u672c\""_s);
}

void TestCsvExport::textCellsLoseControlCharactersBeforeTheFormulaGuard()
{
    QFETCH(QString, text);
    QFETCH(QString, cell);
    QCOMPARE(TCsvExporter::TextCell(text), cell);
}

void TestCsvExport::dcDoublesQuotes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("quoted");
    QTest::newRow("empty") << "" << "\"\"";
    QTest::newRow("plain") << "abc" << "\"abc\"";
    QTest::newRow("quotes") << "say \"hi\"" << "\"say \"\"hi\"\"\"";
    QTest::newRow("only a quote") << "\"" << "\"\"\"\"";
    QTest::newRow("line break and comma") << "a,\r\nb" << "\"a,\r\nb\"";
}

void TestCsvExport::dcDoublesQuotes()
{
    QFETCH(QString, text);
    QFETCH(QString, quoted);
    QCOMPARE(TCsvExporter::dc(text), quoted);
}

void TestCsvExport::aDoubleQuoteInTheNotesIsDoubled()
{
    photofixture::Workspace ws;
    const QString photo = ws.copyPhoto("canon_eos20d.jpg");
    photofixture::RunExiftool({"-overwrite_original", "-EXIF:ImageDescription=The \"red\" door, at dusk", photo});
    const QString line = Exporter().RowFor(photo);
    QVERIFY2(line.endsWith(",\"The \"\"red\"\" door, at dusk\",\"\""), qPrintable(line));
    // No position: empty coordinates, a single blank between them, no place.
    QVERIFY2(line.contains(",\"\",\"\",\" \",\"\",\"\",\"\","), qPrintable(line));
}

void TestCsvExport::emptyListCancelAndFailure()
{
    photofixture::Workspace ws;
    {
        Boxes boxes;
        QCOMPARE(ChooseExportFile(nullptr, {}, boxes.hooks(ws.path("x.csv"))), QString());
        QCOMPARE(boxes.messages, QStringList{"There is nothing to export"});
        QCOMPARE(boxes.dialogs, 0);
    }
    const QStringList photos = {ws.copyPhoto("canon_eos20d.jpg")};
    {
        Boxes boxes; // cancelled dialog: nothing to write, nothing said
        QCOMPARE(ChooseExportFile(nullptr, photos, boxes.hooks(QString())), QString());
        QCOMPARE(boxes.dialogs, 1);
        QVERIFY(boxes.messages.isEmpty());
    }
    {
        // A line that cannot be made ends the export; an earlier file of that name stays.
        const QString out = EarlierFile(ws);
        TCsvExporter failing = Exporter();
        failing.getdate = [](const QDateTime&) -> QString { throw std::runtime_error("bad date"); };
        const Ran ran = RunExport(failing, photos, out);
        QCOMPARE(ran.outcome, TCsvExportRun::Outcome::Failed);
        QCOMPARE(ran.message, QString("bad date"));
        QCOMPARE(photofixture::FileBytes(out), QByteArray("old"));
    }
    {
        // A folder that does not exist.
        const Ran ran = RunExport(Exporter(), photos, ws.path("no/such/folder/x.csv"));
        QCOMPARE(ran.outcome, TCsvExportRun::Outcome::Failed);
        QVERIFY(ran.message.contains("no/such/folder/x.csv"));
    }
}

void TestCsvExport::coordinateText_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0.0 << "0";
    QTest::newRow("negative zero") << -0.0 << "0";
    QTest::newRow("whole") << 12.0 << "12";
    QTest::newRow("fraction") << -33.8688 << "-33.8688";
    QTest::newRow("fifteen digits") << 36.05641666666667 << "36.0564166666667";
    QTest::newRow("small") << 0.0001 << "0.0001";
    QTest::newRow("smallest fixed") << 0.00001 << "0.00001";
    QTest::newRow("scientific") << 0.000001234 << "1.234E-6";
}

void TestCsvExport::coordinateText()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(TCsvExporter::CoordinateText(value), text);
}

void TestCsvExport::commaLocaleCoordinates()
{
    platform::ScopedNumberFormat comma({',', '.'});
    QCOMPARE(TCsvExporter::CoordinateText(48.8566), QString("48,8566"));
    photofixture::Workspace ws;
    const QString line = Exporter().RowFor(ws.copyPhoto("nikon_d2h_gps_south.jpg"));
    QVERIFY2(line.contains("\"-0,3713\",\"36,0564166666667\""), qPrintable(line));
}

// The window's thread stays free: the photos are read and geocoded on the
// run's thread, and the window hears of each photo in list order.
void TestCsvExport::linesAreMadeOffTheCallersThreadAndProgressComesInOrder()
{
    photofixture::Workspace ws;
    const QStringList photos = {ws.copyPhoto("canon_eos20d.jpg"), ws.copyPhoto("nikon_d2h_gps_south.jpg"),
                                ws.copyPhoto("htc_desire_gps_MM.jpg")};
    TCsvExporter e = Exporter();
    QThread* const caller = QThread::currentThread();
    auto elsewhere = std::make_shared<std::atomic<int>>(0);
    e.getdate = [caller, elsewhere](const QDateTime& takenOn) {
        if (QThread::currentThread() != caller) ++*elsewhere;
        return FakeDate(takenOn);
    };
    e.dogeocode = [caller, elsewhere](const QString& lat, const QString& lng, const geo::CancelFlag&) {
        if (QThread::currentThread() != caller) ++*elsewhere;
        return FakeGeocode(lat, lng);
    };
    const QString out = ws.path("list.csv");
    const Ran ran = RunExport(e, photos, out);
    QCOMPARE(ran.outcome, TCsvExportRun::Outcome::Saved);
    QCOMPARE(ran.progress, (QList<int>{0, 1, 2}));
    QCOMPARE(elsewhere->load(), 5); // three dates, two positions
    const std::optional<QList<QStringList>> rows = ReadCsv(QString::fromUtf8(photofixture::FileBytes(out)));
    QVERIFY(rows);
    QCOMPARE(rows->size(), 4);
}

void TestCsvExport::aCancelledOrDroppedExportWritesNothing_data()
{
    QTest::addColumn<bool>("dropped");
    QTest::newRow("Cancel") << false;
    QTest::newRow("the run deleted, as when the window goes") << true;
}

// The second photo's lookup hangs; the export is stopped there. The lookup ends
// at once, no later photo is read, and no file is written: an earlier file of
// that name stays as it was.
void TestCsvExport::aCancelledOrDroppedExportWritesNothing()
{
    QFETCH(bool, dropped);
    photofixture::Workspace ws;
    const QStringList photos = {ws.copyPhoto("canon_eos20d.jpg"), ws.copyPhoto("nikon_d2h_gps_south.jpg"),
                                ws.copyPhoto("htc_desire_gps_MM.jpg")};
    const QString out = EarlierFile(ws);
    TCsvExporter e = Exporter();
    const StuckGeocoder stuck;
    e.dogeocode = stuck;
    auto dates = std::make_shared<std::atomic<int>>(0);
    e.getdate = [dates](const QDateTime& takenOn) {
        ++*dates;
        return FakeDate(takenOn);
    };

    auto run = std::make_unique<TCsvExportRun>(e, photos, out);
    QSignalSpy ended(run.get(), &TCsvExportRun::ended);
    run->start();
    QTRY_COMPARE_WITH_TIMEOUT(stuck.asked->load(), 1, 20000);
    if (dropped) {
        run.reset();
    } else {
        run->cancel();
        QVERIFY(ended.wait(60000));
        QCOMPARE(run->outcome(), TCsvExportRun::Outcome::Cancelled);
        QCOMPARE(run->message(), QString("Export cancelled"));
    }
    QCOMPARE(stuck.asked->load(), 1);
    QCOMPARE(dates->load(), 2); // the third photo was never read
    QCOMPARE(photofixture::FileBytes(out), QByteArray("old"));
    QCOMPARE(QDir(ws.path("")).entryList({"*.csv*", "*old*"}, QDir::Files), QStringList{"old.csv"});
}

QTEST_MAIN(TestCsvExport)
#include "tst_csvexport.moc"
