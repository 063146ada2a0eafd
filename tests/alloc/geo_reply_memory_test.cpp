// How much a geocoding reply may cost: replies nested 100,000 levels deep or
// megabytes long, sent by a stand-in service, fail with blank fields while the
// bytes in use stay far below 64 MB. Its own program, because it replaces the
// global operator new and delete to follow the bytes in use and their peak. The
// stand-in runs in the same process: its copy of the reply counts as well.
#include "geo/nominatim.h"
#include "../lib/geo_standin.h"

#include "countingnew.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;

constexpr size_t kBound = 64u << 20;

struct Reply {
    const char* name;
    std::string body;
};

std::vector<Reply> Replies()
{
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "[";
    std::string closed = deep;
    for (int i = 0; i < 100000; ++i) closed += "]";
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    return {
        {"100,000 levels", closed},
        {"100,000 levels, unclosed", deep},
        {"100,000 levels of objects, unclosed", objects},
        {"8 MB of [", std::string(8u << 20, '[')},
        {"8 MB of empty objects", "[" + [] {
             std::string s;
             s.reserve(8u << 20);
             while (s.size() < (8u << 20)) s += "{},";
             return s;
         }() + "{}]"},
        // Just under the reader's size limit: read in full, and still bounded.
        {"1 MB of empty objects", "[" + [] {
             std::string s;
             while (s.size() < geo::kMaxReplyBytes - 10) s += "{},";
             return s;
         }() + "{}]"},
        // One text of the whole megabyte, to be cleaned and cut.
        {"1 MB in one place text", "{\"address\":{\"road\":\"" + [] {
             std::string s;
             while (s.size() < geo::kMaxReplyBytes - 40) s += "\xC3\xA9\xE2\x80\xAE\\n";
             return s;
         }() + "\",\"country\":\"C\"}}"},
        {"1 MB of members", "{\"address\":{" + [] {
             std::string s;
             for (int i = 0; s.size() < geo::kMaxReplyBytes - 40; ++i) s += "\"k" + std::to_string(i) + "\":{},";
             return s;
         }() + "\"country\":\"C\"}}"},
    };
}

class ReplyMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        geo::NominatimSpacer().SetClock([] { return std::chrono::steady_clock::now(); },
                                        [](std::chrono::steady_clock::duration) {});
    }
    void TearDown() override { geo::NominatimSpacer().SetClock({}, {}); }
    geo::HttpOptions Options() const
    {
        geo::HttpOptions o;
        o.timeout = 10s;
        return o;
    }
    standin::Server server;
    standin::ScopedEnv env{"VELLIMAP_NOMINATIM_URL", server.BaseUrl()};
};

TEST_F(ReplyMemory, RepliesFromTheServiceStayBounded)
{
    for (const Reply& r : Replies()) {
        SCOPED_TRACE(r.name);
        server.Reply(r.body);
        {
            countingnew::PeakSince peak;
            const geo::ReverseResult found = geo::ReverseGeocode("1", "2", Options());
            EXPECT_LT(peak.Bytes(), kBound);
            if (r.body.size() > geo::kMaxReplyBytes) {
                EXPECT_EQ(found.status, geo::ReverseStatus::Failed);
                EXPECT_EQ(found.info.place + found.info.address + found.info.country, "");
            }
        }
        {
            countingnew::PeakSince peak;
            const geo::SearchResult hit = geo::SearchAddress("x", Options());
            EXPECT_LT(peak.Bytes(), kBound);
            EXPECT_EQ(hit.status, geo::SearchStatus::Failed);
        }
    }
}

TEST_F(ReplyMemory, RepliesHandedToTheParsersStayBounded)
{
    for (const Reply& r : Replies()) {
        SCOPED_TRACE(r.name);
        countingnew::PeakSince peak;
        const geo::ReverseResult found = geo::ParseReverseReply(r.body);
        const geo::SearchResult hit = geo::ParseSearchReply(r.body);
        // The reply itself is the caller's; what reading adds is small beside it.
        EXPECT_LT(peak.Bytes(), kBound / 4);
        if (r.body.size() > geo::kMaxReplyBytes) {
            EXPECT_EQ(found.status, geo::ReverseStatus::Failed);
            EXPECT_EQ(found.info.place + found.info.address + found.info.country, "");
        }
        EXPECT_EQ(hit.status, geo::SearchStatus::Failed);
    }
}

} // namespace
