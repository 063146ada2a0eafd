#pragma once
// A file's creation, last-write and last-access times, read before a photo is
// rewritten and put back afterwards, so that rewriting its metadata does not make
// it look new.
//
// Times are nanoseconds since 1970-01-01 UTC. Linux keeps access and write times to
// the nanosecond and can set both; it records a creation (birth) time on most file
// systems but offers no way to set it, so a restored creation time is only written
// where the system allows it (Windows, to its 100-nanosecond resolution).
#include <cstdint>
#include <filesystem>

#ifndef _WIN32
#include <time.h>
#endif
#include <stdexcept>
#include <string>

namespace platform {

// Raised for a blank path, a path that names no existing file, or a failed system call.
class FileTimeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FileTime {
    int64_t nanoseconds = 0; // since 1970-01-01 00:00:00 UTC
    friend bool operator==(const FileTime&, const FileTime&) = default;
};

struct FileTimes {
    FileTime creation;
    FileTime lastWrite;
    FileTime lastAccess;
    bool hasCreation = false; // False where the file system does not record it
};

// True where SetFileCreationTime changes the file (Windows); False on Linux.
bool CanSetCreationTime();

FileTimes GetFileTimes(const std::filesystem::path& path);

// Each sets one time and leaves the other two as they are. SetFileCreationTime
// returns False, changing nothing, where the system cannot set a creation time.
bool SetFileCreationTime(const std::filesystem::path& path, FileTime time);
void SetFileLastWriteTime(const std::filesystem::path& path, FileTime time);
void SetFileLastAccessTime(const std::filesystem::path& path, FileTime time);

// Puts back times read by GetFileTimes: creation, then last write, then last access.
void RestoreFileTimes(const std::filesystem::path& path, const FileTimes& times);

#ifndef _WIN32
// The time as the system's calls take it (a time before 1970 too).
struct timespec ToTimespec(FileTime t);
#endif

} // namespace platform
