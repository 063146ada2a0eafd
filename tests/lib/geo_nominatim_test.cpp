#include "geo/nominatim.h"

#include "geo_standin.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Every test talks to its own stand-in, and the process-wide spacing of
// Nominatim requests runs on a fake clock that records the waits instead of
// sleeping.
class NominatimTest : public ::testing::Test {
protected:
    void SetUp() override {
        geo::NominatimSpacer().SetClock([this] { return now; },
                                        [this](std::chrono::steady_clock::duration d) {
                                            waits.push_back(d);
                                            now += d;
                                        });
    }
    void TearDown() override { geo::NominatimSpacer().SetClock({}, {}); }

    geo::HttpOptions Options() const {
        geo::HttpOptions o;
        o.timeout = 2s;
        return o;
    }

    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::vector<std::chrono::steady_clock::duration> waits;
    standin::Server server;
    standin::ScopedEnv env{"VELLIMAP_NOMINATIM_URL", server.BaseUrl()};
};

TEST(NominatimUrl, DefaultsToThePublicServiceOverHttps) {
    standin::ScopedEnv env("VELLIMAP_NOMINATIM_URL", "");
    EXPECT_EQ(geo::NominatimBaseUrl(), "https://nominatim.openstreetmap.org");
}

TEST_F(NominatimTest, ReverseSendsTheCleanedPositionWithTheQueryKeysInOrder) {
    server.Reply(R"({"address":{"road":"Quai Branly"}})");
    geo::ReverseGeocode(" 48,8584 ", "2,2945", Options());
    ASSERT_EQ(server.Targets().size(), 1u);
    EXPECT_EQ(server.Targets()[0], "/reverse?format=json&lat=48.8584&lon=2.2945&zoom=18&addressdetails=1");
    EXPECT_EQ(server.UserAgents()[0], "Vellimap");
}

TEST(ReverseRequestPath, TypedTextCannotAddQueryKeys) {
    EXPECT_EQ(geo::ReverseRequestPath("1&zoom=3", "-0,5"),
              "/reverse?format=json&lat=1%26zoom%3D3&lon=-0.5&zoom=18&addressdetails=1");
}

struct ReverseCase {
    const char* name;
    const char* reply;
    geo::ReverseStatus status;
    const char* place;
    const char* address;
    const char* country;
};

TEST(ParseReverseReply, PlaceAddressAndCountryRules) {
    using S = geo::ReverseStatus;
    const ReverseCase cases[] = {
        {"first member names the place",
         R"({"place_id":1,"address":{"tourism":"Eiffel Tower","house_number":"5","road":"Avenue Anatole France",)"
         R"("suburb":"Gros-Caillou","city":"Paris","state":"Ile-de-France","postcode":"75007","country":"France",)"
         R"("country_code":"fr"}})",
         S::Found, "Eiffel Tower", "5, Avenue Anatole France, Gros-Caillou, Paris, Ile-de-France, 75007",
         "France"},
        {"house number first", R"({"address":{"house_number":"12","road":"Main Street","country":"USA"}})",
         S::Found, "12", "12, Main Street", "USA"},
        {"only a country", R"({"address":{"country":"Deutschland"}})", S::Found, "Deutschland", "",
         "Deutschland"},
        {"road and postcode", R"({"address":{"road":"Main Street","postcode":"12345"}})", S::Found,
         "Main Street", "Main Street, 12345", ""},
        {"no postcode: the last comma goes",
         R"({"address":{"road":"Rue de Rivoli","city":"Paris","state":"Ile-de-France"}})", S::Found,
         "Rue de Rivoli", "Rue de Rivoli, Paris, Ile-de-France", ""},
        {"members listed in a fixed order whatever the reply's order",
         R"({"address":{"state":"S","village":"V","neighbourhood":"N","building":"B","town":"T","postcode":"P"}})",
         S::Found, "S", "B, N, V, T, S, P", ""},
        {"apostrophes", R"({"address":{"village":"Val d&#39;Is\u00e8re","country":"C&#39;te"}})", S::Found,
         "Val d'Is\xC3\xA8re", "Val d'Is\xC3\xA8re", "C'te"},
        {"double quotes removed", R"({"address":{"road":"\"The\" Road","country":"\"Q\""}})", S::Found,
         "The Road", "The Road", "Q"},
        {"an empty address", R"({"address":{}})", S::Found, "", "", ""},
        {"an address that is not an object", R"({"address":"nowhere"})", S::Found, "", "", ""},
        {"nothing there", "{\"error\":\"Unable to geocode\"}\n", S::NoAddress, "", "", ""},
        {"another error", R"({"error":"Invalid coordinates"})", S::Failed, "", "", ""},
        {"no address member", R"({"place_id":1})", S::Failed, "", "", ""},
        {"not JSON", "<html><body>Bad Gateway</body></html>", S::Failed, "", "", ""},
        {"an array", R"([{"address":{"road":"R"}}])", S::Failed, "", "", ""},
        {"empty", "", S::Failed, "", "", ""},
        {"trailing junk", R"({"address":{"road":"R"}} x)", S::Failed, "", "", ""},
        {"a repeated member counts with its last value",
         R"({"address":{"road":"A","city":"B"},"address":{"road":"C","road":"D","country":"E"}})", S::Found,
         "D", "D", "E"},
        {"members that make no text may hold anything",
         R"({"address":{"road":"R","ISO3166-2-lvl4":{"a":[1]},"country_code":5,"country":"C"},"osm_id":7})",
         S::Found, "R", "R", "C"},
        {"other members may nest as deep as the limit allows",
         R"({"extratags":[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]],"address":{"road":"R"}})", S::Found, "R",
         "R", ""},
    };
    for (const ReverseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const geo::ReverseResult r = geo::ParseReverseReply(c.reply);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.info.place, c.place);
        EXPECT_EQ(r.info.address, c.address);
        EXPECT_EQ(r.info.country, c.country);
    }
}

// What the service says of a place is written into photos and shown in the
// panel: only plain text within the limits gets there.
TEST_F(NominatimTest, PlaceTextsFromTheServiceArePlainAndBounded) {
    using S = geo::ReverseStatus;
    const std::string e = "\xC3\xA9";             // two bytes
    const std::string euro = "\xE2\x82\xAC";      // three
    const std::string smile = "\xF0\x9F\x98\x80"; // four
    const std::string cairo = "\xD8\xA7\xD9\x84\xD9\x82\xD8\xA7\xD9\x87\xD8\xB1\xD8\xA9";
    struct Case {
        std::string name;
        std::string reply;
        S status;
        std::string place;
        std::string address;
        std::string country;
    };
    const Case cases[] = {
        {"C0, DEL and C1 controls and escape sequences are dropped",
         R"({"address":{"road":"Rue\u0000 de\u0007 la\u001b[31m Paix\u007f","city":"Pa\u0085ris\u009b",)"
         R"("country":"Fr\u0080ance"}})",
         S::Found, "Rue de la Paix", "Rue de la Paix, Paris", "France"},
        {"line breaks and tabs make one blank, none at the ends",
         R"({"address":{"road":"Line one\r\nLine two\n","city":"A\u2028B\tC","country":"\r\nNorway\n"}})",
         S::Found, "Line one Line two", "Line one Line two, A B C", "Norway"},
        {"a part of nothing but controls is an empty part, as the service's own empty parts are",
         R"({"address":{"road":"R","city":"\u0001\u202e"}})", S::Found, "R", "R,", ""},
        {"what turns text around is dropped, right-to-left letters are kept",
         R"({"address":{"tourism":"abc\u202Egnp.exe","road":"\u202Ax\u202B\u202C\u202Dy\u2066\u2067\u2068\u2069z",)"
         R"("city":")" +
             cairo + R"(\u200F\u200E\u061C","country":"\u2067France\u2069"}})",
         S::Found, "abcgnp.exe", "xyz, " + cairo, "France"},
        {"text beyond the limits is cut between characters, without a mark",
         R"({"address":{"tourism":")" + standin::Repeat(e, 300) + R"(","road":")" +
             standin::Repeat(euro, 1200) + R"(","country":")" + std::string(254, 'c') + smile + R"(b"}})",
         S::Found, standin::Repeat(e, geo::kMaxPlaceChars), standin::Repeat(euro, geo::kMaxAddressChars),
         std::string(254, 'c') + smile},
        {"a four-byte character just past the limit goes whole",
         R"({"address":{"tourism":")" + std::string(255, 'p') + smile + R"(","house_number":"1","road":")" +
             std::string(997, 'r') + smile + R"(","country":")" + std::string(255, 'c') + smile + R"("}})",
         S::Found, std::string(255, 'p'), "1, " + std::string(997, 'r'), std::string(255, 'c')},
        {"texts at the limits are whole",
         R"({"address":{"road":")" + standin::Repeat(smile, 255) + R"(","postcode":")" +
             std::string(745, '9') + R"(","country":")" + standin::Repeat(e, 255) + R"("}})",
         S::Found, standin::Repeat(smile, 255), standin::Repeat(smile, 255) + ", " + std::string(743, '9'),
         standin::Repeat(e, 255)},
        {"a 100,000-character address", R"({"address":{"road":")" + std::string(100000, 'x') + R"("}})",
         S::Found, std::string(geo::kMaxPlaceChars, 'x'), std::string(geo::kMaxAddressChars, 'x'), ""},
        // The reader takes only UTF-8 that is valid; a reply that is not fails.
        {"invalid UTF-8", "{\"address\":{\"road\":\"R\xC3(\"}}", S::Failed, "", "", ""},
        {"a lone surrogate", R"({"address":{"road":"\ud800"}})", S::Failed, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.Reply(c.reply);
        const geo::ReverseResult r = geo::ReverseGeocode("1", "2", Options());
        EXPECT_EQ(r.status, c.status) << r.error;
        EXPECT_EQ(r.info.place, c.place);
        EXPECT_EQ(r.info.address, c.address);
        EXPECT_EQ(r.info.country, c.country);
    }
}

// A member that makes a text holds a string; anything else is not what the
// service sends, and its JSON is no place name.
TEST_F(NominatimTest, PlaceFieldsThatAreNoStringsFailTheLookup) {
    const char* values[] = {
        "{}", R"({"name":"Paris"})", "[]", R"(["Paris"])", "75001", "2.5", "true", "false", "null"};
    const char* replies[] = {
        R"({"address":{"tourism":%,"road":"R","country":"C"}})", // the first member names the place
        R"({"address":{"tourism":"T","road":%,"country":"C"}})",
        R"({"address":{"tourism":"T","road":"R","postcode":%}})",
        R"({"address":{"tourism":"T","road":"R","country":%}})",
        R"({"address":{"tourism":"T","road":"R","road":%}})", // the last of a repeated member counts
    };
    for (const char* reply : replies) {
        for (const char* value : values) {
            std::string body = reply;
            body.replace(body.find('%'), 1, value);
            SCOPED_TRACE(body);
            server.Reply(body);
            const geo::ReverseResult r = geo::ReverseGeocode("1", "2", Options());
            EXPECT_EQ(r.status, geo::ReverseStatus::Failed);
            EXPECT_EQ(r.error, "the service's reply could not be read");
            EXPECT_EQ(r.info.place + r.info.address + r.info.country, "");
        }
    }
    // A repeated member that ends as a string is read.
    server.Reply(R"({"address":{"road":{"a":1},"road":"R"}})");
    EXPECT_EQ(geo::ReverseGeocode("1", "2", Options()).info.address, "R");
}

TEST_F(NominatimTest, ReverseRepliesInAnotherCharsetAreReadAsText) {
    server.Reply("{\"address\":{\"city\":\"Z\xFCrich\",\"country\":\"Schweiz\"}}", 200,
                 "application/json; charset=ISO-8859-1");
    const geo::ReverseResult r = geo::ReverseGeocode("47.37", "8.54", Options());
    ASSERT_EQ(r.status, geo::ReverseStatus::Found) << r.error;
    EXPECT_EQ(r.info.place, "Z\xC3\xBCrich");
    EXPECT_EQ(r.info.address, "Z\xC3\xBCrich");

    server.Reply("{\"error\":\"Unable to geocode\"}");
    EXPECT_EQ(geo::ReverseGeocode("0", "-30", Options()).status, geo::ReverseStatus::NoAddress);
}

TEST_F(NominatimTest, ReverseFailuresGiveBlankFields) {
    server.Reply("Internal error", 500, "text/plain");
    geo::ReverseResult r = geo::ReverseGeocode("1", "2", Options());
    EXPECT_EQ(r.status, geo::ReverseStatus::Failed);
    EXPECT_EQ(r.info.place + r.info.address + r.info.country, "");
    EXPECT_EQ(r.error, "the service answered with error 500");

    {
        standin::ScopedEnv closed("VELLIMAP_NOMINATIM_URL", standin::ClosedPortUrl());
        r = geo::ReverseGeocode("1", "2", Options());
        EXPECT_EQ(r.status, geo::ReverseStatus::Failed);
        EXPECT_EQ(r.error, "the service did not answer");
    }
    server.Reply("<html><b>busy</b></html>", 200, "text/html");
    r = geo::ReverseGeocode("1", "2", Options());
    EXPECT_EQ(r.status, geo::ReverseStatus::Failed);
    EXPECT_EQ(r.error, "the service's reply could not be read");
    {
        standin::SilentServer silent;
        standin::ScopedEnv quiet("VELLIMAP_NOMINATIM_URL", silent.BaseUrl());
        geo::HttpOptions brief;
        brief.timeout = 300ms;
        EXPECT_EQ(geo::ReverseGeocode("1", "2", brief).status, geo::ReverseStatus::Failed);
    }
}

TEST(NominatimUrl, OnlyThePublicServiceIsSpaced) {
    const std::pair<const char*, bool> cases[] = {
        {"https://nominatim.openstreetmap.org", true},
        {"http://nominatim.openstreetmap.org/", true},
        {"https://NOMINATIM.OpenStreetMap.ORG.:443/sub", true},
        {"https://user@nominatim.openstreetmap.org", true},
        {"nominatim.openstreetmap.org", true},
        // An address that cannot be read might still reach it.
        {"https://nominatim.openstreetmap.org:99999", true},
        {"http://127.0.0.1:8080", false},
        {"http://localhost/nominatim", false},
        {"https://nominatim.example.org", false},
        {"https://nominatim.openstreetmap.org.example.org", false},
        {"https://example.org/nominatim.openstreetmap.org", false},
        {"https://nominatim.openstreetmap.org@127.0.0.1", false},
    };
    for (const auto& [url, spaced] : cases)
        EXPECT_EQ(geo::IsPublicNominatim(url), spaced) << url;
}

TEST_F(NominatimTest, AServerOfTheUsersOwnIsAskedAsFastAsItAnswers) {
    server.Reply(R"({"address":{"road":"Quai Branly","country":"France"}})");
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(geo::ReverseGeocode("48.8584", "2.2945", Options()).info.address, "Quai Branly");
        geo::SearchAddress("Paris", Options());
    }
    EXPECT_EQ(server.Targets().size(), 20u);
    EXPECT_TRUE(waits.empty()); // the fake clock stood still, and nobody waited
}

TEST_F(NominatimTest, ThePublicServiceIsAskedAtMostOncePerSecond) {
    // Nothing may reach the real service: every request is cancelled before it
    // is sent, and what it waited for first is recorded.
    standin::ScopedEnv publicService("VELLIMAP_NOMINATIM_URL", "https://nominatim.openstreetmap.org");
    geo::HttpOptions options = Options();
    options.cancel = geo::NewCancelFlag();
    options.cancel->store(true);
    ASSERT_TRUE(geo::NominatimSpacer().Wait()); // a request that has just gone
    const geo::ReverseResult reverse = geo::ReverseGeocode("48.8584", "2.2945", options);
    now += 250ms;
    const geo::SearchResult search = geo::SearchAddress("Paris", options); // searches share the spacing
    EXPECT_EQ(reverse.error, "the request was cancelled");
    EXPECT_EQ(search.error, "the request was cancelled");
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0], 1s);
    EXPECT_EQ(waits[1], 750ms);
}

TEST_F(NominatimTest, OneRequestAtATimeWhateverTheThread) {
    server.Reply(R"({"address":{"road":"R"}})");
    server.HoldEachRequest(20ms);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 5; ++i) {
                if ((t + i) % 2)
                    geo::ReverseGeocode("1", "2", Options());
                else
                    geo::SearchAddress("x", Options());
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(server.Targets().size(), 20u);
    EXPECT_EQ(server.MostAtOnce(), 1);
    EXPECT_TRUE(waits.empty());
}

TEST(SearchRequestPath, TheTextIsEncodedAsAWhole) {
    const std::pair<const char*, const char*> cases[] = {
        {" Paris ", "%20Paris%20"},
        {"Rue de Rivoli Paris", "Rue%20de%20Rivoli%20Paris"},
        {"Smith & Sons #3", "Smith%20%26%20Sons%20%233"},
        {"Z\xC3\xBCrich, CH", "Z%C3%BCrich%2C%20CH"},
        {"a+b=c?", "a%2Bb%3Dc%3F"},
    };
    for (const auto& [text, encoded] : cases)
        EXPECT_EQ(geo::SearchRequestPath(text),
                  std::string("/search?format=json&q=") + encoded + "&addressdetails=0");
}

TEST_F(NominatimTest, SearchSendsThePathAndTakesTheFirstHit) {
    server.Reply(R"([{"place_id":1,"lat":"48.8566969","lon":"2.3514616","display_name":"Paris"},)"
                 R"({"place_id":2,"lat":"33.66","lon":"-95.55","display_name":"Paris, Texas"}])");
    const geo::SearchResult r = geo::SearchAddress("Paris France", Options());
    ASSERT_EQ(r.status, geo::SearchStatus::Found) << r.error;
    EXPECT_DOUBLE_EQ(r.lat, 48.8566969);
    EXPECT_DOUBLE_EQ(r.lon, 2.3514616);
    ASSERT_EQ(server.Targets().size(), 1u);
    EXPECT_EQ(server.Targets()[0], "/search?format=json&q=Paris%20France&addressdetails=0");
}

TEST(ParseSearchReply, HitsMissesAndBrokenHits) {
    const char* kNoPosition = "the service gave no valid position for the place it found";
    struct Case {
        const char* reply;
        geo::SearchStatus status;
        double lat;
        double lon;
        const char* error;
    };
    using S = geo::SearchStatus;
    const Case cases[] = {
        {"[]", S::NoHit, 0, 0, ""},
        {" [] \n", S::NoHit, 0, 0, ""},
        {R"([{"lat":"40.71427","lon":"-74.00597"}])", S::Found, 40.71427, -74.00597, ""},
        {R"([{"lat":51.5,"lon":-0.12}])", S::Found, 51.5, -0.12, ""},
        // The edges of the globe; 180 east is 180 west.
        {R"([{"lat":"-90","lon":"180"}])", S::Found, -90, -180, ""},
        {R"([{"lat":"90","lon":"-180"}])", S::Found, 90, -180, ""},
        // No usable position: the search fails in plain words, and no text of
        // the server's is in them.
        {R"([{"lon":"2.35","display_name":"no latitude"}])", S::Failed, 0, 0, kNoPosition},
        {R"([{"lat":"48.85"}])", S::Failed, 0, 0, kNoPosition},
        {R"([{"lat":"north","lon":"2"}])", S::Failed, 0, 0, kNoPosition},
        {R"([{"lat":"48,85","lon":"2"}])", S::Failed, 0, 0, kNoPosition},
        {R"([{"lat":"<script>","lon":"2"}])", S::Failed, 0, 0, kNoPosition},
        {R"([{"lat":"123.5","lon":"400.25"}])", S::Failed, 0, 0, kNoPosition},
        {R"([{"lat":"90.0001","lon":"0"}])", S::Failed, 0, 0, kNoPosition},
        {R"([{"lat":"0","lon":"-180.5"}])", S::Failed, 0, 0, kNoPosition},
        {R"([{"lat":"1e400","lon":"0"}])", S::Failed, 0, 0, kNoPosition},
        {"<html>busy</html>", S::Failed, 0, 0, kNoPosition},
        {R"({"lat":"1","lon":"2"})", S::Failed, 0, 0, kNoPosition},
        {"[\"x\"]", S::Failed, 0, 0, kNoPosition},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const geo::SearchResult r = geo::ParseSearchReply(c.reply);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.error, c.error);
        if (c.status == S::Found) {
            EXPECT_DOUBLE_EQ(r.lat, c.lat);
            EXPECT_DOUBLE_EQ(r.lon, c.lon);
        }
    }
}

// Replies built to exhaust the reader: nesting far beyond any real reply, and
// sizes far beyond any real reply.
std::string Nested(size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string s;
    s.reserve(depth * (open.size() + close.size()) + inner.size());
    for (size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
}

struct HostileReply {
    const char* name;
    std::string reverse;
    std::string search;
};

std::vector<HostileReply> HostileReplies() {
    const std::string deep = Nested(100000, "[", "", "]");
    return {
        {"100,000 levels of arrays", deep, deep},
        {"100,000 levels of arrays, unclosed", std::string(100000, '['), std::string(100000, '[')},
        {"100,000 levels inside the wanted members",
         R"({"address":{"road":)" + deep + "}}", R"([{"lat":)" + deep + R"(,"lon":"2"}])"},
        {"100,000 levels of objects", Nested(100000, R"({"address":)", "{}", "}"),
         "[" + Nested(100000, R"({"lat":)", "1", "}") + "]"},
        {"one level beyond the limit", Nested(geo::kMaxReplyDepth - 1, R"({"address":)", R"({"road":[]})", "}"),
         Nested(geo::kMaxReplyDepth - 2, "[", R"([{"lat":[],"lon":"1"}])", "]")},
        {"8 MB of [", std::string(8 << 20, '['), std::string(8 << 20, '[')},
        {"8 MB in one text", R"({"address":{"road":")" + std::string(8 << 20, 'x') + R"("}})",
         R"([{"lat":")" + std::string(8 << 20, '1') + R"(","lon":"2"}])"},
        {"a valid reply just beyond the size limit",
         R"({"address":{"road":"R"},"pad":")" + std::string(geo::kMaxReplyBytes, ' ') + R"("})",
         R"([{"lat":"1","lon":"2","pad":")" + std::string(geo::kMaxReplyBytes, ' ') + R"("}])"},
    };
}

TEST(ParseReplies, RepliesBeyondTheLimitsFailWithBlankFields) {
    for (const HostileReply& c : HostileReplies()) {
        SCOPED_TRACE(c.name);
        const geo::ReverseResult r = geo::ParseReverseReply(c.reverse);
        EXPECT_EQ(r.status, geo::ReverseStatus::Failed);
        EXPECT_EQ(r.info.place + r.info.address + r.info.country, "");
        EXPECT_FALSE(r.error.empty());
        const geo::SearchResult s = geo::ParseSearchReply(c.search);
        EXPECT_EQ(s.status, geo::SearchStatus::Failed);
        EXPECT_FALSE(s.error.empty());
    }
}

TEST(ParseReplies, RepliesWithinTheLimitsAreRead) {
    // As deep as allowed: the top object, the address and 62 levels in a member.
    const std::string reverse = R"({"address":{"road":"R","x":)" +
                                Nested(geo::kMaxReplyDepth - 2, "[", "", "]") + "}}";
    EXPECT_EQ(geo::ParseReverseReply(reverse).info.address, "R");
    const std::string search = R"([{"lat":"1.5","lon":"2","x":)" + Nested(geo::kMaxReplyDepth - 2, "[", "", "]") + "}]";
    EXPECT_EQ(geo::ParseSearchReply(search).status, geo::SearchStatus::Found);
    // Whatever follows the first hit is not read, however deep or broken.
    const geo::SearchResult first =
        geo::ParseSearchReply(R"([{"lat":"1.5","lon":"2"},)" + std::string(100000, '[') + " junk");
    EXPECT_EQ(first.status, geo::SearchStatus::Found);
    EXPECT_EQ(first.lat, 1.5);
    // A reply of the largest size allowed.
    const std::string big = R"({"address":{"road":"R"},"pad":")" +
                            std::string(geo::kMaxReplyBytes - 40, ' ') + R"("})";
    ASSERT_LE(big.size(), geo::kMaxReplyBytes);
    EXPECT_EQ(geo::ParseReverseReply(big).info.place, "R");
}

TEST_F(NominatimTest, HostileRepliesFromTheServiceFailWithBlankFields) {
    for (const HostileReply& c : HostileReplies()) {
        SCOPED_TRACE(c.name);
        server.Reply(c.reverse);
        const geo::ReverseResult r = geo::ReverseGeocode("1", "2", Options());
        EXPECT_EQ(r.status, geo::ReverseStatus::Failed);
        EXPECT_EQ(r.info.place + r.info.address + r.info.country, "");
        server.Reply(c.search);
        const geo::SearchResult s = geo::SearchAddress("x", Options());
        EXPECT_EQ(s.status, geo::SearchStatus::Failed);
        EXPECT_FALSE(s.error.empty());
    }
}

TEST_F(NominatimTest, SearchFailuresCarryAMessage) {
    server.Reply("Service Unavailable", 503, "text/plain");
    geo::SearchResult r = geo::SearchAddress("Paris", Options());
    EXPECT_EQ(r.status, geo::SearchStatus::Failed);
    EXPECT_EQ(r.error, "the service answered with error 503");

    standin::ScopedEnv closed("VELLIMAP_NOMINATIM_URL", standin::ClosedPortUrl());
    r = geo::SearchAddress("Paris", Options());
    EXPECT_EQ(r.status, geo::SearchStatus::Failed);
    EXPECT_EQ(r.error, "the service did not answer");
}

TEST_F(NominatimTest, ACancelledLookupSendsNothing) {
    server.Reply(R"({"address":{"road":"Quai Branly"}})");
    geo::HttpOptions options = Options();
    options.cancel = geo::NewCancelFlag();
    options.cancel->store(true);
    EXPECT_EQ(geo::ReverseGeocode("1", "2", options).status, geo::ReverseStatus::Failed);
    EXPECT_EQ(geo::SearchAddress("Paris", options).status, geo::SearchStatus::Failed);
    EXPECT_TRUE(server.Targets().empty());
}

} // namespace
