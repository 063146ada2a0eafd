#include "metadata/stream.h"

#include "platform/codepage.h"
#include "platform/safefile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <system_error>

#include <io.h>
#else
#include <unistd.h>
#endif

int64_t TStream::CopyFrom(TStream& source, int64_t count)
{
    if (count < 0) count = source.Remaining();
    uint8_t buf[65536];
    int64_t done = 0;
    while (done < count) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(count - done, sizeof buf));
        const size_t got = source.Read(buf, want);
        if (got == 0) break;
        WriteExact(buf, got);
        done += static_cast<int64_t>(got);
    }
    return done;
}

size_t TMemoryStream::Read(void* buffer, size_t count)
{
    if (fPos >= fData.size()) return 0;
    const size_t n = std::min(count, fData.size() - fPos);
    if (n) std::memcpy(buffer, fData.data() + fPos, n);
    fPos += n;
    return n;
}

size_t TMemoryStream::Write(const void* buffer, size_t count)
{
    if (count == 0) return 0;
    if (fPos + count > fData.size()) fData.resize(fPos + count);
    std::memcpy(fData.data() + fPos, buffer, count);
    fPos += count;
    return count;
}

TJoinedStream::TJoinedStream(TStream& base, std::vector<Piece> pieces)
    : fBase(base), fPieces(std::move(pieces)) {
    fStarts.reserve(fPieces.size());
    for (const Piece& p : fPieces) {
        fStarts.push_back(fSize);
        fSize += std::max<int64_t>(p.length, 0);
    }
}

size_t TJoinedStream::Read(void* buffer, size_t count) {
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    // The piece that holds the position: the last that starts at or before it.
    auto at = std::upper_bound(fStarts.begin(), fStarts.end(), fPos);
    size_t i = at == fStarts.begin() ? 0 : static_cast<size_t>(at - fStarts.begin()) - 1;
    while (done < count && fPos < fSize && i < fPieces.size()) {
        const int64_t within = fPos - fStarts[i];
        const int64_t left = fPieces[i].length - within;
        if (left <= 0) {
            ++i;
            continue;
        }
        const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(count - done)));
        fBase.SetPosition(fPieces[i].offset + within);
        const size_t got = fBase.Read(out + done, want);
        done += got;
        fPos += static_cast<int64_t>(got);
        if (got < want) break; // the base ended early: its owner tells a read error apart
    }
    return done;
}

size_t TBufferStream::Read(void* buffer, size_t count)
{
    if (fPos >= fSize) return 0;
    const size_t n = std::min(count, fSize - fPos);
    if (n) std::memcpy(buffer, fData + fPos, n);
    fPos += n;
    return n;
}

TFileStream::TFileStream(const std::filesystem::path& path, Mode mode)
{
#ifdef _WIN32
    if (mode == OpenRead) {
        // Only a regular file: a pipe or a device must not block the reader.
        unsigned long err = 0;
        void* h = platform::OpenRegularFileForReading(path, err);
        const int fd = h ? ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY) : -1;
        if (h && fd < 0) CloseHandle(h);
        fFile = fd >= 0 ? ::_fdopen(fd, "rb") : nullptr;
        if (!fFile) {
            if (fd >= 0) ::_close(fd);
            throw EStreamError("Cannot open file \"" + platform::PathToUtf8(path) + "\": " +
                               std::system_category().message(static_cast<int>(err ? err : ERROR_INVALID_FUNCTION)));
        }
        return;
    }
    // The wide name: a name outside the ANSI code page opens as well as any other.
    fFile = ::_wfopen(path.c_str(), mode == OpenReadWrite ? L"r+b" : L"w+b");
#else
    if (mode == OpenRead) {
        // Only a regular file: a named pipe or a device must not block the reader.
        int err = 0;
        const int fd = platform::OpenRegularFileForReading(path, err);
        fFile = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
        if (!fFile) {
            if (fd >= 0) {
                err = errno;
                ::close(fd);
            }
            throw EStreamError("Cannot open file \"" + platform::PathToUtf8(path) +
                               "\": " + (err != 0 ? std::strerror(err) : "Not a regular file"));
        }
        return;
    }
    const char* m = mode == OpenReadWrite ? "r+b" : "w+b";
    fFile = std::fopen(path.c_str(), m);
#endif
    if (!fFile)
        throw EStreamError("Cannot open file \"" + platform::PathToUtf8(path) + "\": " + std::strerror(errno));
}

TFileStream::~TFileStream()
{
    if (fFile) std::fclose(fFile);
}

size_t TFileStream::Read(void* buffer, size_t count)
{
    return std::fread(buffer, 1, count, fFile);
}

size_t TFileStream::Write(const void* buffer, size_t count)
{
    return std::fwrite(buffer, 1, count, fFile);
}

namespace {

int64_t Tell(FILE* f)
{
#ifdef _WIN32
    return ::_ftelli64(f);
#else
    return static_cast<int64_t>(::ftello(f));
#endif
}

void Seek(FILE* f, int64_t pos, int whence)
{
#ifdef _WIN32
    ::_fseeki64(f, pos, whence);
#else
    ::fseeko(f, static_cast<off_t>(pos), whence);
#endif
}

} // namespace

int64_t TFileStream::Position() const
{
    return Tell(fFile);
}

void TFileStream::SetPosition(int64_t pos)
{
    Seek(fFile, pos < 0 ? 0 : pos, SEEK_SET);
}

int64_t TFileStream::Size() const
{
    const int64_t here = Tell(fFile);
    Seek(fFile, 0, SEEK_END);
    const int64_t end = Tell(fFile);
    Seek(fFile, here, SEEK_SET);
    return end;
}

bool TFileStream::Flush()
{
    if (std::fflush(fFile) != 0) return false;
#ifdef _WIN32
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(fFile)));
    return h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
#else
    return fsync(fileno(fFile)) == 0;
#endif
}
