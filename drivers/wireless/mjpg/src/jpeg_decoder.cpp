// Decoder state, default tables and the frame header.
#include <cstring>

#include "jpeg_internal.h"
#include "kernel/pool.h"

namespace mjpg {

// 16384 * s(row) * s(column), s(0) = 1, s(k) = sqrt(2) * cos(k * pi / 16).
const USHORT kAanScale[64] = {
    16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520,  22725, 31521, 29692, 26722, 22725,
    17855, 12299, 6270,  21407, 29692, 27969, 25172, 21407, 16819, 11585, 5906,  19266, 26722,
    25172, 22654, 19266, 15137, 10426, 5315,  16384, 22725, 21407, 19266, 16384, 12873, 8867,
    4520,  12873, 17855, 16819, 15137, 12873, 10114, 6967,  3552,  8867,  12299, 11585, 10426,
    8867,  6967,  4799,  2446,  4520,  6270,  5906,  5315,  4520,  3552,  2446,  1247,
};

namespace {

// Annex K, tables K.3 to K.6: code counts per length, then the symbols.
constexpr BYTE kDcLuminanceCounts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr BYTE kDcChrominanceCounts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr BYTE kDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

constexpr BYTE kAcLuminanceCounts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D};
constexpr BYTE kAcLuminanceSymbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3,
    0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3,
    0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2,
    0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA,
};

constexpr BYTE kAcChrominanceCounts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr BYTE kAcChrominanceSymbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1,
    0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A,
    0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA,
    0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA,
    0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA,
};

struct DhtBuilder {
    BYTE bytes[0x01A2] = {};
    int at = 0;
    constexpr void Put(BYTE b) { bytes[at++] = b; }
    constexpr void PutTable(BYTE id, const BYTE (&counts)[16], const BYTE* symbols, int slots)
    {
        Put(id);
        for (BYTE c : counts) Put(c);
        for (int i = 0; i < slots; ++i) Put(symbols[i]);
    }
};

constexpr DhtBuilder BuildDefaultDht()
{
    DhtBuilder b;
    b.Put(0x01);
    b.Put(0xA2);
    b.PutTable(0x00, kDcLuminanceCounts, kDcSymbols, 12);
    b.PutTable(0x01, kDcChrominanceCounts, kDcSymbols, 12);
    b.PutTable(0x10, kAcLuminanceCounts, kAcLuminanceSymbols, 162);
    b.PutTable(0x11, kAcChrominanceCounts, kAcChrominanceSymbols, 162);
    return b;
}
constexpr DhtBuilder kDefaultDht = BuildDefaultDht();
static_assert(kDefaultDht.at == 0x01A2);

// Annex K, tables K.1 and K.2, natural order.
constexpr BYTE kLuminanceQuantK1[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55,  64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99,
};
constexpr BYTE kChrominanceQuantK2[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};

struct QuantPair {
    BYTE table[2][64] = {};
};

// The bridge's tables: Annex K x 15/8, rounded half up, in zig-zag order;
// the chrominance value at zig-zag position 12 is 104, not 105.
constexpr QuantPair BuildDefaultQuant()
{
    QuantPair q;
    for (int k = 0; k < 64; ++k) {
        q.table[0][k] = static_cast<BYTE>((kLuminanceQuantK1[kNaturalOrder[k]] * 15 + 4) / 8);
        q.table[1][k] = static_cast<BYTE>((kChrominanceQuantK2[kNaturalOrder[k]] * 15 + 4) / 8);
    }
    q.table[1][12] = 104;
    return q;
}
constexpr QuantPair kDefaultQuant = BuildDefaultQuant();

}  // namespace

const BYTE* const kDefaultDhtSegment = kDefaultDht.bytes;
const BYTE (*const kDefaultQuantZigZag)[64] = kDefaultQuant.table;

// The multiplier keeps 2 fraction bits (Q14 scale >> 12); it is rounded, as
// small table values (high quality) would otherwise lose up to a quarter.
void JpegLoadQuantTable(USHORT table[64], const BYTE zigzag[64])
{
    for (int k = 0; k < 64; ++k) {
        const int at = kNaturalOrder[k];
        table[at] = static_cast<USHORT>((static_cast<ULONG>(zigzag[k]) * kAanScale[at] + (1u << 11)) >> 12);
    }
}

void JpegFreeHuffmanTable(JpegHuffmanTable* table)
{
    if (table->Tree != nullptr) ExFreePoolWithTag(table->Tree, JPEG_POOL_TAG);
    table->Tree = nullptr;
    table->TreeNodes = 0;
}

namespace {

struct Code {
    int length;
    ULONG bits;
    BYTE symbol;
};

// The canonical codes of a table's counts, as T.81 assigns them; -1 for
// counts that need more symbols than the slot holds (they would take them
// from the next table) or that over-subscribe a code length (a code that no
// longer fits its length would lie past the lookups).
int CanonicalCodes(const BYTE counts[16], const BYTE* symbols, int symbolSlots, Code codes[256])
{
    int total = 0;
    for (int i = 0; i < 16; ++i) total += counts[i];
    if (total > symbolSlots) return -1;
    ULONG code = 0;
    int k = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < counts[length - 1]; ++i) {
            if (code >= (1UL << length)) return -1;
            codes[k] = {length, code, symbols[k]};
            ++code;
            ++k;
        }
        code <<= 1;
    }
    return total;
}

// The code tree of `total` codes in a new pool block; false when the memory
// cannot be had.
bool BuildTree(const Code* codes, int total, const BYTE counts[16], JpegHuffmanNode** treeOut, ULONG* nodesOut)
{
    // Room for every distinct prefix: at depth d at most 2^d nodes, and no
    // more than the codes that are at least d bits long.
    ULONG maxNodes = 1;
    ULONG longer = static_cast<ULONG>(total);  // codes at least `depth` bits long
    for (int depth = 1; depth <= 16; ++depth) {
        maxNodes += longer < (1UL << depth) ? longer : (1UL << depth);
        longer -= counts[depth - 1];
    }
    auto* tree = static_cast<JpegHuffmanNode*>(
        ExAllocatePoolWithTag(NonPagedPool, maxNodes * sizeof(JpegHuffmanNode), JPEG_POOL_TAG));
    if (tree == nullptr) return false;
    tree[0] = {{0, 0}, -1};
    ULONG used = 1;
    for (int i = 0; i < total; ++i) {
        ULONG node = 0;
        for (int bit = codes[i].length - 1; bit >= 0; --bit) {
            const int branch = (codes[i].bits >> bit) & 1;
            if (tree[node].Child[branch] == 0) {
                tree[used] = {{0, 0}, -1};
                tree[node].Child[branch] = static_cast<USHORT>(used++);
            }
            node = tree[node].Child[branch];
        }
        tree[node].Symbol = codes[i].symbol;
    }
    *treeOut = tree;
    *nodesOut = used;
    return true;
}

LONG Extend(ULONG v, int n) { return v < (1UL << (n - 1)) ? static_cast<LONG>(v) - (1L << n) + 1 : static_cast<LONG>(v); }

// The scan's lookahead of a table whose tree is built.
void BuildLookahead(JpegHuffmanTable* table, const Code* codes, int total, bool dc)
{
    constexpr int kBits = JPEG_LOOKAHEAD_BITS;
    LONG* entries = table->Lookahead;
    for (LONG& e : table->Lookahead) e = 0;
    for (int i = 0; i < total; ++i) {
        const Code& c = codes[i];
        if (c.length > kBits) continue;
        const int spare = kBits - c.length;  // lookahead bits after the code
        // What follows the code: a DC category, or an AC run and size; an
        // end of block runs past any block. A size above 11 is damage the
        // scan must see, so its symbol goes as it is.
        int run = 0, size = c.symbol;
        if (!dc) {
            run = c.symbol == 0x00 ? 64 : c.symbol >> 4;
            size = c.symbol & 15;
        }
        const bool whole = size <= 11 && size <= spare;
        for (ULONG rest = 0; rest < (1UL << spare); ++rest) {
            LONG entry;
            if (whole) {
                const LONG value = size == 0 ? 0 : Extend(rest >> (spare - size), size);
                entry = static_cast<LONG>(static_cast<ULONG>(value) << 16) | run << 9 | c.length << 5 | (c.length + size);
            } else {
                entry = static_cast<LONG>(c.symbol) << 16 | c.length << 5;
            }
            entries[c.bits << spare | rest] = entry;
        }
    }
    // Longer codes: where the walk down the tree goes on.
    const JpegHuffmanNode* tree = table->Tree;
    for (ULONG prefix = 0; prefix < (1UL << kBits); ++prefix) {
        if (entries[prefix] != 0) continue;
        ULONG node = 0;
        for (int bit = kBits - 1; bit >= 0 && node != 0xFFFF; --bit) {
            const USHORT child = tree[node].Child[(prefix >> bit) & 1];
            node = child == 0 ? 0xFFFF : child;
        }
        if (node != 0xFFFF) entries[prefix] = static_cast<LONG>(node << 16);
    }
}

}  // namespace

namespace {

ULONG Ceil8(ULONG v) { return (v + 7) & ~7UL; }

// The planes hold the padded picture (whole MCU rows); a width that is not a
// multiple of 16 cannot be decoded as the bridge's MCUs at all.
bool GeometryFits(ULONG width, ULONG height)
{
    if (width == 0 || height == 0 || width % 16 != 0) return false;
    return width * Ceil8(height) <= JPEG_LUMA_PLANE_BYTES && (width / 2) * Ceil8(height) <= JPEG_CHROMA_PLANE_BYTES;
}

void SetGeometry(JpegDecoderState* s, UCHAR precision, USHORT width, USHORT height, UCHAR components)
{
    s->Precision = precision;
    s->Width = width;
    s->Height = height;
    s->Components = components;
    s->McusPerRow = width / 16u;
    s->McuRows = (height + 7u) / 8u;
    s->LumaBytes = static_cast<ULONG>(width) * height;
}

// Parses one DHT segment (`segment` points at its length field; `available`
// bytes can be read there). Either every table of the segment is taken or
// none: a segment that fails leaves the tables in use as they were. The
// new trees are built first; the lookups only once all of them stand.
bool ParseDhtSegment(JpegDecoderState* s, const BYTE* segment, ULONG available)
{
    if (available < 2) return false;
    const ULONG length = static_cast<ULONG>(segment[0]) << 8 | segment[1];
    if (length <= 2 || length > available) return false;

    struct Fresh {
        JpegHuffmanNode* tree = nullptr;
        ULONG nodes = 0;
        const BYTE* table = nullptr;  // counts, then symbols
    } fresh[4];
    bool ok = true;
    ULONG at = 2;
    while (ok && at < length) {
        const BYTE id = segment[at];
        int slot;
        switch (id) {
        case 0x00: slot = 0; break;
        case 0x01: slot = 1; break;
        case 0x10: slot = 2; break;
        case 0x11: slot = 3; break;
        default: slot = -1; break;
        }
        if (slot < 0) {
            ok = false;
            break;
        }
        const bool dc = slot < 2;
        const ULONG slotBytes = dc ? kDcSlotBytes : kAcSlotBytes;
        if (at + slotBytes > length) {
            ok = false;
            break;
        }
        // A later table of the same slot replaces an earlier one.
        Fresh& f = fresh[slot];
        if (f.tree != nullptr) ExFreePoolWithTag(f.tree, JPEG_POOL_TAG);
        f = {};
        Code codes[256];
        const BYTE* counts = segment + at + 1;
        const int total = CanonicalCodes(counts, counts + 16, dc ? 12 : 162, codes);
        ok = total >= 0 && BuildTree(codes, total, counts, &f.tree, &f.nodes);
        if (ok) f.table = counts;
        at += slotBytes;
    }
    JpegHuffmanTable* const targets[4] = {&s->DcTable[0], &s->DcTable[1], &s->AcTable[0], &s->AcTable[1]};
    for (int i = 0; i < 4; ++i) {
        if (fresh[i].tree == nullptr) continue;
        if (!ok) {
            ExFreePoolWithTag(fresh[i].tree, JPEG_POOL_TAG);
            continue;
        }
        JpegFreeHuffmanTable(targets[i]);
        targets[i]->Tree = fresh[i].tree;
        targets[i]->TreeNodes = fresh[i].nodes;
        Code codes[256];
        const int total = CanonicalCodes(fresh[i].table, fresh[i].table + 16, i < 2 ? 12 : 162, codes);
        BuildLookahead(targets[i], codes, total, i < 2);
    }
    return ok;
}

}  // namespace

MarkerResult JpegParseMarker(JpegDecoderState* s, BYTE marker, ULONG offset)
{
    const BYTE* in = s->Input;
    const ULONG n = s->InputLength;
    // The segment after the marker byte: its length field and the bytes it counts.
    auto segmentLength = [&]() -> ULONG {
        if (offset + 2 >= n) return 0;
        const ULONG length = static_cast<ULONG>(in[offset + 1]) << 8 | in[offset + 2];
        return offset + length < n ? length : 0;  // 0: runs past the input
    };

    switch (marker) {
    case 0xD8:  // SOI: a new header begins; nothing carries over from the bytes before it
        return MarkerResult::Continue;
    case 0xD9:
        return MarkerResult::EndOfImage;
    case 0xDA:
        return MarkerResult::StartOfScan;
    case 0xC0: {
        const ULONG length = segmentLength();
        if (length < 8) return MarkerResult::Refused;
        const BYTE* p = in + offset + 3;
        const USHORT height = static_cast<USHORT>(p[1] << 8 | p[2]);
        const USHORT width = static_cast<USHORT>(p[3] << 8 | p[4]);
        if (!GeometryFits(width, height)) return MarkerResult::Refused;
        SetGeometry(s, p[0], width, height, p[5]);
        return MarkerResult::Continue;
    }
    case 0xDB: {
        const ULONG length = segmentLength();
        if (length == 0) return MarkerResult::Refused;
        const BYTE* p = in + offset + 3;
        // Only a segment that begins with 8-bit table 0 is used; table 1 may follow it.
        if (length < 2 + 65 || p[0] != 0) return MarkerResult::Continue;
        JpegLoadQuantTable(s->QuantTable[0], p + 1);
        if (length >= 2 + 65 + 65 && p[65] == 1) JpegLoadQuantTable(s->QuantTable[1], p + 66);
        return MarkerResult::Continue;
    }
    case 0xC4: {
        if (s->HuffmanCached) return MarkerResult::Continue;
        if (offset + 1 >= n) return MarkerResult::DhtFailed;
        return ParseDhtSegment(s, in + offset + 1, n - offset - 1) ? MarkerResult::Continue : MarkerResult::DhtFailed;
    }
    default:
        return MarkerResult::Continue;
    }
}

}  // namespace mjpg

using namespace mjpg;

int JpegCreateDecoder(JpegDecoderState* state)
{
    std::memset(state, 0, sizeof(*state));

    // EXTEND values: category n holds 2^n entries from offset 2^n - 2.
    state->ExtendTables = static_cast<SHORT*>(
        ExAllocatePoolWithTag(NonPagedPool, ((2u << kMaxCategory) - 2) * sizeof(SHORT), JPEG_POOL_TAG));
    if (state->ExtendTables == nullptr) return 0;
    for (int n = 1; n <= kMaxCategory; ++n) {
        SHORT* values = state->ExtendTables + (1 << n) - 2;
        for (int v = 0; v < (1 << n); ++v)
            values[v] = static_cast<SHORT>(v < (1 << (n - 1)) ? v - (1 << n) + 1 : v);
    }

    state->LumaPlane = static_cast<BYTE*>(ExAllocatePoolWithTag(NonPagedPool, JPEG_LUMA_PLANE_BYTES, JPEG_POOL_TAG));
    if (state->LumaPlane == nullptr) return 0;
    state->CbPlane = static_cast<BYTE*>(ExAllocatePoolWithTag(NonPagedPool, JPEG_CHROMA_PLANE_BYTES, JPEG_POOL_TAG));
    if (state->CbPlane == nullptr) return 0;
    state->CrPlane = static_cast<BYTE*>(ExAllocatePoolWithTag(NonPagedPool, JPEG_CHROMA_PLANE_BYTES, JPEG_POOL_TAG));
    if (state->CrPlane == nullptr) return 0;
    state->ScratchPlane =
        static_cast<BYTE*>(ExAllocatePoolWithTag(NonPagedPool, JPEG_LUMA_PLANE_BYTES, JPEG_POOL_TAG));
    if (state->ScratchPlane == nullptr) return 0;

    if (!ParseDhtSegment(state, kDefaultDhtSegment, 0x01A2)) return 0;
    for (int slot = 0; slot < 2; ++slot) {
        JpegLoadQuantTable(state->DefaultQuantTable[slot], kDefaultQuantZigZag[slot]);
        std::memcpy(state->QuantTable[slot], state->DefaultQuantTable[slot], sizeof(state->QuantTable[slot]));
    }
    SetGeometry(state, 8, 1280, 1024, 3);
    state->PlaneWidth = state->Width;
    state->PlaneHeight = state->Height;
    state->HuffmanCached = FALSE;
    return 1;
}

int JpegDecodeFrame(JpegDecoderState* state)
{
    const BYTE* in = state->Input;
    const ULONG n = state->InputLength;
    if (in == nullptr) return 0;
    // Byte by byte: segment lengths are not used to jump, so every byte of
    // the header is looked at for 0xFF. The header may not pass its offset.
    ULONG i = 0;
    while (i < n) {
        if (in[i] != 0xFF) {
            if (i + 1 > JPEG_HEADER_LENGTH) return 0;
            ++i;
            continue;
        }
        ULONG j = i + 1;
        while (j < n && in[j] == 0xFF) ++j;  // fill bytes
        if (j >= n || j + 1 > JPEG_HEADER_LENGTH) return 0;
        switch (JpegParseMarker(state, in[j], j)) {
        case MarkerResult::StartOfScan:
            if (j + 1 == JPEG_HEADER_LENGTH) {
                state->HuffmanCached = TRUE;
                return 1;
            }
            state->HuffmanCached = FALSE;
            return 0;
        case MarkerResult::EndOfImage:
        case MarkerResult::DhtFailed:
            state->HuffmanCached = FALSE;
            return 0;
        case MarkerResult::Refused:
            return 0;
        case MarkerResult::Continue:
            break;
        }
        i = j + 1;
    }
    return 0;
}

void JpegFreeDecoder(JpegDecoderState* state)
{
    if (state->ExtendTables != nullptr) ExFreePoolWithTag(state->ExtendTables, JPEG_POOL_TAG);
    state->ExtendTables = nullptr;
    for (int i = 0; i < 2; ++i) {
        JpegFreeHuffmanTable(&state->DcTable[i]);
        JpegFreeHuffmanTable(&state->AcTable[i]);
    }
    BYTE** const planes[4] = {&state->LumaPlane, &state->CbPlane, &state->CrPlane, &state->ScratchPlane};
    for (BYTE** plane : planes) {
        if (*plane != nullptr) ExFreePoolWithTag(*plane, JPEG_POOL_TAG);
        *plane = nullptr;
    }
    state->HuffmanCached = FALSE;
}
