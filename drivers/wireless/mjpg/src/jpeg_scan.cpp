// The scan: bit reader, Huffman symbols, blocks and MCUs.
#include <algorithm>
#include <cstring>

#include "jpeg_internal.h"

namespace mjpg {
namespace {

// Reads the entropy-coded bytes MSB first, dropping the 0x00 stuffed after a
// 0xFF data byte. It stops at the input length or at a marker (0xFF and a
// byte other than 0x00): past that it supplies zero bits and counts them as
// padding, so a block that used any of them is known to be damaged.
struct BitReader {
    const BYTE* next;
    const BYTE* end;
    ULONGLONG buffer;  // the low `bits` bits are unread
    int bits;
    int padding;  // how many of the low bits (and beyond) are not data
    bool stopped;
};

inline ULONGLONG LoadBigEndian64(const BYTE* p)
{
    ULONGLONG v;
    std::memcpy(&v, p, sizeof(v));
    return __builtin_bswap64(v);
}

// Byte by byte, up to more than 56 bits: stuffed bytes, the data's end.
[[gnu::noinline]] void FillSlowly(BitReader& r)
{
    while (r.bits <= 56) {
        BYTE b = 0;
        if (!r.stopped && r.next < r.end) {
            b = *r.next;
            if (b != 0xFF) {
                ++r.next;
            } else if (r.next + 1 < r.end && r.next[1] == 0x00) {
                r.next += 2;
            } else {
                r.stopped = true;
                b = 0;
            }
        } else {
            r.stopped = true;
        }
        if (r.stopped) r.padding += 8;
        r.buffer = (r.buffer << 8) | b;
        r.bits += 8;
    }
}

// Called below 32 bits; leaves at least 56. Whole bytes at once while the
// next eight hold no 0xFF.
inline void Fill(BitReader& r)
{
    if (r.end - r.next >= 8) {
        const ULONGLONG v = LoadBigEndian64(r.next);
        const ULONGLONG inverted = ~v;
        const bool hasFF = ((inverted - 0x0101010101010101ULL) & ~inverted & 0x8080808080808080ULL) != 0;
        if (!hasFF) {
            const int count = (63 - r.bits) >> 3;
            r.buffer = (r.buffer << (count * 8)) | (v >> (64 - count * 8));
            r.bits += count * 8;
            r.next += count;
            return;
        }
    }
    FillSlowly(r);
}

inline bool UsedPadding(const BitReader& r) { return r.bits < r.padding; }

// What a lookahead entry holds (see JpegHuffmanTable).
inline int EntryBitsUsed(LONG e) { return e & 31; }
inline int EntryCodeLength(LONG e) { return (e >> 5) & 15; }
inline int EntryRun(LONG e) { return (e >> 9) & 127; }
inline LONG EntryValue(LONG e) { return e >> 16; }

// The symbol of an entry that does not hold the magnitude bits: a short
// code's, or a longer code's found down the tree from where the lookahead
// left it, until the next bit has no child (that bit is not taken). -1 for
// a code the table does not hold. `code` is the next 16 bits; `used` is
// set to the bits the code takes.
[[gnu::noinline]] int LongSymbol(const JpegHuffmanTable& t, LONG entry, ULONG code, int* used)
{
    if (EntryCodeLength(entry) != 0) {
        *used = EntryCodeLength(entry);
        return (entry >> 16) & 0xFF;
    }
    ULONG node = static_cast<ULONG>(entry) >> 16;
    *used = 0;
    if (node == 0) return -1;  // no code begins with these bits
    const JpegHuffmanNode* tree = t.Tree;
    int taken = JPEG_LOOKAHEAD_BITS;
    while (taken < 16) {
        const USHORT child = tree[node].Child[(code >> (15 - taken)) & 1];
        if (child == 0) break;
        node = child;
        ++taken;
    }
    *used = taken;
    return tree[node].Symbol;
}

inline LONG ExtendValue(ULONG raw, int category)
{
    return static_cast<LONG>(raw) < (1L << (category - 1)) ? static_cast<LONG>(raw) - (1L << category) + 1
                                                            : static_cast<LONG>(raw);
}

// A coefficient times its multiplier, saturated to 16 bits: the transform's
// first step, done as each coefficient is found.
inline SHORT Dequantise(LONG value, LONG multiplier)
{
    return static_cast<SHORT>(std::clamp<LONG>(value * multiplier, -32768, 32767));
}

// Where each zig-zag index goes in a pair's coefficients (kPairStride a row).
struct PairOrder {
    UCHAR at[64];
};
constexpr PairOrder MakePairOrder()
{
    PairOrder o{};
    for (int k = 0; k < 64; ++k) o.at[k] = static_cast<UCHAR>(kNaturalOrder[k] / 8 * kPairStride + kNaturalOrder[k] % 8);
    return o;
}
constexpr PairOrder kPairOrder = MakePairOrder();

enum class Block { Flat, Full, Damaged };

struct Component {
    const JpegHuffmanTable* dc;
    const JpegHuffmanTable* ac;
    LONG* predictor;
    const USHORT* multipliers;  // in zig-zag order
};

// One block's coefficients, dequantised, into `out` (one block of a pair,
// all zero on entry). Flat when only its DC coefficient was given. The
// reader's buffer and count stay in registers for the block.
[[gnu::always_inline]] inline Block DecodeBlock(BitReader& r, const Component& c, SHORT* out)
{
    ULONGLONG buffer = r.buffer;
    int bits = r.bits;
    auto fill = [&] {
        if (bits < 32) {
            r.buffer = buffer;
            r.bits = bits;
            Fill(r);
            buffer = r.buffer;
            bits = r.bits;
        }
    };
    auto peek = [&](int n) { return static_cast<ULONG>(buffer >> (bits - n)) & ((1UL << n) - 1); };
    auto done = [&](Block kind) {
        r.buffer = buffer;
        r.bits = bits;
        return UsedPadding(r) ? Block::Damaged : kind;
    };

    fill();
    const LONG dcEntry = c.dc->Lookahead[peek(JPEG_LOOKAHEAD_BITS)];
    if (EntryBitsUsed(dcEntry) != 0) {
        bits -= EntryBitsUsed(dcEntry);
        *c.predictor += EntryValue(dcEntry);
    } else {
        int used;
        const int category = LongSymbol(*c.dc, dcEntry, peek(16), &used);
        if (category < 0 || category > kMaxCategory) return Block::Damaged;
        bits -= used;
        if (category != 0) {
            *c.predictor += ExtendValue(peek(category), category);
            bits -= category;
        }
    }
    out[0] = Dequantise(static_cast<SHORT>(*c.predictor), c.multipliers[0]);

    const LONG* lookahead = c.ac->Lookahead;
    Block kind = Block::Flat;
    for (int k = 1; k < 64;) {
        fill();
        const LONG e = lookahead[peek(JPEG_LOOKAHEAD_BITS)];
        if (EntryBitsUsed(e) != 0) {
            // A zero run, and a value unless the symbol has none; an end of
            // block, or a run past the last coefficient, takes the code alone.
            k += EntryRun(e);
            if (k > 63) {
                bits -= EntryCodeLength(e);
                break;
            }
            bits -= EntryBitsUsed(e);
            const LONG value = EntryValue(e);
            if (value != 0) {
                out[kPairOrder.at[k]] = Dequantise(value, c.multipliers[k]);
                kind = Block::Full;
            }
            ++k;
            continue;
        }
        // A short code whose magnitude bits run past the lookahead (the
        // common miss) is known without the walk.
        int used = EntryCodeLength(e);
        int symbol = static_cast<int>(EntryValue(e) & 0xFF);
        if (used == 0) {
            symbol = LongSymbol(*c.ac, e, peek(16), &used);
            if (symbol < 0) return Block::Damaged;
        }
        bits -= used;
        if (symbol == 0x00) break;  // end of block
        if (symbol == 0xF0) {       // sixteen zeros
            k += 16;
            continue;
        }
        const int size = symbol & 15;
        if (size > kMaxCategory) return Block::Damaged;
        k += symbol >> 4;
        if (k > 63) break;  // a run past the last coefficient ends the block
        if (size != 0) {
            out[kPairOrder.at[k]] = Dequantise(ExtendValue(peek(size), size), c.multipliers[k]);
            bits -= size;
            kind = Block::Full;
        }
        ++k;
    }
    return done(kind);
}

// A block with only its DC coefficient transforms to one flat value, the
// same the full transform gives for it.
inline void FlatBlock(SHORT dc, BYTE* out, ULONG stride)
{
    const LONG v = (static_cast<LONG>(dc) >> 5) + 128;
    const BYTE b = static_cast<BYTE>(v < 0 ? 0 : (v > 255 ? 255 : v));
    for (int y = 0; y < 8; ++y) std::memset(out + y * stride, b, 8);
}

// Writes the first block of the pair to its place (the second was damaged;
// the scan ends here).
inline void PlaceFirst(const SHORT* pair, Block kind, BYTE* out, ULONG stride)
{
    if (kind == Block::Flat)
        FlatBlock(pair[0], out, stride);
    else
        JpegIdctBlock(pair, out, stride);
}

// Decodes two blocks (each of its component) and writes them to their
// places; false when either is damaged (what came before it is written).
inline bool DecodePair(BitReader& r, SHORT* pair, const Component& first, BYTE* out0, ULONG stride0,
                       const Component& second, BYTE* out1, ULONG stride1)
{
    const Block kind0 = DecodeBlock(r, first, pair);
    if (kind0 == Block::Damaged) return false;
    const Block kind1 = DecodeBlock(r, second, pair + 8);
    if (kind1 == Block::Damaged) {
        PlaceFirst(pair, kind0, out0, stride0);
        return false;
    }
    if (kind0 == Block::Flat && kind1 == Block::Flat) {
        FlatBlock(pair[0], out0, stride0);
        FlatBlock(pair[8], out1, stride1);
        pair[0] = pair[8] = 0;
        return true;
    }
    JpegIdctPair(pair, out0, stride0, out1, stride1);
    std::memset(pair, 0, 8 * kPairStride * sizeof(SHORT));
    return true;
}

}  // namespace
}  // namespace mjpg

using namespace mjpg;

int JpegDecodeScan(JpegDecoderState* state)
{
    JpegDecoderState& s = *state;
    s.PlaneWidth = s.Width;
    s.PlaneHeight = s.Height;
    s.Predictor[0] = s.Predictor[1] = s.Predictor[2] = 0;

    BitReader r{};
    if (s.Input != nullptr) {
        const ULONG start = s.InputLength < JPEG_SCAN_DATA_OFFSET ? s.InputLength : JPEG_SCAN_DATA_OFFSET;
        r.next = s.Input + start;
        r.end = s.Input + s.InputLength;
    } else {
        r.stopped = true;
    }

    const ULONG width = s.Width;
    const ULONG chromaWidth = width / 2;
    const bool colour = s.Components == 3;
    if (!colour) {
        std::memset(s.CbPlane, 0x80, chromaWidth * s.McuRows * 8);
        std::memset(s.CrPlane, 0x80, chromaWidth * s.McuRows * 8);
    }

    USHORT multipliers[2][64];
    for (int slot = 0; slot < 2; ++slot)
        for (int k = 0; k < 64; ++k) multipliers[slot][k] = s.QuantTable[slot][kNaturalOrder[k]];
    const Component luma{&s.DcTable[0], &s.AcTable[0], &s.Predictor[0], multipliers[0]};
    const Component cb{&s.DcTable[1], &s.AcTable[1], &s.Predictor[1], multipliers[1]};
    const Component cr{&s.DcTable[1], &s.AcTable[1], &s.Predictor[2], multipliers[1]};

    alignas(32) SHORT pair[8 * kPairStride] = {};
    for (ULONG row = 0; row < s.McuRows; ++row) {
        BYTE* y = s.LumaPlane + row * 8 * width;
        BYTE* u = s.CbPlane + row * 8 * chromaWidth;
        BYTE* v = s.CrPlane + row * 8 * chromaWidth;
        for (ULONG mcu = 0; mcu < s.McusPerRow; ++mcu) {
            if (!DecodePair(r, pair, luma, y + mcu * 16, width, luma, y + mcu * 16 + 8, width) ||
                (colour && !DecodePair(r, pair, cb, u + mcu * 8, chromaWidth, cr, v + mcu * 8, chromaWidth))) {
                s.ErrorFlag = TRUE;
                return 0;
            }
        }
    }
    return 1;
}
