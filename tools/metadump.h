#pragma once
// What "vellimap-meta dump" prints of one photo: its record as the program
// reads it (ParamsFromFile), as one JSON object. Shared by the tool and the
// benchmark that measures it.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace metadump {

// name is the text the object gives as "file"; path the file read.
nlohmann::ordered_json DumpRecord(const std::string& name, const std::filesystem::path& path);

} // namespace metadump
