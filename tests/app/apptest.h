#pragma once
// Shared set-up of the window tests: a private home for the settings and the
// settings folder, a closed geocoding address, message boxes answered by the
// test, and the program's windows created as at start-up.
#include "app/appdialogs.h"
#include "app/appwindows.h"
#include "app/mainwindow.h"
#include "geo/nominatim.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace apptest {

// Must run before the QApplication exists.
inline QTemporaryDir& Home() {
    static QTemporaryDir dir;
    return dir;
}

inline void PrepareEnvironment() {
    const QByteArray home = Home().path().toUtf8();
    qputenv("XDG_CONFIG_HOME", home + "/config");
    qputenv("XDG_DATA_HOME", home + "/data");
    // The map page file lives in the temporary folder: one of its own for each
    // test program, so that programs running side by side do not share it.
    QDir().mkpath(QString::fromUtf8(home + "/tmp"));
    qputenv("TMPDIR", home + "/tmp");
    // The same for the runtime folder, where the program's private folders go
    // first: closed to others, as a session's is.
    QDir().mkpath(QString::fromUtf8(home + "/run"));
    QFile(QString::fromUtf8(home + "/run")).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", home + "/run");
    // Nothing listens on the discard port: geocoding fails at once.
    qputenv("VELLIMAP_NOMINATIM_URL", "http://127.0.0.1:9");
    qputenv("VELLIMAP_TILE_SERVER", "http://127.0.0.1:9");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

// The one-second spacing of geocoding requests is the geocoder's own business
// (tested there); the window tests need not wait for it.
inline void NoRequestSpacing()
{
    geo::NominatimSpacer().SetClock([] { return std::chrono::steady_clock::now(); },
                                    [](std::chrono::steady_clock::duration) {});
}

inline QString SettingsFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Vellimap/");
}

inline QString GeotablePath() {
    return SettingsFolder() + QStringLiteral("geotable.gtc");
}

inline QString CorpusDir() {
    return QStringLiteral(VELLIMAP_CORPUS_DIR "/files");
}
inline QString CorpusFile(const char* name) {
    return CorpusDir() + QLatin1Char('/') + QLatin1String(name);
}

// The names of the corpus's photos as its INDEX.tsv lists them, sorted: the
// photos a test over the whole corpus must find.
inline QStringList CorpusNames() {
    QFile index(QStringLiteral(VELLIMAP_CORPUS_DIR "/INDEX.tsv"));
    QStringList names;
    if (!index.open(QIODevice::ReadOnly)) return names;
    const QList<QByteArray> lines = index.readAll().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i)
        if (!lines[i].trimmed().isEmpty()) names << QString::fromUtf8(lines[i].split('\t').first());
    names.sort();
    return names;
}

// What the message boxes asked, answered with a fixed reply.
struct Answers {
    QStringList asked;
    bool reply = true;
    Answers() {
        appdialogs::SetHook([this](const QString& text, bool) {
            asked << text;
            return reply;
        });
        appdialogs::SetUrlHook([this](const QUrl& url) {
            opened << url;
            return urlsOpen;
        });
    }
    ~Answers() {
        appdialogs::SetHook({});
        appdialogs::SetUrlHook({});
    }
    QList<QUrl> opened;
    // Whether the system has a program for what is opened.
    bool urlsOpen = true;
};

// The windows as at start-up, the main window shown and active.
inline TAppWindows StartProgram() {
    TAppWindows w = CreateAppWindows();
    w.form1->show();
    w.form1->activateWindow();
    if (!QTest::qWaitForWindowActive(w.form1.get())) qWarning("main window not active");
    return w;
}

// Types into a line edit as the user does, key by key, replacing its text: the
// window counts it as an edit, which a text set by code is not.
inline void Type(QLineEdit* field, const QString& text) {
    field->selectAll();
    if (text.isEmpty())
        QTest::keyClick(field, Qt::Key_Backspace);
    else
        QTest::keyClicks(field, text);
}

// Until the "Update Photo" run started by a click has ended and said so.
inline bool WaitForUpdateRun(const TForm1& f, int timeoutMs = 300000) {
    return QTest::qWaitFor([&] { return !f.updating(); }, timeoutMs);
}

inline void ClearSettings() {
    auto key = std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                           QStringLiteral("vellimap"), QStringLiteral("Vellimap_Settings"));
    key->clear();
    key->sync();
}

} // namespace apptest

// A main() that prepares the environment before the application exists.
#define VELLIMAP_APP_TEST_MAIN(TestClass)                                                                    \
    int main(int argc, char** argv) {                                                                        \
        apptest::PrepareEnvironment();                                                                       \
        QApplication app(argc, argv);                                                                        \
        SetUpApplicationLook();                                                                              \
        apptest::NoRequestSpacing();                                                                         \
        TestClass test;                                                                                      \
        return QTest::qExec(&test, argc, argv);                                                              \
    }
