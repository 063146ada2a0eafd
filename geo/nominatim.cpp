#include "geo/nominatim.h"

#include "geo/mappage.h"
#include "geo/numbertext.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace geo {
namespace {

// Members are taken in document order: the place is the address's first member.
using Json = nlohmann::ordered_json;

constexpr const char* kDefaultNominatim = "https://nominatim.openstreetmap.org";

// A member's value as text: strings without quoting or escapes, other values
// as written.
std::string TextValue(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    return value.dump();
}

std::string WithoutQuotes(std::string text) {
    std::erase(text, '"');
    return text;
}

// "&#39;" is how the service escapes an apostrophe in some names.
std::string UnescapeApostrophes(const std::string& text) {
    return ReplaceAllNoCase(text, "&#39;", "'");
}

std::string NotAFloat(const std::string& text) {
    return "'" + text + "' is not a valid floating point value";
}

} // namespace

std::string NominatimBaseUrl() {
    const char* env = std::getenv("VELLIMAP_NOMINATIM_URL");
    std::string base = (env && *env) ? env : kDefaultNominatim;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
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
    if (Trim(body) == R"({"error":"Unable to geocode"})") {
        result.status = ReverseStatus::NoAddress;
        return result;
    }

    Json reply;
    try {
        reply = Json::parse(body);
    } catch (const Json::exception& e) {
        result.error = std::string("The reply is not JSON: ") + e.what();
        return result;
    }
    if (!reply.is_object() || !reply.contains("address")) {
        result.error = "The reply has no address";
        return result;
    }
    const Json& address = reply["address"];
    result.status = ReverseStatus::Found;
    if (!address.is_object()) return result; // an address without members

    gpsinfo& info = result.info;
    if (!address.empty()) info.place = WithoutQuotes(TextValue(address.begin().value()));

    std::string line;
    for (const char* key : {"house_number", "building", "road", "neighbourhood", "suburb", "village", "town",
                            "city", "state"}) {
        if (auto it = address.find(key); it != address.end()) line += TextValue(*it) + ", ";
    }
    if (auto it = address.find("postcode"); it != address.end()) line += TextValue(*it);
    line = Trim(WithoutQuotes(line));
    if (!line.empty() && line.back() == ',') line.pop_back();
    info.address = line;

    if (auto it = address.find("country"); it != address.end()) info.country = WithoutQuotes(TextValue(*it));

    info.address = UnescapeApostrophes(info.address);
    info.country = UnescapeApostrophes(info.country);
    info.place = UnescapeApostrophes(info.place);
    return result;
}

ReverseResult ReverseGeocode(std::string_view glat, std::string_view glong, const HttpOptions& options) {
    const std::string url = NominatimBaseUrl() + ReverseRequestPath(glat, glong);
    std::string body;
    try {
        NominatimSpacer().Wait();
        body = HttpGet(url, options);
    } catch (const HttpError& e) {
        ReverseResult failed;
        failed.error = e.what();
        return failed;
    }
    return ParseReverseReply(body);
}

std::string SearchRequestPath(std::string_view text) {
    return "/search?format=json&q=" + PercentEncode(text) + "&addressdetails=0";
}

SearchResult ParseSearchReply(std::string_view body) {
    SearchResult result;
    if (Trim(body) == "[]") {
        result.status = SearchStatus::NoHit;
        return result;
    }

    // Only the first hit is used; a reply that is not an array of objects, or
    // a hit without a position, leaves the texts blank and fails to convert.
    std::string latText;
    std::string lonText;
    try {
        const Json reply = Json::parse(body);
        if (reply.is_array() && !reply.empty() && reply.front().is_object()) {
            const Json& hit = reply.front();
            if (auto it = hit.find("lon"); it != hit.end()) lonText = WithoutQuotes(TextValue(*it));
            if (auto it = hit.find("lat"); it != hit.end()) latText = WithoutQuotes(TextValue(*it));
        }
    } catch (const Json::exception&) {
    }

    if (!ParseDecimal(latText, '.', result.lat)) {
        result.error = NotAFloat(latText);
        return result;
    }
    if (!ParseDecimal(lonText, '.', result.lon)) {
        result.error = NotAFloat(lonText);
        return result;
    }
    result.status = SearchStatus::Found;
    return result;
}

SearchResult SearchAddress(std::string_view text, const HttpOptions& options) {
    const std::string url = NominatimBaseUrl() + SearchRequestPath(text);
    std::string body;
    try {
        NominatimSpacer().Wait();
        body = HttpGet(url, options);
    } catch (const HttpError& e) {
        SearchResult failed;
        failed.error = e.what();
        return failed;
    }
    return ParseSearchReply(body);
}

} // namespace geo
