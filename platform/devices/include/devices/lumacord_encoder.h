// The encoder of the Lumacord bridge's block codec, as the bridge and the
// flash cameras behind it compress in hardware: the simulated bridge sends
// its compressed video with it, and the codec's tests, benchmarks and fuzz
// seeds make frames whose decoded picture is known. It writes the plain,
// sync and flash framings over the band layout, block modes and payloads
// the decoder reads, and makes pictures that a chosen mix of block modes can
// express against a reference, so that a round trip must come out exact.
// It knows nothing of the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace codectest {

struct Geometry {
    int width = 0;
    int height = 0;
    int rowsPerBand = 1;
    int keyRowInterval = 1;

    int ChromaRowLength() const { return width / 2; }
    int LumaBlocks() const { return (width + 23) / 24; }
    int ChromaBlocks() const { return (ChromaRowLength() + 23) / 24; }
    int Bands() const { return height / rowsPerBand; }
    int DecodedRows() const { return Bands() * rowsPerBand; }
    int LumaBlockWidth(int block) const;
    int ChromaBlockWidth(int block) const;
    bool LumaKeyRow(int row) const { return row % keyRowInterval == 0; }
    bool ChromaKeyRow(int row) const { return row % keyRowInterval < 2; }
};

// A picture laid out as the decoder holds it: luma rows `width` wide, and
// one chroma row of width / 2 samples per picture row (U on even rows, V on
// odd rows).
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> y;
    std::vector<std::uint8_t> c;

    static Picture Zero(const Geometry& g);
    std::uint8_t* Y(int row) { return y.data() + static_cast<std::size_t>(row) * width; }
    const std::uint8_t* Y(int row) const { return y.data() + static_cast<std::size_t>(row) * width; }
    std::uint8_t* C(int row) { return c.data() + static_cast<std::size_t>(row) * (width / 2); }
    const std::uint8_t* C(int row) const { return c.data() + static_cast<std::size_t>(row) * (width / 2); }
};

// Block modes for every row of a picture: luma height × NY, chroma height × NC.
struct ModePlan {
    std::vector<std::uint8_t> luma;
    std::vector<std::uint8_t> chroma;
    std::uint8_t& Luma(const Geometry& g, int row, int block) { return luma[static_cast<std::size_t>(row) * g.LumaBlocks() + block]; }
    std::uint8_t& Chroma(const Geometry& g, int row, int block) { return chroma[static_cast<std::size_t>(row) * g.ChromaBlocks() + block]; }
};

// Relative weights of the four modes, and how often a delta of a mode 1 or
// mode 3 block is one the step cannot express (an escape with a literal).
struct ModeMix {
    int weights[4] = {1, 1, 1, 1};
    double escapeRate = 0.1;
};

ModePlan UniformModes(const Geometry& g, int mode);
// Random modes by the mix's weights; never mode 2 on a key row.
ModePlan RandomModes(const Geometry& g, const ModeMix& mix, std::mt19937& rng);
// A picture the plan expresses exactly against `reference`: copies for modes
// 0 and 2, deltas of one step (or escapes, at the mix's rate) for 1 and 3.
// Rows past the last whole band keep the reference.
Picture MakePicture(const Geometry& g, const Picture& reference, const ModePlan& plan, const ModeMix& mix,
                    std::mt19937& rng);

enum class Framing { Plain, Sync, Flash };

struct EncodeOptions {
    Framing framing = Framing::Plain;
    // Plain: pad a band of odd length with 0x00, as the bridge does (the
    // next band then starts with it and the decoder skips it).
    bool padPlainBands = true;
    // Flash: percentage of bands written with a 0x00 byte before the header.
    int zeroBeforeBandPercent = 0;
    bool keyFrame = true;
    int firstSequence = 0;         // sync: the first band's number
    int syncFillerBytes = 0;       // sync: junk after each band, covered by the band length
    int syncMinimumBandBytes = 0;  // sync: more junk where a band is shorter than this
    std::uint8_t padByte = 0;      // sync and flash: the byte written where the decoder pads
    std::uint32_t seed = 1;        // step and code choices
};

struct Encoded {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> bandStarts;  // first byte of each band (its 0x00 or its header)
    std::size_t lastRead = 0;             // one past the last byte the decoder reads
};

// The 12-byte frame header of the bridge (also the flash picture header).
void AppendFrameHeader(std::vector<std::uint8_t>& out, int width, int height, bool keyFrame);

// Encodes `target` against `reference` with the plan's modes. Throws
// std::invalid_argument when the plan cannot express the target (a copy
// that differs, mode 2 on a key row) and std::length_error when a sync band
// outgrows its 9-bit length.
Encoded Encode(const Geometry& g, const Picture& target, const Picture& reference, const ModePlan& plan,
               const EncodeOptions& options);

}  // namespace codectest
