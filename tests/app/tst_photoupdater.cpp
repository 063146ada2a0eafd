// Updating photos: what the panel shows goes into the selected photos, through the
// EXIF injection and through exiftool beside the program, read back by exiftool.
#include "app/photoupdater.h"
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
    bool finishedWell() const
    {
        return messages.size() == 1 && messages[0].first == Kind::Info && messages[0].second == "All Photos Updated";
    }
};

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
    void preservedFileDates();
    void unusablePositionStopsBeforeAnyFileIsWritten_data();
    void unusablePositionStopsBeforeAnyFileIsWritten();
    void commaDecimalSeparatorFollowsTheLocale();
    void threePhotosMoveTheGaugeAndTheWindowRepaintsBetween();
    void clickNeedsATickedBoxAndASelection();
    void aToolThatHangsIsStoppedAndTheRunEnds();
    void runcmdoutput1ReportsAndCaptures();
    void aFileThatIsNotAJpegIsReported();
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
    panel.keywords = QString::fromUtf8("Z\u00fcrich \"old town\"");
    u.readPanel = [&] { return panel; };

    u.btnUpdatePhotoClick({photo});
    QVERIFY(r.finishedWell());

    const QJsonObject tags = photofixture::ReadTags(photo);
    QCOMPARE(Text(tags, "XMP-iptcCore:Location"), panel.place);
    QCOMPARE(Text(tags, "XMP-iptcCore:CreatorAddress"), panel.address);
    QCOMPARE(Text(tags, "XMP-iptcCore:CreatorCountry"), panel.country);
    QCOMPARE(Text(tags, "XMP-dc:Description"), panel.notes);
    QCOMPARE(Text(tags, "ExifIFD:UserComment"), panel.notes);
    QCOMPARE(Text(tags, "IPTC:Keywords"), panel.keywords);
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
    u.apppath = ws.appPath();
    Recorder r;
    r.attach(u);
    u.readPanel = [&] { return panel; };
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
    QTest::addColumn<bool>("keywords");
    QTest::addColumn<QStringList>("tail");
    const QStringList common = {"-overwrite_original", "-XMP-iptcCore:Location=P \"q\"",
                                "-XMP-iptcCore:CreatorAddress=A\nB", "-XMP-iptcCore:CreatorCountry="};
    QTest::newRow("both") << true << true
                          << (common + QStringList{"-Description=n", "-UserComment=n", "-keywords=k1, k2"});
    QTest::newRow("notes only") << true << false << (common + QStringList{"-Description=n", "-UserComment=n"});
    QTest::newRow("keywords only") << false << true << (common + QStringList{"-keywords=k1, k2"});
    QTest::newRow("neither") << false << false << common;
}

void TestPhotoUpdater::toolArgumentsFollowTheTicks()
{
    QFETCH(bool, notes);
    QFETCH(bool, keywords);
    QFETCH(QStringList, tail);
    TUpdateChoices p;
    p.saveNotes = notes;
    p.saveKeywords = keywords;
    p.place = " P \"q\" ";
    p.address = "A\nB";
    p.country = "  ";
    p.notes = " n\n";
    p.keywords = "k1, k2 ";
    const QStringList args = TPhotoUpdater::ToolArguments("/photos/a b.jpg", p);
    QCOMPARE(args.first(), QString("/photos/a b.jpg"));
    QCOMPARE(args.mid(1), tail);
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

    TPhotoUpdater u;
    u.apppath = ws.appPath();
    Recorder r;
    r.attach(u);
    TUpdateChoices panel = Panel();
    panel.latitude = latitude;
    panel.longitude = longitude;
    u.readPanel = [&] { return panel; };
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
    TPhotoUpdater u;
    u.apppath = ws.appPath();
    Recorder r;
    r.attach(u);
    u.readPanel = [] { return Panel(); };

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
    TPhotoUpdater u;
    u.apppath = ws.appPath();
    Recorder r;
    r.attach(u);
    TUpdateChoices panel = Panel();
    panel.saveGps = panel.saveNotes = panel.saveKeywords = false;
    u.readPanel = [&] { return panel; };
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
    QFile tool(ws.appPath() + "exiftool");
    QVERIFY(tool.open(QIODevice::WriteOnly));
    tool.write("#!/bin/sh\nexec sleep 60\n");
    tool.close();
    tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QStringList photos = {ws.copyPhoto("canon_eos20d.jpg"), ws.copyPhoto("kodak_cx7530_gps_south.jpg")};
    const QByteArray second = photofixture::FileBytes(photos[1]);

    TPhotoUpdater u;
    u.apppath = ws.appPath();
    u.toolTimeoutMs = 300;
    Recorder r;
    r.attach(u);
    u.readPanel = [] { return Panel(); };
    QElapsedTimer clock;
    clock.start();
    u.btnUpdatePhotoClick(photos);
    QVERIFY(clock.elapsed() < 30000);
    QVERIFY(u.lastRunTimedOut());
    QCOMPARE(r.messages.size(), 1);
    QCOMPARE(r.messages[0].first, Kind::Failure);
    QVERIFY(r.messages[0].second.contains("did not finish"));
    QVERIFY(photofixture::FileBytes(photos[1]) == second);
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

void TestPhotoUpdater::aFileThatIsNotAJpegIsReported()
{
    photofixture::Workspace ws;
    const QString good = ws.copyPhoto("canon_eos20d.jpg");
    const QString text = ws.photoDir() + "notes.jpg";
    QFile f(text);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("not a photo");
    f.close();

    TPhotoUpdater u;
    u.apppath = ws.appPath();
    Recorder r;
    r.attach(u);
    u.readPanel = [] { return Panel(); };
    u.btnUpdatePhotoClick({text, good});
    QCOMPARE(r.messages.size(), 1);
    QCOMPARE(r.messages[0].second, QString("These photos could not be updated:\nnotes.jpg"));
    QCOMPARE(photofixture::FileBytes(text), QByteArray("not a photo"));
    QCOMPARE(photofixture::ReadTags(good).value("Composite:GPSLatitude").toDouble(), 48.8566);
}

QTEST_MAIN(TestPhotoUpdater)
#include "tst_photoupdater.moc"
