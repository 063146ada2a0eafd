// Who may do what with a replaced file, and how the system keeps it, stay
// exactly what they were: the access list (whatever the folder's default list
// would give a new file), the owner and group (or the update is refused), and
// the flags its owner set. A file or folder that cannot be replaced is refused
// before anything is written. (Linux matters; Windows keeps its own access
// list, which platform_win32_test covers.)
#ifndef _WIN32
#include "platform/safefile.h"
#include "platform/safefile_internal.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

struct Stat {
    explicit Stat(const fs::path& p) { ok = ::lstat(p.c_str(), &st) == 0; }
    bool ok;
    struct stat st;
};

const NewFileKind kKinds[] = {NewFileKind::Unnamed, NewFileKind::Named};
const char* KindName(NewFileKind kind) {
    return kind == NewFileKind::Unnamed ? "unnamed new file" : "named new file";
}

platform::internal::ReplacementOptions Options(NewFileKind kind) {
    platform::internal::ReplacementOptions options;
    options.kind = kind;
    return options;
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
    for (const NewFileKind kind : kKinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(KindName(kind)) + ", " + c.name);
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
            platform::internal::ReplaceFileContents(path, replacement.data(), replacement.size(), nullptr,
                                                    Options(kind));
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
    for (const NewFileKind kind : kKinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(KindName(kind)) + ", " + c.name);
            testutil::TempDir dir;
            const fs::path path = dir.path() / "photo.jpg";
            testutil::WriteBytes(path, old);
            int flags = 0;
            if (!GetFlags(path, flags) || !SetFlags(path, flags | c.photo))
                GTEST_SKIP() << "no such flags on this file system";
            const ScopedFlags folderFlags(dir.path(), c.folder);
            if (!folderFlags) GTEST_SKIP() << "no such flags on this file system";
            platform::internal::ReplaceFileContents(path, replacement.data(), replacement.size(), nullptr,
                                                    Options(kind));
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
    for (const NewFileKind kind : kKinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(KindName(kind)) + ", " + c.name);
            testutil::TempDir dir;
            const fs::path path = dir.path() / "photo.jpg";
            testutil::WriteBytes(path, old);
            const ScopedFlags flags(c.onFolder ? dir.path() : path, c.flag);
            if (!flags)
                GTEST_SKIP()
                    << "cannot set such flags here (they need a privilege and a file system with them)";
            const Stat folderBefore(dir.path());
            try {
                platform::internal::ReplaceFileContents(path, replacement.data(), replacement.size(), nullptr,
                                                        Options(kind));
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
