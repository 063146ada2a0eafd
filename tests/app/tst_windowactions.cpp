// The main window's "Update Photo", "Export List", "About" and "Check for Updates"
// buttons, driven in the real window.
#include "apptest.h"
#include "nominatimstandin.h"
#include "photofixture.h"

#include "app/aboutpage.h"
#include "app/photolistmodel.h"
#include "app/photolistview.h"
#include "app/updatemodule.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Answers the export's save dialog with a file name, as the user would.
class SaveDialogAnswer {
public:
    explicit SaveDialogAnswer(const QString& file)
    {
        fTimer.setInterval(20);
        QObject::connect(&fTimer, &QTimer::timeout, [this, file] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            fTimer.stop();
            dialog->setDirectory(QFileInfo(file).path());
            if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name->setText(file);
            static_cast<QDialog*>(dialog)->accept();
        });
        fTimer.start();
    }

private:
    QTimer fTimer;
};

// The reverse geocoding stand-in names the position it was asked.
const char kNamingReply[] = "{\"address\":{\"road\":\"Road {lat}\",\"country\":\"Country {lon}\"}}";

// A photo without a position, then photos with positions of their own.
QStringList ExportPhotos(const photofixture::Workspace& ws)
{
    return {ws.copyPhoto("canon_eos20d.jpg"), ws.copyPhoto("nikon_d2h_gps_south.jpg"),
            ws.copyPhoto("htc_desire_gps_MM.jpg")};
}

// Starts "Export List" into file, the save dialog answered.
void StartExport(TForm1& f, const QString& file)
{
    SaveDialogAnswer answer(file);
    f.sBitBtn4->click();
}

} // namespace

class TestWindowActions : public QObject {
    Q_OBJECT
private slots:
    void init() { apptest::ClearSettings(); }

    void updatePhotoWritesEverySelectedPhoto()
    {
        photofixture::Workspace ws;
        const QStringList photos = {ws.copyPhoto("canon_eos20d.jpg"), ws.copyPhoto("nikon_d2h_gps_south.jpg"),
                                    ws.copyPhoto("nikon_d800_gps_MM.jpg")};
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.apppath = ws.appPath(); // no tool beside this program
        f.loadfiles(photos);
        QTRY_VERIFY_WITH_TIMEOUT(f.filelistingModel->thumbnailsIdle(), 20000);
        f.SelectAll1Click();
        QCOMPARE(f.filelisting->selectionModel()->selectedRows().size(), 3);

        apptest::Type(f.plat, "-12.5");
        apptest::Type(f.plong, "130.25");
        f.pnote->setPlainText("Written through the window");
        f.savekeywords->setChecked(false); // no tool: only what goes without one
        answers.asked.clear();
        f.BitBtn1->click(); // the tool-bar button clicks the panel's button
        QVERIFY(f.updating());
        QVERIFY(!f.btnUpdatePhoto->isEnabled() && !f.BitBtn1->isEnabled());
        QVERIFY(f.btnCancelUpdate->isVisible());
        f.sBitBtn4->click(); // the list is not exported while photos are updated
        QCOMPARE(answers.asked, QStringList{"Photos are being updated. Export the list once they are done."});
        QVERIFY(!f.exporting());
        answers.asked.clear();
        QVERIFY(apptest::WaitForUpdateRun(f));

        // No geocoder answers here, so no place is known for the typed
        // position; none of these photos held one to take away.
        QCOMPARE(answers.asked, QStringList{"All Photos Updated"});
        QVERIFY(!f.progressbar1->isTextVisible());
        QCOMPARE(f.progressbar1->value(), 0);
        QVERIFY(f.btnUpdatePhoto->isEnabled() && f.BitBtn1->isEnabled());
        QVERIFY(!f.btnCancelUpdate->isVisible());
        for (const QString& p : photos) {
            const QJsonObject tags = photofixture::ReadTags(p);
            QCOMPARE(tags.value("Composite:GPSLatitude").toDouble(), -12.5);
            QCOMPARE(tags.value("Composite:GPSLongitude").toDouble(), 130.25);
            QCOMPARE(photofixture::Text(tags, "ExifIFD:UserComment"), QString("Written through the window"));
        }
    }

    // The service holds the second photo's lookup: meanwhile the status bar
    // tells the photo in hand, the list takes a click, and Cancel ends the
    // export without a file.
    void exportShowsItsProgressTakesInputAndCancels()
    {
        NominatimStandIn nominatim;
        nominatim.setReverseReply(kNamingReply);
        nominatim.setReverseDelay(60000);
        photofixture::Workspace ws;
        const QStringList photos = ExportPhotos(ws);
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.loadfiles(photos);
        QCOMPARE(f.filelistingModel->rowCount(), 3);
        answers.asked.clear();

        const QString out = ws.path("list.csv");
        StartExport(f, out);
        QVERIFY(f.exporting());
        QTRY_COMPARE_WITH_TIMEOUT(f.bstatus->text(), QString("Exporting photo 2 of 3"), 20000);
        QCOMPARE(f.progressbar1->maximum(), 3);
        QCOMPARE(f.progressbar1->value(), 1);
        QVERIFY(f.btnCancelUpdate->isVisible() && f.btnCancelUpdate->isEnabled());
        QVERIFY(!f.sBitBtn4->isEnabled() && !f.BitBtn1->isEnabled() && !f.btnUpdatePhoto->isEnabled());

        // A click on the third photo shows it while the export waits.
        const QRect third = f.filelisting->visualRect(f.filelistingModel->index(2));
        QTest::mouseClick(f.filelisting->viewport(), Qt::LeftButton, Qt::NoModifier, third.center());
        QCOMPARE(f.filelisting->currentIndex().row(), 2);
        QCOMPARE(f.filename, photos[2]);
        QVERIFY(f.exporting());

        QTest::mouseClick(f.btnCancelUpdate, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!f.exporting(), 20000);
        QCOMPARE(f.bstatus->text(), QString("Export cancelled"));
        QVERIFY(answers.asked.isEmpty());
        QVERIFY(!QFileInfo::exists(out));
        QCOMPARE(QDir(ws.path("")).entryList(QDir::Files), QStringList{});
        QVERIFY(!f.btnCancelUpdate->isVisible());
        QVERIFY(f.sBitBtn4->isEnabled() && f.BitBtn1->isEnabled() && f.btnUpdatePhoto->isEnabled());
        QCOMPARE(f.progressbar1->maximum(), 100);
        QCOMPARE(f.progressbar1->value(), 0);
        QCOMPARE(f.btnCancelUpdate->toolTip(), QString("Stop updating photos after the photo in hand"));
        // The list is the user's again, and so is "Update Photo".
        QVERIFY(!f.updating());
    }

    void closingDuringAnExportAsks_data()
    {
        QTest::addColumn<bool>("stop");
        QTest::newRow("No: the export goes on and its file is written") << false;
        QTest::newRow("Yes: the export stops, no file, the window closes") << true;
    }

    void closingDuringAnExportAsks()
    {
        QFETCH(bool, stop);
        NominatimStandIn nominatim;
        nominatim.setReverseReply(kNamingReply);
        // Long enough for the question to come while a lookup is out.
        nominatim.setReverseDelay(stop ? 60000 : 2000);
        photofixture::Workspace ws;
        const QStringList photos = ExportPhotos(ws);
        apptest::Answers answers;
        answers.reply = stop;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        QSignalSpy closed(&f, &TForm1::closed);
        f.loadfiles(photos);
        answers.asked.clear();

        const QString out = ws.path("list.csv");
        StartExport(f, out);
        QTRY_COMPARE_WITH_TIMEOUT(f.bstatus->text(), QString("Exporting photo 2 of 3"), 20000);
        QVERIFY(!f.close());
        QCOMPARE(answers.asked, QStringList{"The list is still being exported. Stop the export without writing the "
                                            "file and close the program?"});
        if (stop) {
            QTRY_VERIFY_WITH_TIMEOUT(!f.isVisible(), 20000);
            QVERIFY(!f.exporting());
            QCOMPARE(closed.size(), 1);
            QCOMPARE(answers.asked.size(), 1); // nothing more asked or said
            QVERIFY(!QFileInfo::exists(out));
            QCOMPARE(QDir(ws.path("")).entryList(QDir::Files), QStringList{});
            return;
        }
        QVERIFY(f.exporting() && f.isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!f.exporting(), 60000);
        QCOMPARE(answers.asked.last(), out + " Saved");
        QVERIFY(f.isVisible());
        QCOMPARE(closed.size(), 0);
        const QStringList lines = QString::fromUtf8(photofixture::FileBytes(out)).split("\r\n");
        QCOMPARE(lines.size(), 5); // the header, three photos, and the end of the last line
        QVERIFY(lines[2].contains("\"Road -0.3713\""));
        QVERIFY(lines[3].contains("\"Road "));
        QCOMPARE(lines[4], QString());
    }

    void exportOfAnEmptyList()
    {
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        answers.asked.clear();
        w.form1->sBitBtn4->click();
        QCOMPARE(answers.asked, QStringList{"There is nothing to export"});
    }

    void aboutTwiceIsOneBoxAndChecksForUpdates()
    {
        // The maker's site takes its time.
        std::atomic<bool> asked{false};
        httplib::Server site;
        site.Get("/download/ver/vellimap.txt", [&](const httplib::Request&, httplib::Response& res) {
            asked = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            res.set_content("1.41\r\n", "text/plain");
        });
        const int port = site.bind_to_any_port("127.0.0.1");
        std::thread serving([&] { site.listen_after_bind(); });
        while (!site.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        qputenv("VELLIMAP_UPDATE_URL", QByteArray("http://127.0.0.1:") + QByteArray::number(port));

        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.sBitBtn3->click();
        w.aboutpage->version->setText("changed");
        f.sBitBtn3->click();
        int boxes = 0;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (qobject_cast<Taboutpage*>(top) && top->isVisible()) ++boxes;
        QCOMPARE(boxes, 1);
        QCOMPARE(w.aboutpage->version->text(), QString("v1.40  (64 Bit)"));

        // While the site is asked, the button says so, and the windows take input.
        QStringList seen;
        QTimer watch;
        watch.setInterval(10);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (!asked || !seen.isEmpty()) return;
            seen << w.aboutpage->sButton1->text() << (w.aboutpage->sButton1->isEnabled() ? "on" : "off");
            f.plat->setText("12.5");
        });
        watch.start();
        w.aboutpage->sButton1->click();
        watch.stop();
        QCOMPARE(seen, (QStringList{"Checking for updates\u2026", "off"}));
        QCOMPARE(f.plat->text(), QString("12.5"));
        QCOMPARE(w.aboutpage->sButton1->text(), QString("Check for Updates"));
        QVERIFY(w.aboutpage->sButton1->isEnabled());
        QVERIFY(w.updatemodule->isVisible());
        QCOMPARE(w.updatemodule->verinfo->text(), QString("There is a newer version v1.41 available for download"));
        QCOMPARE(w.updatemodule->updateexe->text(), QString("EXE Installer v1.41 (64 Bit)"));
        QVERIFY(w.aboutpage->isVisible());

        site.stop();
        serving.join();
        qunsetenv("VELLIMAP_UPDATE_URL");
    }
};

VELLIMAP_APP_TEST_MAIN(TestWindowActions)
#include "tst_windowactions.moc"
