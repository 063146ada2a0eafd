// The main window's life cycle: start-up, panels, settings between runs, the
// exit questions, the date text and its copy to the clipboard.
#include "apptest.h"

#include "app/aboutpage.h"
#include "app/bigmap.h"
#include "app/photoinfo.h"
#include "app/updatemodule.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDockWidget>
#include <QFile>
#include <QLabel>
#include "app/photolistview.h"
#include <QLineEdit>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>
#include <QWebEngineView>

namespace {
std::unique_ptr<QSettings> Key() {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("vellimap"),
                                       QStringLiteral("Vellimap_Settings"));
}

void SetGeotable(bool present) {
    QDir().mkpath(apptest::SettingsFolder());
    if (present) {
        QFile f(apptest::GeotablePath());
        QVERIFY(f.open(QIODevice::WriteOnly));
    } else {
        QFile::remove(apptest::GeotablePath());
    }
}
} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void init() {
        apptest::ClearSettings();
        SetGeotable(false);
    }

    void startsWithTitlePanelsAndQuietGauge() {
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        QCOMPARE(f.windowTitle(), QStringLiteral("Vellimap  (64 Bit)"));
        QCOMPARE(QApplication::applicationName(), QStringLiteral("Vellimap"));

        const QStringList captions = {"Photos List",        "Location",      "Photo Preview",
                                      "Photo Information",  "Photo's Notes", "Photo's Keywords",
                                      "Saving Information", "Search Pane"};
        QList<QDockWidget*> docks = {f.photolistdock, f.LMDDockPanel5, f.LMDDockPanel2, f.LMDDockPanel6,
                                     f.LMDDockPanel3, f.LMDDockPanel1, f.LMDDockPanel4, f.LMDDockPanel7};
        for (int i = 0; i < docks.size(); ++i) {
            QCOMPARE(docks[i]->windowTitle(), captions[i]);
            QVERIFY(docks[i]->isVisible());
            QCOMPARE(f.LMDDockSite1UnDock(docks[i]), docks[i] != f.LMDDockPanel5);
            QCOMPARE(bool(docks[i]->features() & QDockWidget::DockWidgetFloatable),
                     docks[i] != f.LMDDockPanel5);
            QCOMPARE(bool(docks[i]->features() & QDockWidget::DockWidgetMovable),
                     docks[i] != f.LMDDockPanel5);
            QVERIFY(!(docks[i]->features() & QDockWidget::DockWidgetClosable));
        }
        QList<QToolButton*> buttons = {f.btnLoadFiles, f.btnLoadFolders, f.btnClearList, f.sBitBtn4,
                                       f.BitBtn1,      f.sBitBtn3,       f.sBitBtn2,     f.sBitBtn1};
        const QStringList texts = {"Load Files",   "Load Folder", "Clear List", "Export List",
                                   "Update Photo", "About",       "Help",       "Exit"};
        for (int i = 0; i < buttons.size(); ++i)
            QCOMPARE(buttons[i]->text(), texts[i]);

        // Shown: the map window hidden and restored; activated: panel cleared, gauge stopped.
        QVERIFY(!w.bigmap->isVisible());
        QCOMPARE(w.bigmap->windowTitle(), QStringLiteral("Map View"));
        QVERIFY(!(w.bigmap->windowState() & Qt::WindowMinimized));
        QVERIFY(!w.aboutpage->isVisible());
        QVERIFY(!w.updatemodule->isVisible());
        QCOMPARE(w.updatemodule->windowTitle(), QStringLiteral("Update Info"));
        QVERIFY(f.firstload);
        QVERIFY(!f.bartimer->isActive());
        QCOMPARE(f.progressbar1->value(), 0);
        QCOMPARE(f.numphotos->text(), QStringLiteral("Number of Photos : 0"));
        QCOMPARE(f.nlat, 40.71427);
        QCOMPARE(f.nlong, -74.00597);
        QVERIFY(f.apppath.endsWith(QLatin1Char('/')));
        QVERIFY(!f.cacheon);

        // The map sits 14 pixels above the map-server row.
        QCOMPARE(f.mapserver->mapTo(f.LMDDockPanel5, QPoint(0, 0)).y() -
                     (f.mapviewer->mapTo(f.LMDDockPanel5, QPoint(0, 0)).y() + f.mapviewer->height()),
                 14);
        QVERIFY(answers.asked.isEmpty());
    }

    void gaugeCyclesBelowAHundred()
    {
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        QList<int> seen;
        for (int tick = 0; tick < 12; ++tick) {
            f.bartimerTimer();
            seen << f.progressbar1->value();
        }
        QCOMPARE(seen, (QList<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 10, 20, 30}));
        QCOMPARE(f.bartimer->interval(), 50);
    }

    void thumbnailsFollowTheListWidth()
    {
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        QCOMPARE(f.filelisting->thumbWidth(), f.filelisting->width() - 20);
        f.resizeDocks({f.photolistdock}, {f.photolistdock->width() + 60}, Qt::Horizontal);
        QTRY_COMPARE(f.filelisting->thumbWidth(), f.filelisting->width() - 20);
        QCOMPARE(f.filelistingModel->thumbnailBox(), QSize(f.filelisting->width() - 20, 165));
    }

    void secondActivationKeepsThePanel() {
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        w.form1->plat->setText(QStringLiteral("12.5"));
        w.form1->FormActivate();
        QCOMPARE(w.form1->plat->text(), QStringLiteral("12.5"));
    }

    void restoresSettings_data() {
        QTest::addColumn<QStringList>("stored"); // name=value pairs; empty: no key at all
        QTest::addColumn<QList<bool>>("boxes");  // preserveddate, savegps, savenotes, savekeywords
        QTest::addColumn<QString>("server");
        const QString on = QStringLiteral("cbChecked"), off = QStringLiteral("cbUnChecked");
        auto all = [&](const QString& server) {
            return QStringList{"preserveddate.state=" + on, "savegps.state=" + on, "savenotes.state=" + on,
                               "savekeywords.state=" + on, "mapserver.text=" + server};
        };
        QTest::newRow("first start") << QStringList() << QList<bool>{true, true, true, true} << "USA";
        QTest::newRow("value missing unchecks")
            << QStringList{"preserveddate.state=" + on, "savegps.state=" + off, "savekeywords.state=" + on,
                           "mapserver.text=Norway"}
            << QList<bool>{true, false, false, true} << "Norway";
        QTest::newRow("case and blanks count")
            << QStringList{"preserveddate.state=cbchecked", "savegps.state=cbChecked ",
                           "savenotes.state=" + on, "savekeywords.state=" + off}
            << QList<bool>{false, false, true, false} << "USA";
        QTest::newRow("blank server keeps USA")
            << all(QStringLiteral("   ")) << QList<bool>{true, true, true, true} << "USA";
        QTest::newRow("Germany comes back as USA")
            << all("Germany") << QList<bool>{true, true, true, true} << "USA";
        QTest::newRow("USA 2 comes back as USA")
            << all("USA 2") << QList<bool>{true, true, true, true} << "USA";
        QTest::newRow("Norway stays") << all("Norway") << QList<bool>{true, true, true, true} << "Norway";
        QTest::newRow("France 1 becomes France")
            << all("France 1") << QList<bool>{true, true, true, true} << "France";
        QTest::newRow("leading blank kept")
            << all(" Holland") << QList<bool>{true, true, true, true} << " Holland";
        QTest::newRow("unlisted text kept") << all("Spain") << QList<bool>{true, true, true, true} << "Spain";
    }

    void restoresSettings() {
        QFETCH(QStringList, stored);
        QFETCH(QList<bool>, boxes);
        QFETCH(QString, server);
        {
            auto key = Key();
            for (const QString& pair : stored) {
                const qsizetype eq = pair.indexOf(QLatin1Char('='));
                key->setValue(pair.left(eq), pair.mid(eq + 1));
            }
        }
        apptest::Answers answers;
        TAppWindows w = CreateAppWindows();
        TForm1& f = *w.form1;
        QCOMPARE(f.preserveddate->isChecked(), boxes[0]);
        QCOMPARE(f.savegps->isChecked(), boxes[1]);
        QCOMPARE(f.savenotes->isChecked(), boxes[2]);
        QCOMPARE(f.savekeywords->isChecked(), boxes[3]);
        QCOMPARE(f.mapserver->currentText(), server);
    }

    void writesSettingsOnEveryCloseRequest() {
        SetGeotable(true);
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        QVERIFY(f.cacheon);
        f.savenotes->setChecked(false);
        f.preserveddate->setChecked(false);
        f.mapserver->setCurrentIndex(f.mapserver->findText(QStringLiteral("Taiwan")));

        answers.reply = false; // "No": the window stays, the settings are written all the same
        QVERIFY(!f.close());
        QVERIFY(f.isVisible());
        QCOMPARE(answers.asked, QStringList{"Do You Want to Exit ?"});
        auto key = Key();
        QCOMPARE(key->value("preserveddate.state").toString(), QStringLiteral("cbUnChecked"));
        QCOMPARE(key->value("savegps.state").toString(), QStringLiteral("cbChecked"));
        QCOMPARE(key->value("savenotes.state").toString(), QStringLiteral("cbUnChecked"));
        QCOMPARE(key->value("savekeywords.state").toString(), QStringLiteral("cbChecked"));
        QCOMPARE(key->value("mapserver.text").toString(), QStringLiteral("Taiwan"));

        // The next start sees them.
        answers.reply = true;
        QVERIFY(f.close());
        w = TAppWindows();
        TAppWindows again = CreateAppWindows();
        QVERIFY(!again.form1->savenotes->isChecked());
        QVERIFY(again.form1->savegps->isChecked());
        QCOMPARE(again.form1->mapserver->currentText(), QStringLiteral("Taiwan"));
    }

    void exitQuestions_data() {
        QTest::addColumn<bool>("cache");
        QTest::addColumn<bool>("viaExitButton");
        QTest::addColumn<QStringList>("asked");
        QTest::newRow("no cache, title bar") << false << false << QStringList();
        QTest::newRow("no cache, Exit") << false << true << QStringList{"Do You Want to Exit?"};
        QTest::newRow("cache, title bar") << true << false << QStringList{"Do You Want to Exit ?"};
        QTest::newRow("cache, Exit") << true << true
                                     << QStringList{"Do You Want to Exit?", "Do You Want to Exit ?"};
    }

    void exitQuestions() {
        QFETCH(bool, cache);
        QFETCH(bool, viaExitButton);
        QFETCH(QStringList, asked);
        SetGeotable(cache);
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        QSignalSpy closed(w.form1.get(), &TForm1::closed);
        // The cache file's state counts at start-up only.
        SetGeotable(!cache);
        if (viaExitButton)
            w.form1->sBitBtn1->click();
        else
            w.form1->close();
        QCOMPARE(answers.asked, asked);
        QCOMPARE(closed.count(), 1);
        QVERIFY(!w.form1->isVisible());
    }

    void unwritableSettingsAreReportedAndTheWindowStillCloses() {
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        // A folder where the settings file should be: nothing can be written there.
        const QString file = Key()->fileName();
        QFile::remove(file);
        QVERIFY(QDir().mkpath(file));
        const bool closed = w.form1->close();
        QDir(file).removeRecursively();
        QVERIFY(closed);
        QCOMPARE(answers.asked.size(), qsizetype(1));
        QVERIFY(answers.asked.first().startsWith(QLatin1String("The settings could not be saved")));
    }

    void exitAnsweredNoDoesNothing() {
        apptest::Answers answers;
        answers.reply = false;
        TAppWindows w = apptest::StartProgram();
        w.form1->sBitBtn1->click();
        QVERIFY(w.form1->isVisible());
        QCOMPARE(answers.asked, QStringList{"Do You Want to Exit?"});
        // No close request, so nothing was written.
        QVERIFY(Key()->allKeys().isEmpty());
    }

    void helpOpensTheUserGuideBesideTheProgram() {
        // The build made the guide beside the program.
        const QString program = QStringLiteral(VELLIMAP_PROGRAM_DIR "/");
        const QByteArray pdf = [&] {
            QFile f(program + QStringLiteral("VellimapWin.pdf"));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        QVERIFY(pdf.startsWith("%PDF-"));
        QVERIFY(pdf.trimmed().endsWith("%%EOF"));
        QVERIFY(pdf.contains("/Type /Page"));

        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        QCOMPARE(w.form1->apppath, QCoreApplication::applicationDirPath() + QLatin1Char('/'));
        w.form1->apppath = program;
        w.form1->sBitBtn2->click();
        QCOMPARE(answers.opened,
                 QList<QUrl>{QUrl::fromLocalFile(program + QStringLiteral("VellimapWin.pdf"))});

        QVERIFY(answers.asked.isEmpty());

        // No program for PDF files here: the user is told where the guide is.
        answers.urlsOpen = false;
        w.form1->sBitBtn2->click();
        QCOMPARE(answers.opened.size(), 2);
        QCOMPARE(answers.asked.size(), 1);
        QVERIFY(answers.asked[0].startsWith(QStringLiteral("No program could open the user guide")));
        QVERIFY(answers.asked[0].endsWith(QDir::toNativeSeparators(program + QStringLiteral("VellimapWin.pdf"))));

        // Without the guide, nothing opens, and the message names where it belongs.
        QTemporaryDir empty;
        w.form1->apppath = empty.path() + QLatin1Char('/');
        w.form1->sBitBtn2->click();
        QCOMPARE(answers.opened.size(), 2);
        QCOMPARE(answers.asked.size(), 2);
        QVERIFY(answers.asked[1].endsWith(QDir::toNativeSeparators(empty.path() + QStringLiteral("/VellimapWin.pdf"))));
    }

    void dateText_data() {
        QTest::addColumn<QString>("exif");
        QTest::addColumn<QString>("expected");
        QTest::newRow("afternoon") << "2019:07:04 15:09:30"
                                   << "Thursday, July 4, 2019 03:09:30 PM";
        QTest::newRow("midnight") << "2020:02:29 00:00:01"
                                  << "Saturday, February 29, 2020 12:00:01 AM";
        QTest::newRow("noon") << "2001:12:31 12:59:59"
                              << "Monday, December 31, 2001 12:59:59 PM";
        QTest::newRow("separators not examined") << "2019-07-04T15:09:30"
                                                 << "Thursday, July 4, 2019 03:09:30 PM";
    }

    void dateText() {
        QFETCH(QString, exif);
        QFETCH(QString, expected);
        const QLocale us(QLocale::English, QLocale::UnitedStates);
        QCOMPARE(photoinfo::DateText(photoinfo::PhotoMoment(exif, QString()), us), expected);
    }

    void unknownDateFallsBackToTheFileTime_data() {
        QTest::addColumn<QString>("exif");
        QTest::newRow("empty") << "";
        QTest::newRow("blank year") << "    :  :     :  :  ";
        QTest::newRow("zeros") << "0000:00:00 00:00:00";
        QTest::newRow("month 13") << "2019:13:04 15:09:30";
        QTest::newRow("too short") << "2019:07";
        QTest::newRow("letters") << "2019:0x:04 15:09:30";
    }

    void unknownDateFallsBackToTheFileTime() {
        QFETCH(QString, exif);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("photo.jpg"));
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("x");
        }
        const QDateTime when(QDate(2011, 3, 5), QTime(7, 8, 9));
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(when, QFileDevice::FileModificationTime));
        }
        QCOMPARE(photoinfo::PhotoMoment(exif, file), when);
        // Without the file: now.
        const QDateTime now = photoinfo::PhotoMoment(exif, dir.filePath(QStringLiteral("missing.jpg")));
        QVERIFY(qAbs(now.secsTo(QDateTime::currentDateTime())) < 5);
    }

    void dateLabelCopiesToTheClipboard() {
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        w.form1->pdate->setText(QStringLiteral("Thursday, July 4, 2019 03:09:30 PM"));
        QTest::mouseClick(w.form1->pdate, Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Thursday, July 4, 2019 03:09:30 PM"));
        QCOMPARE(answers.asked, QStringList{"The Photo Date has been copied to the Clipboard"});
    }
};

VELLIMAP_APP_TEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
