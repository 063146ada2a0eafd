#include "platform/safefile.h"

#include "platform/codepage.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

namespace {

std::string Quoted(const std::filesystem::path& path) {
    return "\"" + PathToUtf8(path) + "\"";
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

// Closes the descriptor and removes the temporary file unless the replacement
// went through.
class TempFile {
public:
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!name.empty()) ::unlink(name.c_str());
    }
    int fd = -1;
    std::string name;
};

bool WriteAll(int fd, const uint8_t* p, size_t n) {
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

void SyncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

FileIdentity IdentifyFile(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {};
    return FromStat(st);
}

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path, FileIdentity* identity) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail("Cannot open file", path, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        Fail("Cannot open file", path, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        Fail("Cannot open file", path, EISDIR);
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(st.st_size));
    uint8_t buf[65536];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            Fail("Cannot read file", path, err);
        }
        if (r == 0) break;
        bytes.insert(bytes.end(), buf, buf + r);
    }
    ::close(fd);
    if (identity) *identity = FromStat(st);
    return bytes;
}

void ReplaceFileContents(const std::filesystem::path& path, const void* data, size_t size,
                         const FileIdentity* expected) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(path, ec);
    if (ec) Fail("Cannot open file", path, ec.value());
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) Fail("Cannot open file", path, errno);
    if (!S_ISREG(st.st_mode)) Fail("Cannot create file", path, EINVAL);
    if (expected && expected->valid && !(FromStat(st) == *expected))
        throw EFileError("The file " + Quoted(path) + " was changed or removed while it was being updated.");
    if ((st.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0)
        Fail("Cannot create file", path, (st.st_mode & 0222) == 0 ? EACCES : errno);

    TempFile temp;
    temp.name = (target.parent_path() / ("." + target.filename().string() + ".vellimap-XXXXXX")).string();
    temp.fd = ::mkostemp(temp.name.data(), O_CLOEXEC);
    if (temp.fd < 0) {
        const int err = errno;
        temp.name.clear();
        Fail("Cannot create file", path, err);
    }
    if (!WriteAll(temp.fd, static_cast<const uint8_t*>(data), size)) Fail("Cannot write file", path, errno);
    if (::fchmod(temp.fd, st.st_mode & 07777) != 0) Fail("Cannot write file", path, errno);
    // Keeping the owner needs privileges; keeping the group often works without.
    if (::fchown(temp.fd, st.st_uid, st.st_gid) != 0 &&
        ::fchown(temp.fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
        // The file then belongs to whoever runs the program, as any new file does.
    }
    if (::fsync(temp.fd) != 0) Fail("Cannot write file", path, errno);
    const int fd = temp.fd;
    temp.fd = -1;
    if (::close(fd) != 0) Fail("Cannot write file", path, errno);

    // Look once more just before the rename, so that the window in which a
    // concurrent change could be lost stays as short as it can be.
    if (expected && expected->valid && !(IdentifyFile(target) == *expected))
        throw EFileError("The file " + Quoted(path) + " was changed or removed while it was being updated.");
    if (::rename(temp.name.c_str(), target.c_str()) != 0) Fail("Cannot write file", path, errno);
    temp.name.clear();
    SyncFolder(target.parent_path());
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

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path, FileIdentity* identity) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) Fail("Cannot open file", path);
    // Regular files only: not a console, a port or a pipe ("NUL", "\\.\pipe\...").
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        SetLastError(ERROR_INVALID_FUNCTION);
        Fail("Cannot open file", path);
    }
    const FileIdentity id = FromHandle(h);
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
    if (ec) throw EFileError("Cannot open file " + Quoted(path) + ". " + ec.message());
    WIN32_FILE_ATTRIBUTE_DATA before;
    if (!GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &before)) Fail("Cannot open file", path);
    const DWORD attrs = before.dwFileAttributes;
    if (attrs & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
        throw EFileError("Cannot create file " + Quoted(path) + ". Access is denied.");
    if (expected && expected->valid && !(IdentifyFile(target) == *expected))
        throw EFileError("The file " + Quoted(path) + " was changed or removed while it was being updated.");

    std::filesystem::path temp = target;
    temp += L".vellimap-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
    HANDLE h =
        CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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
        throw EFileError("The file " + Quoted(path) + " was changed or removed while it was being updated.");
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
