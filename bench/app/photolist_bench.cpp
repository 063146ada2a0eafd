// Photo list benchmark: adds 1000 photos of 12 megapixels with EXIF thumbnails
// (hard links to a few generated photos, under the build folder) to the main
// window and measures the time to the first thumbnail painted, the time until
// every thumbnail is made, how long the window's event loop was kept waiting
// meanwhile, and the memory used against the empty window.
//
//   vellimap_app_bench [count] [--no-exif-thumbnail]
// (offscreen unless QT_QPA_PLATFORM is set). Without EXIF thumbnails every
// thumbnail comes from a reduced decode of the main image.
#include "app/appwindows.h"
#include "app/mainwindow.h"
#include "app/photolistview.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

long StatusKb(const char* field) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ').first().toLong();
    return -1;
}

// A 4000 x 3000 photo with some texture, and a 160 x 120 EXIF thumbnail.
bool MakePhoto(const QString& path, int seed, bool withThumbnail) {
    QImage image(4000, 3000, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, 4000, 3000);
    g.setColorAt(0, QColor::fromHsv((seed * 70) % 360, 160, 230));
    g.setColorAt(1, QColor::fromHsv((seed * 70 + 180) % 360, 200, 80));
    p.fillRect(image.rect(), g);
    QRandomGenerator rng(seed);
    for (int i = 0; i < 400; ++i) {
        p.setBrush(QColor::fromRgb(rng.generate()));
        p.drawEllipse(QPoint(rng.bounded(4000), rng.bounded(3000)), rng.bounded(20, 300),
                      rng.bounded(20, 300));
    }
    p.end();
    if (!image.save(path, "JPEG", 85)) return false;
    if (!withThumbnail) return true;
    const QString thumb = path + QStringLiteral(".thumb.jpg");
    image.scaled(160, 120, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).save(thumb, "JPEG", 80);
    QProcess tool;
    tool.start(QStringLiteral("exiftool"),
               {QStringLiteral("-q"), QStringLiteral("-overwrite_original"), QStringLiteral("-Make=Bench"),
                QStringLiteral("-ThumbnailImage<=") + thumb, path});
    tool.waitForFinished(60000);
    QFile::remove(thumb);
    return tool.exitCode() == 0;
}

QStringList PreparePhotos(const QString& folder, int count, bool withThumbnail) {
    QDir().mkpath(folder);
    QStringList bases;
    for (int i = 0; i < 4; ++i) {
        const QString base = folder + QStringLiteral("/base%1.jpg").arg(i);
        if (!QFile::exists(base) && !MakePhoto(base, i + 1, withThumbnail)) {
            std::fprintf(stderr, "cannot make %s (is exiftool installed?)\n", qPrintable(base));
            return {};
        }
        bases << base;
    }
    QStringList files;
    for (int i = 0; i < count; ++i) {
        const QString name = folder + QStringLiteral("/photo%1.jpg").arg(i, 4, 10, QLatin1Char('0'));
        if (!QFile::exists(name) && ::link(QFile::encodeName(bases[i % bases.size()]).constData(),
                                           QFile::encodeName(name).constData()) != 0)
            QFile::copy(bases[i % bases.size()], name);
        files << name;
    }
    return files;
}

// Records the first paint of the list after a thumbnail has arrived.
class PaintWatch : public QObject {
public:
    bool armed = false;
    qint64 firstPainted = -1;
    QElapsedTimer* clock = nullptr;
    bool eventFilter(QObject*, QEvent* e) override {
        if (armed && firstPainted < 0 && e->type() == QEvent::Paint) firstPainted = clock->elapsed();
        return false;
    }
};

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (getuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("VELLIMAP_NOMINATIM_URL", "http://127.0.0.1:9");
    qputenv("VELLIMAP_TILE_SERVER", "http://127.0.0.1:9");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    SetUpApplicationLook();
    int count = 1000;
    bool withThumbnail = true;
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--no-exif-thumbnail") == 0)
            withThumbnail = false;
        else
            count = std::max(1, atoi(argv[i]));
    }

    const QString folder =
        QCoreApplication::applicationDirPath() +
        (withThumbnail ? QStringLiteral("/bench-photos") : QStringLiteral("/bench-photos-plain"));
    const QStringList files = PreparePhotos(folder, count, withThumbnail);
    if (files.isEmpty()) return 1;

    TAppWindows w = CreateAppWindows();
    TForm1& f = *w.form1;
    f.show();
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents();
    const long emptyRss = StatusKb("VmRSS:");

    QElapsedTimer clock;
    PaintWatch watch;
    watch.clock = &clock;
    f.filelisting->viewport()->installEventFilter(&watch);
    QObject::connect(f.filelistingModel, &QAbstractItemModel::dataChanged, &f, [&] { watch.armed = true; });

    // The longest wait of the event loop while the photos are added and loaded.
    qint64 lastTick = 0, longestGap = 0;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longestGap = std::max(longestGap, now - lastTick);
        lastTick = now;
    });

    qint64 allLoaded = -1;
    QObject::connect(f.filelistingModel, &PhotoListModel::allThumbnailsLoaded, &f,
                     [&] { allLoaded = clock.elapsed(); });
    clock.start();
    ticker.start();
    f.loadfiles(files);
    const qint64 added = clock.elapsed();
    while (allLoaded < 0 || watch.firstPainted < 0) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (clock.elapsed() > 600000) break;
    }
    ticker.stop();
    const long peakRss = StatusKb("VmHWM:");
    const long nowRss = StatusKb("VmRSS:");

    std::printf("photos listed              %d (of %d added)\n", f.filelistingModel->rowCount(), count);
    std::printf("addfiles returned after     %lld ms\n", static_cast<long long>(added));
    std::printf("first thumbnail painted     %lld ms\n", static_cast<long long>(watch.firstPainted));
    std::printf("all thumbnails loaded       %lld ms\n", static_cast<long long>(allLoaded));
    std::printf("longest event-loop wait     %lld ms\n", static_cast<long long>(longestGap));
    std::printf("memory: empty window        %ld MB\n", emptyRss / 1024);
    std::printf("memory: with the photos     %ld MB (peak %ld MB)\n", nowRss / 1024, peakRss / 1024);
    return 0;
}
