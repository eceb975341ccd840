/*
 * Builds seeded random test frames together with the pictures they stand for. RandomModes or
 * UniformModes picks one of four modes for each block, MakePicture draws a picture that those
 * modes can express against a reference, and Encode writes it out as a header followed by bands.
 * Encode must get the same reference, plan and geometry that MakePicture got, because it checks
 * the copy modes and throws where a row does not match. Draws come from a caller's generator, or
 * from one seeded by the encode options, so their order is part of the result: moving one changes
 * the output for a given seed.
 */
#include "devices/lumacord_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace codectest {

namespace {

// The last block takes what is left of the row, which is 1 to 24 as long as the block starts
// inside it. With a row length of 160, block 6 starts at 144 and is 16 wide; with 48, block 1 is a
// full 24.
int BlockWidth(int block, int rowLength)
{
    const int offset = 24 * block;
    return offset + 24 < rowLength ? 24 : rowLength - offset;
}

// Four 2-bit codes per byte, most significant pair first.
std::vector<std::uint8_t> PackCodes(const std::vector<std::uint8_t>& codes)
{
    // Rounded up, so 5 codes take 2 bytes and the unused low pairs of the last byte stay 0.
    std::vector<std::uint8_t> bytes((codes.size() + 3) / 4, 0);
    // Codes 1, 2, 3, 0 give 0x40, 0x20, 0x0C and 0, which make the byte 0x6C.
    for (std::size_t i = 0; i < codes.size(); ++i) bytes[i / 4] |= static_cast<std::uint8_t>(codes[i] << (6 - 2 * (i % 4)));
    return bytes;
}

// The payload of a mode 1 or mode 3 block whose pixels need `deltas` (at
// most 24): the step that covers most of them, one code per pixel, a literal
// per escape. Fixed arrays: this runs for every block of every frame the
// simulated bridge sends.
void AppendPayload(std::vector<std::uint8_t>& out, const int* deltas, int count, std::mt19937& rng)
{
    // Indexed by magnitude, because one step serves both +step and -step. Entry 0 stays unused: a
    // zero delta has a code whatever the step.
    int covered[24] = {};
    for (int i = 0; i < count; ++i) {
        const int a = std::abs(deltas[i]);
        if (a >= 1 && a <= 23) ++covered[a];
    }
    // This random step survives only when no delta has a magnitude from 1 to 23, so that none
    // could save a literal. It may be 0.
    int step = static_cast<int>(rng() % 24);
    int best = 0;
    for (int s = 1; s < 24; ++s) {
        // The strict comparison lets the smallest step win a tie: deltas 5, -5, 7, 7 choose 5.
        if (covered[s] > best) {
            best = covered[s];
            step = s;
        }
    }
    std::uint8_t packed[6] = {};
    std::uint8_t literals[24];
    int literalCount = 0;
    for (int i = 0; i < count; ++i) {
        const int d = deltas[i];
        std::uint8_t code = 3;
        // Must come before the test against step, which would also match here and would use code 2
        // alone.
        if (d == 0 && step == 0) {
            code = static_cast<std::uint8_t>(rng() % 3);  // with step 0, codes 0, 1 and 2 all mean 0
        } else if (d == 0) {
            code = 1;
        } else if (d == step) {
            code = 2;
        } else if (d == -step) {
            code = 0;
        } else {
            // The literal is the low byte of the delta, so -30 is stored as 0xE2. Literals keep
            // pixel order, which is how they are matched to their escape codes.
            literals[literalCount++] = static_cast<std::uint8_t>(d);
        }
        packed[i / 4] |= static_cast<std::uint8_t>(code << (6 - 2 * (i % 4)));  // four per byte, first pair high
    }
    // Four pixels with deltas 0, 5, -5, 40 choose step 5 and codes 1, 2, 0, 3, and come out as
    // 0x05, 0x63, 0x28.
    out.push_back(static_cast<std::uint8_t>(step));
    out.insert(out.end(), packed, packed + (count + 3) / 4);
    out.insert(out.end(), literals, literals + literalCount);
}

// A delta as the decoder adds it: the difference modulo 256, as a signed byte.
int Delta(int to, int from) { return static_cast<std::int8_t>(static_cast<std::uint8_t>(to - from)); }

// What differs between the two planes, so that one routine can write the rows of both. The row
// length is in bytes.
struct PlaneView {
    bool luma;
    int rowLength;
    int blocks;
};

// Payloads of one row's blocks; checks that the modes can express the row.
void AppendRowPayloads(std::vector<std::uint8_t>& out, const Geometry& g, const Picture& target,
                       const Picture& reference, const std::uint8_t* modes, int row, const PlaneView& plane,
                       std::mt19937& rng)
{
    const bool key = plane.luma ? g.LumaKeyRow(row) : g.ChromaKeyRow(row);
    // Chroma predicts from two rows up, luma from one. MakePicture uses the same distances, and
    // the two must stay in step.
    const int aboveRow = plane.luma ? row - 1 : row - 2;
    const std::uint8_t* t = plane.luma ? target.Y(row) : target.C(row);
    const std::uint8_t* r = plane.luma ? reference.Y(row) : reference.C(row);
    // A key row has no row to predict from, so no address is formed for it; the modes below test
    // key before they use this pointer.
    const std::uint8_t* above = key ? nullptr : plane.luma ? target.Y(aboveRow) : target.C(aboveRow);
    int x = 0;
    for (int k = 0; k < plane.blocks; ++k) {
        const int w = BlockWidth(k, plane.rowLength);
        auto where = [&] {
            return std::string(plane.luma ? "luma" : "chroma") + " row " + std::to_string(row) + " block " + std::to_string(k);
        };
        int deltas[24];
        switch (modes[k]) {
        case 0:
            // Modes 0 and 2 add nothing to the payload, so a differing pixel could not be
            // expressed. Throwing here keeps a bad plan from turning into a frame that decodes to
            // another picture.
            if (std::memcmp(t + x, r + x, w) != 0) throw std::invalid_argument("mode 0 differs from the reference at " + where());
            break;
        case 1:
            for (int i = 0; i < w; ++i) deltas[i] = Delta(t[x + i], r[x + i]);
            AppendPayload(out, deltas, w, rng);
            break;
        case 2:
            if (key) throw std::invalid_argument("mode 2 on a key row at " + where());
            if (std::memcmp(t + x, above + x, w) != 0) throw std::invalid_argument("mode 2 differs from the row above at " + where());
            break;
        default: {
            // Mode 3 predicts from the pixel to the left, across block borders too. Only the first
            // pixel of a row needs another start: 0 on a key row, otherwise the first pixel of the
            // row above.
            int previous = x > 0 ? t[x - 1] : key ? 0 : above[0];
            for (int i = 0; i < w; ++i) {
                // Differences wrap: from 250 to 4 the delta is +10, not -246.
                deltas[i] = Delta(t[x + i], previous);
                previous = t[x + i];
            }
            AppendPayload(out, deltas, w, rng);
            break;
        }
        }
        x += w;
    }
}

// The codes and payloads of one band, in stream order.
struct BandParts {
    std::vector<std::uint8_t> lumaCodes;
    std::vector<std::uint8_t> chromaCodes;
    std::vector<std::uint8_t> lumaPayloads;
    std::vector<std::uint8_t> chromaPayloads;
};

// Collects everything that belongs to one band before any of it is written, because the codes of
// both planes go ahead of the payloads.
BandParts MakeBand(const Geometry& g, const Picture& target, const Picture& reference, const ModePlan& plan, int band,
                   std::mt19937& rng)
{
    BandParts parts;
    const int ny = g.LumaBlocks();
    const int nc = g.ChromaBlocks();
    std::vector<std::uint8_t> lumaModes;
    std::vector<std::uint8_t> chromaModes;
    // The modes of all rows are joined before packing, so a row's codes may begin in the middle of
    // a byte. With 7 blocks and 4 rows, 28 codes fill 7 bytes, where packing each row apart would
    // take 8.
    for (int j = 0; j < g.rowsPerBand; ++j) {
        const int row = band * g.rowsPerBand + j;
        lumaModes.insert(lumaModes.end(), plan.luma.begin() + static_cast<std::ptrdiff_t>(row) * ny,
                         plan.luma.begin() + static_cast<std::ptrdiff_t>(row + 1) * ny);
        chromaModes.insert(chromaModes.end(), plan.chroma.begin() + static_cast<std::ptrdiff_t>(row) * nc,
                           plan.chroma.begin() + static_cast<std::ptrdiff_t>(row + 1) * nc);
    }
    parts.lumaCodes = PackCodes(lumaModes);
    parts.chromaCodes = PackCodes(chromaModes);
    for (int j = 0; j < g.rowsPerBand; ++j) {
        const int row = band * g.rowsPerBand + j;
        AppendRowPayloads(parts.lumaPayloads, g, target, reference, &plan.luma[static_cast<std::size_t>(row) * ny], row,
                          {true, g.width, ny}, rng);
    }
    // Chroma starts after the last luma row, both in the stream and in the order of random draws.
    for (int j = 0; j < g.rowsPerBand; ++j) {
        const int row = band * g.rowsPerBand + j;
        AppendRowPayloads(parts.chromaPayloads, g, target, reference, &plan.chroma[static_cast<std::size_t>(row) * nc],
                          row, {false, g.ChromaRowLength(), nc}, rng);
    }
    return parts;
}

void Append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Weighted draw of a mode: each mode is picked in proportion to its weight.
int DrawMode(const ModeMix& mix, bool key, std::mt19937& rng)
{
    int weights[4];
    std::copy(std::begin(mix.weights), std::end(mix.weights), weights);
    // Mode 2 copies the row above, which a key row cannot use.
    if (key) weights[2] = 0;
    const int total = weights[0] + weights[1] + weights[2] + weights[3];
    // Also reached on a key row when mode 2 held the only weight. Without it the modulo below
    // would divide by zero.
    if (total <= 0) return 0;
    // With weights 1, 0, 2, 5 the total is 8; a pick of 2 falls to 1 after mode 0, stays 1 after
    // mode 1 and lands in mode 2.
    int pick = static_cast<int>(rng() % static_cast<unsigned>(total));
    for (int mode = 0; mode < 4; ++mode) {
        if (pick < weights[mode]) return mode;
        pick -= weights[mode];
    }
    return 0;
}

int DrawDelta(int step, const ModeMix& mix, std::mt19937& rng)
{
    // This share of the deltas is an arbitrary signed byte, which mostly ends up as a literal; the
    // rest are values that a 2-bit code can express.
    if (std::uniform_real_distribution<double>(0.0, 1.0)(rng) < mix.escapeRate) {
        return static_cast<std::int8_t>(static_cast<std::uint8_t>(rng()));
    }
    const int choice = static_cast<int>(rng() % 3);
    return choice == 0 ? -step : choice == 1 ? 0 : step;
}

// Makes one row by the same prediction rules that AppendRowPayloads applies. A change to a
// predictor in one needs the same change in the other.
void MakeRow(std::uint8_t* row, const std::uint8_t* referenceRow, const std::uint8_t* above, bool key,
             const std::uint8_t* modes, int blocks, int rowLength, const ModeMix& mix, std::mt19937& rng)
{
    int x = 0;
    for (int k = 0; k < blocks; ++k) {
        const int w = BlockWidth(k, rowLength);
        // Drawn for modes 0 and 2 as well, which do not use it. The encoder works out its own step
        // from the deltas and may settle on a different one.
        const int step = static_cast<int>(rng() % 24);
        switch (modes[k]) {
        case 0: std::memcpy(row + x, referenceRow + x, w); break;
        case 1:
            for (int i = 0; i < w; ++i) row[x + i] = static_cast<std::uint8_t>(referenceRow[x + i] + DrawDelta(step, mix, rng));
            break;
        case 2:
            if (key) throw std::invalid_argument("mode 2 planned on a key row");
            std::memcpy(row + x, above + x, w);
            break;
        default: {
            int previous = x > 0 ? row[x - 1] : key ? 0 : above[0];
            for (int i = 0; i < w; ++i) {
                // Cut to a byte at each pixel, so that the prediction wraps modulo 256 as the
                // encoded deltas do.
                previous = static_cast<std::uint8_t>(previous + DrawDelta(step, mix, rng));
                row[x + i] = static_cast<std::uint8_t>(previous);
            }
            break;
        }
        }
        x += w;
    }
}

}  // namespace

int Geometry::LumaBlockWidth(int block) const { return BlockWidth(block, width); }
int Geometry::ChromaBlockWidth(int block) const { return BlockWidth(block, ChromaRowLength()); }

Picture Picture::Zero(const Geometry& g)
{
    Picture p;
    p.width = g.width;
    p.height = g.height;
    p.y.assign(static_cast<std::size_t>(g.width) * g.height, 0);
    // Chroma rows are half as long as luma rows, but there are as many of them.
    p.c.assign(static_cast<std::size_t>(g.width / 2) * g.height, 0);
    return p;
}

// One byte per block, row after row. Mode 2 is refused later wherever the plan meets a key row.
ModePlan UniformModes(const Geometry& g, int mode)
{
    ModePlan plan;
    plan.luma.assign(static_cast<std::size_t>(g.height) * g.LumaBlocks(), static_cast<std::uint8_t>(mode));
    plan.chroma.assign(static_cast<std::size_t>(g.height) * g.ChromaBlocks(), static_cast<std::uint8_t>(mode));
    return plan;
}

ModePlan RandomModes(const Geometry& g, const ModeMix& mix, std::mt19937& rng)
{
    ModePlan plan = UniformModes(g, 0);
    for (int r = 0; r < g.height; ++r) {
        for (int k = 0; k < g.LumaBlocks(); ++k) plan.Luma(g, r, k) = static_cast<std::uint8_t>(DrawMode(mix, g.LumaKeyRow(r), rng));
        for (int k = 0; k < g.ChromaBlocks(); ++k) plan.Chroma(g, r, k) = static_cast<std::uint8_t>(DrawMode(mix, g.ChromaKeyRow(r), rng));
    }
    return plan;
}

Picture MakePicture(const Geometry& g, const Picture& reference, const ModePlan& plan, const ModeMix& mix,
                    std::mt19937& rng)
{
    // Rows from DecodedRows() on are not drawn and so keep the reference's pixels.
    Picture p = reference;
    // Top to bottom, because modes 2 and 3 read rows of the new picture that must already be
    // finished.
    for (int r = 0; r < g.DecodedRows(); ++r) {
        const bool lumaKey = g.LumaKeyRow(r);
        MakeRow(p.Y(r), reference.Y(r), lumaKey ? nullptr : p.Y(r - 1), lumaKey,
                &plan.luma[static_cast<std::size_t>(r) * g.LumaBlocks()], g.LumaBlocks(), g.width, mix, rng);
        const bool chromaKey = g.ChromaKeyRow(r);
        MakeRow(p.C(r), reference.C(r), chromaKey ? nullptr : p.C(r - 2), chromaKey,
                &plan.chroma[static_cast<std::size_t>(r) * g.ChromaBlocks()], g.ChromaBlocks(), g.ChromaRowLength(),
                mix, rng);
    }
    return p;
}

void AppendFrameHeader(std::vector<std::uint8_t>& out, int width, int height, bool keyFrame)
{
    // Width and height are 16 bits, low byte first: 320 is written as 0x40, 0x01.
    const std::uint8_t header[12] = {0x55, 0xAA, 12, 0, 0, 0, 96, static_cast<std::uint8_t>(keyFrame ? 0x80 : 0),
                                     static_cast<std::uint8_t>(width & 0xFF), static_cast<std::uint8_t>(width >> 8),
                                     static_cast<std::uint8_t>(height & 0xFF), static_cast<std::uint8_t>(height >> 8)};
    out.insert(out.end(), header, header + 12);
}

Encoded Encode(const Geometry& g, const Picture& target, const Picture& reference, const ModePlan& plan,
               const EncodeOptions& options)
{
    // Seeded afresh for each call, so equal arguments give equal bytes.
    std::mt19937 rng(options.seed);
    Encoded e;
    std::vector<std::uint8_t>& out = e.bytes;
    AppendFrameHeader(out, g.width, g.height, options.keyFrame);
    // Padding counts from the first byte of the frame, which is out[0].
    auto pad = [&] {
        if (out.size() % 2 != 0) out.push_back(options.padByte);
    };
    // Items the decoder reads move lastRead; header bytes it skips and padding do not.
    auto appendRead = [&](const std::vector<std::uint8_t>& bytes) {
        Append(out, bytes);
        // One past the last byte read. An empty list leaves the mark where it was.
        if (!bytes.empty()) e.lastRead = out.size();
    };
    int sequence = options.firstSequence;
    for (int band = 0; band < g.Bands(); ++band) {
        const BandParts parts = MakeBand(g, target, reference, plan, band, rng);
        const std::size_t start = out.size();
        // Taken before the optional zero byte of Flash framing, so a band start may point at that
        // zero and not at 0x5A.
        e.bandStarts.push_back(start);
        e.lastRead = start + 1;  // the first byte of a band is always looked at
        switch (options.framing) {
        case Framing::Plain: {
            out.insert(out.end(), {0x5A, 0, static_cast<std::uint8_t>(sequence)});
            appendRead(parts.lumaCodes);
            appendRead(parts.chromaCodes);
            appendRead(parts.lumaPayloads);
            appendRead(parts.chromaPayloads);
            // Length in units of two bytes, rounded up: a band of 35 bytes gives 18. It can only
            // be filled in once the payloads are written.
            out[start + 1] = static_cast<std::uint8_t>((out.size() - start + 1) / 2);
            if (options.padPlainBands && (out.size() - start) % 2 != 0) out.push_back(0x00);
            break;
        }
        case Framing::Flash: {
            // The draw happens for each band even at 0 percent, so that setting does not shift
            // later draws.
            if (static_cast<int>(rng() % 100) < options.zeroBeforeBandPercent) out.push_back(0x00);
            out.insert(out.end(), {0x5A, static_cast<std::uint8_t>(band & 0xFF), static_cast<std::uint8_t>(band >> 8)});
            // Bands start on an even offset here, so the 3-byte band header needs one pad byte, or
            // none when a zero byte came first.
            pad();
            appendRead(parts.lumaCodes);
            pad();
            appendRead(parts.chromaCodes);
            pad();
            appendRead(parts.lumaPayloads);
            pad();
            appendRead(parts.chromaPayloads);
            pad();
            break;
        }
        case Framing::Sync: {
            out.insert(out.end(), {0x5A, 0, 0, static_cast<std::uint8_t>(sequence)});
            e.lastRead = out.size();
            appendRead(parts.lumaCodes);
            pad();
            appendRead(parts.chromaCodes);
            pad();
            appendRead(parts.lumaPayloads);
            pad();
            appendRead(parts.chromaPayloads);
            pad();
            // Filler follows the last payload and leaves lastRead alone, as the decoder has no use
            // for it.
            for (int i = 0; i < options.syncFillerBytes; ++i) out.push_back(static_cast<std::uint8_t>(rng()));
            while (out.size() - start < static_cast<std::size_t>(options.syncMinimumBandBytes)) {
                out.push_back(static_cast<std::uint8_t>(rng()));
            }
            // The length counts whole pairs of bytes, and the filler may have left an odd one.
            pad();
            const std::size_t units = (out.size() - start) / 2;
            // The length field has 9 bits, so a band can take at most 1022 bytes.
            if (units > 511) throw std::length_error("sync band " + std::to_string(band) + " needs " + std::to_string(units) + " units");
            // The ninth bit goes into bit 7 of the first byte: 300 units are written as 0x80,
            // 0x2C.
            out[start + 1] = static_cast<std::uint8_t>((units >> 8) << 7);
            out[start + 2] = static_cast<std::uint8_t>(units & 0xFF);
            break;
        }
        }
        sequence = (sequence + 1) & 0xFF;
    }
    return e;
}

}  // namespace codectest
