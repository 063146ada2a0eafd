#pragma once
// Pieces of the file replacement shared within platform/, and the choices its
// tests need to reach each of its roads (FileReplacement's options). The
// program itself uses platform/safefile.h.
#include "platform/safefile.h"

#include <functional>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform::internal {

// How the new file is created.
enum class NewFileKind {
    Unnamed, // without a name (O_TMPFILE) where the file system allows it, else as Named
    Named,   // under a short temporary name from the start
};

struct ReplacementOptions {
    NewFileKind kind = NewFileKind::Unnamed;
    // When given, runs once the new file is written and flushed, just before the
    // original is looked at for the last time and the new file takes its place.
    std::function<void()> beforeLastLook;
    // When given, runs after that last look, just before the new file takes the
    // original's place: what another program does then, the swap itself finds.
    // (Linux only.)
    std::function<void()> beforeSwap = nullptr;
    // False: the rename that file systems without an exchange of two names get,
    // where a change in that last moment goes unseen. (Linux only.)
    bool exchange = true;
};

// The name a replacement carries while it is not in place (".vellimap-" and
// eight letters or digits): what RemoveOwnLeftovers removes, and nothing else.
bool IsTemporaryName(const std::string& name);

// Removes the replacements that killed runs left in folder: files of the
// temporary name pattern that no live process holds locked.
void RemoveOwnLeftovers(const std::filesystem::path& folder);

#ifndef _WIN32
// A file descriptor closed with the object, unless released.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Release() {
        const int f = fd;
        fd = -1;
        return f;
    }
    int fd;
};

// Whether two stat results are the same file.
inline bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Writes all n bytes to fd, going on after interrupted or partial writes. False
// with errno set when a write fails.
bool WriteAll(int fd, const void* data, size_t n);

// Gives the new file `to` the original's owner and group. Throws EForeignOwner
// when this process may not (neither the superuser nor the owner and a member
// of the group), EFileError naming path when it fails otherwise.
void KeepOwner(int to, const struct stat& st, const std::filesystem::path& path);

// Gives the new file `to` the original `from`'s flags that its owner may set
// (FS_IOC_SETFLAGS: no backups, no access times and the like), in place of
// those it took from its folder. Nothing where the file system has none.
// Throws EFileError naming path.
void KeepFileFlags(int from, int to, const std::filesystem::path& path);

// Throws EFileError when the file open at from cannot be replaced whatever is
// done: it is immutable or append-only, or its folder (open at folder; -1 when
// it could not be opened) is append-only.
void RefuseUnreplaceable(int from, int folder, const std::filesystem::path& path);

// Gives the new file `to` what the original `from` (as st describes it) has
// besides its content, owner and flags: mode bits, access list exactly as the
// original's (none when it had none, whatever the folder's default list gave
// the new file) and the other extended attributes it may copy. Throws
// EFileError naming path and what could not be kept.
void KeepFileAttributes(int from, const struct stat& st, int to, const std::filesystem::path& path);
#else
// The same for Windows: the original's explicit access list and its alternate
// data streams go to the new file. Throws EFileError naming path.
void KeepFileAttributes(void* from, const std::filesystem::path& fromName, void* to,
                        const std::filesystem::path& toName, const std::filesystem::path& path);
#endif

} // namespace platform::internal
