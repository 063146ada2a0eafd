// One update of a photo: the photo is held against other writers from the read
// to the replace, replaced once, and stays the file it was (its links, owner,
// permissions, access list and extended attributes); a run killed at any point
// leaves no temporary file that lasts.
#include "metadata/imageio.h"
#include "metadata/inject.h"
#include "platform/safefile.h"
#include "platform/safefile_internal.h"
#include "replacefile.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const fs::path kPhoto = testutil::CorpusDir() / "canon_eos20d.jpg";

// Sets a position and notes into path through the update's own steps.
bool Update(const fs::path& path, const std::string& notes, std::string* refusal = nullptr,
            const fs::path& toolOutput = {})
{
    TImageIO io;
    io.ParamsFromFileForUpdate(path);
    io.Params().setEXIF_Notes(std::u16string(notes.begin(), notes.end()));
    io.Params().setEXIF_GPSPosition(41.9, 12.5);
    io.Params().setEXIF_HasEXIFData(true);
    const bool ok = io.InjectJpegEXIF(path, toolOutput);
    if (refusal) *refusal = io.InjectRefusal();
    return ok;
}

std::string NotesOf(const fs::path& path)
{
    TImageIO io;
    io.ParamsFromFile(path);
    return io.Params().EXIF_ImageDescription();
}

TEST(PhotoUpdate, HoldsThePhotoAgainstASecondWriterUntilTheUpdateEnds)
{
    testutil::TempDir dir;
    const fs::path path = dir.path() / "photo.jpg";
    testutil::CopyFile(kPhoto, path);
    const std::chrono::milliseconds briefly(50);
    {
        TImageIO io;
        ASSERT_TRUE(io.ParamsFromFileForUpdate(path));
        ASSERT_NE(io.UpdateSnapshot(), nullptr);
        EXPECT_EQ(io.UpdateSnapshot()->identity, platform::IdentifyFile(path));
        EXPECT_THROW(platform::FileForUpdate(path, briefly), platform::EFileBusy);
        // Others still read every byte meanwhile.
        EXPECT_EQ(testutil::ReadBytes(path), testutil::ReadBytes(kPhoto));
        io.ReleaseUpdateSnapshot();
        EXPECT_NO_THROW(platform::FileForUpdate(path, briefly));
    }
    std::string refusal;
    {
        platform::FileForUpdate other(path, briefly);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(Update(path, "late", &refusal));
        EXPECT_GE(std::chrono::steady_clock::now() - start, platform::kUpdateLockWait);
    }
    EXPECT_EQ(refusal, "it is being updated by another program");
    EXPECT_EQ(testutil::ReadBytes(path), testutil::ReadBytes(kPhoto));
    EXPECT_TRUE(Update(path, "now"));
    EXPECT_EQ(NotesOf(path), "now");
}

// A file the external tool wrote from the photo: everything but the EXIF block
// comes from it, and the EXIF block is the record's, whatever the tool did to
// its own copy of it.
TEST(PhotoUpdate, TakesEverythingButTheExifBlockFromTheToolsOutput)
{
    testutil::TempDir dir;
    const fs::path path = dir.path() / "photo.jpg";
    testutil::CopyFile(kPhoto, path);
    const Bytes original = testutil::ReadBytes(path);
    // The tool's output: an XMP packet added after the start of image, the EXIF block dropped.
    TImageIO before;
    ASSERT_TRUE(before.ParamsFromFile(path));
    const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/", 29) + "<x:xmpmeta>tool!</x:xmpmeta>";
    Bytes tool = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, static_cast<uint8_t>(xmp.size() + 2)};
    tool.insert(tool.end(), xmp.begin(), xmp.end());
    size_t at = 2;
    while (at + 4 <= original.size() && original[at] == 0xFF && original[at + 1] >= 0xE0 && original[at + 1] <= 0xEF) {
        const size_t len = (original[at + 2] << 8) | original[at + 3];
        const bool exif = original[at + 1] == 0xE1 && std::equal(original.begin() + at + 4, original.begin() + at + 8,
                                                                 std::string("Exif").begin());
        if (!exif) tool.insert(tool.end(), original.begin() + at, original.begin() + at + 2 + len);
        at += 2 + len;
    }
    tool.insert(tool.end(), original.begin() + at, original.end());
    const fs::path toolOutput = dir.path() / "tool-output.jpg";
    testutil::WriteBytes(toolOutput, tool);

    std::string refusal;
    ASSERT_TRUE(Update(path, "from the tool", &refusal, toolOutput)) << refusal;
    TImageIO after;
    ASSERT_TRUE(after.ParamsFromFile(path));
    EXPECT_EQ(after.Params().EXIF_ImageDescription(), "from the tool");
    EXPECT_NEAR(after.Params().EXIF_GPSLatitude(), 41.9, 1e-6);
    EXPECT_EQ(after.Params().EXIF_Make(), before.Params().EXIF_Make());
    EXPECT_EQ(after.Params().EXIF_DateTimeOriginal(), before.Params().EXIF_DateTimeOriginal());
    const Bytes now = testutil::ReadBytes(path);
    EXPECT_TRUE(std::search(now.begin(), now.end(), tool.begin() + 2, tool.begin() + 6 + long(xmp.size())) !=
                now.end())
        << "the tool's XMP packet is missing";
    EXPECT_EQ(testutil::ReadBytes(toolOutput), tool); // left for the caller to remove

    // Output that is no JPEG is refused, and the photo stays.
    const Bytes kept = testutil::ReadBytes(path);
    testutil::WriteBytes(toolOutput, Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'h', 'o', 't', 'o'});
    EXPECT_FALSE(Update(path, "again", &refusal, toolOutput));
    EXPECT_EQ(testutil::ReadBytes(path), kept);
}

#ifndef _WIN32

std::vector<std::string> Entries(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PhotoUpdate, ASymbolicLinkStaysALinkAndItsTargetIsUpdated)
{
    testutil::TempDir dir;
    const fs::path real = dir.path() / "real.jpg";
    const fs::path link = dir.path() / "link.jpg";
    testutil::CopyFile(kPhoto, real);
    fs::create_symlink("real.jpg", link);
    TImageIO io;
    ASSERT_TRUE(io.ParamsFromFileForUpdate(link));
    EXPECT_EQ(io.UpdateSnapshot()->resolvedName, fs::canonical(real));
    io.Params().setEXIF_Notes(u"through the link");
    io.Params().setEXIF_HasEXIFData(true);
    ASSERT_TRUE(io.InjectJpegEXIF(link)) << io.InjectRefusal();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "real.jpg");
    EXPECT_EQ(NotesOf(real), "through the link");
    EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"link.jpg", "real.jpg"}));
}

// Replacing one name would leave the other with the old content: the update is
// refused and every name keeps what it had.
TEST(PhotoUpdate, APhotoWithOtherHardLinksIsRefusedAndEveryNameKeepsItsContent)
{
    testutil::TempDir dir;
    const fs::path path = dir.path() / "photo.jpg";
    const fs::path other = dir.path() / "other name.jpg";
    testutil::CopyFile(kPhoto, path);
    fs::create_hard_link(path, other);
    const Bytes original = testutil::ReadBytes(path);
    std::string refusal;
    EXPECT_FALSE(Update(path, "one name", &refusal));
    EXPECT_EQ(refusal, "it has other hard links");
    EXPECT_EQ(testutil::ReadBytes(path), original);
    EXPECT_EQ(testutil::ReadBytes(other), original);
    EXPECT_EQ(fs::hard_link_count(path), 2u);

    // A link made while the update runs is found at the last look.
    fs::remove(other);
    TImageIO io;
    ASSERT_TRUE(io.ParamsFromFileForUpdate(path));
    fs::create_hard_link(path, other);
    io.Params().setEXIF_HasEXIFData(true);
    EXPECT_FALSE(io.InjectJpegEXIF(path));
    EXPECT_EQ(io.InjectRefusal(), "it has other hard links");
    EXPECT_EQ(testutil::ReadBytes(path), original);
}

// A POSIX access list as the kernel stores it: version 2, then (tag, permissions, id) entries.
Bytes AccessList(std::initializer_list<std::tuple<uint16_t, uint16_t, uint32_t>> entries)
{
    Bytes b = {2, 0, 0, 0};
    for (const auto& [tag, perm, id] : entries) {
        const uint8_t e[8] = {uint8_t(tag), uint8_t(tag >> 8), uint8_t(perm), uint8_t(perm >> 8),
                              uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};
        b.insert(b.end(), e, e + 8);
    }
    return b;
}

Bytes Attribute(const fs::path& path, const char* name)
{
    Bytes value(65536);
    const ssize_t n = ::getxattr(path.c_str(), name, value.data(), value.size());
    value.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return value;
}

constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
constexpr uint32_t kNoId = 0xFFFFFFFF;

TEST(PhotoUpdate, TheNewFileKeepsOwnerModeAccessListAndExtendedAttributes)
{
    testutil::TempDir dir;
    const fs::path path = dir.path() / "photo.jpg";
    testutil::CopyFile(kPhoto, path);
    // Readable and writable by its owner and by one other user only: the group
    // bits of the mode are the list's mask, not the group's rights.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const Bytes acl = AccessList({{kUserObj, 6, kNoId}, {kUser, 6, 4321}, {kGroupObj, 0, kNoId},
                                  {kMask, 6, kNoId}, {kOther, 0, kNoId}});
    if (::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "this file system keeps no access lists";
    ASSERT_EQ(::setxattr(path.c_str(), "user.rating", "5", 1, 0), 0);
    ASSERT_EQ(::setxattr(path.c_str(), "user.empty", "", 0, 0), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);
    }
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_EQ(before.st_mode & 07777, 0660u);

    std::string refusal;
    ASSERT_TRUE(Update(path, "kept", &refusal)) << refusal;
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    EXPECT_EQ(Attribute(path, "system.posix_acl_access"), acl);
    EXPECT_EQ(Attribute(path, "user.rating"), (Bytes{'5'}));
    EXPECT_EQ(::getxattr(path.c_str(), "user.empty", nullptr, 0), 0);
    if (root) {
        EXPECT_EQ(after.st_uid, 4242u);
        EXPECT_EQ(after.st_gid, 4343u);
    }
    EXPECT_EQ(NotesOf(path), "kept");
}

// Updated by someone who may write the photo but cannot give the new file its
// owner and group: the photo would become the writer's, so it is refused, in
// plain words, before anything is written, and stays its owner's as it was.
TEST(PhotoUpdate, APhotoWhoseOwnerAndGroupCannotBeKeptIsRefusedAndStaysAsItWas)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to act as another user";
    testutil::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const fs::path path = dir.path() / "photo.jpg";
    testutil::CopyFile(kPhoto, path);
    ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const Bytes before = testutil::ReadBytes(path);
    const pid_t child = ::fork();
    if (child == 0) {
        bool refused = false;
        if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
            try {
                std::string refusal;
                refused = !Update(path, "by another", &refusal) &&
                          refusal == "belongs to another user: updating it would make it yours";
            } catch (...) {
            }
        }
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not refused as another user's photo";
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 4242u);
    EXPECT_EQ(after.st_gid, 4343u);
    EXPECT_EQ(after.st_mode & 07777, 0666u);
    EXPECT_EQ(testutil::ReadBytes(path), before);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"photo.jpg"});
}

TEST(PhotoUpdate, KeepsTheFileTimesWhenAsked)
{
    testutil::TempDir dir;
    const fs::path path = dir.path() / "photo.jpg";
    testutil::CopyFile(kPhoto, path);
    const timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    TImageIO io;
    ASSERT_TRUE(io.ParamsFromFileForUpdate(path, true));
    io.Params().setEXIF_HasEXIFData(true);
    ASSERT_TRUE(io.InjectJpegEXIF(path)) << io.InjectRefusal();
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, times[1].tv_nsec);
    EXPECT_EQ(after.st_atim.tv_sec, times[0].tv_sec);
}

// Runs the diagnostic command's setgps; its exit code, and what it said.
int SetGps(const fs::path& path, const std::string& args, std::string* said = nullptr)
{
    int status = -1;
    const std::string out = testutil::RunCommand(testutil::ShellQuote(VELLIMAP_META_TOOL) + " setgps " +
                                                     testutil::ShellQuote(path.string()) + " " + args + " 2>&1",
                                                 &status);
    if (said) *said = out;
    return testutil::ExitCode(status);
}

// Two programs update one photo at once, one its notes (and a position) and
// one only its position, which keeps the notes it finds: whenever the notes'
// writer reports success, its notes are in the photo, whichever went second;
// a writer that was refused changed nothing.
TEST(PhotoUpdate, TwoWritersAtOnceNeverBothSucceedWithOneChangeLost)
{
    testutil::TempDir dir;
    const fs::path path = dir.path() / "photo.jpg";
    testutil::CopyFile(kPhoto, path);
    const std::string tool = testutil::ShellQuote(VELLIMAP_META_TOOL);
    const std::string photo = testutil::ShellQuote(path.string());
    int bothSucceeded = 0;
    for (int round = 0; round < 300; ++round) {
        const std::string notes = "round " + std::to_string(round);
        const std::string out = testutil::RunCommand(
            "(" + tool + " setgps " + photo + " 10 20 --notes '" + notes + "' 2>/dev/null; echo notes $?) & (" + tool +
            " setgps " + photo + " 30 40 2>/dev/null; echo position $?) & wait");
        const bool notesWritten = out.find("notes 0") != std::string::npos;
        const bool positionWritten = out.find("position 0") != std::string::npos;
        if (notesWritten && positionWritten) ++bothSucceeded;
        TImageIO now;
        ASSERT_TRUE(now.ParamsFromFile(path)) << "round " << round << ": " << out;
        const double latitude = now.Params().EXIF_GPSLatitude();
        SCOPED_TRACE("round " + std::to_string(round) + ": " + out);
        if (notesWritten) {
            ASSERT_EQ(now.Params().EXIF_ImageDescription(), notes);
        } else {
            ASSERT_NE(now.Params().EXIF_ImageDescription(), notes);
        }
        // The position of the one that went through, or of the second one.
        if (notesWritten && !positionWritten) {
            ASSERT_NEAR(latitude, 10.0, 1e-6);
        } else if (positionWritten && !notesWritten) {
            ASSERT_NEAR(latitude, 30.0, 1e-6);
        } else if (notesWritten && positionWritten) {
            ASSERT_TRUE(std::fabs(latitude - 10.0) < 1e-6 || std::fabs(latitude - 30.0) < 1e-6) << latitude;
        }
    }
    EXPECT_GT(bothSucceeded, 0) << "the writers never both went through";
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"photo.jpg"});
}

// What killed runs leave is removed by the next update in the folder, unless
// a live process still holds it; nothing else of that look is touched.
TEST(PhotoUpdate, TheNextUpdateRemovesTheTemporaryFilesOfKilledRuns)
{
    testutil::TempDir dir;
    const fs::path path = dir.path() / "photo.jpg";
    testutil::CopyFile(kPhoto, path);
    const Bytes original = testutil::ReadBytes(path);
    // A run killed just before the rename, its new file under a temporary name.
    const pid_t child = ::fork();
    if (child == 0) {
        const Bytes replacement(1000, 7);
        testutil::ReplaceFileContents(path, replacement.data(), replacement.size(), nullptr,
                                                {platform::internal::NewFileKind::Named, [] { ::raise(SIGKILL); }});
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::vector<std::string> left = Entries(dir.path());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(platform::internal::IsTemporaryName(left.front())) << left.front();
    EXPECT_EQ(testutil::ReadBytes(path), original);

    // One a live process holds, and names that only look alike.
    const fs::path held = dir.path() / ".vellimap-HeLd0001";
    testutil::WriteBytes(held, Bytes{1});
    const int heldFd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(heldFd, LOCK_EX), 0);
    for (const char* name : {".vellimap-short", ".vellimap-toolong12", "vellimap-abcdefgh", ".vellimap-abc-efgh"})
        testutil::WriteBytes(dir.path() / name, Bytes{2});
    const std::vector<std::string> others = Entries(dir.path());

    std::string said;
    EXPECT_EQ(SetGps(path, "1 2", &said), 0) << said;
    std::vector<std::string> expected;
    for (const std::string& name : others)
        if (name != left.front()) expected.push_back(name);
    EXPECT_EQ(Entries(dir.path()), expected);
    ::close(heldFd);
}

// The process that renames the new file into place is killed at the rename: the
// photo is as it was, no temporary file stays, and the message says which step failed.
TEST(PhotoUpdate, AKillAtTheFinalRenameLeavesThePhotoAndNoTemporaryFile)
{
    if (!testutil::HaveTool("strace")) GTEST_SKIP() << "strace is not installed";
    testutil::TempDir dir;
    const fs::path path = dir.path() / "photo.jpg";
    testutil::CopyFile(kPhoto, path);
    const Bytes original = testutil::ReadBytes(path);
    int status = -1;
    const std::string said = testutil::RunCommand(
        "strace -f -o /dev/null -e trace=rename,renameat,renameat2 -e inject=rename,renameat,renameat2:signal=SIGKILL " +
            testutil::ShellQuote(VELLIMAP_META_TOOL) + " setgps " + testutil::ShellQuote(path.string()) +
            " 1 2 2>&1",
        &status);
    EXPECT_EQ(testutil::ReadBytes(path), original);
    if (testutil::ExitCode(status) == 1) {
        // Only the renaming helper was killed; the program itself cleaned up and
        // told what failed. (Where the program renames by itself, it was killed.)
        EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"photo.jpg"}) << said;
        EXPECT_NE(said.find("Cannot put the new file in place of"), std::string::npos) << said;
    }
    EXPECT_EQ(said.find("Success"), std::string::npos) << said;
    // And the next update goes through, leaving nothing behind.
    EXPECT_EQ(SetGps(path, "1 2"), 0);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"photo.jpg"});
}

#endif

} // namespace
