#include "platform/readonlyfile.h"

#include "platform/safefile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace platform {

#ifndef _WIN32

bool ReadOnlyFile::Open(const std::filesystem::path& path, std::string& error)
{
    Close();
    int err = 0;
    fFd = OpenRegularFileForReading(path, err);
    if (fFd < 0) error = err != 0 ? std::strerror(err) : "Not a regular file";
    return fFd >= 0;
}

bool ReadOnlyFile::IsOpen() const { return fFd >= 0; }

void ReadOnlyFile::Close()
{
    if (fFd >= 0) ::close(fFd);
    fFd = -1;
}

size_t ReadOnlyFile::Read(void* buffer, size_t count)
{
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fFd, out + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

size_t ReadOnlyFile::ReadTwo(void* buffer, size_t count, void* ahead, size_t aheadCount)
{
    iovec parts[2] = {{buffer, count}, {ahead, aheadCount}};
    ssize_t n;
    do
        n = ::readv(fFd, parts, 2);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    size_t done = static_cast<size_t>(n);
    // A short read that did not fill the first part: the rest of it comes on its own.
    if (done < count) done += Read(static_cast<uint8_t*>(buffer) + done, count - done);
    return done;
}

bool ReadOnlyFile::Seek(uint64_t position)
{
    return ::lseek(fFd, static_cast<off_t>(position), SEEK_SET) >= 0;
}

int64_t ReadOnlyFile::Size() const
{
    struct stat st {};
    return ::fstat(fFd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

#else // _WIN32

bool ReadOnlyFile::Open(const std::filesystem::path& path, std::string& error)
{
    Close();
    unsigned long err = 0;
    HANDLE h = OpenRegularFileForReading(path, err);
    if (!h) {
        error = std::system_category().message(static_cast<int>(err));
        return false;
    }
    fHandle = h;
    return true;
}

bool ReadOnlyFile::IsOpen() const { return fHandle != nullptr; }

void ReadOnlyFile::Close()
{
    if (fHandle) CloseHandle(static_cast<HANDLE>(fHandle));
    fHandle = nullptr;
}

size_t ReadOnlyFile::Read(void* buffer, size_t count)
{
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        // ReadFile takes a 32-bit count.
        const DWORD want = static_cast<DWORD>(std::min<size_t>(count - done, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(static_cast<HANDLE>(fHandle), out + done, want, &got, nullptr) || got == 0) break;
        done += got;
    }
    return done;
}

size_t ReadOnlyFile::ReadTwo(void* buffer, size_t count, void* ahead, size_t aheadCount)
{
    // Windows' scatter read works on whole pages of an unbuffered file only: two reads.
    const size_t done = Read(buffer, count);
    if (done < count || aheadCount == 0) return done;
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(aheadCount, 1u << 30));
    if (!::ReadFile(static_cast<HANDLE>(fHandle), ahead, want, &got, nullptr)) got = 0;
    return done + got;
}

bool ReadOnlyFile::Seek(uint64_t position)
{
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(position);
    return SetFilePointerEx(static_cast<HANDLE>(fHandle), to, nullptr, FILE_BEGIN) != 0;
}

int64_t ReadOnlyFile::Size() const
{
    LARGE_INTEGER size;
    return GetFileSizeEx(static_cast<HANDLE>(fHandle), &size) ? static_cast<int64_t>(size.QuadPart) : 0;
}

#endif

} // namespace platform
