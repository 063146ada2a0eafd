// The map page's folder: the program's own, closed to everybody else, under a
// name nobody can guess, so that any number of users of one machine each have
// their map, and nothing planted in a shared folder is written through or
// loaded.
#include "apptest.h"

#include "platform/privatefolder.h"

#include <QFileInfo>
#include <QProcess>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kOtherUser = 65534; // nobody

// Sets or removes an environment variable for the life of a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value) : fName(name), fOld(qgetenv(name)), fHad(qEnvironmentVariableIsSet(name)) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~ScopedEnv() {
        if (fHad)
            qputenv(fName, fOld);
        else
            qunsetenv(fName);
    }

private:
    const char* fName;
    QByteArray fOld;
    bool fHad;
};

struct stat Stat(const QString& path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

// Waits until the page has drawn its map, asking it now and then.
bool MapDrawn(QWebEngineView* view) {
    auto ready = std::make_shared<bool>(false);
    for (int waited = 0; waited < 15000 && !*ready; waited += 100) {
        view->page()->runJavaScript(QStringLiteral("typeof map !== 'undefined' && !!map && !!map._loaded"),
                                    [ready](const QVariant& v) { *ready = v.toBool(); });
        QTest::qWait(100);
    }
    return *ready;
}

// Runs one test function of this program in a process of its own.
int RunSelf(const QStringList& prefix, const QProcessEnvironment& env, QByteArray& output) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    const QStringList self = {QCoreApplication::applicationFilePath(), QStringLiteral("pageFolderIsPrivate")};
    const QStringList command = prefix + self;
    p.start(command.first(), command.mid(1));
    if (!p.waitForFinished(120000)) p.kill();
    output = p.readAll();
    const int code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    // What went wrong there, without the start-up chatter.
    if (code != 0) {
        QByteArray failures;
        for (const QByteArray& line : output.split('\n'))
            if (line.startsWith("FAIL") || line.startsWith("   Loc") || line.startsWith("QWARN") ||
                line.startsWith("QFATAL") || line.startsWith("Totals"))
                failures += line + '\n';
        output = failures.isEmpty() ? output.right(2000) : failures;
    }
    return code;
}

} // namespace

class TestMapPageFolder : public QObject {
    Q_OBJECT
private slots:
    void init() { apptest::ClearSettings(); }

    // What every instance of the program finds: its page in a folder of its
    // own, closed to others, where it would make one now.
    void pageFolderIsPrivate() {
        // Run by the test below as another program: it says where the shared
        // temporary folder is.
        const QByteArray shared = qgetenv("VELLIMAP_TEST_SHARED_TMP");
        ScopedEnv tmp("TMPDIR", shared.isEmpty() ? qgetenv("TMPDIR") : shared);
        ScopedEnv runtime("XDG_RUNTIME_DIR", shared.isEmpty() ? qgetenv("XDG_RUNTIME_DIR") : QByteArray());
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        QVERIFY(MapDrawn(f.mapviewer));
        QVERIFY2(answers.asked.isEmpty(), qPrintable(answers.asked.join(QLatin1Char('\n'))));

        const QFileInfo page(f.mapPagePath());
        const QString folder = page.absolutePath();
        QCOMPARE(QFileInfo(folder).absolutePath(),
                 QString::fromStdString(platform::PrivateFolder::Parent().string()));
        QVERIFY(QFileInfo(folder).fileName().startsWith(QLatin1String("vellimap-map-")));
        const struct stat st = Stat(folder);
        QVERIFY(S_ISDIR(st.st_mode));
        QCOMPARE(st.st_mode & 07777, mode_t(0700));
        QCOMPARE(st.st_uid, ::getuid());
        QVERIFY(S_ISREG(Stat(page.filePath()).st_mode));
        QCOMPARE(f.mapviewer->url().toLocalFile(), page.filePath());
    }

    // Two users share the temporary folder, as /tmp is shared, with traps laid
    // under the page's old fixed name; a third instance has a runtime folder.
    void everyUserAndInstanceHasAPageFolderOfItsOwn() {
        // In the machine's shared temporary folder: the test's own is closed
        // to the other user.
        QTemporaryDir base(QStringLiteral("/tmp/vellimap-users-XXXXXX"));
        QVERIFY(base.isValid());
        ::chmod(QFile::encodeName(base.path()).constData(), 0755);
        const QString shared = base.filePath(QStringLiteral("shared"));
        QDir().mkpath(shared);
        ::chmod(QFile::encodeName(shared).constData(), 01777);
        const QString victim = base.filePath(QStringLiteral("victim.txt"));
        {
            QFile v(victim);
            QVERIFY(v.open(QIODevice::WriteOnly));
            v.write("keep me");
        }
        QVERIFY(QFile::link(victim, shared + QStringLiteral("/p.html")));
        QCOMPARE(::mkfifo(QFile::encodeName(shared + QStringLiteral("/p.html.tmp")).constData(), 0666), 0);

        ScopedEnv tmp("TMPDIR", QFile::encodeName(shared));
        ScopedEnv noRuntime("XDG_RUNTIME_DIR", QByteArray());
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        QVERIFY(MapDrawn(f.mapviewer));
        const QString mine = QFileInfo(f.mapPagePath()).absolutePath();
        QCOMPARE(QFileInfo(mine).absolutePath(), shared);
        QCOMPARE(Stat(mine).st_mode & 07777, mode_t(0700));

        // Another instance of the same user, with a home and a runtime folder
        // of its own.
        const QString home = base.filePath(QStringLiteral("home"));
        const QString run = base.filePath(QStringLiteral("run"));
        QDir().mkpath(home);
        QDir().mkpath(run);
        ::chmod(QFile::encodeName(run).constData(), 0700);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), run);
        env.insert(QStringLiteral("TMPDIR"), shared);
        QByteArray output;
        QVERIFY2(RunSelf({}, env, output) == 0, output.constData());
        QVERIFY2(QDir(run).isEmpty(), "the other instance's folder is gone with it");

        // Another user, who shares only the temporary folder.
        if (::getuid() == 0) {
            const QString theirs = base.filePath(QStringLiteral("other-home"));
            QDir().mkpath(theirs);
            QCOMPARE(::chown(QFile::encodeName(theirs).constData(), kOtherUser, kOtherUser), 0);
            QProcessEnvironment other = QProcessEnvironment::systemEnvironment();
            other.insert(QStringLiteral("HOME"), theirs);
            other.insert(QStringLiteral("TMPDIR"), shared);
            other.insert(QStringLiteral("VELLIMAP_TEST_SHARED_TMP"), shared);
            other.remove(QStringLiteral("XDG_RUNTIME_DIR"));
            const QStringList asOther = {QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
                                         QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                                         QStringLiteral("--")};
            QVERIFY2(RunSelf(asOther, other, output) == 0, output.constData());
        }

        // This instance goes on drawing its pages; the traps are as they were.
        f.nogeo();
        QVERIFY(MapDrawn(f.mapviewer));
        QCOMPARE(QFileInfo(f.mapPagePath()).absolutePath(), mine);
        QVERIFY(answers.asked.isEmpty());
        QFile v(victim);
        QVERIFY(v.open(QIODevice::ReadOnly));
        QCOMPARE(v.readAll(), QByteArray("keep me"));
        QVERIFY(QFileInfo(shared + QStringLiteral("/p.html")).isSymLink());
        QVERIFY(S_ISFIFO(Stat(shared + QStringLiteral("/p.html.tmp")).st_mode));
        if (::getuid() != 0) QSKIP("not the superuser: the run as another user was left out");
    }
};

VELLIMAP_APP_TEST_MAIN(TestMapPageFolder)
#include "tst_mappagefolder.moc"
