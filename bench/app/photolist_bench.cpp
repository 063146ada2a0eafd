// Photo list benchmark: adds photos of 12 megapixels with EXIF thumbnails (hard
// links to a few generated photos, under the build folder) to the main window
// and measures:
// - the time until every photo is checked and the thumbnails on screen are
//   painted, and how long the window's event loop was kept waiting meanwhile;
// - jumps to the middle and the end of the list: the time until the thumbnails
//   of the rows scrolled into view are painted;
// - the memory used against the empty window, also after a sweep down the
//   first 2,000 rows a screen at a time;
// - the floor on the same files: each file's first 64 KiB read and its EXIF
//   thumbnail decoded, on all cores.
//
//   vellimap_app_bench [count] [--no-exif-thumbnail]
// (offscreen unless QT_QPA_PLATFORM is set; 1000 photos unless count is given).
// Without EXIF thumbnails every thumbnail comes from a reduced decode of the
// main image, and the floor is the read alone.
#include "app/appwindows.h"
#include "app/mainwindow.h"
#include "app/photolistmodel.h"
#include "app/photolistview.h"
#include "metadata/bitmap.h"
#include "metadata/jpegcodec.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QThread>
#include <QTimer>
#include <QWebEngineView>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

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

// Watches the list's paints: the first one after a thumbnail arrived, and the
// first one that draws every row on screen with its thumbnail.
class PaintWatch : public QObject {
public:
    PaintWatch(TForm1& form, QElapsedTimer& clock) : f(form), clock(clock) {}
    bool armed = false;
    qint64 firstPainted = -1;
    qint64 allShownPainted = -1; // reset before each measurement
    bool allShownHaveThumbnails() const {
        const auto [first, last] = f.filelisting->visibleRows();
        if (last < first) return false;
        for (int row = first; row <= last; ++row)
            if (!f.filelistingModel->hasThumbnail(row)) return false;
        return true;
    }
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() != QEvent::Paint) return false;
        if (armed && firstPainted < 0) firstPainted = clock.elapsed();
        if (allShownPainted < 0 && allShownHaveThumbnails()) allShownPainted = clock.elapsed();
        return false;
    }

private:
    TForm1& f;
    QElapsedTimer& clock;
};

// CPU time of the calling thread, in milliseconds.
double ThreadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The longest wait of the event loop: a 5 ms timer that notes the gaps between
// its ticks, with the UI thread's CPU time in that gap (on a busy machine a
// wait can be mostly time spent waiting for a core) and over the whole span.
class LoopWatch {
public:
    explicit LoopWatch(QElapsedTimer& clock) : clock(clock) {
        ticker.setInterval(5);
        QObject::connect(&ticker, &QTimer::timeout, [this] { tick(); });
    }
    void start() {
        longest = 0;
        longestCpu = 0;
        last = clock.elapsed();
        lastCpu = startCpu = ThreadCpuMs();
        ticker.start();
    }
    void stop() {
        ticker.stop();
        tick(); // a wait still going on counts too
        spanCpu = ThreadCpuMs() - startCpu;
    }
    qint64 longest = 0;     // ms
    double longestCpu = 0;  // ms of UI-thread CPU time within it
    double spanCpu = 0;     // ms of UI-thread CPU time from start to stop

private:
    void tick() {
        const qint64 now = clock.elapsed();
        const double cpu = ThreadCpuMs();
        if (now - last > longest) {
            longest = now - last;
            longestCpu = cpu - lastCpu;
        }
        last = now;
        lastCpu = cpu;
    }
    QElapsedTimer& clock;
    QTimer ticker;
    qint64 last = 0;
    double lastCpu = 0, startCpu = 0;
};

// Runs the event loop until done() or the time-out. The loop sleeps while no
// event comes (processEvents with a time limit would poll instead, keeping a
// core busy); a timer wakes it now and then to look at the clock.
bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    QTimer wake;
    wake.start(10);
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The EXIF thumbnail inside a file's head: the first start-of-image marker after
// the file's own. -1 when there is none.
qsizetype EmbeddedJpegStart(const uint8_t* head, size_t size) {
    for (size_t i = 2; i + 3 <= size; ++i)
        if (head[i] == 0xFF && head[i + 1] == 0xD8 && head[i + 2] == 0xFF) return static_cast<qsizetype>(i);
    return -1;
}

struct Floor {
    double ms = 0;
    int threads = 0;
    int thumbnails = 0;
};

// Each file's first 64 KiB read and its EXIF thumbnail decoded, on all cores.
Floor MeasureFloor(const QStringList& files) {
    std::vector<QByteArray> names;
    for (const QString& f : files)
        names.push_back(QFile::encodeName(f));
    Floor floor;
    floor.threads = std::max(1, QThread::idealThreadCount());
    std::atomic<size_t> next{0};
    std::atomic<int> decoded{0};
    QElapsedTimer t;
    t.start();
    std::vector<std::thread> threads;
    for (int k = 0; k < floor.threads; ++k)
        threads.emplace_back([&] {
            std::vector<uint8_t> head(64 * 1024);
            TIEBitmap bitmap;
            for (size_t i; (i = next++) < names.size();) {
                const int fd = ::open(names[i].constData(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
                const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
                ::close(fd);
                if (got <= 0) continue;
                const qsizetype start = EmbeddedJpegStart(head.data(), static_cast<size_t>(got));
                if (start >= 0 &&
                    IEJpegDecodeBuffer(head.data() + start, static_cast<size_t>(got - start), bitmap, 1))
                    ++decoded;
            }
        });
    for (std::thread& th : threads)
        th.join();
    floor.ms = double(t.nsecsElapsed()) / 1e6;
    floor.thumbnails = decoded;
    return floor;
}

void PrintMs(const char* what, qint64 ms) {
    if (ms < 0)
        std::printf("%-32s not reached\n", what);
    else
        std::printf("%-32s %lld ms\n", what, static_cast<long long>(ms));
}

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
    bool mapLoaded = false;
    QObject::connect(f.mapviewer, &QWebEngineView::loadFinished, &f, [&] { mapLoaded = true; });
    f.show();
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents();
    const long emptyRss = StatusKb("VmRSS:");
    // The map view finishes starting in the window's thread; the photos are
    // added once it has (as a user would), so that its start does not count
    // as the list's waiting.
    WaitFor([&] { return mapLoaded; }, 10000);
    WaitFor([] { return false; }, 500);

    QElapsedTimer clock;
    PaintWatch watch(f, clock);
    f.filelisting->viewport()->installEventFilter(&watch);
    QObject::connect(f.filelistingModel, &QAbstractItemModel::dataChanged, &f, [&] { watch.armed = true; });
    // The moment the last photo is checked (the list takes in its last run).
    qint64 allChecked = -1;
    QObject::connect(f.filelistingModel, &QAbstractItemModel::rowsInserted, &f, [&] {
        if (f.filelistingModel->settled(std::numeric_limits<quint64>::max())) allChecked = clock.elapsed();
    });
    LoopWatch loop(clock);

    clock.start();
    loop.start();
    f.loadfiles(files);
    const qint64 added = clock.elapsed();
    if (allChecked < 0) allChecked = added;
    // The rows on screen stay those at the top while photos are appended: their
    // thumbnails may well be painted before the last photo is checked.
    WaitFor([&] { return watch.allShownPainted >= 0; }, 600000);
    loop.stop();
    const struct {
        qint64 longest;
        double longestCpu, spanCpu;
    } loadLoop{loop.longest, loop.longestCpu, loop.spanCpu};
    const qint64 loaded = watch.allShownPainted < 0 ? -1 : std::max(watch.allShownPainted, allChecked);
    const long loadedRss = StatusKb("VmRSS:");

    // Jumps: to the middle of the list, then to its end.
    qint64 scrolled[2] = {-1, -1};
    loop.start();
    for (int jump = 0; jump < 2; ++jump) {
        QScrollBar* bar = f.filelisting->verticalScrollBar();
        WaitFor([] { return false; }, 300); // settle
        watch.allShownPainted = -1;
        const qint64 t0 = clock.elapsed();
        bar->setValue(jump == 0 ? bar->maximum() / 2 : bar->maximum());
        if (WaitFor([&] { return watch.allShownPainted >= 0; }, 60000)) scrolled[jump] = watch.allShownPainted - t0;
    }
    loop.stop();
    const qint64 longestScrollWait = loop.longest;
    const double longestScrollCpu = loop.longestCpu;
    const long peakRss = StatusKb("VmHWM:");
    const long nowRss = StatusKb("VmRSS:");

    // A sweep down the list a screen at a time, each painted before the next:
    // more thumbnails than the cache holds pass through it.
    const int sweepRows = std::min(f.filelistingModel->rowCount(), 2000);
    QElapsedTimer sweepClock;
    sweepClock.start();
    {
        QScrollBar* bar = f.filelisting->verticalScrollBar();
        bar->setValue(0);
        while (f.filelisting->visibleRows().second < sweepRows - 1 && bar->value() < bar->maximum()) {
            watch.allShownPainted = -1;
            bar->setValue(bar->value() + bar->pageStep());
            if (!WaitFor([&] { return watch.allShownPainted >= 0; }, 60000)) break;
        }
    }
    const qint64 sweepMs = sweepClock.elapsed();
    const long sweptPeakRss = StatusKb("VmHWM:");
    const long sweptRss = StatusKb("VmRSS:");

    const Floor floor = MeasureFloor(files);

    std::printf("photos                           %d, %s\n", count,
                withThumbnail ? "with EXIF thumbnails" : "without EXIF thumbnails");
    std::printf("photos listed                    %d (of %d added)\n", f.filelistingModel->rowCount(), count);
    PrintMs("addfiles returned after", added);
    PrintMs("first thumbnail painted", watch.firstPainted);
    PrintMs("every photo checked", allChecked);
    PrintMs("all thumbnails loaded", loaded);
    std::printf("  (every photo checked and the thumbnails on screen painted)\n");
    std::printf("%-32s %lld ms (UI thread busy %.1f ms of it)\n", "longest event-loop wait",
                static_cast<long long>(loadLoop.longest), loadLoop.longestCpu);
    std::printf("%-32s %.0f ms (%.1f us per photo)\n", "UI thread CPU time while loading", loadLoop.spanCpu,
                1000.0 * loadLoop.spanCpu / count);
    PrintMs("scrolled to the middle: painted", scrolled[0]);
    PrintMs("scrolled to the end: painted", scrolled[1]);
    std::printf("%-32s %lld ms (UI thread busy %.1f ms of it)\n", "longest wait while scrolling",
                static_cast<long long>(longestScrollWait), longestScrollCpu);
    std::printf("memory: empty window             %ld MB\n", emptyRss / 1024);
    std::printf("memory: with the photos          %ld MB (peak %ld MB; %ld MB when loaded)\n", nowRss / 1024,
                peakRss / 1024, loadedRss / 1024);
    std::printf("memory: swept %d rows in %lld ms: %ld MB (peak %ld MB; thumbnails %.1f MB of %.1f MB, box "
                "%dx%d)\n",
                sweepRows, static_cast<long long>(sweepMs), sweptRss / 1024, sweptPeakRss / 1024,
                double(f.filelistingModel->thumbnailBytes()) / (1 << 20),
                double(f.filelistingModel->thumbnailBudget()) / (1 << 20), f.filelistingModel->thumbnailBox().width(),
                f.filelistingModel->thumbnailBox().height());
    std::printf("floor: 64 KiB read + EXIF thumbnail decoded, %d threads: %.1f ms (%.1f us per photo, %d "
                "thumbnails)\n",
                floor.threads, floor.ms, 1000.0 * floor.ms / count, floor.thumbnails);
    if (floor.ms > 0 && loaded >= 0)
        std::printf("all thumbnails loaded / floor    %.1f x\n", double(loaded) / floor.ms);
    return 0;
}
