#pragma once
// A small reader of the TIFF structures the EXIF writer produces, for the tests:
// every directory reachable from IFD0, entries with their bytes as stored. The
// typed accessors read in the structure's byte order.
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tifftest {

struct Entry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    uint32_t value = 0;         // the raw 4-byte field
    std::vector<uint8_t> bytes; // the value's bytes, in line or out of line
    uint32_t offset = 0;        // where those bytes lie (the entry's field when in line)
};

struct Directory {
    bool le = true;
    uint32_t offset = 0;
    uint32_t next = 0;
    std::vector<Entry> entries;

    const Entry* Find(uint16_t tag) const {
        for (const auto& e : entries)
            if (e.tag == tag) return &e;
        return nullptr;
    }
    bool Has(uint16_t tag) const { return Find(tag) != nullptr; }
    uint32_t U32(uint16_t tag, size_t i = 0) const;
    uint16_t U16(uint16_t tag, size_t i = 0) const;
    std::pair<int32_t, int32_t> Rational(uint16_t tag, size_t i = 0) const;
    std::string Text(uint16_t tag) const {
        const Entry* e = Find(tag);
        return e ? std::string(e->bytes.begin(), e->bytes.end()) : std::string();
    }
};

inline uint16_t Get16(const std::vector<uint8_t>& b, size_t at, bool le = true) {
    if (at > b.size() || b.size() - at < 2) throw std::runtime_error("read past the end");
    return le ? static_cast<uint16_t>(b[at] | (b[at + 1] << 8)) : static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

inline uint32_t Get32(const std::vector<uint8_t>& b, size_t at, bool le = true) {
    if (at > b.size() || b.size() - at < 4) throw std::runtime_error("read past the end");
    const uint32_t b0 = b[at], b1 = b[at + 1], b2 = b[at + 2], b3 = b[at + 3];
    return le ? b0 | (b1 << 8) | (b2 << 16) | (b3 << 24) : (b0 << 24) | (b1 << 16) | (b2 << 8) | b3;
}

inline int TypeSize(uint16_t t) {
    switch (t) {
    case 1:
    case 2:
    case 6:
    case 7:
        return 1;
    case 3:
    case 8:
        return 2;
    case 4:
    case 9:
    case 11:
    case 13:
        return 4;
    case 5:
    case 10:
    case 12:
        return 8;
    default:
        return 0;
    }
}

inline uint32_t Directory::U32(uint16_t tag, size_t i) const {
    const Entry* e = Find(tag);
    if (!e) throw std::runtime_error("no tag " + std::to_string(tag));
    return e->type == 3 ? Get16(e->bytes, 2 * i, le) : Get32(e->bytes, 4 * i, le);
}

inline uint16_t Directory::U16(uint16_t tag, size_t i) const {
    const Entry* e = Find(tag);
    if (!e) throw std::runtime_error("no tag " + std::to_string(tag));
    return Get16(e->bytes, 2 * i, le);
}

inline std::pair<int32_t, int32_t> Directory::Rational(uint16_t tag, size_t i) const {
    const Entry* e = Find(tag);
    if (!e) throw std::runtime_error("no tag " + std::to_string(tag));
    return {static_cast<int32_t>(Get32(e->bytes, 8 * i, le)), static_cast<int32_t>(Get32(e->bytes, 8 * i + 4, le))};
}

inline Directory ReadDirectory(const std::vector<uint8_t>& b, uint32_t offset, bool le = true) {
    Directory d;
    d.le = le;
    d.offset = offset;
    const uint16_t n = Get16(b, offset, le);
    for (uint16_t i = 0; i < n; ++i) {
        const size_t at = offset + 2 + 12 * static_cast<size_t>(i);
        Entry e;
        e.tag = Get16(b, at, le);
        e.type = Get16(b, at + 2, le);
        e.count = Get32(b, at + 4, le);
        e.value = Get32(b, at + 8, le);
        const uint64_t size = static_cast<uint64_t>(e.count) * TypeSize(e.type);
        e.offset = size <= 4 ? static_cast<uint32_t>(at + 8) : e.value;
        if (e.offset > b.size() || size > b.size() - e.offset) throw std::runtime_error("value past the end");
        e.bytes.assign(b.begin() + e.offset, b.begin() + e.offset + static_cast<size_t>(size));
        d.entries.push_back(std::move(e));
    }
    d.next = Get32(b, offset + 2 + 12 * static_cast<size_t>(n), le);
    return d;
}

// The directories of an EXIF structure, by name: "IFD0", "EXIF", "GPS", "Interop", "IFD1".
struct Structure {
    bool littleEndian = true;
    std::map<std::string, Directory> dirs;
    bool Has(const std::string& name) const { return dirs.count(name) != 0; }
    const Directory& operator[](const std::string& name) const { return dirs.at(name); }
};

// The offset a directory pointer holds: its first value, of whatever integer type.
inline uint32_t PointerValue(const Entry& e, bool le) {
    if ((e.type == 1 || e.type == 6) && !e.bytes.empty()) return e.bytes[0];
    if ((e.type == 3 || e.type == 8) && e.bytes.size() >= 2) return Get16(e.bytes, 0, le);
    return e.value;
}

inline Structure ReadStructure(const std::vector<uint8_t>& b) {
    if (b.size() < 8 || !((b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M')))
        throw std::runtime_error("no TIFF header");
    const bool le = b[0] == 'I';
    if (Get16(b, 2, le) != 42) throw std::runtime_error("no TIFF header");
    Structure s;
    s.littleEndian = le;
    s.dirs["IFD0"] = ReadDirectory(b, Get32(b, 4, le), le);
    const Directory& ifd0 = s.dirs["IFD0"];
    if (const Entry* e = ifd0.Find(34665)) {
        s.dirs["EXIF"] = ReadDirectory(b, PointerValue(*e, le), le);
        if (const Entry* i = s.dirs["EXIF"].Find(40965))
            s.dirs["Interop"] = ReadDirectory(b, PointerValue(*i, le), le);
    }
    if (const Entry* e = ifd0.Find(34853)) s.dirs["GPS"] = ReadDirectory(b, PointerValue(*e, le), le);
    if (ifd0.next) s.dirs["IFD1"] = ReadDirectory(b, ifd0.next, le);
    return s;
}

} // namespace tifftest
