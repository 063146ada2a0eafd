// Updating photos: a request fixed at the click goes into the photos it names,
// through our EXIF block and through one resident exiftool beside the program,
// each photo replaced once; exiftool reads the result back.
#include "../lib/pipewatch.h"
#include "app/photoinfo.h"
#include "app/photoupdater.h"
#include "app/residenttool.h"
#include "metadata/imageio.h"
#include "photofixture.h"
#include "platform/filetimes.h"
#include "platform/numberformat.h"
#include "platform/privatefolder.h"

#include <QtTest>

#include <thread>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using photofixture::Text;
using Kind = TPhotoOutcome::Kind;

namespace {

// A stand-in for exiftool beside the program: a shell script that speaks the
// resident tool's protocol. For each command it runs action with $photo (the
// first absolute path), $out (the argument after "-o") and
// $n (the command's number), then answers "{ready$n}".
bool WriteTool(const photofixture::Workspace& ws, const QByteArray& action, const QByteArray& atStart = {})
{
    QFile tool(ws.appPath() + "exiftool");
    if (!tool.open(QIODevice::WriteOnly)) return false;
    tool.write("#!/bin/sh\n" + atStart +
               "\nphoto=; out=; next=\n"
               "while IFS= read -r line; do\n"
               "  arg=$line\n"
               "  case \"$arg\" in\n"
               "    -execute*) n=${arg#-execute}\n" +
               action +
               "\n      echo \"{ready$n}\"; photo=; out=; next= ;;\n"
               "    -o) next=out ;;\n"
               "    /*) if [ \"$next\" = out ]; then out=$arg; next=; elif [ -z \"$photo\" ]; then photo=$arg; fi ;;\n"
               "  esac\n"
               "done\n");
    tool.close();
    return tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A stand-in that writes its output as a plain copy of the photo, as the real
// tool does when it has nothing to change.
const QByteArray kCopyTool = "      cp \"$photo\" \"$out\"";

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
    for (const QJsonValue& item : v.toArray()) items << item.toVariant().toString();
    return items;
}

// The update folders of this user's runs that are still there.
QStringList UpdateFoldersLeft()
{
    const std::filesystem::path parent = platform::PrivateFolder::Parent();
    return QDir(QString::fromStdString(parent.string())).entryList({"vellimap-update-*"}, QDir::AllEntries | QDir::Hidden);
}

// Everything edited and ticked, with a place looked up for the position.
TUpdateRequest Request(const QStringList& photos)
{
    TUpdateRequest r;
    r.photos = photos;
    r.latitude = "48.8566";
    r.longitude = "-2.3522";
    r.notes = "  Evening walk  ";
    r.keywords = "river, night";
    r.place = "Pont Neuf";
    r.address = "Quai du Louvre";
    r.country = "France";
    r.placeForPosition = true;
    r.gpsEdited = r.notesEdited = r.keywordsEdited = true;
    r.preserveDates = false;
    return r;
}

// Runs the request with the program folder of ws.
TUpdateReport Run(const photofixture::Workspace& ws, const TUpdateRequest& request, int timeoutMs = 120000)
{
    TPhotoUpdater u;
    u.apppath = ws.appPath();
    u.toolTimeoutMs = timeoutMs;
    return u.Run(request);
}

QString Kinds(const TUpdateReport& report)
{
    QStringList kinds;
    for (const TPhotoOutcome& p : report.photos) kinds << QString::number(int(p.kind)) + ":" + p.reason;
    return kinds.join(" | ");
}

// What happens to the names in a folder while it is watched: how often a new
// file was renamed onto each name, and how often a file of that name was
// written in place.
class FolderWatch {
public:
    explicit FolderWatch(const QString& folder)
    {
        fFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fFd >= 0) inotify_add_watch(fFd, folder.toLocal8Bit().constData(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~FolderWatch()
    {
        if (fFd >= 0) ::close(fFd);
    }
    bool valid() const { return fFd >= 0; }
    // Reads the events so far.
    void read()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fFd, buffer, sizeof buffer);
            if (n <= 0) return;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                const QString name = e->len ? QString::fromLocal8Bit(e->name) : QString();
                if (e->mask & IN_MOVED_TO) ++renamedOnto[name];
                if (e->mask & IN_CLOSE_WRITE) ++writtenInPlace[name];
                at += sizeof(inotify_event) + e->len;
            }
        }
    }
    QHash<QString, int> renamedOnto, writtenInPlace;

private:
    int fFd = -1;
};

double Latitude(const QString& photo) { return photofixture::ReadTags(photo).value("Composite:GPSLatitude").toDouble(); }

} // namespace

class TestPhotoUpdater : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The runs' private folders go into a runtime folder of this program's
        // own, where no other program's runs come and go.
        QVERIFY(fRuntime.isValid());
        QFile(fRuntime.path()).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", fRuntime.path().toUtf8());
        QCOMPARE(QString::fromStdString(platform::PrivateFolder::Parent().string()), fRuntime.path());
    }
    void init() { platform::SetProcessNumberFormat({'.', ','}); }

    void everythingAskedGoesInThroughOneResidentTool();
    void withoutTheToolThePositionAndNotesGoInAndTheReportSaysWhatDidNot();
    void onlyWhatWasEditedGoesIntoPhotosOtherThanTheShownOne_data();
    void onlyWhatWasEditedGoesIntoPhotosOtherThanTheShownOne();
    void aPositionOnlyUpdateKeepsEveryPhotosOwnTexts();
    void aPlaceGoesOnlyWithThePositionItWasLookedUpFor();
    void toolArgumentsFollowTheRequest_data();
    void toolArgumentsFollowTheRequest();
    void argumentLinesKeepEveryCharacter();
    void keywordsRoundTripInAnyEncoding_data();
    void keywordsRoundTripInAnyEncoding();
    void keywordsInXmpAndIptcAgree();
    void valuesReachTheToolWholeWhateverTheirSize();
    void preservedFileDates();
    void requestsThatCannotStartTouchNoPhoto_data();
    void requestsThatCannotStartTouchNoPhoto();
    void noPositionIsSaidOnceAndTheRestGoesIn();
    void commaDecimalSeparatorFollowsTheLocale();
    void theShownPhotoChangedSinceItWasShownIsRefused();
    void aCancelStopsBeforeTheNextPhoto();
    void aToolThatHangsIsStoppedAndANewOneServesTheRest();
    void aCancelWhileTheToolWorksLeavesThatPhotoAsItWas();
    void aToolThatWritesWithoutEndKeepsMemoryBounded();
    void theToolsChildrenEndWithIt();
    void aFailingToolIsReportedTruthfullyAndTheListIsCut();
    void refusedPhotosAreListedWithTheReasonAndTheRestAreUpdated();
    void aSymbolicLinkStaysALinkAndItsTargetGetsEverything();
    void aStaleToolTemporaryBesideThePhotoDoesNotBlock();
    void theSameUpdateGivesTheSameBytes();
    void everyCorpusPhotoKeepsWhatWasNotAsked();

private:
    QTemporaryDir fRuntime;
};

void TestPhotoUpdater::everythingAskedGoesInThroughOneResidentTool()
{
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    const QStringList photos = {ws.copyPhoto("kodak_cx7530_gps_south.jpg"), ws.copyPhoto("canon_eos20d.jpg"),
                                ws.copyPhoto("nikon_d800_gps_MM.jpg")};
    TUpdateRequest r = Request(photos);
    r.place = QString::fromUtf8("Caf\u00e9 \"Le Zinc\", Paris");
    r.address = QString::fromUtf8("1 Rue de l'\u00c9glise\nApt. 4, 2nd floor");
    r.country = QString::fromUtf8("\u00cdsland");
    r.notes = QString::fromUtf8("He said \"hello\",\nthen left \u2013 \u00fcber");
    r.keywords = QString::fromUtf8("Z\u00fcrich \"old town\",\n river ,, K\u00f6ln ");

    FolderWatch watch(ws.photoDir());
    QVERIFY(watch.valid());
    const QStringList foldersBefore = UpdateFoldersLeft();
    QStringList progress;
    TPhotoUpdater u;
    u.apppath = ws.appPath();
    u.onProgress = [&](int i, int n, const QString& p) { progress << QString("%1/%2 %3").arg(i).arg(n).arg(QFileInfo(p).fileName()); };
    const TUpdateReport report = u.Run(r);
    QVERIFY2(report.AllUpdated(), qPrintable(Kinds(report)));
    QCOMPARE(report.Text(), QString("All Photos Updated"));
    QCOMPARE(progress, (QStringList{"0/3 kodak_cx7530_gps_south.jpg", "1/3 canon_eos20d.jpg", "2/3 nikon_d800_gps_MM.jpg"}));

    for (int i = 0; i < photos.size(); ++i) {
        const QJsonObject tags = photofixture::ReadTags(photos[i]);
        QCOMPARE(List(tags, "IPTC:Keywords"), (QStringList{QString::fromUtf8("Z\u00fcrich \"old town\""), "river",
                                                           QString::fromUtf8("K\u00f6ln")}));
        QCOMPARE(Text(tags, "IPTC:CodedCharacterSet"), QString("\x1b%G"));
        QCOMPARE(Text(tags, "XMP-iptcCore:Location"), r.place);
        QCOMPARE(Text(tags, "XMP-iptcCore:CreatorAddress"), r.address);
        QCOMPARE(Text(tags, "XMP-iptcCore:CreatorCountry"), r.country);
        QCOMPARE(Text(tags, "XMP-dc:Description"), r.notes);
        QCOMPARE(Text(tags, "ExifIFD:UserComment"), r.notes);
        QCOMPARE(Text(tags, "IFD0:ImageDescription"), r.notes);
        QCOMPARE(tags.value("Composite:GPSLatitude").toDouble(), 48.8566);
    }
    // Each photo was replaced by a new file once, and never written in place.
    watch.read();
    for (const QString& p : photos) {
        QCOMPARE(watch.renamedOnto.value(QFileInfo(p).fileName()), 1);
        QCOMPARE(watch.writtenInPlace.value(QFileInfo(p).fileName()), 0);
    }
    QCOMPARE(QDir(ws.photoDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 3);
    QCOMPARE(UpdateFoldersLeft(), foldersBefore);
}

void TestPhotoUpdater::withoutTheToolThePositionAndNotesGoInAndTheReportSaysWhatDidNot()
{
    photofixture::Workspace ws; // no tool beside the program
    const QStringList photos = {ws.copyPhoto("canon_eos20d.jpg"), ws.copyPhoto("kodak_cx7530_gps_south.jpg")};
    TUpdateRequest r = Request(photos);
    r.notes = QString::fromUtf8("Line one\nLine \"two\", caf\u00e9");
    const TUpdateReport report = Run(ws, r);
    QVERIFY(!report.AllUpdated());
    for (const TPhotoOutcome& p : report.photos) QCOMPARE(p.kind, Kind::ToolMissing);
    QVERIFY(!report.Text().contains("All Photos Updated"));
    QVERIFY2(report.Text().contains("exiftool does not lie beside the program, so the keywords and the place were not "
                                    "written into these photos (their position and notes were):\ncanon_eos20d.jpg\n"
                                    "kodak_cx7530_gps_south.jpg"),
             qPrintable(report.Text()));
    const QJsonObject tags = photofixture::ReadTags(photos[0]);
    QCOMPARE(tags.value("Composite:GPSLatitude").toDouble(), 48.8566);
    QCOMPARE(Text(tags, "ExifIFD:UserComment"), r.notes);
    QVERIFY(!tags.contains("XMP-iptcCore:Location"));
    QVERIFY(!tags.contains("IPTC:Keywords"));
    QCOMPARE(Text(tags, "IFD0:Model"), QString("Canon EOS 20D"));

    // Position and notes alone need no tool: that is a full update.
    TUpdateRequest plain = Request({photos[0]});
    plain.saveKeywords = false;
    plain.placeForPosition = false;
    QCOMPARE(Run(ws, plain).Text(), QString("All Photos Updated"));
}

void TestPhotoUpdater::onlyWhatWasEditedGoesIntoPhotosOtherThanTheShownOne_data()
{
    QTest::addColumn<bool>("gpsEdited");
    QTest::addColumn<bool>("notesEdited");
    QTest::addColumn<bool>("keywordsEdited");
    QTest::newRow("nothing edited") << false << false << false;
    QTest::newRow("position") << true << false << false;
    QTest::newRow("notes") << false << true << false;
    QTest::newRow("keywords") << false << false << true;
    QTest::newRow("all") << true << true << true;
}

void TestPhotoUpdater::onlyWhatWasEditedGoesIntoPhotosOtherThanTheShownOne()
{
    QFETCH(bool, gpsEdited);
    QFETCH(bool, notesEdited);
    QFETCH(bool, keywordsEdited);
    TUpdateRequest r = Request({"/p/shown.jpg", "/p/other.jpg"});
    r.shownPhoto = "/p/shown.jpg";
    r.gpsEdited = gpsEdited;
    r.notesEdited = notesEdited;
    r.keywordsEdited = keywordsEdited;
    // The shown photo gets whatever is ticked: its own values, or what was edited.
    QVERIFY(r.WritesGps("/p/shown.jpg") && r.WritesNotes("/p/shown.jpg") && r.WritesKeywords("/p/shown.jpg"));
    QCOMPARE(r.WritesGps("/p/other.jpg"), gpsEdited);
    QCOMPARE(r.WritesNotes("/p/other.jpg"), notesEdited);
    QCOMPARE(r.WritesKeywords("/p/other.jpg"), keywordsEdited);
    QCOMPARE(r.WritesPlace("/p/other.jpg"), gpsEdited);
    // An unticked box writes nothing anywhere, edited or not.
    r.saveGps = r.saveNotes = r.saveKeywords = false;
    for (const QString p : {"/p/shown.jpg", "/p/other.jpg"})
        QVERIFY(!r.WritesGps(p) && !r.WritesNotes(p) && !r.WritesKeywords(p) && !r.WritesPlace(p));
}

void TestPhotoUpdater::aPositionOnlyUpdateKeepsEveryPhotosOwnTexts()
{
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    const QStringList photos = {ws.copyPhoto("canon_eos600d_gps_west_iptc_xmp_MM.jpg"),
                                ws.copyPhoto("nokia_lumia800_gps_west_iptc_xmp.jpg"),
                                ws.copyPhoto("olympus_fe230_gps_west_iptc_xmp.jpg"), ws.copyPhoto("canon_eos20d.jpg")};
    const QStringList texts = {"-a", "-G1", "-n", "-IPTC:all", "-XMP:all", "-ImageDescription", "-UserComment",
                               "-XPComment", "-XPKeywords"};
    QList<QByteArray> before;
    for (const QString& p : photos) before << photofixture::RunExiftool(texts + QStringList{p}).replace(p.toUtf8(), "");

    TUpdateRequest r = Request(photos);
    r.shownPhoto = photos[0];
    r.notesEdited = r.keywordsEdited = false; // the panel still shows the first photo's texts
    r.placeForPosition = false;
    r.notes = "the first photo's notes";
    r.keywords = "America";
    const TUpdateReport report = Run(ws, r);
    QVERIFY2(report.Text().startsWith("All Photos Updated") || report.AllUpdated(), qPrintable(report.Text()));
    for (int i = 1; i < photos.size(); ++i) {
        QCOMPARE(Latitude(photos[i]), 48.8566);
        QCOMPARE(photofixture::RunExiftool(texts + QStringList{photos[i]}).replace(photos[i].toUtf8(), ""), before[i]);
    }
}

void TestPhotoUpdater::aPlaceGoesOnlyWithThePositionItWasLookedUpFor()
{
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    const QString photo = ws.copyPhoto("canon_eos20d.jpg");
    photofixture::RunExiftool({"-q", "-overwrite_original", "-XMP-iptcCore:Location=Old Spot",
                               "-XMP-iptcCore:CreatorCountry=Oldland", photo});

    // Notes only: the place tags stay.
    TUpdateRequest notesOnly = Request({photo});
    notesOnly.saveGps = notesOnly.saveKeywords = false;
    QVERIFY(Run(ws, notesOnly).AllUpdated());
    QJsonObject tags = photofixture::ReadTags(photo);
    QCOMPARE(Text(tags, "XMP-iptcCore:Location"), QString("Old Spot"));
    QCOMPARE(Text(tags, "XMP-iptcCore:CreatorCountry"), QString("Oldland"));
    QCOMPARE(Text(tags, "ExifIFD:UserComment"), QString("Evening walk"));

    // A typed position whose place was not looked up: the position goes in, no place.
    TUpdateRequest typed = Request({photo});
    typed.placeForPosition = false;
    typed.place = "Spot 37.74,-119.52";
    typed.latitude = "47.3769";
    typed.longitude = "8.5417";
    QVERIFY(Run(ws, typed).AllUpdated());
    tags = photofixture::ReadTags(photo);
    QCOMPARE(tags.value("Composite:GPSLatitude").toDouble(), 47.3769);
    QCOMPARE(Text(tags, "XMP-iptcCore:Location"), QString("Old Spot"));

    // Looked up for this position: it goes in with it.
    QVERIFY(Run(ws, Request({photo})).AllUpdated());
    QCOMPARE(Text(photofixture::ReadTags(photo), "XMP-iptcCore:Location"), QString("Pont Neuf"));
}

void TestPhotoUpdater::toolArgumentsFollowTheRequest_data()
{
    QTest::addColumn<bool>("notes");
    QTest::addColumn<QString>("keywords"); // empty: not ticked
    QTest::addColumn<bool>("latinIptc");
    QTest::addColumn<bool>("xmp");
    QTest::addColumn<QStringList>("middle");
    const QStringList place = {"-XMP-iptcCore:Location=P \"q\"", "-XMP-iptcCore:CreatorAddress=A\nB",
                               "-XMP-iptcCore:CreatorCountry="};
    const QStringList notes = {"-Description=n", "-UserComment=n"};
    const QStringList utf8 = {"-charset", "iptc=UTF8", "-IPTC:CodedCharacterSet=UTF8"};
    const QStringList k12 = {"-keywords=k1", "-keywords=k 2"};
    const QStringList xmp = {"-XMP-dc:Subject=", "-XMP-dc:Subject=k1", "-XMP-dc:Subject=k 2",
                             "-Photoshop:IPTCDigest=new"};
    QTest::newRow("both") << true << " k1,, k 2 \n" << false << false << (place + notes + utf8 + k12);
    QTest::newRow("notes only") << true << "" << false << false << (place + notes);
    QTest::newRow("keywords only") << false << "k1\nk 2" << false << false << (place + utf8 + k12);
    QTest::newRow("neither") << false << "" << false << false << place;
    QTest::newRow("no keyword left deletes them")
        << false << " , \n" << true << true
        << (place + QStringList{"-keywords=", "-XMP-dc:Subject=", "-Photoshop:IPTCDigest=new"});
    const QStringList rewrite = {"-tagsFromFile", "@", "-IPTC:all", "--IPTC:Keywords"};
    QTest::newRow("Latin IPTC texts are rewritten")
        << false << "k1,k 2" << true << false
        << (place + QStringList{"-charset", "iptc=Latin"} + rewrite + QStringList{"-IPTC:CodedCharacterSet=UTF8"} + k12);
    QTest::newRow("keywords kept in XMP too") << false << "k1,k 2" << false << true << (place + utf8 + k12 + xmp);
}

void TestPhotoUpdater::toolArgumentsFollowTheRequest()
{
    QFETCH(bool, notes);
    QFETCH(QString, keywords);
    QFETCH(bool, latinIptc);
    QFETCH(bool, xmp);
    QFETCH(QStringList, middle);
    TUpdateRequest r = Request({"/photos/a b.jpg"});
    r.saveNotes = notes;
    r.saveKeywords = !keywords.isEmpty();
    r.place = " P \"q\" ";
    r.address = "A\nB";
    r.country = "  ";
    r.notes = " n\n";
    r.keywords = keywords;
    TPhotoUpdater::ToolFacts facts;
    facts.latinIptc = latinIptc;
    facts.xmpSubject = facts.iptcDigest = xmp;
    const QStringList args = TPhotoUpdater::ToolArguments("/real/a b.jpg", "/private/out.jpg", r, "/photos/a b.jpg", facts);
    QCOMPARE(args.mid(0, 3), (QStringList{"-charset", "filename=UTF8", "/real/a b.jpg"}));
    QCOMPARE(args.mid(3, args.size() - 5), middle);
    QCOMPARE(args.mid(args.size() - 2), (QStringList{"-o", "/private/out.jpg"}));

    // Nothing for the tool to do: no arguments, and the tool is not asked.
    r.placeForPosition = false;
    r.saveNotes = r.saveKeywords = false;
    QVERIFY(TPhotoUpdater::ToolArguments("/real/a b.jpg", "/o.jpg", r, "/photos/a b.jpg", facts).isEmpty());
}

void TestPhotoUpdater::argumentLinesKeepEveryCharacter()
{
    // Each argument, and the line the tool reads, or "<=" and the content of the
    // file that carries a value no line can.
    const struct {
        QString argument;
        QByteArray line;
        QByteArray file;
    } cases[] = {
        {"-Description=plain $HOME @x \\ \"q\" #[CSTR]", "-Description=plain $HOME @x \\ \"q\" #[CSTR]", {}},
        {"-Description=trailing blanks  ", "-Description=trailing blanks  ", {}},
        {"/photos/a = b #1.jpg", "/photos/a = b #1.jpg", {}},
        {"-Description= leading blank", "-Description<=", " leading blank"},
        {"-Description=a\nb\r\nc\td", "-Description<=", "a\nb\r\nc\td"},
        {QString::fromUtf8("-Description=bell\x07 esc\x1b del\x7f \u00e9"),
         QByteArray("-Description=bell esc del \xc3\xa9"), {}},
    };
    QTemporaryDir folder;
    for (const auto& c : cases) {
        QByteArray lines;
        QStringList files;
        QVERIFY(TResidentTool::ArgumentLines({c.argument}, folder.path(), "v", lines, files));
        if (c.file.isEmpty()) {
            QCOMPARE(lines, c.line + "\n");
            QVERIFY(files.isEmpty());
        } else {
            QCOMPARE(files.size(), 1);
            QCOMPARE(lines, c.line + QDir::toNativeSeparators(files[0]).toUtf8() + "\n");
            QCOMPARE(photofixture::FileBytes(files[0]), c.file);
            QFile::remove(files[0]);
        }
    }
    // A file name no line can carry is refused, not cut.
    QByteArray lines;
    QStringList files;
    QVERIFY(!TResidentTool::ArgumentLines({"/photos/two\nlines.jpg"}, folder.path(), "v", lines, files));
}

void TestPhotoUpdater::keywordsRoundTripInAnyEncoding_data()
{
    QTest::addColumn<QStringList>("writtenBefore"); // how another program stored the photo's IPTC
    QTest::addColumn<QByteArray>("cityBytes");
    QTest::newRow("Latin, undeclared") << QStringList{"-charset", "iptc=Latin"} << QByteArray("Z\xfcrich");
    QTest::newRow("UTF-8, undeclared") << QStringList{"-charset", "iptc=UTF8"} << QByteArray("Z\xc3\xbcrich");
    QTest::newRow("UTF-8, declared") << QStringList{"-IPTC:CodedCharacterSet=UTF8"} << QByteArray("Z\xc3\xbcrich");
}

void TestPhotoUpdater::keywordsRoundTripInAnyEncoding()
{
    QFETCH(QStringList, writtenBefore);
    QFETCH(QByteArray, cityBytes);
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    const QString photo = ws.copyPhoto("canon_eos20d.jpg");
    const QStringList keywords = {QString::fromUtf8("K\u00f6ln"), "summer", QString::fromUtf8("\u00e9t\u00e9 \u20ac"),
                                  "2006"};
    QStringList args = QStringList{"-q", "-overwrite_original"} + writtenBefore +
                       QStringList{"-IPTC:City=Z\u00fcrich", QString::fromUtf8("-IPTC:Caption-Abstract=Caf\u00e9")};
    for (const QString& k : keywords) args << "-IPTC:Keywords=" + k;
    photofixture::RunExiftool(args << photo);

    // The panel shows what the photo holds; unchanged, it is written back into it.
    TImageIO io;
    io.ParamsFromFile(std::filesystem::path(photo.toStdString()), false);
    const TIEIPTCInfoList& iptc = io.Params().IPTC_Info();
    const int city = iptc.IndexOf(2, 90);
    QVERIFY(city >= 0);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(iptc.GetItemData(city)), iptc.GetItemLength(city)), cityBytes);
    TUpdateRequest r = Request({photo});
    r.shownPhoto = photo;
    r.saveGps = r.saveNotes = false;
    r.keywordsEdited = false;
    r.keywords = photoinfo::ReadPanelValues(io.Params()).keywords;
    QCOMPARE(r.keywords, keywords.join(", "));
    QVERIFY(Run(ws, r).AllUpdated());

    const QJsonObject after = photofixture::ReadTags(photo);
    QCOMPARE(List(after, "IPTC:Keywords"), keywords);
    QCOMPARE(Text(after, "IPTC:CodedCharacterSet"), QString("\x1b%G"));
    // The photo's other IPTC texts keep their letters under the new declaration.
    QCOMPARE(Text(after, "IPTC:City"), QString::fromUtf8("Z\u00fcrich"));
    QCOMPARE(Text(after, "IPTC:Caption-Abstract"), QString::fromUtf8("Caf\u00e9"));
}

void TestPhotoUpdater::keywordsInXmpAndIptcAgree()
{
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    // Keywords in IPTC, XMP dc:subject and the hierarchical list, with a current digest.
    const QString photo = ws.copyPhoto("canon_eos600d_gps_west_iptc_xmp_MM.jpg");
    const QJsonObject before = photofixture::ReadTags(photo);
    QVERIFY(before.contains("XMP-dc:Subject") && before.contains("Photoshop:IPTCDigest"));
    const QByteArray warningsBefore = photofixture::RunExiftool({"-a", "-validate", "-warning", photo});

    TUpdateRequest r = Request({photo});
    r.saveGps = r.saveNotes = false;
    r.keywords = "alpha, beta";
    QVERIFY(Run(ws, r).AllUpdated());
    const QJsonObject after = photofixture::ReadTags(photo);
    QCOMPARE(List(after, "IPTC:Keywords"), (QStringList{"alpha", "beta"}));
    QCOMPARE(List(after, "XMP-dc:Subject"), (QStringList{"alpha", "beta"}));
    QCOMPARE(after.value("XMP-lr:HierarchicalSubject"), before.value("XMP-lr:HierarchicalSubject"));
    QCOMPARE(photofixture::RunExiftool({"-a", "-validate", "-warning", photo}), warningsBefore);

    // A photo without XMP keywords or digest gains neither.
    const QString plain = ws.copyPhoto("canon_eos20d.jpg");
    QVERIFY(Run(ws, Request({plain})).AllUpdated());
    const QJsonObject tags = photofixture::ReadTags(plain);
    QVERIFY(!tags.contains("XMP-dc:Subject"));
    QVERIFY(!tags.contains("Photoshop:IPTCDigest"));
}

void TestPhotoUpdater::valuesReachTheToolWholeWhateverTheirSize()
{
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    const QString photo = ws.copyPhoto("nikon_d800_gps_MM.jpg");
    TUpdateRequest r = Request({photo});
    r.saveKeywords = false;
    // Characters an argument line or a shell would treat specially.
    r.place = "-all= $HOME @x \\ #[CSTR]\\n \"q\" = <x";
    r.notes = "first\r\n  indented $PATH\n\\t";
    // Longer than one command-line argument may be (128 KiB on Linux; the whole
    // command line of Windows is 32 K characters).
    QString address;
    for (int i = 0; address.size() < 300000; ++i) address += QStringLiteral("line %1, street \u00e4\n").arg(i);
    r.address = address.trimmed();
    r.country = QString(200000, QChar(u'\u00f6'));
    const TUpdateReport report = Run(ws, r);
    QVERIFY2(report.AllUpdated(), qPrintable(Kinds(report)));

    const QJsonObject tags = photofixture::ReadTags(photo);
    QCOMPARE(Text(tags, "XMP-iptcCore:Location"), r.place);
    QCOMPARE(Text(tags, "XMP-iptcCore:CreatorAddress"), r.address);
    QCOMPARE(Text(tags, "XMP-iptcCore:CreatorCountry"), r.country);
    QCOMPARE(Text(tags, "XMP-dc:Description"), r.notes);
    QCOMPARE(Text(tags, "ExifIFD:UserComment"), r.notes);
}

void TestPhotoUpdater::preservedFileDates()
{
    for (const bool preserve : {true, false}) {
        photofixture::Workspace ws;
        QVERIFY(ws.linkExiftool());
        const QString photo = ws.copyPhoto("canon_eos20d.jpg");
        const std::filesystem::path file(photo.toStdString());
        const platform::FileTime write{1262304000LL * 1000000000LL + 123456789}; // 2010-01-01, with nanoseconds
        const platform::FileTime access{1293840000LL * 1000000000LL + 987654321};
        platform::SetFileLastWriteTime(file, write);
        platform::SetFileLastAccessTime(file, access);

        TUpdateRequest r = Request({photo});
        r.preserveDates = preserve;
        QVERIFY(Run(ws, r).AllUpdated());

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

void TestPhotoUpdater::requestsThatCannotStartTouchNoPhoto_data()
{
    QTest::addColumn<QString>("latitude");
    QTest::addColumn<QString>("longitude");
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<QString>("message");
    QTest::newRow("nothing ticked") << "48" << "2" << false
                                    << "Tick at least one of the boxes under \"Saving Information\".";
    QTest::newRow("half a position") << "" << "2.35" << true
                                     << "The position is incomplete: enter both a latitude and a longitude.";
    QTest::newRow("words") << "north" << "2.35" << true << "'north' is not a valid floating point value";
    QTest::newRow("bad longitude") << "48.1" << "2,35" << true << "'2,35' is not a valid floating point value";
    QTest::newRow("latitude out of range") << "91" << "2.35" << true << "The latitude 91 is outside the range -90 to 90.";
    QTest::newRow("longitude out of range") << "48" << "-180.5" << true
                                            << "The longitude -180.5 is outside the range -180 to 180.";
    QTest::newRow("not a number") << "nan" << "2" << true << "";
}

void TestPhotoUpdater::requestsThatCannotStartTouchNoPhoto()
{
    QFETCH(QString, latitude);
    QFETCH(QString, longitude);
    QFETCH(bool, ticked);
    QFETCH(QString, message);
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    const QStringList photos = {ws.copyPhoto("canon_eos20d.jpg"), ws.copyPhoto("kodak_cx7530_gps_south.jpg")};
    QList<QByteArray> before;
    for (const QString& p : photos) before << photofixture::FileBytes(p);

    TUpdateRequest r = Request(photos);
    r.latitude = latitude;
    r.longitude = longitude;
    r.saveGps = r.saveNotes = r.saveKeywords = ticked;
    const QString problem = TPhotoUpdater::CheckRequest(r);
    QVERIFY(!problem.isEmpty());
    if (!message.isEmpty()) QCOMPARE(problem, message);
    const TUpdateReport report = Run(ws, r);
    QVERIFY(!report.AllUpdated());
    for (int i = 0; i < photos.size(); ++i) QVERIFY(photofixture::FileBytes(photos[i]) == before[i]);
    QVERIFY(TPhotoUpdater::CheckRequest(Request({})) == "Select the photos to update.");
}

void TestPhotoUpdater::noPositionIsSaidOnceAndTheRestGoesIn()
{
    photofixture::Workspace ws;
    const QStringList photos = {ws.copyPhoto("canon_eos20d.jpg"), ws.copyPhoto("olympus_pen_e-p3.jpg")};
    TUpdateRequest r = Request(photos);
    r.latitude = r.longitude = " ";
    r.saveKeywords = false;
    r.placeForPosition = false;
    QVERIFY(TPhotoUpdater::CheckRequest(r).isEmpty());
    const TUpdateReport report = Run(ws, r);
    QVERIFY(report.noPosition);
    QCOMPARE(report.Text().count("No position was written: the panel shows none."), 1);
    for (const QString& p : photos) {
        const QJsonObject tags = photofixture::ReadTags(p);
        QCOMPARE(Text(tags, "ExifIFD:UserComment"), QString("Evening walk"));
        QCOMPARE(tags.value("Composite:GPSLatitude"), photofixture::ReadTags(photofixture::CorpusFile(QFileInfo(p).fileName())).value("Composite:GPSLatitude"));
    }
}

void TestPhotoUpdater::commaDecimalSeparatorFollowsTheLocale()
{
    {
        platform::ScopedNumberFormat comma({',', '.'});
        QCOMPARE(TPhotoUpdater::ParseCoordinate("48,8566"), 48.8566);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, TPhotoUpdater::ParseCoordinate("48.8566"));
    }
    QCOMPARE(TPhotoUpdater::ParseCoordinate("48.8566"), 48.8566);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, TPhotoUpdater::ParseCoordinate("48,8566"));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, TPhotoUpdater::ParseCoordinate("1,048.5"));
}

void TestPhotoUpdater::theShownPhotoChangedSinceItWasShownIsRefused()
{
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    const QString shown = ws.copyPhoto("canon_eos600d_gps_west_iptc_xmp_MM.jpg");
    const QString other = ws.copyPhoto("canon_eos20d.jpg");
    TUpdateRequest r = Request({shown, other});
    r.shownPhoto = shown;
    r.shownIdentity = platform::IdentifyFile(shown.toStdString());
    QVERIFY(r.shownIdentity.valid);
    r.notesEdited = r.keywordsEdited = false; // the panel's texts are the shown photo's, now stale
    r.notes = "stale notes";
    r.keywords = "stale";

    // Another program changes the photo after it was shown.
    photofixture::RunExiftool({"-q", "-overwrite_original", "-XMP-dc:Description=outside", "-IPTC:Keywords=outside",
                               shown});
    const QByteArray changed = photofixture::FileBytes(shown);
    const TUpdateReport report = Run(ws, r);
    QCOMPARE(report.photos[0].kind, Kind::Refused);
    QCOMPARE(report.photos[0].reason, QString("changed by another program since it was shown"));
    QCOMPARE(report.photos[1].kind, Kind::Updated);
    QVERIFY(photofixture::FileBytes(shown) == changed);
    QVERIFY(report.Text().contains("canon_eos600d_gps_west_iptc_xmp_MM.jpg: changed by another program since it was shown"));
    QCOMPARE(Latitude(other), 48.8566);
}

void TestPhotoUpdater::aCancelStopsBeforeTheNextPhoto()
{
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    QStringList photos;
    for (int i = 0; i < 5; ++i) photos << ws.copyPhoto("canon_eos20d.jpg", QString("p%1.jpg").arg(i));
    const QByteArray original = photofixture::FileBytes(photos[4]);
    std::atomic<bool> cancel{false};
    TPhotoUpdater u;
    u.apppath = ws.appPath();
    u.onProgress = [&](int i, int, const QString&) {
        if (i == 2) cancel = true; // pressed as the second photo is done
    };
    const TUpdateReport report = u.Run(Request(photos), &cancel);
    QVERIFY(report.cancelled);
    QCOMPARE(report.photos.size(), size_t(5));
    QCOMPARE(report.photos[0].kind, Kind::Updated);
    QCOMPARE(report.photos[1].kind, Kind::Updated);
    for (int i = 2; i < 5; ++i) QCOMPARE(report.photos[i].kind, Kind::NotAttempted);
    QVERIFY(photofixture::FileBytes(photos[2]) == original);
    QCOMPARE(Latitude(photos[1]), 48.8566);
    QVERIFY(photofixture::FileBytes(photos[4]) == original);
    QVERIFY2(report.Text().startsWith("2 of 5 photos were updated.") &&
                 report.Text().contains("The update was cancelled; these photos were not attempted:\np2.jpg\np3.jpg\np4.jpg"),
             qPrintable(report.Text()));
}

void TestPhotoUpdater::aToolThatHangsIsStoppedAndANewOneServesTheRest()
{
    photofixture::Workspace ws;
    const QString starts = ws.path("starts");
    // Hangs on the photo named "hang.jpg", answers at once otherwise.
    QVERIFY(WriteTool(ws, "      case \"$photo\" in *hang.jpg) exec sleep 60 ;; esac\n" + kCopyTool,
                      "echo started >> '" + starts.toUtf8() + "'"));
    const QStringList photos = {ws.copyPhoto("canon_eos20d.jpg", "a.jpg"), ws.copyPhoto("canon_eos20d.jpg", "hang.jpg"),
                                ws.copyPhoto("canon_eos20d.jpg", "c.jpg"), ws.copyPhoto("canon_eos20d.jpg", "d.jpg")};
    // Time enough for a loaded machine to start the stand-in and answer.
    const TUpdateReport report = Run(ws, Request(photos), 4000);
    QCOMPARE(report.photos[0].kind, Kind::Updated);
    QCOMPARE(report.photos[1].kind, Kind::ToolFailed);
    QCOMPARE(report.photos[1].reason, QString("exiftool did not finish within 4 seconds and was stopped"));
    QCOMPARE(report.photos[2].kind, Kind::Updated);
    QCOMPARE(report.photos[3].kind, Kind::Updated);
    // Our part of the stopped photo went in; one tool served the photos before, another those after.
    for (const QString& p : photos) QCOMPARE(Latitude(p), 48.8566);
    QCOMPARE(photofixture::FileBytes(starts), QByteArray("started\nstarted\n"));
}

void TestPhotoUpdater::aCancelWhileTheToolWorksLeavesThatPhotoAsItWas()
{
    photofixture::Workspace ws;
    const QString working = ws.path("working");
    // Takes its time over "slow.jpg", and says when it has started on it.
    QVERIFY(WriteTool(ws, "      case \"$photo\" in *slow.jpg) : > '" + working.toUtf8() +
                              "'; exec sleep 600 ;; esac\n" + kCopyTool));
    const QStringList photos = {ws.copyPhoto("canon_eos20d.jpg", "a.jpg"), ws.copyPhoto("canon_eos20d.jpg", "slow.jpg"),
                                ws.copyPhoto("canon_eos20d.jpg", "c.jpg")};
    const QByteArray original = photofixture::FileBytes(photos[1]);
    std::atomic<bool> cancel{false};
    // The user presses Cancel while the tool works on the second photo.
    std::thread user([&] {
        while (!QFileInfo::exists(working)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cancel = true;
    });
    TPhotoUpdater u;
    u.apppath = ws.appPath();
    const TUpdateReport report = u.Run(Request(photos), &cancel);
    user.join();
    QVERIFY(report.cancelled);
    QCOMPARE(report.photos[0].kind, Kind::Updated);
    QCOMPARE(report.photos[1].kind, Kind::NotAttempted);
    QCOMPARE(report.photos[2].kind, Kind::NotAttempted);
    QVERIFY(photofixture::FileBytes(photos[1]) == original);
    QVERIFY(report.Text().contains("not attempted:\nslow.jpg\nc.jpg"));
}

void TestPhotoUpdater::aToolThatWritesWithoutEndKeepsMemoryBounded()
{
    photofixture::Workspace ws;
    QFile script(ws.appPath() + "exiftool");
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nexec yes 'a line of output that never ends'\n");
    script.close();
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::ExeOwner));

    TResidentTool tool(ws.appPath() + "exiftool");
    const qint64 before = PeakMemoryKb();
    const TResidentTool::Result r = tool.Execute({"photo.jpg"}, 1500);
    QCOMPARE(r.status, TResidentTool::Result::Status::TimedOut);
    QVERIFY2(r.outputSize > 20 * tool.maxOutput, qPrintable(QString::number(r.outputSize)));
    QVERIFY(r.output.size() <= tool.maxOutput);
    QVERIFY(r.output.size() > tool.maxOutput - 100);
    const qint64 grown = PeakMemoryKb() - before;
    QVERIFY2(grown < 64 * 1024, qPrintable(QString("peak memory grew by %1 KB").arg(grown)));
    QVERIFY(!tool.Running());
}

void TestPhotoUpdater::theToolsChildrenEndWithIt()
{
    photofixture::Workspace ws;
    const QString childFile = ws.path("child");
    // The child ignores the request to end; the tool itself waits for it.
    QVERIFY(WriteTool(ws, "      (trap '' TERM; exec sleep 300) &\n      echo $! > '" + childFile.toUtf8() + "'\n      wait\n"));
    const QString photo = ws.copyPhoto("canon_eos20d.jpg");
    const TUpdateReport report = Run(ws, Request({photo}), 3000);
    QCOMPARE(report.photos[0].kind, Kind::ToolFailed);
    const qint64 child = QString::fromUtf8(photofixture::FileBytes(childFile)).trimmed().toLongLong();
    QVERIFY(child > 0);
    QTRY_VERIFY_WITH_TIMEOUT(ProcessEnded(child), 10000);
}

void TestPhotoUpdater::aFailingToolIsReportedTruthfullyAndTheListIsCut()
{
    photofixture::Workspace ws;
    QVERIFY(WriteTool(ws, "      echo 'Warning: something minor'\n      echo 'Error: Not a valid JPG - photo' >&2"));
    QStringList photos;
    for (int i = 0; i < 32; ++i)
        photos << ws.copyPhoto("ricoh_gps_west_usercomment_MM.jpg", QString("p%1.jpg").arg(i, 2, 10, QChar('0')));
    const TUpdateReport report = Run(ws, Request(photos));
    for (const TPhotoOutcome& p : report.photos) {
        QCOMPARE(p.kind, Kind::ToolFailed);
        QCOMPARE(p.reason, QString("Error: Not a valid JPG - photo"));
    }
    const QStringList lines = report.Text().split('\n');
    QCOMPARE(lines[0], QString("0 of 32 photos were updated."));
    QCOMPARE(lines[2], QString("The position and notes went into these photos, but exiftool failed on them, so "
                               "their place, address, country and keywords were not written:"));
    QCOMPARE(lines[3], QString("p00.jpg: Error: Not a valid JPG - photo"));
    QCOMPARE(lines[3 + 29], QString("p29.jpg: Error: Not a valid JPG - photo"));
    QCOMPARE(lines[3 + 30], QString::fromUtf8("\u2026 and 2 more"));
    for (const QString& p : photos) QCOMPARE(Latitude(p), 48.8566);
}

// What the write refuses (no JPEG, a named pipe, EXIF data that cannot be read
// whole, a photo another program changed after the update read it, a read-only
// photo) is listed with the reason and left as it was; the others are updated.
void TestPhotoUpdater::refusedPhotosAreListedWithTheReasonAndTheRestAreUpdated()
{
    photofixture::Workspace ws;
    // The stand-in tool plays another program too: it appends to the photo it reads.
    QVERIFY(WriteTool(ws, "      case \"$photo\" in *kodak*) printf '!' >> \"$photo\" ;; esac\n" + kCopyTool));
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
    const QString readOnly = ws.copyPhoto("nikon_d800_gps_MM.jpg");
    QVERIFY(QFile(readOnly).setPermissions(QFile::ReadOwner | QFile::ReadGroup));
    const QString good = ws.copyPhoto("canon_eos20d.jpg");
    const QByteArray damagedBefore = photofixture::FileBytes(damaged);
    const QByteArray changedBefore = photofixture::FileBytes(changed);
    const QByteArray readOnlyBefore = photofixture::FileBytes(readOnly);

    const TUpdateReport report = Run(ws, Request({text, pipe, damaged, changed, readOnly, good}));
    QCOMPARE(report.photos[5].kind, Kind::Updated);
    for (int i = 0; i < 5; ++i) QCOMPARE(report.photos[i].kind, Kind::Refused);
    const QString said = report.Text();
    QVERIFY2(said.startsWith("1 of 6 photos were updated.\n\nThese photos were not updated:\n"
                             "notes.jpg: it is not a JPEG file this program can read\n"
                             "pipe.jpg: it is not a regular file\n"
                             "broken_ifd0_bad_directory_MM.jpg: its EXIF block is damaged and cannot be read whole: "
                             "IFD0 runs past the end of the block\n"
                             "kodak_cx7530_gps_south.jpg: "),
             qPrintable(said));
    QVERIFY2(said.contains("changed by another program") && said.contains("nikon_d800_gps_MM.jpg: "), qPrintable(said));
    QVERIFY(!said.contains("Success"));
    QCOMPARE(photofixture::FileBytes(text), QByteArray("not a photo"));
    QVERIFY(photofixture::FileBytes(damaged) == damagedBefore);
    QVERIFY(photofixture::FileBytes(changed) == changedBefore + "!");
    QVERIFY(photofixture::FileBytes(readOnly) == readOnlyBefore);
    QVERIFY(!watch.Opened());
    QCOMPARE(Latitude(good), 48.8566);
}

void TestPhotoUpdater::aSymbolicLinkStaysALinkAndItsTargetGetsEverything()
{
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    const QString target = ws.copyPhoto("canon_eos20d.jpg");
    const QString link = ws.path("link.jpg");
    QVERIFY(QFile::link(target, link));
    QVERIFY(Run(ws, Request({link})).AllUpdated());
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(QFileInfo(link).symLinkTarget(), target);
    const QJsonObject tags = photofixture::ReadTags(target);
    QCOMPARE(tags.value("Composite:GPSLatitude").toDouble(), 48.8566);
    QCOMPARE(Text(tags, "XMP-iptcCore:Location"), QString("Pont Neuf"));
    QCOMPARE(List(tags, "IPTC:Keywords"), (QStringList{"river", "night"}));
}

void TestPhotoUpdater::aStaleToolTemporaryBesideThePhotoDoesNotBlock()
{
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    const QString photo = ws.copyPhoto("canon_eos20d.jpg");
    // What a tool killed mid-write beside the photo would leave.
    QFile stale(photo + "_exiftool_tmp");
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("half a photo");
    stale.close();
    QVERIFY(Run(ws, Request({photo})).AllUpdated());
    QCOMPARE(Text(photofixture::ReadTags(photo), "XMP-iptcCore:Location"), QString("Pont Neuf"));
}

void TestPhotoUpdater::theSameUpdateGivesTheSameBytes()
{
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    for (const char* name : {"canon_eos600d_gps_west_iptc_xmp_MM.jpg", "nikon_d800_gps_MM.jpg"}) {
        const QString a = ws.copyPhoto(name, "a.jpg");
        const QString b = ws.copyPhoto(name, "b.jpg");
        QVERIFY(Run(ws, Request({a})).AllUpdated());
        QVERIFY(Run(ws, Request({b})).AllUpdated());
        QVERIFY2(photofixture::FileBytes(a) == photofixture::FileBytes(b), name);
        // Written again with the same values, the photo stays byte for byte.
        const QByteArray once = photofixture::FileBytes(a);
        QVERIFY(Run(ws, Request({a})).AllUpdated());
        QVERIFY2(photofixture::FileBytes(a) == once, name);
    }
}

// Over the whole corpus, through the real tool: what the update did not ask for
// reads the same in EXIF and MakerNotes, and no new warning appears; a photo the
// update refuses is left byte for byte. (A damaged directory that exiftool could
// not read may go, and its warnings with it.)
void TestPhotoUpdater::everyCorpusPhotoKeepsWhatWasNotAsked()
{
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    const QStringList names = QDir(QStringLiteral(VELLIMAP_CORPUS_DIR "/files")).entryList({"*.jpg"}, QDir::Files, QDir::Name);
    QVERIFY(names.size() > 10);
    QStringList photos;
    for (const QString& name : names) photos << ws.copyPhoto(name);
    // What the update writes: the GPS directory, and the notes in these tags.
    const QStringList notes = {"IFD0:ImageDescription", "ExifIFD:UserComment", "IFD0:XPComment"};
    const auto kept = [&](const QString& photo) {
        QStringList lines;
        const QByteArray out = photofixture::RunExiftool({"-a", "-G1", "-n", "-s", "-EXIF:all", "-MakerNotes:all", photo});
        for (const QByteArray& line : out.split('\n')) {
            // "[GROUP]   Tag   : value"
            const QString text = QString::fromUtf8(line);
            const QString group = text.section(']', 0, 0).mid(1);
            const QString tag = text.section(']', 1).trimmed().section(' ', 0, 0);
            // Where a block lies moves with the bytes before it; what it holds does not.
            const bool where = tag.endsWith("Offset") || tag.endsWith("Offsets") || tag.endsWith("Start");
            if (group != "GPS" && !notes.contains(group + ":" + tag) && !where) lines << text;
        }
        return lines;
    };
    const auto warnings = [](const QString& photo) {
        QStringList w = QString::fromUtf8(photofixture::RunExiftool({"-a", "-validate", "-warning", "-s3", photo})).split('\n');
        w.removeIf([](const QString& l) { return l.startsWith("Missing required") || l.contains("IPTCDigest") || l.isEmpty(); });
        w.removeFirst(); // the count of warnings
        return w;
    };
    QList<QStringList> before, warnBefore;
    QList<QByteArray> bytes;
    for (const QString& p : photos) {
        before << kept(p);
        warnBefore << warnings(p);
        bytes << photofixture::FileBytes(p);
    }
    const TUpdateReport report = Run(ws, Request(photos));
    for (int i = 0; i < photos.size(); ++i) {
        const TPhotoOutcome& o = report.photos[i];
        // Only a damaged photo may be refused, or refused by the tool (which then
        // names the damage); our part then went in.
        const bool damaged = names[i].startsWith("broken_");
        if (o.kind == Kind::Refused && damaged) {
            QVERIFY2(photofixture::FileBytes(photos[i]) == bytes[i], qPrintable(names[i]));
            continue;
        }
        QVERIFY2(o.kind == Kind::Updated || (damaged && o.kind == Kind::ToolFailed), qPrintable(names[i] + ": " + o.reason));
        // Every value read before reads the same (a new EXIF directory for the
        // notes comes with the tags it requires).
        const QStringList after = kept(photos[i]);
        for (const QString& line : before[i]) QVERIFY2(after.contains(line), qPrintable(names[i] + ": " + line));
        for (const QString& w : warnings(photos[i])) QVERIFY2(warnBefore[i].contains(w), qPrintable(names[i] + ": " + w));
        QCOMPARE(Latitude(photos[i]), 48.8566);
    }
}

QTEST_MAIN(TestPhotoUpdater)
#include "tst_photoupdater.moc"
