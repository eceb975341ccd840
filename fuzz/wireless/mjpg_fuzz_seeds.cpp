// Writes a seed corpus for wireless_mjpg_fuzz: valid frames in the bridge's
// layout made with libjpeg (whole frames, pairs of frames, and scan data for
// the spliced header), over several sizes, outputs and requested sizes.
// Usage: wireless_mjpg_fuzz_seeds <folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge_frames.h"
#include "jpeg_internal.h"
#include "mjpg_fuzz_input.h"

namespace {

using bridge_frames::Bytes;

// A frame coded with the bridge's default tables, so that the spliced header
// (which carries none) decodes it.
bridge_frames::ParsedJpeg DefaultCoded(int width, int height, bridge_frames::Pattern pattern)
{
    std::uint8_t luma[64], chroma[64];
    for (int k = 0; k < 64; ++k) {
        luma[mjpg::kNaturalOrder[k]] = mjpg::kDefaultQuantZigZag[0][k];
        chroma[mjpg::kNaturalOrder[k]] = mjpg::kDefaultQuantZigZag[1][k];
    }
    bridge_frames::EncodeOptions options;
    options.quantNatural[0] = luma;
    options.quantNatural[1] = chroma;
    return bridge_frames::ParseJpeg(bridge_frames::EncodeJpeg(bridge_frames::MakePicture(width, height, pattern), options));
}

}  // namespace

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
    auto write = [&](const Bytes& head, const Bytes& body) {
        std::ofstream out(folder / ("seed-" + std::to_string(written++)), std::ios::binary);
        out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
        out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    };
    using bridge_frames::Pattern;

    // Whole frames: flags (clear cache, output, flip), requested size index.
    struct Whole {
        int width, height;
        Pattern pattern;
        std::uint8_t flags;
        std::uint8_t sizeIndex;
    };
    const Whole wholes[] = {
        {64, 48, Pattern::Scene, 0x02 | (0 << 2), 0},          // still
        {160, 120, Pattern::Bars, 0x02 | (1 << 2), 14},       // I420 at its own size
        {320, 232, Pattern::Lines, 0x02 | (2 << 2), 12},      // corrected to 320 x 240, YUY2
        {320, 232, Pattern::Gradient, 0x02 | (3 << 2), 7},    // corrected, then resized
        {176, 144, Pattern::Noise, 0x02 | (3 << 2) | 16, 13}, // flipped RGB24
        {320, 240, Pattern::Scene, 0x02 | (1 << 2) | 32, 12}, // short output buffer
        {320, 240, Pattern::Scene, 0x02 | (2 << 2), 10},      // odd target height
    };
    for (const Whole& w : wholes)
        write({w.flags, w.sizeIndex, 0, 0}, bridge_frames::MakeBridgeFrame(bridge_frames::MakePicture(w.width, w.height, w.pattern)));

    // Two frames: standard tables, then shuffled ones (cached or read again).
    bridge_frames::EncodeOptions shuffled;
    shuffled.shuffledHuffman = true;
    const Bytes first = bridge_frames::MakeBridgeFrame(bridge_frames::MakePicture(64, 32, Pattern::Scene));
    const Bytes second = bridge_frames::MakeBridgeFrame(bridge_frames::MakePicture(64, 32, Pattern::Bars), shuffled);
    Bytes pair = first;
    pair.insert(pair.end(), second.begin(), second.end());
    const auto len = static_cast<unsigned>(first.size());
    for (std::uint8_t flags : {0x42, 0x40 | 0x02 | (3 << 2)})
        write({flags, 12, static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8)}, pair);

    // Scan data for the spliced header: width 16 (1 + b2), height 8 (1 + b3).
    struct Spliced {
        int width, height;
        Pattern pattern;
        std::uint8_t output;
        std::uint8_t sizeIndex;
    };
    for (const Spliced& s : {Spliced{32, 16, Pattern::Scene, 0, 0}, Spliced{320, 240, Pattern::Bars, 1, 13},
                             Spliced{640, 472, Pattern::Gradient, 3, 7}, Spliced{96, 64, Pattern::Noise, 2, 14}}) {
        const auto parsed = DefaultCoded(s.width, s.height, s.pattern);
        write({static_cast<std::uint8_t>(0x01 | s.output << 2), s.sizeIndex,
               static_cast<std::uint8_t>(s.width / 16 - 1), static_cast<std::uint8_t>(s.height / 8 - 1)},
              parsed.entropy);
    }
    std::printf("%d seeds written to %s\n", written, folder.c_str());
    return 0;
}
