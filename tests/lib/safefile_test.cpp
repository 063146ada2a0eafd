// The replacement of a file on Linux by both of its roads: a new file without a
// name (O_TMPFILE), and a new file under a short temporary name, which is what
// happens where the file system refuses unnamed files. Either way the file is
// replaced whole with its mode kept, or left as it was, and no temporary file
// stays behind. (Windows has only the named road; platform_win32_test covers it.)
#ifndef _WIN32
#include "platform/safefile.h"
#include "platform/safefile_internal.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::internal::NewFileKind;
using Bytes = std::vector<uint8_t>;

std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool IsTemporaryName(const std::string& name) {
    return name.size() == 18 && name.rfind(".vellimap-", 0) == 0;
}

struct Stat {
    explicit Stat(const fs::path& p) { ok = ::lstat(p.c_str(), &st) == 0; }
    bool ok;
    struct stat st;
};

// Whether this folder's file system makes unnamed files; where it does not, the
// unnamed road takes the named one.
bool MakesUnnamedFiles(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

struct Road {
    const char* name;
    NewFileKind kind;
};
const Road kRoads[] = {{"unnamed new file", NewFileKind::Unnamed}, {"named new file", NewFileKind::Named}};

Bytes Filled(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

TEST(ReplaceFileContents, EachRoadReplacesTheFileKeepingItsMode) {
    const Bytes old = Filled(3000, 1), replacement = Filled(5000, 2);
    for (const Road& road : kRoads) {
        for (const mode_t mode : {0600, 0640, 0755}) {
            // A name as long as the file system allows needs the short temporary name.
            for (const std::string& name : {std::string("photo.jpg"), std::string(251, 'n') + ".jpg"}) {
                SCOPED_TRACE(std::string(road.name) + ", mode " + std::to_string(mode) + ", name of " +
                             std::to_string(name.size()) + " bytes");
                testutil::TempDir dir;
                const fs::path path = dir.path() / name;
                testutil::WriteBytes(path, old);
                ASSERT_EQ(::chmod(path.c_str(), mode), 0);
                const ino_t oldInode = Stat(path).st.st_ino;
                const platform::FileIdentity id = platform::IdentifyFile(path);
                std::vector<std::string> whileWritten;
                platform::internal::ReplaceFileContents(path, replacement.data(), replacement.size(), &id,
                                                        {road.kind, [&] { whileWritten = Entries(dir.path()); }});
                EXPECT_EQ(testutil::ReadBytes(path), replacement);
                const Stat now(path);
                ASSERT_TRUE(now.ok);
                EXPECT_TRUE(S_ISREG(now.st.st_mode));
                EXPECT_EQ(now.st.st_mode & 07777, mode);
                EXPECT_NE(now.st.st_ino, oldInode) << "the old file was written over in place";
                EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{name});
                // Which road was taken shows in the folder while the new file was on its way.
                if (road.kind == NewFileKind::Named || !MakesUnnamedFiles(dir.path())) {
                    ASSERT_EQ(whileWritten.size(), 2u);
                    EXPECT_EQ(std::count_if(whileWritten.begin(), whileWritten.end(), IsTemporaryName), 1);
                } else {
                    EXPECT_EQ(whileWritten, std::vector<std::string>{name});
                }
            }
        }
    }
}

// What another program may do while the new file is written: found at the last
// look (or by the rename), each is left as that program made it, and the new
// file goes.
TEST(ReplaceFileContents, AChangeFoundAtTheLastLookLeavesItAndNoTemporaryFile) {
    const Bytes old = Filled(3000, 1), replacement = Filled(5000, 2), other = Filled(3001, 3);
    struct Case {
        const char* name;
        bool giveIdentity; // the file is compared with what was opened either way
        bool changed;      // refused as changed by another program, else another file error
        std::function<void(const fs::path&)> meanwhile;
        std::vector<std::string> left; // the folder afterwards
    };
    const Case cases[] = {
        {"rewritten", true, true, [&](const fs::path& p) { testutil::WriteBytes(p, other); }, {"photo.jpg"}},
        {"removed", true, true, [](const fs::path& p) { fs::remove(p); }, {}},
        {"a folder put in its place",
         false,
         true,
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
             testutil::WriteBytes(p / "inside", Bytes{1});
         },
         {"photo.jpg"}},
    };
    for (const Road& road : kRoads) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(road.name) + ", " + c.name);
            testutil::TempDir dir;
            const fs::path path = dir.path() / "photo.jpg";
            testutil::WriteBytes(path, old);
            const platform::FileIdentity id = platform::IdentifyFile(path);
            bool sawTemporaryName = false;
            auto meanwhile = [&] {
                const auto names = Entries(dir.path());
                sawTemporaryName = std::any_of(names.begin(), names.end(), IsTemporaryName);
                c.meanwhile(path);
            };
            try {
                platform::internal::ReplaceFileContents(path, replacement.data(), replacement.size(),
                                                        c.giveIdentity ? &id : nullptr, {road.kind, meanwhile});
                ADD_FAILURE() << "replaced";
            } catch (const platform::EFileChanged&) {
                EXPECT_TRUE(c.changed);
            } catch (const platform::EFileError& e) {
                EXPECT_FALSE(c.changed) << e.what();
            }
            EXPECT_EQ(Entries(dir.path()), c.left);
            if (fs::is_regular_file(path)) {
                EXPECT_EQ(testutil::ReadBytes(path), other);
            }
            if (fs::is_directory(path)) {
                EXPECT_EQ(Entries(path), std::vector<std::string>{"inside"});
            }
            if (road.kind == NewFileKind::Named) {
                EXPECT_TRUE(sawTemporaryName);
            }
        }
    }
}

// Writes stop at a size, as on a full disk, for the object's time.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &fOld);
        fOldHandler = std::signal(SIGXFSZ, SIG_IGN); // a failed write instead of the signal
        rlimit limit = fOld;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &fOld);
        std::signal(SIGXFSZ, fOldHandler);
    }

private:
    rlimit fOld;
    void (*fOldHandler)(int);
};

TEST(ReplaceFileContents, AFailedWriteOrCreateLeavesTheFileAndNoTemporaryFile) {
    const Bytes old = Filled(3000, 1), replacement = Filled(64 * 1024, 2);
    struct Case {
        const char* name;
        bool superuserPasses; // the superuser writes anyway: the case is left out for it
        std::function<std::shared_ptr<void>(const fs::path& folder)> during;
    };
    const Case cases[] = {
        {"the disk full halfway", false,
         [](const fs::path&) { return std::make_shared<FileSizeLimit>(16 * 1024); }},
        {"a read-only folder", true,
         [](const fs::path& folder) -> std::shared_ptr<void> {
             ::chmod(folder.c_str(), 0555);
             return std::shared_ptr<void>(nullptr, [folder](void*) { ::chmod(folder.c_str(), 0755); });
         }},
    };
    for (const Road& road : kRoads) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(road.name) + ", " + c.name);
            if (c.superuserPasses && ::geteuid() == 0) {
                std::printf("(%s: left out for the superuser)\n", c.name);
                continue;
            }
            testutil::TempDir dir;
            const fs::path path = dir.path() / "photo.jpg";
            testutil::WriteBytes(path, old);
            {
                const auto condition = c.during(dir.path());
                EXPECT_THROW(platform::internal::ReplaceFileContents(
                                 path, replacement.data(), replacement.size(), nullptr, {road.kind, {}}),
                             platform::EFileError);
            }
            EXPECT_EQ(testutil::ReadBytes(path), old);
            EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"photo.jpg"});
        }
    }
}

} // namespace

#endif
