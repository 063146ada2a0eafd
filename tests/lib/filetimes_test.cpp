#include "platform/filetimes.h"
#include "testutil.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using platform::FileTime;

// 2003-04-05 06:07:08 UTC and 1999-12-31 23:59:59 UTC, each with a fraction that
// only a nanosecond clock keeps.
constexpr FileTime kWrite{1049522828LL * 1000000000LL + 123456789};
constexpr FileTime kAccess{946684799LL * 1000000000LL + 987654321};

// A time as the system keeps it: Windows counts 100-nanosecond steps (and a time
// set between two steps is taken down to the earlier one), Linux nanoseconds.
FileTime Kept(FileTime t)
{
#ifdef _WIN32
    constexpr int64_t step = 100;
#else
    constexpr int64_t step = 1;
#endif
    int64_t ns = t.nanoseconds - t.nanoseconds % step;
    if (t.nanoseconds % step < 0) ns -= step;
    return FileTime{ns};
}

std::filesystem::path MakeFile(const testutil::TempDir& dir, const std::string& name)
{
    const auto p = dir.path() / name;
    testutil::WriteBytes(p, {1, 2, 3});
    return p;
}

// Whether a creation time that was set can be read back. Wine takes it through
// SetFileTime but keeps no creation time on a Linux file system.
bool CreationTimeKept()
{
#ifdef _WIN32
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
#else
    return platform::CanSetCreationTime();
#endif
}

TEST(FileTimes, WriteAndAccessTimesKeepTheSystemsFullResolution)
{
    testutil::TempDir dir;
    const auto p = MakeFile(dir, "a.jpg");
    platform::SetFileLastWriteTime(p, kWrite);
    platform::SetFileLastAccessTime(p, kAccess);
    const auto t = platform::GetFileTimes(p);
    EXPECT_EQ(t.lastWrite.nanoseconds, Kept(kWrite).nanoseconds);
    EXPECT_EQ(t.lastAccess.nanoseconds, Kept(kAccess).nanoseconds);
#ifdef _WIN32
    EXPECT_EQ(t.lastWrite.nanoseconds % 1000000000, 123456700); // to the last 100 ns
    // The creation time too.
    ASSERT_TRUE(platform::SetFileCreationTime(p, kAccess));
    if (CreationTimeKept()) {
        EXPECT_EQ(platform::GetFileTimes(p).creation.nanoseconds, Kept(kAccess).nanoseconds);
    }
#endif
}

TEST(FileTimes, EachSetterLeavesTheOtherTimesAlone)
{
    testutil::TempDir dir;
    const auto p = MakeFile(dir, "a.jpg");
    platform::SetFileLastWriteTime(p, kWrite);
    platform::SetFileLastAccessTime(p, kAccess);

    platform::SetFileLastWriteTime(p, FileTime{kWrite.nanoseconds + 500});
    EXPECT_EQ(platform::GetFileTimes(p).lastAccess, Kept(kAccess));
    platform::SetFileLastAccessTime(p, FileTime{kAccess.nanoseconds + 700});
    EXPECT_EQ(platform::GetFileTimes(p).lastWrite, Kept(FileTime{kWrite.nanoseconds + 500}));

    const auto before = platform::GetFileTimes(p);
    const bool set = platform::SetFileCreationTime(p, kWrite);
    EXPECT_EQ(set, platform::CanSetCreationTime());
    const auto after = platform::GetFileTimes(p);
    EXPECT_EQ(after.lastWrite, before.lastWrite);
    EXPECT_EQ(after.lastAccess, before.lastAccess);
    if (set && CreationTimeKept()) {
        EXPECT_EQ(after.creation, Kept(kWrite));
    }
}

TEST(FileTimes, RestoreUndoesAReplacementOfTheFile)
{
    testutil::TempDir dir;
    const auto p = MakeFile(dir, "photo.jpg");
    platform::SetFileLastWriteTime(p, kWrite);
    platform::SetFileLastAccessTime(p, kAccess);
    const auto saved = platform::GetFileTimes(p);

    // A rewrite in the way the metadata writer does it: new file, then rename over.
    const auto tmp = MakeFile(dir, "photo.tmp");
    std::filesystem::rename(tmp, p);
    ASSERT_NE(platform::GetFileTimes(p).lastWrite, kWrite);

    platform::RestoreFileTimes(p, saved);
    const auto t = platform::GetFileTimes(p);
    EXPECT_EQ(t.lastWrite, Kept(kWrite));
    EXPECT_EQ(t.lastAccess, Kept(kAccess));
    if (CreationTimeKept()) {
        EXPECT_EQ(t.creation, saved.creation);
    }
}

TEST(FileTimes, TimesBeforeNineteenSeventyRoundTrip)
{
    testutil::TempDir dir;
    const auto p = MakeFile(dir, "old.jpg");
    const FileTime old{-86400LL * 1000000000LL + 250000000}; // 1969-12-31 00:00:00.25
    platform::SetFileLastWriteTime(p, old);
    EXPECT_EQ(platform::GetFileTimes(p).lastWrite, old);
}

TEST(FileTimes, BlankOrMissingPathsAreRefused)
{
    testutil::TempDir dir;
    const auto missing = dir.path() / "gone.jpg";
    for (const auto& p : {std::filesystem::path(), missing}) {
        EXPECT_THROW(platform::GetFileTimes(p), platform::FileTimeError);
        EXPECT_THROW(platform::SetFileLastWriteTime(p, kWrite), platform::FileTimeError);
        EXPECT_THROW(platform::SetFileLastAccessTime(p, kWrite), platform::FileTimeError);
        EXPECT_THROW(platform::SetFileCreationTime(p, kWrite), platform::FileTimeError);
    }
    EXPECT_FALSE(std::filesystem::exists(missing)); // nothing was created on the way
}

} // namespace
