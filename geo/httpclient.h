#pragma once
// The one HTTP client of the libraries: a blocking GET over libcurl that returns
// the reply body as UTF-8 text. Certificates are always verified; the time-out
// and the trusted CA file can be chosen (tests use both).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace geo {

// A request that did not end in a success reply: no connection, TLS failure,
// time-out, or a status outside 2xx. what() is a message fit for the user.
class HttpError : public std::runtime_error {
public:
    enum class Kind {
        NoAnswer,  // no connection, TLS failure, time-out
        Status,    // a reply with a status outside 2xx
        TooLarge,  // a body beyond the limit
        Cancelled, // the caller raised the request's cancel flag
    };
    explicit HttpError(const std::string& message, long status = 0, Kind kind = Kind::NoAnswer)
        : std::runtime_error(message), fStatus(status), fKind(status != 0 ? Kind::Status : kind) {}
    // The reply's status code, or 0 when no reply arrived.
    long status() const { return fStatus; }
    Kind kind() const { return fKind; }

private:
    long fStatus;
    Kind fKind;
};

// Raised from any thread to end a request early; the request then fails with
// an HttpError of kind Cancelled, within about a second.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag NewCancelFlag() { return std::make_shared<std::atomic<bool>>(false); }
inline bool IsCancelled(const CancelFlag& flag) { return flag && flag->load(); }

// The host of a URL as the client would reach it (a URL without a scheme is
// taken as the client takes it), lower case and without a final dot; "" when
// the URL cannot be read.
std::string UrlHost(const std::string& url);

struct HttpOptions {
    // Whole request, connection included.
    std::chrono::milliseconds timeout{15000};
    // PEM file of the certificate authorities to trust instead of the system's.
    std::string caFile;
    // The largest body taken, counted as it arrives (after any decompression);
    // a longer one ends the transfer with an error.
    size_t maxBodyBytes = 8 * 1024 * 1024;
    // When set and raised, the request ends early.
    CancelFlag cancel;
};

// The options the program's requests use unless a caller passes its own.
HttpOptions DefaultHttpOptions();
void SetDefaultHttpOptions(const HttpOptions& options);

// GET of url with User-Agent "Vellimap". Throws HttpError on any failure.
// The body is decoded from the reply's charset (UTF-8 when none is named).
std::string HttpGet(const std::string& url, const HttpOptions& options = DefaultHttpOptions());

// Decodes a body in the named charset to UTF-8 (exposed for tests).
std::string DecodeBody(std::string_view body, std::string_view contentType);

// Keeps a minimum interval between the starts of requests to one service,
// across all threads of the process. The clock and the sleep can be replaced,
// so a test can check the spacing without waiting.
class RequestSpacer {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sleep = std::function<void(std::chrono::steady_clock::duration)>;

    explicit RequestSpacer(std::chrono::steady_clock::duration interval);

    // Blocks until the interval since the previous request has passed and
    // claims the slot for the caller. False when cancel was raised meanwhile:
    // the caller should not make its request (the slot stays taken).
    bool Wait(const CancelFlag& cancel = {});

    // Empty functions bring back the real clock; the record of the last
    // request is forgotten either way.
    void SetClock(Clock now, Sleep sleep);

private:
    std::mutex fMutex;
    std::chrono::steady_clock::duration fInterval;
    Clock fNow;
    Sleep fSleep;
    std::optional<std::chrono::steady_clock::time_point> fLast;
};

} // namespace geo
