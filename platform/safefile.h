#pragma once
// Reading a file whole, updating it, and replacing it safely. Only regular files
// are read or replaced: a named pipe, a device or a folder is refused before
// anything could block on it. The new content goes to a new file in the same
// folder, is flushed to the disk and then put in the original's place by an
// exchange of the two names (a rename where the file system has none), keeping
// exactly its permissions, owner, access list, extended attributes and flags.
// On Linux that new file has no name until it is complete (O_TMPFILE), so a
// process killed while writing it leaves nothing behind, and the original's name
// may be as long as the file system allows. A failure at any point leaves the
// original untouched.
#include "platform/filetimes.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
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

// Another program (or another run of this one) is updating the file and did not
// finish within the time an update waits.
class EFileBusy : public EFileError {
public:
    using EFileError::EFileError;
};

// The file belongs to another user, and this one cannot give a new file that
// owner and group: replacing it would hand the photo to the writer.
class EForeignOwner : public EFileError {
public:
    using EFileError::EFileError;
};

// The file has more than one name (hard links). Replacing it would give the
// other names the old content, so it is not replaced.
class EFileHardLinked : public EFileError {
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
    // The last change of the file's content or attributes (st_ctim; ChangeTime on
    // Windows). A program that writes the file and sets its modification time
    // back cannot set this one back.
    int64_t ctimeNs = 0;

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

// How long an update waits for another writer of the same file before it gives up.
constexpr std::chrono::milliseconds kUpdateLockWait{5000};

// A regular file opened for an update, and held against other writers until
// the object goes: an exclusive lock on the file itself (flock; on Windows a
// byte-range lock beyond any file's end, so that other programs can still read
// every byte). A symbolic link is followed; the file behind it is the one
// updated. Throws ENotRegularFile, EFileHardLinked (more than one name),
// EFileBusy (another writer held it for longer than wait) or EFileError.
class FileForUpdate {
public:
    explicit FileForUpdate(const std::filesystem::path& path, std::chrono::milliseconds wait = kUpdateLockWait);
    ~FileForUpdate();
    FileForUpdate(const FileForUpdate&) = delete;
    FileForUpdate& operator=(const FileForUpdate&) = delete;

    // The name given, and the real file behind any links.
    const std::filesystem::path& Path() const { return fPath; }
    const std::filesystem::path& ResolvedName() const { return fResolved; }
    // What the file was when it was opened and locked.
    const FileIdentity& Identity() const { return fIdentity; }
    // Reads up to count bytes at offset; fewer only at the end of the file.
    // Throws EFileError.
    size_t ReadAt(uint64_t offset, void* buffer, size_t count) const;

private:
    friend class FileReplacement;
    void Close();

    std::filesystem::path fPath;
    std::filesystem::path fResolved;
    FileIdentity fIdentity;
#ifdef _WIN32
    void* fHandle = nullptr;
#else
    int fFd = -1;
#endif
};

// What a committed replacement left: the file now in the original's place, and
// a warning when the new file went in but a last step (flushing the folder) failed.
struct CommitResult {
    FileIdentity identity;
    std::string warning;
};

namespace internal {
struct ReplacementOptions; // platform/safefile_internal.h
}

// The new content of a file being updated. It goes into a new file in the same
// folder, which has no name (Linux, where the file system allows it) or a name
// of the program's own, locked while it lives. Before the first one is made in a
// folder, leftovers of killed runs of the program (by that name pattern only,
// and only those no live process holds) are removed there. Commit puts it in
// the original's place; an object destroyed without Commit leaves nothing.
class FileReplacement {
public:
    // Throws EForeignOwner (on Linux) when the new file could not have the
    // original's owner and group, EFileError when the original is read-only
    // (also immutable or append-only), its folder is append-only, or the new
    // file cannot be made: all before anything is written.
    explicit FileReplacement(FileForUpdate& original);
    FileReplacement(FileForUpdate& original, const internal::ReplacementOptions& options);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Appends to the new file. Throws EFileError.
    void Write(const void* data, size_t count);
    // Reads back what was written, as the disk holds it. Throws EFileError.
    size_t ReadAt(uint64_t offset, void* buffer, size_t count) const;
    uint64_t Size() const { return fSize; }

    // Gives the new file what the original has besides its content (mode,
    // access list, extended attributes; on Windows its explicit access list,
    // attributes and alternate streams), and times when given; flushes it to
    // the disk; and, while the original is still the file opened (same file,
    // one name, size, modification and change time), puts it in the
    // original's place and flushes the folder. On Linux the two names are
    // exchanged, and what came out must still be the file opened, else it is
    // put back: another program's change in that last moment is never lost.
    // EFileChanged when the original changed, EFileHardLinked when it gained a
    // name, EFileError naming the step that failed otherwise (a file that
    // cannot be looked at too); the original is then as it was, or as the
    // other program left it. A folder that cannot be flushed is a warning.
    CommitResult Commit(const FileTimes* times = nullptr);

private:
    struct Impl;
    FileForUpdate& fOriginal;
    Impl* fImpl;
    uint64_t fSize = 0;
};

} // namespace platform
