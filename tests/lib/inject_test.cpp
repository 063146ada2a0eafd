#include "jpegfixture.h"
#include "metadata/inject.h"
#include "platform/safefile.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>
#ifndef _WIN32
#include "pipewatch.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// JPEG pieces built in code; the scan data holds stuffed FF 00 pairs and restart
// markers, as real entropy-coded data does.
Bytes Segment(uint8_t marker, const Bytes& payload) {
    const size_t len = payload.size() + 2;
    Bytes b = {0xFF, marker, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

const Bytes kSoi = {0xFF, 0xD8};
const Bytes kEoi = {0xFF, 0xD9};
const Bytes kApp0 = Segment(0xE0, Text(std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14)));
const Bytes kOldExif = Segment(0xE1, Text(std::string("Exif\0\0MM\0\x2a\0\0\0\x08\0\0\0\0\0\0", 20)));
// A segment that continues the block of the EXIF segment before it: no TIFF header.
const Bytes kExifGoesOn = Segment(0xE1, Text(std::string("Exif\0\0second\0", 13)));
const Bytes kXmp = Segment(0xE1, Text(std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 42)));
const Bytes kApp2 = Segment(0xE2, Text("ICC_PROFILE"));
// The tables, frame header and scan header of a real small image, so that the
// reader accepts the files built here.
const Bytes kImageHeader = [] {
    const Bytes jpeg = jpegfixture::MakeJpeg({});
    return Bytes(jpeg.begin() + 2, jpeg.begin() + static_cast<long>(jpegfixture::EndOfFirstScanHeader(jpeg)));
}();
const Bytes kScan = {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56, 0xFF, 0x00, 0xFF, 0xD1, 0x78, 0x9A};

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Tail() {
    return Join({kImageHeader, kScan, kEoi});
}

void SetSomeExif(TIOParams& p) {
    p.setEXIF_HasEXIFData(true);
    p.setEXIF_Make("Maker");
    p.setEXIF_GPSVersionID("2.2.0.0");
    p.setEXIF_GPSLatitudeRef("N");
    p.setEXIF_GPSLatitudeDegrees(48);
    p.setEXIF_GPSLongitudeRef("W");
    p.setEXIF_GPSLongitudeDegrees(3);
}

Bytes NewSegment(const TIOParams& p) {
    return Segment(0xE1, BuildExifSegment(p, true));
}

bool Rewrite(const Bytes& in, Bytes& out, const TIOParams& p) {
    TBufferStream input(in.data(), in.size());
    TMemoryStream output;
    TProgressRec progress;
    const bool ok = RewriteJpegWithExif(input, output, p, progress);
    out = output.Bytes();
    return ok;
}

TEST(JpegRewrite, TheNewSegmentLandsWhereTheOldOneWasExpected) {
    TIOParams p;
    SetSomeExif(p);
    const Bytes exif = NewSegment(p);
    const Bytes lowerExif = Segment(0xE1, Text(std::string("exif\0\0II", 8)));
    const Bytes innerExif = Segment(0xE1, Text(std::string("XExif\0\0", 7)));
    const Bytes trailer = {0x00, 0x11, 0xFF, 0xFF, 0xFF, 0x22};
    struct Case {
        const char* name;
        Bytes input;
        Bytes expected;
    };
    const Case cases[] = {
        {"JFIF with Exif", Join({kSoi, kApp0, kOldExif, Tail()}), Join({kSoi, kApp0, exif, Tail()})},
        {"Exif then XMP", Join({kSoi, kOldExif, kXmp, Tail()}), Join({kSoi, exif, kXmp, Tail()})},
        {"XMP then Exif", Join({kSoi, kXmp, kOldExif, Tail()}), Join({kSoi, kXmp, exif, Tail()})},
        {"two Exif segments", Join({kSoi, kOldExif, kApp2, kOldExif, Tail()}),
         Join({kSoi, exif, kApp2, Tail()})},
        {"JFIF without Exif", Join({kSoi, kApp0, kApp2, Tail()}), Join({kSoi, kApp0, exif, kApp2, Tail()})},
        {"bytes after the end of image", Join({kSoi, kApp0, Tail(), trailer}),
         Join({kSoi, kApp0, exif, Tail(), trailer})},
        {"lower-case exif is not EXIF", Join({kSoi, lowerExif, Tail()}),
         Join({kSoi, lowerExif, exif, Tail()})},
        {"Exif not at the start is not EXIF", Join({kSoi, innerExif, Tail()}),
         Join({kSoi, innerExif, exif, Tail()})},
        {"no APP0 or APP1", Join({kSoi, kApp2, Tail()}), Join({kSoi, exif, kApp2, Tail()})},
        {"no APP segment at all", Join({kSoi, Tail()}), Join({kSoi, exif, Tail()})},
        {"junk before the start of image, no APP segment", Join({{0x20, 0x20}, kSoi, Tail()}),
         Join({{0x20, 0x20}, kSoi, exif, Tail()})},
        {"a block continued in a second segment", Join({kSoi, kApp0, kOldExif, kExifGoesOn, kApp2, Tail()}),
         Join({kSoi, kApp0, exif, kApp2, Tail()})},
        // Fill bytes may come before any marker; they stay with it, and go with
        // an EXIF segment that goes (the bytes after it could make a marker of
        // them).
        {"fill bytes before the markers",
         Join({kSoi, {0xFF, 0xFF}, kApp0, {0xFF}, kOldExif, {0xFF}, kApp2, Tail()}),
         Join({kSoi, {0xFF, 0xFF}, kApp0, exif, {0xFF}, kApp2, Tail()})},
        {"fill bytes before an EXIF segment followed by stray bytes",
         Join({kSoi, kApp0, {0xFF, 0xFF}, kOldExif, {'1', '1', ':'}, kApp2, Tail()}),
         Join({kSoi, kApp0, exif, {'1', '1', ':'}, kApp2, Tail()})},
        {"fill bytes before the end of image",
         Join({kSoi, kApp0, kImageHeader, kScan, {0xFF, 0xFF, 0xFF}, kEoi}),
         Join({kSoi, kApp0, exif, kImageHeader, kScan, {0xFF, 0xFF, 0xFF}, kEoi})},
        {"fill bytes at the very end", Join({kSoi, kApp0, kImageHeader, kScan, {0xFF, 0xFF}}),
         Join({kSoi, kApp0, exif, kImageHeader, kScan, {0xFF, 0xFF}})},
    };
    for (const auto& c : cases) {
        Bytes out;
        EXPECT_TRUE(Rewrite(c.input, out, p)) << c.name;
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(JpegRewrite, TheSegmentHoldsTheExifIdentifierAndALittleEndianStructure) {
    TIOParams p;
    SetSomeExif(p);
    Bytes out;
    ASSERT_TRUE(Rewrite(Join({kSoi, kApp0, Tail()}), out, p));
    const size_t at = kSoi.size() + kApp0.size();
    ASSERT_EQ(out[at], 0xFF);
    ASSERT_EQ(out[at + 1], 0xE1);
    const size_t len = (out[at + 2] << 8) | out[at + 3];
    EXPECT_EQ(len, BuildExifSegment(p, true).size() + 2);
    EXPECT_EQ(Bytes(out.begin() + at + 4, out.begin() + at + 18),
              Bytes({'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0}));
}

TEST(JpegRewrite, WithoutExifDataEveryExifSegmentGoes) {
    TIOParams p;
    Bytes out;
    EXPECT_TRUE(Rewrite(Join({kSoi, kOldExif, kXmp, kOldExif, Tail()}), out, p));
    EXPECT_EQ(out, Join({kSoi, kXmp, Tail()}));
}

TEST(JpegRewrite, RefusesWhatItCannotRewriteSafely) {
    TIOParams p;
    SetSomeExif(p);
    TIOParams huge;
    SetSomeExif(huge);
    huge.setEXIF_UserComment(std::u16string(35000, u'x'));
    struct Case {
        const char* name;
        Bytes input;
        const TIOParams* params;
    };
    const Case cases[] = {
        {"reserved marker", Join({kSoi, kApp0, {0xFF, 0x02, 0, 2}, Tail()}), &p},
        {"payload too large for one segment", Join({kSoi, kApp0, kOldExif, Tail()}), &huge},
        {"empty input", {}, &p},
    };
    for (const auto& c : cases) {
        Bytes out;
        EXPECT_FALSE(Rewrite(c.input, out, *c.params)) << c.name;
    }
    // A block too large for one segment is refused as such.
    const Bytes photo = Join({kSoi, kApp0, kOldExif, Tail()});
    TBufferStream input(photo.data(), photo.size());
    TMemoryStream output;
    TProgressRec progress;
    std::string failure;
    EXPECT_FALSE(RewriteJpegWithExif(input, output, huge, progress, &failure));
    EXPECT_EQ(failure, "its new EXIF block would not fit into one segment");
}

TEST(JpegRewrite, SegmentsRunningPastTheEndAreCopiedAsFarAsTheyGo) {
    TIOParams p;
    SetSomeExif(p);
    const Bytes cut = {0xFF, 0xE2, 0x01, 0x00, 'a', 'b'};
    Bytes out;
    EXPECT_TRUE(Rewrite(Join({kSoi, kApp0, cut}), out, p));
    EXPECT_EQ(out, Join({kSoi, kApp0, NewSegment(p), cut}));
    const Bytes cutExif = {0xFF, 0xE1, 0x01, 0x00, 'E', 'x', 'i', 'f', 0, 0};
    EXPECT_TRUE(Rewrite(Join({kSoi, cutExif}), out, p));
    EXPECT_EQ(out, Join({kSoi, NewSegment(p)}));
}

TEST(JpegRewrite, ReportsProgressAtMarkers) {
    TIOParams p;
    SetSomeExif(p);
    const Bytes in = Join({kSoi, kApp0, Tail()});
    TBufferStream input(in.data(), in.size());
    TMemoryStream output;
    TProgressRec progress;
    std::vector<int> seen;
    progress.OnProgress = [&](int pct) { seen.push_back(pct); };
    ASSERT_TRUE(RewriteJpegWithExif(input, output, p, progress));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 100);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST(JpegRewrite, DamagedInputNeverReadsOrWritesOutOfBounds) {
    // Cut and flipped versions of a small photo: the rewrite may fail, but it must
    // stay within its buffers (the sanitizer build watches) and end.
    TIOParams p;
    SetSomeExif(p);
    const Bytes good = Join({kSoi, kApp0, kOldExif, kXmp, Tail(), {0x01, 0x02}});
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        Bytes in = good;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t at = rng() % in.size();
            switch (rng() % 3) {
            case 0:
                in[at] = static_cast<uint8_t>(rng());
                break;
            case 1:
                in.resize(at + 1);
                break;
            default:
                in.insert(in.begin() + static_cast<long>(at), 0xFF);
                break;
            }
        }
        Bytes out;
        Rewrite(in, out, p);
    }
}

// --- The file road -------------------------------------------------------------

// A big-endian EXIF block whose IFD0 holds one ImageDescription, split over two
// APP1 segments after `split` bytes of its TIFF data, as a writer splits a block
// too large for one segment.
std::pair<Bytes, Bytes> SplitExifBlock(const std::string& description, size_t split) {
    const size_t length = description.size() + 1;
    Bytes tiff = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x0E, 0, 2};
    for (int shift : {24, 16, 8, 0})
        tiff.push_back(static_cast<uint8_t>(length >> shift));
    tiff.insert(tiff.end(), {0, 0, 0, 26, 0, 0, 0, 0});
    tiff.insert(tiff.end(), description.begin(), description.end());
    tiff.push_back(0);
    Bytes first = Text(std::string("Exif\0\0", 6)), second = first;
    first.insert(first.end(), tiff.begin(), tiff.begin() + static_cast<long>(split));
    second.insert(second.end(), tiff.begin() + static_cast<long>(split), tiff.end());
    return {Segment(0xE1, first), Segment(0xE1, second)};
}

size_t ExifSegmentsIn(const Bytes& jpeg) {
    size_t n = 0;
    for (size_t i = 2; i + 10 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA;
         i += 2 + ((jpeg[i + 2] << 8) | jpeg[i + 3]))
        n += jpeg[i + 1] == 0xE1 && std::equal(jpeg.begin() + static_cast<long>(i) + 4,
                                                jpeg.begin() + static_cast<long>(i) + 9, "Exif");
    return n;
}

TEST(RewriteJpegChecked, ABlockContinuedInASecondSegmentIsReadWholeAndWrittenAsOne) {
    const auto [first, second] = SplitExifBlock("firstsecond", 31);
    const Bytes photo = Join({kSoi, kApp0, first, second, kApp2, Tail()});
    TImageIO io;
    ASSERT_TRUE(io.ParamsFromBuffer(photo.data(), photo.size()));
    EXPECT_EQ(io.Params().EXIF_ImageDescription(), "firstsecond");
    io.Params().setEXIF_GPSPosition(48.5, -3.25);
    TProgressRec progress;
    Bytes out;
    std::string refusal;
    ASSERT_TRUE(RewriteJpegChecked(photo, io.Params(), progress, out, &refusal)) << refusal;
    EXPECT_EQ(ExifSegmentsIn(out), 1u);
    TImageIO back;
    ASSERT_TRUE(back.ParamsFromBuffer(out.data(), out.size()));
    EXPECT_EQ(back.Params().EXIF_ImageDescription(), "firstsecond");
    EXPECT_NEAR(back.Params().EXIF_GPSLatitude(), 48.5, 1e-7);
    EXPECT_NEAR(back.Params().EXIF_GPSLongitude(), -3.25, 1e-7);
}

TEST(RewriteJpegChecked, RefusesASecondBlockAndAJoinedBlockTooLargeForOneSegment) {
    const auto [first, second] = SplitExifBlock(std::string(70000, 'd'), 40000);
    struct Case {
        const char* name;
        Bytes photo;
        const char* refusal;
    };
    const Case cases[] = {
        {"two blocks", Join({kSoi, kApp0, kOldExif, kApp2, kOldExif, Tail()}), "it holds more than one EXIF block"},
        {"a joined block of 70 KB", Join({kSoi, first, second, Tail()}),
         "its new EXIF block would not fit into one segment"},
    };
    for (const Case& c : cases) {
        TImageIO io;
        ASSERT_TRUE(io.ParamsFromBuffer(c.photo.data(), c.photo.size())) << c.name;
        io.Params().setEXIF_GPSPosition(48.5, -3.25);
        io.Params().setEXIF_HasEXIFData(true);
        TProgressRec progress;
        Bytes out;
        std::string refusal;
        EXPECT_FALSE(RewriteJpegChecked(c.photo, io.Params(), progress, out, &refusal)) << c.name;
        EXPECT_EQ(refusal, c.refusal) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
    }
}

std::filesystem::path WriteFixture(const testutil::TempDir& dir, const Bytes& bytes,
                                   const char* name = "photo.jpg") {
    const auto path = dir.path() / name;
    testutil::WriteBytes(path, bytes);
    return path;
}

std::vector<std::string> FolderEntries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(InjectJpegExifFile, ReplacesTheFileKeepingItsPermissions) {
    testutil::TempDir dir;
    const Bytes original = Join({kSoi, kApp0, kOldExif, Tail()});
    const auto path = WriteFixture(dir, original);
    // Windows keeps only whether the file is read-only.
    std::filesystem::permissions(path, std::filesystem::perms(0640));
    const auto permissions = std::filesystem::status(path).permissions();
    TIOParams p;
    SetSomeExif(p);
    TProgressRec progress;
    ASSERT_TRUE(InjectJpegEXIFFile(path, p, progress));
    EXPECT_EQ(testutil::ReadBytes(path), Join({kSoi, kApp0, NewSegment(p), Tail()}));
    EXPECT_EQ(std::filesystem::status(path).permissions(), permissions);
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>({"photo.jpg"}));
}

TEST(InjectJpegExifFile, ASymbolicLinkKeepsPointingAtTheRewrittenPhoto) {
    testutil::TempDir dir;
    const auto path = WriteFixture(dir, Join({kSoi, kApp0, Tail()}));
    const auto link = dir.path() / "link.jpg";
    std::error_code ec;
    std::filesystem::create_symlink(path, link, ec);
    if (ec) GTEST_SKIP() << "this system makes no symbolic links here: " << ec.message();
    TIOParams p;
    SetSomeExif(p);
    TProgressRec progress;
    ASSERT_TRUE(InjectJpegEXIFFile(link, p, progress));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(testutil::ReadBytes(path), Join({kSoi, kApp0, NewSegment(p), Tail()}));
}

TEST(InjectJpegExifFile, EveryFailureLeavesTheFileAsItWas) {
    TIOParams p;
    SetSomeExif(p);
    TIOParams huge;
    SetSomeExif(huge);
    huge.setEXIF_UserComment(std::u16string(35000, u'x'));
    struct Case {
        const char* name;
        Bytes bytes;
        const TIOParams* params;
        unsigned mode;
        bool throws;
    };
    const Case cases[] = {
        {"two EXIF blocks", Join({kSoi, kApp0, kOldExif, kApp2, kOldExif, Tail()}), &p, 0644, false},
        {"payload too large", Join({kSoi, kApp0, kOldExif, Tail()}), &huge, 0644, false},
        {"read-only file", Join({kSoi, kApp0, kOldExif, Tail()}), &p, 0444, true},
    };
    for (const auto& c : cases) {
        testutil::TempDir dir;
        const auto path = WriteFixture(dir, c.bytes);
        std::filesystem::permissions(path, std::filesystem::perms(c.mode));
        TProgressRec progress;
        if (c.throws)
            EXPECT_THROW(InjectJpegEXIFFile(path, *c.params, progress), platform::EFileError) << c.name;
        else
            EXPECT_FALSE(InjectJpegEXIFFile(path, *c.params, progress)) << c.name;
        EXPECT_EQ(testutil::ReadBytes(path), c.bytes) << c.name;
        EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>({"photo.jpg"})) << c.name;
    }
}

TEST(InjectJpegExifFile, AFileThatGoesAwayDuringTheRewriteIsNotRecreated) {
    testutil::TempDir dir;
    const auto path = WriteFixture(dir, Join({kSoi, kApp0, Tail()}));
    TIOParams p;
    SetSomeExif(p);
    TProgressRec progress;
    progress.OnProgress = [&](int) { std::filesystem::remove(path); };
    std::string refusal;
    EXPECT_FALSE(InjectJpegEXIFFile(path, p, progress, nullptr, &refusal));
    EXPECT_EQ(refusal, "it was changed by another program since it was read");
    EXPECT_TRUE(FolderEntries(dir.path()).empty());
}

TEST(InjectJpegExifFile, AFileChangedDuringTheRewriteKeepsTheOtherChange) {
    testutil::TempDir dir;
    const auto path = WriteFixture(dir, Join({kSoi, kApp0, Tail()}));
    const Bytes other = Join({kSoi, kApp0, kApp2, Tail()});
    TIOParams p;
    SetSomeExif(p);
    TProgressRec progress;
    bool once = false;
    progress.OnProgress = [&](int) {
        if (!once) testutil::WriteBytes(path, other);
        once = true;
    };
    std::string refusal;
    EXPECT_FALSE(InjectJpegEXIFFile(path, p, progress, nullptr, &refusal));
    EXPECT_EQ(refusal, "it was changed by another program since it was read");
    EXPECT_EQ(testutil::ReadBytes(path), other);
}

#ifndef _WIN32
// (These build their cases with POSIX calls: file times to the nanosecond, named
// pipes, devices, and names longer than Windows' classic path limit.)

// The update reads the photo once: the record comes from those bytes and the new
// file is built from them. Whatever another program does to the file after that
// read, even within the same second and at the same size, is kept.
TEST(InjectJpegExifFile, AChangeMadeBetweenTheReadAndTheWriteIsKept) {
    const Bytes original = Join({kSoi, kApp0, kOldExif, Tail()});
    // Same size as the original: a different APP2 payload in place of the Exif one.
    Bytes sameSize = original;
    sameSize[kSoi.size() + kApp0.size() + 1] = 0xE2;
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
    };
    const Case cases[] = {
        {"rewritten in place, same size, same second",
         [&](const std::filesystem::path& path) {
             struct stat st;
             stat(path.c_str(), &st);
             testutil::WriteBytes(path, sameSize);
             // The same second, another nanosecond.
             timespec times[2] = {st.st_atim, st.st_mtim};
             times[1].tv_nsec = (st.st_mtim.tv_nsec + 1) % 1000000000;
             utimensat(AT_FDCWD, path.c_str(), times, 0);
         }},
        {"swapped for another file with the same size and times",
         [&](const std::filesystem::path& path) {
             struct stat st;
             stat(path.c_str(), &st);
             const auto other = path.parent_path() / "other.jpg";
             testutil::WriteBytes(other, sameSize);
             timespec times[2] = {st.st_atim, st.st_mtim};
             utimensat(AT_FDCWD, other.c_str(), times, 0);
             std::filesystem::rename(other, path);
         }},
        {"grown by a byte, times put back",
         [&](const std::filesystem::path& path) {
             struct stat st;
             stat(path.c_str(), &st);
             Bytes longer = original;
             longer.push_back(0);
             testutil::WriteBytes(path, longer);
             timespec times[2] = {st.st_atim, st.st_mtim};
             utimensat(AT_FDCWD, path.c_str(), times, 0);
         }},
        {"removed", [](const std::filesystem::path& path) { std::filesystem::remove(path); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const auto path = WriteFixture(dir, original);
        TImageIO io;
        ASSERT_TRUE(io.ParamsFromFileForUpdate(path));
        c.change(path);
        const std::vector<std::string> entries = FolderEntries(dir.path());
        const Bytes changed = std::filesystem::exists(path) ? testutil::ReadBytes(path) : Bytes();
        SetSomeExif(io.Params());
        EXPECT_FALSE(io.InjectJpegEXIF(path));
        EXPECT_EQ(io.InjectRefusal(), "it was changed by another program since it was read");
        EXPECT_EQ(FolderEntries(dir.path()), entries);
        if (std::filesystem::exists(path)) {
            EXPECT_EQ(testutil::ReadBytes(path), changed);
        }
    }
}

// A named pipe, a device and a folder with a photo's name are refused at once by
// every road that reads or writes a photo: none of them is opened.
TEST(InjectJpegExifFile, OnlyRegularFilesAreReadOrWritten) {
    testutil::TempDir dir;
    const auto pipe = dir.path() / "pipe.jpg";
    testutil::PipeWatch watch(pipe);
    ASSERT_TRUE(watch.Made());
    const auto device = dir.path() / "device.jpg";
    std::filesystem::create_symlink("/dev/zero", device); // endless, were it read
    const auto folder = dir.path() / "folder.jpg";
    std::filesystem::create_directory(folder);
    TIOParams p;
    SetSomeExif(p);
    for (const auto& path : {pipe, device, folder}) {
        SCOPED_TRACE(path.filename().string());
        EXPECT_THROW(platform::FileForUpdate(path, std::chrono::milliseconds(0)), platform::ENotRegularFile);
        TProgressRec progress;
        std::string refusal;
        EXPECT_FALSE(InjectJpegEXIFFile(path, p, progress, nullptr, &refusal));
        EXPECT_EQ(refusal, "it is not a regular file");
        TImageIO io;
        EXPECT_FALSE(io.ParamsFromFile(path));
        EXPECT_FALSE(io.ParamsFromFileForUpdate(path));
        SetSomeExif(io.Params());
        EXPECT_FALSE(io.InjectJpegEXIF(path));
        EXPECT_EQ(io.InjectRefusal(), "it is not a regular file");
        EXPECT_THROW(io.LoadFromFileJpeg(path), EIEFileOpenError);
        EXPECT_THROW(TFileStream(path, TFileStream::OpenRead), EStreamError);
    }
    EXPECT_FALSE(watch.Opened());
    EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"device.jpg", "folder.jpg", "pipe.jpg"}));
}

// The new file needs no name of its own while it is written, so a photo whose name
// is as long as the file system allows is rewritten like any other.
TEST(InjectJpegExifFile, APhotoWithANameOfUpTo255BytesIsRewritten) {
    for (const size_t length : {250u, 255u}) {
        testutil::TempDir dir;
        const std::string name = std::string(length - 4, 'n') + ".jpg";
        const auto path = WriteFixture(dir, Join({kSoi, kApp0, kOldExif, Tail()}), name.c_str());
        TImageIO io;
        ASSERT_TRUE(io.ParamsFromFileForUpdate(path)) << length;
        SetSomeExif(io.Params());
        EXPECT_TRUE(io.InjectJpegEXIF(path)) << length << ": " << io.InjectRefusal();
        EXPECT_EQ(testutil::ReadBytes(path), Join({kSoi, kApp0, NewSegment(io.Params()), Tail()}));
        EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>({name}));
    }
}

TEST(InjectJpegExifFile, AMissingFileThrows) {
    testutil::TempDir dir;
    TIOParams p;
    SetSomeExif(p);
    TProgressRec progress;
    EXPECT_THROW(InjectJpegEXIFFile(dir.path() / "none.jpg", p, progress), platform::EFileError);
    EXPECT_TRUE(FolderEntries(dir.path()).empty());
}

#endif

// A child rewrites a large photo again and again and is killed at points spread
// over a rewrite (reading, building, writing, flushing, renaming): the photo is
// always either the old file or the new one, never a mix, and nothing else is left
// in the folder.
TEST(InjectJpegExifFile, AKilledRewriteLeavesTheOldOrTheNewFileAndNothingElse) {
#ifdef _WIN32
    GTEST_SKIP() << "the rewriting child is made with fork(), which Windows does not have";
#else
    testutil::TempDir dir;
    Bytes scan(8 << 20);
    std::mt19937 rng(12345);
    for (auto& b : scan)
        b = static_cast<uint8_t>(rng() % 255); // no FF: plain scan bytes
    const Bytes original = Join({kSoi, kApp0, kOldExif, kImageHeader, scan, kEoi});
    TIOParams p;
    SetSomeExif(p);
    const Bytes rewritten = Join({kSoi, kApp0, NewSegment(p), kImageHeader, scan, kEoi});
    const auto path = dir.path() / "photo.jpg";

    // How long one rewrite takes here, so that the kills cover all of it.
    testutil::WriteBytes(path, original);
    const auto start = std::chrono::steady_clock::now();
    {
        TProgressRec progress;
        ASSERT_TRUE(InjectJpegEXIFFile(path, p, progress));
    }
    const auto once =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

    constexpr int kRounds = 40;
    int sawOld = 0, sawNew = 0;
    for (int round = 0; round < kRounds; ++round) {
        testutil::WriteBytes(path, original);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                TProgressRec progress;
                try {
                    InjectJpegEXIFFile(path, p, progress);
                } catch (...) {
                    _exit(3);
                }
            }
        }
        // Spread over two rewrites, with some jitter.
        const auto wait = once * 2 * round / kRounds + std::chrono::microseconds(rng() % 2000);
        std::this_thread::sleep_for(wait);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        const Bytes now = testutil::ReadBytes(path);
        const bool isOld = now == original, isNew = now == rewritten;
        ASSERT_TRUE(isOld || isNew) << "round " << round << ": " << now.size() << " bytes";
        sawOld += isOld;
        sawNew += isNew;
        EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>({"photo.jpg"})) << "round " << round;
    }
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
#endif
}

} // namespace

namespace {

int RunSetGps(const std::filesystem::path& file, const std::string& args) {
    int status = 0;
    testutil::RunCommand(testutil::ShellQuote(VELLIMAP_META_TOOL) + " setgps " +
                             testutil::ShellQuote(testutil::PathText(file)) + " " + args + " >" +
                             testutil::NullDevice() + " 2>&1",
                         &status);
    return testutil::ExitCode(status);
}

TEST(SetGpsCommand, ExitsWithZeroOnlyWhenThePhotoWasRewritten) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::string args;
        unsigned mode;
        int exitCode;
    };
    const Case cases[] = {
        {"a position", Join({kSoi, kApp0, kOldExif, Tail()}), "-33.8567844 151.2152967 --notes " + testutil::ShellQuote("Opera House"),
         0644, 0},
        {"latitude out of range", Join({kSoi, kApp0, Tail()}), "91 10", 0644, 2},
        {"not a number", Join({kSoi, kApp0, Tail()}), "north 10", 0644, 2},
        {"a decimal comma", Join({kSoi, kApp0, Tail()}), "48,85 2,29", 0644, 2},
        {"unknown option", Join({kSoi, kApp0, Tail()}), "48 2 --note x", 0644, 2},
        {"no APP segment", Join({kSoi, Tail()}), "48 2", 0644, 0},
        {"two EXIF blocks", Join({kSoi, kApp0, kOldExif, kApp2, kOldExif, Tail()}), "48 2", 0644, 1},
        {"read-only file", Join({kSoi, kApp0, Tail()}), "48 2", 0444, 1},
    };
    for (const auto& c : cases) {
        testutil::TempDir dir;
        const auto path = WriteFixture(dir, c.bytes);
        std::filesystem::permissions(path, std::filesystem::perms(c.mode));
        EXPECT_EQ(RunSetGps(path, c.args), c.exitCode) << c.name;
        if (c.exitCode != 0) {
            EXPECT_EQ(testutil::ReadBytes(path), c.bytes) << c.name;
        } else {
            EXPECT_NE(testutil::ReadBytes(path), c.bytes) << c.name;
        }
    }
}

} // namespace
