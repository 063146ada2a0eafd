#pragma once
// IPTC datasets (record number, dataset number, bytes) of one photo, in the order
// read or inserted. Read from a Photoshop "8BIM" resource block or from bare IIM
// datasets; several datasets may share a number pair (keywords repeat 2:25).
//
// Text accessors convert between the record's 8-bit text (the system code page)
// and the bytes: UTF-8 bytes when the list holds the coded-character-set dataset
// 1:90 saying UTF-8 (ESC % G), otherwise the system code page itself. The buffer
// accessors take the bytes as they are.
//
// Undeclared bytes that are not UTF-8 while the system code page is UTF-8 are
// read as Windows-1252: the Latin set that IPTC writers use when they declare
// none (exiftool's default among them). Read as UTF-8 they would show as
// replacement marks, and a later write would store those marks.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TIEMarkerList;
class TStream;

class TIEIPTCInfoList {
public:
    struct Item {
        int recordNumber = 0;
        int dataSet = 0;
        std::vector<uint8_t> data;
    };

    int Count() const { return static_cast<int>(fItems.size()); }
    const Item& At(int idx) const { return fItems.at(idx); }
    // False after creation and after LoadFromStandardBuffer; True after any other change.
    bool UserChanged() const { return fUserChanged; }
    void setUserChanged(bool v) { fUserChanged = v; }

    // The dataset's bytes as text; "" when idx is out of range.
    std::string StringItem(int idx) const;
    void setStringItem(int idx, const std::string& value);
    int RecordNumber(int idx) const { return fItems.at(idx).recordNumber; }
    void setRecordNumber(int idx, int value);
    int DataSet(int idx) const { return fItems.at(idx).dataSet; }
    void setDataSet(int idx, int value);
    // nullptr / 0 when idx is out of range (and nullptr for an empty dataset).
    const uint8_t* GetItemData(int idx) const;
    int GetItemLength(int idx) const;

    int AddStringItem(int recordNumber, int dataSet, const std::string& value);
    int AddBufferItem(int recordNumber, int dataSet, const void* buffer, int bufferLength);
    void InsertStringItem(int idx, int recordNumber, int dataSet, const std::string& value);
    // First index with both numbers equal; -1 when none.
    int IndexOf(int recordNumber, int dataSet) const;
    void DeleteItem(int idx);
    void Clear();
    // A copy of source's datasets in order; nullptr leaves the list as it is.
    void Assign(const TIEIPTCInfoList* source);

    // True when dataset 1:90 declares UTF-8 (ESC % G).
    bool IsUtf8() const;
    // A dataset's bytes as text of the system code page; utf8Declared is IsUtf8().
    static std::string BytesToText(std::string bytes, bool utf8Declared);

    // What the texts of record 2 hold beyond ASCII (its version number and its
    // object previews, which are not text, aside): nothing, only UTF-8, or
    // other bytes (which undeclared, BytesToText and other readers take for Latin).
    enum class TTextBytes { Ascii, Utf8, Other };
    TTextBytes TextBytes() const;

    // Little-endian: a 32-bit 0, the count, then per dataset record number,
    // dataset number and length (32-bit each) and the bytes.
    void SaveToStream(TStream& stream) const;
    // Replaces the list by what SaveToStream wrote. Throws EStreamError on a
    // truncated or inconsistent stream, leaving the list empty.
    void LoadFromStream(TStream& stream);

    // Reads an IIM byte stream, bare or inside a Photoshop resource block; True
    // when at least one dataset was read. Never throws: stops at the first
    // dataset that does not fit and keeps those read before.
    bool LoadFromStandardBuffer(const uint8_t* buffer, int bufferLength);
    // The IIM byte stream of the list (dataset 2:00 and empty datasets left out),
    // padded to an even length; with writeHeader wrapped in a Photoshop "8BIM"
    // 0x0404 resource, without it led by the record-version dataset. Empty for
    // an empty list.
    std::vector<uint8_t> SaveToStandardBuffer(bool writeHeader) const;

private:
    std::string TextToBytes(const std::string& text) const;

    std::vector<Item> fItems;
    bool fUserChanged = false;
};

// How text can go into a photo's IPTC block and not change what any of its
// texts reads as, judged over every IPTC copy the photo holds:
// - Open: no text beyond ASCII, nothing else declared (or no IPTC at all):
//   ASCII goes in as it is, and declaring UTF-8 for other text changes nothing;
// - Utf8: every copy declares UTF-8;
// - UndeclaredUtf8: undeclared texts that are all UTF-8: text goes in as UTF-8,
//   undeclared (a declaration would change how readers that take undeclared
//   text for Latin read the others);
// - Latin: undeclared texts that are not all UTF-8, which readers take for
//   Latin (Windows-1252): text goes in as Latin, undeclared, when Latin holds it;
// - Mixed: copies that declare UTF-8 and undeclared ones with text beyond
//   ASCII: only ASCII goes into all of them alike.
enum class TIptcCharset { Open, Utf8, UndeclaredUtf8, Latin, Mixed };

// Every IPTC copy of a photo, in file order: each IPTC resource of its
// Photoshop segments, read as one block as other readers read them (a block
// split over segments, and a second copy in it, included); without any, the
// datasets of its first APP13 segment that holds bare ones.
std::vector<TIEIPTCInfoList> IptcCopiesOf(const TIEMarkerList& segments);
TIptcCharset IptcCharsetOf(const std::vector<TIEIPTCInfoList>& copies);

// Windows-1252, as IPTC writers and readers take undeclared Latin text: the
// bytes as text, and whether it holds every character of a text.
std::u16string Cp1252ToWide(std::string_view bytes);
bool Cp1252Holds(std::u16string_view text);
