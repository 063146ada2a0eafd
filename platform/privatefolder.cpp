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

#include <random>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

#ifndef _WIN32

namespace {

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

PrivateFolder::PrivateFolder(std::string_view prefix) {
    const std::filesystem::path parent = Parent();
    if (parent.empty())
        throw EFileError("Cannot make a private folder: neither the runtime folder nor the temporary "
                         "folder is the user's own or closed to renames by others.");
    std::string name = (parent / std::string(prefix)).string() + "XXXXXX";
    // mkdtemp makes the folder itself, with mode 0700; an existing entry of
    // that name is never taken over.
    if (!::mkdtemp(name.data())) Fail("Cannot make a private folder in", parent, errno);
    fPath = name;
}

PrivateFolder::~PrivateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(fPath, ignored);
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

PrivateFolder::PrivateFolder(std::string_view prefix) {
    const std::filesystem::path parent = Parent();
    if (parent.empty()) throw EFileError("Cannot make a private folder: the temporary folder does not exist.");
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate = parent / RandomName(prefix);
        // Fails when anything of that name exists: the folder is always new.
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            fPath = candidate;
            return;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) Fail("Cannot make a private folder in", parent);
    }
    Fail("Cannot make a private folder in", parent);
}

PrivateFolder::~PrivateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(fPath, ignored);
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
