// Updating photos: what the panel shows goes into the selected photos, through the
// EXIF injection and through exiftool beside the program, read back by exiftool.
#include "../lib/pipewatch.h"
#include "app/photoinfo.h"
#include "app/photoupdater.h"
#include "metadata/imageio.h"
#include "photofixture.h"
#include "platform/filetimes.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QTimer>
#include <QtTest>

using photofixture::Text;
using Kind = TPhotoUpdater::MessageKind;

namespace {

// What the run showed the user.
struct Recorder {
    QStringList statuses;
    QList<int> progress;
    QList<int> maxima;
    QList<QPair<Kind, QString>> messages;
    bool timerStopped = false;

    void attach(TPhotoUpdater& u)
    {
        u.setStatus = [this](const QString& s) { statuses << s; };
        u.setGaugeProgress = [this](int p) { progress << p; };
        u.setGaugeMaximum = [this](int m) { maxima << m; };
        u.stopBarTimer = [this] { timerStopped = true; };
        u.showMessage = [this](Kind k, const QString& t) { messages.append({k, t}); };
    }
    // The updater runs with the program folder of ws and reads panel as it is then.
    void prepare(TPhotoUpdater& u, const photofixture::Workspace& ws, const TUpdateChoices& panel)
    {
        u.apppath = ws.appPath();
        attach(u);
        u.readPanel = [&panel] { return panel; };
    }
    bool finishedWell() const
    {
        return messages.size() == 1 && messages[0].first == Kind::Info && messages[0].second == "All Photos Updated";
    }
};

// A stand-in for exiftool beside the program: a shell script.
bool WriteTool(const photofixture::Workspace& ws, const QByteArray& script)
{
    QFile tool(ws.appPath() + "exiftool");
    if (!tool.open(QIODevice::WriteOnly)) return false;
    tool.write("#!/bin/sh\n" + script);
    tool.close();
    return tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// True when the process has ended (gone, or a zombie nobody has reaped yet).
bool ProcessEnded(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close >= 0 && line.mid(close + 2, 1) == "Z";
}

// The most memory the test program has held so far, in KB.
qint64 PeakMemoryKb()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

QStringList List(const QJsonObject& tags, const QString& key)
{
    const QJsonValue v = tags.value(key);
    if (!v.isArray()) return v.isUndefined() ? QStringList() : QStringList{v.toVariant().toString()};
    QStringList items;
    for (const QJsonValue& item : v.toArray())
        items << item.toVariant().toString();
    return items;
}

TUpdateChoices Panel()
{
    TUpdateChoices p;
    p.latitude = "48.8566";
    p.longitude = "-2.3522";
    p.notes = "  Evening walk  ";
    p.keywords = "river, night";
    p.place = "Pont Neuf";
    p.address = "Quai du Louvre";
    p.country = "France";
    p.preserveDates = false;
    return p;
}

} // namespace

class TestPhotoUpdater : public QObject {
    Q_OBJECT

private slots:
    void init() { QLocale::setDefault(QLocale::c()); }

    void gpsAndNotesAreWrittenWithoutTheTool();
    void theToolWritesPlaceAddressCountryNotesAndKeywords();
    void onlyKeywordsTicked();
    void toolArgumentsFollowTheTicks_data();
    void toolArgumentsFollowTheTicks();
    void keywordsRoundTripInAnyEncoding_data();
    void keywordsRoundTripInAnyEncoding();
    void valuesReachTheToolWholeWhateverTheirSize();
    void preservedFileDates();
    void unusablePositionStopsBeforeAnyFileIsWritten_data();
    void unusablePositionStopsBeforeAnyFileIsWritten();
    void commaDecimalSeparatorFollowsTheLocale();
    void threePhotosMoveTheGaugeAndTheWindowRepaintsBetween();
    void clickNeedsATickedBoxAndASelection();
    void aToolThatHangsIsStoppedAndTheRunEnds();
    void aToolThatWritesWithoutEndKeepsMemoryBounded();
    void theToolsChildrenEndWithIt();
    void aToolStoppedMidWriteLeavesNoTemporaryFile_data();
    void aToolStoppedMidWriteLeavesNoTemporaryFile();
    void aFailingToolIsReportedTruthfully();
    void runcmdoutput1ReportsAndCaptures();
    void refusedPhotosAreListedWithTheReasonAndLeftAlone();
};

void TestPhotoUpdater::gpsAndNotesAreWrittenWithoutTheTool()
{
    photofixture::Workspace ws;
    const QString photo = ws.copyPhoto("canon_eos20d.jpg");
    TPhotoUpdater u;
    u.apppath = ws.appPath(); // no tool there
    Recorder r;
    r.attach(u);
    TUpdateChoices panel = Panel();
    panel.notes = QString::fromUtf8("Line one\nLine \"two\", caf\u00e9");
    u.readPanel = [&] { return panel; };

    u.btnUpdatePhotoClick({photo});
    QVERIFY(r.finishedWell());

    const QJsonObject tags = photofixture::ReadTags(photo);
    QCOMPARE(tags.value("Composite:GPSLatitude").toDouble(), 48.8566);
    QVERIFY(qAbs(tags.value("Composite:GPSLongitude").toDouble() + 2.3522) < 1e-9);
    QCOMPARE(Text(tags, "ExifIFD:UserComment"), panel.notes);
    QCOMPARE(Text(tags, "IFD0:ImageDescription"), panel.notes);
    // Without the tool nothing else is written.
    QVERIFY(!tags.contains("XMP-iptcCore:Location"));
    QVERIFY(!tags.contains("IPTC:Keywords"));
    QCOMPARE(Text(tags, "IFD0:Model"), QString("Canon EOS 20D"));
}

void TestPhotoUpdater::theToolWritesPlaceAddressCountryNotesAndKeywords()
{
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    const QString photo = ws.copyPhoto("kodak_cx7530_gps_south.jpg");
    TPhotoUpdater u;
    u.apppath = ws.appPath();
    Recorder r;
    r.attach(u);

    TUpdateChoices panel = Panel();
    panel.place = QString::fromUtf8("Caf\u00e9 \"Le Zinc\", Paris");
    panel.address = QString::fromUtf8("1 Rue de l'\u00c9glise\nApt. 4, 2nd floor");
    panel.country = QString::fromUtf8("\u00cdsland");
    panel.notes = QString::fromUtf8("He said \"hello\",\nthen left \u2013 \u00fcber");
    panel.keywords = QString::fromUtf8("Z\u00fcrich \"old town\",\n river ,, K\u00f6ln ");
    u.readPanel = [&] { return panel; };

    u.btnUpdatePhotoClick({photo});
    QVERIFY(r.finishedWell());

    const QJsonObject tags = photofixture::ReadTags(photo);
    QCOMPARE(List(tags, "IPTC:Keywords"), (QStringList{QString::fromUtf8("Z\u00fcrich \"old town\""), "river",
                                                       QString::fromUtf8("K\u00f6ln")}));
    QCOMPARE(Text(tags, "IPTC:CodedCharacterSet"), QString("\x1b%G"));
    QCOMPARE(Text(tags, "XMP-iptcCore:Location"), panel.place);
    QCOMPARE(Text(tags, "XMP-iptcCore:CreatorAddress"), panel.address);
    QCOMPARE(Text(tags, "XMP-iptcCore:CreatorCountry"), panel.country);
    QCOMPARE(Text(tags, "XMP-dc:Description"), panel.notes);
    QCOMPARE(Text(tags, "ExifIFD:UserComment"), panel.notes);
    QCOMPARE(tags.value("Composite:GPSLatitude").toDouble(), 48.8566);
}

void TestPhotoUpdater::onlyKeywordsTicked()
{
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    const QString withTool = ws.copyPhoto("kodak_cx7530_gps_south.jpg");
    const QJsonObject before = photofixture::ReadTags(withTool);

    TUpdateChoices panel = Panel();
    panel.saveGps = false;
    panel.saveNotes = false;
    panel.keywords = "solo";
    // A place that would wipe the photo if it reached the tool as an option.
    panel.place = "-all=";

    TPhotoUpdater u;
    Recorder r;
    r.prepare(u, ws, panel);
    u.btnUpdatePhotoClick({withTool});
    QVERIFY(r.finishedWell());
    QVERIFY(!u.mArguments.join('\n').contains("-Description="));

    const QJsonObject after = photofixture::ReadTags(withTool);
    QCOMPARE(Text(after, "IPTC:Keywords"), QString("solo"));
    QCOMPARE(Text(after, "XMP-iptcCore:Location"), QString("-all="));
    for (const char* key : {"Composite:GPSLatitude", "Composite:GPSLongitude", "IFD0:Model", "ExifIFD:CreateDate"})
        QCOMPARE(after.value(key), before.value(key));
    QVERIFY(!after.contains("XMP-dc:Description"));

    // Without the tool the run still rewrites the EXIF block, and writes no keyword.
    photofixture::Workspace bare;
    const QString noTool = bare.copyPhoto("iptc_only_no_exif.jpg");
    const QByteArray original = photofixture::FileBytes(noTool);
    TPhotoUpdater v;
    v.apppath = bare.appPath();
    Recorder r2;
    r2.attach(v);
    v.readPanel = [&] { return panel; };
    v.btnUpdatePhotoClick({noTool});
    QVERIFY(r2.finishedWell());
    QVERIFY(photofixture::FileBytes(noTool) != original); // an EXIF block was added
    const QJsonObject tags = photofixture::ReadTags(noTool);
    QVERIFY(tags.contains("File:ExifByteOrder"));
    QCOMPARE(Text(tags, "IPTC:Keywords"), Text(photofixture::ReadTags(photofixture::CorpusFile("iptc_only_no_exif.jpg")),
                                                "IPTC:Keywords"));
}

void TestPhotoUpdater::toolArgumentsFollowTheTicks_data()
{
    QTest::addColumn<bool>("notes");
    QTest::addColumn<QString>("keywords"); // empty: not ticked
    QTest::addColumn<bool>("latinIptc");
    QTest::addColumn<QStringList>("tail");
    const QStringList common = {"-overwrite_original", "-XMP-iptcCore:Location=P \"q\"",
                                "-XMP-iptcCore:CreatorAddress=A\nB", "-XMP-iptcCore:CreatorCountry="};
    const QStringList notes = {"-Description=n", "-UserComment=n"};
    const QStringList utf8 = {"-charset", "iptc=UTF8", "-IPTC:CodedCharacterSet=UTF8"};
    const QStringList k12 = {"-keywords=k1", "-keywords=k 2"};
    QTest::newRow("both") << true << " k1,, k 2 \n" << false << (common + notes + utf8 + k12);
    QTest::newRow("notes only") << true << "" << false << (common + notes);
    QTest::newRow("keywords only") << false << "k1\nk 2" << false << (common + utf8 + k12);
    QTest::newRow("neither") << false << "" << false << common;
    QTest::newRow("no keyword left deletes them") << false << " , \n"
                                                  << true << (common + QStringList{"-keywords="});
    const QStringList rewrite = {"-tagsFromFile", "@", "-IPTC:all", "--IPTC:Keywords"};
    QTest::newRow("Latin IPTC texts are rewritten")
        << false << "k1,k 2" << true
        << (common + QStringList{"-charset", "iptc=Latin"} + rewrite +
            QStringList{"-IPTC:CodedCharacterSet=UTF8"} + k12);
    QTest::newRow("undeclared UTF-8 texts stay") << false << "k1,k 2" << false << (common + utf8 + k12);
}

void TestPhotoUpdater::toolArgumentsFollowTheTicks()
{
    QFETCH(bool, notes);
    QFETCH(QString, keywords);
    QFETCH(bool, latinIptc);
    QFETCH(QStringList, tail);
    TUpdateChoices p;
    p.saveNotes = notes;
    p.saveKeywords = !keywords.isEmpty();
    p.place = " P \"q\" ";
    p.address = "A\nB";
    p.country = "  ";
    p.notes = " n\n";
    p.keywords = keywords;
    const QStringList args = TPhotoUpdater::ToolArguments("/photos/a b.jpg", p, latinIptc);
    QCOMPARE(args.first(), QString("/photos/a b.jpg"));
    QCOMPARE(args.mid(1), tail);
}

void TestPhotoUpdater::keywordsRoundTripInAnyEncoding_data()
{
    QTest::addColumn<QStringList>("writtenBefore"); // how another program stored the photo's IPTC
    QTest::addColumn<QByteArray>("cityBytes");
    QTest::newRow("Latin, undeclared") << QStringList{"-charset", "iptc=Latin"} << QByteArray("Z\xfcrich");
    QTest::newRow("UTF-8, undeclared") << QStringList{"-charset", "iptc=UTF8"} << QByteArray("Z\xc3\xbcrich");
    QTest::newRow("UTF-8, declared") << QStringList{"-IPTC:CodedCharacterSet=UTF8"}
                                     << QByteArray("Z\xc3\xbcrich");
}

void TestPhotoUpdater::keywordsRoundTripInAnyEncoding()
{
    QFETCH(QStringList, writtenBefore);
    QFETCH(QByteArray, cityBytes);
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    const QString photo = ws.copyPhoto("canon_eos20d.jpg");
    const QStringList keywords = {QString::fromUtf8("K\u00f6ln"), "summer",
                                  QString::fromUtf8("\u00e9t\u00e9 \u20ac"), "2006"};
    QStringList args =
        QStringList{"-q", "-overwrite_original"} + writtenBefore +
        QStringList{"-IPTC:City=Z\u00fcrich", QString::fromUtf8("-IPTC:Caption-Abstract=Caf\u00e9")};
    for (const QString& k : keywords)
        args << "-IPTC:Keywords=" + k;
    photofixture::RunExiftool(args << photo);

    // The panel shows what the photo holds; unchanged, it is written back.
    TImageIO io;
    io.ParamsFromFile(std::filesystem::path(photo.toStdString()), false);
    const TIEIPTCInfoList& iptc = io.Params().IPTC_Info();
    const int city = iptc.IndexOf(2, 90);
    QVERIFY(city >= 0);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(iptc.GetItemData(city)), iptc.GetItemLength(city)),
             cityBytes);
    TUpdateChoices panel = Panel();
    panel.saveGps = panel.saveNotes = false;
    panel.keywords = photoinfo::ReadPanelValues(io.Params()).keywords;
    QCOMPARE(panel.keywords, keywords.join(", "));

    TPhotoUpdater u;
    Recorder r;
    r.prepare(u, ws, panel);
    u.btnUpdatePhotoClick({photo});
    QVERIFY(r.finishedWell());

    const QJsonObject after = photofixture::ReadTags(photo);
    QCOMPARE(List(after, "IPTC:Keywords"), keywords);
    QCOMPARE(Text(after, "IPTC:CodedCharacterSet"), QString("\x1b%G"));
    // The photo's other IPTC texts keep their letters under the new declaration.
    QCOMPARE(Text(after, "IPTC:City"), QString::fromUtf8("Z\u00fcrich"));
    QCOMPARE(Text(after, "IPTC:Caption-Abstract"), QString::fromUtf8("Caf\u00e9"));
}

void TestPhotoUpdater::valuesReachTheToolWholeWhateverTheirSize()
{
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    const QString photo = ws.copyPhoto("nikon_d800_gps_MM.jpg");
    TUpdateChoices panel = Panel();
    panel.saveGps = false;
    panel.saveKeywords = false;
    // Characters an argument file or a shell would treat specially.
    panel.place = "-all= $HOME @x \\ #[CSTR]\\n \"q\" = <x";
    panel.notes = "first\r\n  indented $PATH\n\\t";
    // Longer than one command-line argument may be (128 KiB on Linux; the whole
    // command line of Windows is 32 K characters).
    QString address;
    for (int i = 0; address.size() < 300000; ++i)
        address += QStringLiteral("line %1, street \u00e4\n").arg(i);
    panel.address = address.trimmed();
    panel.country = QString(200000, QChar(u'\u00f6'));

    TPhotoUpdater u;
    Recorder r;
    r.prepare(u, ws, panel);
    u.btnUpdatePhotoClick({photo});
    QVERIFY2(r.finishedWell(), qPrintable(r.messages.value(0).second));

    const QJsonObject tags = photofixture::ReadTags(photo);
    QCOMPARE(Text(tags, "XMP-iptcCore:Location"), panel.place);
    QCOMPARE(Text(tags, "XMP-iptcCore:CreatorAddress"), panel.address);
    QCOMPARE(Text(tags, "XMP-iptcCore:CreatorCountry"), panel.country);
    QCOMPARE(Text(tags, "XMP-dc:Description"), panel.notes);
    QCOMPARE(Text(tags, "ExifIFD:UserComment"), panel.notes);
    // Nothing of the run is left in the temporary folder.
    QVERIFY(!u.mArguments.isEmpty() && !QFileInfo::exists(u.mArguments.value(1)));
}

void TestPhotoUpdater::preservedFileDates()
{
    for (const bool preserve : {true, false}) {
        photofixture::Workspace ws;
        QVERIFY(ws.linkExiftool()); // both the injection and the tool rewrite the file
        const QString photo = ws.copyPhoto("canon_eos20d.jpg");
        const std::filesystem::path file(photo.toStdString());
        const platform::FileTime write{1262304000LL * 1000000000LL + 123456789}; // 2010-01-01, with nanoseconds
        const platform::FileTime access{1293840000LL * 1000000000LL + 987654321};
        platform::SetFileLastWriteTime(file, write);
        platform::SetFileLastAccessTime(file, access);

        TPhotoUpdater u;
        u.apppath = ws.appPath();
        Recorder r;
        r.attach(u);
        TUpdateChoices panel = Panel();
        panel.preserveDates = preserve;
        int reads = 0;
        u.readPanel = [&] {
            // The box is read when the run starts (the click reads the panel first);
            // a change while the photos are written is ignored.
            TUpdateChoices p = panel;
            if (++reads > 2) p.preserveDates = !preserve;
            return p;
        };
        u.btnUpdatePhotoClick({photo});
        QVERIFY(r.finishedWell());

        // Read before exiftool reads the photo, which touches its access time.
        const auto times = platform::GetFileTimes(file);
        if (preserve) {
            QCOMPARE(times.lastWrite.nanoseconds, write.nanoseconds);
            QCOMPARE(times.lastAccess.nanoseconds, access.nanoseconds);
        } else {
            QVERIFY(times.lastWrite.nanoseconds > write.nanoseconds + 1000000000LL * 86400 * 365);
        }
        QCOMPARE(Text(photofixture::ReadTags(photo), "XMP-iptcCore:Location"), QString("Pont Neuf"));
    }
}

void TestPhotoUpdater::unusablePositionStopsBeforeAnyFileIsWritten_data()
{
    QTest::addColumn<QString>("latitude");
    QTest::addColumn<QString>("longitude");
    QTest::addColumn<QString>("message");
    QTest::newRow("empty latitude") << "" << "2.35" << "'' is not a valid floating point value";
    QTest::newRow("words") << "north" << "2.35" << "'north' is not a valid floating point value";
    QTest::newRow("bad longitude") << "48.1" << "2,35" << "'2,35' is not a valid floating point value";
    QTest::newRow("latitude out of range") << "91" << "2.35" << "The latitude 91 is outside the range -90 to 90.";
    QTest::newRow("longitude out of range") << "48" << "-180.5"
                                            << "The longitude -180.5 is outside the range -180 to 180.";
    QTest::newRow("not a number") << "nan" << "2" << "";
}

void TestPhotoUpdater::unusablePositionStopsBeforeAnyFileIsWritten()
{
    QFETCH(QString, latitude);
    QFETCH(QString, longitude);
    QFETCH(QString, message);
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    const QStringList photos = {ws.copyPhoto("canon_eos20d.jpg"), ws.copyPhoto("kodak_cx7530_gps_south.jpg")};
    QList<QByteArray> before;
    for (const QString& p : photos) before << photofixture::FileBytes(p);

    TUpdateChoices panel = Panel();
    panel.latitude = latitude;
    panel.longitude = longitude;
    TPhotoUpdater u;
    Recorder r;
    r.prepare(u, ws, panel);
    u.btnUpdatePhotoClick(photos);

    QCOMPARE(r.messages.size(), 1);
    QCOMPARE(r.messages[0].first, Kind::Failure);
    if (!message.isEmpty()) QCOMPARE(r.messages[0].second, message);
    for (int i = 0; i < photos.size(); ++i) QVERIFY(photofixture::FileBytes(photos[i]) == before[i]);
}

void TestPhotoUpdater::commaDecimalSeparatorFollowsTheLocale()
{
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    QCOMPARE(TPhotoUpdater::ParseCoordinate("48,8566"), 48.8566);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, TPhotoUpdater::ParseCoordinate("48.8566"));
    QLocale::setDefault(QLocale::c());
    QCOMPARE(TPhotoUpdater::ParseCoordinate("48.8566"), 48.8566);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, TPhotoUpdater::ParseCoordinate("48,8566"));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, TPhotoUpdater::ParseCoordinate("1,048.5"));
}

void TestPhotoUpdater::threePhotosMoveTheGaugeAndTheWindowRepaintsBetween()
{
    photofixture::Workspace ws;
    const QStringList photos = {ws.copyPhoto("canon_eos20d.jpg"), ws.copyPhoto("kodak_cx7530_gps_south.jpg"),
                                ws.copyPhoto("nikon_d800_gps_MM.jpg")};
    const TUpdateChoices panel = Panel();
    TPhotoUpdater u;
    Recorder r;
    r.prepare(u, ws, panel);

    // A timer posted while the first photo is done must fire before the second is.
    bool fired = false;
    bool firedBeforeSecond = false;
    auto progress = u.setGaugeProgress;
    u.setGaugeProgress = [&](int p) {
        progress(p);
        if (p == 1) QTimer::singleShot(0, [&] { fired = true; });
        if (p == 2) firedBeforeSecond = fired;
    };
    u.btnUpdatePhotoClick(photos);

    QVERIFY(r.timerStopped);
    QCOMPARE(r.maxima, QList<int>{3});
    QCOMPARE(r.progress, (QList<int>{0, 1, 2, 3, 3}));
    QVERIFY(firedBeforeSecond);
    QVERIFY(r.finishedWell());
    QCOMPARE(r.statuses.first(), QString("Starting Updating Engine ..."));
    QCOMPARE(r.statuses[1], QString("Starting Date Changing Engine..."));
    QCOMPARE(r.statuses.last(), QString("Changing Dates for nikon_d800_gps_MM.jpg"));
    for (const QString& p : photos)
        QCOMPARE(photofixture::ReadTags(p).value("Composite:GPSLatitude").toDouble(), 48.8566);
}

void TestPhotoUpdater::clickNeedsATickedBoxAndASelection()
{
    photofixture::Workspace ws;
    const QString photo = ws.copyPhoto("canon_eos20d.jpg");
    const QByteArray before = photofixture::FileBytes(photo);
    TUpdateChoices panel = Panel();
    panel.saveGps = panel.saveNotes = panel.saveKeywords = false;
    TPhotoUpdater u;
    Recorder r;
    r.prepare(u, ws, panel);
    u.btnUpdatePhotoClick({photo});
    QVERIFY(r.statuses.isEmpty());
    QVERIFY(photofixture::FileBytes(photo) == before);

    panel.saveNotes = true;
    u.btnUpdatePhotoClick({});
    QCOMPARE(r.statuses, QStringList{"Starting Updating Engine ..."});
    QVERIFY(r.messages.isEmpty());
}

void TestPhotoUpdater::aToolThatHangsIsStoppedAndTheRunEnds()
{
    photofixture::Workspace ws;
    QVERIFY(WriteTool(ws, "exec sleep 60\n"));
    const QStringList photos = {ws.copyPhoto("canon_eos20d.jpg"), ws.copyPhoto("kodak_cx7530_gps_south.jpg")};
    const QByteArray second = photofixture::FileBytes(photos[1]);

    const TUpdateChoices panel = Panel();
    TPhotoUpdater u;
    u.toolTimeoutMs = 300;
    Recorder r;
    r.prepare(u, ws, panel);
    QElapsedTimer clock;
    clock.start();
    u.btnUpdatePhotoClick(photos);
    QVERIFY(clock.elapsed() < 30000);
    QVERIFY(u.lastRunTimedOut());
    QCOMPARE(r.messages.size(), 1);
    QCOMPARE(r.messages[0].first, Kind::Failure);
    QCOMPARE(
        r.messages[0].second,
        QString("exiftool did not finish canon_eos20d.jpg within 0 seconds and was stopped. The GPS position "
                "and the notes were written into it, but its place, address, country and keywords were not. "
                "The remaining photos were not updated."));
    QCOMPARE(photofixture::ReadTags(photos[0]).value("Composite:GPSLatitude").toDouble(), 48.8566);
    QVERIFY(photofixture::FileBytes(photos[1]) == second);
}

void TestPhotoUpdater::aToolThatWritesWithoutEndKeepsMemoryBounded()
{
    TPhotoUpdater u;
    Recorder r;
    r.attach(u);
    u.toolTimeoutMs = 1500;
    const qint64 before = PeakMemoryKb();
    const QString out = u.runcmdoutput1("/bin/sh", {"-c", "exec yes 'a line of output that never ends'"});
    QVERIFY(u.lastRunTimedOut());
    QVERIFY(r.messages.isEmpty());
    // The tool printed far more than is kept; the end of it is kept.
    QVERIFY2(u.lastOutputSize() > 20 * TPhotoUpdater::kMaxToolOutput,
             qPrintable(QString::number(u.lastOutputSize())));
    QVERIFY(out.size() <= TPhotoUpdater::kMaxToolOutput);
    QVERIFY(out.size() > TPhotoUpdater::kMaxToolOutput - 100);
    QVERIFY(out.endsWith("a line of output that never ends\n") ||
            out.endsWith("a line of output that never "));
    const qint64 grown = PeakMemoryKb() - before;
    QVERIFY2(grown < 64 * 1024, qPrintable(QString("peak memory grew by %1 KB").arg(grown)));
}

void TestPhotoUpdater::theToolsChildrenEndWithIt()
{
    photofixture::Workspace ws;
    const QString childFile = ws.path("child");
    // The child ignores the request to end; the tool itself waits for it.
    QVERIFY(
        WriteTool(ws, "(trap '' TERM; exec sleep 300) &\necho $! > '" + childFile.toUtf8() + "'\nwait\n"));
    const QString photo = ws.copyPhoto("canon_eos20d.jpg");
    const TUpdateChoices panel = Panel();
    TPhotoUpdater u;
    u.toolTimeoutMs = 3000; // time for a loaded machine to start the tool and its child
    Recorder r;
    r.prepare(u, ws, panel);
    u.btnUpdatePhotoClick({photo});
    QVERIFY(u.lastRunTimedOut());
    const qint64 child = QString::fromUtf8(photofixture::FileBytes(childFile)).trimmed().toLongLong();
    QVERIFY(child > 0);
    QTRY_VERIFY_WITH_TIMEOUT(ProcessEnded(child), 10000);
}

void TestPhotoUpdater::aToolStoppedMidWriteLeavesNoTemporaryFile_data()
{
    QTest::addColumn<bool>("leftoverBefore");
    QTest::newRow("its own copy is removed") << false;
    QTest::newRow("a copy from before the run stays") << true;
}

void TestPhotoUpdater::aToolStoppedMidWriteLeavesNoTemporaryFile()
{
    QFETCH(bool, leftoverBefore);
    photofixture::Workspace ws;
    // Like exiftool: the new photo goes to "<photo>_exiftool_tmp" beside it.
    const QString wrote = ws.path("wrote");
    QVERIFY(WriteTool(ws, "for a; do photo=$a; done\n"
                          "printf 'half a photo' > \"${photo}_exiftool_tmp\"\n"
                          ": > '" + wrote.toUtf8() + "'\nexec sleep 60\n"));
    const QString photo = ws.copyPhoto("canon_eos20d.jpg");
    const QString temporary = photo + "_exiftool_tmp";
    const QString other = ws.photoDir() + "other.jpg_exiftool_tmp";
    for (const QString& f : leftoverBefore ? QStringList{other, temporary} : QStringList{other}) {
        QFile file(f);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not ours");
    }

    const TUpdateChoices panel = Panel();
    TPhotoUpdater u;
    u.toolTimeoutMs = 2000;
    Recorder r;
    r.prepare(u, ws, panel);
    u.btnUpdatePhotoClick({photo});
    QVERIFY(u.lastRunTimedOut());
    QVERIFY(QFileInfo::exists(wrote)); // the tool had written its copy
    QCOMPARE(QFileInfo::exists(temporary), leftoverBefore);
    QCOMPARE(photofixture::FileBytes(other), QByteArray("not ours"));
    // The program's own write went in.
    QCOMPARE(photofixture::ReadTags(photo).value("Composite:GPSLatitude").toDouble(), 48.8566);
}

void TestPhotoUpdater::aFailingToolIsReportedTruthfully()
{
    photofixture::Workspace ws;
    QVERIFY(WriteTool(
        ws, "echo 'Warning: something minor'\necho 'Error: Not a valid JPG - photo' >&2\nexit 1\n"));
    const QStringList photos = {ws.copyPhoto("canon_eos20d.jpg"), ws.copyPhoto("nikon_d800_gps_MM.jpg")};
    TUpdateChoices panel = Panel();
    panel.saveNotes = false;
    TPhotoUpdater u;
    Recorder r;
    r.prepare(u, ws, panel);
    u.btnUpdatePhotoClick(photos);
    QCOMPARE(r.messages.size(), 1);
    QCOMPARE(r.messages[0].first, Kind::Info);
    QCOMPARE(r.messages[0].second,
             QString("The GPS position was written into these photos, but exiftool failed on "
                     "them, so their place, address, country and keywords were not:\n"
                     "canon_eos20d.jpg: Error: Not a valid JPG - photo\n"
                     "nikon_d800_gps_MM.jpg: Error: Not a valid JPG - photo"));
    for (const QString& p : photos)
        QCOMPARE(photofixture::ReadTags(p).value("Composite:GPSLatitude").toDouble(), 48.8566);

    // After a run over many photos the list is cut.
    QStringList many;
    for (int i = 0; i < 32; ++i)
        many << ws.copyPhoto("ricoh_gps_west_usercomment_MM.jpg", QString("p%1.jpg").arg(i, 2, 10, QChar('0')));
    r.messages.clear();
    u.btnUpdatePhotoClick(many);
    const QStringList lines = r.messages.value(0).second.split('\n');
    QCOMPARE(lines.size(), 1 + 30 + 1);
    QCOMPARE(lines[30], QString("p29.jpg: Error: Not a valid JPG - photo"));
    QCOMPARE(lines.last(), QString("... and 2 more"));
}

void TestPhotoUpdater::runcmdoutput1ReportsAndCaptures()
{
    TPhotoUpdater u;
    Recorder r;
    r.attach(u);
    u.runcmdoutput1(QString(), {});
    QCOMPARE(r.messages.value(0), qMakePair(Kind::ToolFailure, QString("Command Line empty.")));

    u.runcmdoutput1("/nonexistent/exiftool", {"-ver"});
    QCOMPARE(r.messages.value(1), qMakePair(Kind::ToolFailure, QString("File or command not found.")));
    QCOMPARE(u.lastExitCode(), std::nullopt);

    // Both output channels, and an argument with quotes and a line break arrives whole.
    const QString arg = "a \"b\"\n$HOME 'c'";
    const QString out = u.runcmdoutput1("/bin/sh", {"-c", "printf '%s|' \"$0\"; echo err >&2", arg});
    QCOMPARE(out, arg + "|err\n");
    QCOMPARE(u.mOutputs, out);
    QCOMPARE(u.lastExitCode(), std::optional<int>(0));
    QCOMPARE(r.messages.size(), 2);

    // An empty command runs the last one again.
    QCOMPARE(u.runcmdoutput1(QString(), {}), out);
}

// What the injection refuses (no JPEG, a named pipe, EXIF data that cannot be read
// whole, a photo another program changed after the update read it) is listed with
// the reason, left as it was and not handed to the tool; the other photos are updated.
void TestPhotoUpdater::refusedPhotosAreListedWithTheReasonAndLeftAlone()
{
    photofixture::Workspace ws;
    const QString log = ws.path("tool.log");
    // The stand-in tool notes the photo it is run on (its last argument).
    QVERIFY(WriteTool(ws, QStringLiteral("for a; do last=$a; done\nprintf '%s\\n' \"$last\" >> '%1'\n").arg(log).toUtf8()));
    const QString text = ws.photoDir() + "notes.jpg";
    QFile f(text);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("not a photo");
    f.close();
    const QString pipe = ws.photoDir() + "pipe.jpg";
    testutil::PipeWatch watch(pipe.toStdString());
    QVERIFY(watch.Made());
    const QString damaged = ws.copyPhoto("broken_ifd0_bad_directory_MM.jpg");
    const QString changed = ws.copyPhoto("kodak_cx7530_gps_south.jpg");
    const QString good = ws.copyPhoto("canon_eos20d.jpg");
    const QByteArray damagedBefore = photofixture::FileBytes(damaged);
    const QByteArray changedBefore = photofixture::FileBytes(changed);

    const TUpdateChoices panel = Panel();
    TPhotoUpdater u;
    Recorder r;
    r.prepare(u, ws, panel);
    // Another program adds to one photo after the update has read it.
    u.setStatus = [&](const QString& s) {
        r.statuses << s;
        if (s.endsWith("kodak_cx7530_gps_south.jpg")) {
            QFile other(changed);
            if (other.open(QIODevice::Append)) other.write("!");
        }
    };
    u.btnUpdatePhotoClick({text, pipe, damaged, changed, good});

    QCOMPARE(r.messages.size(), 1);
    QCOMPARE(r.messages[0].second,
             QString("These photos could not be updated:\n"
                     "notes.jpg: it is not a JPEG file this program can read\n"
                     "pipe.jpg: it is not a regular file\n"
                     "broken_ifd0_bad_directory_MM.jpg: its EXIF block is damaged and cannot be read whole: IFD0 "
                     "runs past the end of the block\n"
                     "kodak_cx7530_gps_south.jpg: it was changed by another program since it was read"));
    QCOMPARE(photofixture::FileBytes(text), QByteArray("not a photo"));
    QVERIFY(photofixture::FileBytes(damaged) == damagedBefore);
    QVERIFY(photofixture::FileBytes(changed) == changedBefore + "!");
    QVERIFY(!watch.Opened());
    QCOMPARE(photofixture::ReadTags(good).value("Composite:GPSLatitude").toDouble(), 48.8566);
    QFile ran(log);
    QVERIFY(ran.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(ran.readAll()), QFileInfo(good).absoluteFilePath() + "\n");
}

QTEST_MAIN(TestPhotoUpdater)
#include "tst_photoupdater.moc"
