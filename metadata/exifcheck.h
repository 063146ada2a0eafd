#pragma once
// Which entries an EXIF block holds, found by walking its TIFF directories directly
// rather than through the metadata record: the check that a rewrite of the block
// keeps every entry of the old one does not depend on how the record models values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A directory of an EXIF block: the image directories of the chain that starts with
// IFD0 by their place in it (0 for IFD0, 1 for IFD1 with the thumbnail, ...), and
// the directories IFD0 and the EXIF directory point to.
enum TExifBlockDirectory : uint16_t {
    kExifDirIFD0 = 0,
    kExifDirIFD1 = 1,
    kExifDirEXIF = 0x100,
    kExifDirGPS = 0x101,
    kExifDirInterop = 0x102,
};

struct TExifEntryKey {
    uint16_t directory = 0;
    uint16_t tag = 0;
    auto operator<=>(const TExifEntryKey&) const = default;
};

// One entry as the block stores it, and where it lies.
struct TExifStoredEntry {
    TExifEntryKey key;
    uint16_t type = 0;
    uint32_t count = 0;
    uint8_t field[4] = {}; // the value field as stored
    // Where the value lies when it is not in the entry; -1 when it is (or when
    // its type does not say how long it is).
    int64_t valueAt = -1;
    uint64_t valueSize = 0;
};

// A stretch of the block: [first, end).
struct TExifSpan {
    int64_t first = 0;
    int64_t end = 0;
};

struct TExifInventory {
    // The TIFF header is there and IFD0 lies inside the block.
    bool header = false;
    // Every directory walked (the IFD0 chain, the EXIF, GPS and interoperability
    // directories), every entry of them and every value lies inside the block,
    // with a type that says how long it is.
    bool whole = false;
    // The first thing found that keeps the block from being whole, for a message.
    std::string damage;
    // The entries found, sorted; a tag a directory names twice is there twice.
    std::vector<TExifEntryKey> entries;
    // Where the EXIF directory's (first) MakerNote lies in the block; -1 for none.
    int64_t makerNoteAt = -1;
    // Every entry walked, in the order met (a directory's entries in stored order).
    std::vector<TExifStoredEntry> stored;
    // Where each directory walked lies: count, entries and next-directory offset.
    std::vector<TExifSpan> directories;
    size_t length = 0;

    bool Has(TExifEntryKey key) const;
    size_t Count(TExifEntryKey key) const;
};

// Walks the TIFF data of an EXIF block (the payload after "Exif\0\0").
TExifInventory TakeExifInventory(const uint8_t* tiff, size_t length);

// Names an entry for a message: "tag 0x9286 of the EXIF directory".
std::string DescribeExifEntry(TExifEntryKey key);

// Whether a rewritten EXIF block keeps what the old one held that an update did
// not set (the update sets the position, the GPS directory, and the notes,
// ImageDescription and UserComment). Empty when it does, else what it would not
// keep:
// - every entry comes back in its directory with its type, count and value field
//   as stored, a tag named twice as often (the pointers to the EXIF, GPS and
//   interoperability directories may change: a directory may move), so that
//   whatever an entry points at is found where it pointed;
// - every byte of the old block keeps its offset, but those of the directories
//   walked, the header's offset of IFD0, the values the update sets, and zeros
//   that ended the block beyond everything it held (makerNoteEnd: where what the
//   MakerNote points at ends, -1 when unknown). So the bytes an entry points at
//   read as before, whatever a reader counts them from: a MakerNote's own
//   offsets, a preview's, the thumbnail's.
// With thumbnailAsRead false IFD1 and its thumbnail may change.
std::string ExifKeptAsStored(const TExifInventory& was, const uint8_t* oldTiff, size_t oldLength,
                             const TExifInventory& now, const uint8_t* newTiff, size_t newLength,
                             int64_t makerNoteEnd, bool thumbnailAsRead);
