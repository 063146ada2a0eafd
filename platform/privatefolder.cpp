#include "platform/privatefolder.h"

#include "platform/codepage.h"
#include "platform/safefile.h"
#include "platform/safefile_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>

#include <random>
#include <vector>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

namespace platform {

namespace {

// "<prefix>" and six ASCII letters or digits: the names of private folders of
// that prefix, and the only ones whose leftovers are ever removed.
bool IsFolderName(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) return false;
    for (const char c : name.substr(prefix.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// How deep a folder's removal goes. The program makes no sub-folders of its own
// there; what lies deeper than this stays, and the folder with it.
constexpr int kRemovalDepth = 32;

} // namespace

#ifndef _WIN32

namespace {

using internal::Descriptor;

using internal::SameFile;

// Removes everything in the folder open at dir but the entry named keep, going
// depth folders down at most. A symbolic link is removed itself, never
// followed. True when nothing else is left.
bool RemoveContents(int dir, int depth, const char* keep = nullptr) {
    // A listing of its own, so that dir's position is not moved.
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!entries) {
        if (listing >= 0) ::close(listing);
        return false;
    }
    bool empty = true;
    while (const dirent* e = ::readdir(entries)) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || (keep && std::strcmp(name, keep) == 0))
            continue;
        struct stat st;
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(dir, name, 0) != 0) empty = false;
            continue;
        }
        if (depth > 0) {
            const Descriptor sub(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat opened;
            if (sub.fd >= 0 && ::fstat(sub.fd, &opened) == 0 && SameFile(st, opened))
                RemoveContents(sub.fd, depth - 1);
        }
        if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) empty = false;
    }
    ::closedir(entries);
    return empty;
}

// Removes the folder open at dir, named name in parent (AT_FDCWD: a path),
// with everything in it. Its lock file goes last, and only when everything
// else went: otherwise a later run takes the folder for a leftover and tries
// again.
void RemoveFolder(int parent, const char* name, int dir) {
    if (!RemoveContents(dir, kRemovalDepth, PrivateFolder::kLockName)) return;
    ::unlinkat(dir, PrivateFolder::kLockName, 0);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

void RemoveFolder(const std::filesystem::path& path) {
    const Descriptor dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd >= 0) RemoveFolder(AT_FDCWD, path.c_str(), dir.fd);
}

// Takes the exclusive lock on fd without waiting; false when another open file
// holds it, or when the file system has no locks.
bool LockNow(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EINTR) return false;
    }
}

[[noreturn]] void Fail(const std::string& what, const std::filesystem::path& path, int err) {
    throw EFileError(what + " \"" + PathToUtf8(path) + "\". " + std::strerror(err));
}

// The user's own folder, closed to everybody else.
bool OwnAndClosed(const char* path) {
    struct stat st;
    return path && path[0] == '/' && ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

// A folder where others may make entries but not remove or rename ours: the
// user's own and not writable by others, or one with the sticky bit.
bool SafeToMakeIn(const std::filesystem::path& path) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const bool othersWrite = (st.st_mode & 022) != 0;
    return (st.st_uid == ::getuid() && !othersWrite) || (st.st_mode & S_ISVTX) != 0;
}

} // namespace

std::filesystem::path PrivateFolder::Parent() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (OwnAndClosed(runtime)) return runtime;
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (!ec && SafeToMakeIn(temp)) return temp;
    return {};
}

namespace {

// The lock file's name while it is made, before it is locked.
constexpr char kUnlockedName[] = ".vellimap-lock-new";

// The lock file of the new folder open at dir, locked: it is made and locked
// under another name and only then given its own, so that no other run ever
// finds it unlocked while this one lives. -1 where the file system has no
// locks; the lock file then keeps its first name, which no run can lock
// either, so that the folder is never taken for a killed run's. Throws
// EFileError.
int TakeLock(int dir, const std::filesystem::path& folder) {
    Descriptor lock(::openat(dir, kUnlockedName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.fd < 0) Fail("Cannot make the lock file in", folder, errno);
    if (!LockNow(lock.fd)) return -1;
    if (::renameat(dir, kUnlockedName, dir, PrivateFolder::kLockName) != 0) {
        const int err = errno;
        ::unlinkat(dir, kUnlockedName, 0);
        Fail("Cannot make the lock file in", folder, err);
    }
    return lock.Release();
}

// How long a folder without its lock file is left alone: a run makes the lock
// file at once after the folder, and removes it just before the folder.
constexpr time_t kWithoutLockSeconds = 60;

// Removes the folder open at dir (as opened describes it), named name in
// parent, when a run was killed while making or removing it: it has been
// untouched for longer than a run takes between those steps, and holds
// nothing, or only the lock file under its first name, locked by nobody (held
// while the folder goes). The name must still lead to that folder, and a
// folder into which anything came meanwhile is not removed.
void RemoveIfLeftEmpty(int parent, const char* name, int dir, const struct stat& opened) {
    timespec now;
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 ||
        opened.st_mtim.tv_sec > now.tv_sec - kWithoutLockSeconds)
        return;
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!entries) {
        if (listing >= 0) ::close(listing);
        return;
    }
    bool empty = true, unlocked = false;
    while (const dirent* e = ::readdir(entries)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (std::strcmp(e->d_name, kUnlockedName) == 0)
            unlocked = true;
        else
            empty = false;
    }
    ::closedir(entries);
    if (!empty) return;
    Descriptor lock;
    if (unlocked) {
        lock.fd = ::openat(dir, kUnlockedName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat held;
        if (lock.fd < 0 || ::fstat(lock.fd, &held) != 0 || !S_ISREG(held.st_mode) ||
            held.st_uid != ::getuid() || !LockNow(lock.fd))
            return;
    }
    struct stat named;
    if (::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(named, opened)) return;
    if (unlocked) ::unlinkat(dir, kUnlockedName, 0);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Removes the folder name in parent when a killed run of the user's left it:
// a folder (not a link to one) of the user's, with a lock file of the user's
// that nobody holds, or without one for long (RemoveIfLeftEmpty). The lock is
// held while it is removed, so that two runs never remove one folder at once,
// and the name must still lead to the folder looked at.
void RemoveIfLeftOver(int parent, const char* name) {
    const uid_t user = ::getuid();
    struct stat st;
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != user)
        return;
    const Descriptor dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened;
    if (dir.fd < 0 || ::fstat(dir.fd, &opened) != 0 || !SameFile(st, opened) || opened.st_uid != user) return;
    const Descriptor lock(
        ::openat(dir.fd, PrivateFolder::kLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (lock.fd < 0 && errno == ENOENT) {
        RemoveIfLeftEmpty(parent, name, dir.fd, opened);
        return;
    }
    struct stat held;
    if (lock.fd < 0 || ::fstat(lock.fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != user ||
        !LockNow(lock.fd))
        return;
    // The name must still lead to the folder looked at. Only the user can
    // rename entries of the user's folder or of a shared one with the sticky bit.
    struct stat named;
    if (::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(named, opened))
        RemoveFolder(parent, name, dir.fd);
}

void RemoveLeftOvers(const std::filesystem::path& parent, std::string_view prefix, const std::string& own) {
    const Descriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0) return;
    const int listing = ::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!entries) {
        if (listing >= 0) ::close(listing);
        return;
    }
    while (const dirent* e = ::readdir(entries))
        if (IsFolderName(e->d_name, prefix) && own != e->d_name) RemoveIfLeftOver(folder.fd, e->d_name);
    ::closedir(entries);
}

} // namespace

PrivateFolder::PrivateFolder(std::string_view prefix) {
    const std::filesystem::path parent = Parent();
    if (parent.empty())
        throw EFileError("Cannot make a private folder: neither the runtime folder nor the temporary "
                         "folder is the user's own or closed to renames by others.");
    std::string name = (parent / std::string(prefix)).string() + "XXXXXX";
    // mkdtemp makes the folder itself, with mode 0700; an existing entry of
    // that name is never taken over. Until its lock file is there, no other
    // run takes it for a leftover.
    if (!::mkdtemp(name.data())) Fail("Cannot make a private folder in", parent, errno);
    const std::filesystem::path made = name;
    {
        const Descriptor dir(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.fd < 0) Fail("Cannot make a private folder in", parent, errno);
        // Still the folder made: a run that stood still here for long may have
        // found it empty and removed it, and another user may have made one of
        // that name since.
        struct stat st;
        if (::fstat(dir.fd, &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
            Fail("Cannot make a private folder in", parent, ENOENT);
        try {
            fLock = TakeLock(dir.fd, made);
        } catch (const EFileError&) {
            RemoveFolder(AT_FDCWD, made.c_str(), dir.fd);
            throw;
        }
    }
    fPath = made;
    RemoveLeftOvers(parent, prefix, fPath.filename().string());
}

void PrivateFolder::RemoveLeftovers(std::string_view prefix) {
    const std::filesystem::path parent = Parent();
    if (!parent.empty()) RemoveLeftOvers(parent, prefix, {});
}

PrivateFolder::~PrivateFolder() {
    // Removed while the lock is held: no other run works on it meanwhile.
    RemoveFolder(fPath);
    if (fLock >= 0) ::close(fLock);
}

void WriteNewFile(const std::filesystem::path& folder, const std::string& name, std::string_view data) {
    const std::filesystem::path target = folder / name;
    std::string temp = (folder / ("." + name + ".XXXXXX")).string();
    // O_EXCL underneath: a new file, never a link, a FIFO or someone's file.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) Fail("Cannot write", target, errno);
    int err = internal::WriteAll(fd, data.data(), data.size()) ? 0 : errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        Fail("Cannot write", target, err);
    }
    // The rename replaces the entry itself; a link there is not followed.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int renameErr = errno;
        ::unlink(temp.c_str());
        Fail("Cannot write", target, renameErr);
    }
}

#else // _WIN32

namespace {

[[noreturn]] void Fail(const std::string& what, const std::filesystem::path& path) {
    const DWORD err = GetLastError();
    throw EFileError(what + " \"" + PathToUtf8(path) + "\". " +
                     std::system_category().message(static_cast<int>(err)));
}

std::string RandomName(std::string_view prefix) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
    return name;
}

} // namespace

std::filesystem::path PrivateFolder::Parent() {
    // The temporary folder of a Windows user lies in the user's profile, which
    // only the user (and administrators) may enter.
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path() : temp;
}

namespace {

// PrivateFolder::kLockName, for the names Windows gives.
constexpr wchar_t kLockWide[] = L".vellimap-lock";

// Removes everything in folder but the entry named keep, going depth folders
// down at most. A symbolic link or a junction is removed itself, never followed.
void RemoveContents(const std::filesystem::path& folder, int depth, const wchar_t* keep = nullptr) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder / L"*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name(found.cFileName);
        if (name == L"." || name == L".." || (keep && name == keep)) continue;
        const std::filesystem::path path = folder / name;
        const DWORD attributes = found.dwFileAttributes;
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT) && depth > 0) RemoveContents(path, depth - 1);
            RemoveDirectoryW(path.c_str());
            continue;
        }
        if ((attributes & FILE_ATTRIBUTE_READONLY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
        DeleteFileW(path.c_str());
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

// True when folder holds nothing but the entry named keep.
bool EmptyBut(const std::filesystem::path& folder, const wchar_t* keep) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder / L"*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return true;
    bool empty = true;
    do {
        const std::wstring name(found.cFileName);
        if (name != L"." && name != L".." && name != keep) empty = false;
    } while (empty && FindNextFileW(find, &found));
    FindClose(find);
    return empty;
}

// Removes the emptied folder with its lock file, which goes when the lock
// (open at lock) is let go. A file another program holds open cannot be
// removed: the lock file then stays, so that a later run takes the folder for
// a leftover and tries again.
void RemoveEmptiedFolder(const std::filesystem::path& folder, HANDLE lock) {
    if (!EmptyBut(folder, kLockWide)) {
        CloseHandle(lock);
        return;
    }
    FILE_DISPOSITION_INFO gone = {TRUE};
    SetFileInformationByHandle(lock, FileDispositionInfo, &gone, sizeof gone);
    CloseHandle(lock);
    RemoveDirectoryW(folder.c_str());
}

// The lock file, opened for nobody else: while one run holds it open, no other
// opens it. Made with the folder, or (create false) opened when it is there.
HANDLE OpenLock(const std::filesystem::path& folder, bool create) {
    return CreateFileW((folder / PrivateFolder::kLockName).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                       create ? CREATE_NEW : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
}

// The owner of what h is open on is this process's user, or the owner this
// process gives what it makes (the administrators, for an elevated run).
bool OwnedByThisUser(HANDLE h) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
        ERROR_SUCCESS)
        return false;
    bool mine = false;
    HANDLE token = nullptr;
    if (owner && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        for (const TOKEN_INFORMATION_CLASS what : {TokenUser, TokenOwner}) {
            DWORD size = 0;
            GetTokenInformation(token, what, nullptr, 0, &size);
            std::vector<BYTE> info(size);
            if (size == 0 || !GetTokenInformation(token, what, info.data(), size, &size)) continue;
            const PSID sid = what == TokenUser ? reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid
                                               : reinterpret_cast<TOKEN_OWNER*>(info.data())->Owner;
            if (EqualSid(sid, owner)) mine = true;
        }
        CloseHandle(token);
    }
    LocalFree(sd);
    return mine;
}

// Whether a folder last written at written has been left alone for longer
// than a run takes between making it and making its lock file.
bool UntouchedForLong(const FILETIME& written) {
    FILETIME nowTime;
    GetSystemTimeAsFileTime(&nowTime);
    ULARGE_INTEGER now, then;
    now.LowPart = nowTime.dwLowDateTime;
    now.HighPart = nowTime.dwHighDateTime;
    then.LowPart = written.dwLowDateTime;
    then.HighPart = written.dwHighDateTime;
    constexpr ULONGLONG kMinute = 60ULL * 10000000ULL; // in steps of 100 nanoseconds
    return now.QuadPart > then.QuadPart && now.QuadPart - then.QuadPart > kMinute;
}

// Removes the folder when a killed run of the user's left it: a folder (not a
// link or a junction) of the user's, with a lock file that nobody holds open,
// or empty and without one for long. The lock file stays open for nobody else
// while the folder is removed.
void RemoveIfLeftOver(const std::filesystem::path& folder) {
    HANDLE dir = CreateFileW(folder.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (dir == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION info;
    const bool folderOfTheUser = GetFileInformationByHandle(dir, &info) &&
                                 (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                                 !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && OwnedByThisUser(dir);
    CloseHandle(dir);
    if (!folderOfTheUser) return;
    HANDLE lock = OpenLock(folder, false);
    if (lock == INVALID_HANDLE_VALUE) {
        // Held by a live run, or not a folder of this program; or a run was
        // killed between making the folder and its lock file, or between
        // removing the lock file and the folder, and left it empty: untouched
        // for longer than a run takes between those steps, it goes (a folder
        // with anything in it is never removed this way).
        if (GetLastError() == ERROR_FILE_NOT_FOUND && UntouchedForLong(info.ftLastWriteTime))
            RemoveDirectoryW(folder.c_str());
        return;
    }
    if (!GetFileInformationByHandle(lock, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        CloseHandle(lock);
        return;
    }
    RemoveContents(folder, kRemovalDepth, kLockWide);
    RemoveEmptiedFolder(folder, lock);
}

void RemoveLeftOvers(const std::filesystem::path& parent, std::string_view prefix, const std::wstring& own) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((parent / L"*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    std::vector<std::wstring> names;
    do {
        const std::wstring name(found.cFileName);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && name != own && IsFolderName(PathToUtf8(name), prefix))
            names.push_back(name);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    for (const std::wstring& name : names) RemoveIfLeftOver(parent / name);
}

} // namespace

PrivateFolder::PrivateFolder(std::string_view prefix) {
    const std::filesystem::path parent = Parent();
    if (parent.empty()) throw EFileError("Cannot make a private folder: the temporary folder does not exist.");
    for (int attempt = 0; attempt < 100 && fPath.empty(); ++attempt) {
        const std::filesystem::path candidate = parent / RandomName(prefix);
        // Fails when anything of that name exists: the folder is always new.
        // Until its lock file is there, no other run takes it for a leftover;
        // the lock file is held from the moment it exists.
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            HANDLE lock = OpenLock(candidate, true);
            if (lock == INVALID_HANDLE_VALUE) {
                const DWORD err = GetLastError();
                RemoveDirectoryW(candidate.c_str());
                SetLastError(err);
                Fail("Cannot make the lock file in", candidate);
            }
            fLock = lock;
            fPath = candidate;
        } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
            Fail("Cannot make a private folder in", parent);
        }
    }
    if (fPath.empty()) Fail("Cannot make a private folder in", parent);
    RemoveLeftOvers(parent, prefix, fPath.filename().wstring());
}

void PrivateFolder::RemoveLeftovers(std::string_view prefix) {
    const std::filesystem::path parent = Parent();
    if (!parent.empty()) RemoveLeftOvers(parent, prefix, {});
}

PrivateFolder::~PrivateFolder() {
    // Emptied while the lock file is held: no other run works on it meanwhile.
    RemoveContents(fPath, kRemovalDepth, kLockWide);
    if (fLock) RemoveEmptiedFolder(fPath, static_cast<HANDLE>(fLock));
}

void WriteNewFile(const std::filesystem::path& folder, const std::string& name, std::string_view data) {
    const std::filesystem::path target = folder / name;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path temp = folder / RandomName("." + name + ".");
        HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            Fail("Cannot write", target);
        }
        const char* p = data.data();
        size_t left = data.size();
        bool ok = true;
        while (ok && left > 0) {
            DWORD wrote = 0;
            const DWORD chunk = static_cast<DWORD>(left < (1u << 30) ? left : (1u << 30));
            ok = WriteFile(h, p, chunk, &wrote, nullptr) != 0;
            p += wrote;
            left -= wrote;
        }
        ok = CloseHandle(h) && ok;
        if (!ok || !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            const DWORD err = GetLastError();
            DeleteFileW(temp.c_str());
            SetLastError(err);
            Fail("Cannot write", target);
        }
        return;
    }
    Fail("Cannot write", target);
}

#endif

} // namespace platform
