// The checks here use POSIX calls (modes, owners, FIFOs, lstat); the Windows
// build leaves them out.
#ifndef _WIN32
#include "platform/privatefolder.h"
#include "platform/safefile.h"

#include "geo_standin.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

mode_t Mode(const fs::path& p)
{
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A scratch folder of the test's own, removed with it.
struct Scratch {
    Scratch()
    {
        std::string name = (fs::temp_directory_path() / "vellimap-test-XXXXXX").string();
        path = ::mkdtemp(name.data());
    }
    ~Scratch()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path Folder(const char* name, mode_t mode) const
    {
        const fs::path p = path / name;
        fs::create_directory(p);
        ::chmod(p.c_str(), mode);
        return p;
    }
    fs::path path;
};

TEST(PrivateFolder, IsMadeNewAndClosedInTheUsersRuntimeFolder)
{
    Scratch scratch;
    const fs::path runtime = scratch.Folder("run", 0700);
    standin::ScopedEnv env("XDG_RUNTIME_DIR", runtime.string());
    fs::path first;
    {
        platform::PrivateFolder a("vellimap-");
        platform::PrivateFolder b("vellimap-");
        first = a.path();
        EXPECT_EQ(a.path().parent_path(), runtime);
        EXPECT_EQ(a.path().filename().string().rfind("vellimap-", 0), 0u);
        EXPECT_NE(a.path(), b.path());
        EXPECT_EQ(Mode(a.path()) & 07777, 0700u);
        EXPECT_TRUE(S_ISDIR(Mode(a.path())));
        struct stat st;
        ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::getuid());
        platform::WriteNewFile(a.path(), "p.html", "x");
    }
    EXPECT_FALSE(fs::exists(first)) << "removed with its files";
}

TEST(PrivateFolder, TheTemporaryFolderServesWhenTheRuntimeFolderWillNot)
{
    Scratch scratch;
    const fs::path temp = scratch.Folder("tmp", 0700);
    standin::ScopedEnv tmpdir("TMPDIR", temp.string());
    const fs::path open = scratch.Folder("open", 0777);
    fs::create_symlink(scratch.Folder("linked", 0700), scratch.path / "link");
    for (const std::string& runtime : {std::string(), open.string(), (scratch.path / "link").string(),
                                      std::string("relative/run"), (scratch.path / "missing").string()}) {
        SCOPED_TRACE(runtime);
        standin::ScopedEnv env("XDG_RUNTIME_DIR", runtime);
        platform::PrivateFolder f("vellimap-");
        EXPECT_EQ(f.path().parent_path(), temp);
        EXPECT_EQ(Mode(f.path()) & 07777, 0700u);
    }
    // A shared temporary folder serves when others cannot rename what is in it.
    const fs::path sticky = scratch.Folder("sticky", 01777);
    standin::ScopedEnv shared("TMPDIR", sticky.string());
    standin::ScopedEnv noRuntime("XDG_RUNTIME_DIR", "");
    EXPECT_EQ(platform::PrivateFolder("vellimap-").path().parent_path(), sticky);
}

TEST(PrivateFolder, NoFolderWhereOthersCouldRenameIt)
{
    Scratch scratch;
    standin::ScopedEnv tmpdir("TMPDIR", scratch.Folder("open", 0777).string());
    standin::ScopedEnv runtime("XDG_RUNTIME_DIR", scratch.Folder("open2", 0777).string());
    EXPECT_THROW(platform::PrivateFolder("vellimap-"), platform::EFileError);
}

TEST(PrivateFolder, ARuntimeFolderOfAnotherUserIsNotUsed)
{
    if (::getuid() != 0) GTEST_SKIP() << "needs the superuser to give a folder away";
    Scratch scratch;
    const fs::path temp = scratch.Folder("tmp", 0700);
    const fs::path theirs = scratch.Folder("theirs", 0700);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    standin::ScopedEnv tmpdir("TMPDIR", temp.string());
    standin::ScopedEnv runtime("XDG_RUNTIME_DIR", theirs.string());
    EXPECT_EQ(platform::PrivateFolder("vellimap-").path().parent_path(), temp);
}

TEST(WriteNewFile, ReplacesWhatStandsUnderTheNameWithoutOpeningIt)
{
    Scratch scratch;
    const fs::path folder = scratch.Folder("page", 0700);
    const fs::path victim = scratch.path / "victim.txt";
    std::ofstream(victim) << "keep me";

    // A symbolic link to another file of the user's.
    fs::create_symlink(victim, folder / "p.html");
    platform::WriteNewFile(folder, "p.html", "page 1");
    EXPECT_EQ(ReadText(victim), "keep me");
    EXPECT_TRUE(S_ISREG(Mode(folder / "p.html")));
    EXPECT_EQ(ReadText(folder / "p.html"), "page 1");

    // A FIFO: opening it for writing would wait for a reader for ever.
    fs::remove(folder / "p.html");
    ASSERT_EQ(::mkfifo((folder / "p.html").c_str(), 0600), 0);
    platform::WriteNewFile(folder, "p.html", "page 2");
    EXPECT_TRUE(S_ISREG(Mode(folder / "p.html")));
    EXPECT_EQ(ReadText(folder / "p.html"), "page 2");

    // A file: replaced; nothing else stays behind.
    platform::WriteNewFile(folder, "p.html", "page 3");
    EXPECT_EQ(ReadText(folder / "p.html"), "page 3");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(WriteNewFile, AFolderUnderTheNameIsAnErrorThatLeavesNothingBehind)
{
    Scratch scratch;
    const fs::path folder = scratch.Folder("page", 0700);
    fs::create_directory(folder / "p.html");
    EXPECT_THROW(platform::WriteNewFile(folder, "p.html", "x"), platform::EFileError);
    EXPECT_TRUE(fs::is_directory(folder / "p.html"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    EXPECT_THROW(platform::WriteNewFile(scratch.path / "missing", "p.html", "x"), platform::EFileError);
}

} // namespace

#endif
