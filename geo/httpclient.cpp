#include "geo/httpclient.h"

#include "platform/codepage.h"
#include "platform/plaintext.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <thread>

namespace geo {
namespace {

std::mutex gOptionsMutex;
HttpOptions gDefaultOptions;

void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    CancelFlag cancel;
    size_t maxBody = 0;
    std::string body;
    std::string statusLine;
    bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (n > t->maxBody - t->body.size()) {
        t->tooLarge = true;
        return 0; // aborts the transfer
    }
    t->body.append(data, n);
    return n;
}

// Called by libcurl while the request runs, about once a second when nothing
// arrives: a non-zero answer ends the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return IsCancelled(static_cast<Transfer*>(user)->cancel) ? 1 : 0;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") // the last status line wins (after 100 Continue)
        t->statusLine = platform::PlainLine(line);
    return n;
}

std::string Lower(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return r;
}

// The charset parameter of a Content-Type value, lower case, without quotes.
std::string CharsetOf(std::string_view contentType) {
    const std::string lower = Lower(contentType);
    size_t pos = 0;
    while ((pos = lower.find("charset", pos)) != std::string::npos) {
        size_t p = pos + 7;
        while (p < lower.size() && lower[p] == ' ')
            ++p;
        if (p < lower.size() && lower[p] == '=') {
            ++p;
            while (p < lower.size() && lower[p] == ' ')
                ++p;
            std::string value;
            const bool quoted = p < lower.size() && lower[p] == '"';
            if (quoted) ++p;
            while (p < lower.size() && lower[p] != ';' && lower[p] != '"' && (quoted || lower[p] != ' '))
                value += lower[p++];
            return value;
        }
        pos = p;
    }
    return {};
}

std::string Latin1ToUtf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (unsigned char c : in) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}


std::string StripUtf8Bom(std::string text) {
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    return text;
}

} // namespace

std::string UrlHost(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK)
        return {};
    char* host = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return {};
    std::string name = Lower(host);
    curl_free(host);
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

HttpOptions DefaultHttpOptions() {
    std::lock_guard<std::mutex> lock(gOptionsMutex);
    return gDefaultOptions;
}

void SetDefaultHttpOptions(const HttpOptions& options) {
    std::lock_guard<std::mutex> lock(gOptionsMutex);
    gDefaultOptions = options;
}

std::string DecodeBody(std::string_view body, std::string_view contentType) {
    const std::string charset = CharsetOf(contentType);
    if (charset.empty() || charset == "utf-8" || charset == "utf8") return StripUtf8Bom(std::string(body));
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "iso8859-1" || charset == "us-ascii")
        return Latin1ToUtf8(body);
    if (auto converted = platform::CharsetToUtf8(body, charset)) return StripUtf8Bom(*converted);
    return std::string(body); // a charset we cannot convert: pass the bytes on
}

std::string HttpGet(const std::string& url, const HttpOptions& options) {
    InitCurlOnce();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw HttpError("Could not start an HTTP request");

    if (IsCancelled(options.cancel)) throw HttpError("The request was cancelled", 0, HttpError::Kind::Cancelled);
    Transfer t;
    t.cancel = options.cancel;
    t.maxBody = options.maxBodyBytes;
    char errorText[CURL_ERROR_SIZE] = {};
    const long timeoutMs =
        static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, options.timeout.count()));
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Vellimap");
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // A body announced as longer is refused before it is read.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBodyBytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    if (options.cancel) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        if (rc == CURLE_ABORTED_BY_CALLBACK && IsCancelled(options.cancel))
            throw HttpError("The request was cancelled", 0, HttpError::Kind::Cancelled);
        if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
            throw HttpError("The server's reply is too large", 0, HttpError::Kind::TooLarge);
        throw HttpError(platform::PlainLine(errorText[0] ? errorText : curl_easy_strerror(rc)));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        throw HttpError(t.statusLine.empty() ? "HTTP status " + std::to_string(status) : t.statusLine,
                        status);

    char* contentType = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &contentType);
    return DecodeBody(t.body, contentType ? contentType : "");
}

RequestSpacer::RequestSpacer(std::chrono::steady_clock::duration interval) : fInterval(interval) {}

void RequestSpacer::SetClock(Clock now, Sleep sleep) {
    std::lock_guard<std::mutex> lock(fMutex);
    fNow = std::move(now);
    fSleep = std::move(sleep);
    fLast.reset();
}

bool RequestSpacer::Wait(const CancelFlag& cancel) {
    std::chrono::steady_clock::time_point slot;
    std::chrono::steady_clock::time_point now;
    Sleep sleep;
    {
        // Claim the next free slot under the lock, then wait for it outside,
        // so concurrent callers queue up one interval apart.
        std::lock_guard<std::mutex> lock(fMutex);
        now = fNow ? fNow() : std::chrono::steady_clock::now();
        slot = fLast ? std::max(now, *fLast + fInterval) : now;
        fLast = slot;
        sleep = fSleep;
    }
    if (slot <= now) return !IsCancelled(cancel);
    if (sleep) {
        sleep(slot - now);
        return !IsCancelled(cancel);
    }
    // In short steps, so a cancelled caller is free at once.
    while (!IsCancelled(cancel) && std::chrono::steady_clock::now() < slot)
        std::this_thread::sleep_until(std::min(slot, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    return !IsCancelled(cancel);
}

} // namespace geo
