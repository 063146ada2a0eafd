#pragma once
// A file's content replaced in one go, as an update replaces a photo: opened
// and locked (FileForUpdate), its new bytes written beside it and put in its
// place (FileReplacement). The tests of the replacement drive each of its
// roads through this, with bytes of their own instead of a rewritten photo.
#include "platform/codepage.h"
#include "platform/safefile.h"
#include "platform/safefile_internal.h"

#include <filesystem>
#include <system_error>

namespace testutil {

// With expected given, the file must still be what it was then (same file, size
// and modification time), else EFileChanged. Throws EFileError; the original is
// then unchanged.
inline void ReplaceFileContents(const std::filesystem::path& path, const void* data, size_t size,
                                const platform::FileIdentity* expected = nullptr,
                                const platform::internal::ReplacementOptions& options = {}) {
    const auto changed = [&path] {
        return platform::EFileChanged("The file " + platform::PathToUtf8(path.filename()) +
                                      " was changed by another program since it was read.");
    };
    std::error_code ec;
    if (expected && expected->valid && !std::filesystem::exists(path, ec) && !ec) throw changed();
    platform::FileForUpdate original(path);
    if (expected && expected->valid && !(original.Identity() == *expected)) throw changed();
    platform::FileReplacement replacement(original, options);
    replacement.Write(data, size);
    replacement.Commit();
}

} // namespace testutil
