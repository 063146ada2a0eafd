#include "geo/nominatim.h"

#include "geo/mappage.h"
#include "platform/numbertext.h"
#include "platform/plaintext.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace geo {
namespace {

using Json = nlohmann::json;

constexpr const char* kDefaultNominatim = "https://nominatim.openstreetmap.org";

// Why a request failed, in words for the status bar and messages; no text of
// the server's goes into them.
constexpr const char* kTooLarge = "the service's reply was too large";
constexpr const char* kTooDeep = "the service's reply was nested too deeply";
constexpr const char* kUnreadable = "the service's reply could not be read";
constexpr const char* kNoPosition = "the service gave no valid position for the place it found";

std::string RequestFailure(const HttpError& e) {
    switch (e.kind()) {
    case HttpError::Kind::Status:
        return "the service answered with error " + std::to_string(e.status());
    case HttpError::Kind::TooLarge:
        return kTooLarge;
    case HttpError::Kind::Cancelled:
        return "the request was cancelled";
    case HttpError::Kind::NoAnswer:
        break;
    }
    return "the service did not answer";
}

std::string WithoutQuotes(std::string text) {
    std::erase(text, '"');
    return text;
}

// "&#39;" is how the service escapes an apostrophe in some names.
std::string UnescapeApostrophes(const std::string& text) {
    return ReplaceAllNoCase(text, "&#39;", "'");
}

// Reads a reply with the JSON library's event parser, which builds no tree and
// does not recurse, at most kMaxReplyDepth containers deep. What the reply
// means is left to a subclass, which sees where each value begins and ends and
// may take a value whole (Take).
class ReplyReader {
public:
    virtual ~ReplyReader() = default;

    enum class End { Complete, Stopped, TooDeep, Invalid };

    End Read(std::string_view body) {
        const bool complete = Json::sax_parse(body.data(), body.data() + body.size(), this);
        if (fTooDeep) return End::TooDeep;
        if (fStopped) return End::Stopped;
        return complete ? End::Complete : End::Invalid;
    }

    // The JSON library's event interface.
    bool null() { return Scalar(Json(nullptr)); }
    bool boolean(bool v) { return Scalar(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return Scalar(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return Scalar(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return Scalar(Json(v)); }
    bool string(std::string& v) { return Scalar(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return Scalar(Json()); }
    bool start_object(std::size_t) { return Start(true); }
    bool start_array(std::size_t) { return Start(false); }
    bool end_object() { return Finish(); }
    bool end_array() { return Finish(); }
    bool key(std::string& k) { return fSkip > 0 || OnKey(fDepth, k); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

protected:
    // A value begins at depth (the containers around it); object and array
    // tell a container from a scalar. False stops the reading.
    virtual bool OnValue(int depth, bool object, bool array) = 0;
    // A key of the object that is open at depth.
    virtual bool OnKey(int depth, const std::string& key) = 0;
    // The container that began at depth has ended.
    virtual bool OnEnd(int depth) = 0;

    // Within OnValue: the value that begins goes into out, a scalar whole and
    // a container as an empty one of its kind; what the container holds is
    // passed over unseen. Only a string makes a text, so nothing more of a
    // container is wanted than that it is one.
    void Take(Json& out) { fTake = &out; }
    // Within a handler: the reply holds all that is wanted; reading ends.
    bool Stop() {
        fStopped = true;
        return false;
    }

private:
    bool Scalar(Json&& value) {
        if (fSkip > 0) return true;
        if (!OnValue(fDepth, false, false)) return false;
        if (fTake) *std::exchange(fTake, nullptr) = std::move(value);
        return true;
    }
    bool Start(bool object) {
        if (fDepth >= kMaxReplyDepth) {
            fTooDeep = true;
            return false;
        }
        if (fSkip > 0) {
            ++fSkip;
        } else {
            if (!OnValue(fDepth, object, !object)) return false;
            if (fTake) {
                *std::exchange(fTake, nullptr) = object ? Json::object() : Json::array();
                fSkip = 1;
            }
        }
        ++fDepth;
        return true;
    }
    bool Finish() {
        --fDepth;
        if (fSkip > 0) {
            --fSkip;
            return true;
        }
        return OnEnd(fDepth);
    }

    int fDepth = 0;
    int fSkip = 0;         // containers open within a taken value
    Json* fTake = nullptr; // where the value that begins goes
    bool fTooDeep = false;
    bool fStopped = false;
};

// The members of a reverse-geocoding reply that make place, address and
// country: the object's "address", and in it its first member, the address
// parts and "country". A repeated member counts with its last value, as in a
// parsed tree.
class ReverseReader : public ReplyReader {
public:
    static constexpr std::array<const char*, 10> kParts = {
        "house_number", "building", "road", "neighbourhood", "suburb", "village", "town", "city", "state", "postcode"};

    bool topIsObject = false;
    bool hasAddress = false;
    bool addressIsObject = false;
    std::optional<std::string> firstKey;
    std::map<std::string, Json> members; // the members wanted, by name

protected:
    bool OnValue(int depth, bool object, bool) override {
        if (depth == 0) {
            topIsObject = object;
            return object ? true : Stop();
        }
        if (depth == 1 && fAddressNext) {
            fAddressNext = false;
            hasAddress = true;
            addressIsObject = object;
            fInAddress = object;
            firstKey.reset();
            members.clear();
        } else if (depth == 2 && fTake) {
            Take(*fTake);
        }
        fTake = nullptr;
        return true;
    }
    bool OnKey(int depth, const std::string& key) override {
        if (depth == 1) {
            fAddressNext = key == "address";
        } else if (depth == 2 && fInAddress) {
            if (!firstKey) firstKey = key;
            const bool wanted = key == *firstKey || key == "country" ||
                                std::find_if(kParts.begin(), kParts.end(),
                                             [&](const char* p) { return key == p; }) != kParts.end();
            if (wanted) fTake = &members[key];
        }
        return true;
    }
    bool OnEnd(int depth) override {
        if (depth == 1) fInAddress = false;
        return true;
    }

private:
    bool fAddressNext = false;
    bool fInAddress = false;
    Json* fTake = nullptr;
};

// The position of a search reply's first hit; reading ends with that hit.
class SearchReader : public ReplyReader {
public:
    bool hitComplete = false;
    Json lat;
    Json lon;

protected:
    bool OnValue(int depth, bool object, bool array) override {
        if (depth == 0) return array ? true : Stop();
        if (depth == 1) {
            // The first element is the hit; a second one is not read.
            if (fSeenHit || !object) return Stop();
            fSeenHit = true;
        } else if (depth == 2 && fTake) {
            Take(*fTake);
        }
        fTake = nullptr;
        return true;
    }
    bool OnKey(int depth, const std::string& key) override {
        if (depth == 2) fTake = key == "lat" ? &lat : key == "lon" ? &lon : nullptr;
        return true;
    }
    bool OnEnd(int depth) override {
        if (depth != 1) return true;
        hitComplete = true;
        return Stop();
    }

private:
    bool fSeenHit = false;
    Json* fTake = nullptr;
};

// A coordinate of a search hit as text: the service writes it as a string,
// a number is taken as well; anything else is no coordinate.
std::string CoordinateText(const Json& value) {
    if (value.is_string()) return WithoutQuotes(value.get<std::string>());
    if (value.is_number()) return value.dump();
    return {};
}

// The request options with the body limited to what a reply may hold.
HttpOptions ReplyOptions(const HttpOptions& options) {
    HttpOptions limited = options;
    limited.maxBodyBytes = std::min(limited.maxBodyBytes, kMaxReplyBytes);
    return limited;
}

// Held while a request to the service runs: the process asks one thing at a
// time, whichever thread asks.
std::timed_mutex gOneRequest;

// The reply to the request for path. A caller waits for the request before it
// to end, and for the public service also for its second; a raised cancel flag
// frees it from either wait. Throws HttpError.
std::string Ask(const std::string& path, const HttpOptions& options) {
    const std::string base = NominatimBaseUrl();
    std::unique_lock<std::timed_mutex> turn(gOneRequest, std::defer_lock);
    while (!turn.try_lock_for(std::chrono::milliseconds(50)))
        if (IsCancelled(options.cancel))
            throw HttpError("The request was cancelled", 0, HttpError::Kind::Cancelled);
    if (IsPublicNominatim(base) && !NominatimSpacer().Wait(options.cancel))
        throw HttpError("The request was cancelled", 0, HttpError::Kind::Cancelled);
    return HttpGet(base + path, ReplyOptions(options));
}

} // namespace

std::string NominatimBaseUrl() {
    const char* env = std::getenv("VELLIMAP_NOMINATIM_URL");
    std::string base = (env && *env) ? env : kDefaultNominatim;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}

bool IsPublicNominatim(const std::string& baseUrl) {
    const std::string host = UrlHost(baseUrl);
    return host.empty() || host == UrlHost(kDefaultNominatim);
}

RequestSpacer& NominatimSpacer() {
    static RequestSpacer spacer(std::chrono::seconds(1));
    return spacer;
}

std::string PercentEncode(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || ch == '-' ||
            ch == '.' || ch == '_' || ch == '~') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string ReverseRequestPath(std::string_view glat, std::string_view glong) {
    // Coordinates are numbers and pass unchanged; anything else a user typed
    // is encoded rather than spliced into the query.
    return "/reverse?format=json&lat=" + PercentEncode(CleanCoordinate(glat)) +
           "&lon=" + PercentEncode(CleanCoordinate(glong)) + "&zoom=18&addressdetails=1";
}

ReverseResult ParseReverseReply(std::string_view body) {
    ReverseResult result;
    if (body.size() > kMaxReplyBytes) {
        result.error = kTooLarge;
        return result;
    }
    if (platform::TrimBlanks(body) == R"({"error":"Unable to geocode"})") {
        result.status = ReverseStatus::NoAddress;
        return result;
    }

    ReverseReader reply;
    switch (reply.Read(body)) {
    case ReplyReader::End::TooDeep:
        result.error = kTooDeep;
        return result;
    case ReplyReader::End::Invalid:
        result.error = kUnreadable;
        return result;
    case ReplyReader::End::Stopped:
    case ReplyReader::End::Complete:
        break;
    }
    if (!reply.topIsObject || !reply.hasAddress) {
        result.error = kUnreadable;
        return result;
    }
    // Every member that makes a text is a string, or the reply is not the
    // service's: an object or a number is no place name.
    std::map<std::string, std::string> texts;
    for (const auto& [key, value] : reply.members) {
        if (!value.is_string()) {
            result.error = kUnreadable;
            return result;
        }
        // Plain before the address line is put together of the parts; each
        // field is cut to its length last.
        texts[key] = platform::PlainLine(value.get_ref<const std::string&>(), std::string::npos, platform::CutMark::None);
    }
    result.status = ReverseStatus::Found;
    if (!reply.addressIsObject) return result; // an address without members
    const auto text = [&texts](const std::string& key) -> const std::string* {
        const auto it = texts.find(key);
        return it == texts.end() ? nullptr : &it->second;
    };

    gpsinfo& info = result.info;
    if (reply.firstKey) info.place = WithoutQuotes(*text(*reply.firstKey));

    std::string line;
    for (const char* key : ReverseReader::kParts) {
        const std::string* part = text(key);
        if (!part) continue;
        line += *part;
        // The postcode ends the line; every other part is followed by ", ".
        if (std::string_view(key) != "postcode") line += ", ";
    }
    const std::string unquoted = WithoutQuotes(line);
    line = platform::TrimBlanks(unquoted);
    if (!line.empty() && line.back() == ',') line.pop_back();
    info.address = line;

    if (const std::string* country = text("country")) info.country = WithoutQuotes(*country);

    info.address = platform::PlainLine(UnescapeApostrophes(info.address), kMaxAddressChars, platform::CutMark::None);
    info.country = platform::PlainLine(UnescapeApostrophes(info.country), kMaxCountryChars, platform::CutMark::None);
    info.place = platform::PlainLine(UnescapeApostrophes(info.place), kMaxPlaceChars, platform::CutMark::None);
    return result;
}

ReverseResult ReverseGeocode(std::string_view glat, std::string_view glong, const HttpOptions& options) {
    std::string body;
    try {
        body = Ask(ReverseRequestPath(glat, glong), options);
    } catch (const HttpError& e) {
        ReverseResult failed;
        failed.error = RequestFailure(e);
        return failed;
    }
    return ParseReverseReply(body);
}

std::string SearchRequestPath(std::string_view text) {
    return "/search?format=json&q=" + PercentEncode(text) + "&addressdetails=0";
}

SearchResult ParseSearchReply(std::string_view body) {
    SearchResult result;
    if (body.size() > kMaxReplyBytes) {
        result.error = kTooLarge;
        return result;
    }
    if (platform::TrimBlanks(body) == "[]") {
        result.status = SearchStatus::NoHit;
        return result;
    }

    // Only the first hit is used; a reply that is not an array of objects, or
    // a hit without a position, leaves the texts blank and fails to convert.
    SearchReader reply;
    if (reply.Read(body) == ReplyReader::End::TooDeep) {
        result.error = kTooDeep;
        return result;
    }
    std::string latText;
    std::string lonText;
    if (reply.hitComplete) {
        lonText = CoordinateText(reply.lon);
        latText = CoordinateText(reply.lat);
    }

    // A position off the globe is no position: it is neither drawn nor shown.
    const std::optional<double> lat = platform::ReadFloat(latText, platform::NumberStyle::Invariant);
    const std::optional<double> lon = platform::ReadFloat(lonText, platform::NumberStyle::Invariant);
    if (!lat || !lon || std::abs(*lat) > 90 || std::abs(*lon) > 180) {
        result.error = kNoPosition;
        return result;
    }
    result.lat = *lat;
    result.lon = WrapLongitude(*lon);
    result.status = SearchStatus::Found;
    return result;
}

SearchResult SearchAddress(std::string_view text, const HttpOptions& options) {
    std::string body;
    try {
        body = Ask(SearchRequestPath(text), options);
    } catch (const HttpError& e) {
        SearchResult failed;
        failed.error = RequestFailure(e);
        return failed;
    }
    return ParseSearchReply(body);
}

} // namespace geo
