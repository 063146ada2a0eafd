#pragma once
// A folder of the program's own for files that other programs load, such as
// the map page: only the current user can enter it, its name is new and random,
// and it goes away with the object. Files in it are written without ever
// opening what already stands under their name.
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

class PrivateFolder {
public:
    // Makes "<prefix>XXXXXX" (six random characters) in the user's runtime
    // folder when that is the user's own and closed to others, else in the
    // temporary folder when others cannot rename what is in it. Throws
    // EFileError (platform/safefile.h) when neither will do.
    explicit PrivateFolder(std::string_view prefix);
    // Removes the folder and everything in it.
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    const std::filesystem::path& path() const { return fPath; }

    // The folder it would be made in now; empty when none will do.
    static std::filesystem::path Parent();

private:
    std::filesystem::path fPath;
};

// Puts data into folder/name. The bytes go into a new file of a random name,
// made for this write alone (it cannot be an existing file, a symbolic link or
// a FIFO), which then takes the place of whatever stood under the name. Throws
// EFileError; nothing under the name changes then.
void WriteNewFile(const std::filesystem::path& folder, const std::string& name, std::string_view data);

} // namespace platform
