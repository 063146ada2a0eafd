#pragma once
// Writing one TIFF image file directory (IFD), little-endian. The typed writes
// collect the entries; a value that does not fit into its entry goes into the
// caller's data stream at an even position, and the entry holds that position
// (made into a real offset later by the caller). Then the caller sorts the entries
// and writes the directory in one piece.
//
// Invariant: a value lies in its entry exactly when type size x count <= 4.
#include "metadata/stream.h"
#include "metadata/tiffcommon.h"

#include <cstdint>
#include <string>
#include <vector>

// The tolerance every rational write uses.
constexpr double kRationalTolerance = 5e-9;

// Continued-fraction approximation of value by numerator / denominator, both
// within 32 bits, stopping once the error is below tolerance. A negative value
// gives a negative numerator. Always ends, for every input.
void DoubleToRational(double value, int32_t& numerator, int32_t& denominator, double tolerance);

class TIETIFFIFDWriter {
public:
    int Count() const { return static_cast<int>(fItems.size()); }
    void AddTag(uint16_t idTag, uint16_t dataType, uint32_t dataNum, uint32_t dataPos);
    // Sorts by tag number, ascending.
    void ReorderTags();
    // The entry's DataPos holds the value itself, left-justified and read
    // little-endian, when it fits in 4 bytes; otherwise its data-stream position.
    const TTIFFTAG& GetTag(int index) const { return fItems.at(static_cast<size_t>(index)); }
    bool HasTag(int tag) const;

    // writeIfInList: when given and the tag is not in it, nothing at all is written.
    void WriteSingleLong(int tag, int32_t val);
    void WriteSingleShort(int tag, uint16_t val, const std::vector<int>* writeIfInList = nullptr);
    void WriteSingleByte(int tag, uint8_t val);
    void WriteSingleUndefined(int tag, uint32_t val, const std::vector<int>* writeIfInList = nullptr);
    // In the entry, count = length, no terminator. A text of more than 4 bytes
    // cannot be held in line by these forms and is cut to its first 4 bytes; the
    // stream forms below put it out of line instead.
    void WriteMiniString(int tag, const std::string& ss);
    void WriteMiniByteString(int tag, const std::string& ss);
    // A short text of any type: in the entry when it fits, else out of line. An
    // ASCII text always ends with a NUL that the count includes (TIFF requires it).
    void WriteMiniText(TStream& stream, int tag, uint16_t dataType, const std::string& ss, bool& aborting);

    // The stream forms set aborting when the stream takes fewer bytes than asked;
    // they never clear it. WriteString: nothing for an empty text, else as
    // WriteMiniText with ASCII ("R98" in line with count 4, "ABCDEFGH" out of line
    // with count 9).
    void WriteString(TStream& stream, int tag, const std::string& ss, bool& aborting);
    void WriteWideString(TStream& stream, int tag, const std::u16string& ss, bool& aborting);
    void WriteSingleRational(TStream& stream, int tag, double value, bool& aborting,
                             const std::vector<int>* writeIfInList = nullptr);
    void WriteMultiRational(TStream& stream, int tag, const std::vector<double>& values, bool& aborting);
    void WriteMultiShort(TStream& stream, int tag, const std::vector<uint16_t>& vals, bool& aborting);
    void WriteMultiLongEx(TStream& stream, int tag, const uint32_t* arr, int arraylen, bool& aborting);
    void WriteArrayOfByte(TStream& stream, uint16_t tag, uint16_t dataType,
                          const std::vector<uint8_t>& buffer, bool& aborting);

    // Writes the directory at the stream's next even position: count, the entries
    // sorted by tag, then nextIfd. Returns the directory's position.
    int64_t WriteDirectory(TStream& stream, uint32_t nextIfd, bool& aborting);

private:
    void AddInline(int tag, uint16_t dataType, uint32_t count, const uint8_t* bytes, size_t n);

    std::vector<TTIFFTAG> fItems;
};

namespace tiffwrite {

// Writes all bytes or sets aborting.
void WriteChecked(TStream& stream, const void* data, size_t size, bool& aborting);
void WriteU16(TStream& stream, uint16_t v, bool& aborting);
void WriteU32(TStream& stream, uint32_t v, bool& aborting);

} // namespace tiffwrite
