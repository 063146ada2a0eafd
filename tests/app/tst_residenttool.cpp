// The resident exiftool: file names reach it whole or are refused, no process
// it started outlives it or this program, and what it prints comes back plain.
#include "app/residenttool.h"
#include "photofixture.h"

#include <QtTest>

#include <cstdio>
#include <thread>

#include <unistd.h>

namespace {

// Set in the environment of this program started again as a host: the tool to
// keep running in it.
constexpr char kHostVariable[] = "VELLIMAP_RESIDENT_TOOL_HOST";

// The processes in /proc: each one's id, state, parent and group.
struct ProcessEntry {
    qint64 pid = 0;
    char state = 0;
    qint64 parent = 0;
    qint64 group = 0;
};

QList<ProcessEntry> Processes()
{
    QList<ProcessEntry> entries;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = name.toLongLong(&number);
        if (!number) continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        // "pid (name) state ppid pgrp ...": the name may hold blanks and ")".
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 3 || fields[0].isEmpty()) continue;
        entries.push_back({pid, fields[0][0], fields[1].toLongLong(), fields[2].toLongLong()});
    }
    return entries;
}

// True when no process of the group is left but zombies that nobody has
// reaped yet (whose reaping this test cannot count on).
bool GroupEnded(qint64 group)
{
    for (const ProcessEntry& p : Processes())
        if (p.group == group && p.state != 'Z') return false;
    return true;
}

// True when the process has ended (gone, or a zombie).
bool ProcessEnded(qint64 pid)
{
    for (const ProcessEntry& p : Processes())
        if (p.pid == pid) return p.state == 'Z';
    return true;
}

// This program as a host of a resident exiftool: it runs one command, prints
// the tool's process id and group, and waits to be killed.
int RunHost(int argc, char** argv, const QString& exiftool)
{
    QCoreApplication app(argc, argv);
    TResidentTool tool(exiftool);
    if (tool.Execute("-ver\n", 120000).status != TResidentTool::Result::Status::Done) return 2;
    for (const ProcessEntry& p : Processes()) {
        if (p.parent != ::getpid() || p.state == 'Z') continue;
        std::printf("%lld %lld\n", static_cast<long long>(p.pid), static_cast<long long>(p.group));
        std::fflush(stdout);
        for (;;) ::pause();
    }
    return 3;
}

// A stand-in for exiftool that speaks its protocol: atStart runs once, then for
// each command onExecute runs with $n, the command's number, before the tool
// answers "{ready$n}". It ends at the end of its input.
bool WriteStandIn(const QString& path, const QByteArray& atStart, const QByteArray& onExecute)
{
    QFile tool(path);
    if (!tool.open(QIODevice::WriteOnly)) return false;
    tool.write("#!/bin/sh\n" + atStart +
               "\nwhile IFS= read -r line; do\n"
               "  case \"$line\" in\n"
               "    -execute*) n=${line#-execute}\n" +
               onExecute +
               "\n      echo \"{ready$n}\" ;;\n"
               "  esac\n"
               "done\n");
    tool.close();
    return tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A JPEG file's image: its bytes from the start of the scan on, which a change
// of metadata leaves as they are.
QByteArray ImageBytes(const QByteArray& jpeg)
{
    qsizetype at = 2;
    while (at + 4 <= jpeg.size() && uchar(jpeg[at]) == 0xFF) {
        if (uchar(jpeg[at + 1]) == 0xDA) return jpeg.mid(at);
        at += 2 + (uchar(jpeg[at + 2]) << 8 | uchar(jpeg[at + 3]));
    }
    return {};
}

} // namespace

class TestResidentTool : public QObject {
    Q_OBJECT

private slots:
    void fileNamesReachTheToolWhole();
    void aFileNameNoLineCarriesIsRefused();
    void theToolEndsWithAKilledProgram();
    void theToolsGroupEndsWithTheTool_data();
    void theToolsGroupEndsWithTheTool();
    void theToolsMessagesComeBackPlain();
};

// Each photo lies beside a decoy: its name with the odd characters taken out,
// which is the file the tool would read if they were lost on the way.
void TestResidentTool::fileNamesReachTheToolWhole()
{
    const struct {
        QString name;
        QString decoy;
    } cases[] = {
        {"photo\x01.jpg", "photo.jpg"},
        {"photo\x1b[31m.jpg", "photo[31m.jpg"},
        {"photo\x7f\x0b\x0c.jpg", "photo.jpg"},
        {"photo\t.jpg", "photo.jpg"},
        {"photo.jpg ", "photo.jpg"},
        {" photo.jpg", "photo.jpg"},
        {"%d%f.jpg", ".jpg"}, // a photo's own name is no pattern
    };
    photofixture::Workspace ws;
    TResidentTool tool(photofixture::SystemExiftool());
    int index = 0;
    for (const auto& c : cases) {
        const QString photo = ws.copyPhoto("nikon_d800_gps_MM.jpg", c.name);
        QVERIFY(!photo.isEmpty());
        QVERIFY(!ws.copyPhoto("canon_eos20d.jpg", c.decoy).isEmpty());
        const QString output = ws.path(QStringLiteral("out-%1.jpg").arg(++index));
        QByteArray lines;
        QStringList files;
        QString why;
        const QStringList arguments{"-charset", "filename=UTF8", photo, "-Description=whole", "-o", output};
        QVERIFY2(TResidentTool::ArgumentLines(arguments, ws.path({}), "v", lines, files, &why),
                 qPrintable(why));
        QVERIFY(lines.contains('\n' + photo.toUtf8() + '\n'));
        const TResidentTool::Result r = tool.Execute(lines, 120000);
        QCOMPARE(r.status, TResidentTool::Result::Status::Done);
        // exiftool writes no photo whose name ends with a blank, as it knows a
        // photo's type by its extension; it reads no other file instead either.
        if (!QFileInfo::exists(output) && c.name.endsWith(' ')) continue;
        const QByteArray image = ImageBytes(photofixture::FileBytes(output));
        const QByteArray name = c.name.toUtf8().toPercentEncoding();
        QVERIFY2(!image.isEmpty(), qPrintable(name + ": " + r.output));
        QVERIFY2(image == ImageBytes(photofixture::FileBytes(photo)), name.constData());
    }
}

void TestResidentTool::aFileNameNoLineCarriesIsRefused()
{
    const QString lineBreak = "holds a line break, which cannot be handed to exiftool";
    const QString pattern = ", which exiftool would replace by a part of the photo's name";
    const struct {
        QStringList arguments;
        QString folder;
        QString why;
    } cases[] = {
        {{"/photos/two\nlines.jpg"}, "/values", "its file name " + lineBreak},
        {{"/photos/cr\r.jpg"},
         "/values",
         "its file name holds a carriage return, which cannot be handed to exiftool"},
        {{QString("/photos/nul") + QChar(0) + ".jpg"}, "/values",
         "its file name holds a NUL character, which no file name can hold"},
        {{" relative.jpg"}, "/values", "its file name starts with a blank, which exiftool would drop"},
        {{"#relative.jpg"},
         "/values",
         "its file name starts with \"#\", which exiftool would take for a comment"},
        {{"/photos/a.jpg", ""}, "/values", "its file name is empty"},
        {{"/photos/a.jpg", "-o", "/out/two\nlines.jpg"},
         "/values",
         "the name of exiftool's output file " + lineBreak},
        {{"/photos/a.jpg", "-O", "/out/%-2f.jpg"},
         "/values",
         "the name of exiftool's output file holds \"%-2f\"" + pattern},
        {{"-tagsFromFile", "/photos/%e"},
         "/values",
         "the name of the file exiftool copies tags from holds \"%e\"" + pattern},
        {{"-Description<=/values/%d"}, "/values", "the name of exiftool's value file holds \"%d\"" + pattern},
        // A value that needs a file, in a folder whose name no line can carry.
        {{"/photos/a.jpg", "-Description=two\nlines"},
         "/val\nues",
         "the name of exiftool's value file " + lineBreak},
        {{"/photos/a.jpg", "-Description=" + QString(QChar(0xD800))},
         "/values",
         "a value holds text that is not valid Unicode, which cannot be handed to exiftool"},
    };
    for (const auto& c : cases) {
        QByteArray lines;
        QStringList files;
        QString why;
        QVERIFY2(!TResidentTool::ArgumentLines(c.arguments, c.folder, "v", lines, files, &why),
                 qPrintable(c.arguments.join('|')));
        QCOMPARE(why, c.why);
        QVERIFY(files.isEmpty());
    }
    // Names that are patterns only where the tool reads them as patterns.
    QByteArray lines;
    QStringList files;
    QString why = "stale";
    QVERIFY(TResidentTool::ArgumentLines({"/photos/100%done.jpg", "-tagsFromFile", "@", "-o", "/out/50%.jpg"},
                                         "/values", "v", lines, files, &why));
    QCOMPARE(lines, QByteArray("/photos/100%done.jpg\n-tagsFromFile\n@\n-o\n/out/50%.jpg\n"));
    QVERIFY(why.isEmpty());
}

// Killed, a program leaves no exiftool behind, whose waiting for input would
// keep it running for ever.
void TestResidentTool::theToolEndsWithAKilledProgram()
{
    QProcess host;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kHostVariable, photofixture::SystemExiftool());
    host.setProcessEnvironment(environment);
    host.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(host.waitForStarted(60000));
    const QDeadlineTimer started(120000);
    while (!host.canReadLine() && host.state() == QProcess::Running && !started.hasExpired())
        host.waitForReadyRead(1000);
    const QList<QByteArray> ids = host.readLine().trimmed().split(' ');
    QCOMPARE(ids.size(), 2);
    const qint64 tool = ids[0].toLongLong();
    const qint64 group = ids[1].toLongLong();
    QVERIFY(tool > 0);
    QCOMPARE(group, tool);
    QVERIFY(!GroupEnded(group));

    host.kill();
    QVERIFY(host.waitForFinished(60000));
    QTRY_VERIFY_WITH_TIMEOUT(GroupEnded(group), 30000);
}

// However the tool ends, a process it started (one that ignores being asked
// to end) ends with it.
void TestResidentTool::theToolsGroupEndsWithTheTool_data()
{
    QTest::addColumn<QByteArray>("onExecute");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("cancel");
    using Status = TResidentTool::Result::Status;
    QTest::newRow("stopped after answering") << QByteArray(":") << int(Status::Done) << false;
    QTest::newRow("ended by itself") << QByteArray("exit 3") << int(Status::Died) << false;
    QTest::newRow("timed out") << QByteArray("exec sleep 300") << int(Status::TimedOut) << false;
    QTest::newRow("cancelled") << QByteArray("exec sleep 300") << int(Status::Cancelled) << true;
}

void TestResidentTool::theToolsGroupEndsWithTheTool()
{
    QFETCH(QByteArray, onExecute);
    QFETCH(int, status);
    QFETCH(bool, cancel);
    photofixture::Workspace ws;
    const QString childFile = ws.path("child");
    const QByteArray file = "'" + childFile.toUtf8() + "'";
    const QByteArray startChild = "(trap '' TERM; exec sleep 300) &\necho $! > " + file + ".new; mv " + file +
                                  ".new " + file;
    QVERIFY(WriteStandIn(ws.appPath() + "exiftool", startChild, "      " + onExecute));
    std::atomic<bool> cancelled = false;
    qint64 child = 0;
    {
        TResidentTool tool(ws.appPath() + "exiftool");
        // Cancelled once the child is there, so that its end is the tool's doing.
        std::thread user([&] {
            while (cancel && !QFileInfo::exists(childFile))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            cancelled = cancel;
        });
        const TResidentTool::Result r = tool.Execute("photo.jpg\n", cancel ? 600000 : 5000, &cancelled);
        user.join();
        QCOMPARE(int(r.status), status);
        child = QString::fromUtf8(photofixture::FileBytes(childFile)).trimmed().toLongLong();
        QVERIFY(child > 0);
    }
    QTRY_VERIFY_WITH_TIMEOUT(ProcessEnded(child), 30000);
}

void TestResidentTool::theToolsMessagesComeBackPlain()
{
    photofixture::Workspace ws;
    // Colours (CSI, also as the one character U+009B), a window title (OSC, ended
    // by BEL or by ST), a character set switch, a lone ESC, other controls, and
    // line ends of other systems.
    QVERIFY(WriteStandIn(ws.appPath() + "exiftool", {},
                         "      printf '\\033[1;31mError:\\033[0m Not a valid JPG - photo.jpg\\r\\n'\n"
                         "      printf '\\033]0;exiftool\\007\\033]2;title\\033\\\\' >&2\n"
                         "      printf 'Warning: \\302\\23332mminor\\033(B\\n' >&2\n"
                         "      printf 'a\\001b\\033\\tc\\177d\\rlast\\n'"));
    TResidentTool tool(ws.appPath() + "exiftool");
    const TResidentTool::Result r = tool.Execute("photo.jpg\n", 120000);
    QCOMPARE(r.status, TResidentTool::Result::Status::Done);
    QCOMPARE(r.output, QString("Error: Not a valid JPG - photo.jpg\nWarning: minor\nab\tcd\nlast\n"));
}

int main(int argc, char** argv)
{
    if (const QString exiftool = qEnvironmentVariable(kHostVariable); !exiftool.isEmpty())
        return RunHost(argc, argv, exiftool);
    QCoreApplication app(argc, argv);
    TestResidentTool test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_residenttool.moc"
