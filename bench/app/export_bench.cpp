// "Export List" benchmark: one export run over a long list, as the window
// starts it, with a geocoder that answers at once (the service's pace is the
// geocoder's business), and measures:
// - the time until the file is written, and per photo;
// - how long the event loop of the thread that started the run was kept
//   waiting meanwhile (a 10 ms timer's worst lateness), while every progress
//   word was shown;
// - the memory: the peak against before the run.
//
//   vellimap_export_bench [count]      (10000 photos unless count is given)
//
// The list names the corpus photos over and over; only the CSV file is
// written, under the build folder, and removed afterwards.
#include "app/csvexport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

long StatusKb(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ').first().toLong();
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;
    const QStringList corpus =
        QDir(QStringLiteral(VELLIMAP_CORPUS_DIR "/files")).entryList({QStringLiteral("*.jpg")}, QDir::Files);
    if (corpus.isEmpty()) {
        std::fprintf(stderr, "no corpus photos\n");
        return 1;
    }
    QStringList photos;
    for (int i = 0; i < count; ++i)
        photos << QStringLiteral(VELLIMAP_CORPUS_DIR "/files/") + corpus[i % corpus.size()];
    QTemporaryDir work(QCoreApplication::applicationDirPath() + QStringLiteral("/export-bench-XXXXXX"));
    const QString out = work.filePath(QStringLiteral("list.csv"));

    TCsvExporter exporter;
    exporter.dogeocode = [](const QString& lat, const QString& lng, const geo::CancelFlag&) {
        return TCsvPlace{QStringLiteral("Place"), QStringLiteral("Road ") + lat, QStringLiteral("Country ") + lng};
    };
    const long rssBefore = StatusKb("VmRSS:");
    TCsvExportRun run(exporter, photos, out);
    int told = 0;
    QObject::connect(&run, &TCsvExportRun::progress, [&](int, int) { ++told; });
    QEventLoop loop;
    QObject::connect(&run, &TCsvExportRun::ended, &loop, &QEventLoop::quit);

    // The event loop's worst wait: how late a 10 ms timer comes.
    QElapsedTimer sinceTick;
    qint64 worstWait = 0;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        worstWait = std::max(worstWait, sinceTick.restart());
    });

    QElapsedTimer clock;
    clock.start();
    sinceTick.start();
    tick.start();
    run.start();
    loop.exec();
    const qint64 ms = clock.elapsed();
    tick.stop();
    QCoreApplication::processEvents();

    std::printf("photos                           %d (%lld distinct files)\n", count,
                static_cast<long long>(corpus.size()));
    std::printf("outcome                          %s\n", qPrintable(run.message()));
    std::printf("file                             %lld bytes\n", static_cast<long long>(QFileInfo(out).size()));
    std::printf("export                           %lld ms (%.1f us per photo)\n", static_cast<long long>(ms),
                1000.0 * double(ms) / count);
    std::printf("progress words shown             %d\n", told);
    std::printf("longest event-loop wait          %lld ms (10 ms timer)\n", static_cast<long long>(worstWait));
    std::printf("memory before the run            %ld MB\n", rssBefore / 1024);
    std::printf("memory peak                      %ld MB\n", StatusKb("VmHWM:") / 1024);
    return run.outcome() == TCsvExportRun::Outcome::Saved ? 0 : 1;
}
