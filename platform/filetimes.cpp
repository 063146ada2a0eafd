#include "platform/filetimes.h"

#include "platform/codepage.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace platform {
namespace {

void CheckPath(const std::filesystem::path& path)
{
    if (path.empty()) throw FileTimeError("File name is blank");
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw FileTimeError("File not found: " + PathToUtf8(path));
}

#ifdef _WIN32

// FILETIME counts 100-nanosecond steps from 1601-01-01 UTC.
constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;

FileTime FromFiletime(const FILETIME& ft)
{
    const int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return FileTime{(ticks - kUnixEpochIn100ns) * 100};
}

FILETIME ToFiletime(FileTime t)
{
    // Round toward minus infinity so that a time before 1970 stays below it.
    int64_t ticks = t.nanoseconds / 100;
    if (t.nanoseconds % 100 < 0) --ticks;
    ticks += kUnixEpochIn100ns;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
    return ft;
}

std::string LastErrorText(const std::string& what, const std::filesystem::path& path)
{
    return what + " " + PathToUtf8(path) + ": " + std::system_category().message(static_cast<int>(GetLastError()));
}

// which: 0 creation, 1 last access, 2 last write.
void SetOne(const std::filesystem::path& path, FileTime time, int which)
{
    CheckPath(path);
    HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw FileTimeError(LastErrorText("Cannot open", path));
    const FILETIME ft = ToFiletime(time);
    const BOOL ok = SetFileTime(h, which == 0 ? &ft : nullptr, which == 1 ? &ft : nullptr, which == 2 ? &ft : nullptr);
    const std::string error = ok ? std::string() : LastErrorText("Cannot set the times of", path);
    CloseHandle(h);
    if (!ok) throw FileTimeError(error);
}

#else

FileTime FromTimespec(const struct timespec& ts)
{
    return FileTime{static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec};
}

std::string ErrnoText(const std::string& what, const std::filesystem::path& path, int err)
{
    return what + " " + PathToUtf8(path) + ": " + std::strerror(err);
}

// index 0 access, 1 write: the order utimensat expects.
void SetOne(const std::filesystem::path& path, FileTime time, int index)
{
    CheckPath(path);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = 0;
    times[0].tv_nsec = times[1].tv_nsec = UTIME_OMIT;
    times[index] = ToTimespec(time);
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw FileTimeError(ErrnoText("Cannot set the times of", path, errno));
}

#endif

} // namespace

#ifndef _WIN32
struct timespec ToTimespec(FileTime t)
{
    int64_t sec = t.nanoseconds / 1000000000LL;
    int64_t nsec = t.nanoseconds % 1000000000LL;
    if (nsec < 0) {
        nsec += 1000000000LL;
        --sec;
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(nsec);
    return ts;
}
#endif

#ifdef _WIN32

bool CanSetCreationTime() { return true; }

FileTimes GetFileTimes(const std::filesystem::path& path)
{
    CheckPath(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        throw FileTimeError(LastErrorText("Cannot read the times of", path));
    FileTimes t;
    t.creation = FromFiletime(data.ftCreationTime);
    t.lastAccess = FromFiletime(data.ftLastAccessTime);
    t.lastWrite = FromFiletime(data.ftLastWriteTime);
    t.hasCreation = true;
    return t;
}

bool SetFileCreationTime(const std::filesystem::path& path, FileTime time)
{
    SetOne(path, time, 0);
    return true;
}

void SetFileLastAccessTime(const std::filesystem::path& path, FileTime time) { SetOne(path, time, 1); }

void SetFileLastWriteTime(const std::filesystem::path& path, FileTime time) { SetOne(path, time, 2); }

#else

bool CanSetCreationTime() { return false; }

FileTimes GetFileTimes(const std::filesystem::path& path)
{
    CheckPath(path);
    FileTimes t;
    struct statx sx;
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_ATIME | STATX_MTIME | STATX_BTIME, &sx) == 0) {
        t.lastAccess = FileTime{static_cast<int64_t>(sx.stx_atime.tv_sec) * 1000000000LL + sx.stx_atime.tv_nsec};
        t.lastWrite = FileTime{static_cast<int64_t>(sx.stx_mtime.tv_sec) * 1000000000LL + sx.stx_mtime.tv_nsec};
        if (sx.stx_mask & STATX_BTIME) {
            t.creation = FileTime{static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000000000LL + sx.stx_btime.tv_nsec};
            t.hasCreation = true;
        }
        return t;
    }
    // Kernels or file systems without statx: access and write times only.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw FileTimeError(ErrnoText("Cannot read the times of", path, errno));
    t.lastAccess = FromTimespec(st.st_atim);
    t.lastWrite = FromTimespec(st.st_mtim);
    return t;
}

bool SetFileCreationTime(const std::filesystem::path& path, FileTime)
{
    CheckPath(path);
    return false; // Linux offers no call that sets a file's birth time.
}

void SetFileLastAccessTime(const std::filesystem::path& path, FileTime time) { SetOne(path, time, 0); }

void SetFileLastWriteTime(const std::filesystem::path& path, FileTime time) { SetOne(path, time, 1); }

#endif

void RestoreFileTimes(const std::filesystem::path& path, const FileTimes& times)
{
    if (times.hasCreation) SetFileCreationTime(path, times.creation);
    SetFileLastWriteTime(path, times.lastWrite);
    SetFileLastAccessTime(path, times.lastAccess);
}

} // namespace platform
