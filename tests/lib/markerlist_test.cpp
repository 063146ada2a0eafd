#include "metadata/markerlist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::vector<uint8_t> B(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> Icc(uint8_t seq)
{
    std::vector<uint8_t> p(20, 0);
    std::memcpy(p.data(), "ICC_PROFILE", 12);
    p[12] = seq;
    p[13] = 2;
    return p;
}

void Add(TIEMarkerList& l, uint8_t code, const std::vector<uint8_t>& p)
{
    l.AddMarker(code, p.data(), static_cast<uint16_t>(p.size()));
}

std::vector<int> Codes(const TIEMarkerList& l)
{
    std::vector<int> c;
    for (int i = 0; i < l.Count(); ++i) c.push_back(l.MarkerType(i));
    return c;
}

TEST(MarkerList, AddKeepsPrivateCopiesAndReturnsIndexes)
{
    TIEMarkerList l;
    auto a = B("abc");
    EXPECT_EQ(l.AddMarker(225, a.data(), 3), 0);
    a[0] = 'X';
    EXPECT_EQ(l.AddMarker(254, nullptr, 0), 1);
    EXPECT_EQ(l.AddMarker(237, a.data(), 2), 2);
    ASSERT_EQ(l.Count(), 3);
    EXPECT_EQ(l.MarkerBytes(0), B("abc"));
    EXPECT_EQ(l.MarkerLength(1), 0);
    EXPECT_EQ(l.MarkerData(1), nullptr);
    EXPECT_EQ(l.MarkerBytes(2), B("Xb"));
}

TEST(MarkerList, InsertSetDeleteAndIndexOf)
{
    TIEMarkerList l;
    Add(l, 225, B("one"));
    Add(l, 237, B("two"));
    l.InsertMarker(1, B("mid").data(), 254, 3);
    EXPECT_EQ(Codes(l), (std::vector<int>{225, 254, 237}));
    EXPECT_EQ(l.MarkerBytes(1), B("mid"));
    l.SetMarker(0, 226, B("new!").data(), 4);
    EXPECT_EQ(l.MarkerType(0), 226);
    EXPECT_EQ(l.MarkerBytes(0), B("new!"));
    EXPECT_EQ(l.IndexOf(237), 2);
    EXPECT_EQ(l.IndexOf(225), -1);

    l.DeleteMarkerInstances(225); // absent: nothing changes
    EXPECT_EQ(l.Count(), 3);
    Add(l, 254, B("c2"));
    l.DeleteMarkerInstances(254);
    EXPECT_EQ(Codes(l), (std::vector<int>{226, 237}));
    l.DeleteMarker(0);
    EXPECT_EQ(Codes(l), (std::vector<int>{237}));
}

TEST(MarkerList, MarkerStreamIsTheSegmentsOwnRewoundStream)
{
    TIEMarkerList l;
    Add(l, 225, B("payload"));
    TMemoryStream& s = l.MarkerStream(0);
    s.SetPosition(4);
    TMemoryStream& again = l.GetMarkerStream(0);
    EXPECT_EQ(&s, &again);
    EXPECT_EQ(again.Position(), 0);
    EXPECT_EQ(again.Size(), 7);
    EXPECT_EQ(again.Memory(), l.MarkerData(0));
}

TEST(MarkerList, ClearExceptKeepsListedCodesInOrder)
{
    TIEMarkerList l;
    Add(l, 225, B("a"));
    Add(l, 226, B("icc1"));
    Add(l, 237, B("b"));
    Add(l, 226, B("icc2"));
    l.ClearExcept({226});
    ASSERT_EQ(Codes(l), (std::vector<int>{226, 226}));
    EXPECT_EQ(l.MarkerBytes(0), B("icc1"));
    EXPECT_EQ(l.MarkerBytes(1), B("icc2"));
}

TEST(MarkerList, AssignCopiesAndIgnoresNull)
{
    TIEMarkerList src, dst;
    Add(src, 225, B("x"));
    Add(src, 254, B("comment"));
    Add(dst, 237, B("old"));
    dst.Assign(nullptr);
    EXPECT_EQ(Codes(dst), (std::vector<int>{237}));
    dst.Assign(&src);
    EXPECT_EQ(Codes(dst), (std::vector<int>{225, 254}));
    EXPECT_NE(dst.MarkerData(1), src.MarkerData(1)); // a copy, not shared
    EXPECT_EQ(dst.MarkerBytes(1), B("comment"));
    TIEMarkerList empty;
    dst.Assign(&empty);
    EXPECT_EQ(dst.Count(), 0);
}

TEST(MarkerList, SortOrdersByCodeAndPutsExifFirstAmongApp1)
{
    TIEMarkerList l;
    Add(l, 237, B("8BIM"));
    Add(l, 225, B("http://ns.adobe.com/xap/1.0/\0<x/>"));
    Add(l, 225, std::vector<uint8_t>{'E', 'x', 'i', 'f', 0, 0, 'I', 'I'});
    Add(l, 224, B("JFIF"));
    l.Sort();
    ASSERT_EQ(Codes(l), (std::vector<int>{224, 225, 225, 237}));
    EXPECT_EQ(l.MarkerBytes(1)[0], 'E');
    EXPECT_EQ(l.MarkerBytes(2)[0], 'h');
}

TEST(MarkerList, SortBringsAnExifPayloadToTheFirstApp1Position)
{
    TIEMarkerList l;
    Add(l, 225, B("xmp-ish"));
    Add(l, 225, std::vector<uint8_t>{'E', 'x', 'i', 'f', 'X', 2}); // not Exif: no NUL after "Exif"
    Add(l, 225, B("other"));
    Add(l, 225, std::vector<uint8_t>{'E', 'x', 'i', 'f', 0, 3});
    Add(l, 224, B("JFIF"));
    l.Sort();
    ASSERT_EQ(Codes(l), (std::vector<int>{224, 225, 225, 225, 225}));
    EXPECT_EQ(l.MarkerBytes(1), (std::vector<uint8_t>{'E', 'x', 'i', 'f', 0, 3}));
}

TEST(MarkerList, SortPutsIccChunksInSequenceOrder)
{
    TIEMarkerList l;
    Add(l, 237, B("x"));
    Add(l, 226, Icc(3));
    Add(l, 226, Icc(1));
    Add(l, 226, Icc(2));
    Add(l, 225, B("y"));
    l.Sort();
    ASSERT_EQ(Codes(l), (std::vector<int>{225, 226, 226, 226, 237}));
    EXPECT_EQ(l.MarkerBytes(1)[12], 1);
    EXPECT_EQ(l.MarkerBytes(2)[12], 2);
    EXPECT_EQ(l.MarkerBytes(3)[12], 3);
}

// A segment not held travels with its place through a copy and a sort (an ICC
// chunk's number is among its first bytes); written to through its stream, it
// becomes one held of what the stream holds.
TEST(MarkerList, ASegmentNotHeldKeepsItsPlaceUntilItIsWritten)
{
    TIEMarkerList l;
    l.AddMarkerAt(226, 5000, 60000, Icc(2));
    l.AddMarkerAt(226, 100, 60000, Icc(1));
    l.AddMarkerAt(254, 70000, 3, B("abcdef")); // more first bytes than the payload has
    Add(l, 225, B("held"));
    EXPECT_EQ(l.MarkerLength(2), 3);
    EXPECT_EQ(l.MarkerBytes(2), B("abc"));
    l.Sort();
    ASSERT_EQ(Codes(l), (std::vector<int>{225, 226, 226, 254}));
    TIEMarkerList copy;
    copy.Assign(&l);
    for (const TIEMarkerList* list : {&l, &copy}) {
        EXPECT_TRUE(list->MarkerHeld(0));
        EXPECT_EQ(list->MarkerOffset(0), -1);
        EXPECT_EQ(list->SegmentLength(0), 4);
        EXPECT_FALSE(list->MarkerHeld(1));
        EXPECT_EQ(list->MarkerOffset(1), 100);
        EXPECT_EQ(list->SegmentLength(1), 60000);
        EXPECT_EQ(list->MarkerBytes(1), Icc(1));
        EXPECT_EQ(list->MarkerOffset(2), 5000);
    }
    TMemoryStream& s = copy.MarkerStream(1);
    s.SetPosition(s.Size());
    s.WriteExact("!", 1);
    EXPECT_TRUE(copy.MarkerHeld(1));
    EXPECT_EQ(copy.SegmentLength(1), Icc(1).size() + 1);
    EXPECT_EQ(copy.MarkerOffset(1), -1);
    EXPECT_FALSE(l.MarkerHeld(1));
}

TEST(MarkerList, SortOfManySegmentsIsOrderedByCode)
{
    TIEMarkerList l;
    for (int i = 0; i < 200; ++i) {
        const uint8_t code = static_cast<uint8_t>(224 + (i * 7919) % 16);
        Add(l, code, B(std::to_string(i)));
    }
    l.Sort();
    ASSERT_EQ(l.Count(), 200);
    for (int i = 1; i < l.Count(); ++i) EXPECT_LE(l.MarkerType(i - 1), l.MarkerType(i));
}

TEST(MarkerList, SaveWritesTheDocumentedLayout)
{
    TIEMarkerList l;
    Add(l, 225, B("ab"));
    l.AddMarker(254, nullptr, 0);
    TMemoryStream s;
    l.SaveToStream(s);
    const std::vector<uint8_t> expected = {0, 2, 0, 0, 0, 225, 2, 0, 0, 0, 'a', 'b', 254, 0, 0, 0, 0};
    EXPECT_EQ(s.Bytes(), expected);
}

TEST(MarkerList, SaveAndLoadRoundTrip)
{
    TIEMarkerList l;
    Add(l, 225, B("Exif"));
    l.AddMarker(254, nullptr, 0);
    Add(l, 226, std::vector<uint8_t>(65535, 0x5A));
    Add(l, 237, B("iptc"));
    TMemoryStream s;
    l.SaveToStream(s);
    s.SetPosition(0);
    TIEMarkerList r;
    Add(r, 230, B("stale"));
    r.LoadFromStream(s);
    ASSERT_EQ(Codes(r), Codes(l));
    for (int i = 0; i < l.Count(); ++i) EXPECT_EQ(r.MarkerBytes(i), l.MarkerBytes(i)) << i;
    EXPECT_EQ(r.MarkerData(1), nullptr);
}

TEST(MarkerList, LoadOfATruncatedStreamThrowsAndLeavesTheListEmpty)
{
    TIEMarkerList l;
    Add(l, 225, B("Exif"));
    Add(l, 254, B("c"));
    TMemoryStream saved;
    l.SaveToStream(saved);
    for (size_t cut = 0; cut < saved.Bytes().size(); ++cut) {
        TMemoryStream s(saved.Memory(), cut);
        TIEMarkerList r;
        Add(r, 230, B("stale"));
        EXPECT_THROW(r.LoadFromStream(s), EIEMarkerListError) << "cut at " << cut;
        EXPECT_EQ(r.Count(), 0) << "cut at " << cut;
    }
}

TEST(MarkerList, LoadOfAnInconsistentStreamThrowsWithoutHugeAllocations)
{
    const std::vector<std::vector<uint8_t>> cases = {
        {0, 0xFF, 0xFF, 0xFF, 0xFF},                                  // count -1
        {0, 0xFF, 0xFF, 0xFF, 0x7F, 225, 0, 0, 0, 0},                 // count 2^31-1, one segment present
        {0, 1, 0, 0, 0, 225, 0xFF, 0xFF, 0xFF, 0xFF},                 // length -1
        {0, 1, 0, 0, 0, 225, 0x00, 0x00, 0x01, 0x00, 1, 2, 3},        // length 65536 (above a segment's maximum)
        {0, 1, 0, 0, 0, 225, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3},        // length 2^31-1
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        TMemoryStream s(cases[i]);
        TIEMarkerList r;
        EXPECT_THROW(r.LoadFromStream(s), EIEMarkerListError) << "case " << i;
        EXPECT_EQ(r.Count(), 0);
    }
}

} // namespace
