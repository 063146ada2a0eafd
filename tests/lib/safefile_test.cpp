// The replacement of a file on Linux by each of its roads: a new file without a
// name (O_TMPFILE), or under a short temporary name, which is what happens
// where the file system refuses unnamed files; put in place by an exchange of
// names, or by a rename where the file system has no exchange. Either way the
// file is replaced whole with its mode kept, or left as it was, and no
// temporary file stays behind. (Windows has only the named road and the
// rename; platform_win32_test covers it.)
#ifndef _WIN32
#include "platform/safefile.h"
#include "platform/safefile_internal.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// How the new file is made, and how it takes the original's name: by an
// exchange of the two names, or by a rename where the file system has no exchange.
struct Road {
    const char* name;
    NewFileKind kind;
    bool exchange;

    platform::internal::ReplacementOptions Options(std::function<void()> beforeLastLook = {},
                                                   std::function<void()> beforeSwap = {}) const {
        platform::internal::ReplacementOptions options;
        options.kind = kind;
        options.beforeLastLook = std::move(beforeLastLook);
        options.beforeSwap = std::move(beforeSwap);
        options.exchange = exchange;
        return options;
    }
};
const Road kRoads[] = {{"unnamed new file", NewFileKind::Unnamed, true},
                       {"named new file", NewFileKind::Named, true},
                       {"unnamed new file, renamed over", NewFileKind::Unnamed, false},
                       {"named new file, renamed over", NewFileKind::Named, false}};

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
                platform::internal::ReplaceFileContents(
                    path, replacement.data(), replacement.size(), &id,
                    road.Options([&] { whileWritten = Entries(dir.path()); }));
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
                                                        c.giveIdentity ? &id : nullptr,
                                                        road.Options(meanwhile));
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

// Whether this folder's file system exchanges two names in one step; where it
// does not, the new file is renamed over the original.
bool ExchangesNames(const fs::path& folder) {
    testutil::WriteBytes(folder / "a", Bytes{1});
    testutil::WriteBytes(folder / "b", Bytes{2});
    const bool exchanged =
        ::renameat2(AT_FDCWD, (folder / "a").c_str(), AT_FDCWD, (folder / "b").c_str(), RENAME_EXCHANGE) == 0;
    fs::remove(folder / "a");
    fs::remove(folder / "b");
    return exchanged;
}

// Another program changes the file after the last look, in the moment before
// the new file takes its name: the exchange finds that what it took out is not
// the file read, and puts it back. Nothing that program did is lost, and no
// temporary file stays.
TEST(ReplaceFileContents, AChangeInTheLastMomentIsFoundByTheSwapAndPutBack) {
    const Bytes old = Filled(3000, 1), replacement = Filled(5000, 2), other = Filled(3001, 3);
    struct Case {
        const char* name;
        bool hardLinked; // refused as hard-linked, else as changed by another program
        std::function<void(const fs::path&)> meanwhile;
        std::vector<std::string> left; // the folder afterwards
    };
    const Case cases[] = {
        {"replaced by a new file of its own",
         false,
         [&](const fs::path& p) {
             testutil::WriteBytes(p.parent_path() / "photo.jpg_exiftool_tmp", other);
             fs::rename(p.parent_path() / "photo.jpg_exiftool_tmp", p);
         },
         {"photo.jpg"}},
        {"written into", false, [&](const fs::path& p) { testutil::WriteBytes(p, other); }, {"photo.jpg"}},
        {"written into, to the same size",
         false,
         [&](const fs::path& p) {
             Bytes same = other;
             same.resize(old.size());
             testutil::WriteBytes(p, same);
         },
         {"photo.jpg"}},
        {"removed", false, [](const fs::path& p) { fs::remove(p); }, {}},
        {"given another name",
         true,
         [](const fs::path& p) { fs::create_hard_link(p, p.parent_path() / "link.jpg"); },
         {"link.jpg", "photo.jpg"}},
        {"a folder put in its place",
         false,
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
             testutil::WriteBytes(p / "inside", Bytes{1});
         },
         {"photo.jpg"}},
    };
    for (const Road& road : kRoads) {
        if (!road.exchange) continue; // a rename takes what it finds
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(road.name) + ", " + c.name);
            testutil::TempDir dir;
            if (!ExchangesNames(dir.path())) GTEST_SKIP() << "this file system exchanges no names";
            const fs::path path = dir.path() / "photo.jpg";
            testutil::WriteBytes(path, old);
            // What the other program left, to be found as it left it.
            std::vector<std::pair<std::string, Bytes>> expected;
            auto meanwhile = [&] {
                c.meanwhile(path);
                for (const std::string& name : Entries(dir.path()))
                    if (!IsTemporaryName(name) && fs::is_regular_file(dir.path() / name))
                        expected.emplace_back(name, testutil::ReadBytes(dir.path() / name));
            };
            const platform::FileIdentity id = platform::IdentifyFile(path);
            try {
                platform::internal::ReplaceFileContents(path, replacement.data(), replacement.size(), &id,
                                                        road.Options({}, meanwhile));
                ADD_FAILURE() << "replaced";
            } catch (const platform::EFileHardLinked&) {
                EXPECT_TRUE(c.hardLinked);
            } catch (const platform::EFileChanged&) {
                EXPECT_FALSE(c.hardLinked);
            }
            EXPECT_EQ(Entries(dir.path()), c.left);
            for (const auto& [name, bytes] : expected)
                EXPECT_EQ(testutil::ReadBytes(dir.path() / name), bytes) << name;
            if (fs::is_directory(path)) {
                EXPECT_EQ(Entries(path), std::vector<std::string>{"inside"});
            }
        }
    }
}

// Runs the diagnostic command's setgps on path under strace, with options;
// its exit code, and what it said. (The leak checker of a sanitized build
// cannot work under strace, and would fail every run.)
int SetGpsUnderStrace(const std::string& options, const fs::path& path, std::string& said) {
    int status = -1;
    said = testutil::RunCommand("ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f " +
                                    options + " " + testutil::ShellQuote(VELLIMAP_META_TOOL) + " setgps " +
                                    testutil::ShellQuote(path.string()) + " 1 2 2>&1",
                                &status);
    return testutil::ExitCode(status);
}

// The most calls of a system call that one process made, in a log of strace -f -o.
int MostCallsByOneProcess(const fs::path& log, const std::string& call) {
    std::map<std::string, int> calls;
    const Bytes text = testutil::ReadBytes(log);
    std::istringstream lines(std::string(text.begin(), text.end()));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string pid, what;
        if (words >> pid >> what && what.rfind(call + "(", 0) == 0) ++calls[pid];
    }
    int most = 0;
    for (const auto& [pid, n] : calls)
        most = std::max(most, n);
    return most;
}

// An error in looking at the file (an I/O error, injected in turn into each
// look the update takes at it by name or through its descriptor, and into the
// looks of the last step at the original and at what the swap took out) ends
// the update with that error named. It is never taken for another program's
// change, and the file is left as it was, with nothing beside it.
TEST(ReplaceFileContents, AnErrorLookingAtTheFileIsNamedNotTakenForAChange) {
    if (!testutil::HaveTool("strace")) GTEST_SKIP() << "strace is not installed";
    testutil::TempDir dir, logs;
    const fs::path path = dir.path() / "photo.jpg";
    const fs::path photo = testutil::CorpusDir() / "canon_eos20d.jpg";
    testutil::CopyFile(photo, path);
    const Bytes original = testutil::ReadBytes(path);
    // Each run goes the same way; one without errors counts the looks.
    const std::string onThePhoto = "-P " + testutil::ShellQuote(path.string());
    const fs::path log = logs.path() / "looks";
    std::string said;
    ASSERT_EQ(SetGpsUnderStrace("-o " + testutil::ShellQuote(log.string()) + " " + onThePhoto +
                                    " -e trace=newfstatat,statx",
                                path, said),
              0)
        << said;
    const int byName = MostCallsByOneProcess(log, "newfstatat");
    ASSERT_EQ(SetGpsUnderStrace("-o " + testutil::ShellQuote(log.string()) + " -e trace=statx", path, said),
              0)
        << said;
    const int inTheLastStep = MostCallsByOneProcess(log, "statx");
    ASSERT_GT(byName, 0);
    struct Injection {
        std::string call;
        int count;
        std::string options;
    };
    const Injection injections[] = {{"newfstatat", byName, onThePhoto}, {"statx", inTheLastStep, ""}};
    for (const Injection& injection : injections) {
        for (int when = 1; when <= injection.count; ++when) {
            SCOPED_TRACE(injection.call + " number " + std::to_string(when));
            testutil::CopyFile(photo, path);
            const int code = SetGpsUnderStrace(
                "-o /dev/null " + injection.options + " -e trace=" + injection.call +
                    " -e inject=" + injection.call + ":error=EIO:when=" + std::to_string(when),
                path, said);
            EXPECT_EQ(said.find("changed by another program"), std::string::npos) << said;
            if (code != 0) {
                EXPECT_NE(said.find("Input/output error"), std::string::npos) << said;
                EXPECT_EQ(testutil::ReadBytes(path), original);
            }
            // The last look of all at the photo is the one just before the swap.
            if (injection.call == "newfstatat" && when == injection.count) {
                EXPECT_NE(code, 0) << said;
            }
            EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"photo.jpg"});
        }
    }
}

// The update killed at each step of the last one (giving the new file a name,
// the swap, each look at what it took out, the removal of the old file): the
// photo's name holds the old file or the whole new one, and whatever stays
// beside it the next update in the folder removes. (Killed there is the
// process making the step: the helper that makes it, or, where the program
// finishes what its killed helper left, the program itself.)
TEST(ReplaceFileContents, AKillAtAnyStepOfTheSwapLeavesTheOldOrTheNewFileAndNothingLasting) {
    if (!testutil::HaveTool("strace")) GTEST_SKIP() << "strace is not installed";
    testutil::TempDir dir;
    const fs::path path = dir.path() / "photo.jpg";
    const fs::path photo = testutil::CorpusDir() / "canon_eos20d.jpg";
    testutil::CopyFile(photo, path);
    const Bytes original = testutil::ReadBytes(path);
    std::string said;
    ASSERT_EQ(SetGpsUnderStrace("-o /dev/null -e trace=none", path, said), 0) << said;
    const Bytes updated = testutil::ReadBytes(path);
    ASSERT_NE(updated, original);
    for (const std::string kill : {"linkat", "renameat2", "statx:when=1", "statx:when=2", "unlinkat"}) {
        SCOPED_TRACE(kill);
        testutil::CopyFile(photo, path);
        const std::string call = kill.substr(0, kill.find(':'));
        SetGpsUnderStrace("-o /dev/null -e trace=" + call + " -e inject=" + kill + ":signal=SIGKILL", path,
                          said);
        const Bytes now = testutil::ReadBytes(path);
        EXPECT_TRUE(now == original || now == updated) << "neither the old file nor the new one; " << said;
        ASSERT_EQ(SetGpsUnderStrace("-o /dev/null -e trace=none", path, said), 0) << said;
        EXPECT_EQ(testutil::ReadBytes(path), updated);
        EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"photo.jpg"});
    }
}

// Runs what in a process of a user other than the superuser: here, or, for
// the superuser, in a child process as nobody. Returns what it returned, or
// what it threw.
std::string AsAnOrdinaryUser(const std::function<std::string()>& what) {
    auto run = [&]() -> std::string {
        try {
            return what();
        } catch (const std::exception& e) {
            return std::string("thrown: ") + e.what();
        }
    };
    if (::geteuid() != 0) return run();
    int pipe[2];
    if (::pipe(pipe) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        const std::string said = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0
                                     ? run()
                                     : "cannot become nobody";
        const bool written = ::write(pipe[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe[1]);
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<size_t>(n));
    ::close(pipe[0]);
    ::waitpid(child, nullptr, 0);
    return said;
}

// The new file is in place, but its folder cannot be flushed to the disk (here
// it cannot even be opened to be flushed: the user may write into it but not
// read it). That is said with the replacement, which is no failure.
TEST(ReplaceFileContents, AFolderThatCannotBeFlushedIsAWarning) {
    const Bytes old = Filled(3000, 1), replacement = Filled(5000, 2);
    for (const bool readable : {true, false}) {
        SCOPED_TRACE(readable ? "a readable folder" : "a folder that cannot be read");
        testutil::TempDir dir;
        const fs::path folder = dir.path() / "photos";
        const fs::path path = folder / "photo.jpg";
        fs::create_directory(folder);
        testutil::WriteBytes(path, old);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        const std::string warning = AsAnOrdinaryUser([&] {
            if (!readable && ::chmod(folder.c_str(), 0300) != 0)
                return std::string("cannot close the folder");
            platform::FileForUpdate original(path);
            platform::FileReplacement file(original);
            file.Write(replacement.data(), replacement.size());
            const std::string said = file.Commit().warning;
            ::chmod(folder.c_str(), 0755);
            return said;
        });
        EXPECT_EQ(warning, readable ? "" : "the folder could not be flushed to the disk: Permission denied");
        EXPECT_EQ(testutil::ReadBytes(path), replacement);
        EXPECT_EQ(Entries(folder), std::vector<std::string>{"photo.jpg"});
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
                                 path, replacement.data(), replacement.size(), nullptr, road.Options()),
                             platform::EFileError);
            }
            EXPECT_EQ(testutil::ReadBytes(path), old);
            EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"photo.jpg"});
        }
    }
}

} // namespace

#endif
