#pragma once
// A string-keyed dictionary whose keys compare without regard to case; values can
// be texts, numbers, booleans, nested dictionaries and lists. The XMP packet is
// parsed into its entry "XMP".
#include <string>

class TIEDictionary {
public:
    void Clear() {}
    void Remove(const std::string& /*key*/) {}
};
