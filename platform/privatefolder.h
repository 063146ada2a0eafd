#pragma once
// A folder of the program's own for files that other programs load, such as
// the map page: only the current user can enter it, its name is new and random,
// and it goes away with the object. Files in it are written without ever
// opening what already stands under their name.
//
// What it holds may be the user's notes and places, so a run that was killed
// must not leave it behind for ever: while the object lives, a lock file in the
// folder is held, and making a folder removes the ones of the same prefix in
// the same place that the user's killed runs left (their lock file held by
// nobody; or, killed while the folder was made or removed, empty and without
// its lock file, untouched for a minute).
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

class PrivateFolder {
public:
    // Makes "<prefix>XXXXXX" (six random letters or digits) in the user's
    // runtime folder when that is the user's own and closed to others, else in
    // the temporary folder when others cannot rename what is in it. Throws
    // EFileError (platform/safefile.h) when neither will do. Then removes, in
    // the same folder, every folder of that prefix and six letters or digits
    // that is the user's own, holds the lock file and whose lock nobody holds,
    // with everything in it (a symbolic link goes, what it leads to stays);
    // and every such folder that holds nothing (but the lock file before it
    // is locked, locked by nobody) and has been untouched for a minute.
    // Nothing else is touched, and a failure there does not fail this one.
    explicit PrivateFolder(std::string_view prefix);
    // Removes the folder and everything in it, then lets its lock go. When
    // something cannot be removed (a file another program holds open, on
    // Windows), the rest goes and the lock file stays, for a later run to
    // remove the folder as a leftover.
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    const std::filesystem::path& path() const { return fPath; }

    // The folder it would be made in now; empty when none will do.
    static std::filesystem::path Parent();

    // Removes the folders of prefix that the user's killed runs left, as the
    // constructor does, without making one: for a program's start.
    static void RemoveLeftovers(std::string_view prefix);

    // The lock file's name in every such folder. Where the file system has no
    // locks, the lock file keeps the name it has before it is locked, which no
    // run can lock: no other run could tell the folder from a killed run's, so
    // it is left to its own object to remove.
    static constexpr const char* kLockName = ".vellimap-lock";

private:
    std::filesystem::path fPath;
#ifdef _WIN32
    void* fLock = nullptr; // the lock file, open for nobody else
#else
    int fLock = -1; // the lock file, locked (flock) while the object lives
#endif
};

// Puts data into folder/name. The bytes go into a new file of a random name,
// made for this write alone (it cannot be an existing file, a symbolic link or
// a FIFO), which then takes the place of whatever stood under the name. Throws
// EFileError; nothing under the name changes then.
void WriteNewFile(const std::filesystem::path& folder, const std::string& name, std::string_view data);

} // namespace platform
