// Writing a new GPS position into every corpus photo that has EXIF, the way
// "Update Photo" does (read the record, set the position, InjectJpegEXIF), against
// two yardsticks on the same work copies:
//  - the limit: a plain copy of each file's bytes over itself, written as safely
//    (temporary file beside it, flushed to the disk, renamed over it), and
//  - libexiv2's read-modify-write of the same GPS tags in the same process.
#include "metadata/imageio.h"
#include "platform/safefile.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#ifdef VELLIMAP_HAVE_EXIV2
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop
#endif

namespace {

namespace fs = std::filesystem;

// Work copies of the photos with EXIF that every contender can rewrite, in a
// folder of their own that goes with the process.
class WorkCopies {
public:
    WorkCopies() {
#ifdef VELLIMAP_HAVE_EXIV2
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
#endif
        fDir = fs::temp_directory_path() / ("vellimap-bench-inject-" + std::to_string(getpid()));
        fs::create_directories(fDir);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fs::path(VELLIMAP_CORPUS_DIR) / "files", ec)) {
            if (!e.is_regular_file()) continue;
            const fs::path copy = fDir / e.path().filename();
            fs::copy_file(e.path(), copy, fs::copy_options::overwrite_existing);
            fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
            if (Usable(copy))
                fFiles.push_back(copy);
            else
                fs::remove(copy);
        }
        std::sort(fFiles.begin(), fFiles.end());
    }
    ~WorkCopies() {
        std::error_code ec;
        fs::remove_all(fDir, ec);
    }
    const std::vector<fs::path>& Files() const {
        return fFiles;
    }

private:
    static bool Usable(const fs::path& file) {
        try {
            TImageIO io;
            if (!io.ParamsFromFile(file) || !io.Params().EXIF_HasEXIFData()) return false;
            io.Params().setEXIF_GPSPosition(1, 1);
            if (!io.InjectJpegEXIF(file)) return false;
#ifdef VELLIMAP_HAVE_EXIV2
            auto image = Exiv2::ImageFactory::open(file.string());
            image->readMetadata();
#endif
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    fs::path fDir;
    std::vector<fs::path> fFiles;
};

const WorkCopies& Copies() {
    static const WorkCopies copies;
    return copies;
}

// A new position for each round, so that every write changes the file.
struct Position {
    double lat, lon;
};

Position PositionFor(int64_t round) {
    return {48.8583701 - 0.001 * static_cast<double>(round % 1000),
            -74.0445004 + 0.001 * static_cast<double>(round % 997)};
}

void Finish(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Copies().Files().size()));
    state.counters["files"] = static_cast<double>(Copies().Files().size());
}

void BM_InjectJpegEXIF(benchmark::State& state) {
    int64_t round = 0;
    for (auto _ : state) {
        const Position pos = PositionFor(round++);
        for (const auto& f : Copies().Files()) {
            TImageIO io;
            io.ParamsFromFileForUpdate(f);
            io.Params().setEXIF_GPSPosition(pos.lat, pos.lon);
            io.Params().setEXIF_HasEXIFData(true);
            benchmark::DoNotOptimize(io.InjectJpegEXIF(f));
        }
    }
    Finish(state);
}
BENCHMARK(BM_InjectJpegEXIF)->Unit(benchmark::kMicrosecond);

void BM_SafeCopyOfTheFile(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& f : Copies().Files()) {
            const std::vector<uint8_t> bytes = platform::ReadWholeFile(f);
            platform::ReplaceFileContents(f, bytes.data(), bytes.size());
        }
    }
    Finish(state);
}
BENCHMARK(BM_SafeCopyOfTheFile)->Unit(benchmark::kMicrosecond);

#ifdef VELLIMAP_HAVE_EXIV2
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

std::string Dms(double v) {
    v = std::fabs(v);
    const int d = static_cast<int>(v);
    const double m = (v - d) * 60;
    const int mi = static_cast<int>(m);
    const long s = std::lround((m - mi) * 60 * 10000);
    return std::to_string(d) + "/1 " + std::to_string(mi) + "/1 " + std::to_string(s) + "/10000";
}

void BM_Exiv2ReadModifyWrite(benchmark::State& state) {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    int64_t round = 0;
    for (auto _ : state) {
        const Position pos = PositionFor(round++);
        for (const auto& f : Copies().Files()) {
            try {
                auto image = Exiv2::ImageFactory::open(f.string());
                image->readMetadata();
                Exiv2::ExifData& exif = image->exifData();
                exif["Exif.GPSInfo.GPSVersionID"] = "2 2 0 0";
                exif["Exif.GPSInfo.GPSLatitudeRef"] = pos.lat < 0 ? "S" : "N";
                exif["Exif.GPSInfo.GPSLatitude"] = Dms(pos.lat);
                exif["Exif.GPSInfo.GPSLongitudeRef"] = pos.lon < 0 ? "W" : "E";
                exif["Exif.GPSInfo.GPSLongitude"] = Dms(pos.lon);
                image->writeMetadata();
            } catch (const std::exception&) {
                // a file exiv2 refuses to write stays as it is
            }
        }
    }
    Finish(state);
}
BENCHMARK(BM_Exiv2ReadModifyWrite)->Unit(benchmark::kMicrosecond);

#pragma GCC diagnostic pop
#endif

} // namespace
