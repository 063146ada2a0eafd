#include "metadata/dictionary.h"
#include "metadata/ioparams.h"
#include "metadata/xmp.h"
#include "platform/codepage.h"
#include "platform/numberformat.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes XmpPayload(const std::string& packet)
{
    Bytes b(XmpNamespaceHeader, XmpNamespaceHeader + 28);
    b.push_back(0);
    b.insert(b.end(), packet.begin(), packet.end());
    return b;
}

std::string Wrap(const std::string& description)
{
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
           " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n" +
           description +
           " </rdf:RDF>\n"
           "</x:xmpmeta>\n"
           "<?xpacket end=\"w\"?>";
}

struct Place {
    std::string place, country, address;
};

Place ReadPlace(const std::string& packet)
{
    TIOParams p;
    p.setXMP_Info(packet);
    return {ReadXmpText(p, kXmpPlaceKey), ReadXmpText(p, kXmpCountryKey), ReadXmpText(p, kXmpAddressKey)};
}

TEST(XmpSegment, RecognisesThePayload)
{
    const Bytes exact = XmpPayload("");
    ASSERT_EQ(exact.size(), 29u);
    EXPECT_EQ(IsXmpSegment(exact.data(), exact.size()), nullptr);
    const Bytes one = XmpPayload("<");
    EXPECT_EQ(IsXmpSegment(one.data(), one.size()), one.data() + 29);

    std::string otherVersion(XmpNamespaceHeader);
    otherVersion.replace(24, 4, "9.9/");
    otherVersion += std::string(1, '\0') + "<x/>";
    EXPECT_NE(IsXmpSegment(reinterpret_cast<const uint8_t*>(otherVersion.data()), otherVersion.size()), nullptr);

    const std::string extended = std::string("http://ns.adobe.com/xmp/extension/") + '\0' + "0123456789abcdef";
    EXPECT_EQ(IsXmpSegment(reinterpret_cast<const uint8_t*>(extended.data()), extended.size()), nullptr);
    const std::string exif = std::string("Exif\0\0II*\0", 10) + std::string(40, 'x');
    EXPECT_EQ(IsXmpSegment(reinterpret_cast<const uint8_t*>(exif.data()), exif.size()), nullptr);
    EXPECT_EQ(IsXmpSegment(nullptr, 0), nullptr);
}

TEST(XmpSegment, ParseStoresThePacketAndBuildRestoresThePayload)
{
    const std::string packet = Wrap("<rdf:Description Iptc4xmpCore:Location=\"Roma\"/>");
    const Bytes payload = XmpPayload(packet);
    TIOParams p;
    ASSERT_TRUE(ParseXmpSegment(payload.data(), payload.size(), p));
    EXPECT_EQ(p.XMP_Info(), packet);
    EXPECT_EQ(ReadXmpText(p, kXmpPlaceKey), "Roma");
    EXPECT_EQ(BuildXmpSegment(p), payload);

    // A payload whose only NUL is its last byte gives an empty packet, yet counts as XMP.
    std::string noPacket(XmpNamespaceHeader);
    noPacket += "xyz";
    noPacket.push_back('\0');
    TIOParams q;
    EXPECT_TRUE(ParseXmpSegment(reinterpret_cast<const uint8_t*>(noPacket.data()), noPacket.size(), q));
    EXPECT_EQ(q.XMP_Info(), "");

    const Bytes notXmp = {'E', 'x', 'i', 'f', 0, 0};
    EXPECT_FALSE(ParseXmpSegment(notXmp.data(), notXmp.size(), q));
}

TEST(XmpPlace, FoundAsAttributesOrElementsAtAnyDepth)
{
    const std::string ns = " xmlns:Iptc4xmpCore=\"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/\"";
    struct Case {
        const char* name;
        std::string packet;
    } cases[] = {
        {"attributes", Wrap("<rdf:Description rdf:about=\"\"" + ns +
                            " Iptc4xmpCore:Location=\"Old Town\">\n"
                            " <Iptc4xmpCore:CreatorContactInfo Iptc4xmpCore:CiAdrCtry=\"Czechia\"\n"
                            "  Iptc4xmpCore:CiAdrExtadr=\"Karlova 1\"/>\n"
                            "</rdf:Description>\n")},
        {"elements", Wrap("<rdf:Description rdf:about=\"\"" + ns +
                          ">\n"
                          " <Iptc4xmpCore:Location> Old Town </Iptc4xmpCore:Location>\n"
                          " <Iptc4xmpCore:CreatorContactInfo rdf:parseType=\"Resource\">\n"
                          "  <Iptc4xmpCore:CiAdrExtadr>Karlova 1</Iptc4xmpCore:CiAdrExtadr>\n"
                          "  <Iptc4xmpCore:CiAdrCtry><![CDATA[Czechia]]></Iptc4xmpCore:CiAdrCtry>\n"
                          " </Iptc4xmpCore:CreatorContactInfo>\n"
                          "</rdf:Description>\n")},
        {"deeply nested", Wrap("<rdf:Description><a:x><b:y><c:z><d:w>"
                               "<Iptc4xmpCore:Location>Old Town</Iptc4xmpCore:Location>"
                               "</d:w></c:z></b:y></a:x>"
                               "<e:v><Iptc4xmpCore:CreatorContactInfo><rdf:Description>"
                               "<Iptc4xmpCore:CiAdrCtry>Czechia</Iptc4xmpCore:CiAdrCtry>"
                               "<Iptc4xmpCore:CiAdrExtadr>Karlova 1</Iptc4xmpCore:CiAdrExtadr>"
                               "</rdf:Description></Iptc4xmpCore:CreatorContactInfo></e:v>"
                               "</rdf:Description>")},
        {"split over two descriptions, keys in another case",
         Wrap("<rdf:Description IPTC4XMPCORE:LOCATION=\"Old Town\"/>"
              "<rdf:Description><iptc4xmpcore:ciadrctry>Czechia</iptc4xmpcore:ciadrctry>"
              "<Iptc4xmpCore:CiAdrExtadr>Karlova 1</Iptc4xmpCore:CiAdrExtadr></rdf:Description>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Place pl = ReadPlace(c.packet);
        EXPECT_EQ(pl.place, "Old Town");
        EXPECT_EQ(pl.country, "Czechia");
        EXPECT_EQ(pl.address, "Karlova 1");
    }
}

TEST(XmpPlace, RepeatedOrEmptyElementsReadAsNothing)
{
    const Place pl = ReadPlace(Wrap("<rdf:Description>"
                                    "<Iptc4xmpCore:Location>One</Iptc4xmpCore:Location>"
                                    "<Iptc4xmpCore:Location>Two</Iptc4xmpCore:Location>"
                                    "<Iptc4xmpCore:CiAdrCtry/>"
                                    "<Iptc4xmpCore:CiAdrExtadr>   </Iptc4xmpCore:CiAdrExtadr>"
                                    "</rdf:Description>"));
    EXPECT_EQ(pl.place, "");
    EXPECT_EQ(pl.country, "");
    EXPECT_EQ(pl.address, "");
}

TEST(XmpPlace, CharacterReferencesAndNonAsciiAreDecoded)
{
    const std::string packet = Wrap("<rdf:Description Iptc4xmpCore:Location=\"Caf&#233; d&#39;Or &amp; Co\">"
                                    "<Iptc4xmpCore:CiAdrCtry>\xC3\x96sterreich</Iptc4xmpCore:CiAdrCtry>"
                                    "<Iptc4xmpCore:CiAdrExtadr>Stra\xC3\x9F" "e &lt;1&gt; &#x4E2D;</Iptc4xmpCore:CiAdrExtadr>"
                                    "</rdf:Description>");
    struct CodePage {
        std::string name;
        Place expected;
    } pages[] = {
        {"UTF-8", {"Caf\xC3\xA9 d'Or & Co", "\xC3\x96sterreich", "Stra\xC3\x9F" "e <1> \xE4\xB8\xAD"}},
        {"CP1252", {"Caf\xE9 d'Or & Co", "\xD6sterreich", "Stra\xDF" "e <1> ?"}},
    };
    for (const auto& cp : pages) {
        SCOPED_TRACE(cp.name);
        platform::SetCodePage(cp.name);
        const Place pl = ReadPlace(packet);
        EXPECT_EQ(pl.place, cp.expected.place);
        EXPECT_EQ(pl.country, cp.expected.country);
        EXPECT_EQ(pl.address, cp.expected.address);
    }
    platform::SetCodePage("");
}

TEST(XmpInfo, StoringAndClearingAPacket)
{
    TIOParams p;
    const std::string a = Wrap("<rdf:Description Iptc4xmpCore:Location=\"A\"/>");
    const std::string b = Wrap("<rdf:Description Iptc4xmpCore:Location=\"B\"/>");
    p.setXMP_Info(a);
    EXPECT_EQ(ReadXmpText(p, kXmpPlaceKey), "A");

    // The same packet again is not parsed again: a change made to the
    // dictionary in between survives.
    p.Dict().GetDictionary("xmp", true).Insert("marker", std::string("kept"));
    p.setXMP_Info(a);
    EXPECT_EQ(p.Dict().GetDictionary("XMP", true).GetString("marker", false), "kept");

    p.setXMP_Info(b);
    EXPECT_EQ(ReadXmpText(p, kXmpPlaceKey), "B");

    // A packet that yields nothing leaves no stale values behind.
    p.setXMP_Info("not xml at all");
    EXPECT_EQ(p.XMP_Info(), "not xml at all");
    EXPECT_EQ(ReadXmpText(p, kXmpPlaceKey), "");

    p.setXMP_Info(a);
    p.setXMP_Info("");
    EXPECT_TRUE(p.Dict().GetDictionary("XMP", true).IsEmpty());
    EXPECT_EQ(p.ContainsInfo() & ierXMP, 0u);

    TIOParams fresh;
    EXPECT_NO_THROW(fresh.setXMP_Info("x"));
    EXPECT_NO_THROW(fresh.setXMP_Info(""));
    EXPECT_TRUE(fresh.Dict().IsEmpty());
}

TEST(XmpInfo, DamagedPacketsKeepWhatWasReadAndNeverCrash)
{
    const std::string good = Wrap("<rdf:Description Iptc4xmpCore:Location=\"Here\">"
                                  "<Iptc4xmpCore:CiAdrCtry>Land</Iptc4xmpCore:CiAdrCtry>"
                                  "</rdf:Description>");
    for (size_t n = 0; n <= good.size(); ++n) {
        TIOParams p;
        p.setXMP_Info(good.substr(0, n)); // ASan watches every prefix
        ReadXmpText(p, kXmpPlaceKey);
    }
    // Cut before the end of the packet: the place, read before the damage, stays.
    TIOParams p;
    p.setXMP_Info(good.substr(0, good.find("Land")));
    EXPECT_EQ(ReadXmpText(p, kXmpPlaceKey), "Here");

    // Absurd nesting is cut off instead of exhausting the stack.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    EXPECT_NO_THROW(p.setXMP_Info(deep));
}

TEST(Dictionary, ShapeOfParsedXml)
{
    TIEDictionary d;
    d.Parse(" \r\n<?xpacket begin=\"x\" id='y'?><root a=\"1\" b=\"two\"><e/>text<e k=\"v\">inner</e> more</root>"
            "<?xpacket end=\"w\"?>");
    const TIEDictValue* xp = d.Find("xpacket", false);
    ASSERT_NE(xp, nullptr);
    ASSERT_EQ(xp->kind(), TIEDictValue::kList);
    ASSERT_EQ(xp->AsList().size(), 2u);
    EXPECT_EQ(xp->AsList()[0].AsDictionary().GetString("id", false), "y");
    EXPECT_EQ(xp->AsList()[1].AsDictionary().GetString("end", false), "w");

    TIEDictionary& root = d.GetDictionary("root", false);
    EXPECT_EQ(root.GetString("a", false), "1");
    EXPECT_EQ(root.GetString("B", false), "two");
    TIEDictionary& content = root.GetDictionary("#content", false);
    EXPECT_EQ(content.GetString("#text", false), "text more");
    const TIEDictValue* e = content.Find("e", false);
    ASSERT_EQ(e->kind(), TIEDictValue::kList);
    EXPECT_TRUE(e->AsList()[0].AsDictionary().IsEmpty());
    EXPECT_EQ(e->AsList()[1].AsDictionary().GetString("k", false), "v");
    EXPECT_EQ(e->AsList()[1].AsDictionary().GetString("#text", true), "inner");
    EXPECT_THROW(d.GetString("e", true), EInvalidCast); // a list has no text
    EXPECT_EQ(d.GetString("root", true), "text more");
}

TEST(Dictionary, ParsesJson)
{
    TIEDictionary d;
    EXPECT_TRUE(d.Parse("\b {\"Name\": \"Z\xC3\xBCrich\", \"n\": 42, \"big\": 18446744073709551615, \"x\": 2.5,"
                        " \"ok\": true, \"none\": null, \"list\": [1, {\"deep\": \"found\"}, [2]],"
                        " \"obj\": {\"inner\": {\"#text\": \"t\"}}}"));
    EXPECT_EQ(d.GetString("name", false), "Z\xC3\xBCrich");
    EXPECT_EQ(d.GetString("n", false), "42");
    EXPECT_EQ(d.Find("big", false)->kind(), TIEDictValue::kDouble);
    {
        platform::ScopedNumberFormat comma({',', '.'});
        EXPECT_EQ(d.GetString("x", false), "2,5");
    }
    EXPECT_TRUE(d.Find("ok", false)->AsBoolean());
    EXPECT_THROW(d.GetString("ok", false), EInvalidCast);
    EXPECT_EQ(d.Find("none", false), nullptr);
    EXPECT_EQ(d.GetString("deep", true), "found");
    EXPECT_EQ(d.GetString("inner", true), "t");
    EXPECT_THROW(d.GetDictionary("n", false), EInvalidCast);

    for (const char* bad : {"[1, 2]", "{\"a\": ", "plain text", "", "   "}) {
        SCOPED_TRACE(bad);
        TIEDictionary e;
        e.Parse(bad);
        EXPECT_TRUE(e.IsEmpty());
    }
    std::string deep(100000, '[');
    TIEDictionary e;
    EXPECT_FALSE(e.Parse("{\"a\":" + deep));
}

TEST(Dictionary, LookupsAndTheMissingKeyError)
{
    TIEDictionary d;
    auto child = std::make_unique<TIEDictionary>();
    child->Insert("Inner", std::string("first"));
    d.Insert("child", std::move(child));
    TIEDictList list;
    auto inList = std::make_unique<TIEDictionary>();
    inList->Insert("inner", std::string("second"));
    inList->Insert("onlyInList", std::string("third"));
    list.emplace_back(std::string("plain"));
    list.emplace_back(std::move(inList));
    d.Insert("list", TIEDictValue(std::move(list)));
    d.Insert("n", TIEDictValue(int64_t(-7)));

    EXPECT_EQ(d.GetString("INNER", true), "first"); // depth first, in order
    EXPECT_EQ(d.GetString("onlyinlist", true), "third");
    EXPECT_EQ(d.GetString("n", false), "-7");
    try {
        d.GetString("inner", false);
        FAIL() << "no error";
    } catch (const EIEException& e) {
        EXPECT_STREQ(e.what(), "Key \"inner\" not found");
    }
    EXPECT_THROW(d.GetDictionary("nowhere", true), EIEException);

    // Insert replaces in place; Remove and Clear empty.
    d.Insert("CHILD", std::string("replaced"));
    EXPECT_EQ(d.Count(), 3);
    EXPECT_EQ(d.Entries()[0].key, "child");
    EXPECT_EQ(d.GetString("child", false), "replaced");
    d.Remove("Child");
    EXPECT_EQ(d.Find("child", false), nullptr);
    d.Clear();
    EXPECT_TRUE(d.IsEmpty());

    TIEDictionary exact(103, true);
    exact.Insert("Key", std::string("v"));
    EXPECT_EQ(exact.Find("key", false), nullptr);
    EXPECT_NE(exact.Find("Key", false), nullptr);
}

// The lookups of values that may be missing find what the getters find, and
// give nothing, without an exception, where the getters throw.
TEST(Dictionary, FindingAMissingValueThrowsNothing)
{
    TIEDictionary d;
    d.Parse("<r a=\"1\"><Place>Roma</Place><empty/><twice/><twice/><deep><x:In k=\"v\">t</x:In></deep></r>");
    d.Insert("n", TIEDictValue(int64_t(-7)));
    d.Insert("x", TIEDictValue(2.5));
    d.Insert("yes", TIEDictValue(true));
    const struct {
        const char* key;
        bool recursive;
    } lookups[] = {
        {"a", true},       {"A", true},    {"place", true}, {"Place", false}, {"empty", true}, {"twice", true},
        {"x:in", true},    {"k", true},    {"n", false},    {"x", false},     {"yes", false},  {"r", false},
        {"missing", true}, {"deep", false}, {"#text", true}, {"", true},
    };
    for (const auto& l : lookups) {
        SCOPED_TRACE(l.key);
        std::optional<std::string> text;
        try {
            text = d.GetString(l.key, l.recursive);
        } catch (const std::exception&) {
        }
        EXPECT_EQ(d.FindString(l.key, l.recursive), text);
        const TIEDictionary* dict = nullptr;
        try {
            dict = &d.GetDictionary(l.key, l.recursive);
        } catch (const std::exception&) {
        }
        EXPECT_EQ(d.FindDictionary(l.key, l.recursive), dict);
    }
}

// A packet read only when first looked into gives every lookup the packet read
// at once gives, whether it holds the key as a name, only inside a value or
// another name, in other letter case, or not at all.
TEST(Dictionary, ADeferredPacketFindsWhatAReadOneFinds)
{
    const std::string packets[] = {
        Wrap("  <rdf:Description Iptc4xmpCore:Location=\"Roma\" note=\"Iptc4xmpCore:CiAdrCtry\">\n"
             "   <Iptc4xmpCore:CreatorContactInfo Iptc4xmpCore:CiAdrExtadr=\"Via 1\"/>\n"
             "   <IPTC4XMPCORE:CIADRCTRYX>no</IPTC4XMPCORE:CIADRCTRYX>\n"
             "  </rdf:Description>\n"),
        "{\"Iptc4xmpCore:Loc\\u0061tion\": \"escaped\", \"n\": 1}",
        "<damaged><Iptc4xmpCore:Location>cut",
    };
    const char* keys[] = {kXmpPlaceKey, kXmpCountryKey, kXmpAddressKey, "iptc4xmpcore:location", "xpacket",
                          "#text", "note", "Iptc4xmpCore:CiAdrCtryX", "Iptc4xmpCore:Loc", "n", "missing"};
    for (const std::string& packet : packets) {
        TIEDictionary read;
        read.Parse(packet);
        for (const char* key : keys) {
            SCOPED_TRACE(packet.substr(0, 40) + " / " + key);
            TIEDictionary later;
            later.ParseLater(packet);
            EXPECT_EQ(later.FindString(key, true), read.FindString(key, true));
            EXPECT_EQ(later.Find(key, true) == nullptr, read.Find(key, true) == nullptr);
            EXPECT_EQ(later.Count(), read.Count()) << "a lookup changed what the packet holds";
        }
    }
}

TEST(Dictionary, LargeDictionariesKeepTheirKeys)
{
    TIEDictionary d;
    for (int i = 0; i < 200; ++i) d.Insert("Key" + std::to_string(i), std::to_string(i));
    d.Remove("key5");
    d.Insert("KEY7", std::string("seven"));
    EXPECT_EQ(d.Count(), 199);
    EXPECT_EQ(d.Find("key5", false), nullptr);
    EXPECT_EQ(d.GetString("key7", false), "seven");
    EXPECT_EQ(d.GetString("key199", false), "199");
    EXPECT_EQ(d.Entries()[5].key, "Key6");
}

TEST(Dictionary, DeferredParseLooksLikeAnEagerOne)
{
    const std::string xml = "<r a=\"1\"><b>t</b></r>";
    auto lazy = [&] {
        auto d = std::make_unique<TIEDictionary>();
        d->ParseLater(xml);
        return d;
    };
    EXPECT_EQ(lazy()->Count(), 1);
    EXPECT_FALSE(lazy()->IsEmpty());
    EXPECT_EQ(lazy()->Entries().at(0).key, "r");
    EXPECT_EQ(lazy()->GetString("B", true), "t");

    auto inserted = lazy();
    inserted->Insert("x", std::string("y")); // parsed first, so the packet's keys come first
    ASSERT_EQ(inserted->Count(), 2);
    EXPECT_EQ(inserted->Entries()[1].key, "x");

    auto cleared = lazy();
    cleared->Clear();
    EXPECT_TRUE(cleared->IsEmpty());

    auto twice = lazy();
    twice->ParseLater("<s/>");
    EXPECT_EQ(twice->Count(), 2);

    TIEDictionary parent;
    parent.Insert("XMP", lazy());
    EXPECT_EQ(parent.GetString("a", true), "1");
    EXPECT_FALSE(TIEDictionary::IsParsable(" \r\n plain"));
    EXPECT_TRUE(TIEDictionary::IsParsable("\xEF\xBB\xBF\n<x/>"));
}

} // namespace
