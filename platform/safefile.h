#pragma once
// Reading a file whole and replacing it safely. Only regular files are read or
// replaced: a named pipe, a device or a folder is refused before anything could
// block on it. The new content goes to a new file in the same folder, is flushed
// to the disk and then put in the original's place by a rename, keeping its
// permissions. On Linux that new file has no name until it is complete (O_TMPFILE),
// so a process killed while writing it leaves nothing behind, and the original's
// name may be as long as the file system allows. A failure at any point leaves the
// original untouched.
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

// The path names something other than a regular file: a folder, a named pipe, a
// device or a socket.
class ENotRegularFile : public EFileError {
public:
    using EFileError::EFileError;
};

// The file is no longer the one that was read: another program changed, replaced
// or removed it meanwhile.
class EFileChanged : public EFileError {
public:
    using EFileError::EFileError;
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

#ifndef _WIN32
// Opens an existing regular file read-only (close-on-exec) and returns its
// descriptor. The path is looked at before it is opened and the open itself
// cannot block, so a named pipe or a device is refused at once and never opened.
// On failure returns -1 with error set to errno's value, or to 0 when the path
// names something other than a regular file. identity (when given) receives what
// the opened file is.
int OpenRegularFileForReading(const std::filesystem::path& path, int& error, FileIdentity* identity = nullptr);
#else
// Opens an existing regular file (a file on a disk: not a folder, a console, a
// port or a pipe) for reading and returns its handle. Others stay free to read,
// write, rename or delete it, as on Linux; the identity tells a change. On
// failure returns null with error set to GetLastError()'s value
// (ERROR_INVALID_FUNCTION for what is not a file on a disk). identity (when
// given) receives what the opened file is.
void* OpenRegularFileForReading(const std::filesystem::path& path, unsigned long& error,
                                FileIdentity* identity = nullptr);
#endif

// Reads the whole of a regular file; identity (when given) receives what the file
// was when read. Throws ENotRegularFile or EFileError.
std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path, FileIdentity* identity = nullptr);

// Replaces the content of an existing file by size bytes of data. A symbolic link
// is followed: its target is replaced. The file must be writable: a file without
// any write permission bit is read-only here even for the superuser. With expected
// given, the file must still be what it was when it was read (same file, size and
// modification time), else EFileChanged. Throws EFileError; the original is then
// unchanged.
void ReplaceFileContents(const std::filesystem::path& path, const void* data, size_t size,
                         const FileIdentity* expected = nullptr);

} // namespace platform
