// The scan: bit reader, Huffman symbols, blocks and MCUs.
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

// Leaves at least 57 bits in the buffer.
void Fill(BitReader& r)
{
    // Fast path: whole bytes without 0xFF among the next eight.
    if (r.end - r.next >= 8) {
        const ULONGLONG v = LoadBigEndian64(r.next);
        const ULONGLONG inverted = ~v;
        const bool hasFF = ((inverted - 0x0101010101010101ULL) & ~inverted & 0x8080808080808080ULL) != 0;
        if (!hasFF) {
            const int count = (63 - r.bits) >> 3;
            r.buffer = (r.buffer << (count * 8)) | (v >> (64 - count * 8));
            r.bits += count * 8;
            r.next += count;
            if (r.bits > 56) return;
        }
    }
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

inline ULONG Peek(const BitReader& r, int n) { return static_cast<ULONG>(r.buffer >> (r.bits - n)) & ((1UL << n) - 1); }

inline bool UsedPadding(const BitReader& r) { return r.bits < r.padding; }

// A symbol, or -1 for a code the table does not hold. Needs 16 bits in the buffer.
int SlowSymbol(BitReader& r, const JpegHuffmanTable& t, ULONG prefix)
{
    const JpegHuffmanNode* tree = t.Tree;
    const ULONG code = Peek(r, 16);
    ULONG node = t.LookupNode[prefix];
    int used = node != 0 ? t.LookupBits : 0;
    // Down the tree until the next bit has no child; that bit is not consumed.
    while (used < 16) {
        const USHORT child = tree[node].Child[(code >> (15 - used)) & 1];
        if (child == 0) break;
        node = child;
        ++used;
    }
    r.bits -= used;
    return tree[node].Symbol;
}

template <int LookupBits>
inline int DecodeSymbol(BitReader& r, const JpegHuffmanTable& t)
{
    const ULONG prefix = Peek(r, LookupBits);
    const USHORT entry = t.Lookup[prefix];
    if ((entry >> 8) != 0xFF) {
        r.bits -= entry >> 8;
        return entry & 0xFF;
    }
    return SlowSymbol(r, t, prefix);
}

inline int Extend(const SHORT* tables, BitReader& r, int category)
{
    const ULONG raw = Peek(r, category);
    r.bits -= category;
    return tables[(1 << category) - 2 + raw];
}

enum class Block { Dc, Ac, Damaged };

// One block into `coefficients` (natural order, all zero on entry).
inline Block JpegDecodeBlock(BitReader& r, const JpegHuffmanTable& dc, const JpegHuffmanTable& ac, const SHORT* extend,
                             LONG& predictor, SHORT coefficients[64])
{
    if (r.bits < 32) Fill(r);
    const int category = DecodeSymbol<4>(r, dc);
    if (category < 0 || category > kMaxCategory) return Block::Damaged;
    if (category != 0) predictor += Extend(extend, r, category);
    coefficients[0] = static_cast<SHORT>(predictor);

    Block kind = Block::Dc;
    for (int k = 1; k < 64;) {
        if (r.bits < 32) Fill(r);
        const int symbol = DecodeSymbol<8>(r, ac);
        if (symbol < 0) return Block::Damaged;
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
            coefficients[kNaturalOrder[k]] = static_cast<SHORT>(Extend(extend, r, size));
            kind = Block::Ac;
        }
        ++k;
    }
    return kind;
}

// A block with only its DC coefficient transforms to one flat value, the
// same the full transform gives for it.
inline void FlatBlock(SHORT dc, USHORT quant, BYTE* out, ULONG stride)
{
    LONG v = static_cast<LONG>(dc) * quant;
    v = v > 32767 ? 32767 : (v < -32768 ? -32768 : v);
    v = (v >> 5) + 128;
    const BYTE b = static_cast<BYTE>(v < 0 ? 0 : (v > 255 ? 255 : v));
    for (int y = 0; y < 8; ++y) std::memset(out + y * stride, b, 8);
}

// Decodes one block and writes it to its place; false when damaged.
inline bool DecodeAndPlace(BitReader& r, const JpegHuffmanTable& dc, const JpegHuffmanTable& ac, const SHORT* extend,
                           LONG& predictor, SHORT coefficients[64], const USHORT quant[64], BYTE* out, ULONG stride)
{
    const Block kind = JpegDecodeBlock(r, dc, ac, extend, predictor, coefficients);
    if (kind == Block::Damaged || UsedPadding(r)) return false;
    if (kind == Block::Dc) {
        FlatBlock(coefficients[0], quant[0], out, stride);
        coefficients[0] = 0;
    } else {
        JpegIdct8x8(coefficients, quant, out, stride);
        std::memset(coefficients, 0, 64 * sizeof(SHORT));
    }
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

    alignas(16) SHORT coefficients[64] = {};
    const SHORT* extend = s.ExtendTables;
    bool damaged = false;
    for (ULONG row = 0; row < s.McuRows && !damaged; ++row) {
        BYTE* luma = s.LumaPlane + row * 8 * width;
        BYTE* cb = s.CbPlane + row * 8 * chromaWidth;
        BYTE* cr = s.CrPlane + row * 8 * chromaWidth;
        for (ULONG mcu = 0; mcu < s.McusPerRow; ++mcu) {
            if (!DecodeAndPlace(r, s.DcTable[0], s.AcTable[0], extend, s.Predictor[0], coefficients, s.QuantTable[0],
                                luma + mcu * 16, width) ||
                !DecodeAndPlace(r, s.DcTable[0], s.AcTable[0], extend, s.Predictor[0], coefficients, s.QuantTable[0],
                                luma + mcu * 16 + 8, width) ||
                (colour && (!DecodeAndPlace(r, s.DcTable[1], s.AcTable[1], extend, s.Predictor[1], coefficients,
                                            s.QuantTable[1], cb + mcu * 8, chromaWidth) ||
                            !DecodeAndPlace(r, s.DcTable[1], s.AcTable[1], extend, s.Predictor[2], coefficients,
                                            s.QuantTable[1], cr + mcu * 8, chromaWidth)))) {
                damaged = true;
                break;
            }
        }
    }
    if (damaged) {
        s.ErrorFlag = TRUE;
        return 0;
    }
    return 1;
}
