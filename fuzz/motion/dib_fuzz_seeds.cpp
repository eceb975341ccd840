// Writes a seed corpus for motion_dib_fuzz: small valid BMP files of every
// header size, bit count and compression the reader takes.
// Usage: motion_dib_fuzz_seeds <folder>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BmpWriter.h"

// Describes each picture as a BmpSpec and hands it to the write lambda, which builds the bytes and
// saves them under the next number. The loops give 30 files, 24 plain and 6 with colour masks; two
// run-length pictures bring it to 32. Names follow the order of the calls, so a picture added in
// between renumbers the later ones.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path folder = argv[1];
    fs::create_directories(folder);
    int written = 0;
    auto write = [&](const bmptest::BmpSpec& spec) {
        bmptest::WriteFile((folder / ("seed-" + std::to_string(written++) + ".bmp")).string(), bmptest::MakeBmp(spec));
    };

    for (DWORD header : {12u, 40u, 108u, 124u}) {
        for (WORD bits : {1, 4, 8, 16, 24, 32}) {
            bmptest::BmpSpec spec;
            spec.headerSize = header;
            spec.width = 5;
            spec.height = 3;
            spec.bits = bits;
            std::vector<std::uint32_t> values;
            // The unsigned product wraps, and the mask keeps each index inside the palette: with 4
            // bits, i = 2 gives 0x3C6EF362 & 15 = 2.
            for (int i = 0; i < 15; ++i) values.push_back(std::uint32_t(i * 0x9E3779B1u) & (bits >= 24 ? 0xFFFFFF : (1u << bits) - 1));
            spec.pixels = bmptest::PackRows(values, 5, 3, bits);
            if (bits <= 8) spec.palette = bmptest::GreyPalette(1 << bits);
            write(spec);
            // The 12-byte header has no compression field, so it cannot announce masks.
            if (header != 12 && (bits == 16 || bits == 32)) {
                spec.compression = BI_BITFIELDS;
                spec.writeMasks = true;
                const DWORD masks16[3] = {0xF800, 0x07E0, 0x001F};
                const DWORD masks32[3] = {0xFF0000, 0xFF00, 0xFF};
                for (int i = 0; i < 3; ++i) spec.masks[i] = bits == 16 ? masks16[i] : masks32[i];
                write(spec);
            }
        }
    }
    bmptest::BmpSpec rle8;
    rle8.bits = 8;
    rle8.width = 6;
    rle8.height = 5;
    rle8.compression = BI_RLE8;
    rle8.palette = bmptest::GreyPalette(256);
    // Row 0 is three 5s, then literals 7, 8, 9 and a pad byte; the jump (2, 1) leaves row 1 empty.
    rle8.pixels = {3, 5, 0, 3, 7, 8, 9, 0, 0, 0, 0, 2, 2, 1, 2, 4, 0, 0, 6, 1, 0, 1};
    write(rle8);
    bmptest::BmpSpec rle4 = rle8;
    rle4.bits = 4;
    rle4.width = 8;
    rle4.height = 3;
    rle4.compression = BI_RLE4;
    rle4.palette = bmptest::GreyPalette(16);
    // Five literal pixels take three bytes, so a pad byte follows 0xA0.
    rle4.pixels = {5, 0x12, 0, 3, 0x34, 0x50, 0, 0, 0, 5, 0x67, 0x89, 0xA0, 0, 0, 2, 1, 1, 2, 0xBC, 0, 1};
    write(rle4);
    std::printf("%d seeds in %s\n", written, folder.c_str());
    return 0;
}
