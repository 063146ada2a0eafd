// The main window's "Update Photo", "Export List", "About" and "Check for Updates"
// buttons, driven in the real window.
#include "apptest.h"
#include "photofixture.h"

#include "app/aboutpage.h"
#include "app/photolistmodel.h"
#include "app/photolistview.h"
#include "app/updatemodule.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include <httplib.h>

#include <chrono>
#include <thread>

class TestWindowActions : public QObject {
    Q_OBJECT
private slots:
    void init() { apptest::ClearSettings(); }

    void updatePhotoWritesEverySelectedPhoto()
    {
        photofixture::Workspace ws;
        const QStringList photos = {ws.copyPhoto("canon_eos20d.jpg"), ws.copyPhoto("kodak_cx7530_gps_south.jpg"),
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
        QVERIFY(apptest::WaitForUpdateRun(f));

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
        httplib::Server site;
        site.Get("/download/ver/vellimap.txt",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("1.41\r\n", "text/plain"); });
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

        w.aboutpage->sButton1->click();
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
