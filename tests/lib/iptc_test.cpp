#include "metadata/ioparams.h"
#include "metadata/iptc.h"
#include "metadata/markerlist.h"
#include "metadata/stream.h"
#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One IIM dataset with a 2-byte length.
Bytes Dataset(int record, int dataSet, const std::string& value)
{
    Bytes b = {0x1C, uint8_t(record), uint8_t(dataSet), uint8_t(value.size() >> 8), uint8_t(value.size())};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

// One IIM dataset with the extended (4-byte) length form.
Bytes ExtendedDataset(int record, int dataSet, const std::string& value)
{
    const auto n = static_cast<uint32_t>(value.size());
    Bytes b = {0x1C, uint8_t(record), uint8_t(dataSet), 0x80, 0x04,
               uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An APP13 payload: "Photoshop 3.0", NUL, then one "8BIM" resource per (id, data).
Bytes Photoshop(std::initializer_list<std::pair<int, Bytes>> resources)
{
    const std::string head = "Photoshop 3.0";
    Bytes b(head.begin(), head.end());
    b.push_back(0);
    for (const auto& [id, data] : resources) {
        const auto n = static_cast<uint32_t>(data.size());
        Bytes r = {'8', 'B', 'I', 'M', uint8_t(id >> 8), uint8_t(id), 0, 0,
                   uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        r.insert(r.end(), data.begin(), data.end());
        if (n % 2) r.push_back(0);
        b.insert(b.end(), r.begin(), r.end());
    }
    return b;
}

bool Load(TIEIPTCInfoList& list, const Bytes& b)
{
    return list.LoadFromStandardBuffer(b.data(), static_cast<int>(b.size()));
}

std::string Keywords(const Bytes& payload)
{
    TIOParams p;
    Load(p.IPTC_Info(), payload);
    return p.ReadIPTCField(2, 25);
}

TEST(IptcStandardBuffer, ReadsDatasetsFromEveryLayout)
{
    const Bytes kw = Concat({Dataset(2, 25, "one"), Dataset(2, 25, "two")});
    // A resource list that does not walk (a damaged first resource): the IPTC
    // resource is found by its signature, and its size 0x0000001C, which ends in
    // a tag byte, is skipped by the run rule.
    const std::string head = "Photoshop 3.0";
    Bytes damaged(head.begin(), head.end());
    const Bytes junk = {0, 'J', 'U', 'N', 'K', '8', 'B', 'I', 'M', 4, 4, 0, 0, 0, 0, 0, 0x1C};
    damaged.insert(damaged.end(), junk.begin(), junk.end());
    damaged.insert(damaged.end(), kw.begin(), kw.end());
    // A size whose third byte is a tag (0x00001C01) must not start a false dataset.
    const Bytes bigTags = Concat({kw, Dataset(2, 120, std::string(0x1C01 - kw.size() - 5, 'x'))});
    struct Case {
        const char* name;
        Bytes payload;
    } cases[] = {
        {"bare datasets", kw},
        {"bare datasets after other bytes", Concat({Bytes{1, 2, 3}, kw})},
        {"Photoshop resource", Photoshop({{0x0404, kw}})},
        {"IPTC after another resource", Photoshop({{0x03ED, Bytes(16, 0x1C)}, {0x0404, kw}})},
        {"size ending in a tag byte", damaged},
        {"size with a tag byte inside", Photoshop({{0x0404, bigTags}})},
        {"extended lengths", Concat({ExtendedDataset(2, 25, "one"), ExtendedDataset(2, 25, "two")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Keywords(c.payload), "one, two");
    }
}

TEST(IptcStandardBuffer, StopsAtTheFirstDatasetThatDoesNotFit)
{
    const Bytes good = Dataset(2, 25, "kept");
    Bytes pastEnd = Dataset(2, 25, "cut here");
    pastEnd.resize(pastEnd.size() - 2);
    Bytes extendedCut = ExtendedDataset(2, 25, "abc");
    extendedCut.resize(7); // length field itself is cut
    const Bytes onlyBit31 = {0x1C, 2, 25, 0x80, 0x04, 0x80, 0, 0, 0, 'x'};
    Bytes negative = {0x1C, 2, 25, 0x80, 0x04, 0xFF, 0xFF, 0xFF, 0xFE}; // -2: its absolute value is used
    negative.push_back('o');
    negative.push_back('k');
    struct Case {
        const char* name;
        Bytes payload;
        bool result;
        std::vector<std::string> keywords;
    } cases[] = {
        {"length past the end", Concat({good, pastEnd}), true, {"kept"}},
        {"nothing fits", pastEnd, false, {}},
        {"empty final dataset of 5 bytes", Concat({good, Bytes{0x1C, 2, 25, 0, 0}}), true, {"kept"}},
        {"extended length cut", Concat({good, extendedCut}), true, {"kept"}},
        {"length with only bit 31", Concat({good, onlyBit31}), true, {"kept"}},
        {"negative length", Concat({good, negative}), true, {"kept", "ok"}},
        {"Photoshop without IPTC resource", Photoshop({{0x03ED, good}}), false, {}},
        {"no tag at all", Bytes{1, 2, 3, 4, 5, 6, 7}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TIOParams p;
        EXPECT_EQ(Load(p.IPTC_Info(), c.payload), c.result);
        std::vector<std::string> kw;
        p.ReadIPTCField(2, 25, kw);
        EXPECT_EQ(kw, c.keywords);
        EXPECT_FALSE(p.IPTC_Info().UserChanged());
    }
    TIEIPTCInfoList list;
    list.AddStringItem(2, 25, "old");
    EXPECT_FALSE(list.LoadFromStandardBuffer(nullptr, 0));
    EXPECT_EQ(list.Count(), 0);
}

TEST(IptcStandardBuffer, EveryTruncationOfAPayloadIsSafe)
{
    const Bytes full = Photoshop({{0x0404, Concat({Dataset(1, 90, "\x1B%G"), ExtendedDataset(2, 25, "alpha"),
                                                   Dataset(2, 25, "beta"), Dataset(2, 120, "caption")})}});
    for (size_t n = 0; n <= full.size(); ++n) {
        TIEIPTCInfoList list;
        list.LoadFromStandardBuffer(full.data(), static_cast<int>(n)); // no read past n (ASan)
        EXPECT_LE(list.Count(), 4);
    }
}

TEST(IptcFields, KeywordsAreCleanedAndJoined)
{
    const Bytes b = Concat({Dataset(2, 25, "alpha"), Dataset(2, 5, "title"), Dataset(2, 25, std::string("beta\0\0", 6)),
                            Dataset(2, 25, "gamma\r"), Dataset(2, 25, ""), Dataset(2, 25, "line\nfeed")});
    TIOParams p;
    ASSERT_TRUE(Load(p.IPTC_Info(), b));
    EXPECT_EQ(p.ReadIPTCField(2, 25), "alpha, beta, gamma , , line\nfeed");
    EXPECT_EQ(p.ReadIPTCField(2, 5), "title");
    EXPECT_EQ(p.IPTC_Photoshop(5), "title");
    EXPECT_EQ(p.ReadIPTCField(2, 80), "");
    std::vector<std::string> list{"stale"};
    p.ReadIPTCField(2, 25, list);
    EXPECT_EQ(list, (std::vector<std::string>{"alpha", "beta", "gamma ", "", "line\nfeed"}));
}

TEST(IptcFields, OtherFieldsReadTheFirstMatchOnly)
{
    TIOParams p;
    Load(p.IPTC_Info(), Concat({Dataset(2, 120, "first\r\nline"), Dataset(2, 120, "second")}));
    EXPECT_EQ(p.ReadIPTCField(2, 120), "first \nline");
}

TEST(IptcFields, WritingKeywordsSplitsAndTrims)
{
    TIOParams p;
    p.IPTC_Info().AddStringItem(2, 25, "old");
    p.IPTC_Info().AddStringItem(2, 5, "title");
    p.WriteIPTCField(2, 25, "  sun , sea,,\tsand  ");
    EXPECT_EQ(p.IPTC_Info().Count(), 4);
    EXPECT_EQ(p.ReadIPTCField(2, 25), "sun, sea, sand");
    p.WriteIPTCField(2, 25, "a\r\nb\rc\nd");
    EXPECT_EQ(p.ReadIPTCField(2, 25), "a, b, c, d");
    p.WriteIPTCField(2, 25, std::vector<std::string>{"x", "", "y"});
    std::vector<std::string> kw;
    p.ReadIPTCField(2, 25, kw);
    EXPECT_EQ(kw, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(p.ReadIPTCField(2, 5), "title");
    p.ClearIPTCField(2, 25);
    EXPECT_EQ(p.IPTC_Info().Count(), 1);
}

TEST(IptcFields, WritingOtherFieldsAddsReplacesAndDeletesTheFirstMatch)
{
    TIOParams p;
    auto& l = p.IPTC_Info();
    p.WriteIPTCField(2, 120, "");
    EXPECT_EQ(l.Count(), 0);
    p.setIPTC_Photoshop(120, "caption");
    ASSERT_EQ(l.Count(), 1);
    l.AddStringItem(2, 120, "duplicate");
    l.setUserChanged(false);
    p.WriteIPTCField(2, 120, "caption"); // same text: untouched
    EXPECT_FALSE(l.UserChanged());
    p.WriteIPTCField(2, 120, "new");
    EXPECT_EQ(l.StringItem(0), "new");
    EXPECT_EQ(l.StringItem(1), "duplicate");
    p.WriteIPTCField(2, 120, "");
    ASSERT_EQ(l.Count(), 1);
    EXPECT_EQ(l.StringItem(0), "duplicate");
}

// Texts of the record are in the system code page; the bytes are UTF-8 only
// when dataset 1:90 says so.
TEST(IptcFields, CodedCharacterSetDecidesTheEncoding)
{
    const std::string zurichUtf8 = "Z\xC3\xBCrich";
    const std::string zurich1252 = "Z\xFCrich";
    struct CodePage {
        std::string name;
        std::string expected;
    } pages[] = {{"UTF-8", zurichUtf8}, {"CP1252", zurich1252}};
    for (const auto& cp : pages) {
        SCOPED_TRACE(cp.name);
        platform::SetCodePage(cp.name);
        TIOParams p;
        Load(p.IPTC_Info(), Concat({Dataset(1, 90, "\x1B%G"), Dataset(2, 25, zurichUtf8), Dataset(2, 25, "Bern")}));
        EXPECT_EQ(p.ReadIPTCField(2, 25), cp.expected + ", Bern");
        // Written text goes back to UTF-8 bytes.
        p.WriteIPTCField(2, 25, cp.expected);
        ASSERT_EQ(p.IPTC_Info().Count(), 2);
        const auto& d = p.IPTC_Info().At(1).data;
        EXPECT_EQ(std::string(d.begin(), d.end()), zurichUtf8);

        // Without 1:90 the bytes are the system code page's own; Latin bytes that
        // a UTF-8 code page cannot read are Windows-1252.
        TIOParams q;
        Load(q.IPTC_Info(), Concat({Dataset(2, 25, zurich1252), Dataset(2, 25, "\x80 \x81 \x9F")}));
        EXPECT_EQ(q.ReadIPTCField(2, 25), cp.name == "UTF-8" ? zurichUtf8 + ", \xE2\x82\xAC \xC2\x81 \xC5\xB8"
                                                             : zurich1252 + ", \x80 \x81 \x9F");
        EXPECT_EQ(q.IPTC_Info().StringItem(0), cp.expected);
    }
    // Undeclared UTF-8 bytes under a UTF-8 code page are taken as they are.
    platform::SetCodePage("UTF-8");
    TIOParams r;
    Load(r.IPTC_Info(), Dataset(2, 25, zurichUtf8));
    EXPECT_EQ(r.ReadIPTCField(2, 25), zurichUtf8);
    platform::SetCodePage("");
}

// The character set in which text can go into a photo's IPTC copies without
// any of their texts changing meaning: the keywords count, the record version
// and an object preview (not text) do not.
TEST(IptcCharset, IsJudgedOverEveryCopy)
{
    const auto copy = [](std::initializer_list<Bytes> datasets) {
        TIEIPTCInfoList l;
        Load(l, Concat(datasets));
        return l;
    };
    const Bytes declared = Dataset(1, 90, "\x1B%G");
    const Bytes version = Dataset(2, 0, std::string("\x00\xFF", 2));
    const Bytes preview = Dataset(2, 202, "\xFF\xD8\xFF\xE0");
    const Bytes ascii = Dataset(2, 80, "Jens");
    const Bytes latin = Dataset(2, 80, "Jens Tr\x9F" + std::string("biger"));
    const Bytes latinKeyword = Dataset(2, 25, "K\xF6ln");
    const Bytes utf8 = Dataset(2, 90, "Z\xC3\xBCrich");
    const struct {
        const char* name;
        std::vector<TIEIPTCInfoList> copies;
        TIptcCharset expected;
    } cases[] = {
        {"no IPTC", {}, TIptcCharset::Open},
        {"ASCII, the record version and a preview", {copy({version, preview, ascii})}, TIptcCharset::Open},
        {"declared", {copy({declared, utf8})}, TIptcCharset::Utf8},
        {"Latin text", {copy({version, latin})}, TIptcCharset::Latin},
        {"a Latin keyword", {copy({latinKeyword})}, TIptcCharset::Latin},
        {"undeclared UTF-8", {copy({utf8})}, TIptcCharset::UndeclaredUtf8},
        {"UTF-8 and Latin", {copy({utf8, latin})}, TIptcCharset::Latin},
        {"Latin in the second copy", {copy({ascii}), copy({latin})}, TIptcCharset::Latin},
        {"both declared", {copy({declared, utf8}), copy({declared})}, TIptcCharset::Utf8},
        {"declared and undeclared ASCII", {copy({declared, utf8}), copy({ascii})}, TIptcCharset::Open},
        {"declared and undeclared Latin", {copy({declared}), copy({latin})}, TIptcCharset::Mixed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IptcCharsetOf(c.copies), c.expected) << c.name;
}

// A Photoshop block split over two APP13 segments, cut inside its IPTC
// resource, and a second IPTC resource after it: both copies are read whole.
// A bare IIM segment counts only where there is no Photoshop block.
TEST(IptcCharset, CopiesAreReadFromTheWholeBlock)
{
    const std::string jens = "Jens Tr\x9F" + std::string("biger");
    const Bytes first = Concat({Dataset(2, 25, "K\xF6ln"), Dataset(2, 80, jens)});
    const Bytes second = Dataset(2, 5, "two");
    const Bytes block = Photoshop({{0x03ED, Bytes(16, 1)}, {0x0404, first}, {0x0404, second}});
    const size_t header = 14, cut = header + 12 + 16 + 12 + 7; // within the first IPTC resource
    TIEMarkerList split;
    Bytes head(block.begin(), block.begin() + long(cut));
    Bytes rest(block.begin(), block.begin() + long(header));
    rest.insert(rest.end(), block.begin() + long(cut), block.end());
    split.AddMarker(0xE1, Bytes{'x'}.data(), 1);
    split.AddMarker(0xED, head.data(), uint16_t(head.size()));
    split.AddMarker(0xED, rest.data(), uint16_t(rest.size()));
    const std::vector<TIEIPTCInfoList> copies = IptcCopiesOf(split);
    ASSERT_EQ(copies.size(), 2u);
    ASSERT_EQ(copies[0].Count(), 2);
    EXPECT_EQ(copies[0].At(1).data, Bytes(first.begin() + 9 + 5, first.end()));
    EXPECT_EQ(copies[1].At(0).data, Bytes({'t', 'w', 'o'}));
    EXPECT_EQ(IptcCharsetOf(copies), TIptcCharset::Latin);

    TIEMarkerList bare;
    bare.AddMarker(0xED, second.data(), uint16_t(second.size()));
    ASSERT_EQ(IptcCopiesOf(bare).size(), 1u);
    bare.AddMarker(0xED, block.data(), uint16_t(block.size()));
    EXPECT_EQ(IptcCopiesOf(bare).size(), 2u);
}

TEST(IptcCharset, LatinHoldsWindows1252)
{
    EXPECT_TRUE(Cp1252Holds(u"Z\u00fcrich \u00c6 \u20ac \u0178 \u2014"));
    EXPECT_FALSE(Cp1252Holds(u"\u6771\u4eac"));
    EXPECT_FALSE(Cp1252Holds(u"\u0141\u00f3d\u017a")); // Polish letters beyond Latin-1
    EXPECT_EQ(Cp1252ToWide("Tr\x9F" + std::string("biger \x80")), u"Tr\u0178biger \u20ac");
}

TEST(IptcFields, SplitKeywordsIsTheRuleOfTheKeywordField)
{
    EXPECT_EQ(SplitKeywords(" river,summer ,, K\xC3\xB6ln\r\n\tlast\x01 ,"),
              (std::vector<std::string>{"river", "summer", "K\xC3\xB6ln", "last"}));
    EXPECT_TRUE(SplitKeywords(" , \n").empty());
}

TEST(IptcList, SaveToStandardBufferRoundTrips)
{
    TIEIPTCInfoList list;
    EXPECT_TRUE(list.SaveToStandardBuffer(true).empty());
    list.AddStringItem(2, 25, "abc");
    const Bytes headed = list.SaveToStandardBuffer(true);
    ASSERT_EQ(headed.size(), 34u);
    EXPECT_EQ(Bytes(headed.begin() + 22, headed.begin() + 26), (Bytes{0, 0, 0, 8}));
    const Bytes bare = list.SaveToStandardBuffer(false);
    ASSERT_EQ(bare.size(), 16u);
    EXPECT_EQ(Bytes(bare.begin(), bare.begin() + 7), (Bytes{0x1C, 2, 0, 0, 2, 0, 2}));
    EXPECT_EQ(bare.back(), 0);

    // Record version and empty datasets are left out; long ones use the extended form.
    list.AddStringItem(2, 0, "\x00\x04");
    list.AddBufferItem(2, 26, nullptr, 0);
    const std::string longText(40000, 'L');
    list.AddStringItem(2, 120, longText);
    for (bool header : {true, false}) {
        SCOPED_TRACE(header);
        const Bytes b = list.SaveToStandardBuffer(header);
        EXPECT_EQ(b.size() % 2, 0u);
        TIEIPTCInfoList back;
        ASSERT_TRUE(back.LoadFromStandardBuffer(b.data(), static_cast<int>(b.size())));
        const int first = header ? 0 : 1; // the bare form leads with 2:00
        ASSERT_EQ(back.Count(), first + 2);
        EXPECT_EQ(back.StringItem(first), "abc");
        EXPECT_EQ(back.StringItem(first + 1), longText);
    }
}

TEST(IptcList, StreamFormatRoundTripsAndRejectsTruncation)
{
    TIEIPTCInfoList list;
    list.AddStringItem(2, 25, "one");
    list.AddBufferItem(2, 26, nullptr, 0);
    list.AddStringItem(1, 90, "\x1B%G");
    TMemoryStream s;
    list.SaveToStream(s);
    EXPECT_EQ(s.Size(), 8 + 3 * 12 + 3 + 3);

    TIEIPTCInfoList back;
    s.SetPosition(0);
    back.LoadFromStream(s);
    ASSERT_EQ(back.Count(), 3);
    EXPECT_EQ(back.StringItem(0), "one");
    EXPECT_EQ(back.GetItemLength(1), 0);
    EXPECT_EQ(back.GetItemData(1), nullptr);
    EXPECT_EQ(back.RecordNumber(2), 1);
    EXPECT_EQ(back.DataSet(2), 90);
    EXPECT_TRUE(back.UserChanged());

    for (int64_t n = 0; n < s.Size(); ++n) {
        SCOPED_TRACE(n);
        TMemoryStream cut(Bytes(s.Bytes().begin(), s.Bytes().begin() + n));
        TIEIPTCInfoList l;
        l.AddStringItem(2, 25, "old");
        EXPECT_THROW(l.LoadFromStream(cut), EStreamError);
        EXPECT_EQ(l.Count(), 0);
    }
    // A huge count or length is refused before anything is allocated.
    TMemoryStream huge(Bytes{0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 25, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F});
    EXPECT_THROW(back.LoadFromStream(huge), EStreamError);
    EXPECT_EQ(back.Count(), 0);
}

TEST(IptcList, EditingOperations)
{
    TIEIPTCInfoList list;
    EXPECT_FALSE(list.UserChanged());
    EXPECT_EQ(list.AddStringItem(2, 25, "b"), 0);
    EXPECT_EQ(list.AddBufferItem(2, 5, "title", 5), 1);
    list.InsertStringItem(0, 2, 25, "a");
    EXPECT_EQ(list.IndexOf(2, 25), 0);
    EXPECT_EQ(list.IndexOf(2, 5), 2);
    EXPECT_EQ(list.IndexOf(3, 5), -1);
    EXPECT_EQ(list.StringItem(3), "");
    EXPECT_EQ(list.StringItem(-1), "");
    EXPECT_EQ(list.GetItemData(3), nullptr);
    EXPECT_EQ(list.GetItemLength(-1), 0);
    list.setRecordNumber(2, 3);
    list.setDataSet(2, 6);
    EXPECT_EQ(list.IndexOf(3, 6), 2);
    list.setStringItem(1, "bee");
    EXPECT_EQ(list.GetItemLength(1), 3);
    list.DeleteItem(0);
    EXPECT_EQ(list.StringItem(0), "bee");

    TIEIPTCInfoList copy;
    copy.AddStringItem(9, 9, "gone");
    copy.setUserChanged(false);
    copy.Assign(nullptr);
    EXPECT_EQ(copy.Count(), 1);
    EXPECT_FALSE(copy.UserChanged());
    copy.Assign(&list);
    ASSERT_EQ(copy.Count(), 2);
    EXPECT_EQ(copy.StringItem(1), "title");
    EXPECT_TRUE(copy.UserChanged());
}

} // namespace
