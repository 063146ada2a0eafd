#pragma once
// exiftool as the oracle of the tests that write photos: its JSON for many files
// in one run, and the corpus photos in which it finds EXIF data.
#include "testutil.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testutil {

inline std::string QuoteAll(const std::vector<std::filesystem::path>& files) {
    std::string s;
    for (const auto& f : files)
        s += " " + ShellQuote(f.string());
    return s;
}

// exiftool's JSON for many files at once, keyed by file name.
inline std::map<std::string, nlohmann::json> ExifToolJson(const std::string& options,
                                                          const std::vector<std::filesystem::path>& files) {
    std::map<std::string, nlohmann::json> out;
    if (files.empty()) return out;
    const std::string text = RunCommand("exiftool -j " + options + QuoteAll(files) + " 2>/dev/null");
    if (text.empty()) return out;
    for (auto& obj : nlohmann::json::parse(text)) {
        const std::string name =
            std::filesystem::path(obj["SourceFile"].get<std::string>()).filename().string();
        obj.erase("SourceFile");
        out[name] = obj;
    }
    return out;
}

// The corpus photos in which exiftool finds EXIF data, sorted by name.
inline std::vector<std::filesystem::path> CorpusPhotosWithExif() {
    std::vector<std::filesystem::path> out;
    const auto info = ExifToolJson("-File:ExifByteOrder", CorpusFiles());
    for (const auto& f : CorpusFiles()) {
        auto it = info.find(f.filename().string());
        if (it != info.end() && it->second.contains("ExifByteOrder")) out.push_back(f);
    }
    return out;
}

} // namespace testutil
