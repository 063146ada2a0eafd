#pragma once
// Builds small TIFF structures byte by byte, in either byte order, for the tests
// of the directory reader and the MakerNote handler.
#include <cstdint>
#include <string>
#include <vector>

namespace tifffixture {

class Bytes {
public:
    explicit Bytes(bool littleEndian = true) : fLE(littleEndian) {}

    bool LittleEndian() const { return fLE; }
    size_t Size() const { return fB.size(); }
    std::vector<uint8_t>& Data() { return fB; }
    const std::vector<uint8_t>& Data() const { return fB; }

    Bytes& U8(uint8_t v) {
        fB.push_back(v);
        return *this;
    }
    Bytes& U16(uint16_t v) { return Int(v, 2); }
    Bytes& U32(uint32_t v) { return Int(v, 4); }
    Bytes& U64(uint64_t v) { return Int(v, 8); }
    Bytes& Raw(const std::vector<uint8_t>& v) {
        fB.insert(fB.end(), v.begin(), v.end());
        return *this;
    }
    Bytes& Text(const std::string& s) {
        fB.insert(fB.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& Zeros(size_t n) {
        fB.insert(fB.end(), n, 0);
        return *this;
    }
    // Overwrites a 32-bit value at pos (for offsets known only later).
    void Put32(size_t pos, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            fB[pos + static_cast<size_t>(i)] = Byte(v, i, 4);
    }

    // "II"/"MM", 42, the first directory's offset.
    Bytes& Header(uint32_t firstIfd) {
        Text(fLE ? "II" : "MM");
        U16(42);
        return U32(firstIfd);
    }
    // A classic 12-byte entry whose value field is a number (an offset or a LONG).
    Bytes& Entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        U16(tag).U16(type).U32(count);
        return U32(value);
    }
    // A classic entry with its value in line, given as file-order bytes (padded to 4).
    Bytes& EntryInline(uint16_t tag, uint16_t type, uint32_t count, std::vector<uint8_t> valueBytes) {
        valueBytes.resize(4, 0);
        U16(tag).U16(type).U32(count);
        return Raw(valueBytes);
    }
    // File-order bytes of one number of the given width.
    std::vector<uint8_t> Encode(uint64_t v, int width) const {
        std::vector<uint8_t> r;
        for (int i = 0; i < width; ++i)
            r.push_back(Byte(v, i, width));
        return r;
    }

private:
    uint8_t Byte(uint64_t v, int i, int width) const {
        const int shift = fLE ? 8 * i : 8 * (width - 1 - i);
        return static_cast<uint8_t>(v >> shift);
    }
    Bytes& Int(uint64_t v, int width) {
        for (int i = 0; i < width; ++i)
            fB.push_back(Byte(v, i, width));
        return *this;
    }

    bool fLE;
    std::vector<uint8_t> fB;
};

// One directory entry to lay out: its value as file-order bytes.
struct Field {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    std::vector<uint8_t> bytes;
};

// Appends a classic directory and, right after it, the values that do not fit in
// line. Offsets count from `base`. Returns the position of the next-offset field.
inline size_t WriteDir(Bytes& b, const std::vector<Field>& fields, uint32_t next = 0, size_t base = 0) {
    size_t data = b.Size() + 2 + 12 * fields.size() + 4;
    std::vector<uint8_t> area;
    b.U16(static_cast<uint16_t>(fields.size()));
    for (const Field& f : fields) {
        if (f.bytes.size() <= 4) {
            b.EntryInline(f.tag, f.type, f.count, f.bytes);
        } else {
            b.Entry(f.tag, f.type, f.count, static_cast<uint32_t>(data + area.size() - base));
            area.insert(area.end(), f.bytes.begin(), f.bytes.end());
            if (area.size() & 1) area.push_back(0);
        }
    }
    const size_t nextPos = b.Size();
    b.U32(next);
    b.Raw(area);
    return nextPos;
}

inline std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace tifffixture
