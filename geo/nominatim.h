#pragma once
// OpenStreetMap Nominatim: reverse geocoding (position -> place, address,
// country) and address search (text -> position). Request building and reply
// parsing are plain functions; ReverseGeocode and SearchAddress do the whole
// round trip that the window's place lookup, the export and dosearchaddress
// hand over.
#include "geo/httpclient.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace geo {

// Replies beyond these limits are not read and count as failed requests. The
// service's own replies are a few kilobytes and a handful of levels deep.
constexpr size_t kMaxReplyBytes = 1024 * 1024;
constexpr int kMaxReplyDepth = 64;

// The longest place, address and country taken from the service, in
// characters (code points). A longer text is cut, without a mark: these texts
// are written into photos. The window may bound typed texts the same way.
constexpr size_t kMaxPlaceChars = 255;
constexpr size_t kMaxAddressChars = 1000;
constexpr size_t kMaxCountryChars = 255;

// Plain texts (platform::PlainLine), within the limits above.
struct gpsinfo {
    std::string place;
    std::string address;
    std::string country;
};

// The service's base address: VELLIMAP_NOMINATIM_URL, else the public service.
std::string NominatimBaseUrl();

// True for the public OpenStreetMap service (any address on its host), and for
// an address that cannot be read: requests to it are spaced by NominatimSpacer.
bool IsPublicNominatim(const std::string& baseUrl);

// The process-wide spacing of requests to the public service: its usage policy
// allows one request per second from an application. A server of the user's
// own is asked as fast as it answers. Either way the process sends one
// request at a time.
RequestSpacer& NominatimSpacer();

// Every text percent-encoded except letters, digits and "-._~" (a blank is "%20").
std::string PercentEncode(std::string_view text);

// "/reverse?format=json&lat=..&lon=..&zoom=18&addressdetails=1" from the
// cleaned coordinate texts (blanks trimmed, "," -> ".").
std::string ReverseRequestPath(std::string_view glat, std::string_view glong);

enum class ReverseStatus {
    Found,     // the reply had an address object (its members may all be missing)
    NoAddress, // "Unable to geocode": nothing at that position; the position page stays
    Failed,    // no reply, an error status, or a reply without an address: show the default page
};

struct ReverseResult {
    ReverseStatus status = ReverseStatus::Failed;
    gpsinfo info;      // blank unless Found
    std::string error; // why it failed, in plain words ("the service did not answer")
};

// Place, address and country from a reply body. Only the members named here
// are kept while the reply is read, so its memory stays a small multiple of
// its size. A member that makes a text but holds no string (an object, an
// array, a number, true, false or null) fails the lookup: the reply is not
// what the service sends.
ReverseResult ParseReverseReply(std::string_view body);

// Request, reply and parsing; never throws for a network or reply failure.
ReverseResult ReverseGeocode(std::string_view glat, std::string_view glong,
                             const HttpOptions& options = DefaultHttpOptions());

// "/search?format=json&q=<text, percent-encoded as a whole>&addressdetails=0".
// The text is taken as typed, not trimmed.
std::string SearchRequestPath(std::string_view text);

enum class SearchStatus {
    Found,  // lat and lon of the first hit
    NoHit,  // the reply was "[]": nothing changes
    Failed, // request failed or the first hit has no usable position; error says why
};

struct SearchResult {
    SearchStatus status = SearchStatus::Failed;
    double lat = 0;    // within [-90, 90]
    double lon = 0;    // within [-180, 180)
    std::string error; // why it failed, in plain words, when Failed
};

// The first hit of a search reply; whatever follows the first hit is not read.
// A hit whose latitude or longitude is not a number, or lies off the globe
// (beyond 90 or 180 degrees), fails the search.
SearchResult ParseSearchReply(std::string_view body);

// Request, reply and parsing; never throws for a network or reply failure.
SearchResult SearchAddress(std::string_view text, const HttpOptions& options = DefaultHttpOptions());

} // namespace geo
