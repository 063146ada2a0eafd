// The replacement of a file on Linux by each of its roads: a new file without a
// name (O_TMPFILE), or under a short temporary name, which is what happens
// where the file system refuses unnamed files; put in place by an exchange of
// names, or by a rename where the file system has no exchange. Either way the
// file is replaced whole, or left as it was (or as another program left it),
// and no temporary file stays behind. Who may do what with the file, and how
// the system keeps it, stay exactly what they were: its mode, its access list
// (whatever the folder's default list would give a new file), its owner and
// group (or the update is refused) and the flags its owner set. A file or
// folder that cannot be replaced is refused before anything is written.
// (Windows has only the named road and the rename; platform_win32_test
// covers it.)
#ifndef _WIN32
#include "platform/safefile.h"
#include "platform/safefile_internal.h"
#include "replacefile.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <linux/fs.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::internal::NewFileKind;
using Bytes = std::vector<uint8_t>;

constexpr uid_t kNobody = 65534;   // nobody, and its group nogroup
constexpr uid_t kSomeone = 4242;   // a user of no process here
constexpr uid_t kSomeGroup = 4343; // a group of nobody here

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

// Another program removes the file and makes a folder of that name, with a file in it.
void PutAFolderInItsPlace(const fs::path& p) {
    fs::remove(p);
    fs::create_directory(p);
    testutil::WriteBytes(p / "inside", Bytes{1});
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
                testutil::ReplaceFileContents(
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
         PutAFolderInItsPlace,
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
                testutil::ReplaceFileContents(path, replacement.data(), replacement.size(),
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
         PutAFolderInItsPlace,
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
                testutil::ReplaceFileContents(path, replacement.data(), replacement.size(), &id,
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
        const std::string said = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0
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
            ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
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
            if (c.superuserPasses && ::geteuid() == 0) continue;
            testutil::TempDir dir;
            const fs::path path = dir.path() / "photo.jpg";
            testutil::WriteBytes(path, old);
            {
                const auto condition = c.during(dir.path());
                EXPECT_THROW(testutil::ReplaceFileContents(
                                 path, replacement.data(), replacement.size(), nullptr, road.Options()),
                             platform::EFileError);
            }
            EXPECT_EQ(testutil::ReadBytes(path), old);
            EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"photo.jpg"});
        }
    }
    if (::geteuid() == 0) GTEST_SKIP() << "a read-only folder: left out for the superuser, who writes anyway";
}

// An access list as the kernel keeps it in system.posix_acl_access (or
// _default): a version, then entries of a tag, permissions and an id, in
// order of tag and id.
struct AclEntry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
};
constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
constexpr uint32_t kNoId = 0xFFFFFFFF;

std::string Acl(const std::vector<AclEntry>& entries) {
    std::string bytes;
    auto put = [&](uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes += static_cast<char>(value >> (8 * i));
    };
    put(2, 4);
    for (const AclEntry& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return bytes;
}

// The file's access list, or "none".
std::string AccessList(const fs::path& path) {
    std::string value(4096, '\0');
    const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size());
    if (n < 0) return errno == ENODATA ? "none" : std::string("unreadable: ") + std::strerror(errno);
    value.resize(static_cast<size_t>(n));
    return value;
}

// A folder whose default access list lets nobody read and write every new
// file in it: the replaced photo has the access list it had, and none when it
// had none. Its mode, and with it the access list's mask, stays as it was.
TEST(ReplacedFileAccess, TheFoldersDefaultAccessListGrantsNothingNew) {
    const Bytes old(3000, 1), replacement(5000, 2);
    struct Case {
        const char* name;
        mode_t mode;
        std::string acl; // the photo's own, or empty for none
    };
    const Case cases[] = {
        {"no access list", 0640, ""},
        {"an access list of its own", 0640,
         Acl({{kUserObj, 6, kNoId},
              {kUser, 6, 1},
              {kGroupObj, 4, kNoId},
              {kMask, 4, kNoId},
              {kOther, 0, kNoId}})},
    };
    const std::string folderDefault = Acl({{kUserObj, 7, kNoId},
                                           {kUser, 6, kNobody},
                                           {kGroupObj, 5, kNoId},
                                           {kMask, 7, kNoId},
                                           {kOther, 5, kNoId}});
    for (const Road& road : kRoads) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(road.name) + ", " + c.name);
            testutil::TempDir dir;
            const fs::path path = dir.path() / "photo.jpg";
            testutil::WriteBytes(path, old);
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
            if (::setxattr(dir.path().c_str(), "system.posix_acl_default", folderDefault.data(),
                           folderDefault.size(), 0) != 0)
                GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
            if (!c.acl.empty()) {
                ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", c.acl.data(), c.acl.size(), 0),
                          0);
            }
            const std::string aclBefore = AccessList(path);
            const mode_t modeBefore = Stat(path).st.st_mode;
            ASSERT_EQ(aclBefore == "none", c.acl.empty());
            testutil::ReplaceFileContents(path, replacement.data(), replacement.size(), nullptr,
                                                    road.Options());
            EXPECT_EQ(testutil::ReadBytes(path), replacement);
            EXPECT_EQ(AccessList(path), aclBefore);
            EXPECT_EQ(Stat(path).st.st_mode, modeBefore);
        }
    }
}

// Another user who may write the photo, through its access list or as its
// owner, updates it with the diagnostic command. When the new file could not
// have the photo's owner and group, the photo would become that user's: it is
// refused before anything is written and stays as it was. When it can, the
// photo is updated and keeps owner, group, mode and access list.
TEST(ReplacedFileAccess, AnotherUserNeverTakesThePhoto) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to act as another user";
    if (!testutil::HaveTool("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    const std::string nobodyMayWrite = Acl({{kUserObj, 6, kNoId},
                                            {kUser, 6, kNobody},
                                            {kGroupObj, 6, kNoId},
                                            {kMask, 6, kNoId},
                                            {kOther, 4, kNoId}});
    struct Case {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        std::string acl;
        bool refused;
    };
    const Case cases[] = {
        {"another user's, written through its access list", kSomeone, kSomeone, 0664, nobodyMayWrite, true},
        {"another user's, written by all", kSomeone, kSomeGroup, 0666, "", true},
        {"its own, in a group it is not in", kNobody, kSomeGroup, 0664, "", true},
        {"its own, in its own group", kNobody, kNobody, 0640,
         Acl({{kUserObj, 6, kNoId},
              {kUser, 4, 1},
              {kGroupObj, 4, kNoId},
              {kMask, 4, kNoId},
              {kOther, 0, kNoId}}),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const fs::path folder = dir.path() / "photos";
        fs::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
        const fs::path path = folder / "photo.jpg";
        testutil::CopyFile(testutil::CorpusDir() / "canon_eos20d.jpg", path);
        ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        if (!c.acl.empty() &&
            ::setxattr(path.c_str(), "system.posix_acl_access", c.acl.data(), c.acl.size(), 0) != 0)
            GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
        const Bytes before = testutil::ReadBytes(path);
        const std::string aclBefore = AccessList(path);
        const Stat statBefore(path);
        int status = -1;
        const std::string said = testutil::RunCommand(
            "setpriv --reuid=" + std::to_string(kNobody) + " --regid=" + std::to_string(kNobody) +
                " --clear-groups " + testutil::ShellQuote(VELLIMAP_META_TOOL) + " setgps " +
                testutil::ShellQuote(path.string()) + " 1 2 2>&1",
            &status);
        const Stat after(path);
        ASSERT_TRUE(after.ok);
        EXPECT_EQ(after.st.st_uid, c.owner);
        EXPECT_EQ(after.st.st_gid, c.group);
        EXPECT_EQ(after.st.st_mode, statBefore.st.st_mode);
        EXPECT_EQ(AccessList(path), aclBefore);
        EXPECT_EQ(Entries(folder), std::vector<std::string>{"photo.jpg"});
        if (c.refused) {
            EXPECT_NE(testutil::ExitCode(status), 0) << said;
            EXPECT_NE(said.find("belongs to another user: updating it would make it yours"),
                      std::string::npos)
                << said;
            EXPECT_EQ(testutil::ReadBytes(path), before);
        } else {
            EXPECT_EQ(testutil::ExitCode(status), 0) << said;
            EXPECT_NE(after.st.st_ino, statBefore.st.st_ino) << "not replaced";
        }
    }
}

// The flags of what fd is open on; false where the file system has none.
bool GetFlags(const fs::path& path, int& flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

bool SetFlags(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// Adds flags to path's for the object's time.
class ScopedFlags {
public:
    ScopedFlags(const fs::path& path, int add) : fPath(path) {
        int now = 0;
        fSet = GetFlags(path, now) && SetFlags(path, now | add);
        fAdded = add;
    }
    ~ScopedFlags() {
        int now = 0;
        if (fSet && GetFlags(fPath, now)) SetFlags(fPath, now & ~fAdded);
    }
    ScopedFlags(const ScopedFlags&) = delete;
    ScopedFlags& operator=(const ScopedFlags&) = delete;
    explicit operator bool() const { return fSet; }

private:
    fs::path fPath;
    int fAdded = 0;
    bool fSet = false;
};

// The flags the user set on the photo (no backups, no access times) stay; the
// ones a new file takes from its folder, where the photo has none, do not come.
TEST(ReplacedFileAccess, TheFlagsTheOwnerSetStayAndTheFoldersDoNotCome) {
    const Bytes old(3000, 1), replacement(5000, 2);
    constexpr int kSeen = FS_NODUMP_FL | FS_NOATIME_FL;
    struct Case {
        const char* name;
        int photo;
        int folder;
    };
    const Case cases[] = {
        {"no backups, no access times", FS_NODUMP_FL | FS_NOATIME_FL, 0},
        {"no access times, in a folder of no backups", FS_NOATIME_FL, FS_NODUMP_FL},
        {"none, in a folder of no backups and no access times", 0, FS_NODUMP_FL | FS_NOATIME_FL},
    };
    for (const Road& road : kRoads) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(road.name) + ", " + c.name);
            testutil::TempDir dir;
            const fs::path path = dir.path() / "photo.jpg";
            testutil::WriteBytes(path, old);
            int flags = 0;
            if (!GetFlags(path, flags) || !SetFlags(path, flags | c.photo))
                GTEST_SKIP() << "no such flags on this file system";
            const ScopedFlags folderFlags(dir.path(), c.folder);
            if (!folderFlags) GTEST_SKIP() << "no such flags on this file system";
            testutil::ReplaceFileContents(path, replacement.data(), replacement.size(), nullptr,
                                                    road.Options());
            EXPECT_EQ(testutil::ReadBytes(path), replacement);
            ASSERT_TRUE(GetFlags(path, flags));
            EXPECT_EQ(flags & kSeen, c.photo);
        }
    }
}

// A photo that is immutable or append-only cannot be replaced, nor can any in
// an append-only folder: refused before anything is written there.
TEST(ReplacedFileAccess, WhatCannotBeReplacedIsRefusedBeforeAnythingIsWritten) {
    const Bytes old(3000, 1), replacement(5000, 2);
    struct Case {
        const char* name;
        bool onFolder;
        int flag;
        std::string said;
    };
    const Case cases[] = {
        {"an append-only folder", true, FS_APPEND_FL, "is append-only: the photo cannot be replaced"},
        {"an immutable photo", false, FS_IMMUTABLE_FL, "is read-only"},
        {"an append-only photo", false, FS_APPEND_FL, "is read-only"},
    };
    for (const Road& road : kRoads) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(road.name) + ", " + c.name);
            testutil::TempDir dir;
            const fs::path path = dir.path() / "photo.jpg";
            testutil::WriteBytes(path, old);
            const ScopedFlags flags(c.onFolder ? dir.path() : path, c.flag);
            if (!flags)
                GTEST_SKIP()
                    << "cannot set such flags here (they need a privilege and a file system with them)";
            const Stat folderBefore(dir.path());
            try {
                testutil::ReplaceFileContents(path, replacement.data(), replacement.size(), nullptr,
                                                        road.Options());
                ADD_FAILURE() << "replaced";
            } catch (const platform::EFileError& e) {
                EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
            }
            EXPECT_EQ(testutil::ReadBytes(path), old);
            EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"photo.jpg"});
            // Nothing was made in the folder, not even for a moment.
            const Stat folderAfter(dir.path());
            EXPECT_EQ(folderAfter.st.st_mtim.tv_nsec, folderBefore.st.st_mtim.tv_nsec);
            EXPECT_EQ(folderAfter.st.st_mtim.tv_sec, folderBefore.st.st_mtim.tv_sec);
        }
    }
}

} // namespace

#endif
