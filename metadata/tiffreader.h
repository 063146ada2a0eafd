#pragma once
// Reads one image file directory (IFD) of a TIFF structure and answers typed
// questions about its entries by tag number. Classic TIFF and BigTIFF, both byte
// orders. Every read is bounded by the bytes the stream holds: a damaged directory
// yields fewer entries or default values, never a huge allocation or a read out of
// bounds.
#include "metadata/stream.h"
#include "metadata/tiffcommon.h"

#include <cstdint>
#include <string>
#include <vector>

class TIETIFFIFDReader {
public:
    TIETIFFIFDReader() = default;
    virtual ~TIETIFFIFDReader() { Clear(); }
    TIETIFFIFDReader(const TIETIFFIFDReader&) = delete;
    TIETIFFIFDReader& operator=(const TIETIFFIFDReader&) = delete;

    // Byte order of the file: true for "II", false for "MM".
    bool LittleEndian = true;
    // The stream holding the TIFF structure; not owned, must outlive every read.
    TStream* Stream = nullptr;
    // The loaded entries (at most one of the two is filled). IdTag, DataType,
    // DataNum and an out-of-line DataPos are in machine byte order; an in-line
    // DataPos keeps the file's bytes in file order.
    std::vector<TTIFFTAG> IFD;
    std::vector<TBigTIFFTAG> BigIFD;
    // Number of loaded entries; ReadIFD sets it (0 when it loads nothing). Clear
    // leaves it as it is, but with no entries loaded every query answers "nothing
    // loaded".
    int NumTags = 0;
    // Stream position of the TIFF header; every offset counts from it.
    int64_t StreamBase = 0;
    bool IsBigTIFF = false;
    // A value whose bytes do not exceed this width lies in DataPos itself.
    int DataPosSize = 4;

    void Clear();
    void Assign(const TIETIFFIFDReader& source);

    // Walks the directory chain from offset and loads the directory at position
    // imageIndex of the chain (0 = the one at offset). imageCount receives the number
    // of directories of the chain whose next-offset field was read. True when
    // entries were loaded. Circular chains end at the first repeated directory.
    bool ReadIFD(int imageIndex, int64_t offset, int& imageCount);

    // Tag-index queries (0 for an index outside the loaded entries).
    int64_t GetDataNum(int tagIndex) const;
    uint16_t GetDataType(int tagIndex) const;
    int64_t GetDataPos(int tagIndex) const;
    // count × type size, saturated at INT64_MAX.
    int64_t GetDataLengthInBytes(int tagIndex) const;
    // The bits of value dataIndex in machine order: unsigned types zero-extended,
    // signed integer types sign-extended, a rational as numerator (low 32 bits) and
    // denominator (high 32 bits). 0 when out of range or unreadable.
    int64_t GetItem(int tagIndex, int64_t dataIndex) const;
    // Index of the first entry with the tag, -1 when there is none.
    int FindTAG(uint16_t tagID) const;

    // Typed reads by tag number; an absent tag yields the default.
    int64_t ReadInteger(uint16_t tagID, int64_t idx, int64_t def) const;
    double ReadRational(uint16_t tagID, int idx, double defaultValue) const;
    double ReadURational(uint16_t tagID, int idx, double defaultValue) const;
    // The same by the index of an entry the caller found already.
    int64_t ReadIntegerAt(int tagIndex, int64_t idx) const;
    double ReadRationalAt(int tagIndex, int idx) const;
    double ReadURationalAt(int tagIndex, int idx) const;
    // Fills ar with the values of the tag, returns their number; 0 with ar untouched
    // when the tag is absent. Values the stream cannot hold are not returned.
    int ReadArrayIntegers(std::vector<int64_t>& ar, uint16_t tagID) const;
    // count bytes of the value (bytes the stream cannot supply are 0); empty when the
    // tag is absent or its count is negative or larger than the stream.
    std::vector<uint8_t> ReadRawDataAsArrayOfByte(uint16_t tagID) const;
    // As above, but empty also when the count is not smaller than the stream's size.
    std::vector<uint8_t> ReadRawData(uint16_t tagID) const;
    // One character per value (its low byte); with truncToEZ cut before the first NUL.
    std::string ReadString(uint16_t tagID, bool truncToEZ) const;
    // UTF-16 little-endian from the byte values, whatever the file's byte order,
    // without the terminating NUL pair.
    std::u16string ReadWideString(uint16_t tagID) const;

    bool HasEntries() const { return !IFD.empty() || !BigIFD.empty(); }

private:
    int LoadedCount() const;
    int64_t StreamSize() const;
    bool IsInline(int64_t count, int typeSize) const;
    // Reads up to n bytes at the base-relative offset; returns how many were read.
    size_t ReadAt(int64_t offset, void* buffer, size_t n) const;
    bool EntryAt(int tagIndex, int64_t& count, uint16_t& type, int64_t& pos, uint8_t inlineBytes[8]) const;
    // One entry's fields, zero when the entry cannot be read.
    struct TEntryFields {
        int64_t count = 0;
        uint16_t type = 0;
        int64_t pos = 0;
        uint8_t inlineBytes[8] = {};
    };
    TEntryFields Fields(int tagIndex) const
    {
        TEntryFields e;
        if (!EntryAt(tagIndex, e.count, e.type, e.pos, e.inlineBytes)) e = TEntryFields{};
        return e;
    }
    void SwapLoadedEntries();
    // Value dataIndex of an entry whose fields are read already.
    int64_t ItemOf(const TEntryFields& e, int64_t dataIndex) const;
    template <bool Signed> double RationalAt(int tagIndex, int idx) const;
    // The first n values of an entry (n at most its count), read in one go.
    std::vector<int64_t> Values(int tagIndex, int64_t n) const;
};
