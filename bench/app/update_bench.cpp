// "Update Photo" benchmark: a whole run of the update engine over copies of
// corpus photos (position, notes, keywords and place, with the real exiftool
// beside the program), against its floor measured in the same process: for
// each photo our own EXIF write, plus the same tool arguments given to one
// resident exiftool.
//
//   vellimap_update_bench [count]      (200 photos unless count is given)
//
// The photos are written under the build folder and removed afterwards.
#include "app/photoupdater.h"
#include "app/residenttool.h"
#include "metadata/imageio.h"
#include "metadata/ioparams.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <filesystem>

namespace {

const char* const kPhotos[] = {"canon_eos20d.jpg", "nikon_d2h_gps_south.jpg", "nikon_d800_gps_MM.jpg",
                               "canon_eos600d_gps_west_iptc_xmp_MM.jpg", "samsung_sm_g930f_gps_xmp_MM.jpg",
                               "olympus_pen_e-p3.jpg", "apple_iphone4_gps_MM.jpg", "sony_dslr_a200_iptc_xmp.jpg"};

QStringList CopyPhotos(const QString& folder, int count)
{
    QDir().mkpath(folder);
    QStringList photos;
    for (int i = 0; i < count; ++i) {
        const QString source = QStringLiteral(VELLIMAP_CORPUS_DIR "/files/") + kPhotos[i % std::size(kPhotos)];
        const QString target = folder + QStringLiteral("/p%1.jpg").arg(i, 5, 10, QLatin1Char('0'));
        if (!QFile::copy(source, target)) return {};
        QFile(target).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        photos << target;
    }
    return photos;
}

TUpdateRequest Request(const QStringList& photos)
{
    TUpdateRequest r;
    r.photos = photos;
    r.latitude = QStringLiteral("48.8566");
    r.longitude = QStringLiteral("-2.3522");
    r.notes = QStringLiteral("Evening walk along the river");
    r.keywordsAdded = {QStringLiteral("river"), QStringLiteral("night"), QStringLiteral("Paris")};
    r.place = QStringLiteral("Pont Neuf");
    r.address = QStringLiteral("Quai du Louvre");
    r.country = QStringLiteral("France");
    r.placeForPosition = true;
    r.gpsEdited = r.notesEdited = r.keywordsEdited = true;
    r.preserveDates = true;
    return r;
}

std::filesystem::path ToPath(const QString& path) { return std::filesystem::path(path.toStdU16String()); }

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
    const QString exiftool = QStringLiteral("/usr/bin/exiftool");
    if (!QFile::exists(exiftool)) {
        std::fprintf(stderr, "exiftool is not installed\n");
        return 1;
    }
    QTemporaryDir work(QCoreApplication::applicationDirPath() + QStringLiteral("/update-bench-XXXXXX"));
    const QString appDir = work.path() + QStringLiteral("/app/");
    QDir().mkpath(appDir);
    QFile::link(exiftool, appDir + QStringLiteral("exiftool"));

    // The whole run, as the window runs it.
    const QStringList runPhotos = CopyPhotos(work.path() + QStringLiteral("/run"), count);
    const TUpdateRequest request = Request(runPhotos);
    TPhotoUpdater updater;
    updater.apppath = appDir;
    QElapsedTimer clock;
    clock.start();
    const TUpdateReport report = updater.Run(request);
    const double runMs = clock.nsecsElapsed() / 1e6;
    int updated = 0, warned = 0;
    for (const TPhotoOutcome& p : report.photos) {
        updated += p.kind == TPhotoOutcome::Kind::Updated;
        warned += p.kind == TPhotoOutcome::Kind::Warned;
    }

    // The floor: our write alone, and the same tool arguments in one resident tool.
    const QStringList floorPhotos = CopyPhotos(work.path() + QStringLiteral("/floor"), count);
    const QString outputs = work.path() + QStringLiteral("/outputs");
    QDir().mkpath(outputs);
    TResidentTool tool(exiftool);
    double toolMs = 0, writeMs = 0;
    for (int i = 0; i < count; ++i) {
        const QString& photo = floorPhotos[i];
        TImageIO io;
        clock.restart();
        io.ParamsFromFileForUpdate(ToPath(photo), true);
        const TPhotoUpdater::ToolFacts facts = TPhotoUpdater::FactsOf(io.Params());
        io.Params().setEXIF_Notes(request.notes.toStdU16String());
        io.Params().setEXIF_GPSPosition(48.8566, -2.3522);
        io.Params().setEXIF_HasEXIFData(true);
        io.InjectJpegEXIF(ToPath(photo));
        writeMs += clock.nsecsElapsed() / 1e6;

        const QString output = outputs + QStringLiteral("/%1.jpg").arg(i);
        QByteArray lines;
        QStringList files;
        TPhotoUpdater::ToolWrite write;
        write.place = request.place;
        write.address = request.address;
        write.country = request.country;
        write.notes = write.keywords = true;
        TResidentTool::ArgumentLines(TPhotoUpdater::ToolArguments(photo, output, request, write, facts), outputs,
                                     QStringLiteral("v%1").arg(i), lines, files);
        clock.restart();
        tool.Execute(lines, 120000);
        toolMs += clock.nsecsElapsed() / 1e6;
        QFile::remove(output);
    }
    const double floorMs = writeMs + toolMs;

    std::printf("photos                         %d (updated %d, with a warning %d)\n", count, updated, warned);
    std::printf("whole run                      %8.1f ms  %6.2f ms/photo\n", runMs, runMs / count);
    std::printf("floor: our write               %8.1f ms  %6.2f ms/photo\n", writeMs, writeMs / count);
    std::printf("floor: resident tool           %8.1f ms  %6.2f ms/photo\n", toolMs, toolMs / count);
    std::printf("floor in all                   %8.1f ms  %6.2f ms/photo\n", floorMs, floorMs / count);
    std::printf("run / floor                    %8.2f\n", runMs / floorMs);
    std::printf("estimate for 1000 photos       %8.1f s\n", runMs / count * 1000 / 1000);
    return updated == count ? 0 : 2;
}
