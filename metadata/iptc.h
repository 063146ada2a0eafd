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

private:
    std::vector<Item> fItems;
};
