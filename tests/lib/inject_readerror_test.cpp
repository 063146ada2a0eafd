// A read of the photo that fails is never taken for a photo that ends there. The
// diagnostic tool's setgps runs under strace, which makes the Nth pread of the
// process fail (an I/O error, or an end of file where the file goes on), for
// every N until a run meets no such read: each run that met one leaves the photo
// byte for byte as it was and exits non-zero, and an error in the first read
// refuses the photo with the error itself.
#include "testutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

#ifndef _WIN32

namespace fs = std::filesystem;

struct Fault {
    const char* inject;  // what strace makes the read return
    const char* refusal; // what the refusal says when the first read meets it
    // What a run that meets it says, whichever read it was (the loader's own
    // reads of the libraries among them): the error, never another reason.
    std::vector<std::string> told;
};

TEST(InjectReadError, EveryFailedReadLeavesThePhotoAsItWas)
{
    if (!testutil::HaveTool("strace")) GTEST_SKIP() << "strace is not installed";
    // One photo in each byte order; the first read of the big-endian one takes
    // two blocks.
    const char* photos[] = {"nikon_d800_gps_MM.jpg", "canon_eos20d.jpg"};
    const Fault faults[] = {
        {"error=EIO", "could not read the photo: Input/output error", {"Input/output error"}},
        {"retval=0", "could not read the photo: it ended early", {"ended early", "cannot read file data"}},
    };
    // Far more reads than a run of these photos makes.
    constexpr int kMostReads = 400;
    for (const char* name : photos) {
        const std::vector<uint8_t> original = testutil::ReadBytes(testutil::CorpusDir() / name);
        for (const Fault& fault : faults) {
            testutil::TempDir dir;
            const fs::path photo = dir.path() / "photo.jpg";
            const fs::path trace = dir.path() / "trace.txt";
            bool refusedAtTheFirstRead = false;
            int n = 1;
            for (; n <= kMostReads; ++n) {
                const std::string where = std::string(name) + ", " + fault.inject + " at read " + std::to_string(n);
                testutil::WriteBytes(photo, original);
                int status = -1;
                // The leak check of a sanitizer build cannot run under strace.
                const std::string said = testutil::RunCommand(
                    "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -o " + testutil::ShellQuote(trace.string()) + " -e trace=pread64 -e inject=pread64:" +
                        fault.inject + ":when=" + std::to_string(n) + " " +
                        testutil::ShellQuote(VELLIMAP_META_TOOL) + " setgps " + testutil::ShellQuote(photo.string()) +
                        " 1 2 --notes n 2>&1",
                    &status);
                const std::vector<uint8_t> traced = testutil::ReadBytes(trace);
                const std::string log(traced.begin(), traced.end());
                if (log.find("(INJECTED)") == std::string::npos) {
                    // The run made fewer reads: it went through unhurt.
                    EXPECT_EQ(testutil::ExitCode(status), 0) << where << ": " << said;
                    break;
                }
                EXPECT_NE(testutil::ExitCode(status), 0) << where << ": " << said;
                EXPECT_EQ(testutil::ReadBytes(photo), original) << where << ": " << said;
                bool toldTheError = false;
                for (const std::string& words : fault.told) toldTheError |= said.find(words) != std::string::npos;
                EXPECT_TRUE(toldTheError) << where << ": " << said;
                refusedAtTheFirstRead |= said.find(std::string(" was not rewritten: ") + fault.refusal + "\n") !=
                                         std::string::npos;
                if (HasFailure()) return;
            }
            EXPECT_LT(n, kMostReads) << name << ", " << fault.inject;
            EXPECT_TRUE(refusedAtTheFirstRead) << name << ", " << fault.inject;
        }
    }
}

#endif

} // namespace
