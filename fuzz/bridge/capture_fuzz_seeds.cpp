// Writes a seed corpus for bridge_capture_fuzz: compressed frames of both
// framings at a few sizes and band codes, for each capture format, and
// uncompressed block frames for the still converter, each behind the
// harness's six parameter bytes.
// Usage: bridge_capture_fuzz_seeds <folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "devices/lumacord_encoder.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path folder = argv[1];
    fs::create_directories(folder);
    // Indexes into the harness's tables: widths 160, 320, 336; heights 120,
    // 240; band codes 1 (every row a key row) and 0xF1 (key rows at the top).
    struct Seed {
        int widthIndex, width, heightIndex, height, bandIndex, keyInterval, variant;
    };
    const Seed seeds[] = {
        {0, 160, 0, 120, 0, 1, 1},   {0, 160, 0, 120, 5, 120, 2}, {2, 320, 2, 240, 5, 240, 2},
        {3, 336, 2, 240, 0, 1, 3},   {0, 160, 0, 120, 0, 1, 3},
    };
    int written = 0;
    std::mt19937 rng(7);
    for (const Seed& s : seeds) {
        const codectest::Geometry g{s.width, s.height, 1, s.keyInterval};
        const codectest::ModeMix mix{{12, 4, 2, 2}, 0.05};
        codectest::EncodeOptions options;
        options.framing = s.variant == 3 ? codectest::Framing::Sync : codectest::Framing::Plain;
        const codectest::Picture reference = codectest::Picture::Zero(g);
        const codectest::ModePlan plan = codectest::RandomModes(g, mix, rng);
        const codectest::Picture target = codectest::MakePicture(g, reference, plan, mix, rng);
        std::vector<std::uint8_t> frame;
        try {
            frame = codectest::Encode(g, target, reference, plan, options).bytes;
        } catch (const std::exception&) {
            continue;
        }
        for (int format = 0; format < 4; ++format) {
            std::vector<std::uint8_t> input = {static_cast<std::uint8_t>(s.widthIndex), static_cast<std::uint8_t>(s.heightIndex),
                                               static_cast<std::uint8_t>(s.bandIndex), static_cast<std::uint8_t>(s.variant - 1),
                                               static_cast<std::uint8_t>(format), static_cast<std::uint8_t>(format % 3)};
            input.insert(input.end(), frame.begin(), frame.end());
            std::ofstream(folder / ("compressed-" + std::to_string(written++)), std::ios::binary)
                .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
        }
        // An uncompressed 4:2:0 block frame of the same size for the stills.
        std::vector<std::uint8_t> input = {static_cast<std::uint8_t>(s.widthIndex), static_cast<std::uint8_t>(s.heightIndex),
                                           static_cast<std::uint8_t>(s.bandIndex), static_cast<std::uint8_t>(s.variant - 1), 0, 0};
        codectest::AppendFrameHeader(input, s.width, s.height, true);
        input[6 + 6] = 20;
        for (int i = 0; i < s.width * s.height * 3 / 2; ++i) input.push_back(static_cast<std::uint8_t>(rng()));
        std::ofstream(folder / ("still-" + std::to_string(written++)), std::ios::binary)
            .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    }
    std::printf("%d seeds in %s\n", written, folder.c_str());
    return 0;
}
