#include "metadata/exifcheck.h"

#include "metadata/tiffcommon.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <cstdio>

namespace {

// The image directories of a chain worth walking: cameras write two, a few write
// a third for a preview.
constexpr int kMaxChain = 16;

std::string DirectoryName(uint16_t dir) {
    switch (dir) {
    case kExifDirEXIF:
        return "the EXIF directory";
    case kExifDirGPS:
        return "the GPS directory";
    case kExifDirInterop:
        return "the interoperability directory";
    default:
        return "IFD" + std::to_string(dir);
    }
}

std::string TagName(uint16_t tag) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", tag);
    return text;
}

// Size of one value of a classic TIFF field type; 0 for a type that does not say.
size_t TypeSize(uint16_t type) {
    static constexpr size_t kSizes[14] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return type < 14 ? kSizes[type] : 0;
}

class InventoryWalk {
public:
    InventoryWalk(const uint8_t* tiff, size_t length, TExifInventory& inventory)
        : fData(tiff), fLength(length), fInventory(inventory) {}

    void Run() {
        fInventory.whole = true;
        if (!fData || fLength < 8 ||
            !((fData[0] == 'I' && fData[1] == 'I') || (fData[0] == 'M' && fData[1] == 'M'))) {
            Damage("it has no TIFF header");
            return;
        }
        fLittle = fData[0] == 'I';
        if (U16(2) != 42) {
            Damage("it has no TIFF header");
            return;
        }
        uint32_t offset = U32(4);
        if (!Inside(offset, 2)) {
            Damage("IFD0 lies outside the block");
            return;
        }
        fInventory.header = true;
        for (uint16_t k = 0; k < kMaxChain && offset != 0; ++k) {
            // A next-directory offset that leads nowhere ends the chain, as it does
            // for every reader; one that leads back would go round for ever.
            if (k > 0 && (!Inside(offset, 2) || Visited(offset))) break;
            offset = Directory(offset, k);
        }
        Overlaps();
    }

private:
    bool Inside(uint64_t offset, uint64_t size) const {
        return offset <= fLength && size <= fLength - offset;
    }
    bool Visited(uint32_t offset) const {
        return std::find(fVisited.begin(), fVisited.end(), offset) != fVisited.end();
    }
    uint16_t U16(size_t at) const {
        return fLittle ? static_cast<uint16_t>(fData[at] | fData[at + 1] << 8)
                       : static_cast<uint16_t>(fData[at] << 8 | fData[at + 1]);
    }
    uint32_t U32(size_t at) const {
        const uint32_t a = fData[at], b = fData[at + 1], c = fData[at + 2], d = fData[at + 3];
        return fLittle ? (a | b << 8 | c << 16 | d << 24) : (a << 24 | b << 16 | c << 8 | d);
    }
    void Damage(const std::string& what) {
        if (!fInventory.whole) return;
        fInventory.whole = false;
        fInventory.damage = what;
    }

    // Walks the directory at offset (known to leave room for its entry count) and
    // the directories it points to; returns its next-directory offset, 0 for none.
    uint32_t Directory(uint32_t offset, uint16_t dir) {
        fVisited.push_back(offset);
        const uint32_t count = U16(offset);
        const uint64_t fits = (fLength - offset - 2) / 12;
        const uint64_t end = std::min<uint64_t>(offset + 2 + 12 * uint64_t(count) + 4, fLength);
        fInventory.directories.push_back({offset, static_cast<int64_t>(end)});
        fDirectoryNames.push_back(dir);
        if (count > fits) Damage(DirectoryName(dir) + " runs past the end of the block");
        const uint32_t readable = static_cast<uint32_t>(std::min<uint64_t>(count, fits));
        for (uint32_t i = 0; i < readable; ++i)
            Entry(offset + 2 + 12 * i, dir, i == 0);
        const uint64_t next = offset + 2 + 12 * uint64_t(count);
        // A directory that ends with the block without a next-directory offset has none.
        return count <= fits && Inside(next, 4) ? U32(static_cast<size_t>(next)) : 0;
    }

    void Entry(size_t at, uint16_t dir, bool first) {
        const uint16_t tag = U16(at);
        const uint16_t type = U16(at + 2);
        const uint32_t count = U32(at + 4);
        fInventory.entries.push_back({dir, tag});
        TExifStoredEntry stored{{dir, tag}, type, count, {fData[at + 8], fData[at + 9], fData[at + 10], fData[at + 11]}};
        const std::string name = "tag " + TagName(tag) + " of " + DirectoryName(dir);
        const size_t size = TypeSize(type);
        const uint64_t bytes = uint64_t(count) * size;
        if (bytes > 4) {
            stored.valueAt = U32(at + 8);
            stored.valueSize = bytes;
        }
        fInventory.stored.push_back(stored);
        // An entry of a type this walk does not know is kept as it stands: nothing
        // says how long its value is, so nothing can be lost of it by keeping its
        // twelve bytes. A directory that starts with one is taken by other readers
        // for no directory at all: nothing written into it would be seen.
        if (size == 0) {
            if (first) Damage(DirectoryName(dir) + " starts with an entry of no known type");
            return;
        }
        if (bytes > 4 && !Inside(U32(at + 8), bytes))
            Damage("the value of " + name + " lies outside the block");
        if (dir == kExifDirEXIF && tag == 0x927C && fInventory.makerNoteAt < 0 && bytes > 4 &&
            Inside(U32(at + 8), bytes))
            fInventory.makerNoteAt = U32(at + 8);

        uint16_t target = 0;
        if (dir == kExifDirIFD0 && tag == 0x8769) target = kExifDirEXIF;
        if (dir == kExifDirIFD0 && tag == 0x8825) target = kExifDirGPS;
        if (dir == kExifDirEXIF && tag == 0xA005) target = kExifDirInterop;
        if (target == 0) return;
        // A pointer is followed as every reader of this program follows it (one
        // value of any integer type). One that cannot be followed may still lead
        // another reader to a directory this walk never sees, so the block is not
        // whole.
        int64_t offset = 0;
        const TiffPointer pointer = TiffPointerValue(type, count, fData + at + 8, fLittle, offset);
        if (pointer == TiffPointer::None) return;
        if (pointer == TiffPointer::Unreadable)
            Damage("the pointer to " + DirectoryName(target) + " holds no offset");
        else if (!Inside(static_cast<uint64_t>(offset), 2))
            Damage(DirectoryName(target) + " lies outside the block");
        else if (Visited(static_cast<uint32_t>(offset)))
            Damage(DirectoryName(target) + " is a directory read already");
        else
            Directory(static_cast<uint32_t>(offset), target);
    }

    // Directories lie apart from the header and from one another: one that does
    // not was reached through a pointer that leads into other data, and a rewrite
    // of it would write over that data. (A directory inside an entry's value is
    // found in cameras' photos, an empty one inside a blank comment: the rewrite
    // leaves such a directory, and the value, where they are.)
    void Overlaps() {
        const std::vector<TExifSpan>& dirs = fInventory.directories;
        auto overlap = [](const TExifSpan& a, int64_t first, int64_t end) { return a.first < end && first < a.end; };
        for (size_t i = 0; i < dirs.size(); ++i) {
            const uint16_t name = fDirectoryNames[i];
            if (overlap(dirs[i], 0, 8)) Damage(DirectoryName(name) + " overlaps the TIFF header");
            for (size_t j = i + 1; j < dirs.size(); ++j)
                if (overlap(dirs[i], dirs[j].first, dirs[j].end))
                    Damage(DirectoryName(name) + " overlaps " + DirectoryName(fDirectoryNames[j]));
        }
    }

    const uint8_t* fData;
    size_t fLength;
    TExifInventory& fInventory;
    bool fLittle = true;
    std::vector<uint32_t> fVisited;
    std::vector<uint16_t> fDirectoryNames; // of the directories, in the same order
};

} // namespace

bool TExifInventory::Has(TExifEntryKey key) const {
    return std::binary_search(entries.begin(), entries.end(), key);
}

size_t TExifInventory::Count(TExifEntryKey key) const {
    const auto [first, last] = std::equal_range(entries.begin(), entries.end(), key);
    return static_cast<size_t>(last - first);
}

TExifInventory TakeExifInventory(const uint8_t* tiff, size_t length) {
    TExifInventory inventory;
    inventory.length = tiff ? length : 0;
    InventoryWalk(tiff, length, inventory).Run();
    std::sort(inventory.entries.begin(), inventory.entries.end());
    return inventory;
}

std::string DescribeExifEntry(TExifEntryKey key) {
    return "tag " + TagName(key.tag) + " of " + DirectoryName(key.directory);
}

namespace {

// The entries an update sets: the position (the GPS directory) and the notes.
bool SetByTheUpdate(TExifEntryKey key) {
    return key.directory == kExifDirGPS || (key.directory == kExifDirIFD0 && key.tag == 0x010E) ||
           (key.directory == kExifDirEXIF && key.tag == 0x9286);
}

// The pointers to the directories the walk follows: a directory may move.
bool PointsToADirectory(TExifEntryKey key) {
    return (key.directory == kExifDirIFD0 && (key.tag == 0x8769 || key.tag == 0x8825)) ||
           (key.directory == kExifDirEXIF && key.tag == 0xA005);
}

std::map<TExifEntryKey, std::vector<const TExifStoredEntry*>> ByKey(const TExifInventory& inventory,
                                                                   bool withThumbnail) {
    std::map<TExifEntryKey, std::vector<const TExifStoredEntry*>> byKey;
    for (const TExifStoredEntry& e : inventory.stored)
        if (withThumbnail || e.key.directory != kExifDirIFD1) byKey[e.key].push_back(&e);
    return byKey;
}

} // namespace

std::string ExifKeptAsStored(const TExifInventory& was, const uint8_t* oldTiff, size_t oldLength,
                             const TExifInventory& now, const uint8_t* newTiff, size_t newLength,
                             int64_t makerNoteEnd, bool thumbnailAsRead) {
    const auto before = ByKey(was, thumbnailAsRead), after = ByKey(now, thumbnailAsRead);
    for (const auto& [key, entries] : before) {
        if (SetByTheUpdate(key)) continue;
        const auto it = after.find(key);
        const size_t kept = it == after.end() ? 0 : it->second.size();
        if (kept == 0) return "the rewrite would lose " + DescribeExifEntry(key);
        if (kept < entries.size()) return "the rewrite would lose a repeated " + DescribeExifEntry(key);
        if (PointsToADirectory(key)) continue;
        for (size_t k = 0; k < entries.size(); ++k) {
            const TExifStoredEntry& a = *entries[k];
            const TExifStoredEntry& b = *it->second[k];
            if (a.type != b.type || a.count != b.count || std::memcmp(a.field, b.field, 4) != 0)
                return "the rewrite would change " + DescribeExifEntry(key);
        }
    }
    // Nothing stored, nothing points anywhere.
    if (!oldTiff || was.stored.empty()) return {};

    // What may change: the directories, the header's offset of IFD0, the values
    // the update sets (and those of pointers and of a thumbnail made anew).
    std::vector<TExifSpan> free = was.directories;
    free.push_back({4, 8});
    int64_t end = std::max<int64_t>(8, makerNoteEnd);
    for (const TExifSpan& d : was.directories)
        end = std::max(end, d.end);
    const bool littleEndian = oldLength >= 2 && oldTiff[0] == 'I';
    uint32_t thumbnail[2] = {0, 0}; // the JPEG thumbnail's offset and length
    for (const TExifStoredEntry& e : was.stored) {
        if (e.key.directory == kExifDirIFD1 && (e.key.tag == 0x0201 || e.key.tag == 0x0202) && e.count == 1 &&
            e.type == 4)
            thumbnail[e.key.tag - 0x0201] = littleEndian ? (e.field[0] | e.field[1] << 8 | e.field[2] << 16 |
                                                            static_cast<uint32_t>(e.field[3]) << 24)
                                                         : (static_cast<uint32_t>(e.field[0]) << 24 |
                                                            e.field[1] << 16 | e.field[2] << 8 | e.field[3]);
        if (e.valueAt < 0) continue;
        const TExifSpan value{e.valueAt, e.valueAt + static_cast<int64_t>(e.valueSize)};
        end = std::max(end, value.end);
        if (SetByTheUpdate(e.key) || PointsToADirectory(e.key) || (!thumbnailAsRead && e.key.directory == kExifDirIFD1))
            free.push_back(value);
    }
    const TExifSpan jpeg{thumbnail[0], static_cast<int64_t>(thumbnail[0]) + thumbnail[1]};
    end = std::max(end, jpeg.end);
    if (!thumbnailAsRead) free.push_back(jpeg);
    // Zeros that end the block beyond all it holds: padding some cameras leave.
    const int64_t length = static_cast<int64_t>(oldLength);
    int64_t padding = length;
    while (padding > end && oldTiff[padding - 1] == 0)
        --padding;
    free.push_back({padding, length});
    std::sort(free.begin(), free.end(), [](const TExifSpan& a, const TExifSpan& b) { return a.first < b.first; });

    auto same = [&](int64_t first, int64_t last) {
        last = std::min(last, length);
        if (first >= last) return true;
        return static_cast<int64_t>(newLength) >= last &&
               std::memcmp(oldTiff + first, newTiff + first, static_cast<size_t>(last - first)) == 0;
    };
    static const char kMoved[] = "the rewrite would not keep every byte of its EXIF block where it was";
    int64_t at = 0;
    for (const TExifSpan& f : free) {
        if (!same(at, f.first)) return kMoved;
        at = std::max(at, f.end);
    }
    if (!same(at, length)) return kMoved;
    return {};
}
