#pragma once
// The MakerNote: a camera maker's private block inside the EXIF data (tag 37500).
// Most makers store a TIFF-style tag directory there, some behind a signature,
// some with a TIFF header of their own, with data offsets counted from different
// points. The handler recognises the maker by the block's first bytes, decodes the
// directory into a self-contained copy, keeps the raw bytes, and serialises the
// copy again when the EXIF block is rewritten.
#include "metadata/stream.h"
#include "metadata/tiffreader.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What the EXIF reader and writer do with a MakerNote.
enum TIEEXIFMakerNotesHandling {
    iemhDiscard = 0,             // neither read nor written
    iemhDecodeOrDiscardRaw = 1,  // written re-serialised when it decodes, else dropped (the default)
    iemhDecodeOrMaintainRaw = 2, // re-serialised when it decodes, else written back as read
    iemhDecodeAndSaveRaw = 3,    // always written back as read
};

// The process-wide MakerNote setting (iemhDecodeOrDiscardRaw unless a test changes it).
TIEEXIFMakerNotesHandling& EXIFMakerNotesHandling();

// Where a MakerNote's data offsets count from.
enum TIEEXIFMakerNoteBase {
    iemnAbsolute = 0,    // the start of the TIFF data around the MakerNote
    iemnTIFFHeader = 1,  // a point inside the MakerNote (its own TIFF header, or its first byte)
    iemnEXIFSegment = 2, // the position the caller passes as exifSegmentPos
};

// What follows the signature.
enum TIEEXIFMakerNoteHeaderType {
    iemnNONE = 0,      // the directory itself
    iemnTIFF = 1,      // an 8-byte TIFF header, then the directory
    iemnIFDOFFSET = 2, // a 4-byte little-endian offset of the directory
};

// Byte order of the MakerNote's directory.
enum TIEEXIFMakerNoteByteOrder {
    ieboFromEXIF = 0,
    ieboFromTIFFHeader = 1,
    ieboLittleEndian = 2,
    ieboBigEndian = 3,
};

// A TIFF header found inside a MakerNote; Ver and PosIFD in the order Id gives.
struct TTIFFHeader {
    char Id[2] = {0, 0};
    uint16_t Ver = 0;
    uint32_t PosIFD = 0;
};

struct TIEEXIFMakerNoteDeviceInfo {
    std::string signature; // bytes, NULs included
    int sigbypass = 0;
    TIEEXIFMakerNoteBase base = iemnAbsolute;
    TIEEXIFMakerNoteHeaderType headerType = iemnNONE;
    TTIFFHeader TIFFHeader;
    TIEEXIFMakerNoteByteOrder byteOrder = ieboFromEXIF;
};

// One thing a decoded MakerNote points at in the TIFF data around it.
struct TIEMakerNoteReference {
    enum Kind : uint8_t {
        Directory, // a directory's count, entries and next-directory offset
        Value,     // an entry's value (its value field for one of up to 4 bytes), a preview image
        Pointer,   // the value field of an entry that leads to a sub-directory
    };
    Kind kind = Value;
    uint16_t directory = 0; // 0: the MakerNote's own directory; else the tag that leads to the sub-directory
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    int64_t at = 0;    // position in the TIFF data
    uint64_t size = 0; // bytes (UINT64_MAX for a size no type gives)
    bool inside = false; // the bytes lie in the TIFF data
};

class TIETagsHandler {
public:
    // Called for every entry taken: its stream position, the byte order it is stored
    // in, and its 12 bytes as stored.
    using TIETagsHandlerAddTagFunc =
        std::function<void(int64_t tagPosition, bool littleEndian, const uint8_t* tag)>;

    TIETagsHandler();
    virtual ~TIETagsHandler() { Clear(); }
    TIETagsHandler(const TIETagsHandler&) = delete;
    TIETagsHandler& operator=(const TIETagsHandler&) = delete;

    void Clear();
    void Assign(const TIETagsHandler& source);

    // Decodes the size bytes at the stream's position. littleEndian is the byte
    // order of the EXIF data; exifSegmentPos the stream position that
    // iemnEXIFSegment offsets count from. On failure the handler keeps only the raw
    // bytes, or nothing with clearOnFail. True when a directory was decoded.
    bool ReadFromStream(TStream& stream, int64_t size, bool littleEndian, int64_t exifSegmentPos,
                        bool clearOnFail, const TIETagsHandlerAddTagFunc& addTagFunc = {});
    // Keeps size bytes as raw bytes without decoding.
    void ReadFromStreamUnparse(TStream& stream, int64_t size);
    // Serialises the decoded copy at the stream's position; returns the bytes
    // written, 0 (nothing written) when the result would exceed 65000 bytes. A
    // TIFF header of the maker's own is written pointing at the directory right
    // after it (PosIFD 8). A block that takes the byte order of the EXIF data
    // around it is written in exifLittleEndian's.
    int WriteToStream(TStream& stream, int64_t exifSegmentPos, bool exifLittleEndian = true) const;
    // Rebuilds the directory reader from the decoded copy.
    void Update();

    // The decoded copy: a 2-byte entry count, 12-byte entries and their data, all
    // offsets counted from its first byte; count, tags, types, counts and offsets
    // little-endian, in-line values and data as stored in the MakerNote.
    const TMemoryStream& Data() const { return fData; }
    // The MakerNote exactly as read (nullptr when there is none).
    const uint8_t* UnparsedData() const { return fUnparsedData.empty() ? nullptr : fUnparsedData.data(); }
    int UnparsedDataLength() const { return static_cast<int>(fUnparsedData.size()); }
    void setUnparsedData(std::vector<uint8_t> bytes) { fUnparsedData = std::move(bytes); }
    // Only shortens the raw bytes: a length beyond them would name bytes that do not exist.
    void setUnparsedDataLength(int length) {
        if (length >= 0 && static_cast<size_t>(length) < fUnparsedData.size())
            fUnparsedData.resize(static_cast<size_t>(length));
    }
    const TIEEXIFMakerNoteDeviceInfo& EXIFMakerInfo() const { return fEXIFMakerInfo; }
    // True when the raw bytes hold no offset counted from outside the block, so that
    // they stay valid wherever the block lands and can be written back unchanged:
    // a decoded directory whose offsets count from inside the block and whose data
    // all lies inside it, or a layout known to keep its offsets to itself (Apple,
    // Olympus type 2, OM System, DJI debug information, Google HDR+).
    bool MovesUnchanged() const;
    // The part of TIFF data that the block, lying at notePos in it, points at:
    // itself, its directory's values, the directories it leads to (a Nikon
    // preview directory, entries of type IFD) and the preview images they name.
    // [first, end) are positions in the TIFF data; false when the block did not
    // decode (nothing is known of its pointers then).
    bool ReferencedSpan(const uint8_t* tiff, size_t tiffLength, int64_t notePos, int64_t& first,
                        int64_t& end) const;
    // Everything the decoded directory, lying at notePos in the TIFF data, points
    // at, in the order a reader meets it; empty when the block did not decode.
    std::vector<TIEMakerNoteReference> References(const uint8_t* tiff, size_t tiffLength, int64_t notePos) const;
    // Byte order of the decoded directory's values.
    bool LittleEndian() const { return fIFD.LittleEndian; }
    // Number of entries of the decoded copy.
    int Count() const;

    std::string GetString(uint16_t tag) const { return fIFD.ReadString(tag, true); }
    std::string GetMiniString(uint16_t tag) const { return fIFD.ReadString(tag, true); }
    std::vector<uint8_t> GetRawData(uint16_t tag) const { return fIFD.ReadRawData(tag); }
    int GetIntegerArray(uint16_t tag, std::vector<int64_t>& ar) const {
        return fIFD.ReadArrayIntegers(ar, tag);
    }
    int64_t GetInteger(uint16_t tag) const { return fIFD.ReadInteger(tag, 0, 0); }
    int64_t GetIntegerIndexed(uint16_t tag, int index) const { return fIFD.ReadInteger(tag, index, 0); }
    double GetRational(uint16_t tag, double defaultValue) const {
        return fIFD.ReadRational(tag, 0, defaultValue);
    }
    double GetRationalIndexed(uint16_t tag, int index, double defVal) const {
        return fIFD.ReadRational(tag, index, defVal);
    }
    uint16_t GetDataType(uint16_t tag) const { return fIFD.GetDataType(fIFD.FindTAG(tag)); }
    int64_t TagLength(uint16_t tag) const {
        const int i = fIFD.FindTAG(tag);
        return i < 0 ? 0 : fIFD.GetDataLengthInBytes(i);
    }
    bool TagExists(uint16_t tag) const { return fIFD.FindTAG(tag) >= 0; }

private:
    void ResetDevice();

    std::vector<uint8_t> fUnparsedData;
    bool fDataOutside = false; // some entry's data lay outside the block
    int64_t fDirPos = 0;       // where the decoded directory starts in the block
    int64_t fHeaderPos = 0;    // the point in the block that iemnTIFFHeader offsets count from
    TIEEXIFMakerNoteDeviceInfo fEXIFMakerInfo;
    TMemoryStream fData;
    TIETIFFIFDReader fIFD;
};

// True when two decoded MakerNotes, each at its place in its TIFF data, lead a
// reader to the same values: the same entries, their values inside the data with
// the same bytes, and those outside it outside again.
bool SameReferencedValues(const TIETagsHandler& a, const uint8_t* tiffA, size_t lengthA, int64_t notePosA,
                          const TIETagsHandler& b, const uint8_t* tiffB, size_t lengthB, int64_t notePosB);

// Adds Offset to the data offsets of the MakerNote that lies at Position in Stream,
// once the EXIF writer knows where its block lands. Only makers whose offsets count
// from the start of the EXIF data move; a MakerNote that does not decode is left as
// it is.
class TIETagsHandlerRelocator {
public:
    TIETagsHandlerRelocator(TStream* stream, int64_t position, int64_t offset, bool littleEndian)
        : Stream(stream), Position(position), Offset(offset), LittleEndian(littleEndian) {}
    virtual ~TIETagsHandlerRelocator() = default;

    void Relocate();

    TStream* Stream;
    int64_t Position;
    int64_t Offset;
    bool LittleEndian;
    TIETagsHandler TagsHandler;
};
