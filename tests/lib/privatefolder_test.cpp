// The program's private folder and the files written into it. What holds on
// every system is checked on every system; modes, owners, named pipes and the
// choice between the runtime and the temporary folder are POSIX matters.
#include "platform/privatefolder.h"
#include "platform/safefile.h"

#include "geo_standin.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& p) {
    const std::vector<uint8_t> bytes = testutil::ReadBytes(p);
    return std::string(bytes.begin(), bytes.end());
}

void WriteText(const fs::path& p, const std::string& text) {
    testutil::WriteBytes(p, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(testutil::PathText(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

// A symbolic link at link to target; false where this system makes none here
// (MinGW's create_symlink is not implemented, and Windows may refuse a link to a
// user without the privilege).
bool MakeLink(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
    constexpr DWORD kAllowUnprivileged = 0x2;
    const DWORD folder = fs::is_directory(target) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
    return CreateSymbolicLinkW(link.c_str(), target.c_str(), kAllowUnprivileged | folder) != 0;
#else
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    return !ec;
#endif
}

// For the test's time the system's temporary folder is folder, and it is where
// private folders are made (on Linux the runtime folder is out of the way).
class TemporaryFolderAt {
public:
    explicit TemporaryFolderAt(const fs::path& folder)
#ifdef _WIN32
    {
        wchar_t old[32768];
        const DWORD n = GetEnvironmentVariableW(L"TMP", old, 32768);
        if (n > 0 && n < 32768) fOld = std::make_unique<std::wstring>(old, n);
        SetEnvironmentVariableW(L"TMP", folder.c_str());
    }
    ~TemporaryFolderAt() {
        SetEnvironmentVariableW(L"TMP", fOld ? fOld->c_str() : nullptr);
    }

private:
    std::unique_ptr<std::wstring> fOld;
#else
        : fTmpdir("TMPDIR", folder.string()), fRuntime("XDG_RUNTIME_DIR", "") {
    }

private:
    standin::ScopedEnv fTmpdir;
    standin::ScopedEnv fRuntime;
#endif
};

// A folder of the user's own that nobody else may write into, as a temporary
// folder should be.
fs::path OwnFolder(const fs::path& path) {
    fs::create_directory(path);
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

TEST(PrivateFolder, IsNewAndUnpredictableEachTimeAndGoesWithItsFiles) {
    testutil::TempDir dir;
    for (const fs::path& temp :
         {OwnFolder(dir.path() / "tmp"), OwnFolder(dir.path() / testutil::NonAsciiName())}) {
        SCOPED_TRACE(testutil::PathText(temp));
        TemporaryFolderAt at(temp);
        std::vector<fs::path> made;
        {
            std::vector<std::unique_ptr<platform::PrivateFolder>> folders;
            for (int i = 0; i < 10; ++i) {
                folders.push_back(std::make_unique<platform::PrivateFolder>("vellimap-"));
                const fs::path& p = folders.back()->path();
                made.push_back(p);
                EXPECT_TRUE(fs::is_directory(p));
                EXPECT_TRUE(fs::equivalent(p.parent_path(), temp));
                // The prefix and six random letters or digits.
                const std::string name = testutil::PathText(p.filename());
                ASSERT_EQ(name.size(), 15u) << name;
                EXPECT_EQ(name.substr(0, 9), "vellimap-");
                EXPECT_TRUE(std::all_of(name.begin() + 9, name.end(), [](char c) {
                    return std::isalnum(uint8_t(c));
                })) << name;
                platform::WriteNewFile(p, "p.html", "page " + std::to_string(i));
                EXPECT_EQ(ReadText(p / "p.html"), "page " + std::to_string(i));
            }
            std::vector<fs::path> sorted = made;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a name came twice";
        }
        for (const fs::path& p : made)
            EXPECT_FALSE(fs::exists(p)) << "removed with its files";
        EXPECT_TRUE(Entries(temp).empty());
    }
}

// A folder as a run killed while it was writing leaves it: the lock file, held
// by nobody, and the files written for other programs.
fs::path LeftOver(const fs::path& folder) {
    fs::create_directory(folder);
    WriteText(folder / platform::PrivateFolder::kLockName, "");
    WriteText(folder / "p.html", "the user's notes");
    fs::create_directory(folder / "output");
    WriteText(folder / "output" / "photo.jpg", "a copy of a photo");
    return folder;
}

// Everything under a folder, as relative paths with their contents: what a
// removal that went wrong would change.
std::vector<std::string> Tree(const fs::path& folder) {
    std::vector<std::string> all;
    for (auto e = fs::recursive_directory_iterator(folder); e != fs::recursive_directory_iterator(); ++e) {
        std::string line = testutil::PathText(e->path().lexically_relative(folder));
        if (e->is_symlink())
            line += " (link)";
        else if (e->is_regular_file())
            line += ": " + ReadText(e->path());
        all.push_back(line);
    }
    std::sort(all.begin(), all.end());
    return all;
}

// What stands under a name: a link's target, a folder's tree or a file's text.
std::vector<std::string> Look(const fs::path& p) {
    const fs::file_status st = fs::symlink_status(p);
    if (fs::is_symlink(st)) return {"link to " + testutil::PathText(fs::read_symlink(p))};
    if (fs::is_directory(st)) return Tree(p);
    return {ReadText(p)};
}

TEST(PrivateFolder, RemovesTheFoldersOfKilledRunsAndNothingElse) {
    testutil::TempDir dir;
    const fs::path temp = OwnFolder(dir.path() / "tmp");
    TemporaryFolderAt at(temp);
    const fs::path outside = OwnFolder(dir.path() / "outside");
    WriteText(outside / "keep.txt", "keep me");
    LeftOver(outside / "vellimap-Out123");
    const std::vector<std::string> outsideBefore = Tree(outside);

    platform::PrivateFolder live("vellimap-");
    platform::WriteNewFile(live.path(), "p.html", "a live run's page");

    // Killed runs' folders, one with links to the user's files elsewhere: the
    // links go, what they lead to stays.
    const fs::path killed = LeftOver(temp / "vellimap-AbC123");
    const fs::path linking = LeftOver(temp / "vellimap-9zZ9zz");
    const bool linked =
        MakeLink(outside / "keep.txt", linking / "file link") && MakeLink(outside, linking / "folder link");

    // What only looks like a killed run's folder.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> alike = {
        {"vellimap-AbC12", [](const fs::path& p) { LeftOver(p); }},   // five characters
        {"vellimap-AbC1234", [](const fs::path& p) { LeftOver(p); }}, // seven
        {"vellimap-AbC-12", [](const fs::path& p) { LeftOver(p); }},  // not a letter or digit
        {"vellimax-AbC123", [](const fs::path& p) { LeftOver(p); }},  // another prefix
        {"vellimap-backup", [](const fs::path& p) {                   // the user's own, no lock file
             fs::create_directory(p);
             WriteText(p / "notes.txt", "mine");
         }},
        {"vellimap-Zz9Zz9", [](const fs::path& p) { WriteText(p, "a file"); }},
        {"vellimap-Locked", [](const fs::path& p) { // the lock file is a folder
             fs::create_directories(p / platform::PrivateFolder::kLockName);
             WriteText(p / "p.html", "?");
         }},
        {"vellimap-LINK12", [&](const fs::path& p) { MakeLink(outside / "vellimap-Out123", p); }},
    };
    for (const Case& c : alike) c.make(temp / c.name);
    std::vector<std::pair<std::string, std::vector<std::string>>> before;
    for (const Case& c : alike)
        if (fs::exists(fs::symlink_status(temp / c.name))) before.emplace_back(c.name, Look(temp / c.name));
    const std::vector<std::string> liveBefore = Tree(live.path());

    platform::PrivateFolder next("vellimap-");
    EXPECT_FALSE(fs::exists(fs::symlink_status(killed)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(linking)));
    EXPECT_EQ(Tree(live.path()), liveBefore) << "a live run's folder was touched";
    for (const auto& [name, tree] : before) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(fs::symlink_status(temp / name)));
        EXPECT_EQ(Look(temp / name), tree);
    }
    EXPECT_EQ(Tree(outside), outsideBefore);
    std::vector<std::string> expected = {testutil::PathText(live.path().filename()),
                                         testutil::PathText(next.path().filename())};
    for (const auto& b : before) expected.push_back(b.first);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(temp), expected);
    if (!linked) GTEST_SKIP() << "no symbolic link could be made here: the links were left out";
}

// Keeps a file from being removed while the object lives: on Windows another
// program holds it open without sharing; elsewhere it is immutable (for the
// superuser) or its folder is read-only. False where this system allows none.
class Pinned {
public:
    explicit Pinned(const fs::path& file) : fFile(file) {
#ifdef _WIN32
        fHandle = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        fPinned = fHandle != INVALID_HANDLE_VALUE;
#else
        if (::geteuid() == 0) {
            fFd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            int flags = 0;
            fPinned = fFd >= 0 && ::ioctl(fFd, FS_IOC_GETFLAGS, &flags) == 0 &&
                      ::ioctl(fFd, FS_IOC_SETFLAGS, &(flags |= FS_IMMUTABLE_FL)) == 0;
        } else {
            fPinned = ::chmod(file.parent_path().c_str(), 0500) == 0;
        }
#endif
    }
    ~Pinned() {
#ifdef _WIN32
        if (fHandle != INVALID_HANDLE_VALUE) CloseHandle(fHandle);
#else
        if (fFd >= 0) {
            int flags = 0;
            if (fPinned && ::ioctl(fFd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(fFd, FS_IOC_SETFLAGS, &flags);
            }
            ::close(fFd);
        } else if (fPinned) {
            ::chmod(fFile.parent_path().c_str(), 0700);
        }
#endif
    }
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
    explicit operator bool() const { return fPinned; }

private:
    fs::path fFile;
    bool fPinned = false;
#ifdef _WIN32
    HANDLE fHandle = INVALID_HANDLE_VALUE;
#else
    int fFd = -1;
#endif
};

// What cannot be removed when the folder goes keeps the folder and its lock
// file, unheld: a later run removes it once it can.
TEST(PrivateFolder, AFolderThatCannotBeEmptiedIsLeftForALaterRun) {
    testutil::TempDir dir;
    const fs::path temp = OwnFolder(dir.path() / "tmp");
    TemporaryFolderAt at(temp);
    auto folder = std::make_unique<platform::PrivateFolder>("vellimap-");
    const fs::path made = folder->path();
    platform::WriteNewFile(made, "p.html", "page");
    fs::create_directory(made / "output");
    WriteText(made / "output" / "photo.jpg", "a copy of a photo");
    {
        const Pinned pinned(made / "output" / "photo.jpg");
        if (!pinned) GTEST_SKIP() << "no file can be kept from removal here";
        folder.reset();
        // What could go went; the lock file stays, held by nobody, while
        // the pinned file is there.
        EXPECT_EQ(Entries(made), (std::vector<std::string>{platform::PrivateFolder::kLockName, "output"}));
        for (int run = 0; run < 2; ++run) {
            platform::PrivateFolder meanwhile("vellimap-");
            EXPECT_EQ(Entries(made / "output"), std::vector<std::string>{"photo.jpg"});
            EXPECT_TRUE(fs::exists(made / platform::PrivateFolder::kLockName)) << "lost for later runs";
        }
    }
    platform::PrivateFolder later("vellimap-");
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(Entries(temp), std::vector<std::string>{testutil::PathText(later.path().filename())});
}

TEST(PrivateFolder, NoFolderWhenTheTemporaryFolderIsMissing) {
    testutil::TempDir dir;
    TemporaryFolderAt at(dir.path() / "missing");
    EXPECT_TRUE(platform::PrivateFolder::Parent().empty());
    EXPECT_THROW(platform::PrivateFolder("vellimap-"), platform::EFileError);
    EXPECT_TRUE(Entries(dir.path()).empty());
}

TEST(WriteNewFile, ReplacesAFileAndNeverWritesThroughALink) {
    testutil::TempDir dir;
    bool linked = true;
    for (const fs::path& folder :
         {OwnFolder(dir.path() / "page"), OwnFolder(dir.path() / testutil::NonAsciiName())}) {
        SCOPED_TRACE(testutil::PathText(folder));
        WriteText(folder / "p.html", "old page");
        platform::WriteNewFile(folder, "p.html", "page 1");
        EXPECT_EQ(ReadText(folder / "p.html"), "page 1");
        platform::WriteNewFile(folder, "p.html", std::string());
        EXPECT_EQ(ReadText(folder / "p.html"), "");
        EXPECT_TRUE(fs::is_regular_file(folder / "p.html"));
        EXPECT_EQ(Entries(folder), std::vector<std::string>{"p.html"});

        // A symbolic link to another file of the user's: the link goes, the file stays.
        const fs::path victim = dir.path() / "victim.txt";
        WriteText(victim, "keep me");
        fs::remove(folder / "p.html");
        if (MakeLink(victim, folder / "p.html")) {
            platform::WriteNewFile(folder, "p.html", "page 2");
            EXPECT_EQ(ReadText(victim), "keep me");
            EXPECT_FALSE(fs::is_symlink(folder / "p.html"));
            EXPECT_EQ(ReadText(folder / "p.html"), "page 2");
            EXPECT_EQ(Entries(folder), std::vector<std::string>{"p.html"});
        } else {
            linked = false;
        }
    }
    if (!linked) GTEST_SKIP() << "no symbolic link could be made here: that case was left out";
}

TEST(WriteNewFile, AFailureLeavesWhatStoodThereAndNoTemporaryFile) {
    testutil::TempDir dir;
    for (const fs::path& folder :
         {OwnFolder(dir.path() / "page"), OwnFolder(dir.path() / testutil::NonAsciiName())}) {
        SCOPED_TRACE(testutil::PathText(folder));
        // A folder under the name: the new file is written, then cannot take its place.
        fs::create_directory(folder / "p.html");
        WriteText(folder / "p.html" / "inside", "kept");
        try {
            platform::WriteNewFile(folder, "p.html", "x");
            ADD_FAILURE() << "a folder was replaced";
        } catch (const platform::EFileError& e) {
            // The message names the folder whatever its characters.
            EXPECT_NE(std::string(e.what()).find(testutil::PathText(folder)), std::string::npos) << e.what();
        }
        EXPECT_EQ(ReadText(folder / "p.html" / "inside"), "kept");
        EXPECT_EQ(Entries(folder), std::vector<std::string>{"p.html"});
    }
    // A folder that is not there.
    EXPECT_THROW(platform::WriteNewFile(dir.path() / "missing", "p.html", "x"), platform::EFileError);
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

#ifndef _WIN32

mode_t Mode(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

fs::path FolderWithMode(const fs::path& p, mode_t mode) {
    fs::create_directory(p);
    ::chmod(p.c_str(), mode);
    return p;
}

TEST(PrivateFolder, IsMadeClosedInTheUsersRuntimeFolder) {
    testutil::TempDir dir;
    const fs::path runtime = FolderWithMode(dir.path() / "run", 0700);
    standin::ScopedEnv env("XDG_RUNTIME_DIR", runtime.string());
    platform::PrivateFolder a("vellimap-");
    EXPECT_EQ(a.path().parent_path(), runtime);
    EXPECT_EQ(Mode(a.path()) & 07777, 0700u);
    EXPECT_TRUE(S_ISDIR(Mode(a.path())));
    struct stat st;
    ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());
}

TEST(PrivateFolder, TheTemporaryFolderServesWhenTheRuntimeFolderWillNot) {
    testutil::TempDir dir;
    const fs::path temp = FolderWithMode(dir.path() / "tmp", 0700);
    standin::ScopedEnv tmpdir("TMPDIR", temp.string());
    const fs::path open = FolderWithMode(dir.path() / "open", 0777);
    fs::create_symlink(FolderWithMode(dir.path() / "linked", 0700), dir.path() / "link");
    for (const std::string& runtime : {std::string(), open.string(), (dir.path() / "link").string(),
                                       std::string("relative/run"), (dir.path() / "missing").string()}) {
        SCOPED_TRACE(runtime);
        standin::ScopedEnv env("XDG_RUNTIME_DIR", runtime);
        platform::PrivateFolder f("vellimap-");
        EXPECT_EQ(f.path().parent_path(), temp);
        EXPECT_EQ(Mode(f.path()) & 07777, 0700u);
    }
    // A shared temporary folder serves when others cannot rename what is in it.
    const fs::path sticky = FolderWithMode(dir.path() / "sticky", 01777);
    standin::ScopedEnv shared("TMPDIR", sticky.string());
    standin::ScopedEnv noRuntime("XDG_RUNTIME_DIR", "");
    EXPECT_EQ(platform::PrivateFolder("vellimap-").path().parent_path(), sticky);
}

TEST(PrivateFolder, NoFolderWhereOthersCouldRenameIt) {
    testutil::TempDir dir;
    standin::ScopedEnv tmpdir("TMPDIR", FolderWithMode(dir.path() / "open", 0777).string());
    standin::ScopedEnv runtime("XDG_RUNTIME_DIR", FolderWithMode(dir.path() / "open2", 0777).string());
    EXPECT_THROW(platform::PrivateFolder("vellimap-"), platform::EFileError);
}

TEST(PrivateFolder, ARuntimeFolderOfAnotherUserIsNotUsed) {
    if (::getuid() != 0) GTEST_SKIP() << "needs the superuser to give a folder away";
    testutil::TempDir dir;
    const fs::path temp = FolderWithMode(dir.path() / "tmp", 0700);
    const fs::path theirs = FolderWithMode(dir.path() / "theirs", 0700);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    standin::ScopedEnv tmpdir("TMPDIR", temp.string());
    standin::ScopedEnv runtime("XDG_RUNTIME_DIR", theirs.string());
    EXPECT_EQ(platform::PrivateFolder("vellimap-").path().parent_path(), temp);
}

// Another process of the same user that makes a private folder, writes a page
// into it and waits to be killed.
class FolderHolder {
public:
    FolderHolder() {
        int pipe[2];
        if (::pipe(pipe) != 0) return;
        fPid = ::fork();
        if (fPid == 0) {
            ::close(pipe[0]);
            try {
                platform::PrivateFolder folder("vellimap-");
                platform::WriteNewFile(folder.path(), "p.html", "page");
                const std::string said = folder.path().string() + "\n";
                if (::write(pipe[1], said.data(), said.size()) == ssize_t(said.size()))
                    for (;;) ::pause();
            } catch (...) {
            }
            ::_exit(1);
        }
        ::close(pipe[1]);
        std::string said;
        char c;
        while (::read(pipe[0], &c, 1) == 1 && c != '\n') said += c;
        ::close(pipe[0]);
        fFolder = said;
    }
    ~FolderHolder() { Kill(); }
    FolderHolder(const FolderHolder&) = delete;
    FolderHolder& operator=(const FolderHolder&) = delete;

    const fs::path& Folder() const { return fFolder; }
    void Kill() {
        if (fPid <= 0) return;
        ::kill(fPid, SIGKILL);
        ::waitpid(fPid, nullptr, 0);
        fPid = -1;
    }

private:
    pid_t fPid = -1;
    fs::path fFolder;
};

TEST(PrivateFolder, AKilledProcesssFolderGoesWithTheNextOneALiveProcesssStays) {
    testutil::TempDir dir;
    const fs::path temp = FolderWithMode(dir.path() / "tmp", 0700);
    TemporaryFolderAt at(temp);
    FolderHolder killed, alive;
    ASSERT_TRUE(fs::is_regular_file(killed.Folder() / "p.html"));
    ASSERT_TRUE(fs::is_regular_file(alive.Folder() / "p.html"));
    killed.Kill();
    EXPECT_TRUE(fs::exists(killed.Folder())) << "a killed process removes nothing";
    {
        platform::PrivateFolder next("vellimap-");
        EXPECT_FALSE(fs::exists(killed.Folder()));
        EXPECT_EQ(ReadText(alive.Folder() / "p.html"), "page");
        EXPECT_EQ(Entries(temp).size(), 2u);
    }
    alive.Kill();
    // A program's start removes them without making a folder of its own.
    platform::PrivateFolder::RemoveLeftovers("vellimap-");
    EXPECT_TRUE(Entries(temp).empty());
}

// A run killed while it made its folder (after the folder, or while its lock
// file was made, locked and named) or while it removed it (after the lock
// file) leaves a folder without its lock file: once untouched for a minute,
// and with nothing in it but a lock file not yet named and held by nobody, it
// goes. One touched lately may be a live run's on its way, and one with
// anything else in it is not the program's to remove.
TEST(PrivateFolder, AFolderLeftEmptyByARunKilledWhileMakingOrRemovingItGoesOnceOld) {
    testutil::TempDir dir;
    const fs::path temp = FolderWithMode(dir.path() / "tmp", 0700);
    TemporaryFolderAt at(temp);
    const fs::path unnamedLock = ".vellimap-lock-new";
    std::vector<int> held; // lock files a live run holds
    struct Case {
        const char* name;
        bool old;
        bool goes;
        std::function<void(const fs::path&)> fill;
    };
    const Case cases[] = {
        {"vellimap-Empty1", true, true, [](const fs::path&) {}},
        {"vellimap-NewLk1", true, true, [&](const fs::path& p) { WriteText(p / unnamedLock, ""); }},
        {"vellimap-Fresh1", false, false, [](const fs::path&) {}},
        {"vellimap-FreshL", false, false, [&](const fs::path& p) { WriteText(p / unnamedLock, ""); }},
        {"vellimap-HeldLk", true, false,
         [&](const fs::path& p) {
             WriteText(p / unnamedLock, "");
             const int fd = ::open((p / unnamedLock).c_str(), O_RDWR | O_CLOEXEC);
             ASSERT_EQ(::flock(fd, LOCK_EX), 0);
             held.push_back(fd);
         }},
        {"vellimap-Notes1", true, false, [](const fs::path& p) { WriteText(p / "notes.txt", "mine"); }},
        {"vellimap-NewLk2", true, false,
         [&](const fs::path& p) {
             WriteText(p / unnamedLock, "");
             WriteText(p / "p.html", "a page");
         }},
        {"vellimap-LkDir1", true, false, [&](const fs::path& p) { fs::create_directory(p / unnamedLock); }},
    };
    for (const bool byNextFolder : {true, false}) {
        SCOPED_TRACE(byNextFolder ? "the next folder made" : "a program's start");
        for (const Case& c : cases) {
            const fs::path folder = FolderWithMode(temp / c.name, 0700);
            c.fill(folder);
            if (c.old) {
                const timespec twoMinutesAgo[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
                ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), twoMinutesAgo, 0), 0);
            }
        }
        std::vector<std::string> left;
        if (byNextFolder) {
            platform::PrivateFolder next("vellimap-");
            left = Entries(temp);
            left.erase(std::find(left.begin(), left.end(), testutil::PathText(next.path().filename())));
        } else {
            platform::PrivateFolder::RemoveLeftovers("vellimap-");
            left = Entries(temp);
        }
        std::vector<std::string> expected;
        for (const Case& c : cases)
            if (!c.goes) expected.push_back(c.name);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected);
        EXPECT_EQ(Entries(temp / "vellimap-Notes1"), std::vector<std::string>{"notes.txt"});
        for (const int fd : held)
            ::close(fd);
        held.clear();
        for (const std::string& name : left)
            fs::remove_all(temp / name);
    }
}

// Runs that make and remove their folders side by side never take another's
// folder for a killed run's, however their steps fall.
TEST(PrivateFolder, ProcessesMakingFoldersAtOnceNeverRemoveEachOthers) {
    testutil::TempDir dir;
    const fs::path temp = FolderWithMode(dir.path() / "tmp", 0700);
    TemporaryFolderAt at(temp);
    std::vector<pid_t> runs;
    for (int k = 0; k < 4; ++k) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            bool ok = true;
            try {
                for (int round = 0; round < 300 && ok; ++round) {
                    platform::PrivateFolder folder("vellimap-");
                    platform::WriteNewFile(folder.path(), "p.html", "page");
                    ok = ReadText(folder.path() / "p.html") == "page" &&
                         fs::is_regular_file(folder.path() / platform::PrivateFolder::kLockName);
                }
            } catch (...) {
                ok = false;
            }
            ::_exit(ok ? 0 : 1);
        }
        runs.push_back(pid);
    }
    for (const pid_t pid : runs) {
        int status = -1;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a run lost its folder";
    }
    EXPECT_TRUE(Entries(temp).empty());
}

// In a shared temporary folder: another user's folder of the same look, and
// one that moved under another user since it was looked at, are theirs.
TEST(PrivateFolder, AnotherUsersFolderIsNeverRemoved) {
    if (::getuid() != 0) GTEST_SKIP() << "needs the superuser to give a folder away";
    testutil::TempDir dir;
    const fs::path temp = FolderWithMode(dir.path() / "tmp", 01777);
    TemporaryFolderAt at(temp);
    const fs::path theirs = LeftOver(temp / "vellimap-Th3irs");
    for (const auto& e : fs::recursive_directory_iterator(theirs)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    // A folder of the user's whose lock file is another user's.
    const fs::path lockTheirs = LeftOver(temp / "vellimap-L0ckTh");
    ASSERT_EQ(::chown((lockTheirs / platform::PrivateFolder::kLockName).c_str(), 65534, 65534), 0);
    const std::vector<std::string> before = Tree(temp);
    platform::PrivateFolder mine("vellimap-");
    std::vector<std::string> after = Tree(temp);
    after.erase(std::remove_if(after.begin(), after.end(),
                               [&](const std::string& line) {
                                   return line.rfind(mine.path().filename().string(), 0) == 0;
                               }),
                after.end());
    EXPECT_EQ(after, before);
}

// A FIFO under the name: opening it for writing would wait for a reader for ever.
TEST(WriteNewFile, ANamedPipeUnderTheNameIsReplacedWithoutBeingOpened) {
    testutil::TempDir dir;
    const fs::path folder = FolderWithMode(dir.path() / "page", 0700);
    ASSERT_EQ(::mkfifo((folder / "p.html").c_str(), 0600), 0);
    platform::WriteNewFile(folder, "p.html", "page");
    EXPECT_TRUE(S_ISREG(Mode(folder / "p.html")));
    EXPECT_EQ(ReadText(folder / "p.html"), "page");
    EXPECT_EQ(Entries(folder), std::vector<std::string>{"p.html"});
}

#endif

} // namespace
