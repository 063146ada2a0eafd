#include "metadata/stream.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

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
    const char* m = mode == OpenRead ? "rb" : mode == OpenReadWrite ? "r+b" : "w+b";
    fFile = std::fopen(path.c_str(), m);
    if (!fFile) throw EStreamError("Cannot open file \"" + path.string() + "\": " + std::strerror(errno));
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

int64_t TFileStream::Position() const
{
    return static_cast<int64_t>(ftello(fFile));
}

void TFileStream::SetPosition(int64_t pos)
{
    fseeko(fFile, static_cast<off_t>(pos < 0 ? 0 : pos), SEEK_SET);
}

int64_t TFileStream::Size() const
{
    const off_t here = ftello(fFile);
    fseeko(fFile, 0, SEEK_END);
    const off_t end = ftello(fFile);
    fseeko(fFile, here, SEEK_SET);
    return static_cast<int64_t>(end);
}

bool TFileStream::Flush()
{
    return std::fflush(fFile) == 0 && fsync(fileno(fFile)) == 0;
}
