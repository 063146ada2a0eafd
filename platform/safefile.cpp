#include "platform/safefile.h"

#include "platform/codepage.h"
#include "platform/safefile_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace platform {

namespace {

std::string Quoted(const std::filesystem::path& path) {
    return "\"" + PathToUtf8(path) + "\"";
}

unsigned long CurrentProcessId() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

// A short name for a file about to be put in place: short, so that a photo whose
// own name is as long as the file system allows can still be replaced.
std::filesystem::path TemporaryNameIn(const std::filesystem::path& folder) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 random(std::random_device{}() ^ static_cast<uint64_t>(CurrentProcessId()));
    std::string name = ".vellimap-";
    for (int i = 0; i < 8; ++i)
        name += kLetters[random() % (sizeof kLetters - 1)];
    return folder / name;
}

} // namespace

namespace internal {

bool IsTemporaryName(const std::string& name) {
    static const std::string kPrefix = ".vellimap-";
    if (name.size() != kPrefix.size() + 8 || name.compare(0, kPrefix.size(), kPrefix) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kPrefix.size()), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

} // namespace internal

#ifndef _WIN32

namespace {

FileIdentity FromStat(const struct stat& st) {
    FileIdentity id;
    id.valid = true;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<int64_t>(st.st_size);
    id.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}

[[noreturn]] void Fail(const std::string& what, const std::filesystem::path& path, int err) {
    throw EFileError(what + " " + Quoted(path) + ". " + std::strerror(err));
}

[[noreturn]] void FailNotRegular(const std::string& what, const std::filesystem::path& path) {
    throw ENotRegularFile(what + " " + Quoted(path) + ". Not a regular file.");
}

[[noreturn]] void FailChanged(const std::filesystem::path& path) {
    throw EFileChanged("The file " + Quoted(path) + " was changed by another program since it was read.");
}

[[noreturn]] void FailHardLinked(const std::filesystem::path& path) {
    throw EFileHardLinked("The file " + Quoted(path) + " has other hard links.");
}

using internal::Descriptor;

void SyncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

using internal::SameFile;

// Takes the exclusive lock on fd without waiting. A file system that has no
// locks at all counts as locked: the identity check still guards the replace.
bool TryLock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        return errno != EWOULDBLOCK && errno != EAGAIN;
    }
}

// Giving a finished unnamed file a name and renaming it over the original are two
// system calls; a process killed between them would leave that name behind. So
// both run in a helper process that shares this one's memory and waits for
// nothing (clone with CLONE_VM | CLONE_VFORK): this thread waits until the helper
// is done, and when this process is killed meanwhile the helper still finishes.
// Should the helper itself be killed, the name it made is still locked by this
// process and goes with it, or with the next update in the folder.
struct NamingJob {
    std::string self; // "/proc/self/fd/N": the helper has its own copy of the descriptors
    int fd = -1;
    std::string name; // the short temporary name
    std::string target;
    // What the helper did: 0 done; 1 the name could not be made; 2 the rename
    // failed (the name is gone again); -1 it did not get to say. error holds
    // errno of the failed step.
    int stage = -1;
    int error = 0;
};

// The steps themselves: plain system calls, nothing that allocates or runs
// anything of the library or the sanitizers, as they run on the helper's small stack.
__attribute__((no_sanitize_address)) void DoNamingJob(NamingJob& job) {
    long rc =
        ::syscall(SYS_linkat, AT_FDCWD, job.self.c_str(), AT_FDCWD, job.name.c_str(), AT_SYMLINK_FOLLOW);
    // Without /proc, linking the descriptor itself may still be allowed.
    if (rc != 0 && errno == ENOENT)
        rc = ::syscall(SYS_linkat, job.fd, "", AT_FDCWD, job.name.c_str(), AT_EMPTY_PATH);
    if (rc != 0) {
        job.error = errno;
        job.stage = 1;
        return;
    }
#ifdef SYS_renameat
    rc = ::syscall(SYS_renameat, AT_FDCWD, job.name.c_str(), AT_FDCWD, job.target.c_str());
#else
    rc = ::syscall(SYS_renameat2, AT_FDCWD, job.name.c_str(), AT_FDCWD, job.target.c_str(), 0);
#endif
    if (rc != 0) {
        job.error = errno;
        ::syscall(SYS_unlinkat, AT_FDCWD, job.name.c_str(), 0);
        job.stage = 2;
        return;
    }
    job.stage = 0;
}

__attribute__((no_sanitize_address)) int RunNamingHelper(void* job) {
    DoNamingJob(*static_cast<NamingJob*>(job));
    ::syscall(SYS_exit, 0);
    return 0;
}

// Runs the job in a helper process, or here when no helper can be started.
void RunNamingJobSafely(NamingJob& job) {
    constexpr size_t kStack = 64 * 1024;
    const std::unique_ptr<char[]> stack(new char[kStack]);
    char* top = stack.get() + kStack;
    top -= reinterpret_cast<uintptr_t>(top) % 16;
    job.stage = -1;
    job.error = 0;
    const pid_t helper = ::clone(RunNamingHelper, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &job);
    if (helper < 0) {
        DoNamingJob(job);
        return;
    }
    // The helper has ended by now (CLONE_VFORK); this only collects it.
    int status = 0;
    while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
    }
}

// The replacement being written. It is created without a name (O_TMPFILE) where
// the file system supports that, and gets one only when it takes the original's
// place; elsewhere it has a short temporary name from the start. Either way it
// is locked from the start, so that a cleanup by another run leaves it alone.
// The destructor closes it and removes any temporary name it still has.
class NewFile {
public:
    ~NewFile() {
        if (!fName.empty()) ::unlink(fName.c_str());
        if (fFd >= 0) ::close(fFd);
    }

    void Create(const std::filesystem::path& folder, const std::filesystem::path& path, bool unnamed) {
        fFolder = folder;
        if (unnamed) {
            fFd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            if (fFd >= 0) {
                TryLock(fFd);
                return;
            }
            // Kernels and file systems without unnamed files say so in one of these ways.
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
                Fail("Cannot create a new file beside", path, errno);
        }
        for (int attempt = 0; attempt < 100 && fFd < 0; ++attempt) {
            const std::filesystem::path name = TemporaryNameIn(folder);
            Descriptor fd(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (fd.fd < 0) {
                if (errno != EEXIST) Fail("Cannot create a new file beside", path, errno);
                continue;
            }
            // Another run's cleanup may have taken the name between the open and
            // the lock: then it is no longer this file's, and another is made.
            struct stat mine, named;
            if (TryLock(fd.fd) && ::fstat(fd.fd, &mine) == 0 && ::lstat(name.c_str(), &named) == 0 &&
                SameFile(mine, named)) {
                fFd = fd.Release();
                fName = name.string();
            }
        }
        if (fFd < 0) Fail("Cannot create a new file beside", path, EEXIST);
    }
    int Fd() const { return fFd; }

    // Puts the flushed file in target's place.
    void PutInPlaceOf(const std::filesystem::path& target, const std::filesystem::path& path) {
        if (fName.empty()) {
            NamingJob job;
            job.self = "/proc/self/fd/" + std::to_string(fFd);
            job.fd = fFd;
            job.target = target.string();
            for (int attempt = 0; attempt < 100; ++attempt) {
                job.name = TemporaryNameIn(fFolder).string();
                RunNamingJobSafely(job);
                if (job.stage != 1 || job.error != EEXIST) break;
            }
            if (job.stage == 0) return;
            if (job.stage == 1) Fail("Cannot give the new file a name beside", path, job.error);
            if (job.stage == 2) Fail("Cannot put the new file in place of", path, job.error);
            // The helper was stopped before it could say what it did: the
            // names tell.
            struct stat mine, st;
            if (::fstat(fFd, &mine) == 0 && ::stat(target.c_str(), &st) == 0 && SameFile(mine, st)) return;
            if (::lstat(job.name.c_str(), &st) == 0 && SameFile(mine, st)) ::unlink(job.name.c_str());
            throw EFileError("Cannot put the new file in place of " + Quoted(path) +
                             ". The process doing it was stopped.");
        }
        if (::rename(fName.c_str(), target.c_str()) != 0) Fail("Cannot put the new file in place of", path, errno);
        fName.clear();
    }

private:
    std::filesystem::path fFolder;
    int fFd = -1;
    std::string fName;
};

// The folders whose leftovers this process removed already: a folder of many
// photos is looked through once, not once per photo.
std::mutex gCleanedMutex;
std::set<std::string> gCleaned;

void RemoveOwnLeftoversOnce(const std::filesystem::path& folder) {
    {
        const std::lock_guard<std::mutex> lock(gCleanedMutex);
        if (!gCleaned.insert(folder.string()).second) return;
    }
    internal::RemoveOwnLeftovers(folder);
}

} // namespace

FileIdentity IdentifyFile(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {};
    return FromStat(st);
}

int OpenRegularFileForReading(const std::filesystem::path& path, int& error, FileIdentity* identity) {
    // Looked at first, so that a device is never even opened; the open cannot
    // block, and what was opened is looked at again in case the name changed hands.
    error = 0;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        error = errno;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) return -1;
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) {
        error = errno;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) return -1;
    // Back to blocking reads: a regular file never waits, but the flag stays with the descriptor.
    const int flags = ::fcntl(fd.fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK);
    if (identity) *identity = FromStat(st);
    return fd.Release();
}

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path, FileIdentity* identity) {
    FileIdentity id;
    int error = 0;
    Descriptor fd(OpenRegularFileForReading(path, error, &id));
    if (fd.fd < 0) {
        if (error == 0) FailNotRegular("Cannot open file", path);
        Fail("Cannot open file", path, error);
    }
    // Read straight into the result; a file that grows meanwhile is read to its end.
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(id.size, 0)));
    size_t got = 0;
    for (;;) {
        if (got == bytes.size()) bytes.resize(got + 65536);
        const ssize_t r = ::read(fd.fd, bytes.data() + got, bytes.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            Fail("Cannot read file", path, errno);
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    bytes.resize(got);
    if (identity) *identity = id;
    return bytes;
}

namespace {

size_t ReadAtFd(int fd, uint64_t offset, void* buffer, size_t count, const std::filesystem::path& path) {
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        const ssize_t r = ::pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            Fail("Cannot read file", path, errno);
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return done;
}

} // namespace

FileForUpdate::FileForUpdate(const std::filesystem::path& path, std::chrono::milliseconds wait) : fPath(path) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        std::error_code ec;
        fResolved = std::filesystem::canonical(path, ec);
        if (ec) Fail("Cannot open file", path, ec.value());
        int error = 0;
        Descriptor fd(OpenRegularFileForReading(fResolved, error, nullptr));
        if (fd.fd < 0) {
            if (error == 0) FailNotRegular("Cannot open file", path);
            Fail("Cannot open file", path, error);
        }
        while (!TryLock(fd.fd)) {
            if (std::chrono::steady_clock::now() >= deadline)
                throw EFileBusy("The file " + Quoted(path) + " is being updated by another program.");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A writer that held the lock may have put a new file in this one's
        // place meanwhile: the update then starts again from the new file.
        struct stat st, named;
        if (::fstat(fd.fd, &st) != 0) Fail("Cannot open file", path, errno);
        if (::stat(fResolved.c_str(), &named) != 0 || !SameFile(st, named)) {
            if (std::chrono::steady_clock::now() >= deadline)
                throw EFileBusy("The file " + Quoted(path) + " is being updated by another program.");
            continue;
        }
        if (st.st_nlink > 1) FailHardLinked(path);
        fIdentity = FromStat(st);
        fFd = fd.Release();
        return;
    }
}

FileForUpdate::~FileForUpdate() { Close(); }

void FileForUpdate::Close() {
    if (fFd >= 0) ::close(fFd);
    fFd = -1;
}

size_t FileForUpdate::ReadAt(uint64_t offset, void* buffer, size_t count) const {
    return ReadAtFd(fFd, offset, buffer, count, fPath);
}

struct FileReplacement::Impl {
    NewFile file;
    struct stat original;
    std::function<void()> beforeLastLook;
};

FileReplacement::FileReplacement(FileForUpdate& original) : FileReplacement(original, {}) {}

FileReplacement::FileReplacement(FileForUpdate& original, const internal::ReplacementOptions& options)
    : fOriginal(original), fImpl(new Impl) {
    std::unique_ptr<Impl> impl(fImpl);
    const std::filesystem::path& path = original.Path();
    if (::fstat(original.fFd, &impl->original) != 0) Fail("Cannot open file", path, errno);
    // A file without any write permission bit is read-only here, even for the superuser.
    if ((impl->original.st_mode & 0222) == 0) Fail("Cannot create file", path, EACCES);
    if (::access(original.ResolvedName().c_str(), W_OK) != 0) {
        if (errno == ENOENT) FailChanged(path);
        Fail("Cannot create file", path, errno);
    }
    const std::filesystem::path folder = original.ResolvedName().parent_path();
    RemoveOwnLeftoversOnce(folder);
    impl->file.Create(folder, path, options.kind == internal::NewFileKind::Unnamed);
    impl->beforeLastLook = options.beforeLastLook;
    impl.release();
}

FileReplacement::~FileReplacement() { delete fImpl; }

void FileReplacement::Write(const void* data, size_t count) {
    if (!internal::WriteAll(fImpl->file.Fd(), data, count)) Fail("Cannot write file", fOriginal.Path(), errno);
    fSize += count;
}

size_t FileReplacement::ReadAt(uint64_t offset, void* buffer, size_t count) const {
    return ReadAtFd(fImpl->file.Fd(), offset, buffer, count, fOriginal.Path());
}

CommitResult FileReplacement::Commit(const FileTimes* times) {
    const std::filesystem::path& path = fOriginal.Path();
    const std::filesystem::path& target = fOriginal.ResolvedName();
    const int fd = fImpl->file.Fd();
    internal::KeepFileAttributes(fOriginal.fFd, fImpl->original, fd, path);
    if (times) {
        const timespec both[2] = {ToTimespec(times->lastAccess), ToTimespec(times->lastWrite)};
        if (::futimens(fd, both) != 0) Fail("Cannot keep the file times of", path, errno);
    }
    if (::fsync(fd) != 0) Fail("Cannot write file", path, errno);
    if (fImpl->beforeLastLook) fImpl->beforeLastLook();
    // Look once more just before the new file takes the old one's place: the
    // name must still lead to the file opened, unchanged and with no other name.
    // A new name changes the file's change time too: it is told as what it is.
    struct stat now, named;
    if (::fstat(fOriginal.fFd, &now) == 0 && now.st_nlink > 1) FailHardLinked(path);
    if (::fstat(fOriginal.fFd, &now) != 0 || !(FromStat(now) == fOriginal.Identity()) ||
        ::stat(target.c_str(), &named) != 0 || !(FromStat(named) == fOriginal.Identity()))
        FailChanged(path);
    fImpl->file.PutInPlaceOf(target, path);
    CommitResult result;
    struct stat placed;
    if (::fstat(fd, &placed) == 0) result.identity = FromStat(placed);
    SyncFolder(target.parent_path());
    return result;
}

namespace internal {

void RemoveOwnLeftovers(const std::filesystem::path& folder) {
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    DIR* dir = ::fdopendir(dfd);
    if (!dir) {
        ::close(dfd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (!IsTemporaryName(entry->d_name)) continue;
        Descriptor fd(::openat(dfd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st, named;
        // Locked by nobody: its writer is gone. Removed only while the name
        // still leads to the file that was locked.
        if (fd.fd >= 0 && ::fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode) &&
            ::flock(fd.fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dfd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(st, named))
            ::unlinkat(dfd, entry->d_name, 0);
    }
    ::closedir(dir);
}

void ReplaceFileContents(const std::filesystem::path& path, const void* data, size_t size,
                         const FileIdentity* expected, const ReplacementOptions& options) {
    std::error_code ec;
    if (expected && expected->valid && !std::filesystem::exists(path, ec) && !ec) FailChanged(path);
    FileForUpdate original(path);
    if (expected && expected->valid && !(original.Identity() == *expected)) FailChanged(path);
    FileReplacement replacement(original, options);
    replacement.Write(data, size);
    replacement.Commit();
}

bool WriteAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace internal

void ReplaceFileContents(const std::filesystem::path& path, const void* data, size_t size,
                         const FileIdentity* expected) {
    internal::ReplaceFileContents(path, data, size, expected, {});
}

#else // _WIN32

namespace {

[[noreturn]] void Fail(const std::string& what, const std::filesystem::path& path) {
    throw EFileError(what + " " + Quoted(path) + ". " + std::system_category().message(GetLastError()));
}

FileIdentity FromHandle(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return {};
    FileIdentity id;
    id.valid = true;
    id.device = info.dwVolumeSerialNumber;
    id.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    // 100-nanosecond steps since 1601 (in nanoseconds that would not fit 64 bits).
    id.mtimeNs = static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                      info.ftLastWriteTime.dwLowDateTime);
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) id.ctimeNs = basic.ChangeTime.QuadPart;
    return id;
}

} // namespace

FileIdentity IdentifyFile(const std::filesystem::path& path) {
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    const FileIdentity id = FromHandle(h);
    CloseHandle(h);
    return id;
}

void* OpenRegularFileForReading(const std::filesystem::path& path, unsigned long& error, FileIdentity* identity) {
    // A folder does not open without FILE_FLAG_BACKUP_SEMANTICS.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return nullptr;
    }
    // Not a console, a port or a pipe ("NUL", "\\.\pipe\...").
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        error = ERROR_INVALID_FUNCTION;
        return nullptr;
    }
    if (identity) *identity = FromHandle(h);
    return h;
}

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path, FileIdentity* identity) {
    unsigned long error = 0;
    FileIdentity id;
    HANDLE h = OpenRegularFileForReading(path, error, &id);
    if (!h) {
        SetLastError(error);
        Fail("Cannot open file", path);
    }
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
            CloseHandle(h);
            Fail("Cannot read file", path);
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), buf, buf + got);
    }
    CloseHandle(h);
    if (identity) *identity = id;
    return bytes;
}

namespace {

[[noreturn]] void FailChanged(const std::filesystem::path& path) {
    throw EFileChanged("The file " + Quoted(path) + " was changed by another program since it was read.");
}

// The lock that marks a file as being updated: one byte far beyond any file's
// end, so that other programs still read and share every byte of the file.
bool TryLock(HANDLE h) {
    OVERLAPPED at = {};
    at.Offset = 0xFFFFFFFE;
    at.OffsetHigh = 0x7FFFFFFF;
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
    const DWORD err = GetLastError();
    // A file system without byte-range locks: the identity check still guards the replace.
    return err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING;
}

DWORD LinkCount(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(h, &info) ? info.nNumberOfLinks : 1;
}

std::mutex gCleanedMutex;
std::set<std::wstring> gCleaned;

void RemoveOwnLeftoversOnce(const std::filesystem::path& folder) {
    {
        const std::lock_guard<std::mutex> lock(gCleanedMutex);
        if (!gCleaned.insert(folder.wstring()).second) return;
    }
    internal::RemoveOwnLeftovers(folder);
}

size_t ReadAtHandle(HANDLE h, uint64_t offset, void* buffer, size_t count, const std::filesystem::path& path) {
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        OVERLAPPED at = {};
        const uint64_t pos = offset + done;
        at.Offset = static_cast<DWORD>(pos);
        at.OffsetHigh = static_cast<DWORD>(pos >> 32);
        const DWORD want = static_cast<DWORD>(std::min<size_t>(count - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(h, out + done, want, &got, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            Fail("Cannot read file", path);
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

} // namespace

FileForUpdate::FileForUpdate(const std::filesystem::path& path, std::chrono::milliseconds wait) : fPath(path) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        std::error_code ec;
        fResolved = std::filesystem::canonical(path, ec);
        if (ec) throw EFileError("Cannot open file " + Quoted(path) + ". " + ec.message());
        unsigned long error = 0;
        HANDLE h = static_cast<HANDLE>(OpenRegularFileForReading(fResolved, error, nullptr));
        if (!h) {
            SetLastError(error);
            if (error == ERROR_INVALID_FUNCTION)
                throw ENotRegularFile("Cannot open file " + Quoted(path) + ". Not a regular file.");
            Fail("Cannot open file", path);
        }
        bool busy = false;
        while (!TryLock(h)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                busy = true;
                break;
            }
            Sleep(10);
        }
        // A writer that held the lock may have put a new file in this one's
        // place meanwhile: the update then starts again from the new file.
        const FileIdentity held = FromHandle(h);
        const FileIdentity named = IdentifyFile(fResolved);
        const bool same = held.valid && named.valid && held.device == named.device && held.inode == named.inode;
        if (busy || (!same && std::chrono::steady_clock::now() >= deadline)) {
            CloseHandle(h);
            throw EFileBusy("The file " + Quoted(path) + " is being updated by another program.");
        }
        if (!same) {
            CloseHandle(h);
            continue;
        }
        if (LinkCount(h) > 1) {
            CloseHandle(h);
            throw EFileHardLinked("The file " + Quoted(path) + " has other hard links.");
        }
        fIdentity = held;
        fHandle = h;
        return;
    }
}

FileForUpdate::~FileForUpdate() { Close(); }

void FileForUpdate::Close() {
    if (fHandle) CloseHandle(static_cast<HANDLE>(fHandle));
    fHandle = nullptr;
}

size_t FileForUpdate::ReadAt(uint64_t offset, void* buffer, size_t count) const {
    return ReadAtHandle(static_cast<HANDLE>(fHandle), offset, buffer, count, fPath);
}

struct FileReplacement::Impl {
    std::filesystem::path name;
    HANDLE handle = INVALID_HANDLE_VALUE;
    WIN32_FILE_ATTRIBUTE_DATA original;
    std::function<void()> beforeLastLook;

    // Removes the new file: it goes when its handle is closed.
    ~Impl() {
        if (handle == INVALID_HANDLE_VALUE) return;
        FILE_DISPOSITION_INFO gone = {TRUE};
        if (!SetFileInformationByHandle(handle, FileDispositionInfo, &gone, sizeof gone)) {
            CloseHandle(handle);
            DeleteFileW(name.c_str());
            return;
        }
        CloseHandle(handle);
    }
};

FileReplacement::FileReplacement(FileForUpdate& original) : FileReplacement(original, {}) {}

FileReplacement::FileReplacement(FileForUpdate& original, const internal::ReplacementOptions& options)
    : fOriginal(original), fImpl(new Impl) {
    std::unique_ptr<Impl> impl(fImpl);
    const std::filesystem::path& path = original.Path();
    const std::filesystem::path& target = original.ResolvedName();
    if (!GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &impl->original)) Fail("Cannot open file", path);
    if (impl->original.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
        throw EFileError("Cannot create file " + Quoted(path) + ". Access is denied.");
    const std::filesystem::path folder = target.parent_path();
    RemoveOwnLeftoversOnce(folder);
    // A short name of its own, so that a photo whose name is as long as the
    // system allows can still be replaced. Opened for nobody else: no other
    // run's cleanup can remove it while it lives.
    for (int attempt = 0; attempt < 100 && impl->handle == INVALID_HANDLE_VALUE; ++attempt) {
        impl->name = TemporaryNameIn(folder);
        impl->handle = CreateFileW(impl->name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | READ_CONTROL,
                                   0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (impl->handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (impl->handle == INVALID_HANDLE_VALUE) Fail("Cannot create a new file beside", path);
    impl->beforeLastLook = options.beforeLastLook;
    impl.release();
}

FileReplacement::~FileReplacement() { delete fImpl; }

void FileReplacement::Write(const void* data, size_t count) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (count > 0) {
        DWORD wrote = 0;
        const DWORD chunk = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
        if (!WriteFile(fImpl->handle, p, chunk, &wrote, nullptr) || wrote == 0) Fail("Cannot write file", fOriginal.Path());
        p += wrote;
        count -= wrote;
        fSize += wrote;
    }
}

size_t FileReplacement::ReadAt(uint64_t offset, void* buffer, size_t count) const {
    return ReadAtHandle(fImpl->handle, offset, buffer, count, fOriginal.Path());
}

CommitResult FileReplacement::Commit(const FileTimes* times) {
    const std::filesystem::path& path = fOriginal.Path();
    const std::filesystem::path& target = fOriginal.ResolvedName();
    HANDLE h = fImpl->handle;
    internal::KeepFileAttributes(fOriginal.fHandle, target, h, fImpl->name, path);
    // The new file is the old one with a new content: it keeps the creation
    // time, and the other two when asked, and the attributes (hidden, system,
    // archive, not indexed).
    FILE_BASIC_INFO basic = {};
    auto largeTime = [](const FILETIME& t) {
        LARGE_INTEGER v;
        v.LowPart = t.dwLowDateTime;
        v.HighPart = static_cast<LONG>(t.dwHighDateTime);
        return v;
    };
    auto fromNs = [](const FileTime& t) {
        LARGE_INTEGER v;
        v.QuadPart = t.nanoseconds / 100 + 116444736000000000LL; // 100 ns steps since 1601
        return v;
    };
    basic.CreationTime = largeTime(fImpl->original.ftCreationTime);
    if (times) {
        if (times->hasCreation) basic.CreationTime = fromNs(times->creation);
        basic.LastWriteTime = fromNs(times->lastWrite);
        basic.LastAccessTime = fromNs(times->lastAccess);
    }
    const DWORD kept = fImpl->original.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                                            FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    basic.FileAttributes = kept ? kept : FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) Fail("Cannot keep the attributes of", path);
    if (!FlushFileBuffers(h)) Fail("Cannot write file", path);
    if (fImpl->beforeLastLook) fImpl->beforeLastLook();
    // A new name changes the file's change time too: it is told as what it is.
    if (LinkCount(static_cast<HANDLE>(fOriginal.fHandle)) > 1)
        throw EFileHardLinked("The file " + Quoted(path) + " has other hard links.");
    const FileIdentity now = IdentifyFile(target);
    if (!(FromHandle(static_cast<HANDLE>(fOriginal.fHandle)) == fOriginal.Identity()) || !(now == fOriginal.Identity()))
        FailChanged(path);
    // Windows does not rename over a file that is open, even for this process:
    // the original is let go just before. Another writer that takes it in that
    // moment finds it replaced at its own last look.
    fOriginal.Close();
    // A file removed while it was held open goes only now, when it is let go.
    if (!(IdentifyFile(target) == fOriginal.Identity())) FailChanged(path);
    // The rename goes through the new file's own handle, which stays open and
    // unshared until the new file is in place.
    const std::wstring to = target.wstring();
    std::vector<uint8_t> info(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(info.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, to.c_str(), to.size() * sizeof(wchar_t));
    if (!SetFileInformationByHandle(h, FileRenameInfo, rename, static_cast<DWORD>(info.size())))
        Fail("Cannot put the new file in place of", path);
    FlushFileBuffers(h);
    CommitResult result;
    result.identity = FromHandle(h);
    CloseHandle(h);
    fImpl->handle = INVALID_HANDLE_VALUE;
    return result;
}

namespace internal {

void RemoveOwnLeftovers(const std::filesystem::path& folder) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder / L".vellimap-*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name(found.cFileName);
        if (!IsTemporaryName(PathToUtf8(name)) || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        // A live one is open without sharing, and cannot be removed.
        DeleteFileW((folder / name).c_str());
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

void ReplaceFileContents(const std::filesystem::path& path, const void* data, size_t size,
                         const FileIdentity* expected, const ReplacementOptions& options) {
    std::error_code ec;
    if (expected && expected->valid && !std::filesystem::exists(path, ec) && !ec) FailChanged(path);
    FileForUpdate original(path);
    if (expected && expected->valid && !(original.Identity() == *expected)) FailChanged(path);
    FileReplacement replacement(original, options);
    replacement.Write(data, size);
    replacement.Commit();
}

} // namespace internal

void ReplaceFileContents(const std::filesystem::path& path, const void* data, size_t size,
                         const FileIdentity* expected) {
    internal::ReplaceFileContents(path, data, size, expected, {});
}

#endif

} // namespace platform
