// DibReadFile on files of any content, read from memory. Whatever it
// returns must be a well-formed packed DIB whose block holds its header,
// colour table and rows; resampling it must work too.
//
// Build with the fuzz configuration (clang, -DCAMWARD_FUZZ=ON), then:
//   motion_dib_fuzz_seeds seeds && motion_dib_fuzz -max_len=4096 corpus seeds
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Dib.h"

namespace {

void Check(bool condition)
{
    if (!condition) std::abort();
}

std::uint32_t Le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t Le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

// Files that describe pictures over 4 MiB are legal (run-length data and
// short 16- and 32-bit data can be tiny), but filling their blocks slows
// the fuzzer down tenfold, and past 2 GiB exceeds its memory limit: leave
// them out. Sizes past 32 bits stay in: the
// reader must refuse them before allocating.
bool TooLargeToTry(const std::uint8_t* data, std::size_t size)
{
    if (size < 18) return false;
    const std::uint32_t headerSize = Le32(data + 14);
    std::uint64_t width, height, bits;
    if (size < (headerSize == 12 ? 26u : 30u)) return false;
    if (headerSize == 12) {
        width = Le16(data + 18);
        height = Le16(data + 20);
        bits = Le16(data + 24);
    } else {
        width = Le32(data + 18);
        height = Le32(data + 22);
        bits = Le16(data + 28);
        if (width >= 0x80000000u || height >= 0x80000000u) return false;
    }
    if (bits == 16 || bits == 32) bits = 24;
    const std::uint64_t image = DibImageBytes(width, height, bits);
    return image > (4u << 20) && image <= 0xFFFFFFFFu;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (TooLargeToTry(data, size)) return 0;
    std::vector<std::uint8_t> copy(data, data + size);
    std::FILE* file = fmemopen(size ? copy.data() : nullptr, size, "rb");
    if (!file) return 0;
    HGLOBAL dib = DibReadFile(file);
    std::fclose(file);
    if (!dib) return 0;

    auto* header = static_cast<const BITMAPINFOHEADER*>(GlobalLock(dib));
    Check(header != nullptr);
    Check(header->biSize == 40 && header->biCompression == BI_RGB);
    Check(header->biWidth > 0 && header->biHeight > 0);
    const unsigned bits = header->biBitCount;
    Check(bits == 1 || bits == 4 || bits == 8 || bits == 24);
    Check(header->biClrUsed == (bits == 24 ? 0u : 1u << bits));
    Check(header->biSizeImage == DibImageBytes(header->biWidth, header->biHeight, bits));
    Check(GlobalSize(dib) >= 40 + 4 * std::size_t(header->biClrUsed) + header->biSizeImage);
    // Every byte is there to be read.
    const std::uint8_t* pixels = DibPixels(header);
    unsigned sum = 0;
    for (std::size_t i = 0; i < header->biSizeImage; i += 61) sum += pixels[i];
    if (header->biSizeImage) sum += pixels[header->biSizeImage - 1];
    const bool resamplable = bits == 8 || bits == 24;
    GlobalUnlock(dib);

    HGLOBAL small = DibResample(dib, 7, 3);
    Check((small != nullptr) == resamplable);
    if (small) GlobalFree(small);
    GlobalFree(dib);
    return static_cast<int>(sum & 0);
}
