// MakerNotes whose entries point outside the MakerNote's own bytes, made in code:
// a Nikon MakerNote whose scan directory (0x0E10) lies past its counted bytes, and
// a Canon MakerNote whose value offsets are stale (exiftool: "Possibly incorrect
// maker notes offsets"). Geotagged with notes by the diagnostic tool, exiftool
// must read the same MakerNote values with no new warning, or the update is
// refused and the photo left byte for byte as it was.
#include "exiftooljson.h"
#include "jpegfixture.h"
#include "metadata/imageio.h"
#include "metadata/inject.h"
#include "testutil.h"
#include "tiff_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// A Nikon MakerNote (big-endian, offsets from its own TIFF header) whose scan
// directory, with a film type and a bit depth, lies 8 bytes past the MakerNote's
// counted bytes; the pointer to it has the type given.
Bytes NikonBlock(uint16_t pointerType) {
    tifffixture::Bytes t(true);
    const std::string make("NIKON CORPORATION\0", 18);
    const uint32_t makeAt = 8 + 30, exifAt = makeAt + 18, noteAt = exifAt + 18;
    tifffixture::Bytes note(false);
    const uint32_t scanAt = 8 + 30 + 8, filmAt = scanAt + 30; // from the MakerNote's TIFF header
    const std::string film("Kodachrome 64\0", 14);
    note.Text(std::string("Nikon\0\x02\x10\0\0", 10)).Header(8).U16(2);
    note.EntryInline(0x0001, 7, 4, {'0', '2', '1', '0'});
    if (pointerType == 3)
        note.EntryInline(0x0E10, 3, 1, note.Encode(scanAt, 2));
    else
        note.Entry(0x0E10, pointerType, 1, scanAt);
    note.U32(0);
    const uint32_t counted = static_cast<uint32_t>(note.Size());
    note.Zeros(8).U16(2).Entry(0x0002, 2, 14, filmAt).EntryInline(0x0041, 3, 1, note.Encode(16, 2)).U32(0);
    note.Text(film);
    t.Header(8).U16(2).Entry(0x010F, 2, 18, makeAt).Entry(0x8769, 4, 1, exifAt).U32(0).Text(make);
    t.U16(1).Entry(0x927C, 7, counted, noteAt).U32(0).Raw(note.Data());
    return t.Data();
}

// A Canon MakerNote (offsets from the start of the TIFF data) whose owner name and
// focal length offsets point `stale` bytes past where their values lie, followed by
// a UserComment of `comment` letters: with a small shift the stale places lie in
// the comment, with a large one past the end of the block.
Bytes CanonBlock(uint32_t stale, uint32_t comment) {
    tifffixture::Bytes t(true);
    const uint32_t makeAt = 8 + 30, exifAt = makeAt + 6, noteAt = exifAt + 30;
    const uint32_t ownerAt = noteAt + 30, focalAt = ownerAt + 32, commentAt = focalAt + 8;
    std::string owner = "Stale Owner Name";
    owner.resize(32, '\0');
    std::string text = "ASCII\0\0\0";
    text.resize(8, '\0');
    for (uint32_t i = 0; i < comment; ++i)
        text += static_cast<char>('A' + i % 26);
    t.Header(8).U16(2).Entry(0x010F, 2, 6, makeAt).Entry(0x8769, 4, 1, exifAt).U32(0).Text(std::string("Canon\0", 6));
    t.U16(2).Entry(0x927C, 7, 30 + 32 + 8, noteAt).Entry(0x9286, 7, static_cast<uint32_t>(text.size()), commentAt);
    t.U32(0);
    t.U16(2).Entry(0x0002, 3, 4, focalAt + stale).Entry(0x0009, 2, 32, ownerAt + stale).U32(0);
    t.Text(owner).U16(1).U16(50).U16(23).U16(15).Text(text);
    return t.Data();
}

Bytes Photo(const Bytes& tiff) {
    Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
    payload.insert(payload.end(), tiff.begin(), tiff.end());
    return jpegfixture::MakeJpeg({{0xE1, payload}});
}

// exiftool's MakerNote values and its warnings (with validation), one line each.
std::set<std::string> Lines(const fs::path& file, const std::string& options) {
    std::set<std::string> out;
    std::istringstream in(testutil::RunCommand("exiftool " + options + " " + testutil::ShellQuote(file.string()) +
                                               " 2>&1"));
    for (std::string line; std::getline(in, line);)
        out.insert(line);
    return out;
}

const char* kValues = "-a -G1 -s -n -MakerNotes:all";
const char* kWarnings = "-a -s -validate -warning";

// The read-back check itself, without exiftool: a MakerNote whose stale offsets
// the new block would reach is refused; one whose scan directory lies past it is
// rewritten, its directory still where its pointer leads.
TEST(MakerNotePointers, TheReadBackCheckRefusesAMakerNoteThatWouldReadDifferently) {
    struct Case {
        const char* name;
        Bytes photo;
        const char* refusal;
    };
    const Case cases[] = {
        {"Nikon scan directory past the MakerNote", Photo(NikonBlock(4)), ""},
        {"Canon stale offsets into the UserComment", Photo(CanonBlock(40, 200)), ""},
        {"Canon stale offsets past the block", Photo(CanonBlock(150, 40)),
         "its MakerNote points at bytes that the rewrite would not keep where they are"},
    };
    for (const Case& c : cases) {
        TImageIO io;
        ASSERT_TRUE(io.ParamsFromBuffer(c.photo.data(), c.photo.size())) << c.name;
        io.Params().setEXIF_GPSPosition(-41.2865, 174.7762);
        io.Params().setEXIF_Notes(u"Stale, still here");
        TProgressRec progress;
        Bytes out;
        std::string refusal;
        EXPECT_EQ(RewriteJpegChecked(c.photo, io.Params(), progress, out, &refusal), *c.refusal == 0) << c.name;
        EXPECT_EQ(refusal, c.refusal) << c.name;
    }
}

TEST(MakerNotePointers, ValuesOutsideTheMakerNoteReadTheSameOrThePhotoIsLeftAsItWas) {
    if (!testutil::HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    struct Case {
        const char* name;
        Bytes tiff;
        bool written;
        const char* shows; // a value exiftool reads before and after
    };
    const Case cases[] = {
        {"Nikon scan directory past the MakerNote, LONG pointer", NikonBlock(4), true, "Kodachrome 64"},
        {"Nikon scan directory past the MakerNote, SHORT pointer", NikonBlock(3), true, "Kodachrome 64"},
        {"Nikon scan directory past the MakerNote, IFD pointer", NikonBlock(13), true, "Kodachrome 64"},
        {"Canon stale offsets into the UserComment", CanonBlock(40, 200), true, "OwnerName"},
        {"Canon stale offsets past the block, which the new block would reach", CanonBlock(150, 40), false,
         "Possibly incorrect maker notes offsets"},
    };
    testutil::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir.path() / "photo.jpg";
        const Bytes before = Photo(c.tiff);
        testutil::WriteBytes(file, before);
        const std::set<std::string> values = Lines(file, kValues), warnings = Lines(file, kWarnings);
        const bool shown = std::any_of(values.begin(), values.end(),
                                       [&](const std::string& l) { return l.find(c.shows) != std::string::npos; }) ||
                           std::any_of(warnings.begin(), warnings.end(), [&](const std::string& l) {
                               return l.find(c.shows) != std::string::npos;
                           });
        ASSERT_TRUE(shown) << "the fixture does not have the shape it is meant to have";
        int status = -1;
        const std::string said = testutil::RunCommand(
            testutil::ShellQuote(VELLIMAP_META_TOOL) + " setgps " + testutil::ShellQuote(file.string()) +
                " -41.2865 174.7762 --notes 'Stale, still here' 2>&1",
            &status);
        if (!c.written) {
            EXPECT_EQ(testutil::ExitCode(status), 1) << said;
            EXPECT_TRUE(testutil::ReadBytes(file) == before) << "a refused photo was changed";
            continue;
        }
        ASSERT_EQ(testutil::ExitCode(status), 0) << said;
        EXPECT_EQ(Lines(file, kValues), values);
        for (const std::string& w : Lines(file, kWarnings))
            if (!warnings.count(w) && w.rfind("Validate", 0) != 0) ADD_FAILURE() << "new warning: " << w;
        const auto gps = testutil::ExifToolJson("-n -GPS:GPSLatitude -GPS:GPSLatitudeRef", {file});
        ASSERT_TRUE(gps.count("photo.jpg"));
        EXPECT_NEAR(gps.at("photo.jpg").value("GPSLatitude", 0.0), 41.2865, 1e-7);
        EXPECT_EQ(gps.at("photo.jpg").value("GPSLatitudeRef", ""), "S");
    }
}

} // namespace
