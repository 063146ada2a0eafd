// "vellimap-meta dump" over many photos against its floor, a walk that reads
// each file up to its first start of scan, and what one photo's read costs in
// C++ exceptions and allocations.
//
//   vellimap_dump_bench [COUNT] [ROUNDS]
//
// COUNT names (10,000 unless given) for the corpus photos, over and over, in a
// temporary folder (hard links where the file system has them); each time is
// the best of ROUNDS (3) runs over all of them, the files already in the page
// cache. Then every name is read once more in this process as the dump reads
// it, counting the exceptions thrown and the allocations made (of the whole
// dump, and of the read alone): per photo, for the ordinary photos (every
// corpus photo not damaged on purpose) and for all.
#include "metadata/imageio.h"
#include "metadata/xmp.h"
#include "tools/metadump.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

extern char** environ;

// ---- What the process throws and allocates ----

namespace {
std::atomic<long> gThrows{0};
std::atomic<long> gAllocations{0};
} // namespace

extern "C" {

// Every C++ exception thrown passes here, the libraries' included.
// (The compiler's own declaration takes the type as void*.)
[[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
    using Throw = void (*)(void*, void*, void (*)(void*));
    static const Throw real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
    gThrows.fetch_add(1, std::memory_order_relaxed);
    real(object, type, destroy);
    __builtin_unreachable();
}

// Every block taken from the heap, by C++ (operator new) and C alike.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

} // extern "C"

namespace {

// ---- The photos ----

// COUNT names in a folder of their own, removed with the object.
class Names {
public:
    explicit Names(size_t count) {
        fDir = fs::temp_directory_path() / ("vellimap-bench-dump-" + std::to_string(::getpid()));
        fs::create_directories(fDir / "photos");
        std::vector<fs::path> photos;
        for (const auto& e : fs::directory_iterator(fs::path(VELLIMAP_CORPUS_DIR) / "files"))
            if (e.is_regular_file()) photos.push_back(e.path());
        std::sort(photos.begin(), photos.end());
        if (photos.empty()) throw std::runtime_error("the corpus folder holds no photos");
        // One copy of each, then the names as links to the copies.
        std::vector<fs::path> copies;
        for (const fs::path& p : photos) {
            copies.push_back(fDir / p.filename());
            fs::copy_file(p, copies.back());
        }
        for (size_t i = 0; i < count; ++i) {
            const fs::path& copy = copies[i % copies.size()];
            std::string prefix = std::to_string(i);
            prefix.insert(0, prefix.size() < 5 ? 5 - prefix.size() : 0, '0');
            const fs::path name = fDir / "photos" / (prefix + "-" + copy.filename().string());
            std::error_code ec;
            fs::create_hard_link(copy, name, ec);
            if (ec) fs::copy_file(copy, name);
            fNames.push_back(name);
            const std::string base = copy.filename().string();
            fOrdinary.push_back(base.rfind("broken_", 0) != 0 && base.rfind("odd_", 0) != 0);
        }
    }
    ~Names() {
        std::error_code ec;
        fs::remove_all(fDir, ec);
    }
    const std::vector<fs::path>& All() const { return fNames; }
    bool Ordinary(size_t i) const { return fOrdinary[i]; }

private:
    fs::path fDir;
    std::vector<fs::path> fNames;
    std::vector<bool> fOrdinary;
};

// ---- The floor: each file read up to its first start of scan ----

bool ReadAll(int fd, uint8_t* to, size_t n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, to, n);
        if (r <= 0) return false;
        to += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Reads the start of image, then each segment's marker, length and payload,
// up to and with the start-of-scan header. Bytes read, for the optimiser.
size_t WalkToFirstScan(const fs::path& file, std::vector<uint8_t>& buffer) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t read = 0;
    uint8_t head[4];
    if (ReadAll(fd, head, 2) && head[0] == 0xFF && head[1] == 0xD8) {
        read = 2;
        while (ReadAll(fd, head, 4) && head[0] == 0xFF) {
            const size_t length = (size_t(head[2]) << 8) | head[3];
            if (length < 2) break;
            buffer.resize(length - 2);
            if (!ReadAll(fd, buffer.data(), buffer.size())) break;
            read += 2 + length;
            if (head[1] == 0xDA) break;
        }
    }
    ::close(fd);
    return read;
}

// ---- Timing ----

double BestSeconds(int rounds, const std::function<void()>& run) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// The tool in a process of its own, over every name; its output goes nowhere.
void RunDump(const std::vector<fs::path>& names) {
    std::vector<std::string> args = {VELLIMAP_META_TOOL, "dump"};
    for (const fs::path& n : names)
        args.push_back(n.string());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int rc = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + args[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit code 1 only says that some photo was refused; anything else is a failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) throw std::runtime_error("the dump failed");
}

struct Costs {
    double throws = 0, allocations = 0, readAllocations = 0;
};

// The read alone, without the dump's output: the record and the texts the
// panel and the export look up. Bytes of the texts, for the optimiser.
size_t ReadAsTheProgramDoes(const fs::path& photo) {
    TImageIO io;
    io.ParamsFromFile(photo, false);
    size_t bytes = io.Params().ReadIPTCField(2, 25).size();
    for (const char* key : {kXmpPlaceKey, kXmpCountryKey, kXmpAddressKey})
        bytes += ReadXmpText(io.Params(), key).size();
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (count == 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: vellimap_dump_bench [COUNT] [ROUNDS]\n");
        return 2;
    }
    try {
        const Names names(count);
        const std::vector<fs::path>& all = names.All();
        std::vector<uint8_t> buffer;
        size_t bytes = 0;
        // Into the page cache first, for both.
        for (const fs::path& n : all)
            bytes += WalkToFirstScan(n, buffer);
        const double walk = BestSeconds(rounds, [&] {
            for (const fs::path& n : all)
                bytes += WalkToFirstScan(n, buffer);
        });
        const double dump = BestSeconds(rounds, [&] { RunDump(all); });

        Costs ordinary, every;
        size_t ordinaryCount = 0;
        for (size_t i = 0; i < all.size(); ++i) {
            const long readBefore = gAllocations.load();
            try {
                bytes += ReadAsTheProgramDoes(all[i]);
            } catch (const std::exception&) {
            }
            const double r = double(gAllocations.load() - readBefore);
            const long throwsBefore = gThrows.load(), allocationsBefore = gAllocations.load();
            std::string line;
            try {
                line = metadump::DumpRecord(all[i].string(), all[i])
                           .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            } catch (const std::exception&) {
                // The tool prints the error instead; the throw is counted.
            }
            bytes += line.size();
            const double t = double(gThrows.load() - throwsBefore);
            const double a = double(gAllocations.load() - allocationsBefore);
            every.throws += t;
            every.allocations += a;
            every.readAllocations += r;
            if (names.Ordinary(i)) {
                ordinary.throws += t;
                ordinary.allocations += a;
                ordinary.readAllocations += r;
                ++ordinaryCount;
            }
        }
        const double n = double(all.size()), o = double(std::max<size_t>(ordinaryCount, 1));
        std::printf("photos                      %zu (%zu ordinary)\n", all.size(), ordinaryCount);
        std::printf("walk to first scan          %.3f s  (%.1f us a photo)\n", walk, walk / n * 1e6);
        std::printf("vellimap-meta dump          %.3f s  (%.1f us a photo)\n", dump, dump / n * 1e6);
        std::printf("dump / walk                 %.2f (goal: at most 4)\n", dump / walk);
        std::printf("throws a photo              %.2f ordinary, %.2f all (goal: 0 ordinary)\n",
                    ordinary.throws / o, every.throws / n);
        std::printf("allocations a photo         %.1f ordinary, %.1f all\n", ordinary.allocations / o,
                    every.allocations / n);
        std::printf("  of the read alone         %.1f ordinary, %.1f all\n", ordinary.readAllocations / o,
                    every.readAllocations / n);
        std::printf("bytes read                  %zu\n", bytes);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vellimap_dump_bench: %s\n", e.what());
        return 1;
    }
}
