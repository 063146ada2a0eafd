// A picture of the main window with a photo shown, for a person to look at:
// build/screenshots/main.png. The map's tiles and the place come from stand-ins
// on 127.0.0.1, so the picture shows the marker on a (plain) map and the
// information fields filled.
#include "apptest.h"
#include "nominatimstandin.h"

#include "app/previewview.h"

#include <QBuffer>
#include <QDockWidget>
#include <QLineEdit>
#include <QPainter>
#include <QWebEngineView>

namespace {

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

        const QImage shot = f.grab().toImage();
        QVERIFY(!shot.isNull());
        QCOMPARE(shot.size(), f.size() * f.devicePixelRatio());
        for (QDockWidget* dock : f.findChildren<QDockWidget*>())
            QVERIFY(dock->isVisible());
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/../screenshots");
        QDir().mkpath(folder);
        QVERIFY(shot.save(folder + QStringLiteral("/main.png")));
        QVERIFY(answers.asked.isEmpty());
    }
};

VELLIMAP_APP_TEST_MAIN(TestScreenshot)
#include "tst_screenshot.moc"
