#pragma once
// Pieces of the file replacement shared within platform/, and the replacement
// with the choices its tests need to reach each of its roads. The program
// itself calls ReplaceFileContents of platform/safefile.h.
#include "platform/safefile.h"

#include <functional>

namespace platform::internal {

#ifndef _WIN32
// Writes all n bytes to fd, going on after interrupted or partial writes. False
// with errno set when a write fails.
bool WriteAll(int fd, const void* data, size_t n);

// How the new file is created.
enum class NewFileKind {
    Unnamed, // without a name (O_TMPFILE) where the file system allows it, else as Named
    Named,   // under a short temporary name from the start
};

// ReplaceFileContents with the new file created as kind says. beforeLastLook,
// when given, runs once the new file is written and flushed, just before the
// file is looked at for the last time and the new file takes its place.
void ReplaceFileContents(const std::filesystem::path& path, const void* data, size_t size,
                         const FileIdentity* expected, NewFileKind kind,
                         const std::function<void()>& beforeLastLook);
#endif

} // namespace platform::internal
