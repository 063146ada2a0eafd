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
#include <linux/fs.h>
#include <sys/ioctl.h>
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

constexpr const char* kAccessList = "system.posix_acl_access";

// Attributes the file's users put there, and its access list: losing one of
// these loses what they set. The others (security labels, trusted data) need
// privileges this process may not have, and the system gives a new file its own.
bool MustKeep(const std::string& name) {
    return name.rfind("user.", 0) == 0 || name == kAccessList;
}

bool HasAttribute(const std::vector<char>& names, const std::string& wanted) {
    for (size_t at = 0; at < names.size();) {
        const std::string name(names.data() + at);
        if (name == wanted) return true;
        at += name.size() + 1;
    }
    return false;
}

void CopyAttributes(int from, const std::vector<char>& names, int to, const std::filesystem::path& path) {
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

// The file's flags that its owner may set and that say how it is kept: not to
// be backed up (d), no access times (A), written synchronously (S), compressed
// or not, copied on write or not, and the like. Immutable and append-only need
// a privilege and keep a file from being replaced at all: such a file is not
// replaced (RefuseUnreplaceable). Data journalling needs a privilege too, and
// changes nothing the user sees.
constexpr int kKeptFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                           FS_NOATIME_FL | FS_NOCOMP_FL | FS_NOCOW_FL | FS_NOTAIL_FL;

// Whether a failed FS_IOC_GETFLAGS says that the file system keeps no such flags.
bool NoFlagsHere(int err) {
    return err == ENOTTY || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS;
}

// The flags of what fd is open on (FS_IOC_GETFLAGS); false, with errno set,
// when they cannot be read. The kernel reads and writes an int, whatever the
// request's declared type.
bool GetFlags(int fd, int& flags) {
    flags = 0;
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
}

} // namespace

void RefuseUnreplaceable(int from, int folder, const std::filesystem::path& path) {
    // Flags that cannot be read refuse nothing here: the steps they would stop
    // fail by themselves, before anything is in place.
    int flags = 0;
    // Neither can be renamed over, nor removed: the new file would go in vain.
    if (GetFlags(from, flags) && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)))
        throw EFileError("The file " + Quoted(path) + " is read-only: it is immutable or append-only.");
    // An append-only folder takes a new name but lets none go: the original
    // could not be replaced, and the new file would stay beside it.
    if (folder >= 0 && GetFlags(folder, flags) && (flags & FS_APPEND_FL))
        throw EFileError("The folder of " + Quoted(path) + " is append-only: the photo cannot be replaced.");
}

void KeepOwner(int to, const struct stat& st, const std::filesystem::path& path) {
    // The owner needs privileges; the group only membership in it. A file
    // under another owner or group would belong to this user: who had access
    // would lose it, and the photo would be the writer's to do with as it pleases.
    if (::fchown(to, st.st_uid, st.st_gid) == 0) return;
    if (errno == EPERM || errno == EINVAL)
        throw EForeignOwner("The file " + Quoted(path) +
                            " belongs to another user: updating it would make it yours.");
    Fail("Cannot keep the owner of", path, errno);
}

void KeepFileFlags(int from, int to, const std::filesystem::path& path) {
    int wanted = 0, now = 0;
    if (!GetFlags(from, wanted)) {
        if (NoFlagsHere(errno)) return;
        Fail("Cannot read the flags of", path, errno);
    }
    if (!GetFlags(to, now)) {
        const int err = errno;
        if ((wanted & kKeptFlags) == 0) return;
        Fail("Cannot keep the flags of", path, err);
    }
    // The new file's own flags come from its folder; the original's are the ones it keeps.
    const int flags = (now & ~kKeptFlags) | (wanted & kKeptFlags);
    if (flags == now) return;
    int set = flags;
    if (::ioctl(to, FS_IOC_SETFLAGS, &set) != 0) Fail("Cannot keep the flags of", path, errno);
}

void KeepFileAttributes(int from, const struct stat& st, int to, const std::filesystem::path& path) {
    const std::vector<char> names = AttributeNames(from, path);
    // A folder with a default access list gives every new file in it an
    // access list of its own, which may grant others what the original did
    // not: a file that had none has none again.
    if (!HasAttribute(names, kAccessList) && ::fremovexattr(to, kAccessList) != 0 && errno != ENODATA &&
        errno != EOPNOTSUPP)
        Fail("Cannot keep the permissions of", path, errno);
    // The mode first, then the access list: with an access list the group bits
    // are its mask, which setting the list puts back as it was.
    if (::fchmod(to, st.st_mode & 07777) != 0) Fail("Cannot keep the permissions of", path, errno);
    CopyAttributes(from, names, to, path);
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
