#pragma once
// The map page: the table of regional tile servers and the filling of the two
// page templates (the position page "mapcode" and the default page
// "nogeocode") into the one file "p.html" that both map views load, kept in a
// folder of the program's own.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace geo {

// Writing the page file failed.
class MapPageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct MapServer {
    std::string server; // tile base address, "https://host[/prefix]"; tiles are <server>/{z}/{x}/{y}.png
    double nlat = 0;    // the region's default centre
    double nlong = 0;
};

// The row of the map-server table for a selector text (blanks around it
// ignored, case kept); any other text gives the "USA" row. The environment
// variable VELLIMAP_TILE_SERVER, when set to an http(s) address, replaces the
// server of every row.
MapServer getmapserver(std::string_view choice);

// Latitude or longitude text as the page and the geocoder take it: blanks
// around it removed, every "," turned into ".".
std::string CleanCoordinate(std::string_view text);

// A longitude brought into [-180, 180): the map lets the user pan round the
// globe and past the antimeridian. One already in range comes back unchanged.
double WrapLongitude(double lon);

// A position the map page reports in its inputs ("." decimal texts).
struct MapPosition {
    double lat = 0;
    double lon = 0;
    std::string latText; // the page's text, or the shortest text of the
    std::string lonText; // wrapped number when the page's lay off the globe
};

// The page's position with its longitude wrapped; none when a text is not a
// number or the latitude lies beyond 90 degrees.
std::optional<MapPosition> ReadMapPosition(std::string_view latText, std::string_view lonText);

// The zoom the position page opens at: dzoom, or "14" when it is blank. The
// caller keeps the result as its new dzoom.
std::string EffectiveZoom(std::string_view dzoom);

// "file://" address of a file in the program's folder (appPath ends in a
// path separator).
std::string ProgramFileUrl(std::string_view appPath, std::string_view fileName);

// Replaces every occurrence of placeholder in text, case ignored.
std::string ReplaceAllNoCase(std::string_view text, std::string_view placeholder, std::string_view value);

struct PositionPage {
    std::string appPath; // the program's folder, ending in a separator
    std::string server;  // from getmapserver
    std::string lat;     // as typed or read back; cleaned here
    std::string lon;
    std::string zoom; // EffectiveZoom of dzoom
    int width = 0;    // the main map view's size in pixels
    int height = 0;
};

// The position page: fills <css>, <leaflet>, <vlat>, <vlong>, <server>,
// <zoom>, <w>, <h>. Only number literals reach the page's script: a latitude
// or longitude that is not a number is written as NaN (no map is drawn), a
// zoom that is not a number as 14.
std::string FillPositionPage(std::string_view tmpl, const PositionPage& page);

// The default page: fills <css>, <leaflet>, <server>, <nlat>, <nlong>.
std::string FillDefaultPage(std::string_view tmpl, std::string_view appPath, std::string_view server,
                            double nlat, double nlong);

// The page file's name in its folder.
constexpr const char* kPageFileName = "p.html";

// Writes html as "p.html" in folder, each line ending in CR LF, and returns
// its path. The folder should be the program's private one
// (platform::PrivateFolder). The page goes into a new file that then replaces
// the old one in one step: a view never reads half a page, and whatever else
// stands under the name (a link, a FIFO) is replaced, never opened.
std::filesystem::path WritePageFile(const std::filesystem::path& folder, std::string_view html);

} // namespace geo
