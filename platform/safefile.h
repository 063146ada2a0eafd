#pragma once
// Reading a file whole and replacing it safely: the new content goes to a
// temporary file in the same folder, is flushed to the disk and then renamed over
// the original, which keeps its permissions. A failure at any point leaves the
// original untouched and removes the temporary file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace platform {

// A file that cannot be opened, read, created or written. The message names the
// file and says why.
class EFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a file was when it was read: a replacement is refused when the file has
// since gone, been replaced or changed, so that nobody else's write is lost.
struct FileIdentity {
    bool valid = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file as it is now; not valid when it does not exist.
FileIdentity IdentifyFile(const std::filesystem::path& path);

// Reads the whole file; identity (when given) receives what the file was when read.
// Throws EFileError.
std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path, FileIdentity* identity = nullptr);

// Replaces the content of an existing file by size bytes of data. A symbolic link
// is followed: its target is replaced. The file must be writable: a file without
// any write permission bit is read-only here even for the superuser. With expected
// given, the file must still be what it was when it was read. Throws EFileError;
// the original is then unchanged.
void ReplaceFileContents(const std::filesystem::path& path, const void* data, size_t size,
                         const FileIdentity* expected = nullptr);

} // namespace platform
