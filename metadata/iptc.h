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
#include <vector>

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

    // True when 1:90 does not declare UTF-8 and a text of record 2 other than the
    // keywords holds bytes that are not UTF-8 (so BytesToText reads them as Latin).
    // A writer that declares UTF-8 must rewrite such texts, or they change meaning.
    bool HasUndeclaredLatinText() const;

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
