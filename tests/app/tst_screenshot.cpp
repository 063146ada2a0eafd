// A picture of the main window with a photo shown, for a person to look at:
// build/screenshots/main.png, and with edits marked, edits.png. The map's
// tiles and the place come from stand-ins on 127.0.0.1, so the picture shows
// the marker on a (plain) map and the information fields filled.
#include "apptest.h"
#include "nominatimstandin.h"
#include "photofixture.h"

#include "app/photolistmodel.h"
#include "app/previewview.h"
#include "platform/numberformat.h"

#include <QBuffer>
#include <QDockWidget>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWebEngineView>

namespace {

// The program's folder of the workspace holds the map's script beside the tool.
bool LinkMapScript(photofixture::Workspace& ws) {
    for (const char* name : {"leaflet.js", "leaflet.css", "images"})
        if (!QFile::link(QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(name),
                         ws.appPath() + QLatin1String(name)))
            return false;
    return true;
}

// Map tiles drawn here: a pale land colour with a grid and the tile's address.
class TileStandIn {
public:
    TileStandIn() {
        fServer.Get(R"(/(\d+)/(\d+)/(\d+)\.png)", [](const httplib::Request& req, httplib::Response& res) {
            QImage tile(256, 256, QImage::Format_RGB32);
            tile.fill(QColor(242, 239, 233));
            QPainter p(&tile);
            p.setPen(QColor(170, 211, 223));
            p.drawRect(0, 0, 255, 255);
            p.setPen(QColor(160, 160, 160));
            p.drawText(tile.rect(), Qt::AlignCenter,
                       QString::fromStdString(req.matches[1].str() + "/" + req.matches[2].str() + "/" +
                                              req.matches[3].str()));
            p.end();
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            tile.save(&buffer, "PNG");
            res.set_content(png.toStdString(), "image/png");
        });
        fPort = fServer.bind_to_any_port("127.0.0.1");
        fThread = std::thread([this] { fServer.listen_after_bind(); });
        while (!fServer.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        qputenv("VELLIMAP_TILE_SERVER", QByteArray("http://127.0.0.1:") + QByteArray::number(fPort));
    }
    ~TileStandIn() {
        fServer.stop();
        fThread.join();
        qputenv("VELLIMAP_TILE_SERVER", "http://127.0.0.1:9");
    }

private:
    httplib::Server fServer;
    int fPort = 0;
    std::thread fThread;
};

} // namespace

class TestScreenshot : public QObject {
    Q_OBJECT
private slots:
    void mainWindowWithAPhoto() {
        apptest::ClearSettings();
        TileStandIn tiles;
        NominatimStandIn nominatim;
        nominatim.setReverseReply("{\"address\":{\"road\":\"Dublin Road\",\"town\":\"Maynooth\","
                                  "\"state\":\"County Kildare\",\"country\":\"Ireland\"}}");
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        QStringList files;
        for (const char* name : {"nokia_lumia800_gps_west_iptc_xmp.jpg", "apple_iphone4_gps_MM.jpg",
                                 "google_pixel_gps.jpg", "olympus_pen_e-p3.jpg", "canon_eos20d.jpg"})
            files << apptest::CorpusFile(name);
        QSignalSpy loaded(f.mapviewer, &QWebEngineView::loadFinished);
        f.loadfiles(files);
        QTRY_VERIFY_WITH_TIMEOUT(f.filelistingModel->thumbnailsIdle(), 20000);
        QVERIFY(loaded.wait(10000) || loaded.count() > 0);
        QTest::qWait(1500); // tiles and marker
        QCOMPARE(f.pcountry->text(), QStringLiteral("Ireland"));

        for (QDockWidget* dock : f.findChildren<QDockWidget*>())
            QVERIFY(dock->isVisible());
        QVERIFY(SaveShot(f, "main.png"));

        // Then edited: build/screenshots/edits.png. The position typed and its
        // place looked up, keywords added: their captions are bold with a dot,
        // the keyword panel's title says it is edited, the notes are not; the
        // line above "Update Photo" says what goes into how many photos.
        loaded.clear();
        apptest::Type(f.plat, QStringLiteral("53.3811"));
        apptest::Type(f.plong, QStringLiteral("-6.5918"));
        QTRY_VERIFY_WITH_TIMEOUT(f.placeForPosition, 10000);
        f.pkeywords->moveCursor(QTextCursor::End);
        f.pkeywords->insertPlainText(QStringLiteral(", Maynooth, spring trip"));
        f.SelectAll1Click();
        QVERIFY(f.gpsEdited && f.keywordsEdited && !f.notesEdited);
        QVERIFY(loaded.wait(10000) || loaded.count() > 0);
        QTest::qWait(1500); // tiles and marker
        QVERIFY(SaveShot(f, "edits.png"));
        QVERIFY(answers.asked.isEmpty());
    }

    // The same window while a slow service is asked, and once it has answered
    // with text that is no reply: build/screenshots/slow-service.png and
    // nonsense-reply.png. Both show the photo's marker on the map; the place
    // fields say "Looking up…", then stay blank while the status bar says why.
    void mainWindowWithASlowServiceThatAnswersNonsense() {
        apptest::ClearSettings();
        TileStandIn tiles;
        NominatimStandIn nominatim;
        nominatim.setReverseReply("<html><h1>Bad gateway</h1><b>send your password</b>");
        nominatim.setReverseDelay(8000);
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        QSignalSpy loaded(f.mapviewer, &QWebEngineView::loadFinished);
        f.loadfiles({apptest::CorpusFile("nokia_lumia800_gps_west_iptc_xmp.jpg"),
                     apptest::CorpusFile("apple_iphone4_gps_MM.jpg")});
        QTRY_VERIFY_WITH_TIMEOUT(f.filelistingModel->thumbnailsIdle(), 20000);
        QVERIFY(loaded.wait(10000) || loaded.count() > 0);
        QTest::qWait(1500); // tiles and marker
        const QString lat = f.plat->text();
        QVERIFY(!lat.isEmpty());
        QCOMPARE(nominatim.requests().size(), size_t(1));
        QVERIFY(f.pplace->text().isEmpty() && f.pcountry->text().isEmpty());
        QCOMPARE(f.pplace->placeholderText(), QStringLiteral("Looking up\u2026"));
        QVERIFY(SaveShot(f, "slow-service.png"));

        QTRY_COMPARE_WITH_TIMEOUT(
            f.bstatus->text(), QStringLiteral("Place lookup failed: the service's reply could not be read"),
            15000);
        QTest::qWait(500);
        QCOMPARE(f.plat->text(), lat);
        QVERIFY(f.pplace->text().isEmpty() && f.paddress->toPlainText().isEmpty() &&
                f.pcountry->text().isEmpty());
        QCOMPARE(f.pplace->placeholderText(), QString());
        QVERIFY(SaveShot(f, "nonsense-reply.png"));
        QVERIFY(answers.asked.isEmpty());
    }

    // The window while "Update Photo" works through 60 photos:
    // build/screenshots/update-run.png. The status bar names the photo in hand
    // with its number, the gauge shows how far the run has come, the Cancel
    // button stands beside it and both Update buttons are off.
    void mainWindowDuringAnUpdateRun() {
        apptest::ClearSettings();
        TileStandIn tiles;
        NominatimStandIn nominatim;
        nominatim.setReverseReply("{\"address\":{\"road\":\"Dublin Road\",\"town\":\"Maynooth\","
                                  "\"country\":\"Ireland\"}}");
        photofixture::Workspace ws;
        QVERIFY(ws.linkExiftool());
        QVERIFY(LinkMapScript(ws));
        QStringList photos;
        for (int i = 0; i < 60; ++i)
            photos << ws.copyPhoto("sony_xperia_e5823_unicode_usercomment.jpg",
                                   QStringLiteral("trip_%1.jpg").arg(i, 2, 10, QLatin1Char('0')));
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.apppath = ws.appPath();
        QSignalSpy loaded(f.mapviewer, &QWebEngineView::loadFinished);
        f.loadfiles(photos);
        QTRY_VERIFY_WITH_TIMEOUT(f.filelistingModel->thumbnailsIdle(), 20000);
        apptest::Type(f.plat, QStringLiteral("53.3811"));
        apptest::Type(f.plong, QStringLiteral("-6.5918"));
        loaded.clear();
        f.btnUpdateMap->click();
        QTRY_COMPARE(f.pcountry->text(), QStringLiteral("Ireland"));
        f.pnote->setPlainText(QStringLiteral("Maynooth, spring trip"));
        QVERIFY(loaded.wait(10000) || loaded.count() > 0);
        QTest::qWait(1500); // tiles and marker
        f.SelectAll1Click();

        f.btnUpdatePhoto->click();
        QTRY_VERIFY_WITH_TIMEOUT(f.progressbar1->value() >= 2, 60000);
        QVERIFY(f.bstatus->text().startsWith(QStringLiteral("Updating photo ")));
        QVERIFY(f.btnCancelUpdate->isVisible() && !f.btnUpdatePhoto->isEnabled());
        QVERIFY(SaveShot(f, "update-run.png"));
        f.btnCancelUpdate->click();
        QVERIFY(apptest::WaitForUpdateRun(f));
        QCOMPARE(answers.asked.size(), 1);
        QVERIFY(answers.asked[0].contains(QStringLiteral("The update was cancelled")));
    }

    // "Update Photo" clicked while a slow service looks up the place of a
    // typed position: build/screenshots/waiting-for-place.png shows the status
    // bar saying so with Cancel beside it, while the notes are typed on. Cancel
    // writes the position without a place: report-old-place-removed.png is the
    // final message naming the photos whose old place went, and
    // after-old-place-removed.png the window after it, no old place shown.
    void mainWindowWaitingForThePlaceOfANewPosition() {
        apptest::ClearSettings();
        TileStandIn tiles;
        NominatimStandIn nominatim;
        nominatim.setReverseReply("{\"address\":{\"road\":\"Dublin Road\",\"country\":\"Ireland\"}}");
        nominatim.setReverseDelay(30000);
        photofixture::Workspace ws;
        QVERIFY(ws.linkExiftool());
        QVERIFY(LinkMapScript(ws));
        QStringList photos;
        for (int i = 0; i < 3; ++i)
            photos << ws.copyPhoto("apple_iphone4_gps_MM.jpg", QStringLiteral("rome_%1.jpg").arg(i));
        photofixture::RunExiftool(QStringList{"-q", "-overwrite_original", "-XMP-iptcCore:Location=Colosseum",
                                              "-XMP-iptcCore:CreatorAddress=Piazza del Colosseo, Roma",
                                              "-XMP-iptcCore:CreatorCountry=Italia"} +
                                  photos);
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.apppath = ws.appPath();
        QSignalSpy loaded(f.mapviewer, &QWebEngineView::loadFinished);
        f.loadfiles(photos);
        QTRY_VERIFY_WITH_TIMEOUT(f.filelistingModel->thumbnailsIdle(), 20000);
        QCOMPARE(f.pplace->text(), QStringLiteral("Colosseum"));
        loaded.clear();
        apptest::Type(f.plat, QStringLiteral("53.3811"));
        apptest::Type(f.plong, QStringLiteral("-6.5918"));
        f.SelectAll1Click();
        f.btnUpdatePhoto->click();
        QVERIFY(f.updating());
        QVERIFY(loaded.wait(10000) || loaded.count() > 0);
        QTest::qWait(1500); // tiles and marker
        // The window is the user's meanwhile.
        f.pnote->setFocus();
        QTest::keyClicks(f.pnote, QStringLiteral(" (typed while waiting)"));
        QVERIFY(f.bstatus->text().startsWith(QStringLiteral("Waiting up to")));
        QVERIFY(f.btnCancelUpdate->isVisible() && !f.btnUpdatePhoto->isEnabled());
        QVERIFY(SaveShot(f, "waiting-for-place.png"));

        // The report as the user sees it: the real box, shot and closed.
        appdialogs::SetHook({});
        bool shot = false;
        QTimer watch;
        watch.setInterval(50);
        connect(&watch, &QTimer::timeout, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || shot) return;
            QTest::qWait(200);
            shot = SaveImage(box->grab().toImage(), "report-old-place-removed.png");
            box->done(QMessageBox::Ok);
        });
        watch.start();
        f.btnCancelUpdate->click();
        QVERIFY(apptest::WaitForUpdateRun(f));
        QTRY_VERIFY(shot);
        watch.stop();
        QTest::qWait(1500); // the photo read again, its map drawn
        QVERIFY(f.pplace->text() != QStringLiteral("Colosseum"));
        QVERIFY(SaveShot(f, "after-old-place-removed.png"));
    }

    // A latitude typed with a point under a decimal comma:
    // build/screenshots/wrong-coordinate.png shows the field framed in red and
    // the line above "Update Photo" saying how to write it.
    void mainWindowWithACoordinateThatCannotBeWritten() {
        apptest::ClearSettings();
        platform::ScopedNumberFormat comma({',', '.'});
        TileStandIn tiles;
        NominatimStandIn nominatim;
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.loadfiles({apptest::CorpusFile("apple_iphone4_gps_MM.jpg")});
        QTRY_VERIFY_WITH_TIMEOUT(f.filelistingModel->thumbnailsIdle(), 20000);
        apptest::Type(f.plat, QStringLiteral("40.5"));
        QVERIFY(f.plat->property("wrong").toBool());
        QTest::qWait(1000);
        QVERIFY(SaveShot(f, "wrong-coordinate.png"));
    }

private:
    static bool SaveImage(const QImage& shot, const char* name) {
        if (shot.isNull()) return false;
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/../screenshots");
        QDir().mkpath(folder);
        return shot.save(folder + QLatin1Char('/') + QLatin1String(name));
    }
    // The window as it stands, saved beside the build for a person to look at.
    static bool SaveShot(TForm1& f, const char* name) {
        const QImage shot = f.grab().toImage();
        if (shot.size() != f.size() * f.devicePixelRatio()) return false;
        return SaveImage(shot, name);
    }
};

VELLIMAP_APP_TEST_MAIN(TestScreenshot)
#include "tst_screenshot.moc"
