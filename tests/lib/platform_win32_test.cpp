// What only the Windows build has: the ANSI code page of the system, the
// locale's separators from Windows, and the safe replace's failures that come
// from Windows' file sharing and attributes, and what it keeps of a file.
#ifdef _WIN32
#include "metadata/inject.h"
#include "platform/codepage.h"
#include "platform/numberformat.h"
#include "platform/safefile.h"
#include "replacefile.h"
#include "testutil.h"
#include "update/updatecheck.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(WindowsCodePage, TheDefaultIsTheAnsiCodePage)
{
    platform::SetCodePage("");
    ASSERT_EQ(platform::CodePageName(), "CP" + std::to_string(GetACP()));
    if (GetACP() != 1252) GTEST_SKIP() << "the system's ANSI code page is " << GetACP() << ", not 1252";
    EXPECT_EQ(platform::AnsiToWide("Z\xFCrich \x80"), u"Z\u00FCrich \u20AC");
    EXPECT_EQ(platform::WideToAnsi(u"Z\u00FCrich \u20AC"), "Z\xFCrich \x80");
    EXPECT_EQ(platform::AnsiToUtf8("\xE9t\xE9"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(platform::Utf8ToAnsi("\xC3\xA9t\xC3\xA9"), "\xE9t\xE9");
}

TEST(WindowsCodePage, NamesAndNumbersOfCodePages)
{
    for (const char* name : {"CP1251", "windows-1251", "1251"}) {
        SCOPED_TRACE(name);
        platform::SetCodePage(name);
        EXPECT_EQ(platform::AnsiToWide("\xC4\xE0"), u"\u0414\u0430");
        EXPECT_EQ(platform::WideToAnsi(u"\u0414\u0430"), "\xC4\xE0");
    }
    // A code page Windows does not have leaves the bytes as they are.
    platform::SetCodePage("CP99999");
    EXPECT_EQ(platform::AnsiToUtf8("abc"), "abc");
    platform::SetCodePage("");
}

TEST(WindowsNumberFormat, SeparatorsComeFromTheLocale)
{
    const auto german = platform::LocaleNumberFormat("de-DE");
    ASSERT_TRUE(german);
    EXPECT_EQ(german->decimalSeparator, ',');
    EXPECT_EQ(german->thousandSeparator, '.');
    const auto us = platform::LocaleNumberFormat("en-US");
    ASSERT_TRUE(us);
    EXPECT_EQ(us->decimalSeparator, '.');
    EXPECT_EQ(us->thousandSeparator, ',');
    EXPECT_FALSE(platform::LocaleNumberFormat("xx-nonsense"));
    EXPECT_TRUE(platform::LocaleNumberFormat("")); // the user's own
}

TEST(WindowsNumberFormat, TheVersionCheckReadsACommaDecimalLocale)
{
    const auto german = platform::LocaleNumberFormat("de-DE");
    ASSERT_TRUE(german);
    platform::ScopedNumberFormat scope(*german);
    EXPECT_DOUBLE_EQ(update::ReadVersion("1,41"), 1.41);
    EXPECT_DOUBLE_EQ(update::ReadVersion("1.41"), 1.41); // as the version file is published
    EXPECT_EQ(update::CompareWithBuiltIn("1,39"), update::UpdateOutcome::UpToDate);
    EXPECT_EQ(update::CompareWithBuiltIn("1,41"), update::UpdateOutcome::NewerVersion);
}

std::vector<std::string> Entries(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(testutil::PathText(e.path().filename()));
    return names;
}

class WindowsSafeReplace : public ::testing::Test {
protected:
    void SetUp() override { testutil::WriteBytes(file, original); }
    testutil::TempDir dir;
    const fs::path file = dir.path() / L"\u00FCber \u5199\u771F.jpg";
    const std::vector<uint8_t> original{1, 2, 3, 4};
    const std::vector<uint8_t> replacement{9, 8, 7};

    void Replace(const platform::FileIdentity* expected = nullptr)
    {
        testutil::ReplaceFileContents(file, replacement.data(), replacement.size(), expected);
    }
    void ExpectUntouched()
    {
        EXPECT_EQ(testutil::ReadBytes(file), original);
        EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{testutil::PathText(file.filename())});
    }
};

TEST_F(WindowsSafeReplace, ReplacesAndKeepsTheAttributes)
{
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN));
    const platform::FileIdentity id = platform::IdentifyFile(file);
    Replace(&id);
    EXPECT_EQ(testutil::ReadBytes(file), replacement);
    EXPECT_TRUE(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{testutil::PathText(file.filename())});
}

// The new file's own name is short, so a photo whose name is near the longest
// one a folder entry may have can still be replaced.
TEST_F(WindowsSafeReplace, ALongNameIsReplacedAndNothingIsLeft)
{
    const fs::path longName = dir.path() / (std::wstring(236, L'n') + L"\u00FC.jpg");
    testutil::WriteBytes(longName, original);
    const platform::FileIdentity id = platform::IdentifyFile(longName);
    testutil::ReplaceFileContents(longName, replacement.data(), replacement.size(), &id);
    EXPECT_EQ(testutil::ReadBytes(longName), replacement);
    EXPECT_EQ(Entries(dir.path()).size(), 2u) << "a temporary file was left";
}

// The access list of a file as text ("D:..."), as the system reports it; empty
// when it cannot be read.
std::wstring AccessListText(const fs::path& p)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS)
        return {};
    LPWSTR text = nullptr;
    std::wstring result;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
        result = text;
        LocalFree(text);
    }
    LocalFree(sd);
    return result;
}

// The named data streams of a file, as the system lists them.
std::vector<std::wstring> StreamNames(const fs::path& p)
{
    std::vector<std::wstring> names;
    WIN32_FIND_STREAM_DATA data;
    HANDLE find = FindFirstStreamW(p.c_str(), FindStreamInfoStandard, &data, 0);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        if (std::wstring(data.cStreamName) != L"::$DATA") names.push_back(data.cStreamName);
    } while (FindNextStreamW(find, &data));
    FindClose(find);
    return names;
}

// The new file has the access list the photo had, whatever part of it the
// system keeps (Wine keeps what a file's mode bits can say), and its named
// data streams where the system has them (Wine makes a file of its own of
// "name:stream", and lists no streams: that part is left out there).
TEST_F(WindowsSafeReplace, KeepsTheAccessListAndTheDataStreams)
{
    const std::wstring fresh = AccessListText(file);
    // Everybody may change the photo; explicit, and kept from the folder's.
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &sd,
                                                                     nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    const DWORD set = SetNamedSecurityInfoW(const_cast<wchar_t*>(file.c_str()), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, dacl, nullptr);
    LocalFree(sd);
    ASSERT_EQ(set, static_cast<DWORD>(ERROR_SUCCESS));
    const std::wstring before = AccessListText(file);
    ASSERT_FALSE(before.empty());
    ASSERT_NE(before, fresh) << "the access list did not change: nothing would show it kept";

    const fs::path stream = file.wstring() + L":vellimap.rating";
    testutil::WriteBytes(stream, {'5'});
    const bool streams = StreamNames(file) == std::vector<std::wstring>{L":vellimap.rating:$DATA"};
    if (!streams) fs::remove(stream);

    Replace();
    EXPECT_EQ(testutil::ReadBytes(file), replacement);
    EXPECT_EQ(AccessListText(file), before);
    if (streams) {
        EXPECT_EQ(StreamNames(file), std::vector<std::wstring>{L":vellimap.rating:$DATA"});
        EXPECT_EQ(testutil::ReadBytes(stream), std::vector<uint8_t>{'5'});
    }
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{testutil::PathText(file.filename())});
    if (!streams) GTEST_SKIP() << "this system lists no named data streams: that part was left out";
}

TEST_F(WindowsSafeReplace, AReadOnlyFileIsRefused)
{
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_THROW(Replace(), platform::EFileError);
    ExpectUntouched();
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Another program holds the file open without letting it be deleted or
// renamed: the replace fails and the temporary file goes.
TEST_F(WindowsSafeReplace, AFileHeldOpenByAnotherProgramIsRefused)
{
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_THROW(Replace(), platform::EFileError);
    CloseHandle(h);
    ExpectUntouched();
}

TEST_F(WindowsSafeReplace, AFileChangedSinceItWasReadIsRefused)
{
    const platform::FileIdentity id = platform::IdentifyFile(file);
    const std::vector<uint8_t> other{5, 5, 5, 5, 5};
    testutil::WriteBytes(file, other);
    EXPECT_THROW(Replace(&id), platform::EFileError);
    EXPECT_EQ(testutil::ReadBytes(file), other);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{testutil::PathText(file.filename())});
}

// A run killed while it wrote leaves its new file under a temporary name; the
// next replace in the folder removes it, unless a live run holds it open, and
// touches nothing else of a like name.
TEST_F(WindowsSafeReplace, TheNextReplaceRemovesTheNewFileAKilledRunLeft)
{
    testutil::WriteBytes(dir.path() / ".vellimap-K1lled00", {7, 7});
    const fs::path held = dir.path() / ".vellimap-HeLd0001";
    testutil::WriteBytes(held, {1});
    HANDLE h = CreateFileW(held.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (const char* name : {".vellimap-short", ".vellimap-toolong12", "vellimap-abcdefgh", ".vellimap-abc-efgh"})
        testutil::WriteBytes(dir.path() / name, {2});
    fs::create_directory(dir.path() / ".vellimap-F0lder00");
    std::vector<std::string> expected = Entries(dir.path());
    expected.erase(std::find(expected.begin(), expected.end(), ".vellimap-K1lled00"));
    std::sort(expected.begin(), expected.end());

    Replace();
    EXPECT_EQ(testutil::ReadBytes(file), replacement);
    std::vector<std::string> now = Entries(dir.path());
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, expected);
    CloseHandle(h);
}

TEST_F(WindowsSafeReplace, MissingFilesFoldersAndDevicesAreRefused)
{
    for (const fs::path& p : {dir.path() / "gone.jpg", dir.path(), fs::path(L"NUL")}) {
        SCOPED_TRACE(testutil::PathText(p));
        EXPECT_THROW(platform::FileForUpdate(p, std::chrono::milliseconds(0)), platform::EFileError);
        EXPECT_THROW(testutil::ReplaceFileContents(p, replacement.data(), replacement.size()), platform::EFileError);
    }
    ExpectUntouched();
}

// The photo reader and the EXIF writer take the same wide names.
TEST_F(WindowsSafeReplace, ThePhotoReaderRefusesDevices)
{
    TImageIO io;
    EXPECT_FALSE(io.ParamsFromFile(fs::path(L"NUL")));
    EXPECT_FALSE(io.ParamsFromFile(dir.path()));
    for (const fs::path& p : {fs::path(L"NUL"), dir.path()})
        EXPECT_THROW(TFileStream(p, TFileStream::OpenRead), EStreamError) << testutil::PathText(p);
    // A photo another program holds open for writing still reads, as on Linux:
    // the file's identity tells whether it changed before it is replaced.
    HANDLE other = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    {
        TFileStream read(file, TFileStream::OpenRead);
        uint8_t first = 0;
        EXPECT_EQ(read.Read(&first, 1), 1u);
        EXPECT_EQ(first, original[0]);
    }
    CloseHandle(other);
}

} // namespace
#endif
