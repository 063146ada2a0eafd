#pragma once
// IPTC datasets (record number, dataset number, bytes) as read from a Photoshop
// "8BIM" resource block.
#include <cstdint>
#include <string>
#include <vector>

class TIEIPTCInfoList {
public:
    struct Item {
        int recordNumber = 0;
        int dataSet = 0;
        std::vector<uint8_t> data;
    };

    int Count() const { return static_cast<int>(fItems.size()); }
    void Clear() { fItems.clear(); }
    const Item& At(int idx) const { return fItems.at(idx); }
    // Reads an IIM byte stream, bare or inside a Photoshop resource block; True
    // when at least one dataset was read.
    bool LoadFromStandardBuffer(const uint8_t* buffer, int bufferLength);

private:
    std::vector<Item> fItems;
};
