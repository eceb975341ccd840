// Writes a seed corpus for bridge_codec_fuzz: pairs of valid frames in each
// framing over several geometries and mode mixes, made by the test encoder.
// Usage: bridge_codec_fuzz_seeds <folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "devices/lumacord_encoder.h"
#include "codec_fuzz_input.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path folder = argv[1];
    fs::create_directories(folder);

    // Apart from height, which is the plain number of rows, the fields hold the codes that
    // ReadParameters unpacks. {0, 14, 4, 2, 7} is plain framing, width 672, height 4, 3 rows per
    // band and, as interval code 7 stands for the height, a key-row interval of 4.
    struct Seed {
        int framing;
        int widthIndex;
        int height;
        int rowsPerBandCode;
        int intervalCode;
    };
    const Seed seeds[] = {
        {0, 2, 6, 0, 2},  {0, 9, 8, 1, 3},  {0, 11, 12, 0, 0}, {0, 14, 4, 2, 7}, {1, 2, 6, 0, 2},
        {1, 10, 8, 0, 3}, {1, 5, 10, 1, 3}, {1, 11, 6, 0, 0},  {2, 0, 4, 0, 3},  {2, 9, 6, 0, 3},
        {2, 10, 8, 0, 3}, {2, 13, 4, 0, 3}, {2, 14, 2, 0, 3},
    };
    const codectest::ModeMix mixes[] = {{{1, 1, 1, 1}, 0.1}, {{12, 4, 2, 2}, 0.05}, {{0, 0, 0, 1}, 1.0}};
    int written = 0;
    for (const Seed& s : seeds) {
        for (const codectest::ModeMix& mix : mixes) {
            // Packs the codes the way ReadParameters takes them apart. For {1, 10, 8, 0, 3} the
            // bytes are 41, 7 and 12, which read back as sync, width 336, height 8, 1 row per band
            // and interval 4.
            const std::uint8_t head[3] = {static_cast<std::uint8_t>(s.framing | s.widthIndex << 2),
                                          static_cast<std::uint8_t>(s.height - 1),
                                          static_cast<std::uint8_t>(s.rowsPerBandCode | s.intervalCode << 2)};
            // The length bytes can stay zero, since only the geometry and framing are used from
            // this reading. Going through the fuzz target's own reader gives the encoder the same
            // values the decoder will be set up with.
            const std::uint8_t params[5] = {head[0], head[1], head[2], 0, 0};
            const codecfuzz::Parameters p = codecfuzz::ReadParameters(params);
            const codectest::Geometry g{p.width, p.height, p.rowsPerBand, p.keyRowInterval};
            codectest::EncodeOptions options;
            // Must agree with the order of kFramings in codec_fuzz.cpp, or the pair would be
            // decoded under another framing than it was encoded in.
            options.framing = p.framing == 0 ? codectest::Framing::Plain
                              : p.framing == 1 ? codectest::Framing::Sync
                                               : codectest::Framing::Flash;
            options.zeroBeforeBandPercent = 40;
            // Seeded from the file number, so every run draws the same numbers for a given file.
            std::mt19937 rng(static_cast<unsigned>(written + 1));
            codectest::Picture reference = codectest::Picture::Zero(g);
            std::vector<std::vector<std::uint8_t>> frames;
            for (int i = 0; i < 2; ++i) {
                const codectest::ModePlan plan = codectest::RandomModes(g, mix, rng);
                const codectest::Picture target = codectest::MakePicture(g, reference, plan, mix, rng);
                try {
                    frames.push_back(codectest::Encode(g, target, reference, plan, options).bytes);
                } catch (const std::exception&) {
                    break;  // a sync band too long for its length field: leave this one out
                }
                // The second frame is encoded against the first one's picture, because the harness
                // decodes both with one decoder.
                reference = target;
            }
            // Skipping before `written` goes up leaves no gap in the file numbers.
            if (frames.size() != 2) continue;
            std::vector<std::uint8_t> input(head, head + 3);
            // Low byte first, as ReadParameters joins them: 700 is stored as 188, 2. The second
            // frame needs no length, as the harness gives it whatever follows the first.
            input.push_back(static_cast<std::uint8_t>(frames[0].size() & 0xFF));
            input.push_back(static_cast<std::uint8_t>(frames[0].size() >> 8));
            for (const auto& f : frames) input.insert(input.end(), f.begin(), f.end());
            std::ofstream(folder / ("seed-" + std::to_string(written++)), std::ios::binary)
                .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
        }
    }
    std::printf("%d seeds in %s\n", written, folder.c_str());
    return 0;
}
