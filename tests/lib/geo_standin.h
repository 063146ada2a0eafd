#pragma once
// Web servers that the network tests start on 127.0.0.1: a stand-in that
// answers every GET with a reply the test sets and records what it was asked,
// a port where nothing listens, a server that accepts but never answers, and
// a self-signed certificate for HTTPS.
#include <httplib.h>

#ifdef _WIN32
// httplib brings Winsock (and starts it).
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace standin {

class Server {
public:
    explicit Server(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : fServer(std::move(server)) {
        fServer->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::chrono::milliseconds hold;
            {
                std::lock_guard<std::mutex> lock(fMutex);
                fTargets.push_back(req.target);
                fUserAgents.push_back(req.get_header_value("User-Agent"));
                res.status = fStatus;
                res.set_content(fBody, fContentType.c_str());
                fMostAtOnce = std::max(fMostAtOnce, ++fAtOnce);
                hold = fHold;
            }
            std::this_thread::sleep_for(hold);
            std::lock_guard<std::mutex> lock(fMutex);
            --fAtOnce;
        });
        fPort = fServer->bind_to_any_port("127.0.0.1");
        fThread = std::thread([this] { fServer->listen_after_bind(); });
        for (int i = 0; i < 500 && !fServer->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~Server() {
        fServer->stop();
        fThread.join();
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::string BaseUrl(const char* scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(fPort);
    }

    void Reply(std::string body, int status = 200,
               std::string contentType = "application/json; charset=utf-8") {
        std::lock_guard<std::mutex> lock(fMutex);
        fBody = std::move(body);
        fStatus = status;
        fContentType = std::move(contentType);
    }

    // Each request is held this long before its answer goes, so that requests
    // sent together are seen together.
    void HoldEachRequest(std::chrono::milliseconds hold) {
        std::lock_guard<std::mutex> lock(fMutex);
        fHold = hold;
    }
    // The most requests that were being answered at one time.
    int MostAtOnce() {
        std::lock_guard<std::mutex> lock(fMutex);
        return fMostAtOnce;
    }

    std::vector<std::string> Targets() {
        std::lock_guard<std::mutex> lock(fMutex);
        return fTargets;
    }
    std::vector<std::string> UserAgents() {
        std::lock_guard<std::mutex> lock(fMutex);
        return fUserAgents;
    }

private:
    std::unique_ptr<httplib::Server> fServer;
    std::thread fThread;
    int fPort = 0;
    std::mutex fMutex;
    std::string fBody;
    int fStatus = 200;
    std::string fContentType = "application/json; charset=utf-8";
    std::vector<std::string> fTargets;
    std::vector<std::string> fUserAgents;
    std::chrono::milliseconds fHold{0};
    int fAtOnce = 0;
    int fMostAtOnce = 0;
};

#ifdef _WIN32
using Socket = SOCKET;
inline void CloseSocket(Socket s) { ::closesocket(s); }
#else
using Socket = int;
inline void CloseSocket(Socket s) { ::close(s); }
#endif

inline Socket BoundSocket(int& port) {
    const Socket fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// An address on 127.0.0.1 where nothing listens.
inline std::string ClosedPortUrl() {
    int port = 0;
    CloseSocket(BoundSocket(port));
    return "http://127.0.0.1:" + std::to_string(port);
}

// A server whose kernel completes the connection but that never reads nor
// answers: the client can only give up by its time-out.
class SilentServer {
public:
    SilentServer() {
        fFd = BoundSocket(fPort);
        ::listen(fFd, 8);
    }
    ~SilentServer() { CloseSocket(fFd); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(fPort); }

private:
    Socket fFd;
    int fPort = 0;
};

// A self-signed certificate for 127.0.0.1 made with the openssl tool, in a
// folder of its own that is removed with it.
class SelfSignedCertificate {
public:
    SelfSignedCertificate() {
        fDir = std::filesystem::temp_directory_path() /
               ("vellimap-cert-" + std::to_string(std::random_device{}()) + "-" +
                std::to_string(reinterpret_cast<uintptr_t>(this)));
        std::filesystem::create_directories(fDir);
        const std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
            " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            Key().string() + "' -out '" + Cert().string() + "' >/dev/null 2>&1";
        fOk = std::system(cmd.c_str()) == 0 && std::filesystem::exists(Cert());
    }
    ~SelfSignedCertificate() {
        std::error_code ec;
        std::filesystem::remove_all(fDir, ec);
    }
    bool ok() const { return fOk; }
    std::filesystem::path Cert() const { return fDir / "cert.pem"; }
    std::filesystem::path Key() const { return fDir / "key.pem"; }

private:
    std::filesystem::path fDir;
    bool fOk = false;
};

// text, times times over: the long texts of replies built to test limits.
inline std::string Repeat(std::string_view text, size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

// Sets an environment variable for the life of a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : fName(name) {
        if (const char* old = std::getenv(name)) fOld = old, fHad = true;
        Set(name, value.c_str());
    }
    ~ScopedEnv() { Set(fName, fHad ? fOld.c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    static void Set(const char* name, const char* value) {
#ifdef _WIN32
        ::_putenv_s(name, value ? value : ""); // an empty value removes the variable
#else
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
#endif
    }
    const char* fName;
    std::string fOld;
    bool fHad = false;
};

} // namespace standin
