/*
 * Checks that TIETagsHandler reads a MakerNote block from a stream, picks its byte order and
 * offset base from its leading bytes, exposes the entries through its getters and writes them back
 * with WriteToStream. Builders based on tifffixture::Bytes and WriteDir make the notes. Entries
 * turns a handler's Data() into byte-order-neutral tuples, and RoundTrip writes a note at an
 * offset and reads it again so the two can be compared. Further tests cover rejected blocks and
 * clearOnFail, the MovesUnchanged verdict, TIETagsHandlerRelocator and what BuildExifSegment
 * keeps. The corpus tests run over the JPEGs listed in INDEX.tsv and compare with exiftool when it
 * is installed.
 */
#include "metadata/tagshandler.h"

#include "metadata/imageio.h"
#include "metadata/inject.h"

#include "testutil.h"
#include "tiff_fixture.h"
#include "tiffread_testutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <tuple>

using tifffixture::Bytes;
using tifffixture::Cat;
using tifffixture::Field;
using tifffixture::WriteDir;

namespace {

// One decoded entry in a form that does not depend on the byte order the values are
// stored in: tag, type, count and the value's bytes put into little-endian order.
using Entry = std::tuple<uint16_t, uint16_t, uint32_t, std::vector<uint8_t>>;

// Reads two bytes low byte first. Entries uses this and Le32 for the count, tag, type, count and
// offset fields of Data() whatever order the note uses, so those fields are taken as little-endian
// there; only value bytes go through ToLittleEndian.
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Le32(const uint8_t* p) {
    // p[3] is widened to unsigned before the 24-bit shift, because as an int a byte of 0x80 or
    // more shifted there would overflow; the lower bytes fit an int after promotion.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Reverses each element of a value in place, so a big-endian value compares equal to the same
// value stored little-endian; a little-endian handler's bytes come back untouched. Example: SHORT
// 200 stored as 00 C8 becomes C8 00.
std::vector<uint8_t> ToLittleEndian(std::vector<uint8_t> v, uint16_t type, bool le) {
    if (le) return v;
    // A rational is two 4-byte integers, so each half is reversed alone: 35/10 stored as 00 00 00
    // 23 00 00 00 0A becomes 23 00 00 00 0A 00 00 00.
    const int w = type == TIFF_RATIONAL || type == TIFF_SRATIONAL ? 4 : TiffTypeSize(type);
    // One-byte types such as ASCII and UNDEFINED need no change; a trailing piece shorter than one
    // element is left as it is.
    if (w > 1)
        for (size_t i = 0; i + static_cast<size_t>(w) <= v.size(); i += static_cast<size_t>(w))
            std::reverse(v.begin() + static_cast<std::ptrdiff_t>(i),
                         v.begin() + static_cast<std::ptrdiff_t>(i) + w);
    return v;
}

// Decodes the directory kept in Data(): a 2-byte count, 12-byte entries of tag, type, count and
// value-or-offset, and out-of-line values at offsets counted from the start of Data(). Two
// handlers with the same values give the same result whatever their byte order, which lets
// RoundTrip compare a reread copy with its source.
std::vector<Entry> Entries(const TIETagsHandler& h) {
    std::vector<Entry> out;
    const std::vector<uint8_t>& d = h.Data().Bytes();
    // Fewer than two bytes hold no count, as for a cleared handler, so the result is empty.
    if (d.size() < 2) return out;
    const size_t n = Le16(d.data());
    EXPECT_LE(2 + 12 * n, d.size()) << "the count names only entries that are there";
    // Stops at the announced count or at the last complete entry, so a short buffer yields what it
    // holds once the expectation above has flagged it.
    for (size_t i = 0; i < n && 2 + 12 * (i + 1) <= d.size(); ++i) {
        const uint8_t* e = d.data() + 2 + 12 * i;
        const uint16_t type = Le16(e + 2);
        const uint32_t count = Le32(e + 4);
        // Computed in 64 bits: a huge count times an 8-byte type would wrap in 32 bits and could
        // pass the inline test below. Example: LONG with count 3 gives 12 bytes, so the value is
        // read out of line.
        const uint64_t size = static_cast<uint64_t>(count) * static_cast<uint64_t>(TiffTypeSize(type));
        std::vector<uint8_t> value;
        // Values of up to 4 bytes sit in the entry's own value field from its first byte; a size
        // of 0, as for an emptied entry, gives an empty vector.
        if (size <= 4) {
            value.assign(e + 8, e + 8 + size);
        } else {
            const uint32_t at = Le32(e + 8);
            // at is added to the 64-bit size, so the sum cannot wrap; an offset past the end
            // leaves the value empty while the entry itself is still listed.
            EXPECT_LE(at + size, d.size());
            if (at + size <= d.size())
                value.assign(d.begin() + at, d.begin() + static_cast<std::ptrdiff_t>(at + size));
        }
        // Tag, type and count go in as read; only the value is turned into little-endian order,
        // using the handler's own order.
        out.emplace_back(Le16(e), type, count, ToLittleEndian(value, type, h.LittleEndian()));
    }
    return out;
}

// Writes the handler's MakerNote into a fresh stream at an even position and reads it
// back as the EXIF reader would, with offsets counted from the stream's start.
std::vector<Entry> RoundTrip(TIETagsHandler& h, std::vector<uint8_t>* written = nullptr) {
    TMemoryStream out;
    // Ten filler bytes before the note make offsets counted from the stream's start and from the
    // note's start differ by 10, so a mix-up between them shows in the reread.
    out.Bytes().assign(10, 0xEE); // the MakerNote does not start the stream
    out.SetPosition(10);
    // WriteToStream returns the number of bytes written and must leave the position just past
    // them; the next two checks hold it to both.
    const int n = h.WriteToStream(out, 0);
    EXPECT_GT(n, 0);
    EXPECT_EQ(out.Position(), 10 + n);
    // The optional copy holds exactly the note's bytes, without the filler, for byte-level checks.
    if (written) written->assign(out.Bytes().begin() + 10, out.Bytes().end());
    out.SetPosition(10);
    TIETagsHandler back;
    // The reread declares the EXIF as little-endian, the order the writer's output is read in
    // throughout these tests, and gives the note's position, 10.
    EXPECT_TRUE(back.ReadFromStream(out, n, true, 10, true));
    // The signature must come through, since on reading it selects the layout.
    EXPECT_EQ(back.EXIFMakerInfo().signature, h.EXIFMakerInfo().signature);
    return Entries(back);
}

// Built with an explicit length because the text holds zero bytes; constructing from a plain C
// string would stop at the first of them.
const std::string kNikon3("Nikon\0\x02\x10\0\0", 10);

// A Nikon type 3 MakerNote: signature, its own big-endian TIFF header, a directory
// whose offsets count from that header.
Bytes NikonType3() {
    // false makes the builder write big-endian; the header after the signature is checked byte for
    // byte in the first round-trip test: the byte-order mark, 42 and a directory offset of 8.
    Bytes b(false);
    b.Text(kNikon3).Header(8);
    // The 4-byte UNDEFINED and the two SHORTs fit inside their entries, while the 8-byte ASCII,
    // the rational 35/10 and the three LONGs are stored after the directory, with offsets counted
    // from byte 10 where the header starts.
    WriteDir(b,
             {
                 {0x0001, TIFF_UNDEFINED, 4, {'0', '2', '1', '0'}},
                 {0x0002, TIFF_SHORT, 2, Cat(b.Encode(0, 2), b.Encode(200, 2))},
                 {0x0004, TIFF_ASCII, 8, {'N', 'O', 'R', 'M', 'A', 'L', ' ', 0}},
                 {0x0085, TIFF_RATIONAL, 1, Cat(b.Encode(35, 4), b.Encode(10, 4))},
                 {0x0025, TIFF_LONG, 3, Cat(Cat(b.Encode(1, 4), b.Encode(2, 4)), b.Encode(0x01020304, 4))},
             },
             0, 10);
    return b;
}

TEST(TagsHandler, NikonType3IsReadWithItsOwnHeaderAndWrittenBackTheSame) {
    Bytes note = NikonType3();
    // Inside a little-endian EXIF block at position 100: the header decides the order.
    std::vector<uint8_t> exif(100, 0);
    exif.insert(exif.end(), note.Data().begin(), note.Data().end());
    TMemoryStream s(exif);
    s.SetPosition(100);
    TIETagsHandler h;
    // The note sits at byte 100 of a block read as little-endian and is given that position, yet
    // the handler reports big-endian: its own header, not the EXIF order, decides.
    ASSERT_TRUE(h.ReadFromStream(s, static_cast<int64_t>(note.Size()), true, 100, true));
    EXPECT_EQ(h.EXIFMakerInfo().signature, kNikon3);
    EXPECT_FALSE(h.LittleEndian());
    EXPECT_EQ(h.Count(), 5);
    EXPECT_EQ(h.GetString(0x0004), "NORMAL ");
    // Index 1 of the SHORT pair is its second value, 200; index 2 of the LONG triple is its last,
    // whose four distinct bytes show the width and order are right.
    EXPECT_EQ(h.GetIntegerIndexed(0x0002, 1), 200);
    EXPECT_DOUBLE_EQ(h.GetRational(0x0085, -1), 3.5);
    EXPECT_EQ(h.GetIntegerIndexed(0x0025, 2), 0x01020304);
    // TagLength is the value's size in bytes: three LONGs of 4 bytes each.
    EXPECT_EQ(h.TagLength(0x0025), 12);
    EXPECT_TRUE(h.TagExists(0x0001));
    EXPECT_EQ(h.GetDataType(0x0085), TIFF_RATIONAL);
    // UnparsedData keeps the whole block as read, signature and header included, not just the
    // directory.
    EXPECT_EQ(std::vector<uint8_t>(h.UnparsedData(), h.UnparsedData() + h.UnparsedDataLength()), note.Data());

    std::vector<uint8_t> written;
    // Entries is taken before writing so the reread is compared with the handler's own decoded
    // state.
    const std::vector<Entry> before = Entries(h);
    EXPECT_EQ(RoundTrip(h, &written), before);
    ASSERT_GE(written.size(), 18u);
    EXPECT_EQ(std::string(written.begin(), written.begin() + 10), kNikon3);
    // Bytes 10 to 17 must be a big-endian TIFF header naming a directory 8 bytes from it, so the
    // writer keeps the note's own order and offset base.
    EXPECT_EQ(std::vector<uint8_t>(written.begin() + 10, written.begin() + 18),
              (std::vector<uint8_t>{'M', 'M', 0, 0x2A, 0, 0, 0, 8}));
    // The directory came through unchanged, so the block is byte for byte the same.
    EXPECT_EQ(written, note.Data());
}

TEST(TagsHandler, FujifilmDirectoryLiesAtTheOffsetAfterItsSignature) {
    Bytes b(true);
    // The 8-byte signature is followed by a little-endian offset of 12, counted from the note's
    // first byte: the 8 signature bytes plus these 4 put the directory right after.
    b.Text("FUJIFILM").U32(12);
    WriteDir(b, {
                    {0x0000, TIFF_UNDEFINED, 4, {'0', '1', '3', '0'}},
                    {0x1000, TIFF_ASCII, 8, {'N', 'O', 'R', 'M', 'A', 'L', ' ', 0}},
                    {0x1001, TIFF_SHORT, 1, b.Encode(3, 2)},
                });
    TMemoryStream s(b.Data());
    TIETagsHandler h;
    // The EXIF order passed is big-endian, yet the note must be read little-endian.
    ASSERT_TRUE(h.ReadFromStream(s, static_cast<int64_t>(b.Size()), false, 0, true))
        << "little-endian whatever the EXIF";
    EXPECT_TRUE(h.LittleEndian());
    EXPECT_EQ(h.GetString(0x1000), "NORMAL ");
    EXPECT_EQ(h.GetInteger(0x1001), 3);

    std::vector<uint8_t> written;
    EXPECT_EQ(RoundTrip(h, &written), Entries(h));
    // The offset field keeps the value 12 in little-endian order, so the written layout matches
    // the one read.
    EXPECT_EQ(std::vector<uint8_t>(written.begin() + 8, written.begin() + 12),
              (std::vector<uint8_t>{0x0C, 0, 0, 0}));
    EXPECT_EQ(written, b.Data());
}

// A MakerNote at position `at` of a TIFF block whose offsets count from the block's
// start (as Olympus and makers without a signature store them).
Bytes AbsoluteNote(bool le, const std::string& signature, size_t at) {
    // Zero filler up to at places the note inside a block whose offsets count from byte 0. The
    // value 70000 needs more than 16 bits, and 0x0102 reads as 0x0201 if swapped, so a wrong width
    // or order shows.
    Bytes b(le);
    b.Zeros(at).Text(signature);
    WriteDir(b, {
                    {0x0200, TIFF_LONG, 3, Cat(Cat(b.Encode(0, 4), b.Encode(1, 4)), b.Encode(70000, 4))},
                    {0x0201, TIFF_SHORT, 1, b.Encode(0x0102, 2)},
                    {0x0207, TIFF_ASCII, 6, {'D', '4', '0', '4', '9', 0}},
                    {0x0204, TIFF_RATIONAL, 1, Cat(b.Encode(100, 4), b.Encode(100, 4))},
                });
    return b;
}

TEST(TagsHandler, SignaturesSelectTheByteOrderAndTheOffsetBase) {
    struct Case {
        const char* name;
        std::string signature;
        bool exifLE;
        bool noteLE;
    };
    // In four rows the note follows the EXIF order; the row with little-endian EXIF and a
    // big-endian note checks a signature that fixes the order regardless.
    const Case cases[] = {
        {"Olympus, little-endian EXIF", std::string("OLYMP\0\x02\0", 8), true, true},
        {"Olympus, big-endian EXIF", std::string("OLYMP\0\x02\0", 8), false, false},
        {"unknown maker, little-endian", "", true, true},
        {"unknown maker, big-endian", "", false, false},
        {"Casio is always big-endian", std::string("QVC\0\0\0", 6), true, false},
        {"Panasonic", std::string("Panasonic\0\0\0", 12), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t at = 50;
        // The note is built in the order it must be read in, while the read gets the EXIF order
        // separately, so a row where the two differ passes only if the signature overrides the
        // EXIF.
        Bytes b = AbsoluteNote(c.noteLE, c.signature, at);
        TMemoryStream s(b.Data());
        s.SetPosition(at);
        TIETagsHandler h;
        // The length counts only the note from at onward, and at is passed as the note's position
        // in the block.
        ASSERT_TRUE(h.ReadFromStream(s, static_cast<int64_t>(b.Size() - at), c.exifLE, at, true));
        EXPECT_EQ(h.EXIFMakerInfo().signature, c.signature);
        EXPECT_EQ(h.LittleEndian(), c.noteLE);
        EXPECT_EQ(h.GetIntegerIndexed(0x0200, 2), 70000);
        EXPECT_EQ(h.GetInteger(0x0201), 0x0102);
        EXPECT_EQ(h.GetString(0x0207), "D4049");
        EXPECT_DOUBLE_EQ(h.GetRational(0x0204, 0), 1.0);
        EXPECT_EQ(RoundTrip(h), Entries(h));
    }
}

TEST(TagsHandler, BigEndianNoteWrittenLittleEndianKeepsItsValues) {
    // A row that takes the EXIF byte order, read from big-endian EXIF, is written
    // little-endian (the EXIF around it always is); its values must follow.
    Bytes b = AbsoluteNote(false, "", 0);
    TMemoryStream s(b.Data());
    TIETagsHandler h;
    ASSERT_TRUE(h.ReadFromStream(s, static_cast<int64_t>(b.Size()), false, 0, true));
    TMemoryStream out;
    // Written without RoundTrip's filler; the reread declares little-endian EXIF, and
    // LittleEndian() on the copy shows the values were converted, not copied byte for byte.
    const int n = h.WriteToStream(out, 0);
    ASSERT_GT(n, 0);
    out.SetPosition(0);
    TIETagsHandler back;
    ASSERT_TRUE(back.ReadFromStream(out, n, true, 0, true));
    EXPECT_TRUE(back.LittleEndian());
    EXPECT_EQ(back.GetIntegerIndexed(0x0200, 2), 70000);
    EXPECT_EQ(back.GetInteger(0x0201), 0x0102);
    EXPECT_EQ(back.GetString(0x0207), "D4049");
    EXPECT_DOUBLE_EQ(back.GetRational(0x0204, 0), 1.0);
}

// A bare little-endian directory of n SHORT entries (tags 1..n, value = tag).
Bytes ManyEntries(int n) {
    Bytes b(true);
    std::vector<Field> fields;
    for (int i = 1; i <= n; ++i)
        fields.push_back({static_cast<uint16_t>(i), TIFF_SHORT, 1, b.Encode(static_cast<uint64_t>(i), 2)});
    WriteDir(b, fields);
    return b;
}

TEST(TagsHandler, DirectoriesThatDoNotDecode) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // 257 entries is one more than the 256 the next test accepts. The six-byte block announces 16
    // entries but leaves 4 bytes after the count, so no 12-byte entry fits at all, unlike the
    // five-announced case below. The offset case points to byte 255 of a 14-byte block.
    const Case cases[] = {
        {"257 entries", ManyEntries(257).Data()},
        {"one byte", {0x01}},
        {"signature only", {'F', 'U', 'J', 'I', 'F', 'I', 'L', 'M'}},
        {"directory offset past the end",
         Cat({'F', 'U', 'J', 'I', 'F', 'I', 'L', 'M'}, {0xFF, 0, 0, 0, 1, 0})},
        {"entries longer than the note", {0x10, 0x00, 0x01, 0x00, 0x03, 0x00}},
        {"Nikon header cut short", Cat(std::vector<uint8_t>(kNikon3.begin(), kNikon3.end()), {'M', 'M', 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMemoryStream s(c.bytes);
        TIETagsHandler h;
        // With clearOnFail true a failed read keeps nothing: no raw bytes, no directory, no
        // entries.
        EXPECT_FALSE(h.ReadFromStream(s, static_cast<int64_t>(c.bytes.size()), true, 0, true));
        EXPECT_EQ(h.UnparsedData(), nullptr);
        EXPECT_EQ(h.Data().Size(), 0);
        EXPECT_EQ(h.Count(), 0);

        if (c.bytes.size() < 2) continue;
        s.SetPosition(0);
        EXPECT_FALSE(h.ReadFromStream(s, static_cast<int64_t>(c.bytes.size()), true, 0, false));
        // Without clearOnFail the handler keeps exactly the input's length and bytes, while Data()
        // stays empty, so nothing would be serialised from a directory.
        ASSERT_EQ(h.UnparsedDataLength(), static_cast<int>(c.bytes.size()))
            << "raw bytes kept without clearOnFail";
        EXPECT_EQ(std::vector<uint8_t>(h.UnparsedData(), h.UnparsedData() + h.UnparsedDataLength()), c.bytes);
        EXPECT_EQ(h.Data().Size(), 0);
    }
}

TEST(TagsHandler, TheLargestDirectoryRoundTrips) {
    Bytes b = ManyEntries(256);
    TMemoryStream s(b.Data());
    TIETagsHandler h;
    // 256 entries is the most the handler takes; the last tag, 256, still reads its value and the
    // whole set survives writing.
    ASSERT_TRUE(h.ReadFromStream(s, static_cast<int64_t>(b.Size()), true, 0, true));
    EXPECT_EQ(h.Count(), 256);
    EXPECT_EQ(h.GetInteger(256), 256);
    EXPECT_EQ(RoundTrip(h), Entries(h));
}

TEST(TagsHandler, CountFollowsTheEntriesActuallyTaken) {
    // Five entries announced, four present before the note ends.
    Bytes b(true);
    b.U16(5);
    for (uint16_t t = 1; t <= 4; ++t)
        b.EntryInline(t, TIFF_SHORT, 1, b.Encode(t, 2));
    // Ten zero bytes follow the four entries, too few for the fifth 12-byte entry, so reading
    // stops after four and still succeeds.
    b.Zeros(10);
    TMemoryStream s(b.Data());
    TIETagsHandler h;
    ASSERT_TRUE(h.ReadFromStream(s, static_cast<int64_t>(b.Size()), true, 0, true));
    // The stored count is rewritten to the four entries kept, and Data() holds only the count and
    // those entries since every value is inline: 2 + 4 * 12 = 50 bytes.
    EXPECT_EQ(Le16(h.Data().Bytes().data()), 4);
    EXPECT_EQ(h.Data().Size(), 2 + 4 * 12);
    EXPECT_EQ(h.Count(), 4);
    EXPECT_EQ(h.GetInteger(4), 4);
    std::vector<uint8_t> written;
    EXPECT_EQ(RoundTrip(h, &written).size(), 4u);
    // The written copy carries the corrected count as well.
    EXPECT_EQ(Le16(written.data()), 4);
}

TEST(TagsHandler, DataOutsideTheNoteLeavesAnEmptyEntry) {
    Bytes b(true);
    b.U16(2);
    b.Entry(0x0010, TIFF_RATIONAL, 1, 0x1000); // 8 bytes far past the end
    b.EntryInline(0x0011, TIFF_SHORT, 1, b.Encode(9, 2));
    // The whole note is 30 bytes: count, two entries and this next-directory field, so offset
    // 0x1000 lies far outside it.
    b.U32(0);
    TMemoryStream s(b.Data());
    TIETagsHandler h;
    // The read still succeeds; the unreadable entry is kept with length 0 and its neighbour is
    // unaffected.
    ASSERT_TRUE(h.ReadFromStream(s, static_cast<int64_t>(b.Size()), true, 0, true));
    ASSERT_EQ(h.Count(), 2);
    EXPECT_EQ(h.TagLength(0x0010), 0);
    const std::vector<Entry> back = RoundTrip(h);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(std::get<2>(back[0]), 0u) << "written back with count 0";
    EXPECT_EQ(std::get<3>(back[1]), (std::vector<uint8_t>{9, 0}));
}

TEST(TagsHandler, BlockMovedWithoutAdjustingItsOffsetsIsReadWhereItsDataLies) {
    // A note whose offsets count from the EXIF start, moved 40 bytes towards the
    // start by a program that left its offsets as they were.
    const size_t at = 100;
    Bytes b = AbsoluteNote(true, "", at);
    // End of the directory: the count field, four 12-byte entries and the 4-byte next-directory
    // field.
    const size_t dirEnd = at + 2 + 4 * 12 + 4;
    std::vector<uint8_t> moved = b.Data();
    // Adds 40 to each out-of-line offset, written back little-endian, so every stored offset
    // points 40 bytes past its data; inline values hold no offset and are skipped by the size
    // test.
    for (size_t e = at + 2; e < dirEnd - 4; e += 12) {
        const uint16_t type = Le16(&moved[e + 2]);
        if (static_cast<uint64_t>(Le32(&moved[e + 4])) * static_cast<uint64_t>(TiffTypeSize(type)) <= 4)
            continue;
        const uint32_t v = Le32(&moved[e + 8]) + 40;
        for (int k = 0; k < 4; ++k)
            moved[e + 8 + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (8 * k));
    }
    TMemoryStream s(moved);
    s.SetPosition(at);
    TIETagsHandler h;
    // All out-of-line entries agree on one shift of 40, and the asserted values show the data is
    // found where it really lies.
    ASSERT_TRUE(h.ReadFromStream(s, static_cast<int64_t>(moved.size() - at), true, at, true));
    EXPECT_EQ(h.GetIntegerIndexed(0x0200, 2), 70000);
    EXPECT_EQ(h.GetString(0x0207), "D4049");
    EXPECT_DOUBLE_EQ(h.GetRational(0x0204, 0), 1.0);

    // Offsets that no single shift can explain stay as they are: unreadable values are emptied.
    moved[at + 2 + 8] = 0xF0; // the first value now points far away
    // Reading into the same handler replaces the state decoded by the first read.
    s = TMemoryStream(moved);
    s.SetPosition(at);
    ASSERT_TRUE(h.ReadFromStream(s, static_cast<int64_t>(moved.size() - at), true, at, true));
    EXPECT_EQ(h.TagLength(0x0200), 0);
    EXPECT_EQ(h.TagLength(0x0207), 0) << "its data lies past the end without a shift";
}

TEST(TagsHandler, OversizedResultIsAbandonedAndNothingWritten) {
    Bytes b(true);
    std::vector<uint8_t> big(70000, 'x');
    // A single 70000-byte value is read without trouble but makes the serialised note too large
    // for WriteToStream.
    WriteDir(b, {{0x0001, TIFF_UNDEFINED, static_cast<uint32_t>(big.size()), big}});
    TMemoryStream s(b.Data());
    TIETagsHandler h;
    ASSERT_TRUE(h.ReadFromStream(s, static_cast<int64_t>(b.Size()), true, 0, true));
    TMemoryStream out;
    out.WriteByte(1);
    // A result of 0, with the byte written before still the only one and the position unmoved,
    // shows a refused write leaves the stream as it was.
    EXPECT_EQ(h.WriteToStream(out, 0), 0);
    EXPECT_EQ(out.Position(), 1);
    EXPECT_EQ(out.Size(), 1);
}

TEST(TagsHandler, AssignCopiesAndClearEmpties) {
    Bytes note = NikonType3();
    TMemoryStream s(note.Data());
    TIETagsHandler h;
    ASSERT_TRUE(h.ReadFromStream(s, static_cast<int64_t>(note.Size()), true, 0, true));
    TIETagsHandler copy;
    copy.Assign(h);
    // Clearing the source after Assign shows the copy owns its entries, raw bytes and signature
    // rather than sharing them.
    h.Clear();
    EXPECT_EQ(h.Count(), 0);
    EXPECT_EQ(h.UnparsedData(), nullptr);
    EXPECT_TRUE(h.EXIFMakerInfo().signature.empty());
    EXPECT_FALSE(h.TagExists(0x0004));
    EXPECT_EQ(copy.GetString(0x0004), "NORMAL ");
    EXPECT_FALSE(copy.LittleEndian());
    EXPECT_EQ(copy.UnparsedDataLength(), static_cast<int>(note.Size()));
    EXPECT_EQ(copy.EXIFMakerInfo().signature, kNikon3);
    EXPECT_EQ(RoundTrip(copy), Entries(copy));
}

TEST(TagsHandlerRelocator, MovesOnlyOffsetsCountedFromTheExifStart) {
    for (bool relative : {false, true}) {
        SCOPED_TRACE(relative ? "Nikon type 3 (offsets inside the note)"
                              : "no signature (offsets from the EXIF start)");
        Bytes note = relative ? NikonType3() : AbsoluteNote(true, "", 0);
        TMemoryStream in(note.Data());
        TIETagsHandler h;
        ASSERT_TRUE(h.ReadFromStream(in, static_cast<int64_t>(note.Size()), true, 0, true));

        // The EXIF writer puts the note into a data stream, then the stream lands
        // 1000 bytes into the final block.
        TMemoryStream data;
        data.Bytes().assign(6, 0);
        data.SetPosition(6);
        // The note starts at byte 6 of data, after six zero bytes.
        const int n = h.WriteToStream(data, 0);
        ASSERT_GT(n, 0);
        const std::vector<uint8_t> before = data.Bytes();
        data.SetPosition(3);
        // The relocator is told the note starts at byte 6 and the data will land 1000 bytes
        // further on; the stream's position, set to 3, must be restored afterwards.
        TIETagsHandlerRelocator(&data, 6, 1000, true).Relocate();
        EXPECT_EQ(data.Position(), 3);
        if (relative) {
            // Offsets counted from the note's own header do not depend on where the block lands,
            // so nothing changes.
            EXPECT_EQ(data.Bytes(), before);
            continue;
        }
        EXPECT_NE(data.Bytes(), before);

        // Places data at byte 1000 of a block so the note sits at 1006, where the adjusted
        // absolute offsets now point.
        std::vector<uint8_t> block(1000, 0);
        block.insert(block.end(), data.Bytes().begin(), data.Bytes().end());
        TMemoryStream final(block);
        final.SetPosition(1006);
        TIETagsHandler back;
        ASSERT_TRUE(back.ReadFromStream(final, n, true, 1006, true));
        EXPECT_EQ(Entries(back), Entries(h));
    }
}

TEST(TagsHandlerRelocator, LeavesANoteThatDoesNotDecodeAlone) {
    std::vector<uint8_t> bytes = ManyEntries(257).Data();
    TMemoryStream s(bytes);
    // A block that does not decode gives the relocator no offsets to adjust, so its bytes must
    // stay as they are.
    TIETagsHandlerRelocator(&s, 0, 1000, true).Relocate();
    EXPECT_EQ(s.Bytes(), bytes);
}

// A Nikon type 3 MakerNote with a preview directory (0x0011) that no entry's data
// holds, as Nikon's cameras store it; qualityShift moves the Quality text's offset.
Bytes NikonWithPreview(int64_t qualityShift = 0) {
    Bytes b(false);
    b.Text(kNikon3).Header(8);
    // dir is where the main directory starts, after the 10-byte signature and the 8-byte header.
    const size_t dir = b.Size();
    WriteDir(b,
             {
                 {0x0001, TIFF_UNDEFINED, 4, {'0', '2', '1', '0'}},
                 {0x0004, TIFF_ASCII, 8, {'N', 'O', 'R', 'M', 'A', 'L', ' ', 0}},
                 {0x0011, TIFF_LONG, 1, b.Encode(0, 4)},
             },
             0, 10);
    // The preview directory, after the data, its offset counted from the header.
    const uint32_t preview = static_cast<uint32_t>(b.Size() - 10);
    // Fills the value field of the third entry, 0x0011, with the preview directory's offset from
    // the header, known only once the main directory and its data are written.
    b.Put32(dir + 2 + 12 * 2 + 8, preview);
    // The preview directory follows; no main entry's value covers these bytes, only the 0x0011
    // offset points at them.
    WriteDir(b, {{0x0103, TIFF_SHORT, 1, b.Encode(6, 2)}, {0x0201, TIFF_LONG, 1, b.Encode(0x1234, 4)}});
    if (qualityShift) {
        // The value field of the second entry, the 8-byte text, whose stored offset is read
        // big-endian and moved by qualityShift; 4000 puts it far past the block's end.
        const size_t at = dir + 2 + 12 * 1 + 8;
        const std::vector<uint8_t>& d = b.Data();
        // The top byte is widened before the 24-bit shift so a high byte cannot overflow an int.
        const uint32_t v = (uint32_t(d[at]) << 24) | (d[at + 1] << 16) | (d[at + 2] << 8) | d[at + 3];
        b.Put32(at, static_cast<uint32_t>(v + qualityShift));
    }
    return b;
}

// Reads note as the EXIF reader does: a block that does not decode is kept raw
// only when its bytes can move as they are.
struct ReadNote {
    bool decoded;
    bool movesUnchanged;
};
ReadNote Read(TIETagsHandler& h, const std::vector<uint8_t>& note) {
    TMemoryStream s(note);
    // clearOnFail is false, so a block that does not decode keeps its bytes and MovesUnchanged can
    // still be judged on them.
    const bool decoded = h.ReadFromStream(s, static_cast<int64_t>(note.size()), true, 0, false);
    return {decoded, h.MovesUnchanged()};
}

TEST(TagsHandler, ABlockMovesUnchangedOnlyWhenNoOffsetCountsFromOutsideIt) {
    struct Case {
        const char* name;
        std::vector<uint8_t> note;
        bool decoded;
        bool moves;
    };
    const auto text = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    Bytes fujifilm(true);
    fujifilm.Text("FUJIFILM").U32(12);
    WriteDir(fujifilm, {{0x1000, TIFF_ASCII, 8, {'N', 'O', 'R', 'M', 'A', 'L', ' ', 0}}});
    // A decoded note moves unchanged only when all its offsets stay inside the block; the
    // absolute-offset directory and the note whose text lies 4000 bytes out do not. Of the blocks
    // that do not decode, the three recognised layouts move and the remaining three do not.
    const Case cases[] = {
        {"Nikon type 3: offsets from its own header", NikonWithPreview().Data(), true, true},
        {"Nikon type 3 with data outside the block", NikonWithPreview(4000).Data(), true, false},
        {"Fujifilm: offsets from its first byte", fujifilm.Data(), true, true},
        {"a directory with offsets from the EXIF data's start", AbsoluteNote(true, "", 0).Data(), true,
         false},
        {"Apple", text(std::string("Apple iOS\0\0\x01MM\0\x01\0\x01\0\x09\0\0\0\x01\0\0\0\x02\0\0\0\0", 30)),
         false, true},
        {"Olympus type 2", text(std::string("OLYMPUS\0II\x03\0\x01\0\0\x01\x07\0\x04\0\0\0abcd\0\0\0\0", 30)),
         false, true},
        {"DJI debug information", text("[ae_dbg_info:\x01\x01\0xyz"), false, true},
        {"Pentax: offsets from the EXIF data's start", text(std::string("AOC\0MM\0\x01\0\x01\0\x03", 12)),
         false, false},
        {"Ricoh: offsets from the EXIF data's start", text("Ricoh\xcf\0\0\0\x09\0\x01"), false, false},
        {"unknown text", text("Just some text of a maker"), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIETagsHandler h;
        const ReadNote r = Read(h, c.note);
        EXPECT_EQ(r.decoded, c.decoded);
        EXPECT_EQ(r.movesUnchanged, c.moves);
        TIETagsHandler copy;
        // Assign must carry the verdict along with the data.
        copy.Assign(h);
        EXPECT_EQ(copy.MovesUnchanged(), c.moves);
    }
}

TEST(TagsHandler, ReSerialisingLeavesOutPointersToDirectoriesItDoesNotCarry) {
    TIETagsHandler h;
    ASSERT_TRUE(Read(h, NikonWithPreview().Data()).decoded);
    EXPECT_TRUE(h.TagExists(0x0011));
    TMemoryStream out;
    // Data() lacks the preview directory, so the written copy leaves out the 0x0011 entry while
    // the other entries read back.
    ASSERT_GT(h.WriteToStream(out, 0), 0);
    out.SetPosition(0);
    TIETagsHandler back;
    ASSERT_TRUE(back.ReadFromStream(out, out.Size(), true, 0, true));
    EXPECT_FALSE(back.TagExists(0x0011)) << "the preview directory is not in the copy";
    EXPECT_EQ(back.GetString(0x0004), "NORMAL ");
}

// The MakerNote of the EXIF block the writer builds from a record read with note.
std::optional<std::vector<uint8_t>> WrittenMakerNote(const std::vector<uint8_t>& note) {
    TIOParams p;
    p.setEXIF_HasEXIFData(true);
    p.setEXIF_Make("Maker");
    TMemoryStream s(note);
    p.EXIF_MakerNote().ReadFromStream(s, static_cast<int64_t>(note.size()), true, 0, false);
    // Clears a block that neither moves nor yields entries, as Read describes the EXIF reader
    // doing, so the writer is handed an empty note.
    if (!p.EXIF_MakerNote().MovesUnchanged() && p.EXIF_MakerNote().Count() == 0) p.EXIF_MakerNote().Clear();
    const tifftest::Structure st = tifftest::ReadStructure(BuildExifSegment(p, false));
    // No EXIF directory or no MakerNote entry, tag 37500, means the writer dropped the note;
    // nullopt reports that.
    if (!st.Has("EXIF")) return std::nullopt;
    const tifftest::Entry* e = st["EXIF"].Find(37500);
    if (!e) return std::nullopt;
    return e->bytes;
}

TEST(ExifWriterMakerNote, ABlockThatMovesUnchangedIsWrittenBackAsRead) {
    // Nikon's preview directory comes along with the rest of the block.
    const std::vector<uint8_t> nikon = NikonWithPreview().Data();
    // A movable decoded note, preview directory included, comes out byte for byte.
    EXPECT_EQ(WrittenMakerNote(nikon), nikon);
    const std::string apple("Apple iOS\0\0\x01MM\0\x01\0\x01\0\x09\0\0\0\x01\0\0\0\x02\0\0\0\0", 30);
    const std::vector<uint8_t> appleNote(apple.begin(), apple.end());
    EXPECT_EQ(WrittenMakerNote(appleNote), appleNote);
    // A directory with offsets from the EXIF data's start is re-serialised for its
    // new place; a block that neither decodes nor can move is dropped.
    const std::vector<uint8_t> absolute = AbsoluteNote(true, "", 0).Data();
    const auto written = WrittenMakerNote(absolute);
    ASSERT_TRUE(written.has_value());
    // The absolute-offset note is rewritten for its new place, so it is still present but its
    // bytes differ.
    EXPECT_NE(*written, absolute);
    const std::string pentax("AOC\0MM\0\x01\0\x01\0\x03", 12);
    EXPECT_EQ(WrittenMakerNote(std::vector<uint8_t>(pentax.begin(), pentax.end())), std::nullopt);
}

// ---- The corpus: every MakerNote that decodes is read, written and read again.

// The TIFF data of a JPEG's first EXIF APP1 segment.
std::optional<std::vector<uint8_t>> ExifTiff(const std::vector<uint8_t>& jpeg) {
    // Segments start after the 2-byte start-of-image marker; each has FF, a marker byte and a
    // big-endian length that counts its own 2 bytes but not the marker.
    size_t p = 2;
    while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF) {
        const uint8_t marker = jpeg[p + 1];
        // Start of scan or end of image: no header segment can follow.
        if (marker == 0xDA || marker == 0xD9) break;
        const size_t len = (static_cast<size_t>(jpeg[p + 2]) << 8) | jpeg[p + 3];
        // The loop condition keeps p + 4 within the size, so size - p - 2 cannot wrap. Example: a
        // length of 16 at p = 2 needs at least 20 bytes.
        if (len < 2 || len > jpeg.size() - p - 2) break;
        const uint8_t* payload = jpeg.data() + p + 4;
        // APP1 starting with the 6-byte EXIF identifier; len >= 8 keeps that identifier inside the
        // segment. The TIFF data is the rest of the payload: len - 2 - 6 bytes.
        if (marker == 0xE1 && len >= 8 && std::memcmp(payload, "Exif\0\0", 6) == 0)
            return std::vector<uint8_t>(payload + 6, payload + len - 2);
        // Skips the 2 marker bytes and the len bytes of the segment.
        p += 2 + len;
    }
    return std::nullopt;
}

// The bytes of the MakerNote of a JPEG's EXIF block.
std::optional<std::vector<uint8_t>> MakerNoteBytes(const std::vector<uint8_t>& jpeg) {
    const auto tiff = ExifTiff(jpeg);
    if (!tiff || tiff->size() < 8) return std::nullopt;
    TMemoryStream s(*tiff);
    // The TIFF header's first byte gives the order: 'I' little-endian, anything else big-endian.
    const bool le = (*tiff)[0] == 'I';
    TIETIFFIFDReader ifd0, exif;
    ifd0.Stream = exif.Stream = &s;
    ifd0.LittleEndian = exif.LittleEndian = le;
    int images;
    // Bytes 4 to 7 of the header hold the first directory's offset.
    s.SetPosition(4);
    if (!ifd0.ReadIFD(0, ReadOrderedDWord(s, TiffNeedsSwap(le)), images)) return std::nullopt;
    // 34665 is the EXIF directory pointer that IFD0 carries under the EXIF standard.
    if (!exif.ReadIFD(0, ifd0.ReadInteger(34665, 0, 0), images)) return std::nullopt;
    const int i = exif.FindTAG(37500);
    if (i < 0) return std::nullopt;
    const int64_t at = exif.GetDataPos(i), count = exif.GetDataNum(i);
    // Written as count > size - at so the range check cannot overflow.
    if (at < 0 || count < 0 || count > static_cast<int64_t>(tiff->size()) - at) return std::nullopt;
    return std::vector<uint8_t>(tiff->begin() + at, tiff->begin() + at + count);
}

std::vector<std::string> FilesWithMakerNotes() {
    std::ifstream in(std::filesystem::path(VELLIMAP_CORPUS_DIR) / "INDEX.tsv");
    std::string line;
    std::getline(in, line);
    std::vector<std::string> header;
    {
        std::stringstream ss(line);
        for (std::string f; std::getline(ss, f, '\t');)
            header.push_back(f);
    }
    // If the column is missing, col equals header.size(), and rows with no cell at that index are
    // skipped.
    const auto col = std::find(header.begin(), header.end(), "has_makernotes") - header.begin();
    std::vector<std::string> files;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream ss(line);
        for (std::string f; std::getline(ss, f, '\t');)
            cells.push_back(f);
        // The first cell of each selected row is the file name, relative to the corpus directory.
        if (static_cast<size_t>(col) < cells.size() && cells[static_cast<size_t>(col)] == "yes")
            files.push_back(cells[0]);
    }
    return files;
}

TEST(TagsHandlerCorpus, MakerNotesSurviveWriteAndReread) {
    const std::vector<std::string> files = FilesWithMakerNotes();
    // An empty list, such as from a missing index, fails here instead of passing with nothing
    // checked.
    ASSERT_FALSE(files.empty());
    const bool haveExiftool = testutil::HaveTool("exiftool");
    if (!haveExiftool) std::cout << "  exiftool not found: entry counts are not compared\n";
    int decoded = 0;
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        const auto tiff = ExifTiff(testutil::ReadBytes(testutil::CorpusDir() / name));
        ASSERT_TRUE(tiff.has_value());
        ASSERT_GE(tiff->size(), 8u);
        TMemoryStream s(*tiff);
        const bool le = (*tiff)[0] == 'I';
        TIETIFFIFDReader ifd0, exif;
        ifd0.Stream = exif.Stream = &s;
        ifd0.LittleEndian = exif.LittleEndian = le;
        int images;
        s.SetPosition(4);
        ASSERT_TRUE(ifd0.ReadIFD(0, ReadOrderedDWord(s, TiffNeedsSwap(le)), images));
        ASSERT_TRUE(exif.ReadIFD(0, ifd0.ReadInteger(34665, 0, 0), images));
        const int i = exif.FindTAG(37500);
        ASSERT_GE(i, 0);
        const int64_t at = exif.GetDataPos(i), count = exif.GetDataNum(i);
        ASSERT_LE(count, static_cast<int64_t>(tiff->size()) - at);

        s.SetPosition(at);
        TIETagsHandler h;
        // Read as the EXIF reader does: the photo's byte order, the note's position in the TIFF
        // data and clearOnFail on.
        if (!h.ReadFromStream(s, count, le, at, true)) {
            // Layouts outside the device table (Apple, Olympus type 2, Pentax, Ricoh...)
            // start with text that reads as an impossible entry count.
            EXPECT_EQ(h.UnparsedData(), nullptr);
            std::cout << "  " << name << ": not decoded\n";
            continue;
        }
        ++decoded;
        EXPECT_GT(h.Count(), 0);
        if (haveExiftool) {
            // exiftool's verbose listing names the entry count of the directory it found.
            const std::string listing = testutil::RunCommand(
                "exiftool -v2 " + testutil::ShellQuote((testutil::CorpusDir() / name).string()));
            // The count is the number right after this text in the verbose listing; stoi stops at
            // the first character that is not a digit.
            const std::string key = "MakerNotes directory with ";
            const size_t at = listing.find(key);
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(h.Count(), std::stoi(listing.substr(at + key.size())))
                << "entry count as exiftool reads it";
        }
        // The re-serialised copy leaves out a pointer to a directory that no entry's
        // data holds (Nikon's preview); the photo keeps it by writing such a block
        // back as read.
        std::vector<Entry> expected = Entries(h);
        // Notes with their own TIFF header may carry the 0x0011 preview pointer that the written
        // copy omits, so it is removed from what the reread must match.
        if (h.EXIFMakerInfo().headerType == iemnTIFF)
            expected.erase(std::remove_if(expected.begin(), expected.end(),
                                          [](const Entry& e) { return std::get<0>(e) == 0x0011; }),
                           expected.end());
        EXPECT_EQ(RoundTrip(h), expected);
        std::cout << "  " << name << ": " << h.Count() << " entries\n";
    }
    EXPECT_GE(decoded, 5) << "Canon, Nikon, Fujifilm, Panasonic and Sony notes decode";
}

// A MakerNote that can move unchanged lands in the rewritten photo byte for byte,
// also one that exiftool does not decode (Google's).
TEST(TagsHandlerCorpus, AMakerNoteThatMovesUnchangedIsRewrittenByteForByte) {
    int kept = 0;
    for (const std::filesystem::path& photo : testutil::CorpusFiles()) {
        SCOPED_TRACE(photo.filename().string());
        const std::vector<uint8_t> bytes = testutil::ReadBytes(photo);
        const auto note = MakerNoteBytes(bytes);
        if (!note) continue;
        TImageIO io;
        ASSERT_TRUE(io.ParamsFromBuffer(bytes.data(), bytes.size()));
        // Only notes judged movable are checked; their bytes must come out identical after
        // InjectJpegEXIFStream.
        if (!io.Params().EXIF_MakerNote().MovesUnchanged()) continue;
        ++kept;
        TBufferStream in(bytes.data(), bytes.size());
        TMemoryStream out;
        ASSERT_TRUE(io.InjectJpegEXIFStream(in, out));
        EXPECT_EQ(MakerNoteBytes(out.Bytes()), note);
    }
    EXPECT_GE(kept, 6) << "Nikon (two), Fujifilm, Apple, Olympus, DJI and Google notes move unchanged";
}

// exiftool's reading of a photo's MakerNote, one "[group] name: value" line each.
std::vector<std::string> MakerNoteListing(const std::filesystem::path& photo) {
    std::stringstream out(
        testutil::RunCommand("exiftool -n -S -G1 -MakerNotes:all " + testutil::ShellQuote(photo.string())));
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);)
        // exiftool gives a preview's start as its position in the file, which moves
        // with the block.
        if (line.find("PreviewImageStart:") == std::string::npos) lines.push_back(line);
    return lines;
}

TEST(TagsHandlerCorpus, RewrittenPhotosKeepTheMakerNoteAsExiftoolReadsIt) {
    if (!testutil::HaveTool("exiftool")) GTEST_SKIP() << "exiftool not found";
    testutil::TempDir tmp;
    for (const std::string& name : FilesWithMakerNotes()) {
        SCOPED_TRACE(name);
        const std::filesystem::path original = testutil::CorpusDir() / name;
        const std::vector<uint8_t> bytes = testutil::ReadBytes(original);
        TImageIO io;
        ASSERT_TRUE(io.ParamsFromBuffer(bytes.data(), bytes.size()));
        TBufferStream in(bytes.data(), bytes.size());
        TMemoryStream out;
        ASSERT_TRUE(io.InjectJpegEXIFStream(in, out));
        const std::filesystem::path rewritten = tmp.path() / name;
        // The rewritten photo keeps its name inside a temporary directory so exiftool can read it
        // as a file.
        testutil::WriteBytes(rewritten, out.Bytes());
        // Decoded or not, the block stays where its offsets expect it.
        EXPECT_EQ(MakerNoteListing(rewritten), MakerNoteListing(original))
            << "every MakerNote value survives the rewrite";
    }
}

} // namespace
