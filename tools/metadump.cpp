#include "tools/metadump.h"

#include "metadata/imageio.h"
#include "metadata/xmp.h"
#include "platform/codepage.h"

namespace metadump {

namespace {

std::string Text(const std::string& ansi) {
    return platform::AnsiToUtf8(ansi);
}

std::string Text(const std::u16string& wide) {
    return platform::WideToUtf8(wide);
}

} // namespace

nlohmann::ordered_json DumpRecord(const std::string& name, const std::filesystem::path& path) {
    TImageIO io;
    // Room for every field at once: an object that grew would copy its fields
    // each time.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j.get_ref<nlohmann::ordered_json::object_t&>().reserve(25);
    j["file"] = name;
    const bool ok = io.ParamsFromFile(path, false);
    const TIOParams& p = io.Params();
    j["ok"] = ok;
    j["FileType"] = p.FileType();
    j["Width"] = p.Width();
    j["Height"] = p.Height();
    j["DpiX"] = p.DpiX();
    j["DpiY"] = p.DpiY();
    nlohmann::ordered_json segments = nlohmann::ordered_json::array();
    const TIEMarkerList& list = p.JPEG_MarkerList();
    for (int i = 0; i < list.Count(); ++i)
        segments.push_back({list.MarkerType(i), list.SegmentLength(i)});
    j["segments"] = segments;
    j["EXIF_Make"] = Text(p.EXIF_Make());
    j["EXIF_Model"] = Text(p.EXIF_Model());
    j["EXIF_Orientation"] = p.EXIF_Orientation();
    j["EXIF_DateTimeOriginal"] = Text(p.EXIF_DateTimeOriginal());
    j["EXIF_DateTimeDigitized"] = Text(p.EXIF_DateTimeDigitized());
    j["EXIF_UserComment"] = Text(p.EXIF_UserComment());
    j["EXIF_ImageDescription"] = Text(p.EXIF_ImageDescription());
    j["EXIF_GPSLatitude"] = p.EXIF_GPSLatitude();
    j["EXIF_GPSLongitude"] = p.EXIF_GPSLongitude();
    j["keywords"] = Text(p.ReadIPTCField(2, 25));
    j["xmp_location"] = Text(ReadXmpText(p, kXmpPlaceKey));
    j["xmp_country"] = Text(ReadXmpText(p, kXmpCountryKey));
    j["xmp_address"] = Text(ReadXmpText(p, kXmpAddressKey));
    return j;
}

} // namespace metadump
