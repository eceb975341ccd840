// Writes seeds for stillsource_bmp_fuzz that the motion reader's seeds do
// not have: 24-bit files of the transfer sizes' shapes and of odd widths,
// with and without the file header.
// Usage: stillsource_bmp_fuzz_seeds <folder>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BmpWriter.h"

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
    const struct {
        int width, height;
    } sizes[] = {{4, 3}, {5, 3}, {16, 12}, {32, 24}, {33, 7}};
    for (const auto& size : sizes) {
        bmptest::BmpSpec spec;
        spec.width = size.width;
        spec.height = size.height;
        spec.bits = 24;
        std::vector<std::uint32_t> values;
        for (int i = 0; i < size.width * size.height; ++i) values.push_back((i * 0x9E3779B1u) & 0xFFFFFF);
        spec.pixels = bmptest::PackRows(values, size.width, size.height, 24);
        std::vector<BYTE> bytes = bmptest::MakeBmp(spec);
        bmptest::WriteFile((folder / ("still-" + std::to_string(written++) + ".bmp")).string(), bytes);
        // Without the file header.
        bytes.erase(bytes.begin(), bytes.begin() + 14);
        bmptest::WriteFile((folder / ("still-" + std::to_string(written++) + ".bmp")).string(), bytes);
    }
    std::printf("%d seeds in %s\n", written, folder.c_str());
    return 0;
}
