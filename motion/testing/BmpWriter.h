// BMP files built in code for the tests, the benchmark and the fuzz seeds:
// any header size, bit count, compression, colour table, masks and pixel
// bytes, including malformed ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win32/bitmap.h"

namespace bmptest {

struct BmpSpec {
    DWORD headerSize = 40;  // 12, 40, 108 or 124 (or anything, for malformed files)
    LONG width = 1;
    LONG height = 1;
    WORD planes = 1;
    WORD bits = 24;
    DWORD compression = BI_RGB;
    DWORD clrUsed = 0;        // written as is (not in a 12-byte header)
    DWORD clrImportant = 0;
    LONG pelsPerMeter = 2835;
    // Written after the header: 3 bytes each after a 12-byte header, else 4.
    std::vector<RGBQUAD> palette;
    // Channel masks (red, green, blue): behind a 40-byte header, inside a
    // 108- or 124-byte one; written when `writeMasks`.
    bool writeMasks = false;
    DWORD masks[3] = {0, 0, 0};
    // The pixel bytes exactly as they stand in the file.
    std::vector<BYTE> pixels;
    // The offset of the pixels written in the file header; by default where
    // they start.
    std::int64_t offBits = -1;
};

std::vector<BYTE> MakeBmp(const BmpSpec& spec);

// Rows of `bits`-bit pixels from per-pixel values (palette indexes, or
// packed little-endian values for 16 and 32 bits; B,G,R triples flattened
// into one value 0xRRGGBB for 24 bits), bottom row first, each padded to 4
// bytes.
std::vector<BYTE> PackRows(const std::vector<std::uint32_t>& values, int width, int height, int bits);

// A grey palette of `entries` colours.
std::vector<RGBQUAD> GreyPalette(int entries);

void WriteFile(const std::string& path, const std::vector<BYTE>& bytes);

}  // namespace bmptest
