#pragma once
// A plain 24-bit RGB bitmap: rows top to bottom, 3 bytes a pixel, no padding.
#include <cstddef>
#include <cstdint>
#include <vector>

class TIEBitmap {
public:
    TIEBitmap() = default;
    TIEBitmap(int width, int height) { Allocate(width, height); }

    void Allocate(int width, int height)
    {
        fWidth = width > 0 ? width : 0;
        fHeight = height > 0 ? height : 0;
        fPixels.assign(static_cast<size_t>(fWidth) * fHeight * 3, 0);
    }
    int Width() const { return fWidth; }
    int Height() const { return fHeight; }
    bool IsEmpty() const { return fWidth == 0 || fHeight == 0; }
    uint8_t* ScanLine(int row) { return fPixels.data() + static_cast<size_t>(row) * fWidth * 3; }
    const uint8_t* ScanLine(int row) const { return fPixels.data() + static_cast<size_t>(row) * fWidth * 3; }
    std::vector<uint8_t>& Pixels() { return fPixels; }
    const std::vector<uint8_t>& Pixels() const { return fPixels; }

private:
    int fWidth = 0;
    int fHeight = 0;
    std::vector<uint8_t> fPixels;
};
