#pragma once
// A file opened for reading through the system's own calls, without the C
// library's buffer: the JPEG header reader fills its buffers from it directly.
// Only regular files open; a folder, a device or a pipe is refused, so that a
// read never blocks on something that is not a photo.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace platform {

class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    ~ReadOnlyFile() { Close(); }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Opens path (a wide name on Windows); on failure returns false and error
    // says why in the system's words.
    bool Open(const std::filesystem::path& path, std::string& error);
    bool IsOpen() const;
    void Close();

    // Reads until count bytes, the end of the file or an error; returns how many.
    size_t Read(void* buffer, size_t count);
    // Reads up to count bytes into buffer and then up to aheadCount more into
    // ahead, in one system call where the system has one (readv); returns the
    // total. Fewer than count only at the end of the file or on an error.
    size_t ReadTwo(void* buffer, size_t count, void* ahead, size_t aheadCount);
    bool Seek(uint64_t position);
    // The file's size, 0 when the system cannot tell.
    int64_t Size() const;

private:
#ifdef _WIN32
    void* fHandle = nullptr; // a HANDLE; nullptr when closed
#else
    int fFd = -1;
#endif
};

} // namespace platform
