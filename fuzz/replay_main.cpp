// Replays inputs through a fuzzing harness without libFuzzer: each argument is a
// file or a folder of files, run once each. Used by the tests to replay the seed
// photos and every input a fuzzer once found a fault with.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int RunFile(const std::filesystem::path& p)
{
    // Named first, so that a crash report says which input it was.
    std::fprintf(stderr, "%s\n", p.c_str());
    std::ifstream in(p, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    // A copy of exactly the file's size, so reads past its end are caught.
    auto* copy = new uint8_t[bytes.size() ? bytes.size() : 1];
    std::copy(bytes.begin(), bytes.end(), copy);
    LLVMFuzzerTestOneInput(copy, bytes.size());
    delete[] copy;
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 0;
    // An argument that names nothing, or a folder without files, fails the
    // replay: it would otherwise pass without having replayed anything.
    int empty = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path arg(argv[i]);
        std::error_code ec;
        int found = 0;
        if (std::filesystem::is_directory(arg, ec)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(arg, ec))
                if (e.is_regular_file()) found += RunFile(e.path());
        } else if (std::filesystem::is_regular_file(arg, ec)) {
            found += RunFile(arg);
        }
        if (found == 0) {
            std::fprintf(stderr, "no input in %s\n", argv[i]);
            ++empty;
        }
        runs += found;
    }
    std::printf("replayed %d inputs\n", runs);
    return empty == 0 ? 0 : 1;
}
