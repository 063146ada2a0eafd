#include "platform/filetimes.h"
#include "testutil.h"

#include <gtest/gtest.h>

namespace {

using platform::FileTime;

// 2003-04-05 06:07:08 UTC and 1999-12-31 23:59:59 UTC, each with a fraction that
// only a nanosecond clock keeps.
constexpr FileTime kWrite{1049522828LL * 1000000000LL + 123456789};
constexpr FileTime kAccess{946684799LL * 1000000000LL + 987654321};

std::filesystem::path MakeFile(const testutil::TempDir& dir, const std::string& name)
{
    const auto p = dir.path() / name;
    testutil::WriteBytes(p, {1, 2, 3});
    return p;
}

TEST(FileTimes, WriteAndAccessTimesKeepTheirNanoseconds)
{
    testutil::TempDir dir;
    const auto p = MakeFile(dir, "a.jpg");
    platform::SetFileLastWriteTime(p, kWrite);
    platform::SetFileLastAccessTime(p, kAccess);
    const auto t = platform::GetFileTimes(p);
    EXPECT_EQ(t.lastWrite, kWrite);
    EXPECT_EQ(t.lastAccess, kAccess);
}

TEST(FileTimes, EachSetterLeavesTheOtherTimesAlone)
{
    testutil::TempDir dir;
    const auto p = MakeFile(dir, "a.jpg");
    platform::SetFileLastWriteTime(p, kWrite);
    platform::SetFileLastAccessTime(p, kAccess);

    platform::SetFileLastWriteTime(p, FileTime{kWrite.nanoseconds + 5});
    EXPECT_EQ(platform::GetFileTimes(p).lastAccess, kAccess);
    platform::SetFileLastAccessTime(p, FileTime{kAccess.nanoseconds + 7});
    EXPECT_EQ(platform::GetFileTimes(p).lastWrite, FileTime{kWrite.nanoseconds + 5});

    const auto before = platform::GetFileTimes(p);
    const bool set = platform::SetFileCreationTime(p, kWrite);
    EXPECT_EQ(set, platform::CanSetCreationTime());
    const auto after = platform::GetFileTimes(p);
    EXPECT_EQ(after.lastWrite, before.lastWrite);
    EXPECT_EQ(after.lastAccess, before.lastAccess);
    if (set) {
        EXPECT_EQ(after.creation, kWrite);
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
    EXPECT_EQ(t.lastWrite, kWrite);
    EXPECT_EQ(t.lastAccess, kAccess);
    if (platform::CanSetCreationTime()) {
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
