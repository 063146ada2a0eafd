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
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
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
    return CreateSymbolicLinkW(link.c_str(), target.c_str(), kAllowUnprivileged) != 0;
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

TEST(PrivateFolder, NoFolderWhenTheTemporaryFolderIsMissing) {
    testutil::TempDir dir;
    TemporaryFolderAt at(dir.path() / "missing");
    EXPECT_TRUE(platform::PrivateFolder::Parent().empty());
    EXPECT_THROW(platform::PrivateFolder("vellimap-"), platform::EFileError);
    EXPECT_TRUE(Entries(dir.path()).empty());
}

TEST(WriteNewFile, ReplacesAFileAndNeverWritesThroughALink) {
    testutil::TempDir dir;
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
            std::printf("(no symbolic link could be made here: that case is left out)\n");
        }
    }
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
