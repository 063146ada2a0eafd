// The program itself, started as a user starts it: as root the browser engine
// cannot start its sandbox, so the program turns it off and says so, and the
// window stays up; as anyone else the sandbox stays on and nothing is said.
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

constexpr const char* kSandboxLine = "without its sandbox";

// The program started offscreen with a home of its own and no sandbox setting.
struct Started {
    QTemporaryDir home;
    QProcess program;

    Started()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("TMPDIR"), home.path());
        // Nothing listens on the discard port: no request leaves the machine.
        env.insert(QStringLiteral("VELLIMAP_NOMINATIM_URL"), QStringLiteral("http://127.0.0.1:9"));
        env.insert(QStringLiteral("VELLIMAP_TILE_SERVER"), QStringLiteral("http://127.0.0.1:9"));
        env.insert(QStringLiteral("VELLIMAP_UPDATE_URL"), QStringLiteral("http://127.0.0.1:9"));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(VELLIMAP_PROGRAM_DIR "/vellimap"), {});
    }
    ~Started()
    {
        program.kill();
        program.waitForFinished(10000);
    }
};

} // namespace

class tst_programstart : public QObject {
    Q_OBJECT

private slots:
    void asRootTheWindowStaysUpWithoutTheSandboxAndSaysSo()
    {
        if (::geteuid() != 0) QSKIP("not run as root");
        Started s;
        QVERIFY(s.program.waitForStarted(30000));
        // The browser engine starts with the main window; without the program's
        // own setting it ends the program at once. The window must still be
        // there once the engine has had ample time to start.
        const bool ended = s.program.waitForFinished(15000);
        const QByteArray err = s.program.readAllStandardError();
        QVERIFY2(!ended, err.left(4000).constData());
        QCOMPARE(s.program.state(), QProcess::Running);
        QCOMPARE(err.count(kSandboxLine), 1);
    }

    void asAnotherUserTheSandboxStaysOn()
    {
        if (::geteuid() == 0) QSKIP("run as root");
        Started s;
        QVERIFY(s.program.waitForStarted(30000));
        s.program.waitForFinished(5000);
        QVERIFY(!s.program.readAllStandardError().contains(kSandboxLine));
    }
};

QTEST_GUILESS_MAIN(tst_programstart)
#include "tst_programstart.moc"
