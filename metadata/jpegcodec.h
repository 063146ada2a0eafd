#pragma once
// The JPEG codec (libjpeg-turbo). The only file that includes libjpeg is jpegcodec.cpp.
#include "metadata/bitmap.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Decodes a whole JPEG held in memory into an RGB bitmap at 1/scaleDenom of its
// size (1, 2, 4 or 8). False when the data cannot be decoded.
bool IEJpegDecodeBuffer(const uint8_t* data, size_t size, TIEBitmap& out, int scaleDenom = 1);

// Encodes an RGB bitmap as a baseline JPEG of the given quality (1-100).
bool IEJpegEncodeBitmap(const TIEBitmap& bitmap, int quality, std::vector<uint8_t>& out);
