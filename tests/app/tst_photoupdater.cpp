// Updating photos: a request fixed at the click goes into the photos it names,
// through our EXIF block and through one resident exiftool beside the program,
// each photo replaced once; exiftool reads the result back.
#include "../lib/pipewatch.h"
#include "app/photoupdater.h"
#include "app/residenttool.h"
#include "metadata/imageio.h"
#include "photofixture.h"
#include "platform/codepage.h"
#include "platform/filetimes.h"
#include "platform/numberformat.h"
#include "platform/privatefolder.h"

#include <QtTest>

#include <functional>
#include <thread>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using photofixture::Text;
using Kind = TPhotoOutcome::Kind;

namespace {

// A stand-in for exiftool beside the program: a shell script that speaks the
// resident tool's protocol. For each command it runs action with $photo (the
// first absolute path), $out (the argument after "-o"), $n (the command's
// number) and $args (a file of the command's arguments, one a line), then
// answers "{ready$n}".
bool WriteTool(const photofixture::Workspace& ws, const QByteArray& action, const QByteArray& atStart = {})
{
    QFile tool(ws.appPath() + "exiftool");
    if (!tool.open(QIODevice::WriteOnly)) return false;
    tool.write("#!/bin/sh\n" + atStart +
               "\nphoto=; out=; next=; args='" + ws.path("command-args").toUtf8() + "'; : > \"$args\"\n"
               "while IFS= read -r line; do\n"
               "  arg=$line\n"
               "  case \"$arg\" in -execute*) ;; *) printf '%s\\n' \"$arg\" >> \"$args\" ;; esac\n"
               "  case \"$arg\" in\n"
               "    -execute*) n=${arg#-execute}\n" +
               action +
               "\n      echo \"{ready$n}\"; photo=; out=; next=; : > \"$args\" ;;\n"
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
// A stand-in that has the real tool do the command, and says what it says.
const QByteArray kRealTool = "      " + photofixture::SystemExiftool().toUtf8() + " -@ \"$args\" 2>&1";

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
    r.keywordsAdded = {"river", "night"};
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

// A stand-in tool that copies the photo, and notes in ws's "starts" each time
// it is started.
bool WriteCountingTool(const photofixture::Workspace& ws, const QByteArray& action = kCopyTool)
{
    return WriteTool(ws, action, "echo started >> '" + ws.path("starts").toUtf8() + "'");
}

// exiftool's reading of every tag of a photo, "Group:Tag" → value, less what
// a write always moves (the file system's view, what exiftool derives, where a
// block lies) and less the groups named.
QJsonObject KeptTags(const QString& photo, const QStringList& groupsLeftOut = {})
{
    QJsonObject tags = photofixture::ReadTags(photo);
    for (const QString& key : tags.keys()) {
        const QString group = key.section(':', 0, 0);
        const QString tag = key.section(':', 1);
        const bool derived = group == "System" || group == "File" || group == "Composite" || group == "ExifTool" ||
                             key == "SourceFile";
        const bool where = tag.endsWith("Offset") || tag.endsWith("Offsets") || tag.endsWith("Start");
        if (derived || where || groupsLeftOut.contains(group)) tags.remove(key);
    }
    return tags;
}

// The keys whose values differ between two readings (or are in one only).
QStringList Differences(const QJsonObject& a, const QJsonObject& b)
{
    QStringList keys = a.keys() + b.keys();
    keys.removeDuplicates();
    QStringList differ;
    for (const QString& k : keys)
        if (a.value(k) != b.value(k)) differ << k;
    return differ;
}

// The photo's EXIF and MakerNotes values as exiftool lists them, in sorted
// lines, with the thumbnail's bytes. Where a block lies within the EXIF block
// is left out, and so is the order in which exiftool meets the directories: a
// block that is written anew may lay them out anew.
QByteArray ExifListing(const QString& photo)
{
    QList<QByteArray> lines;
    const QByteArray all = photofixture::RunExiftool({"-a", "-G1", "-n", "-s", "-EXIF:all", "-MakerNotes:all", photo});
    for (const QByteArray& line : all.split('\n')) {
        const QByteArray tag = line.mid(line.indexOf(']') + 1).trimmed().split(' ').first();
        if (!tag.endsWith("Offset") && !tag.endsWith("Offsets")) lines << line;
    }
    std::sort(lines.begin(), lines.end());
    const QByteArray thumbnail = photofixture::RunExiftool({"-b", "-ThumbnailImage", photo});
    return lines.join('\n') + '\n' + QCryptographicHash::hash(thumbnail, QCryptographicHash::Sha256).toHex();
}

// The UserComment as stored (exiftool's reading drops its trailing blanks).
QString StoredUserComment(const QString& photo)
{
    TImageIO io;
    io.ParamsFromFile(std::filesystem::path(photo.toStdString()), false);
    QString comment = QString::fromStdU16String(io.Params().EXIF_UserComment());
    while (comment.endsWith(QChar(0))) comment.chop(1);
    return comment;
}

// The lines of one listing that the other lacks, each way, for a message.
QString LineDifferences(const QByteArray& before, const QByteArray& after)
{
    const QList<QByteArray> a = before.split('\n'), b = after.split('\n');
    QStringList said;
    for (const QByteArray& line : a)
        if (!b.contains(line)) said << "- " + QString::fromUtf8(line);
    for (const QByteArray& line : b)
        if (!a.contains(line)) said << "+ " + QString::fromUtf8(line);
    return said.join('\n');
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

// A JPEG file cut at its markers: the segments before the first start of scan,
// each whole (marker, length field, payload), and the image from there on.
struct JpegParts {
    QList<QByteArray> segments; // the first is the start of image
    QByteArray image;

    explicit JpegParts(const QByteArray& file)
    {
        if (!file.startsWith("\xFF\xD8")) {
            image = file;
            return;
        }
        segments << file.left(2);
        qsizetype at = 2;
        while (at + 4 <= file.size() && uchar(file[at]) == 0xFF && uchar(file[at + 1]) != 0xDA) {
            const qsizetype length = (uchar(file[at + 2]) << 8) | uchar(file[at + 3]);
            segments << file.mid(at, 2 + length);
            at += 2 + length;
        }
        image = file.mid(at);
    }
    QByteArray Joined() const { return segments.join() + image; }
    // The index of the first segment of marker m whose payload starts with id; -1 when none does.
    qsizetype Find(uchar m, const QByteArray& id) const
    {
        for (qsizetype i = 0; i < segments.size(); ++i)
            if (segments[i].size() >= 4 && uchar(segments[i][1]) == m && segments[i].mid(4).startsWith(id))
                return i;
        return -1;
    }
    // The EXIF segments, in order.
    QList<QByteArray> Exif() const
    {
        QList<QByteArray> exif;
        for (const QByteArray& s : segments)
            if (uchar(s[1]) == 0xE1 && s.mid(4).startsWith(QByteArray("Exif\0", 5))) exif << s;
        return exif;
    }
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
    void withoutTheToolTheReportSaysWhatWentInAndWhatDidNot_data();
    void withoutTheToolTheReportSaysWhatWentInAndWhatDidNot();
    void onlyWhatIsTickedAndEditedIsWrittenIntoEveryPhoto_data();
    void onlyWhatIsTickedAndEditedIsWrittenIntoEveryPhoto();
    void nothingEditedTouchesNoFile();
    void aPositionOnlyUpdateKeepsEveryPhotosOwnTexts();
    void keywordEditsKeepEachPhotosOwnKeywords();
    void aKeywordsUpdateLeavesTheExifBlockAsItWas();
    void notesGoInAsTyped();
    void toolWarningsAreToldAndNoFullUpdateIsClaimed();
    void aPlaceAlwaysBelongsToItsPosition_data();
    void aPlaceAlwaysBelongsToItsPosition();
    void whatTheToolDidNotWriteIsNotClaimed_data();
    void whatTheToolDidNotWriteIsNotClaimed();
    void toolArgumentsFollowTheRequest_data();
    void toolArgumentsFollowTheRequest();
    void argumentLinesKeepEveryCharacter();
    void keywordsRoundTripInAnyEncoding_data();
    void keywordsRoundTripInAnyEncoding();
    void aSplitLatinIptcBlockKeepsItsTexts();
    void keywordsInXmpAndIptcAgree();
    void valuesReachTheToolWholeWhateverTheirSize();
    void preservedFileDates();
    void requestsThatCannotStartTouchNoPhoto_data();
    void requestsThatCannotStartTouchNoPhoto();
    void whatFitsIsNotRefused();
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
    void aToolThatDamagesThePhotoIsRefusedAndThePhotoStaysAsItWas();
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
    const QStringList photos = {ws.copyPhoto("nikon_d2h_gps_south.jpg"), ws.copyPhoto("canon_eos20d.jpg"),
                                ws.copyPhoto("nikon_d800_gps_MM.jpg")};
    TUpdateRequest r = Request(photos);
    r.place = QString::fromUtf8("Caf\u00e9 \"Le Zinc\", Paris");
    r.address = QString::fromUtf8("1 Rue de l'\u00c9glise\nApt. 4, 2nd floor");
    r.country = QString::fromUtf8("\u00cdsland");
    r.notes = QString::fromUtf8("He said \"hello\",\nthen left \u2013 \u00fcber");
    r.keywordsAdded = {QString::fromUtf8("Z\u00fcrich \"old town\""), "river", QString::fromUtf8("K\u00f6ln")};
    QList<platform::FileIdentity> identities;
    for (const QString& p : photos) identities << platform::IdentifyFile(p.toStdString());

    FolderWatch watch(ws.photoDir());
    QVERIFY(watch.valid());
    const QStringList foldersBefore = UpdateFoldersLeft();
    QStringList progress;
    TPhotoUpdater u;
    u.apppath = ws.appPath();
    u.onProgress = [&](int i, int n, const QString& p) { progress << QString("%1/%2 %3").arg(i).arg(n).arg(QFileInfo(p).fileName()); };
    const TUpdateReport report = u.Run(r);
    QVERIFY2(report.AllUpdated(), qPrintable(Kinds(report)));
    QVERIFY(!report.Failed());
    QCOMPARE(report.Text(), QString("All Photos Updated"));
    // Each outcome knows the file the update read and the file that took its place.
    for (int i = 0; i < photos.size(); ++i) {
        QVERIFY(report.photos[i].Written());
        QCOMPARE(report.photos[i].before, identities[i]);
        QCOMPARE(report.photos[i].after, platform::IdentifyFile(photos[i].toStdString()));
        QVERIFY(!(report.photos[i].after == identities[i]));
    }
    QCOMPARE(progress, (QStringList{"0/3 nikon_d2h_gps_south.jpg", "1/3 canon_eos20d.jpg", "2/3 nikon_d800_gps_MM.jpg"}));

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

void TestPhotoUpdater::withoutTheToolTheReportSaysWhatWentInAndWhatDidNot_data()
{
    QTest::addColumn<bool>("gps");
    QTest::addColumn<bool>("notes");
    QTest::addColumn<bool>("keywords");
    QTest::addColumn<bool>("place");
    QTest::addColumn<QString>("said");
    QTest::newRow("everything") << true << true << true << true
                                << "2 photos: position and notes written; place and keywords not written (exiftool is "
                                   "missing):\ncanon_eos20d.jpg\nnikon_d2h_gps_south.jpg";
    QTest::newRow("no notes asked, none claimed")
        << true << false << true << true
        << "2 photos: position written; place and keywords not written (exiftool is missing):";
    QTest::newRow("a place, no keywords")
        << true << true << false << true << "2 photos: position and notes written; place not written (exiftool is missing):";
    // Nothing can go in: the photos are not even opened.
    QTest::newRow("keywords only") << false << false << true << false
                                   << "0 of 2 photos were updated.\n\n2 photos: keywords not written (exiftool is "
                                      "missing):\ncanon_eos20d.jpg\nnikon_d2h_gps_south.jpg";
    // Position and notes alone need no tool: that is a full update.
    QTest::newRow("notes only") << false << true << false << false << "All Photos Updated";
}

void TestPhotoUpdater::withoutTheToolTheReportSaysWhatWentInAndWhatDidNot()
{
    QFETCH(bool, gps);
    QFETCH(bool, notes);
    QFETCH(bool, keywords);
    QFETCH(bool, place);
    QFETCH(QString, said);
    photofixture::Workspace ws; // no tool beside the program
    const QStringList photos = {ws.copyPhoto("canon_eos20d.jpg"), ws.copyPhoto("nikon_d2h_gps_south.jpg")};
    QList<QByteArray> before;
    for (const QString& p : photos) before << photofixture::FileBytes(p);
    TUpdateRequest r = Request(photos);
    r.notes = QString::fromUtf8("Line one\nLine \"two\", caf\u00e9");
    r.gpsEdited = gps;
    r.notesEdited = notes;
    r.keywordsEdited = keywords;
    r.placeForPosition = place;
    const TUpdateReport report = Run(ws, r);
    const QString text = report.Text();
    QVERIFY2(text.contains(said), qPrintable(text));
    QVERIFY(!report.Failed());
    const bool full = said == "All Photos Updated";
    QCOMPARE(report.AllUpdated(), full);
    const bool written = gps || notes;
    // Photos that got something are not counted as not updated.
    if (written) QVERIFY2(!text.contains("0 of"), qPrintable(text));
    for (int i = 0; i < photos.size(); ++i) {
        const TPhotoOutcome& o = report.photos[i];
        QCOMPARE(o.kind, full ? Kind::Updated : Kind::ToolMissing);
        QCOMPARE(o.Written(), written);
        if (!written) {
            QVERIFY(photofixture::FileBytes(photos[i]) == before[i]);
            continue;
        }
        const QJsonObject tags = photofixture::ReadTags(photos[i]);
        if (gps) QCOMPARE(tags.value("Composite:GPSLatitude").toDouble(), 48.8566);
        if (notes) QCOMPARE(Text(tags, "ExifIFD:UserComment"), r.notes);
        QVERIFY(!tags.contains("XMP-iptcCore:Location"));
        QVERIFY(!tags.contains("IPTC:Keywords"));
    }
    QCOMPARE(Text(photofixture::ReadTags(photos[0]), "IFD0:Model"), QString("Canon EOS 20D"));
}

void TestPhotoUpdater::onlyWhatIsTickedAndEditedIsWrittenIntoEveryPhoto_data()
{
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<QString>("edited"); // g: position, n: notes, k: keywords; p, a, c: place, address, country typed
    QTest::addColumn<QString>("lookup"); // "found", "out" (still on its way) or "none" (no place known)
    QTest::addColumn<QString>("latitude");
    QTest::addColumn<int>("photos");
    QTest::addColumn<QString>("willWrite");
    const QString removed = "\nNo place is known for the new position: a photo's old place is removed.";
    QTest::newRow("nothing edited") << true << "" << "found" << "48.8566" << 3 << "Nothing to write";
    QTest::newRow("position") << true << "g" << "found" << "48.8566" << 3 << "Will write: position, place \u2192 3 photos";
    QTest::newRow("position, its place on its way")
        << true << "g" << "out" << "48.8566" << 3 << "Will write: position, place \u2192 3 photos";
    QTest::newRow("position, no place known")
        << true << "g" << "none" << "48.8566" << 1 << "Will write: position \u2192 1 photo" + removed;
    QTest::newRow("position, no place known, one typed")
        << true << "gp" << "none" << "48.8566" << 2 << "Will write: position, place \u2192 2 photos" + removed;
    QTest::newRow("position, every place field typed")
        << true << "gpac" << "none" << "48.8566" << 2 << "Will write: position, place \u2192 2 photos";
    QTest::newRow("notes") << true << "n" << "found" << "48.8566" << 3 << "Will write: notes \u2192 3 photos";
    QTest::newRow("keywords") << true << "k" << "found" << "48.8566" << 2 << "Will write: keywords \u2192 2 photos";
    QTest::newRow("a place typed") << true << "p" << "none" << "48.8566" << 3 << "Will write: place \u2192 3 photos";
    QTest::newRow("address and country typed, nothing ticked")
        << false << "ac" << "none" << "48.8566" << 3 << "Will write: address, country \u2192 3 photos";
    QTest::newRow("all") << true << "gnk" << "found" << "48.8566" << 3
                         << "Will write: position, place, notes, keywords \u2192 3 photos";
    QTest::newRow("all, none ticked") << false << "gnk" << "found" << "48.8566" << 3 << "Nothing to write";
    QTest::newRow("position edited, none shown") << true << "g" << "found" << " " << 3 << "Nothing to write";
    QTest::newRow("latitude out of range")
        << true << "gn" << "none" << "95" << 3 << "The latitude 95 is outside the range -90 to 90.";
    QTest::newRow("latitude in another number format")
        << true << "g" << "none" << "48,5" << 3
        << "The latitude \"48,5\" cannot be read in your number format: write it as 48.5.";
}

// One rule for every photo, the shown one included: a field is written when
// its box is ticked and the user edited it; a place typed in whatever is
// ticked; the place fields not typed in go with the position.
void TestPhotoUpdater::onlyWhatIsTickedAndEditedIsWrittenIntoEveryPhoto()
{
    QFETCH(bool, ticked);
    QFETCH(QString, edited);
    QFETCH(QString, lookup);
    QFETCH(QString, latitude);
    QFETCH(int, photos);
    QFETCH(QString, willWrite);
    using Field = TUpdateRequest::PlaceField;
    TUpdateRequest r = Request(QStringList{"/p/shown.jpg", "/p/b.jpg", "/p/c.jpg"}.first(photos));
    r.shownPhoto = "/p/shown.jpg";
    r.saveGps = r.saveNotes = r.saveKeywords = ticked;
    r.gpsEdited = edited.contains('g');
    r.notesEdited = edited.contains('n');
    r.keywordsEdited = edited.contains('k');
    r.placeEdited = edited.contains('p');
    r.addressEdited = edited.contains('a');
    r.countryEdited = edited.contains('c');
    r.placeForPosition = lookup == "found";
    r.lookingUpPlace = lookup == "out";
    r.latitude = latitude;
    const bool position = ticked && r.gpsEdited && !latitude.trimmed().isEmpty();
    QCOMPARE(r.WritesGps(), position);
    QCOMPARE(r.WritesPlace(Field::Place), position || r.placeEdited);
    QCOMPARE(r.WritesPlace(Field::Country), position || r.countryEdited);
    QCOMPARE(r.WritesNotes(), ticked && r.notesEdited);
    QCOMPARE(r.WritesKeywords(), ticked && r.keywordsEdited);
    QCOMPARE(r.NothingToWrite(), willWrite == "Nothing to write");
    QCOMPARE(r.WillWriteText(), willWrite);
    // Keywords edited back to what they were: no keyword to add or take out.
    r.keywordsAdded.clear();
    QVERIFY(!r.WritesKeywords());
}

void TestPhotoUpdater::nothingEditedTouchesNoFile()
{
    photofixture::Workspace ws;
    QVERIFY(WriteCountingTool(ws));
    const QStringList photos = {ws.copyPhoto("canon_eos600d_gps_west_iptc_xmp_MM.jpg"), ws.copyPhoto("canon_eos20d.jpg"),
                                ws.copyPhoto("nikon_d2h_gps_usercomment.jpg")};
    QList<QByteArray> before;
    for (const QString& p : photos) before << photofixture::FileBytes(p);
    const QStringList foldersBefore = UpdateFoldersLeft();
    FolderWatch watch(ws.photoDir());
    QVERIFY(watch.valid());

    // The panel shows the first photo's values, every box ticked, nothing edited.
    TUpdateRequest r = Request(photos);
    r.shownPhoto = photos[0];
    r.shownIdentity = platform::IdentifyFile(photos[0].toStdString());
    r.gpsEdited = r.notesEdited = r.keywordsEdited = false;
    const TUpdateReport report = Run(ws, r);
    QCOMPARE(report.photos.size(), size_t(3));
    for (const TPhotoOutcome& p : report.photos) {
        QCOMPARE(p.kind, Kind::NothingToDo);
        QVERIFY(!p.Written());
    }
    QCOMPARE(report.Text(), QString("Nothing to write"));
    QVERIFY(!report.AllUpdated());
    QVERIFY(!report.Failed());
    for (int i = 0; i < photos.size(); ++i) QVERIFY(photofixture::FileBytes(photos[i]) == before[i]);
    QVERIFY(!QFileInfo::exists(ws.path("starts")));
    watch.read();
    QVERIFY(watch.renamedOnto.isEmpty() && watch.writtenInPlace.isEmpty());
    QCOMPARE(UpdateFoldersLeft(), foldersBefore);

    // A position edited away to nothing writes nothing either, and says so once.
    r.gpsEdited = true;
    r.latitude = r.longitude = "";
    const TUpdateReport cleared = Run(ws, r);
    QCOMPARE(cleared.Text(), QString("Nothing to write\n\nNo position was written: the panel shows none."));
    QVERIFY(!cleared.Failed());
    for (int i = 0; i < photos.size(); ++i) QVERIFY(photofixture::FileBytes(photos[i]) == before[i]);

    // So do keyword edits that come to no keyword at all.
    r.gpsEdited = false;
    r.keywordsEdited = true;
    r.keywordsAdded = {""};
    const TUpdateReport blank = Run(ws, r);
    QCOMPARE(blank.Text(), QString("Nothing to write"));
    for (int i = 0; i < photos.size(); ++i) QVERIFY(photofixture::FileBytes(photos[i]) == before[i]);
    watch.read();
    QVERIFY(watch.renamedOnto.isEmpty() && watch.writtenInPlace.isEmpty());
}

// What the panel cannot show whole (a keyword holding a comma, keywords and a
// description kept only in XMP, a UserComment apart from the description,
// notes with leading blanks) is never rewritten from it: a position-only update
// changes the GPS tags and nothing else, in the shown photo too.
void TestPhotoUpdater::aPositionOnlyUpdateKeepsEveryPhotosOwnTexts()
{
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    const QString comma = ws.copyPhoto("canon_eos600d_gps_west_iptc_xmp_MM.jpg", "comma.jpg");
    photofixture::RunExiftool({"-q", "-overwrite_original", "-IPTC:Keywords=Smith, John", "-IPTC:Keywords=Paris",
                               "-XMP-dc:Subject=Smith, John", "-XMP-dc:Subject=Paris", comma});
    const QString xmpOnly = ws.copyPhoto("samsung_sm_g930f_gps_xmp_MM.jpg", "xmponly.jpg");
    photofixture::RunExiftool({"-q", "-overwrite_original", "-IPTC:all=", "-XMP-dc:Subject=alpine",
                               "-XMP-dc:Subject=lake", "-XMP-dc:Description=Said only in XMP", xmpOnly});
    const QString comment = ws.copyPhoto("ricoh_gps_west_usercomment_MM.jpg", "comment.jpg");
    photofixture::RunExiftool({"-q", "-overwrite_original", "-IFD0:ImageDescription=Not the comment", comment});
    const QString spaced = ws.copyPhoto("canon_eos20d.jpg", "spaced.jpg");
    photofixture::RunExiftool({"-q", "-overwrite_original", "-IFD0:ImageDescription=  spaced note  ",
                               "-ExifIFD:UserComment=  spaced note  ", spaced});
    const QStringList photos = {comma, xmpOnly, comment, spaced};
    QVERIFY(List(photofixture::ReadTags(comma), "IPTC:Keywords").contains("Smith, John"));
    QVERIFY(!photofixture::ReadTags(xmpOnly).contains("IPTC:Keywords"));
    QList<QJsonObject> before;
    for (const QString& p : photos) before << KeptTags(p, {"GPS"});

    // The panel shows the first photo, as the panel shows it.
    TUpdateRequest r = Request(photos);
    r.shownPhoto = comma;
    r.shownIdentity = platform::IdentifyFile(comma.toStdString());
    r.notesEdited = r.keywordsEdited = false;
    r.notes = "the shown photo's notes";
    r.keywordsAdded = {"Smith", "John", "Paris"};
    r.placeForPosition = false;
    const TUpdateReport report = Run(ws, r);
    QVERIFY(!report.Failed());
    for (int i = 0; i < photos.size(); ++i) {
        QVERIFY2(report.photos[i].kind == Kind::Updated, qPrintable(Kinds(report)));
        // No place was known for the position, and none of these held one.
        QVERIFY(!report.photos[i].placeRemoved);
        QCOMPARE(Latitude(photos[i]), 48.8566);
        const QJsonObject after = KeptTags(photos[i], {"GPS"});
        QVERIFY2(after == before[i], qPrintable(photos[i] + ": " + Differences(before[i], after).join(", ")));
    }
    QCOMPARE(report.Text(), QString("All Photos Updated"));
}

// Keywords added and taken out for photos with lists of their own: each keeps
// its own, in IPTC and in XMP where it had them there, gains the new one once
// and loses the one taken out.
void TestPhotoUpdater::keywordEditsKeepEachPhotosOwnKeywords()
{
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    QStringList photos;
    QList<QStringList> own;
    QList<bool> inXmp;
    for (int i = 0; i < 10; ++i) {
        const QString kw = QString("kw%1").arg(i, 3, 10, QChar('0'));
        QStringList keywords = {kw, "shared"};
        if (i == 3 || i == 5) keywords = QStringList{"Smith, John", kw, "shared", QString::fromUtf8("M\u00fcnster")};
        if (i == 4) keywords = QStringList{"NEWKW", kw};
        if (i == 7) keywords = {};
        const char* base = i % 3 == 0   ? "canon_eos600d_gps_west_iptc_xmp_MM.jpg"
                           : i % 3 == 1 ? "canon_eos20d.jpg"
                                        : "iptc_only_no_exif.jpg";
        const QString photo = ws.copyPhoto(base, QString("p%1.jpg").arg(i));
        QStringList args = {"-q", "-overwrite_original", "-IPTC:CodedCharacterSet=UTF8", "-IPTC:Keywords="};
        if (i % 3 == 0) args << "-XMP-dc:Subject=";
        for (const QString& k : keywords) {
            args << "-IPTC:Keywords=" + k;
            if (i % 3 == 0) args << "-XMP-dc:Subject=" + k;
        }
        photofixture::RunExiftool(args << photo);
        QCOMPARE(List(photofixture::ReadTags(photo), "IPTC:Keywords"), keywords);
        photos << photo;
        own << keywords;
        inXmp << (i % 3 == 0);
    }
    const QList<QByteArray> exifBefore = [&] {
        QList<QByteArray> listings;
        for (const QString& p : photos) listings << ExifListing(p);
        return listings;
    }();

    // The panel shows the first photo; the user added "NEWKW" and took "shared" out.
    TUpdateRequest r = Request(photos);
    r.shownPhoto = photos[0];
    r.shownIdentity = platform::IdentifyFile(photos[0].toStdString());
    r.gpsEdited = r.notesEdited = false;
    r.keywordsAdded = {"NEWKW"};
    r.keywordsRemoved = {"shared"};
    const TUpdateReport report = Run(ws, r);
    QVERIFY2(report.AllUpdated(), qPrintable(Kinds(report)));
    for (int i = 0; i < photos.size(); ++i) {
        QStringList expected = own[i];
        expected.removeAll("shared");
        if (!expected.contains("NEWKW")) expected << "NEWKW";
        const QJsonObject tags = photofixture::ReadTags(photos[i]);
        QStringList iptc = List(tags, "IPTC:Keywords");
        QStringList xmp = List(tags, "XMP-dc:Subject");
        // Where the tool puts a keyword in the list is its own affair.
        iptc.sort();
        xmp.sort();
        expected.sort();
        QVERIFY2(iptc == expected, qPrintable(QString("%1: %2").arg(i).arg(iptc.join(" | "))));
        if (inXmp[i]) {
            QVERIFY2(xmp == expected, qPrintable(QString("%1: %2").arg(i).arg(xmp.join(" | "))));
        } else {
            QVERIFY2(!tags.contains("XMP-dc:Subject"), qPrintable(QString::number(i)));
        }
        // Nothing but keywords was asked: the EXIF block reads as it did.
        const QByteArray exif = ExifListing(photos[i]);
        QVERIFY2(exif == exifBefore[i], qPrintable(photos[i] + "\n" + LineDifferences(exifBefore[i], exif)));
    }
    // The shown photo ends with what the panel shows; "Smith, John" stays one keyword.
    QCOMPARE(List(photofixture::ReadTags(photos[0]), "IPTC:Keywords"), (QStringList{"kw000", "NEWKW"}));
    QVERIFY(List(photofixture::ReadTags(photos[3]), "IPTC:Keywords").contains("Smith, John"));
}

// Over the whole corpus: an update of keywords alone leaves every photo's EXIF
// segments byte for byte, where they were (a damaged block, or a second one,
// too: nothing of them is built anew), and exiftool reads them as it did; a
// photo the tool cannot write is left byte for byte.
void TestPhotoUpdater::aKeywordsUpdateLeavesTheExifBlockAsItWas()
{
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    const QStringList names = QDir(QStringLiteral(VELLIMAP_CORPUS_DIR "/files")).entryList({"*.jpg"}, QDir::Files, QDir::Name);
    QStringList photos;
    QList<QByteArray> listings, bytes;
    for (const QString& name : names) {
        photos << ws.copyPhoto(name);
        listings << ExifListing(photos.last());
        bytes << photofixture::FileBytes(photos.last());
    }
    TUpdateRequest r = Request(photos);
    r.gpsEdited = r.notesEdited = false;
    r.keywordsAdded = {QString::fromUtf8("caf\u00e9"), "added"};
    r.keywordsRemoved = {"Yosemite"};
    const TUpdateReport report = Run(ws, r);
    for (int i = 0; i < photos.size(); ++i) {
        const TPhotoOutcome& o = report.photos[i];
        if (!o.Written()) {
            QVERIFY2(photofixture::FileBytes(photos[i]) == bytes[i], qPrintable(names[i]));
            QVERIFY2(o.kind == Kind::ToolFailed && names[i].startsWith("broken_"),
                     qPrintable(names[i] + ": " + o.reason));
            continue;
        }
        QVERIFY2(List(photofixture::ReadTags(photos[i]), "IPTC:Keywords").contains("added"), qPrintable(names[i]));
        const QByteArray now = photofixture::FileBytes(photos[i]);
        QVERIFY2(JpegParts(now).Exif() == JpegParts(bytes[i]).Exif(), qPrintable(names[i]));
        const QByteArray exif = ExifListing(photos[i]);
        QVERIFY2(exif == listings[i], qPrintable(names[i] + "\n" + LineDifferences(listings[i], exif)));
    }
}

// Notes go in as typed, blanks and all; a notes-only update of a photo without
// a position is a full update, with no word about a position.
void TestPhotoUpdater::notesGoInAsTyped()
{
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    const QString photo = ws.copyPhoto("canon_eos20d.jpg");
    QVERIFY(!photofixture::ReadTags(photo).contains("Composite:GPSLatitude"));
    const QString xmpComment = ws.copyPhoto("canon_eos20d.jpg", "xmpcomment.jpg");
    photofixture::RunExiftool({"-q", "-overwrite_original", "-XMP-exif:UserComment=old", xmpComment});
    TUpdateRequest r = Request({photo, xmpComment});
    r.latitude = r.longitude = "";
    r.gpsEdited = r.keywordsEdited = false;
    r.notes = "  spaced note  ";
    const TUpdateReport report = Run(ws, r);
    QVERIFY2(report.AllUpdated(), qPrintable(report.Text()));
    QVERIFY(!report.Failed());
    QVERIFY(!report.noPosition);
    QCOMPARE(report.Text(), QString("All Photos Updated"));
    const QJsonObject tags = photofixture::ReadTags(photo);
    QCOMPARE(Text(tags, "IFD0:ImageDescription"), r.notes);
    QCOMPARE(StoredUserComment(photo), r.notes);
    QCOMPARE(Text(tags, "XMP-dc:Description"), r.notes);
    // A UserComment kept in XMP too says the same; none is made where there was none.
    QVERIFY(!tags.contains("XMP-exif:UserComment"));
    QCOMPARE(Text(photofixture::ReadTags(xmpComment), "XMP-exif:UserComment"), r.notes);
}

void TestPhotoUpdater::toolWarningsAreToldAndNoFullUpdateIsClaimed()
{
    photofixture::Workspace ws;
    // Warns on "warn.jpg", with a control character in the line.
    QVERIFY(WriteTool(ws, "      case \"$photo\" in *warn.jpg) printf 'Warning: [Minor] IPTC:Keywords exceeds length "
                          "limit\\001 (truncated)\\n' ;; esac\n" +
                              kRealTool));
    const QStringList photos = {ws.copyPhoto("canon_eos20d.jpg", "clean.jpg"), ws.copyPhoto("canon_eos20d.jpg", "warn.jpg")};
    const TUpdateReport report = Run(ws, Request(photos));
    QCOMPARE(report.photos[0].kind, Kind::Updated);
    QCOMPARE(report.photos[1].kind, Kind::Warned);
    QCOMPARE(report.photos[1].reason,
             QString("written with a warning: Warning: [Minor] IPTC:Keywords exceeds length limit (truncated)"));
    QVERIFY(report.photos[1].Written());
    QCOMPARE(Latitude(photos[1]), 48.8566);
    QVERIFY(!report.AllUpdated());
    QVERIFY(!report.Failed());
    QCOMPARE(report.Text(), QString("1 of 2 photos were updated.\n\nThese photos were written, but not cleanly:\nwarn.jpg: "
                                    "written with a warning: Warning: [Minor] IPTC:Keywords exceeds length limit "
                                    "(truncated)"));
}

void TestPhotoUpdater::aPlaceAlwaysBelongsToItsPosition_data()
{
    QTest::addColumn<QString>("asked");    // g: a new position, G: the photo's own, n: notes; p, a: place, address typed
    QTest::addColumn<bool>("found");       // a place was looked up for the position
    QTest::addColumn<QStringList>("place"); // place, address, country after
    QTest::addColumn<QString>("said");
    const QString removed = "1 of 1 photos were updated.\n\n1 photo: position written; no place was found for it, "
                            "so its old place was removed:\nspot.jpg";
    QTest::newRow("notes only") << "n" << true << QStringList{"Old Spot", "", "Oldland"} << "All Photos Updated";
    QTest::newRow("a position with its place")
        << "g" << true << QStringList{"Pont Neuf", "Quai du Louvre", "France"} << "All Photos Updated";
    QTest::newRow("a position no place was found for") << "g" << false << QStringList{"", "", ""} << removed;
    QTest::newRow("a position no place was found for, a place typed")
        << "gp" << false << QStringList{"Typed Spot", "", ""} << removed;
    QTest::newRow("a position, its place and an address typed")
        << "ga" << true << QStringList{"Pont Neuf", "Typed Street 1", "France"} << "All Photos Updated";
    QTest::newRow("a place typed, no position")
        << "p" << false << QStringList{"Typed Spot", "", "Oldland"} << "All Photos Updated";
    QTest::newRow("an address typed, nothing ticked")
        << "a-" << false << QStringList{"Old Spot", "Typed Street 1", "Oldland"} << "All Photos Updated";
    // The photo holds that position: it is not written, nor is its place taken away.
    QTest::newRow("the photo's own position, no place found")
        << "G" << false << QStringList{"Old Spot", "", "Oldland"} << "All Photos Updated";
}

// A position goes in with the place looked up for it, or, when none is known,
// takes the photo's old place away, and the report names the photo; a place
// typed in goes in as typed, with or without a position.
void TestPhotoUpdater::aPlaceAlwaysBelongsToItsPosition()
{
    QFETCH(QString, asked);
    QFETCH(bool, found);
    QFETCH(QStringList, place);
    QFETCH(QString, said);
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    const QString photo = ws.copyPhoto("canon_eos20d.jpg", "spot.jpg");
    photofixture::RunExiftool({"-q", "-overwrite_original", "-XMP-iptcCore:Location=Old Spot",
                               "-XMP-iptcCore:CreatorCountry=Oldland", "-GPSLatitude=47.3769", "-GPSLatitudeRef=N",
                               "-GPSLongitude=8.5417", "-GPSLongitudeRef=E", photo});
    const QByteArray before = photofixture::FileBytes(photo);
    TUpdateRequest r = Request({photo});
    r.gpsEdited = asked.contains('g') || asked.contains('G');
    if (asked.contains('G')) {
        r.latitude = "47.3769";
        r.longitude = "8.5417";
    }
    r.notesEdited = asked.contains('n');
    r.keywordsEdited = false;
    r.saveGps = r.saveNotes = !asked.contains('-');
    r.saveKeywords = false;
    r.placeForPosition = found;
    r.placeEdited = asked.contains('p');
    r.addressEdited = asked.contains('a');
    if (r.placeEdited) r.place = " Typed Spot ";
    if (r.addressEdited) r.address = "Typed Street 1";
    if (!found) {
        if (!r.placeEdited) r.place.clear();
        if (!r.addressEdited) r.address.clear();
        r.country.clear();
    }
    const TUpdateReport report = Run(ws, r);
    QCOMPARE(report.Text(), said);
    QVERIFY(!report.Failed());
    const QJsonObject tags = photofixture::ReadTags(photo);
    QCOMPARE((QStringList{Text(tags, "XMP-iptcCore:Location"), Text(tags, "XMP-iptcCore:CreatorAddress"),
                          Text(tags, "XMP-iptcCore:CreatorCountry")}),
             place);
    QCOMPARE(tags.value("Composite:GPSLatitude").toDouble(), asked.contains('g') ? 48.8566 : 47.3769);
    QCOMPARE(report.photos[0].placeRemoved, said != "All Photos Updated");
    if (asked == "G") {
        QVERIFY(!report.photos[0].Written());
        QVERIFY(photofixture::FileBytes(photo) == before);
    }
}

void TestPhotoUpdater::whatTheToolDidNotWriteIsNotClaimed_data()
{
    QTest::addColumn<QString>("photo"); // "junk": IPTC that exiftool will not rewrite, "junk, a place": and a place
    QTest::addColumn<bool>("liar");     // a stand-in that says it wrote and copies the photo, not the real tool
    QTest::addColumn<QString>("asked"); // g: a new position (no place known for it), k: keywords, p: a place typed
    QTest::addColumn<QString>("said");
    const QString warning = ": Warning: [Minor] Unrecognized data in IPTC padding";
    const QString notUpdated = "0 of 1 photos were updated.\n\nThese photos were not updated:\nspot.jpg: ";
    QTest::newRow("keywords the tool leaves out")
        << "junk" << false << "k"
        << notUpdated + "keywords not written: exiftool left the photo unchanged" + warning;
    QTest::newRow("a position, and keywords the tool leaves out")
        << "junk" << false << "gk"
        << "These photos were updated only in part:\nspot.jpg: position written; keywords not written: exiftool left "
           "the photo unchanged" + warning;
    // The tool writes the place, not the keywords: neither goes in.
    QTest::newRow("a place, and keywords the tool leaves out")
        << "junk" << false << "pk"
        << notUpdated + "place and keywords not written: exiftool did not write the keyword \"river\"" + warning;
    // The old place cannot go: the new position does not go in beside it.
    QTest::newRow("a position for a photo with a place, and keywords the tool leaves out")
        << "junk, a place" << false << "gk"
        << notUpdated + "position, place, country and keywords not written: exiftool did not write the keyword "
                        "\"river\"" + warning + "\n\nA position goes into a photo only with its place: where the "
                        "photo's old place could not be changed, its position was not written either.";
    QTest::newRow("a tool that says it wrote and did not")
        << "plain" << true << "k" << notUpdated + "keywords not written: exiftool did not write the keyword \"river\"";
    QTest::newRow("a tool that says it wrote the place and did not")
        << "plain" << true << "p" << notUpdated + "place not written: exiftool did not write the place";
}

// The tool's output is read back before it is used: what exiftool left
// unchanged, or says it wrote and did not, is reported as not written, and the
// photo is not replaced for it (our own part, when asked, goes in alone).
void TestPhotoUpdater::whatTheToolDidNotWriteIsNotClaimed()
{
    QFETCH(QString, photo);
    QFETCH(bool, liar);
    QFETCH(QString, asked);
    QFETCH(QString, said);
    photofixture::Workspace ws;
    if (liar)
        QVERIFY(WriteTool(ws, kCopyTool + "\n      echo '    1 image files created'"));
    else
        QVERIFY(ws.linkExiftool());
    const QString path = ws.copyPhoto("canon_eos20d.jpg", "spot.jpg");
    if (photo != "plain") {
        QStringList own = {"-q", "-overwrite_original", "-IPTC:Keywords=own"};
        if (photo == "junk, a place")
            own << "-XMP-iptcCore:Location=Old Spot" << "-XMP-iptcCore:CreatorCountry=Oldland";
        photofixture::RunExiftool(own << path);
        QVERIFY(photofixture::PutJunkAfterIptc(path));
    }
    const photofixture::FileState before = photofixture::FileState::Of(path);

    TUpdateRequest r = Request({path});
    r.gpsEdited = asked.contains('g');
    r.placeForPosition = false;
    r.place = r.address = r.country = "";
    r.notesEdited = false;
    r.keywordsEdited = asked.contains('k');
    r.placeEdited = asked.contains('p');
    if (r.placeEdited) r.place = "Typed Spot";
    const TUpdateReport report = Run(ws, r);
    QCOMPARE(report.Text(), said);
    QVERIFY(report.Failed());
    const TPhotoOutcome& o = report.photos[0];
    QCOMPARE(o.kind, Kind::ToolFailed);
    QCOMPARE(o.Written(), said.startsWith("These photos were updated only in part"));
    if (o.Written()) {
        QCOMPARE(Latitude(path), 48.8566);
        QCOMPARE(List(photofixture::ReadTags(path), "IPTC:Keywords"), QStringList{"own"});
        return;
    }
    // Not replaced: the same bytes, and the same file, untouched.
    QVERIFY(photofixture::FileState::Of(path) == before);
}

void TestPhotoUpdater::toolArgumentsFollowTheRequest_data()
{
    QTest::addColumn<bool>("notes");
    QTest::addColumn<QStringList>("added"); // with removed both empty: keywords not ticked
    QTest::addColumn<QStringList>("removed");
    QTest::addColumn<int>("charset"); // TIptcCharset of the photo's IPTC texts
    QTest::addColumn<bool>("xmp");
    QTest::addColumn<QStringList>("middle");
    const QStringList place = {"-XMP-iptcCore:Location=P \"q\"", "-XMP-iptcCore:CreatorAddress=A\nB",
                               "-XMP-iptcCore:CreatorCountry="};
    const QStringList notes = {"-Description= n\n"};
    const QStringList utf8 = {"-charset", "iptc=UTF8"};
    const QStringList k12 = {"-IPTC:Keywords-=k1", "-IPTC:Keywords+=k1", "-IPTC:Keywords-=k 2", "-IPTC:Keywords+=k 2"};
    const QStringList added = {"k1", "k 2"};
    const int open = int(TIptcCharset::Open);
    QTest::newRow("both") << true << added << QStringList() << open << false << (place + notes + utf8 + k12);
    QTest::newRow("notes only") << true << QStringList() << QStringList() << open << false << (place + notes);
    QTest::newRow("notes, also kept in an XMP UserComment")
        << true << QStringList() << QStringList() << open << true
        << (place + notes + QStringList{"-XMP-exif:UserComment= n\n"});
    QTest::newRow("keywords only") << false << added << QStringList() << open << false
                                   << (place + utf8 + k12);
    QTest::newRow("neither") << false << QStringList() << QStringList() << open << false << place;
    QTest::newRow("taken out, one of them also added")
        << false << QStringList{"k1"} << QStringList{"Smith, John", "k1", ""} << open << true
        << (place + utf8 +
            QStringList{"-IPTC:Keywords-=Smith, John", "-IPTC:Keywords-=k1", "-IPTC:Keywords+=k1",
                        "-XMP-dc:Subject-=Smith, John", "-XMP-dc:Subject-=k1", "-XMP-dc:Subject+=k1",
                        "-Photoshop:IPTCDigest=new"});
    QTest::newRow("only taken out") << false << QStringList() << QStringList{"k1"} << open << false
                                    << (place + utf8 + QStringList{"-IPTC:Keywords-=k1"});
    QTest::newRow("keywords kept in XMP too")
        << false << added << QStringList() << open << true
        << (place + utf8 + k12 +
            QStringList{"-XMP-dc:Subject-=k1", "-XMP-dc:Subject+=k1", "-XMP-dc:Subject-=k 2",
                        "-XMP-dc:Subject+=k 2", "-Photoshop:IPTCDigest=new"});
    // Beyond ASCII: a block of ASCII alone is declared UTF-8; any other keeps its own character set.
    const QStringList zurich = {QString::fromUtf8("Z\u00fcrich")};
    const QStringList zurichIn = {QString::fromUtf8("-IPTC:Keywords-=Z\u00fcrich"),
                                  QString::fromUtf8("-IPTC:Keywords+=Z\u00fcrich")};
    QTest::newRow("beyond ASCII, into ASCII alone")
        << false << zurich << QStringList() << open << false
        << (place + utf8 + QStringList{"-IPTC:CodedCharacterSet=UTF8"} + zurichIn);
    QTest::newRow("beyond ASCII, declared UTF-8")
        << false << zurich << QStringList() << int(TIptcCharset::Utf8) << false << (place + utf8 + zurichIn);
    QTest::newRow("beyond ASCII, undeclared UTF-8")
        << false << zurich << QStringList() << int(TIptcCharset::UndeclaredUtf8) << false
        << (place + utf8 + zurichIn);
    // The photo's keywords "K\xf6ln" and "plain", and "Z\xc3\xbcrich" (UTF-8 bytes, which the tool reads as
    // Latin): taken out as the tool reads them.
    QTest::newRow("Latin") << false << QStringList{QString::fromUtf8("Caf\u00e9")}
                           << QStringList{QString::fromUtf8("Z\u00fcrich"), "plain"}
                           << int(TIptcCharset::Latin) << false
                           << (place + QStringList{"-charset", "iptc=Latin",
                                                   QString::fromUtf8("-IPTC:Keywords-=Z\u00c3\u00bcrich"),
                                                   "-IPTC:Keywords-=plain",
                                                   QString::fromUtf8("-IPTC:Keywords-=Caf\u00e9"),
                                                   QString::fromUtf8("-IPTC:Keywords+=Caf\u00e9")});
    // A keyword the block cannot hold: none of the keyword edits goes in.
    QTest::newRow("Latin cannot hold it")
        << false << QStringList{"plain2", QString::fromUtf8("\u6771\u4eac")} << QStringList{"plain"}
        << int(TIptcCharset::Latin) << true << place;
    QTest::newRow("copies of two character sets")
        << false << zurich << QStringList() << int(TIptcCharset::Mixed) << false << place;
    QTest::newRow("copies of two character sets, ASCII")
        << false << QStringList{"k1"} << QStringList() << int(TIptcCharset::Mixed) << false
        << (place + utf8 + QStringList{"-IPTC:Keywords-=k1", "-IPTC:Keywords+=k1"});
}

void TestPhotoUpdater::toolArgumentsFollowTheRequest()
{
    QFETCH(bool, notes);
    QFETCH(QStringList, added);
    QFETCH(QStringList, removed);
    QFETCH(int, charset);
    QFETCH(bool, xmp);
    QFETCH(QStringList, middle);
    TUpdateRequest r = Request({"/photos/a b.jpg"});
    r.keywordsAdded = added;
    r.keywordsRemoved = removed;
    r.notes = " n\n";
    // The country goes: an empty value takes the tag out.
    TPhotoUpdater::ToolWrite write;
    write.place = "P \"q\"";
    write.address = "A\nB";
    write.country = "";
    write.notes = notes;
    write.keywords = !added.isEmpty() || !removed.isEmpty();
    TPhotoUpdater::ToolFacts facts;
    facts.iptcCharset = TIptcCharset(charset);
    facts.keywords = {{QString::fromUtf8("K\u00f6ln"), QString::fromUtf8("K\u00f6ln")},
                      {"plain", "plain"},
                      {QString::fromUtf8("Z\u00fcrich"), QString::fromUtf8("Z\u00c3\u00bcrich")}};
    if (facts.iptcCharset != TIptcCharset::Latin) facts.keywords.pop_back();
    facts.xmpSubject = facts.iptcDigest = facts.xmpUserComment = xmp;
    const QStringList args = TPhotoUpdater::ToolArguments("/real/a b.jpg", "/private/out.jpg", r, write, facts);
    QCOMPARE(args.mid(0, 3), (QStringList{"-charset", "filename=UTF8", "/real/a b.jpg"}));
    QCOMPARE(args.mid(3, args.size() - 5), middle);
    QCOMPARE(args.mid(args.size() - 2), (QStringList{"-o", "/private/out.jpg"}));
    // Keyword edits asked and none given to the tool: the photo's report says why.
    const bool keywordsLeftOut = r.WritesKeywords() && !middle.join(' ').contains("-IPTC:Keywords");
    QCOMPARE(!TPhotoUpdater::KeywordsRefused(r, facts).isEmpty(), keywordsLeftOut);

    // Nothing for the tool to do: no arguments, and the tool is not asked.
    QVERIFY(TPhotoUpdater::ToolArguments("/real/a b.jpg", "/o.jpg", r, {}, facts).isEmpty());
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
         QByteArray("-Description=bell\x07 esc\x1b del\x7f \xc3\xa9"), {}},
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
    // How other programs stored the photo's IPTC texts and its keywords.
    QTest::addColumn<QStringList>("textsWritten");
    QTest::addColumn<QStringList>("keywordsWritten");
    const QStringList latin = {"-charset", "iptc=Latin"}, utf8 = {"-charset", "iptc=UTF8"};
    QTest::newRow("Latin, undeclared") << latin << latin;
    QTest::newRow("UTF-8, undeclared") << utf8 << utf8;
    QTest::newRow("UTF-8, declared") << QStringList{"-IPTC:CodedCharacterSet=UTF8"} << QStringList{"-charset", "iptc=UTF8"};
    QTest::newRow("Latin keywords, UTF-8 texts") << utf8 << latin;
    QTest::newRow("UTF-8 keywords, Latin texts") << latin << utf8;
}

// Keywords added to and taken out of IPTC in any encoding come back as typed,
// and every other IPTC text of the photo reads as it did.
void TestPhotoUpdater::keywordsRoundTripInAnyEncoding()
{
    QFETCH(QStringList, textsWritten);
    QFETCH(QStringList, keywordsWritten);
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    const QString photo = ws.copyPhoto("canon_eos20d.jpg");
    photofixture::RunExiftool(QStringList{"-q", "-overwrite_original"} + textsWritten +
                              QStringList{"-IPTC:City=Z\u00fcrich", "-IPTC:Caption-Abstract=Caf\u00e9",
                                          "-IPTC:ObjectName=plain", "-IPTC:By-line=J\u00f6rg",
                                          "-IPTC:SupplementalCategories=\u00d6sterreich",
                                          "-IPTC:SupplementalCategories=a b", "-IPTC:DateCreated=2020:01:02", photo});
    QStringList args = QStringList{"-q", "-overwrite_original"} + keywordsWritten;
    for (const char* k : {"K\u00f6ln", "summer", "\u00e9t\u00e9 \u20ac", "2006"}) args << QString("-IPTC:Keywords=") + k;
    photofixture::RunExiftool(args << photo);

    // Every IPTC text but the keywords, as this program reads it.
    const auto texts = [&] {
        TImageIO io;
        io.ParamsFromFile(std::filesystem::path(photo.toStdString()), false);
        const TIEIPTCInfoList& iptc = io.Params().IPTC_Info();
        QStringList all;
        for (int i = 0; i < iptc.Count(); ++i)
            if (iptc.RecordNumber(i) == 2 && iptc.DataSet(i) != 25 && iptc.DataSet(i) != 0)
                all << QString("2:%1 %2").arg(iptc.DataSet(i)).arg(QString::fromStdString(iptc.StringItem(i)));
        return all;
    };
    const QStringList textsBefore = texts();
    QVERIFY(textsBefore.contains(QString::fromUtf8("2:90 Z\u00fcrich")));
    const QJsonObject before = photofixture::ReadTags(photo);

    TUpdateRequest r = Request({photo});
    r.gpsEdited = r.notesEdited = false;
    r.keywordsAdded = {QString::fromUtf8("Z\u00fcrich S\u00fcd"), "2006"};
    r.keywordsRemoved = {"summer"};
    const TUpdateReport report = Run(ws, r);
    QVERIFY2(report.AllUpdated(), qPrintable(Kinds(report)));

    // As exiftool reads them: every IPTC value but the keywords as it did (the
    // declaration, or none, included), and the keywords of the photo and the new
    // one in the block's own character set (exiftool takes undeclared UTF-8 for
    // Latin, the new keyword as the photo's own).
    const QJsonObject after = photofixture::ReadTags(photo);
    const auto iptc = [](const QJsonObject& tags) {
        QJsonObject values;
        for (const QString& key : tags.keys())
            if (key.startsWith("IPTC:") && key != "IPTC:Keywords") values.insert(key, tags.value(key));
        return values;
    };
    QVERIFY2(iptc(after) == iptc(before), qPrintable(Differences(iptc(before), iptc(after)).join(", ")));
    const bool undeclaredUtf8 =
        textsWritten == QStringList{"-charset", "iptc=UTF8"} && keywordsWritten == textsWritten;
    const QString added = QString::fromUtf8("Z\u00fcrich S\u00fcd");
    QStringList expected = List(before, "IPTC:Keywords");
    expected.removeAll("summer");
    expected << (undeclaredUtf8 ? QString::fromLatin1(added.toUtf8()) : added);
    QStringList keywords = List(after, "IPTC:Keywords");
    keywords.sort();
    expected.sort();
    QCOMPARE(keywords, expected);
    // As this program reads them, every keyword as typed, and every other text as it did.
    TImageIO io;
    io.ParamsFromFile(std::filesystem::path(photo.toStdString()), false);
    std::vector<std::string> shown;
    io.Params().ReadIPTCField(2, 25, shown);
    QStringList ours;
    for (const std::string& k : shown)
        ours << QString::fromStdString(platform::AnsiToUtf8(k));
    ours.sort();
    QCOMPARE(ours, (QStringList{"2006", QString::fromUtf8("K\u00f6ln"), added,
                                QString::fromUtf8("\u00e9t\u00e9 \u20ac")}));
    QCOMPARE(texts(), textsBefore);

    // Taking a keyword out of a Latin block declares nothing and leaves the rest as it was.
    if (keywordsWritten == QStringList{"-charset", "iptc=Latin"} && textsWritten == keywordsWritten) {
        const QString second = ws.copyPhoto("canon_eos20d.jpg", "second.jpg");
        photofixture::RunExiftool(QStringList{"-q", "-overwrite_original", "-charset", "iptc=Latin",
                                              "-IPTC:Keywords=K\u00f6ln", "-IPTC:Keywords=summer", second});
        TUpdateRequest out = Request({second});
        out.gpsEdited = out.notesEdited = false;
        out.keywordsAdded.clear();
        out.keywordsRemoved = {QString::fromUtf8("K\u00f6ln")};
        QVERIFY(Run(ws, out).AllUpdated());
        const QJsonObject tags = photofixture::ReadTags(second);
        QCOMPARE(List(tags, "IPTC:Keywords"), QStringList{"summer"});
        QVERIFY(!tags.contains("IPTC:CodedCharacterSet"));
    }
}

// An IPTC block in Latin that declares no character set, split over two APP13
// segments, the first of which holds only ASCII: a keyword goes in as the
// block's own text, declaring nothing, and every old value reads as it did. A
// keyword Latin cannot hold is not written, and the report says so; the rest
// of the update goes in. The tool is not asked to copy anything, so nothing of
// the EXIF block (MakerNotes included) is rebuilt or warned about.
void TestPhotoUpdater::aSplitLatinIptcBlockKeepsItsTexts() {
    photofixture::Workspace ws;
    QVERIFY(ws.linkExiftool());
    const QString made = ws.copyPhoto("canon_eos20d.jpg", "made.jpg");
    photofixture::RunExiftool({"-q", "-overwrite_original", "-charset", "iptc=Latin", "-IPTC:Keywords=Sommer",
                               "-IPTC:Keywords=Hafen", QString::fromUtf8("-IPTC:By-line=Jens Tr\u0178biger"),
                               QString::fromUtf8("-IPTC:Caption-Abstract=Caf\u00e9 am K\u00f6lner Hafen"),
                               made});
    // The Photoshop block cut in two after the keywords, each piece with the header.
    JpegParts parts(photofixture::FileBytes(made));
    const QByteArray header("Photoshop 3.0\0", 14);
    const qsizetype app13 = parts.Find(0xED, header);
    QVERIFY(app13 > 0);
    const QByteArray payload = parts.segments[app13].mid(4);
    const qsizetype cut = payload.indexOf("Hafen") + 5;
    QVERIFY(!payload.left(cut).contains('\x9F'));
    const auto segment = [](const QByteArray& p) {
        const qsizetype length = p.size() + 2;
        return QByteArray("\xFF\xED", 2) + char(length >> 8) + char(length & 0xFF) + p;
    };
    parts.segments[app13] = segment(payload.left(cut));
    parts.segments.insert(app13 + 1, segment(header + payload.mid(cut)));
    QFile split(ws.path("split.jpg"));
    QVERIFY(split.open(QIODevice::WriteOnly) && split.write(parts.Joined()) > 0);
    split.close();
    const QJsonObject before = KeptTags(made);
    QCOMPARE(KeptTags(split.fileName()), before);
    QCOMPARE(Text(before, "IPTC:By-line"), QString::fromUtf8("Jens Tr\u0178biger"));

    const QString keywordsOnly = ws.copyPhoto("canon_eos20d.jpg", "keywords.jpg");
    const QString withPosition = ws.copyPhoto("canon_eos20d.jpg", "position.jpg");
    const QString cannot = ws.copyPhoto("canon_eos20d.jpg", "cannot.jpg");
    for (const QString& p : {keywordsOnly, withPosition, cannot}) {
        QFile::remove(p);
        QVERIFY(QFile::copy(split.fileName(), p));
    }
    const QByteArray exifBefore = ExifListing(keywordsOnly);
    const QString zurich = QString::fromUtf8("Z\u00fcrich");

    TUpdateRequest r = Request({keywordsOnly});
    r.gpsEdited = r.notesEdited = false;
    r.keywordsAdded = {zurich};
    r.keywordsRemoved = {"Sommer"};
    const TUpdateReport report = Run(ws, r);
    QVERIFY2(report.AllUpdated(), qPrintable(Kinds(report)));
    const QJsonObject after = photofixture::ReadTags(keywordsOnly);
    QStringList keywords = List(after, "IPTC:Keywords");
    keywords.sort(); // where the tool puts a keyword is its own affair
    QCOMPARE(keywords, (QStringList{"Hafen", zurich}));
    for (const QString& key : before.keys())
        if (key.startsWith("IPTC:") && key != "IPTC:Keywords")
            QVERIFY2(after.value(key) == before.value(key), qPrintable(key));
    QVERIFY(!after.contains("IPTC:CodedCharacterSet"));
    const QByteArray exif = ExifListing(keywordsOnly);
    QVERIFY2(exif == exifBefore, qPrintable(LineDifferences(exifBefore, exif)));

    // Latin has no letter for these: no keyword goes in; a position does.
    TUpdateRequest far = Request({withPosition, cannot});
    far.notesEdited = false;
    far.keywordsAdded = {"Tokio", QString::fromUtf8("\u6771\u4eac")};
    const TUpdateReport farReport = Run(ws, far);
    QCOMPARE(farReport.photos[0].kind, Kind::Warned);
    QVERIFY(farReport.photos[0].Written());
    QCOMPARE(
        farReport.photos[0].reason,
        QString::fromUtf8("written with a warning: keywords not written: its IPTC texts are in the Latin "
                          "character set, which has no letter for \"\u6771\u4eac\""));
    QCOMPARE(Latitude(withPosition), 48.8566);
    QCOMPARE(List(photofixture::ReadTags(withPosition), "IPTC:Keywords"), (QStringList{"Sommer", "Hafen"}));
    far.photos = {cannot};
    far.gpsEdited = false;
    const QByteArray untouched = photofixture::FileBytes(cannot);
    const TUpdateReport refused = Run(ws, far);
    QCOMPARE(refused.photos[0].kind, Kind::Refused);
    QVERIFY(refused.Text().contains("cannot.jpg: keywords not written:"));
    QVERIFY(photofixture::FileBytes(cannot) == untouched);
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
    r.keywordsAdded = {"alpha", "beta"};
    r.keywordsRemoved = {"USA"};
    QVERIFY(Run(ws, r).AllUpdated());
    const QJsonObject after = photofixture::ReadTags(photo);
    // (Where the tool puts a keyword in the list is its own affair.)
    const QStringList expected = {"Alvin the Squirrel", "Yosemite", "alpha", "beta"};
    QStringList iptc = List(after, "IPTC:Keywords"), xmp = List(after, "XMP-dc:Subject");
    iptc.sort();
    xmp.sort();
    QCOMPARE(iptc, expected);
    QCOMPARE(xmp, expected);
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
    QTest::addColumn<QString>("keyword"); // added besides "river" and "night"
    QTest::addColumn<QString>("notes");   // in place of the usual ones when given
    QTest::addColumn<QString>("message");
    QTest::newRow("nothing ticked") << "48" << "2" << false << "" << ""
                                    << "Tick at least one of the boxes under \"Saving Information\".";
    QTest::newRow("half a position") << "" << "2.35" << true << "" << ""
                                     << "The position is incomplete: enter both a latitude and a longitude.";
    QTest::newRow("words") << "north" << "2.35" << true << "" << ""
                           << "The latitude \"north\" is not a number: write it in decimal degrees, as 48.8584.";
    QTest::newRow("the other decimal separator")
        << "48.1" << "2,35" << true << "" << ""
        << "The longitude \"2,35\" cannot be read in your number format: write it as 2.35.";
    QTest::newRow("latitude out of range") << "91" << "2.35" << true << "" << ""
                                           << "The latitude 91 is outside the range -90 to 90.";
    QTest::newRow("longitude out of range") << "48" << "-180.5" << true << "" << ""
                                            << "The longitude -180.5 is outside the range -180 to 180.";
    QTest::newRow("not a number") << "nan" << "2" << true << "" << "" << "";
    // IPTC would cut it, in the middle of a letter.
    const QString long65 = QString(21, QChar(u'\u65e5')) + "ab";
    QTest::newRow("a keyword of 65 bytes")
        << "48" << "2" << true << long65 << ""
        << QString("The keyword \"%1\" is too long: it takes 65 bytes, and a keyword holds at most 64.").arg(long65);
    QTest::newRow("notes no EXIF block holds")
        << "48" << "2" << true << "" << QString(20000, QChar('a'))
        << "The notes are too long: they would take 60013 bytes of the photo's EXIF block, and at most 49149 fit.";
}

// Refused at the click: no photo is opened, no tool started.
void TestPhotoUpdater::requestsThatCannotStartTouchNoPhoto()
{
    QFETCH(QString, latitude);
    QFETCH(QString, longitude);
    QFETCH(bool, ticked);
    QFETCH(QString, keyword);
    QFETCH(QString, notes);
    QFETCH(QString, message);
    photofixture::Workspace ws;
    QVERIFY(WriteCountingTool(ws));
    const QStringList photos = {ws.copyPhoto("canon_eos20d.jpg"), ws.copyPhoto("nikon_d2h_gps_south.jpg")};
    QList<QByteArray> before;
    for (const QString& p : photos) before << photofixture::FileBytes(p);

    TUpdateRequest r = Request(photos);
    r.latitude = latitude;
    r.longitude = longitude;
    r.saveGps = r.saveNotes = r.saveKeywords = ticked;
    if (!keyword.isEmpty()) r.keywordsAdded << keyword;
    if (!notes.isEmpty()) r.notes = notes;
    const QString problem = TPhotoUpdater::CheckRequest(r);
    QVERIFY(!problem.isEmpty());
    if (!message.isEmpty()) QCOMPARE(problem, message);
    const TUpdateReport report = Run(ws, r);
    QVERIFY(!report.AllUpdated());
    for (int i = 0; i < photos.size(); ++i) QVERIFY(photofixture::FileBytes(photos[i]) == before[i]);
    QVERIFY(!QFileInfo::exists(ws.path("starts")));
    QVERIFY(TPhotoUpdater::CheckRequest(Request({})) == "Select the photos to update.");
}

void TestPhotoUpdater::whatFitsIsNotRefused()
{
    TUpdateRequest r = Request({"/p/a.jpg"});
    r.keywordsAdded << QString(21, QChar(u'\u65e5')) + "a"; // 64 bytes
    r.keywordsRemoved << QString(100, QChar('x'));           // taken out, whatever its length
    r.notes = QString(16378, QChar('a'));
    QCOMPARE(TPhotoUpdater::CheckRequest(r), QString());
    // A position that is not written need not be one.
    r.gpsEdited = false;
    r.latitude = "north";
    QCOMPARE(TPhotoUpdater::CheckRequest(r), QString());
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
    QVERIFY(!report.Failed());
    QVERIFY(!report.AllUpdated());
    for (const QString& p : photos) {
        const QJsonObject tags = photofixture::ReadTags(p);
        QCOMPARE(StoredUserComment(p), QString("  Evening walk  "));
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
    r.keywordsAdded = {"stale"};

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
    QVERIFY(report.Failed());
    QCOMPARE(report.photos[0].before, platform::IdentifyFile(shown.toStdString()));
    QVERIFY(!report.photos[0].Written());
    QCOMPARE(Latitude(other), 48.8566);

    // A program that changes a letter in place and sets the time back is caught too.
    const QString quiet = ws.copyPhoto("canon_eos600d_gps_west_iptc_xmp_MM.jpg", "quiet.jpg");
    const std::filesystem::path file(quiet.toStdString());
    r.photos = {quiet};
    r.shownPhoto = quiet;
    r.shownIdentity = platform::IdentifyFile(file);
    const platform::FileTimes times = platform::GetFileTimes(file);
    QByteArray bytes = photofixture::FileBytes(quiet);
    const qsizetype at = bytes.indexOf("Yosemite");
    QVERIFY(at > 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a change time of its own on a coarse clock
    {
        QFile f(quiet);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.seek(at) && f.write("y", 1) == 1);
    }
    platform::SetFileLastWriteTime(file, times.lastWrite);
    QCOMPARE(platform::IdentifyFile(file).mtimeNs, r.shownIdentity.mtimeNs);
    bytes[at] = 'y';
    const TUpdateReport quietReport = Run(ws, r);
    QCOMPARE(quietReport.photos[0].kind, Kind::Refused);
    QCOMPARE(quietReport.photos[0].reason, QString("changed by another program since it was shown"));
    QVERIFY(photofixture::FileBytes(quiet) == bytes);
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
    QVERIFY(WriteTool(ws, "      case \"$photo\" in *hang.jpg) exec sleep 60 ;; esac\n" + kRealTool,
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
                              "'; exec sleep 600 ;; esac\n" + kRealTool));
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
    QVERIFY(report.Failed());
    // What went in is said, not "0 of 32 photos were updated".
    const QStringList lines = report.Text().split('\n');
    QCOMPARE(lines[0], QString("These photos were updated only in part:"));
    const QString said = ": position and notes written; place, the notes' XMP copy and keywords not written: Error: "
                         "Not a valid JPG - photo";
    QCOMPARE(lines[1], "p00.jpg" + said);
    QCOMPARE(lines[1 + 29], "p29.jpg" + said);
    QCOMPARE(lines[1 + 30], QString::fromUtf8("\u2026 and 2 more"));
    for (const QString& p : photos) QCOMPARE(Latitude(p), 48.8566);
}

// What the write refuses (no JPEG, a named pipe, EXIF data that cannot be read
// whole, a photo another program changed after the update read it, a read-only
// photo) is listed with the reason and left as it was; the others are updated.
void TestPhotoUpdater::refusedPhotosAreListedWithTheReasonAndTheRestAreUpdated()
{
    photofixture::Workspace ws;
    // The stand-in tool plays another program too: it appends to the photo it reads.
    QVERIFY(WriteTool(ws, "      case \"$photo\" in *south*) printf '!' >> \"$photo\" ;; esac\n" + kRealTool));
    const QString text = ws.photoDir() + "notes.jpg";
    QFile f(text);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("not a photo");
    f.close();
    const QString pipe = ws.photoDir() + "pipe.jpg";
    testutil::PipeWatch watch(pipe.toStdString());
    QVERIFY(watch.Made());
    const QString damaged = ws.copyPhoto("broken_ifd0_bad_directory_MM.jpg");
    const QString changed = ws.copyPhoto("nikon_d2h_gps_south.jpg");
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
                             "nikon_d2h_gps_south.jpg: "),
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

// A tool whose output is not the photo with only XMP and IPTC changed, for a
// position with its place and for keywords alone: each photo is refused with
// the tool named as the cause, and left byte for byte as it was. An EXIF block
// the tool changed goes through: it is ours (built anew, or the photo's own put
// back). The real tool's output goes through.
void TestPhotoUpdater::aToolThatDamagesThePhotoIsRefusedAndThePhotoStaysAsItWas()
{
    const QString kPhoto = "apple_iphone4_gps_MM.jpg"; // JFIF, colour profile, EXIF, a large image
    const QByteArray original = photofixture::FileBytes(photofixture::CorpusFile(kPhoto));
    const JpegParts photo(original);
    const QByteArray otherImage =
        JpegParts(photofixture::FileBytes(photofixture::CorpusFile("htc_desire_gps_MM.jpg"))).image;
    const QByteArray comment("\xFF\xFE\0\x06tool", 8);
    TUpdateRequest positionAndPlace = Request({});
    positionAndPlace.notesEdited = positionAndPlace.keywordsEdited = false;
    TUpdateRequest keywords = Request({});
    keywords.gpsEdited = keywords.notesEdited = false;
    for (TUpdateRequest r : {positionAndPlace, keywords}) {
        // What the real tool makes of the photo, damaged afterwards: it holds
        // what was asked, so only the damage can refuse it.
        photofixture::Workspace made;
        TPhotoUpdater::ToolWrite write;
        if (r.WritesGps()) {
            write.place = r.place;
            write.address = r.address;
            write.country = r.country;
        }
        write.keywords = r.WritesKeywords();
        const QString madeOutput = made.path("made.jpg");
        photofixture::RunExiftool(TPhotoUpdater::ToolArguments(photofixture::CorpusFile(kPhoto), madeOutput, r, write,
                                                               TPhotoUpdater::ToolFacts{}));
        const QByteArray base = photofixture::FileBytes(madeOutput);
        const JpegParts tool(base);
        QCOMPARE(tool.image, photo.image);
        const qsizetype jfif = tool.Find(0xE0, QByteArray("JFIF\0", 5));
        const qsizetype icc = tool.Find(0xE2, "ICC_PROFILE");
        const qsizetype exif = tool.Find(0xE1, QByteArray("Exif\0", 5));
        QVERIFY(jfif > 0 && icc > 0 && exif > 0);
        const auto changed = [&](const std::function<void(JpegParts&)>& change) {
            JpegParts p = tool;
            change(p);
            return p.Joined();
        };
        const struct {
            const char* name;
            QByteArray output; // empty: the real tool's
            QString refusal;   // empty: updated
        } cases[] = {
            {"the file cut to two thirds", base.left(base.size() * 2 / 3), "changed the image"},
            {"another photo's picture", changed([&](JpegParts& p) { p.image = otherImage; }), "changed the image"},
            {"the colour profile dropped", changed([&](JpegParts& p) { p.segments.remove(icc); }),
             "removed segment APP2"},
            {"the JFIF segment dropped", changed([&](JpegParts& p) { p.segments.remove(jfif); }),
             "removed segment APP0"},
            {"a comment added", changed([&](JpegParts& p) { p.segments.insert(exif + 1, comment); }),
             "added segment COM"},
            {"the EXIF block changed", changed([&](JpegParts& p) { p.segments[exif].back() ^= 0x01; }), {}},
            {"the real tool's", {}, {}},
        };
        for (const auto& c : cases) {
            const QString name = QString(c.name) + (r.WritesGps() ? ", position and place" : ", keywords");
            photofixture::Workspace ws;
            if (c.output.isEmpty()) {
                QVERIFY(ws.linkExiftool());
            } else {
                QFile output(ws.path("tool-output.jpg"));
                QVERIFY(output.open(QIODevice::WriteOnly) && output.write(c.output) == c.output.size());
                output.close();
                QVERIFY(WriteTool(ws, "      cp '" + output.fileName().toUtf8() + "' \"$out\""));
            }
            r.photos = {ws.copyPhoto(kPhoto)};
            const TUpdateReport report = Run(ws, r);
            const QByteArray now = photofixture::FileBytes(r.photos[0]);
            if (!c.refusal.isEmpty()) {
                QVERIFY2(report.photos[0].kind == Kind::Refused, qPrintable(name + ": " + Kinds(report)));
                QCOMPARE(report.photos[0].reason, "the metadata tool " + c.refusal);
                QVERIFY2(now == original, qPrintable(name));
                continue;
            }
            QVERIFY2(report.AllUpdated(), qPrintable(name + ": " + Kinds(report)));
            QCOMPARE(JpegParts(now).image, photo.image);
            if (r.WritesGps()) QCOMPARE(Latitude(r.photos[0]), 48.8566);
            else QVERIFY2(JpegParts(now).Exif() == photo.Exif(), qPrintable(name));
        }
    }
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
    // The warnings exiftool itself gives when it writes into the photo.
    const auto warningsOfAWrite = [&](const QString& photo) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        const QString out = ws.path("probe.jpg");
        p.start(photofixture::SystemExiftool(), {"-XMP-iptcCore:Location=probe", photo, "-o", out});
        p.waitForFinished(60000);
        QFile::remove(out);
        QStringList w;
        for (const QString& line : QString::fromUtf8(p.readAll()).split('\n'))
            if (line.startsWith("Warning")) w << line.left(line.lastIndexOf(" - " + photo));
        return w;
    };
    QList<QStringList> before, warnBefore, warnWriting;
    QList<QByteArray> bytes;
    for (const QString& p : photos) {
        before << kept(p);
        warnBefore << warnings(p);
        warnWriting << warningsOfAWrite(p);
        bytes << photofixture::FileBytes(p);
    }
    const TUpdateReport report = Run(ws, Request(photos));
    for (int i = 0; i < photos.size(); ++i) {
        const TPhotoOutcome& o = report.photos[i];
        // Only a damaged photo may be refused, or refused by the tool (which then
        // names the damage); our part then went in. A warning is told where
        // exiftool gives it for any write into the photo.
        const bool damaged = names[i].startsWith("broken_");
        if (o.kind == Kind::Refused && damaged) {
            QVERIFY2(photofixture::FileBytes(photos[i]) == bytes[i], qPrintable(names[i]));
            continue;
        }
        const bool warned = o.kind == Kind::Warned && !warnWriting[i].isEmpty() &&
                            o.reason == "written with a warning: " + warnWriting[i].first();
        // exiftool may refuse to write into a photo with a warning of its own
        // (XMP it finds faulty): its part is then said not to be written, ours is.
        const bool refusedByTool = o.kind == Kind::ToolFailed && o.Written() && !warnWriting[i].isEmpty() &&
                                   o.reason.endsWith(": " + warnWriting[i].first());
        QVERIFY2(o.kind == Kind::Updated || warned || refusedByTool || (damaged && o.kind == Kind::ToolFailed),
                 qPrintable(names[i] + ": " + o.reason));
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
