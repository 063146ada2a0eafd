// Reading a photo's metadata over the whole corpus, against two yardsticks:
//  - the limit: a plain read of each file's bytes up to its first start-of-scan
//    marker (what any metadata reader must at least read), and
//  - libexiv2's readMetadata of the same files in the same process.
#include "metadata/imageio.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifdef VELLIMAP_HAVE_EXIV2
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop
#endif

namespace {

struct CorpusFile {
    std::filesystem::path path;
    size_t headerBytes = 0; // bytes up to and including the first FF DA, or the whole file
};

size_t BytesToFirstScan(const std::vector<uint8_t>& f)
{
    size_t pos = 0;
    while (pos + 2 < f.size() && !(f[pos] == 0xFF && f[pos + 1] == 0xD8 && f[pos + 2] == 0xFF)) ++pos;
    pos += 2;
    while (pos + 3 < f.size()) {
        if (f[pos] != 0xFF || f[pos + 1] == 0xFF || f[pos + 1] == 0x00) {
            ++pos;
            continue;
        }
        const uint8_t code = f[pos + 1];
        if (code == 0xDA) return pos + 2;
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD8)) {
            pos += 2;
            continue;
        }
        pos += 2 + (size_t(f[pos + 2]) << 8 | f[pos + 3]);
    }
    return f.size();
}

const std::vector<CorpusFile>& Corpus()
{
    static const std::vector<CorpusFile> files = [] {
        std::vector<CorpusFile> r;
        const auto dir = std::filesystem::path(VELLIMAP_CORPUS_DIR) / "files";
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
            r.push_back({e.path(), BytesToFirstScan(bytes)});
        }
        std::sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        return r;
    }();
    return files;
}

void Finish(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Corpus().size()));
    state.counters["files"] = static_cast<double>(Corpus().size());
}

void BM_ParamsFromFile(benchmark::State& state)
{
    const auto& files = Corpus();
    for (auto _ : state) {
        for (const auto& f : files) {
            TImageIO io;
            benchmark::DoNotOptimize(io.ParamsFromFile(f.path));
        }
    }
    Finish(state);
}
BENCHMARK(BM_ParamsFromFile)->Unit(benchmark::kMicrosecond);

void BM_ReadToFirstScan(benchmark::State& state)
{
    const auto& files = Corpus();
    std::vector<uint8_t> buf;
    for (auto _ : state) {
        for (const auto& f : files) {
            buf.resize(f.headerBytes);
            FILE* fp = std::fopen(f.path.c_str(), "rb");
            if (!fp) continue;
            benchmark::DoNotOptimize(std::fread(buf.data(), 1, buf.size(), fp));
            std::fclose(fp);
            benchmark::ClobberMemory();
        }
    }
    Finish(state);
}
BENCHMARK(BM_ReadToFirstScan)->Unit(benchmark::kMicrosecond);

#ifdef VELLIMAP_HAVE_EXIV2
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void BM_Exiv2ReadMetadata(benchmark::State& state)
{
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    const auto& files = Corpus();
    for (auto _ : state) {
        for (const auto& f : files) {
            try {
                auto image = Exiv2::ImageFactory::open(f.path.string());
                image->readMetadata();
                benchmark::DoNotOptimize(image->exifData().count());
            } catch (const std::exception&) {
                // damaged files: exiv2 gives up with an exception
            }
        }
    }
    Finish(state);
}
BENCHMARK(BM_Exiv2ReadMetadata)->Unit(benchmark::kMicrosecond);
#pragma GCC diagnostic pop
#endif

} // namespace

BENCHMARK_MAIN();
