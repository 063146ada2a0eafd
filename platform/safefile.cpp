#include "platform/safefile.h"

#include "platform/codepage.h"
#include "platform/safefile_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sched.h>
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

#ifndef _WIN32

namespace {

FileIdentity FromStat(const struct stat& st) {
    FileIdentity id;
    id.valid = true;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<int64_t>(st.st_size);
    id.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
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

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Release() {
        const int f = fd;
        fd = -1;
        return f;
    }
    int fd;
};

void SyncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Giving a finished unnamed file a name and renaming it over the original are two
// system calls; a process killed between them would leave that name behind. So
// both run in a helper process that shares this one's memory and waits for
// nothing (clone with CLONE_VM | CLONE_VFORK): this thread waits until the helper
// is done, and when this process is killed meanwhile the helper still finishes.
struct NamingJob {
    std::string self; // "/proc/self/fd/N": the helper has its own copy of the descriptors
    int fd = -1;
    std::string name; // the short temporary name
    std::string target;
    // What the helper did: 0 done; 1 the name could not be made; 2 the rename
    // failed (the name is gone again). error holds errno of the failed step.
    int stage = 1;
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
        job.stage = 1;
        job.error = errno;
        return;
    }
#ifdef SYS_renameat
    rc = ::syscall(SYS_renameat, AT_FDCWD, job.name.c_str(), AT_FDCWD, job.target.c_str());
#else
    rc = ::syscall(SYS_renameat2, AT_FDCWD, job.name.c_str(), AT_FDCWD, job.target.c_str(), 0);
#endif
    if (rc != 0) {
        job.stage = 2;
        job.error = errno;
        ::syscall(SYS_unlinkat, AT_FDCWD, job.name.c_str(), 0);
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
// place; elsewhere it has a short temporary name from the start. The destructor
// closes it and removes any temporary name it still has.
class NewFile {
public:
    ~NewFile() {
        if (fFd >= 0) ::close(fFd);
        if (!fName.empty()) ::unlink(fName.c_str());
    }

    void Create(const std::filesystem::path& folder, const std::filesystem::path& path, bool unnamed) {
        fFolder = folder;
        if (unnamed) {
            fFd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
            if (fFd >= 0) return;
            // Kernels and file systems without unnamed files say so in one of these ways.
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
                Fail("Cannot create file", path, errno);
        }
        for (int attempt = 0; attempt < 100 && fFd < 0; ++attempt) {
            const std::filesystem::path name = TemporaryNameIn(folder);
            fFd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fFd >= 0)
                fName = name.string();
            else if (errno != EEXIST)
                Fail("Cannot create file", path, errno);
        }
        if (fFd < 0) Fail("Cannot create file", path, EEXIST);
    }
    int Fd() const { return fFd; }

    void Flush(const std::filesystem::path& path) {
        if (::fsync(fFd) != 0) Fail("Cannot write file", path, errno);
    }

    // Puts the flushed file in target's place.
    void PutInPlaceOf(const std::filesystem::path& target, const std::filesystem::path& path) {
        if (fName.empty()) {
            NamingJob job;
            job.self = "/proc/self/fd/" + std::to_string(fFd);
            job.fd = fFd;
            job.target = target.string();
            for (int attempt = 0; attempt < 100 && job.stage == 1 && (attempt == 0 || job.error == EEXIST);
                 ++attempt) {
                job.name = TemporaryNameIn(fFolder).string();
                RunNamingJobSafely(job);
            }
            if (job.stage != 0) Fail("Cannot write file", path, job.error);
            return;
        }
        const int fd = fFd;
        fFd = -1;
        if (::close(fd) != 0) Fail("Cannot write file", path, errno);
        if (::rename(fName.c_str(), target.c_str()) != 0) Fail("Cannot write file", path, errno);
        fName.clear();
    }

private:
    std::filesystem::path fFolder;
    int fFd = -1;
    std::string fName;
};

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

namespace internal {

void ReplaceFileContents(const std::filesystem::path& path, const void* data, size_t size,
                         const FileIdentity* expected, NewFileKind kind,
                         const std::function<void()>& beforeLastLook) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(path, ec);
    if (ec) {
        if (expected && expected->valid && ec == std::errc::no_such_file_or_directory) FailChanged(path);
        Fail("Cannot open file", path, ec.value());
    }
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) Fail("Cannot open file", path, errno);
    if (!S_ISREG(st.st_mode)) FailNotRegular("Cannot create file", path);
    if (expected && expected->valid && !(FromStat(st) == *expected)) FailChanged(path);
    if ((st.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0)
        Fail("Cannot create file", path, (st.st_mode & 0222) == 0 ? EACCES : errno);

    NewFile file;
    file.Create(target.parent_path(), path, kind == NewFileKind::Unnamed);
    if (!internal::WriteAll(file.Fd(), data, size)) Fail("Cannot write file", path, errno);
    if (::fchmod(file.Fd(), st.st_mode & 07777) != 0) Fail("Cannot write file", path, errno);
    // Keeping the owner needs privileges; keeping the group often works without.
    if (::fchown(file.Fd(), st.st_uid, st.st_gid) != 0 &&
        ::fchown(file.Fd(), static_cast<uid_t>(-1), st.st_gid) != 0) {
        // The file then belongs to whoever runs the program, as any new file does.
    }
    file.Flush(path);
    if (beforeLastLook) beforeLastLook();
    // Look once more just before the new file takes the old one's place, so that
    // the window in which a concurrent change could be lost stays as short as it
    // can be.
    if (expected && expected->valid && !(IdentifyFile(target) == *expected)) FailChanged(path);
    file.PutInPlaceOf(target, path);
    SyncFolder(target.parent_path());
}

} // namespace internal

void ReplaceFileContents(const std::filesystem::path& path, const void* data, size_t size,
                         const FileIdentity* expected) {
    internal::ReplaceFileContents(path, data, size, expected, internal::NewFileKind::Unnamed, {});
}

namespace internal {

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

void ReplaceFileContents(const std::filesystem::path& path, const void* data, size_t size,
                         const FileIdentity* expected) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(path, ec);
    if (ec) {
        // A file removed since it was read is a change like any other.
        std::error_code gone;
        if (expected && expected->valid && !std::filesystem::exists(path, gone) && !gone)
            throw EFileChanged("The file " + Quoted(path) + " was changed by another program since it was read.");
        throw EFileError("Cannot open file " + Quoted(path) + ". " + ec.message());
    }
    WIN32_FILE_ATTRIBUTE_DATA before;
    if (!GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &before)) Fail("Cannot open file", path);
    const DWORD attrs = before.dwFileAttributes;
    if (attrs & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
        throw EFileError("Cannot create file " + Quoted(path) + ". Access is denied.");
    if (expected && expected->valid && !(IdentifyFile(target) == *expected))
        throw EFileChanged("The file " + Quoted(path) + " was changed by another program since it was read.");

    // A short name of its own, so that a photo whose name is as long as the
    // system allows can still be replaced.
    std::filesystem::path temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        temp = TemporaryNameIn(target.parent_path());
        h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE) Fail("Cannot create file", path);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t left = size;
    bool ok = true;
    while (ok && left > 0) {
        DWORD wrote = 0;
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        ok = WriteFile(h, p, chunk, &wrote, nullptr) && wrote == chunk;
        p += wrote;
        left -= wrote;
    }
    // The new file is the old one with a new content: it keeps the creation time.
    ok = ok && SetFileTime(h, &before.ftCreationTime, nullptr, nullptr);
    ok = ok && FlushFileBuffers(h);
    const DWORD err = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok) {
        DeleteFileW(temp.c_str());
        SetLastError(err);
        Fail("Cannot write file", path);
    }
    if (expected && expected->valid && !(IdentifyFile(target) == *expected)) {
        DeleteFileW(temp.c_str());
        throw EFileChanged("The file " + Quoted(path) + " was changed by another program since it was read.");
    }
    // And its attributes (hidden, system, archive, not indexed).
    const DWORD kept = attrs & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    // One rename puts the new file in place of the old: the name never stands
    // empty, and the rename is on the disk when the call returns. (ReplaceFileW
    // would also merge the old file's security descriptor, but it passes through
    // states where a failure leaves a backup of the original behind.)
    if (!SetFileAttributesW(temp.c_str(), kept ? kept : FILE_ATTRIBUTE_NORMAL) ||
        !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD rerr = GetLastError();
        SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(temp.c_str());
        SetLastError(rerr);
        Fail("Cannot write file", path);
    }
}

#endif

} // namespace platform
