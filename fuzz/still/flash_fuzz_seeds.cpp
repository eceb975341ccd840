// Writes a seed corpus for still_flash_fuzz into the folder given: flashes
// the simulated camera stores (every picture kind it writes, small enough to
// be fuzzed), an empty one, one with leading fill, and ones whose directory
// or pictures are broken in the ways the reader must survive.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devices/flash_image.h"

namespace {

void Write(const std::filesystem::path& folder, const std::string& name, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

devices::FlashSourceItem Compressed(int width, int height, int seed, std::size_t clip)
{
    devices::FlashSourceItem item;
    item.compressed = true;
    item.formatCode = devices::kFlashFormatCompressed;
    item.storedWidth = width;
    item.height = height;
    item.yuv = devices::SyntheticYuvPicture(width, height, seed);
    item.hasClip = clip > 0;
    item.clip = devices::MuLawTone(clip, 440.0);
    return item;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: still_flash_fuzz_seeds <folder>\n");
        return 1;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);

    devices::FlashSourceItem yuy2;
    yuy2.formatCode = devices::kFlashFormatYuy2;
    yuy2.storedWidth = 320;
    yuy2.height = 240;
    yuy2.yuy2 = devices::SyntheticYuy2Picture(320, 240, 2);

    const devices::FlashContent two = devices::MakeFlashContent({Compressed(320, 240, 1, 800), Compressed(336, 240, 3, 0)});
    Write(folder, "compressed-pair", two.image);
    Write(folder, "leading-fill", devices::MakeFlashContent({Compressed(320, 240, 5, 100)}, 7).image);
    Write(folder, "yuy2", devices::MakeFlashContent({yuy2}).image);
    Write(folder, "empty", devices::MakeFlashContent({}).image);

    // The same flash cut off part way, and with its second record broken.
    std::vector<std::uint8_t> cut(two.image.begin(), two.image.begin() + static_cast<std::ptrdiff_t>(two.image.size() / 2));
    Write(folder, "cut", cut);
    std::vector<std::uint8_t> broken = two.image;
    broken[10 + 4] = broken[10 + 1];  // audio = image: no room for a picture
    Write(folder, "bad-record", broken);
    // A clip that runs past the flash, and a header of a size no camera stores.
    std::vector<std::uint8_t> far = two.image;
    far[7] = 0xF0;
    far[8] = 0xFF;
    far[9] = 0x3F;
    Write(folder, "clip-past-flash", far);
    std::vector<std::uint8_t> size = two.image;
    size[two.records[1].image + 8] = 0x60;
    size[two.records[1].image + 9] = 0x01;
    Write(folder, "odd-size", size);
    return 0;
}
