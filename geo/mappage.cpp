#include "geo/mappage.h"

#include "platform/codepage.h"
#include "platform/numbertext.h"
#include "platform/privatefolder.h"
#include "platform/safefile.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace geo {
namespace {

struct MapServerRow {
    const char* choice;
    const char* server;
    double nlat;
    double nlong;
};

// Regional OpenStreetMap tile servers, all over HTTPS. Regions without a
// regional raster server of their own use the OpenStreetMap Foundation's
// server, which covers the whole world. Tried in this order.
constexpr std::array<MapServerRow, 9> kMapServers{{
    {"Germany", "https://tile.openstreetmap.de", 50.1109221, 8.6821267},
    {"Russia", "https://tile.openstreetmap.ru", 55.755826, 37.6173},
    {"London", "https://tile.openstreetmap.org", 51.5569879, -0.1411791},
    {"Hungary", "https://tile.openstreetmap.org", 47.497912, 19.040235},
    {"Taiwan", "https://tile.openstreetmap.org", 25.0329636, 121.5654268},
    {"Holland", "https://tile.openstreetmap.org", 52.3702157, 4.8951679},
    {"Norway", "https://tile.openstreetmap.org", 59.9138688, 10.7522454},
    {"USA", "https://tile.openstreetmap.org", 40.71427, -74.00597},
    {"France", "https://tile.openstreetmap.fr/osmfr", 48.856614, 2.3522219},
}};
constexpr size_t kFallbackRow = 7; // "USA"

// A tile server from the environment goes into the page's script inside a
// quoted string, so only plain address characters are taken.
std::string TileServerOverride() {
    const char* env = std::getenv("VELLIMAP_TILE_SERVER");
    if (!env || !*env) return {};
    std::string v(env);
    while (!v.empty() && v.back() == '/')
        v.pop_back();
    if (v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0) return {};
    for (unsigned char c : v)
        if (!std::isalnum(c) &&
            std::string_view(".-_~:/%[]").find(static_cast<char>(c)) == std::string_view::npos)
            return {};
    return v;
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A text that may stand in the page's script as a number literal; anything
// else becomes the fallback, so no typed text is ever pasted into the script.
std::string NumberLiteral(std::string_view text, std::string_view fallback) {
    if (platform::ReadFloat(text, platform::NumberStyle::Invariant) && platform::TrimBlanks(text) == text)
        return std::string(text);
    return std::string(fallback);
}

} // namespace

MapServer getmapserver(std::string_view choice) {
    const std::string_view key = platform::TrimBlanks(choice);
    size_t row = kFallbackRow;
    for (size_t i = 0; i < kMapServers.size(); ++i) {
        if (key == kMapServers[i].choice) {
            row = i;
            break;
        }
    }
    MapServer result{kMapServers[row].server, kMapServers[row].nlat, kMapServers[row].nlong};
    if (std::string over = TileServerOverride(); !over.empty()) result.server = over;
    return result;
}

std::string CleanCoordinate(std::string_view text) {
    std::string t(platform::TrimBlanks(text));
    for (char& c : t)
        if (c == ',') c = '.';
    return t;
}

double WrapLongitude(double lon) {
    // In range: unchanged to the bit (adding and taking away 180 would round).
    if (lon >= -180 && lon < 180) return lon;
    double wrapped = std::fmod(lon + 180, 360);
    if (wrapped < 0) wrapped += 360;
    wrapped -= 180;
    return wrapped >= 180 ? -180 : wrapped;
}

std::optional<MapPosition> ReadMapPosition(std::string_view latText, std::string_view lonText) {
    const std::optional<double> lat = platform::ReadFloat(latText, platform::NumberStyle::Invariant);
    const std::optional<double> lon = platform::ReadFloat(lonText, platform::NumberStyle::Invariant);
    if (!lat || !lon || std::abs(*lat) > 90) return std::nullopt;
    MapPosition p;
    p.lat = *lat;
    p.lon = *lon;
    p.latText = platform::TrimBlanks(latText);
    p.lonText = platform::TrimBlanks(lonText);
    const double wrapped = WrapLongitude(p.lon);
    if (wrapped != p.lon) {
        p.lon = wrapped;
        p.lonText = platform::FloatToExactText(wrapped);
    }
    return p;
}

std::string EffectiveZoom(std::string_view dzoom) {
    if (platform::TrimBlanks(dzoom).empty()) return "14";
    return std::string(dzoom);
}

std::string ProgramFileUrl(std::string_view appPath, std::string_view fileName) {
    std::string path(appPath);
    path += fileName;
    std::string encoded;
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '\\') {
            encoded += '/';
        } else if (c < 0x20 || c == 0x7F || std::string_view("%#?\"<>'").find(ch) != std::string_view::npos) {
            // Characters that would end the address or the attribute; blanks
            // and letters outside ASCII stay as they are.
            static const char hex[] = "0123456789ABCDEF";
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0xF];
        } else {
            encoded += ch;
        }
    }
    // "/usr/lib/x/" gives file:///usr/lib/x/, "C:/Program Files/" file:///C:/Program Files/
    return (!encoded.empty() && encoded[0] == '/') ? "file://" + encoded : "file:///" + encoded;
}

std::string ReplaceAllNoCase(std::string_view text, std::string_view placeholder, std::string_view value) {
    if (placeholder.empty()) return std::string(text);
    std::string lowerText(text);
    for (char& c : lowerText)
        c = LowerAscii(c);
    std::string lowerKey(placeholder);
    for (char& c : lowerKey)
        c = LowerAscii(c);

    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (size_t hit; (hit = lowerText.find(lowerKey, pos)) != std::string::npos;
         pos = hit + lowerKey.size()) {
        out.append(text.substr(pos, hit - pos));
        out.append(value);
    }
    out.append(text.substr(pos));
    return out;
}

std::string FillPositionPage(std::string_view tmpl, const PositionPage& page) {
    const std::string lat = NumberLiteral(CleanCoordinate(page.lat), "NaN");
    const std::string lon = NumberLiteral(CleanCoordinate(page.lon), "NaN");
    const std::string zoom = NumberLiteral(platform::TrimBlanks(page.zoom), "14");

    std::string html = ReplaceAllNoCase(tmpl, "<css>", ProgramFileUrl(page.appPath, "leaflet.css"));
    html = ReplaceAllNoCase(html, "<leaflet>", ProgramFileUrl(page.appPath, "leaflet.js"));
    html = ReplaceAllNoCase(html, "<vlat>", lat);
    html = ReplaceAllNoCase(html, "<vlong>", lon);
    html = ReplaceAllNoCase(html, "<server>", page.server);
    html = ReplaceAllNoCase(html, "<zoom>", zoom);
    html = ReplaceAllNoCase(html, "<w>", std::to_string(page.width));
    html = ReplaceAllNoCase(html, "<h>", std::to_string(page.height));
    return html;
}

std::string FillDefaultPage(std::string_view tmpl, std::string_view appPath, std::string_view server,
                            double nlat, double nlong) {
    std::string html = ReplaceAllNoCase(tmpl, "<css>", ProgramFileUrl(appPath, "leaflet.css"));
    html = ReplaceAllNoCase(html, "<leaflet>", ProgramFileUrl(appPath, "leaflet.js"));
    html = ReplaceAllNoCase(html, "<server>", server);
    const platform::NumberStyle script = platform::NumberStyle::Invariant; // "." in every locale
    html = ReplaceAllNoCase(html, "<nlat>", platform::FloatToGeneralText(nlat, script));
    html = ReplaceAllNoCase(html, "<nlong>", platform::FloatToGeneralText(nlong, script));
    return html;
}

std::filesystem::path WritePageFile(const std::filesystem::path& folder, std::string_view html) {
    // The template's lines, each ended by CR LF.
    std::string text;
    text.reserve(html.size() + html.size() / 32);
    size_t pos = 0;
    while (pos < html.size()) {
        size_t end = html.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = html.size();
        text.append(html.substr(pos, end - pos));
        text += "\r\n";
        if (end < html.size() && html[end] == '\r' && end + 1 < html.size() && html[end + 1] == '\n') ++end;
        pos = end + 1;
    }

    const std::filesystem::path target = folder / kPageFileName;
    try {
        platform::WriteNewFile(folder, kPageFileName, text);
    } catch (const platform::EFileError&) {
        throw MapPageError("Cannot write the map page " + platform::PathToUtf8(target));
    }
    return target;
}

} // namespace geo
