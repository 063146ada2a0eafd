#include "geo/nominatim.h"

#include "geo_standin.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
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
        {"a number value", R"({"address":{"road":"R","postcode":75001}})", S::Found, "R", "R, 75001", ""},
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
         R"({"address":{"road":"A","city":"B"},"address":{"road":"C","road":"D","country":"E"}})", S::Found, "D",
         "D", "E"},
        {"values that are not texts are given as JSON text",
         R"({"address":{"tourism":{"a":[1,2.5,null,true],"b":"x\"y"},"road":[],"postcode":null,"country":false}})",
         S::Found, R"({a:[1,2.5,null,true],b:x\y})", "[]", "false"},
        {"other members may nest as deep as the limit allows",
         R"({"extratags":[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]],"address":{"road":"R"}})", S::Found, "R", "R", ""},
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

TEST_F(NominatimTest, EveryCallAsksAgainAtLeastOneSecondAfterThePrevious) {
    server.Reply(R"({"address":{"road":"Quai Branly","country":"France"}})");
    const geo::ReverseResult first = geo::ReverseGeocode("48.8584", "2.2945", Options());
    const geo::ReverseResult second = geo::ReverseGeocode("48.8584", "2.2945", Options());
    now += 250ms;
    geo::SearchAddress("Paris", Options()); // searches share the same spacing
    EXPECT_EQ(first.info.address, "Quai Branly");
    EXPECT_EQ(second.info.country, "France");
    EXPECT_EQ(server.Targets().size(), 3u);
    ASSERT_EQ(waits.size(), 2u);
    // The fake clock stands still during the requests themselves.
    EXPECT_EQ(waits[0], 1s);
    EXPECT_EQ(waits[1], 750ms);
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
