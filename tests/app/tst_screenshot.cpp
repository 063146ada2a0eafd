// A picture of the main window with a photo shown, for a person to look at:
// build/screenshots/main.png. It checks that the window renders with every panel.
#include "apptest.h"

#include "app/previewview.h"

#include <QDockWidget>
#include <QLineEdit>
#include <QWebEngineView>

class TestScreenshot : public QObject {
    Q_OBJECT
private slots:
    void mainWindowWithAPhoto()
    {
        apptest::ClearSettings();
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        QStringList files;
        for (const char* name : {"nokia_lumia800_gps_west_iptc_xmp.jpg", "apple_iphone4_gps_MM.jpg",
                                 "google_pixel_gps.jpg", "olympus_pen_e-p3.jpg", "canon_eos20d.jpg"})
            files << apptest::CorpusFile(name);
        f.loadfiles(files);
        QTRY_VERIFY_WITH_TIMEOUT(f.filelistingModel->thumbnailsIdle(), 20000);
        QSignalSpy loaded(f.mapviewer, &QWebEngineView::loadFinished);
        f.showphoto(0);
        loaded.wait(10000);
        QTest::qWait(1500); // let the map draw its marker
        const QImage shot = f.grab().toImage();
        QVERIFY(!shot.isNull());
        QCOMPARE(shot.size(), f.size() * f.devicePixelRatio());
        for (QDockWidget* dock : f.findChildren<QDockWidget*>()) QVERIFY(dock->isVisible());
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/../screenshots");
        QDir().mkpath(folder);
        QVERIFY(shot.save(folder + QStringLiteral("/main.png")));
    }
};

VELLIMAP_APP_TEST_MAIN(TestScreenshot)
#include "tst_screenshot.moc"
