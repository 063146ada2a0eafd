// What a replaced file keeps besides its content: who may read and write it and
// what else the system records with it. A photo that another user could not
// read before must not become readable by them because it was updated.
#include "platform/codepage.h"
#include "platform/safefile_internal.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#else
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

namespace platform::internal {

namespace {

std::string Quoted(const std::filesystem::path& path) { return "\"" + PathToUtf8(path) + "\""; }

} // namespace

#ifndef _WIN32

namespace {

[[noreturn]] void Fail(const std::string& what, const std::filesystem::path& path, int err) {
    throw EFileError(what + " " + Quoted(path) + ". " + std::strerror(err));
}

// The names of fd's extended attributes, each ending in a NUL; empty when it
// has none or the file system keeps none.
std::vector<char> AttributeNames(int fd, const std::filesystem::path& path) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t n = ::flistxattr(fd, nullptr, 0);
        if (n < 0) {
            if (errno == ENOTSUP) return {};
            Fail("Cannot read the extended attributes of", path, errno);
        }
        std::vector<char> names(static_cast<size_t>(n));
        const ssize_t got = n == 0 ? 0 : ::flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<size_t>(got));
            return names;
        }
        if (errno != ERANGE) Fail("Cannot read the extended attributes of", path, errno);
        // Grown between the two calls: asked again.
    }
    Fail("Cannot read the extended attributes of", path, ERANGE);
}

bool ReadAttribute(int fd, const char* name, std::vector<char>& value) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t n = ::fgetxattr(fd, name, nullptr, 0);
        if (n < 0) return false;
        value.resize(static_cast<size_t>(n));
        const ssize_t got = n == 0 ? 0 : ::fgetxattr(fd, name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
    return false;
}

// Attributes the file's users put there, and its access list: losing one of
// these loses what they set. The others (security labels, trusted data) need
// privileges this process may not have, and the system gives a new file its own.
bool MustKeep(const std::string& name) {
    return name.rfind("user.", 0) == 0 || name == "system.posix_acl_access";
}

void CopyAttributes(int from, int to, const std::filesystem::path& path) {
    const std::vector<char> names = AttributeNames(from, path);
    std::vector<char> value;
    for (size_t at = 0; at < names.size();) {
        const std::string name(names.data() + at);
        at += name.size() + 1;
        if (name.empty()) continue;
        if (!ReadAttribute(from, name.c_str(), value)) {
            if (errno == ENODATA) continue; // removed meanwhile
            if (MustKeep(name)) Fail("Cannot read the extended attribute " + name + " of", path, errno);
            continue;
        }
        if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0 && MustKeep(name))
            Fail("Cannot keep the extended attribute " + name + " of", path, errno);
    }
}

} // namespace

void KeepFileAttributes(int from, const struct stat& st, int to, const std::filesystem::path& path) {
    // The owner needs privileges; the group only membership in it.
    if (::fchown(to, st.st_uid, st.st_gid) != 0) {
        if (::fchown(to, static_cast<uid_t>(-1), st.st_gid) != 0) {
            // The new file keeps the owner and group any new file of this process gets.
        }
    }
    struct stat now;
    if (::fstat(to, &now) != 0) Fail("Cannot keep the owner of", path, errno);
    const bool ownerKept = now.st_uid == st.st_uid;
    const bool groupKept = now.st_gid == st.st_gid;
    // Under another owner or group, the same bits would grant others what they
    // did not have: the group bits and the set-id bits go then.
    mode_t mode = st.st_mode & 07777;
    if (!ownerKept) mode &= ~static_cast<mode_t>(S_ISUID);
    if (!groupKept) mode &= ~static_cast<mode_t>(S_ISGID | 070);
    // The mode first, then the access list: with an access list the group bits
    // are its mask, which setting the list puts back as it was.
    if (::fchmod(to, mode) != 0) Fail("Cannot keep the permissions of", path, errno);
    CopyAttributes(from, to, path);
    if (!groupKept && ::fchmod(to, mode) != 0) Fail("Cannot keep the permissions of", path, errno);
}

#else // _WIN32

namespace {

[[noreturn]] void Fail(const std::string& what, const std::filesystem::path& path, DWORD err) {
    throw EFileError(what + " " + Quoted(path) + ". " + std::system_category().message(static_cast<int>(err)));
}

// The original's own access list entries; those it inherits from its folder the
// new file, made in the same folder, inherits alike.
void CopyAccessList(HANDLE from, HANDLE to, const std::filesystem::path& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD err = GetSecurityInfo(from, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &sd);
    if (err != ERROR_SUCCESS) Fail("Cannot read the access list of", path, err);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    const bool isProtected = (control & SE_DACL_PROTECTED) != 0;
    bool explicitEntries = isProtected || !dacl;
    if (dacl && !explicitEntries) {
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            if (GetAce(dacl, i, &ace) && !(static_cast<ACE_HEADER*>(ace)->AceFlags & INHERITED_ACE))
                explicitEntries = true;
        }
    }
    if (explicitEntries) {
        const SECURITY_INFORMATION what =
            DACL_SECURITY_INFORMATION |
            (isProtected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
        err = SetSecurityInfo(to, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
    }
    LocalFree(sd);
    if (err != ERROR_SUCCESS) Fail("Cannot keep the access list of", path, err);
}

void CopyStream(const std::wstring& from, const std::wstring& to, const std::filesystem::path& path) {
    HANDLE in = CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (in == INVALID_HANDLE_VALUE) Fail("Cannot read a data stream of", path, GetLastError());
    HANDLE out = CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        CloseHandle(in);
        Fail("Cannot keep a data stream of", path, err);
    }
    std::vector<char> buf(1 << 20);
    DWORD err = ERROR_SUCCESS;
    for (;;) {
        DWORD got = 0, wrote = 0;
        if (!ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
            err = GetLastError();
            break;
        }
        if (got == 0) break;
        if (!WriteFile(out, buf.data(), got, &wrote, nullptr) || wrote != got) {
            err = GetLastError();
            break;
        }
    }
    CloseHandle(in);
    CloseHandle(out);
    if (err != ERROR_SUCCESS) Fail("Cannot keep a data stream of", path, err);
}

// Every named data stream of the original, copied to the new file.
void CopyStreams(const std::filesystem::path& fromName, const std::filesystem::path& toName,
                 const std::filesystem::path& path) {
    WIN32_FIND_STREAM_DATA data;
    HANDLE find = FindFirstStreamW(fromName.c_str(), FindStreamInfoStandard, &data, 0);
    // ERROR_HANDLE_EOF: no stream beyond the main one. A file system without
    // streams (FAT) says so with another error: there is nothing to copy.
    if (find == INVALID_HANDLE_VALUE) return;
    std::vector<std::wstring> names;
    do {
        const std::wstring name(data.cStreamName);
        if (name != L"::$DATA") names.push_back(name);
    } while (FindNextStreamW(find, &data));
    FindClose(find);
    for (const std::wstring& name : names) CopyStream(fromName.wstring() + name, toName.wstring() + name, path);
}

} // namespace

void KeepFileAttributes(void* from, const std::filesystem::path& fromName, void* to,
                        const std::filesystem::path& toName, const std::filesystem::path& path) {
    CopyAccessList(static_cast<HANDLE>(from), static_cast<HANDLE>(to), path);
    CopyStreams(fromName, toName, path);
}

#endif

} // namespace platform::internal
