#include "geo/httpclient.h"
#include "platform/plaintext.h"

#include "geo_standin.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

geo::HttpOptions ShortTimeout() {
    geo::HttpOptions o;
    o.timeout = 400ms;
    return o;
}

TEST(HttpGet, ReturnsTheBodyAndIdentifiesAsVellimap) {
    standin::Server server;
    server.Reply("{\"ok\":true}");
    EXPECT_EQ(geo::HttpGet(server.BaseUrl() + "/a?b=1"), "{\"ok\":true}");
    ASSERT_EQ(server.Targets().size(), 1u);
    EXPECT_EQ(server.Targets()[0], "/a?b=1");
    EXPECT_EQ(server.UserAgents()[0], "Vellimap");
}

TEST(HttpGet, DecodesTheBodyByTheRepliesCharset) {
    standin::Server server;
    server.Reply("Z\xFCrich", 200, "text/plain; charset=ISO-8859-1");
    EXPECT_EQ(geo::HttpGet(server.BaseUrl()), "Z\xC3\xBCrich");
    server.Reply("Z\xC3\xBCrich", 200, "text/plain; charset=utf-8");
    EXPECT_EQ(geo::HttpGet(server.BaseUrl()), "Z\xC3\xBCrich");
    server.Reply("Z\xC3\xBCrich", 200, "application/json");
    EXPECT_EQ(geo::HttpGet(server.BaseUrl()), "Z\xC3\xBCrich");
}

TEST(DecodeBody, ConvertsNamedCharsetsAndDropsAUtf8Mark) {
    EXPECT_EQ(geo::DecodeBody("\x80 5", "text/plain;charset=\"windows-1252\""), "\xE2\x82\xAC 5");
    EXPECT_EQ(geo::DecodeBody("\xEF\xBB\xBF"
                              "1.41",
                              "text/plain"),
              "1.41");
    EXPECT_EQ(geo::DecodeBody("caf\xE9", "text/html; Charset = latin1"), "caf\xC3\xA9");
}

TEST(HttpGet, AnErrorStatusThrowsWithTheStatus) {
    standin::Server server;
    for (int status : {500, 404, 302}) {
        server.Reply("<html>error</html>", status, "text/html");
        try {
            geo::HttpGet(server.BaseUrl());
            ADD_FAILURE() << "status " << status << " was taken as success";
        } catch (const geo::HttpError& e) {
            EXPECT_EQ(e.status(), status);
            EXPECT_NE(std::string(e.what()).find(std::to_string(status)), std::string::npos) << e.what();
        }
    }
}

TEST(HttpGet, AClosedPortThrows) {
    try {
        geo::HttpGet(standin::ClosedPortUrl() + "/reverse", ShortTimeout());
        ADD_FAILURE() << "no error";
    } catch (const geo::HttpError& e) {
        EXPECT_EQ(e.status(), 0);
        EXPECT_STRNE(e.what(), "");
    }
}

TEST(HttpGet, AServerThatNeverAnswersEndsAtTheTimeout) {
    standin::SilentServer silent;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(geo::HttpGet(silent.BaseUrl() + "/reverse", ShortTimeout()), geo::HttpError);
    // Bounded by the 400 ms time-out, not by the server.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(HttpGet, ABodyBeyondTheLimitEndsTheTransfer) {
    // One reply that announces its length, and one sent in chunks without it,
    // which the client can only count as it arrives.
    auto chunked = std::make_unique<httplib::Server>();
    chunked->Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
            const std::string block(64 * 1024, '[');
            // Far more than any limit, unless the client hangs up first.
            if (offset < (64u << 20)) return sink.write(block.data(), block.size());
            sink.done();
            return true;
        });
    });
    standin::Server server(std::move(chunked));
    server.Reply(std::string(300 * 1024, '['));
    geo::HttpOptions options;
    options.maxBodyBytes = 256 * 1024;
    for (const char* path : {"/sized", "/chunked"}) {
        try {
            geo::HttpGet(server.BaseUrl() + path, options);
            ADD_FAILURE() << path << ": a body beyond the limit was taken";
        } catch (const geo::HttpError& e) {
            EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
        }
    }
    options.maxBodyBytes = 512 * 1024;
    EXPECT_EQ(geo::HttpGet(server.BaseUrl() + "/sized", options).size(), 300u * 1024);
}

// Answers one request with bytes the test chooses, status line included.
class RawReplyServer {
public:
    explicit RawReplyServer(std::string reply) : fReply(std::move(reply)) {
        fFd = standin::BoundSocket(fPort);
        ::listen(fFd, 1);
        fThread = std::thread([this] {
            const standin::Socket client = ::accept(fFd, nullptr, nullptr);
            if (client == static_cast<standin::Socket>(-1)) return;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            for (size_t sent = 0; sent < fReply.size();) {
                const auto n = ::send(client, fReply.data() + sent, static_cast<int>(fReply.size() - sent), 0);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            standin::CloseSocket(client);
        });
    }
    ~RawReplyServer() {
        ::shutdown(fFd, 2); // wakes the accept when no request came
        standin::CloseSocket(fFd);
        fThread.join();
    }
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(fPort); }

private:
    std::string fReply;
    standin::Socket fFd;
    int fPort = 0;
    std::thread fThread;
};

TEST(HttpGet, TheServersStatusLineReachesTheErrorShortAndWithoutControls) {
    const std::string reason = "Service\x1b[31m Unavailable\x07" + std::string(90 * 1024, 'x');
    RawReplyServer server("HTTP/1.1 503 " + reason + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    try {
        geo::HttpGet(server.BaseUrl() + "/reverse", ShortTimeout());
        ADD_FAILURE() << "no error";
    } catch (const geo::HttpError& e) {
        const std::string what = e.what();
        EXPECT_EQ(e.status(), 503);
        EXPECT_EQ(e.kind(), geo::HttpError::Kind::Status);
        EXPECT_EQ(what.rfind("HTTP/1.1 503 Service Unavailable", 0), 0u) << what;
        EXPECT_LE(what.size(), platform::kMaxOutsideTextChars + 3);
        EXPECT_EQ(what.find_first_of("\x1b\x07\r\n"), std::string::npos);
    }
}

TEST(HttpGet, ARaisedCancelFlagEndsARequestThatHangs) {
    standin::SilentServer silent;
    geo::HttpOptions options;
    options.timeout = 30s;
    options.cancel = geo::NewCancelFlag();
    std::thread raiser([flag = options.cancel] {
        std::this_thread::sleep_for(200ms);
        flag->store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        geo::HttpGet(silent.BaseUrl() + "/reverse", options);
        ADD_FAILURE() << "no error";
    } catch (const geo::HttpError& e) {
        EXPECT_EQ(e.kind(), geo::HttpError::Kind::Cancelled);
    }
    raiser.join();
    // Long before the 30 s time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(HttpGet, TheDefaultTimeoutIsAtMostFifteenSeconds) {
    EXPECT_LE(geo::HttpOptions{}.timeout, 15s);
    EXPECT_GT(geo::HttpOptions{}.timeout, 0s);
}

class HttpsTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP() << "the HTTPS stand-in server needs OpenSSL, which the Windows build does not have";
#else
        if (!cert.ok()) GTEST_SKIP() << "openssl could not make a certificate";
        server = std::make_unique<standin::Server>(
            std::make_unique<httplib::SSLServer>(cert.Cert().c_str(), cert.Key().c_str()));
        server->Reply("1.41", 200, "text/plain");
#endif
    }
    standin::SelfSignedCertificate cert;
    std::unique_ptr<standin::Server> server;
};

TEST_F(HttpsTest, AnUntrustedCertificateIsRefused) {
    geo::HttpOptions options = ShortTimeout();
    options.timeout = 5s;
    EXPECT_THROW(geo::HttpGet(server->BaseUrl("https") + "/download/ver/vellimap.txt", options),
                 geo::HttpError);
    EXPECT_TRUE(server->Targets().empty()); // the request never got through
}

TEST_F(HttpsTest, TheTestsOwnAuthorityIsTrustedWhenNamed) {
    geo::HttpOptions options;
    options.timeout = 5s;
    options.caFile = cert.Cert().string();
    EXPECT_EQ(geo::HttpGet(server->BaseUrl("https") + "/download/ver/vellimap.txt", options), "1.41");
}

TEST_F(HttpsTest, TheCertificateMustNameTheHost) {
    geo::HttpOptions options;
    options.timeout = 5s;
    options.caFile = cert.Cert().string();
    // Same server and trusted authority, but reached as "localhost", which the
    // certificate does not name.
    std::string url = server->BaseUrl("https");
    url.replace(url.find("127.0.0.1"), 9, "localhost");
    try {
        geo::HttpGet(url, options);
        ADD_FAILURE() << "a certificate for another name was accepted";
    } catch (const geo::HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
    }
}

// A clock that moves only when told, and a sleep that records and advances it.
struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    std::vector<std::chrono::steady_clock::duration> sleeps;
    void Install(geo::RequestSpacer& spacer) {
        spacer.SetClock([this] { return now; },
                        [this](std::chrono::steady_clock::duration d) {
                            sleeps.push_back(d);
                            now += d;
                        });
    }
};

TEST(RequestSpacer, KeepsOneIntervalBetweenRequestStarts) {
    geo::RequestSpacer spacer(1s);
    FakeClock clock;
    clock.Install(spacer);

    struct Step {
        std::chrono::milliseconds elapsedBefore;
        std::chrono::milliseconds expectedSleep;
    };
    const Step steps[] = {
        {0ms, 0ms},     // the first request goes at once
        {0ms, 1000ms},  // straight after: a full second
        {300ms, 700ms}, // 0.3 s later: the rest of the second
        {1000ms, 0ms},  // a second later: at once
        {5000ms, 0ms},  // long after: at once
        {999ms, 1ms},
    };
    for (const Step& s : steps) {
        clock.now += s.elapsedBefore;
        clock.sleeps.clear();
        spacer.Wait();
        const auto slept = clock.sleeps.empty() ? 0ms : clock.sleeps[0];
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(slept), s.expectedSleep)
            << "after " << s.elapsedBefore.count() << " ms";
    }
}

TEST(RequestSpacer, ConcurrentCallersQueueOneIntervalApart) {
    geo::RequestSpacer spacer(1s);
    std::mutex m;
    const auto start = std::chrono::steady_clock::time_point{};
    std::vector<std::chrono::steady_clock::duration> sleeps;
    // Time stands still; each caller reports how long it would wait.
    spacer.SetClock([start] { return start; },
                    [&](std::chrono::steady_clock::duration d) {
                        std::lock_guard<std::mutex> lock(m);
                        sleeps.push_back(d);
                    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { spacer.Wait(); });
    for (auto& t : threads)
        t.join();
    std::sort(sleeps.begin(), sleeps.end());
    ASSERT_EQ(sleeps.size(), 3u); // one went at once
    EXPECT_EQ(sleeps[0], 1s);
    EXPECT_EQ(sleeps[1], 2s);
    EXPECT_EQ(sleeps[2], 3s);
}

TEST(RequestSpacer, ACancelledCallerStopsWaitingAtOnce) {
    geo::RequestSpacer spacer(30s);
    EXPECT_TRUE(spacer.Wait());
    const geo::CancelFlag cancel = geo::NewCancelFlag();
    std::thread raiser([cancel] {
        std::this_thread::sleep_for(100ms);
        cancel->store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(spacer.Wait(cancel));
    raiser.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

} // namespace
