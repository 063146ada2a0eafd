// Writing a new GPS position into every corpus photo that has EXIF, the way
// "Update Photo" does (read the record, set the position, InjectJpegEXIF), against
// two yardsticks on the same work copies:
//  - the limit: a plain copy of each file's bytes over itself, written as safely
//    (temporary file beside it, flushed to the disk, renamed over it), and
//  - libexiv2's read-modify-write of the same GPS tags in the same process.
// Then one update of a photo of a gigabyte and more, beside a safe copy of the
// same file: the time of each, and the memory each needs at its peak above
// what the process held before (it must not grow with the file). And the peak
// memory of a process that dumps or updates a photo of 1.5 GB of APP2 segments,
// beside the photo's size.
#include "metadata/imageio.h"
#include "platform/safefile.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <malloc.h>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <typeinfo>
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

std::vector<uint8_t> FileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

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
            // The update's own road: opened and locked, read, written beside it
            // and put in its place.
            platform::FileForUpdate original(f);
            std::vector<uint8_t> bytes(static_cast<size_t>(original.Identity().size));
            bytes.resize(original.ReadAt(0, bytes.data(), bytes.size()));
            platform::FileReplacement replacement(original);
            replacement.Write(bytes.data(), bytes.size());
            replacement.Commit();
        }
    }
    Finish(state);
}
BENCHMARK(BM_SafeCopyOfTheFile)->Unit(benchmark::kMicrosecond);

// A new file for the photos made here, open for writing.
int MakeFile(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot make " + file.string());
    return fd;
}

void WriteAll(int fd, const fs::path& file, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(errno));
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// A photo of size MiB in a folder of its own, made at the first use and removed
// with the process: a corpus photo's segments up to its first scan, then
// entropy-coded data (random bytes, every FF followed by a stuffed 00 as in a
// real scan) up to the size, then the end of image. The reader stops at the
// scan; the rewrite copies every byte of it.
class LargePhoto {
public:
    explicit LargePhoto(int64_t mib) {
        fDir = fs::temp_directory_path() / ("vellimap-bench-large-" + std::to_string(getpid()) + "-" +
                                            std::to_string(mib));
        fs::create_directories(fDir);
        fPath = fDir / "large.jpg";
        const std::vector<uint8_t> head = HeadOf(fs::path(VELLIMAP_CORPUS_DIR) / "files" / "canon_eos20d.jpg");
        const uint64_t size = static_cast<uint64_t>(mib) << 20;
        // One block of scan data, written over and over.
        std::vector<uint8_t> block;
        block.reserve((4u << 20) + 1);
        std::mt19937_64 random(42);
        while (block.size() < (4u << 20)) {
            const uint8_t b = static_cast<uint8_t>(random());
            block.push_back(b);
            if (b == 0xFF) block.push_back(0x00);
        }
        if (block.back() == 0xFF) block.push_back(0x00);
        const int fd = MakeFile(fPath);
        uint64_t written = 0;
        auto put = [&](const uint8_t* p, size_t n) {
            WriteAll(fd, fPath, p, n);
            written += n;
        };
        put(head.data(), head.size());
        while (written + block.size() + 2 <= size) put(block.data(), block.size());
        // The rest of the scan: no run may end within a stuffed pair.
        size_t rest = static_cast<size_t>(size - 2 - written);
        while (rest > 0 && block[rest - 1] == 0xFF) --rest;
        put(block.data(), rest);
        const uint8_t eoi[2] = {0xFF, 0xD9};
        put(eoi, 2);
        // On the disk before anything is timed: the write-back of the making
        // must not fall into a contender's time.
        ::fsync(fd);
        ::close(fd);
        fSize = written;
    }
    ~LargePhoto() {
        std::error_code ec;
        fs::remove_all(fDir, ec);
    }
    const fs::path& Path() const { return fPath; }
    uint64_t Size() const { return fSize; }

private:
    // The bytes of a photo up to its first scan's data: every segment up to and
    // with the start-of-scan header.
    static std::vector<uint8_t> HeadOf(const fs::path& photo) {
        const std::vector<uint8_t> bytes = FileBytes(photo);
        size_t at = 2;
        while (at + 4 <= bytes.size() && bytes[at] == 0xFF) {
            const uint8_t marker = bytes[at + 1];
            const size_t length = (size_t(bytes[at + 2]) << 8) | bytes[at + 3];
            at += 2 + length;
            if (marker == 0xDA) return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        }
        throw std::runtime_error("no start of scan in " + photo.string());
    }

    fs::path fDir;
    fs::path fPath;
    uint64_t fSize = 0;
};

// The photo of type Photo made from arg at its first use. Making another removes
// it: one at a time on the disk.
template <class Photo, class Arg> const Photo& PhotoOf(Arg arg) {
    static std::string key;
    static std::shared_ptr<void> photo;
    const std::string wanted = typeid(Photo).name() + std::string(" ") + std::to_string(arg);
    if (key != wanted) {
        photo.reset();
        key.clear();
        photo = std::make_shared<Photo>(arg);
        key = wanted;
    }
    return *static_cast<const Photo*>(photo.get());
}

// The peak of the process's resident memory since the last ResetPeak, in bytes;
// VmHWM, which Linux lets a process start again from its current size. Where it
// cannot (no /proc), the peak of the process's life (getrusage).
class PeakMemory {
public:
    void ResetPeak() {
        // Memory freed before but still held would serve the work unseen.
        ::malloc_trim(0);
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        clear.close();
        fResettable = static_cast<bool>(clear);
        fBefore = Resident();
    }
    // The peak, and how far it rose above the memory the process held at ResetPeak.
    int64_t Peak() const { return fResettable ? Status("VmHWM:") : LifetimePeak(); }
    int64_t RiseSinceReset() const { return std::max<int64_t>(0, Peak() - fBefore); }

private:
    static int64_t Status(const char* field) {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field))) * 1024;
        return 0;
    }
    static int64_t LifetimePeak() {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return static_cast<int64_t>(usage.ru_maxrss) * 1024;
    }
    int64_t Resident() const { return fResettable ? Status("VmRSS:") : LifetimePeak(); }

    bool fResettable = false;
    int64_t fBefore = 0;
};

// Runs one contender over the large photo per iteration, and reports its peak
// memory above the process's own (the largest of the iterations) and its speed.
template <class Work> void RunOnLargePhoto(benchmark::State& state, Work&& work) {
    const LargePhoto& photo = PhotoOf<LargePhoto>(state.range(0));
    int64_t rise = 0, top = 0;
    for (auto _ : state) {
        PeakMemory peak;
        peak.ResetPeak();
        work(photo.Path());
        rise = std::max(rise, peak.RiseSinceReset());
        top = std::max(top, peak.Peak());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(photo.Size()));
    state.counters["file_MiB"] = static_cast<double>(photo.Size()) / (1 << 20);
    state.counters["peak_rise_MiB"] = static_cast<double>(rise) / (1 << 20);
    state.counters["peak_rss_MiB"] = static_cast<double>(top) / (1 << 20);
}

void BM_InjectJpegEXIFLargePhoto(benchmark::State& state) {
    int64_t round = 0;
    RunOnLargePhoto(state, [&](const fs::path& f) {
        const Position pos = PositionFor(round++);
        TImageIO io;
        io.ParamsFromFileForUpdate(f);
        io.Params().setEXIF_GPSPosition(pos.lat, pos.lon);
        io.Params().setEXIF_HasEXIFData(true);
        if (!io.InjectJpegEXIF(f)) throw std::runtime_error("the large photo was not updated: " + io.InjectRefusal());
    });
}
BENCHMARK(BM_InjectJpegEXIFLargePhoto)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The yardstick: the same bytes copied into a new file beside it through a
// buffer, flushed to the disk and renamed over it, as a careful copy tool would.
// The buffer is cp's: a buffer of a megabyte falls out of the processor's
// caches and makes the copy itself twice as slow.
void BM_SafeCopyOfTheLargePhoto(benchmark::State& state) {
    RunOnLargePhoto(state, [](const fs::path& f) {
        const fs::path temp = f.parent_path() / ".copy.tmp";
        const int in = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (in < 0 || out < 0) throw std::runtime_error("cannot copy " + f.string());
        std::vector<uint8_t> buf(128 << 10);
        for (;;) {
            const ssize_t got = ::read(in, buf.data(), buf.size());
            if (got < 0) throw std::runtime_error("cannot read " + f.string());
            if (got == 0) break;
            for (ssize_t done = 0; done < got;) {
                const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(got - done));
                if (w <= 0) throw std::runtime_error("cannot write " + temp.string());
                done += w;
            }
        }
        if (::fsync(out) != 0 || ::close(out) != 0 || ::close(in) != 0 || ::rename(temp.c_str(), f.c_str()) != 0)
            throw std::runtime_error("cannot put the copy of " + f.string() + " in place");
        const int folder = ::open(f.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    });
}
BENCHMARK(BM_SafeCopyOfTheLargePhoto)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A photo of a corpus photo's segments with count APP2 segments of the largest
// size after its EXIF block (23,000 of them make 1.5 GB), in a folder of its own
// that goes with the process. A reader that held every segment it meets would
// need the file's size in memory; the update needs no more than for a small photo.
class App2Photo {
public:
    explicit App2Photo(int count) {
        fDir = fs::temp_directory_path() / ("vellimap-bench-app2-" + std::to_string(getpid()));
        fs::create_directories(fDir);
        fPath = fDir / "app2.jpg";
        fToolOutput = fDir / "tool-output.jpg";
        const std::vector<uint8_t> photo =
            FileBytes(fs::path(VELLIMAP_CORPUS_DIR) / "files" / "canon_eos20d.jpg");
        // After the start of image and the segment that follows it (the EXIF block).
        const size_t at = 4 + ((size_t(photo[4]) << 8) | photo[5]);
        std::vector<uint8_t> segment(4 + 65533);
        segment[0] = 0xFF;
        segment[1] = 0xE2;
        segment[2] = segment[3] = 0xFF;
        for (size_t i = 4; i < segment.size(); ++i) segment[i] = static_cast<uint8_t>(i * 7);
        // The same bytes twice: the photo, and a tool's output that changed nothing.
        for (const fs::path& file : {fPath, fToolOutput}) {
            const int fd = MakeFile(file);
            auto put = [&](const uint8_t* p, size_t n) { WriteAll(fd, file, p, n); };
            put(photo.data(), at);
            for (int k = 0; k < count; ++k) put(segment.data(), segment.size());
            put(photo.data() + at, photo.size() - at);
            ::fsync(fd);
            ::close(fd);
        }
        fSize = fs::file_size(fPath);
    }
    ~App2Photo() {
        std::error_code ec;
        fs::remove_all(fDir, ec);
    }
    const fs::path& Path() const { return fPath; }
    const fs::path& ToolOutput() const { return fToolOutput; }
    uint64_t Size() const { return fSize; }

private:
    fs::path fDir;
    fs::path fPath;
    fs::path fToolOutput;
    uint64_t fSize = 0;
};

// Runs work in a child process and returns the child's peak resident memory in
// bytes (its own, whatever the benchmark process holds); throws when the child
// fails.
int64_t PeakOfChild(const std::function<int()>& work) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot fork");
    if (pid == 0) ::_exit(work());
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the measured child failed");
    return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

int RunMetaTool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string tool = VELLIMAP_META_TOOL;
    argv.push_back(tool.data());
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    return 127;
}

// The peak memory of one process that works on the photo of count APP2
// segments, beside the photo's size.
template <class Work> void RunOnApp2Photo(benchmark::State& state, Work&& work) {
    const App2Photo& photo = PhotoOf<App2Photo>(static_cast<int>(state.range(0)));
    int64_t peak = 0;
    for (auto _ : state) peak = std::max(peak, PeakOfChild([&] { return work(photo); }));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(photo.Size()));
    state.counters["file_MiB"] = static_cast<double>(photo.Size()) / (1 << 20);
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / (1 << 20);
}

// vellimap-meta dump: the record as the photo list reads it.
void BM_DumpOfAPhotoOfApp2Segments(benchmark::State& state) {
    RunOnApp2Photo(state, [](const App2Photo& photo) { return RunMetaTool({"dump", photo.Path().string()}); });
}
BENCHMARK(BM_DumpOfAPhotoOfApp2Segments)->Arg(23000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// vellimap-meta setgps: the update without a tool.
void BM_SetGpsOfAPhotoOfApp2Segments(benchmark::State& state) {
    int64_t round = 0;
    RunOnApp2Photo(state, [&](const App2Photo& photo) {
        const Position pos = PositionFor(round++);
        return RunMetaTool({"setgps", photo.Path().string(), std::to_string(pos.lat), std::to_string(pos.lon),
                            "--notes", "bench"});
    });
}
BENCHMARK(BM_SetGpsOfAPhotoOfApp2Segments)->Arg(23000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The update as the engine makes it with the tool's output: the photo, the
// tool's file (here the photo's bytes, as a tool that changed nothing leaves
// them) and the new file are each read whole.
void BM_UpdateWithToolOutputOfAPhotoOfApp2Segments(benchmark::State& state) {
    int64_t round = 0;
    RunOnApp2Photo(state, [&](const App2Photo& photo) {
        const Position pos = PositionFor(round++);
        TImageIO io;
        io.ParamsFromFileForUpdate(photo.Path());
        io.Params().setEXIF_GPSPosition(pos.lat, pos.lon);
        io.Params().setEXIF_HasEXIFData(true);
        if (io.InjectJpegEXIF(photo.Path(), photo.ToolOutput())) return 0;
        std::fprintf(stderr, "the photo was not updated: %s\n", io.InjectRefusal().c_str());
        return 1;
    });
}
BENCHMARK(BM_UpdateWithToolOutputOfAPhotoOfApp2Segments)
    ->Arg(23000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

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
