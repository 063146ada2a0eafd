#include "platform/safefile.h"

#include "platform/codepage.h"
#include "platform/safefile_internal.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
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

// Flushes the folder's entries (a new name, a removed one) to the disk. Returns
// 0 when done or when the file system has no way to flush a folder, else the
// error.
int SyncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int err = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    ::close(fd);
    return err;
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

// The last step, in which the new file takes the original's name. Where the
// file system can exchange two names (renameat2 with RENAME_EXCHANGE), the new
// file's temporary name and the original's are swapped, and what came out is
// looked at: when it is not the file that was read, left as it was read
// (another program put a file of its own in its place, or wrote into it, after
// the last look), the two are swapped back and the new file goes. Otherwise the
// old file now has the temporary name, and goes. Where names cannot be
// exchanged, the new file is renamed over the original, as soon after the last
// look as can be.
//
// These are several system calls; a process killed between them would leave a
// temporary name behind, or another program's file under it. So they run in a
// helper process that shares this one's memory and waits for nothing (clone
// with CLONE_VM | CLONE_VFORK), with every signal held back but a kill: this
// thread waits until the helper is done, and when this process is killed
// meanwhile the helper still finishes. Should the helper itself be killed, this
// process finishes what it left. Should both be, the temporary name holds the
// new file or the old one, each locked by this process until it ended, and the
// next update in the folder removes it. (Only when another program changed the
// file in the same instant can its file be the one under that name.)
struct PutInPlaceJob {
    enum Stage {
        kNotSaid = -1, // the helper was stopped before it could say what it did
        kDone = 0,     // in place
        kNotNamed,     // the new file could not be given a name
        kNotPlaced,    // the exchange or the rename failed; the new file's name is gone again
        kChanged,      // the original was not the file read (or was gone): it is as that program left it
        kHardLinked,   // the original had gained a name: it is as it was
        kLookFailed,   // what came out could not be looked at: swapped back
        kStuck,        // swapped, and what came out could not be put back
    };
    // "/proc/self/fd/N" while the new file has no name: the helper has its own
    // copy of the descriptors.
    std::string self;
    int fd = -1;        // the new file
    std::string name;   // its short temporary name
    std::string target; // the original's name
    int held = -1;      // the original, open since it was read
    int64_t size = 0;   // the original's size and modification time when read
    int64_t mtimeNs = 0;
    bool exchange = true;
    // What the helper did, errno of the failed step, and what it saw.
    int stage = kNotSaid;
    int error = 0;
    int leftError = 0;       // done, but the old file's temporary name could not be removed
    bool heldLooked = false; // heldStat holds the original, looked at just before the exchange
    struct statx heldStat;
};

// The steps themselves: plain system calls, nothing that allocates or runs
// anything of the library or the sanitizers, as they run on the helper's small stack.
__attribute__((no_sanitize_address)) bool LookAt(int dir, const char* name, int flags, struct statx& st) {
    return ::syscall(SYS_statx, dir, name, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &st) == 0;
}

__attribute__((no_sanitize_address)) bool SameInode(const struct statx& a, const struct statx& b) {
    return a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor && a.stx_ino == b.stx_ino;
}

// After the exchange: the temporary name leads to what was under the
// original's name. The exchange changed that file's change time, so the
// change time was compared at the last look, and the rest is compared here.
__attribute__((no_sanitize_address)) void FinishExchange(PutInPlaceJob& job) {
    const char* name = job.name.c_str();
    struct statx out;
    const bool looked = LookAt(AT_FDCWD, name, AT_SYMLINK_NOFOLLOW, out);
    const int lookError = looked ? 0 : errno;
    const bool unchanged =
        looked && SameInode(out, job.heldStat) && static_cast<int64_t>(out.stx_size) == job.size &&
        static_cast<int64_t>(out.stx_mtime.tv_sec) * 1000000000 + out.stx_mtime.tv_nsec == job.mtimeNs;
    if (unchanged && out.stx_nlink == 1) {
        if (::syscall(SYS_unlinkat, AT_FDCWD, name, 0) != 0) job.leftError = errno;
        job.stage = PutInPlaceJob::kDone;
        return;
    }
    // Not the file read: it goes back under its name, and the new file goes.
    // A plain rename does the same where the exchange back fails.
    if (::syscall(SYS_renameat2, AT_FDCWD, name, AT_FDCWD, job.target.c_str(), RENAME_EXCHANGE) == 0) {
        struct statx mine, back;
        if (LookAt(job.fd, "", AT_EMPTY_PATH, mine) && LookAt(AT_FDCWD, name, AT_SYMLINK_NOFOLLOW, back) &&
            SameInode(mine, back))
            ::syscall(SYS_unlinkat, AT_FDCWD, name, 0);
    } else if (::syscall(SYS_renameat2, AT_FDCWD, name, AT_FDCWD, job.target.c_str(), 0) != 0) {
        job.error = errno;
        job.stage = PutInPlaceJob::kStuck;
        return;
    }
    job.error = lookError;
    job.stage = !looked     ? PutInPlaceJob::kLookFailed
                : unchanged ? PutInPlaceJob::kHardLinked
                            : PutInPlaceJob::kChanged;
}

__attribute__((no_sanitize_address)) void DoPutInPlaceJob(PutInPlaceJob& job) {
    const char* name = job.name.c_str();
    const char* target = job.target.c_str();
    if (!job.self.empty()) {
        long rc = ::syscall(SYS_linkat, AT_FDCWD, job.self.c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW);
        // Without /proc, linking the descriptor itself may still be allowed.
        if (rc != 0 && errno == ENOENT) rc = ::syscall(SYS_linkat, job.fd, "", AT_FDCWD, name, AT_EMPTY_PATH);
        if (rc != 0) {
            job.error = errno;
            job.stage = PutInPlaceJob::kNotNamed;
            return;
        }
    }
    bool exchange = job.exchange;
    if (exchange) {
        job.heldLooked = LookAt(job.held, "", AT_EMPTY_PATH, job.heldStat);
        // A kernel too old to look at a file this way is too old to exchange names.
        if (!job.heldLooked && errno == ENOSYS) {
            exchange = false;
        } else if (!job.heldLooked) {
            job.error = errno;
            ::syscall(SYS_unlinkat, AT_FDCWD, name, 0);
            job.stage = PutInPlaceJob::kLookFailed;
            return;
        }
    }
    if (exchange) {
        if (::syscall(SYS_renameat2, AT_FDCWD, name, AT_FDCWD, target, RENAME_EXCHANGE) == 0) {
            FinishExchange(job);
            return;
        }
        const int err = errno;
        // File systems that cannot exchange names say so with EINVAL.
        if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) {
            job.error = err;
            ::syscall(SYS_unlinkat, AT_FDCWD, name, 0);
            // Nothing under the original's name: another program removed it.
            job.stage = err == ENOENT ? PutInPlaceJob::kChanged : PutInPlaceJob::kNotPlaced;
            return;
        }
    }
#ifdef SYS_renameat
    const long rc = ::syscall(SYS_renameat, AT_FDCWD, name, AT_FDCWD, target);
#else
    const long rc = ::syscall(SYS_renameat2, AT_FDCWD, name, AT_FDCWD, target, 0);
#endif
    if (rc != 0) {
        job.error = errno;
        ::syscall(SYS_unlinkat, AT_FDCWD, name, 0);
        job.stage = PutInPlaceJob::kNotPlaced;
        return;
    }
    job.stage = PutInPlaceJob::kDone;
}

__attribute__((no_sanitize_address)) int RunPutInPlaceHelper(void* job) {
    DoPutInPlaceJob(*static_cast<PutInPlaceJob*>(job));
    ::syscall(SYS_exit, 0);
    return 0;
}

// Runs the job in a helper process, or here when no helper can be started;
// either way with every signal but a kill held back until it is done.
void RunPutInPlaceJobSafely(PutInPlaceJob& job) {
    constexpr size_t kStack = 64 * 1024;
    const std::unique_ptr<char[]> stack(new char[kStack]);
    char* top = stack.get() + kStack;
    top -= reinterpret_cast<uintptr_t>(top) % 16;
    job.stage = PutInPlaceJob::kNotSaid;
    job.error = 0;
    job.leftError = 0;
    job.heldLooked = false;
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t helper = ::clone(RunPutInPlaceHelper, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &job);
    if (helper < 0) {
        DoPutInPlaceJob(job);
    } else {
        // The helper has ended by now (CLONE_VFORK); this only collects it.
        int status = 0;
        while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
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

    // Puts the flushed file in the place of the original, open at held and
    // named target, while that is still the file read (identity). Returns a
    // warning when it is in place but a last step failed. Throws EFileChanged,
    // EFileHardLinked or EFileError; the new file's name is then gone.
    std::string PutInPlaceOf(const std::filesystem::path& target, int held, const FileIdentity& identity,
                             bool exchange, const std::filesystem::path& path) {
        PutInPlaceJob job;
        job.fd = fFd;
        job.target = target.string();
        job.held = held;
        job.size = identity.size;
        job.mtimeNs = identity.mtimeNs;
        job.exchange = exchange;
        if (fName.empty()) {
            job.self = "/proc/self/fd/" + std::to_string(fFd);
            for (int attempt = 0; attempt < 100; ++attempt) {
                job.name = TemporaryNameIn(fFolder).string();
                RunPutInPlaceJobSafely(job);
                if (job.stage != PutInPlaceJob::kNotNamed || job.error != EEXIST) break;
            }
        } else {
            job.name = fName;
            RunPutInPlaceJobSafely(job);
        }
        if (job.stage == PutInPlaceJob::kNotSaid) FinishStoppedJob(job, path);
        // Past this point the helper removed the temporary name, or gave it to
        // the old file or to nothing of this one's.
        fName.clear();
        switch (job.stage) {
        case PutInPlaceJob::kDone:
            if (job.leftError == 0) return {};
            return "the old file could not be removed, and stays as \"" + PathToUtf8(job.name) +
                   "\" until the next update in its folder: " + std::strerror(job.leftError);
        case PutInPlaceJob::kNotNamed:
            Fail("Cannot give the new file a name beside", path, job.error);
        case PutInPlaceJob::kNotPlaced:
            Fail("Cannot put the new file in place of", path, job.error);
        case PutInPlaceJob::kChanged:
            FailChanged(path);
        case PutInPlaceJob::kHardLinked:
            FailHardLinked(path);
        case PutInPlaceJob::kLookFailed:
            Fail("Cannot check file", path, job.error);
        case PutInPlaceJob::kStuck:
            throw EFileError("Cannot put back the file " + Quoted(path) +
                             " as another program left it, after it was changed at the last moment: " +
                             std::strerror(job.error) + ". That program's file is \"" + PathToUtf8(job.name) +
                             "\"; the new one took its name.");
        default:
            throw EFileError("Cannot put the new file in place of " + Quoted(path) +
                             ". The process doing it was stopped.");
        }
    }

private:
    // The helper was stopped before it could say what it did: the names tell,
    // and what it left half done is done here.
    void FinishStoppedJob(PutInPlaceJob& job, const std::filesystem::path& path) {
        struct stat mine, placed, left;
        if (::fstat(fFd, &mine) != 0) Fail("Cannot check file", path, errno);
        const bool inPlace = ::stat(job.target.c_str(), &placed) == 0 && SameFile(mine, placed);
        const bool named = ::lstat(job.name.c_str(), &left) == 0;
        if (!inPlace) {
            if (named && SameFile(mine, left)) ::unlink(job.name.c_str());
            return;
        }
        if (!named) {
            job.stage = PutInPlaceJob::kDone;
        } else if (job.heldLooked) {
            // Swapped, and what came out not yet looked at.
            FinishExchange(job);
        }
    }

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
        const bool looked = ::stat(fResolved.c_str(), &named) == 0;
        if (!looked && errno != ENOENT && errno != ENOTDIR) Fail("Cannot open file", path, errno);
        if (!looked || !SameFile(st, named)) {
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
    std::function<void()> beforeSwap;
    bool exchange = true;
};

FileReplacement::FileReplacement(FileForUpdate& original) : FileReplacement(original, {}) {}

FileReplacement::FileReplacement(FileForUpdate& original, const internal::ReplacementOptions& options)
    : fOriginal(original), fImpl(new Impl) {
    std::unique_ptr<Impl> impl(fImpl);
    const std::filesystem::path& path = original.Path();
    if (::fstat(original.fFd, &impl->original) != 0) Fail("Cannot open file", path, errno);
    // A file without any write permission bit is read-only here, even for the superuser.
    if ((impl->original.st_mode & 0222) == 0) Fail("Cannot create file", path, EACCES);
    const std::filesystem::path folder = original.ResolvedName().parent_path();
    {
        const Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        internal::RefuseUnreplaceable(original.fFd, dir.fd, path);
    }
    if (::access(original.ResolvedName().c_str(), W_OK) != 0) {
        if (errno == ENOENT) FailChanged(path);
        Fail("Cannot create file", path, errno);
    }
    RemoveOwnLeftoversOnce(folder);
    impl->file.Create(folder, path, options.kind == internal::NewFileKind::Unnamed);
    // Refused before a byte is written when the file would change hands; the
    // flags at once, as some (no copy on write, compression) hold only for
    // what is written after them.
    internal::KeepOwner(impl->file.Fd(), impl->original, path);
    internal::KeepFileFlags(original.fFd, impl->file.Fd(), path);
    impl->beforeLastLook = options.beforeLastLook;
    impl->beforeSwap = options.beforeSwap;
    impl->exchange = options.exchange;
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
    // name must still lead to the file opened, unchanged and with no other
    // name. The change time is compared here, as the swap changes it. A new
    // name changes the file's change time too: it is told as what it is. A
    // file that cannot be looked at is an error of its own, not a change.
    struct stat now, named;
    if (::fstat(fOriginal.fFd, &now) != 0) Fail("Cannot check file", path, errno);
    if (now.st_nlink > 1) FailHardLinked(path);
    if (!(FromStat(now) == fOriginal.Identity())) FailChanged(path);
    if (::stat(target.c_str(), &named) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) FailChanged(path);
        Fail("Cannot check file", path, errno);
    }
    if (!(FromStat(named) == fOriginal.Identity())) FailChanged(path);
    if (fImpl->beforeSwap) fImpl->beforeSwap();
    CommitResult result;
    result.warning =
        fImpl->file.PutInPlaceOf(target, fOriginal.fFd, fOriginal.Identity(), fImpl->exchange, path);
    struct stat placed;
    if (::fstat(fd, &placed) == 0) result.identity = FromStat(placed);
    if (const int err = SyncFolder(target.parent_path())) {
        if (!result.warning.empty()) result.warning += "; ";
        result.warning += std::string("the folder could not be flushed to the disk: ") + std::strerror(err);
    }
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

} // namespace internal

#endif

} // namespace platform
