#include "EffectProcess.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>


namespace {

// The blend as written, for the reference processes.
inline BYTE WrittenBlend(BYTE frame, BYTE item, BYTE a)
{
    return static_cast<BYTE>(frame * a / 255 + item * (255 - a) / 255);
}

// Colour formulas (integers; >> is floor division on negative sums too).
inline BYTE LumaOf(int r, int g, int b) { return static_cast<BYTE>(((66 * r + 129 * g + 25 * b) >> 8) + 16); }
inline BYTE BlueDiff(int rSum, int gSum, int bSum, int shift)
{
    return static_cast<BYTE>(((112 * bSum - 74 * gSum - 38 * rSum) >> shift) + 128);
}
inline BYTE RedDiff(int rSum, int gSum, int bSum, int shift)
{
    return static_cast<BYTE>(((112 * rSum - 94 * gSum - 18 * bSum) >> shift) + 128);
}

// The key table split into its columns.
struct Keys {
    int n = 0;
    BYTE defaultAlpha = 255;
    BYTE alpha[256];
    BYTE c0[256];  // R or Y
    BYTE c1[256];  // G or U
    BYTE c2[256];  // B or V
    // Whether any pixel can be drawn at all.
    bool drawsAnything = false;
};

Keys SplitKeys(const BYTE* table)
{
    Keys k;
    k.n = table[0];
    k.defaultAlpha = table[1];
    k.drawsAnything = k.defaultAlpha != 255;
    for (int e = 0; e < k.n; ++e) {
        const BYTE* entry = table + 2 + 4 * e;
        k.alpha[e] = entry[0];
        k.c0[e] = entry[1];
        k.c1[e] = entry[2];
        k.c2[e] = entry[3];
        if (entry[0] != 255) k.drawsAnything = true;
    }
    return k;
}

inline BYTE AlphaOfY(const Keys& k, BYTE y)
{
    for (int e = 0; e < k.n; ++e)
        if (k.c0[e] == y) return k.alpha[e];
    return k.defaultAlpha;
}

inline BYTE AlphaOfBgr(const Keys& k, BYTE b, BYTE g, BYTE r)
{
    for (int e = 0; e < k.n; ++e)
        if (k.c2[e] == b && k.c1[e] == g && k.c0[e] == r) return k.alpha[e];
    return k.defaultAlpha;
}

void ConvertKeyTable(BYTE* out, const BYTE* key)
{
    BYTE n = key[0];
    out[0] = n;
    out[1] = key[1];
    for (int e = 0; e < n; ++e) {
        const BYTE* in = key + 2 + 4 * e;
        BYTE* o = out + 2 + 4 * e;
        int r = in[1], g = in[2], b = in[3];
        o[0] = in[0];
        o[1] = LumaOf(r, g, b);
        o[2] = BlueDiff(r, g, b, 8);
        o[3] = RedDiff(r, g, b, 8);
    }
}

using effect::FrameShare;
using effect::ItemShare;
using effect::YCodes;

// Plan layouts -------------------------------------------------------------
//
// RGB24 and I420 plans are read in chunks of 32 pixels (RGB24) or 32 columns
// of a row pair (I420); rows are padded to whole chunks (alpha 255 and share
// 0, which keep the frame).
constexpr int kChunk = 32;
// RGB24: per chunk, the alphas of its 32 pixels as 4-bit classes, pixel k
// in the low half of byte k and pixel k + 16 in the high half (16 bytes),
// when the key table has at most 16 alphas; else the 32 alphas. The item's
// shares of the 96 bytes follow in a plane of their own.
// I420: the two rows' alphas, the two rows' Y shares, then the item's chroma
// of the 16 blocks; with codes, the two rows' codes, then the chroma.
constexpr size_t kI420ChunkBytes = 5 * kChunk;
constexpr size_t kI420CodedChunkBytes = 3 * kChunk;
// Where block b of a chunk has its item U in the chunk's 32 chroma bytes
// (its V is 8 bytes on): blocks 0-7 U then V, blocks 8-15 U then V, so that
// unpacking the 32 bytes by 128-bit lanes gives the 16 U values and the 16 V
// values in column order.
inline size_t ChromaAt(int b) { return b < 8 ? b : 16 + (b - 8); }

// The alpha and item share a YUV pixel with Y value y gets, for every y.
struct YTables {
    BYTE alpha[256];
    BYTE share[256];
};

YTables TablesOf(const Keys& k)
{
    YTables t;
    for (int y = 0; y < 256; ++y) {
        t.alpha[y] = AlphaOfY(k, static_cast<BYTE>(y));
        t.share[y] = ItemShare(static_cast<BYTE>(y), t.alpha[y]);
    }
    return t;
}

// Chooses the codes of an I420 item whose Y values are `present`, and the
// code of every Y value (see YCodes); false when the item needs more codes
// than a frame decodes quickly.
bool ChooseCodes(const YTables& t, const bool* present, BYTE defaultAlpha, YCodes* codes, BYTE* codeOf)
{
    YCodes c;
    c.defaultAlpha = defaultAlpha;
    c.count = 0;
    bool used[256] = {};
    for (int y = 0; y < 256; ++y)
        if (present[y] && t.alpha[y] == defaultAlpha) used[t.share[y]] = true;
    // The other (alpha, share) pairs, each once.
    for (int y = 0; y < 256; ++y) {
        if (!present[y] || t.alpha[y] == defaultAlpha) continue;
        bool known = false;
        for (int e = 0; e < c.count; ++e) known |= c.alpha[e] == t.alpha[y] && c.share[e] == t.share[y];
        if (known) continue;
        if (c.count == YCodes::kMax) return false;
        c.alpha[c.count] = t.alpha[y];
        c.share[c.count] = t.share[y];
        ++c.count;
    }
    // A pair's share is its code where no default pixel has that share;
    // the rest take bytes nobody uses. There is always one: every Y value
    // present uses at most one byte, its share or its code.
    bool coded[YCodes::kMax] = {};
    for (int e = 0; e < c.count; ++e) {
        if (used[c.share[e]]) continue;
        c.code[e] = c.share[e];
        used[c.share[e]] = coded[e] = true;
    }
    int next = 0;
    for (int e = 0; e < c.count; ++e) {
        if (coded[e]) continue;
        while (used[next]) ++next;
        c.code[e] = static_cast<BYTE>(next);
        used[next] = true;
        c.sharesAreCodes = false;
    }
    for (int y = 0; y < 256; ++y) {
        codeOf[y] = t.share[y];
        for (int e = 0; e < c.count; ++e)
            if (t.alpha[y] == c.alpha[e] && t.share[y] == c.share[e]) codeOf[y] = c.code[e];
    }
    *codes = c;
    return true;
}

// The alpha and share a plan's Y byte stands for.
inline void DecodeY(const YCodes& c, BYTE code, BYTE* alpha, BYTE* share)
{
    *alpha = c.defaultAlpha;
    *share = code;
    for (int e = 0; e < c.count; ++e)
        if (code == c.code[e]) {
            *alpha = c.alpha[e];
            *share = c.share[e];
        }
}

// Kernels ------------------------------------------------------------------
//
// Two kinds, each with a portable version and an AVX2 one giving the same
// bytes: those that help make a blend plan (the alpha of each item pixel
// from the key table, the item's shares), and one per format that blends a
// plan into the frame (every frame). Alpha 255 keeps the frame, so rows and
// chunks that draw nothing are skipped.

// One item's part of an I420 row pair when several items over the same
// columns are blended in one pass: where its bytes of the first unit are in
// the stream. Each next unit is a stream unit further.
struct I420Layer {
    const BYTE* plan;
    const YCodes* codes;
};
// The most items one pass takes; longer runs of items go in several.
constexpr int kMaxLayers = 8;
// An I420 pass's stream holds, per unit of a few chunks, each item's bytes
// of them in turn: the kernel blends a unit's chunks side by side (as many
// as the registers hold) and reads the stream front to back.
constexpr int kI420Unit = 2;
// Before an I420 unit's items: a byte per chunk, not 0 when the chunk's
// chroma is fixed, then each chunk's 32 bytes of fixed chroma (U, then V).
constexpr size_t kI420Prefix = 32 + 32 * kI420Unit;


struct KernelSet {
    bool (*alphaFromBgr)(const BYTE* bgr, int width, const Keys& k, BYTE* alpha);
    // out[k] = ItemShare(values[k], alpha[k]).
    void (*itemShares)(BYTE* out, const BYTE* values, const BYTE* alpha, int count);
    // One frame row (I420: a pair of rows and their chroma row) from the
    // plan's row; see BlendPlan for the layouts.
    // RGB24 alphas as they are, or as classes (classAlpha not null).
    void (*rgb24Row)(BYTE* frame, const BYTE* alpha, const BYTE* shares, int width, const BYTE* classAlpha);
    void (*yuy2Row)(BYTE* frame, const BYTE* weights, const BYTE* terms, int width);
    void (*i420Rows)(BYTE* y0, BYTE* y1, BYTE* fu, BYTE* fv, const BYTE* plan, int width, const YCodes& codes);
    // The same for 1 to kMaxLayers I420 items in drawing order from a stream
    // of `unit` bytes per unit: the bytes of the row kernel above run item
    // after item. Each unit starts with its chunks' fixed chroma (see
    // Overlay::FixedChroma); the portable kernel works it out like any other.
    void (*i420Layers)(BYTE* y0, BYTE* y1, BYTE* fu, BYTE* fv, const I420Layer* layers, int n, int width,
                       size_t unit, const BYTE* fixed);
    // The values of a staircase row in place (see Overlay): from `plan`'s
    // planes, `stride` bytes apart, value k becomes base[k] plus, for each of
    // the `thresholds` planes u, -1 where it is at most u[k]. The planes are
    // padded to whole vectors.
    void (*stairs)(BYTE* values, const BYTE* plan, int count, size_t stride, int thresholds);
    // Packed values through their chains of `steps` blends: step s of value
    // k blends it with alphas[s * stride + k] and adds shares[s * stride + k].
    // count is a multiple of 32.
    void (*chains)(BYTE* values, const BYTE* alphas, const BYTE* shares, int count, size_t stride, int steps);
    const char* name;
};

// Portable kernels.

bool AlphaFromBgrPortable(const BYTE* bgr, int width, const Keys& k, BYTE* alpha)
{
    BYTE all = 255;
    for (int j = 0; j < width; ++j) {
        alpha[j] = AlphaOfBgr(k, bgr[3 * j], bgr[3 * j + 1], bgr[3 * j + 2]);
        all &= alpha[j];
    }
    return all != 255;
}

void ItemSharesPortable(BYTE* out, const BYTE* values, const BYTE* alpha, int count)
{
    for (int k = 0; k < count; ++k) out[k] = ItemShare(values[k], alpha[k]);
}


void Rgb24RowPortable(BYTE* frame, const BYTE* alpha, const BYTE* shares, int width, const BYTE* classAlpha)
{
    for (int j = 0; j < width; ++j) {
        BYTE a;
        if (classAlpha != nullptr) {
            const BYTE classes = alpha[j / kChunk * (kChunk / 2) + j % (kChunk / 2)];
            a = classAlpha[j % kChunk < kChunk / 2 ? classes & 0x0F : classes >> 4];
        } else {
            a = alpha[j];
        }
        if (a == 255) continue;
        for (int c = 0; c < 3; ++c) frame[3 * j + c] = static_cast<BYTE>(FrameShare(frame[3 * j + c], a) + shares[3 * j + c]);
    }
}

void Yuy2RowPortable(BYTE* frame, const BYTE* weights, const BYTE* terms, int width)
{
    for (int j = 0; j < width; j += 2) {
        BYTE* f = frame + 2 * j;
        const BYTE* w = weights + 2 * j;
        const BYTE* t = terms + 2 * j;
        BYTE a0 = w[0], a1 = w[2];
        f[0] = static_cast<BYTE>(FrameShare(f[0], a0) + t[0]);
        f[2] = static_cast<BYTE>(FrameShare(f[2], a1) + t[2]);
        // The pair's chroma is blended by each pixel in turn.
        f[1] = static_cast<BYTE>(FrameShare(static_cast<BYTE>(FrameShare(f[1], a0) + w[1]), a1) + t[1]);
        f[3] = static_cast<BYTE>(FrameShare(static_cast<BYTE>(FrameShare(f[3], a0) + w[3]), a1) + t[3]);
    }
}

void I420RowsPortable(BYTE* y0, BYTE* y1, BYTE* fu, BYTE* fv, const BYTE* plan, int width, const YCodes& codes)
{
    const bool coded = codes.count >= 0;
    for (int j = 0; j < width; j += kChunk, plan += coded ? kI420CodedChunkBytes : kI420ChunkBytes) {
        const int n = std::min(kChunk, width - j);
        BYTE alpha[2][kChunk], share[2][kChunk];
        for (int r = 0; r < 2; ++r)
            for (int k = 0; k < n; ++k) {
                if (coded) {
                    DecodeY(codes, plan[r * kChunk + k], &alpha[r][k], &share[r][k]);
                } else {
                    alpha[r][k] = plan[r * kChunk + k];
                    share[r][k] = plan[(2 + r) * kChunk + k];
                }
            }
        BYTE* rows[2] = {y0 + j, y1 + j};
        for (int r = 0; r < 2; ++r)
            for (int k = 0; k < n; ++k) rows[r][k] = static_cast<BYTE>(FrameShare(rows[r][k], alpha[r][k]) + share[r][k]);
        const BYTE* chroma = plan + (coded ? 2 : 4) * kChunk;
        for (int b = 0; b < n / 2; ++b) {
            // The block's four pixels in the order they are drawn.
            const BYTE order[4] = {alpha[0][2 * b], alpha[0][2 * b + 1], alpha[1][2 * b], alpha[1][2 * b + 1]};
            const BYTE iu = chroma[ChromaAt(b)], iv = chroma[ChromaAt(b) + 8];
            BYTE& u = fu[j / 2 + b];
            BYTE& v = fv[j / 2 + b];
            for (BYTE a : order) {
                u = static_cast<BYTE>(FrameShare(u, a) + ItemShare(iu, a));
                v = static_cast<BYTE>(FrameShare(v, a) + ItemShare(iv, a));
            }
        }
    }
}

// Chunk by chunk, each item in turn: the chunks are apart in the frame, so
// this is the order of the row kernel.
void I420LayersPortable(BYTE* y0, BYTE* y1, BYTE* fu, BYTE* fv, const I420Layer* layers, int n, int width,
                        size_t unit, const BYTE* /*fixed*/)
{
    for (int j = 0, q = 0; j < width; j += kChunk, ++q)
        for (int k = 0; k < n; ++k) {
            const size_t chunkBytes = layers[k].codes->count < 0 ? kI420ChunkBytes : kI420CodedChunkBytes;
            I420RowsPortable(y0 + j, y1 + j, fu + j / 2, fv + j / 2,
                             layers[k].plan + static_cast<size_t>(q / kI420Unit) * unit + q % kI420Unit * chunkBytes,
                             std::min(kChunk, width - j), *layers[k].codes);
        }
}

void StairsPortable(BYTE* values, const BYTE* plan, int count, size_t stride, int thresholds)
{
    for (int k = 0; k < count; ++k) {
        BYTE v = values[k], out = plan[k];
        for (int j = 1; j <= thresholds; ++j) out = static_cast<BYTE>(out - (v <= plan[j * stride + k]));
        values[k] = out;
    }
}

void ChainsPortable(BYTE* values, const BYTE* alphas, const BYTE* shares, int count, size_t stride, int steps)
{
    for (int k = 0; k < count; ++k) {
        BYTE v = values[k];
        for (int step = 0; step < steps; ++step)
            v = static_cast<BYTE>(FrameShare(v, alphas[step * stride + k]) + shares[step * stride + k]);
        values[k] = v;
    }
}

// AVX2 kernels.
//
// The blend works in 16-bit lanes holding a value v as v * 256 + 1 and alpha
// a as a * 257 (the alpha byte twice); the high half of their product has
// FrameShare(v, a) in its high byte. So a blended value costs one
// multiplication, and a chain of blends (the chroma) stays in that form
// between steps: the share's high byte plus the item's share, over a 1.
// Bytes get into that form either by unpacking over a vector of ones (and
// back by packing), or in place as the even bytes of 16-bit lanes (shifted
// up, over a 1) and the odd ones (masked, over a 1), put back with a shift
// and a mask; which is quicker depends on what else the kernel shuffles.

#define CW_AVX2 __attribute__((target("avx2")))
#define CW_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// The alphas of eight 3-byte pixels (32 bytes are read), one per 32-bit lane.
CW_AVX2 __attribute__((always_inline)) inline __m256i AlphaOfBgr8(const BYTE* p, const __m256i* keyColour, const __m256i* keyAlpha, int n,
                                   __m256i fallback)
{
    // Pixels 0-3 from bytes 0-11 in the low lane, 4-7 from bytes 12-23 in
    // the high one, each as (B, G, R, 0).
    const __m256i gather = _mm256_setr_epi32(0, 1, 2, 3, 2, 3, 4, 5);
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 4, 5, 6, -1, 7, 8, 9,
                                            -1, 10, 11, 12, -1, 13, 14, 15, -1);
    __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i px = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(raw, gather), spread);
    __m256i a = fallback;
    for (int e = n - 1; e >= 0; --e) a = _mm256_blendv_epi8(a, keyAlpha[e], _mm256_cmpeq_epi32(px, keyColour[e]));
    return a;
}

CW_AVX2 bool AlphaFromBgrAvx2(const BYTE* bgr, int width, const Keys& k, BYTE* alpha)
{
    // The low byte of each 32-bit lane, four per 128-bit lane.
    const __m256i firstBytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8,
                                                12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    __m256i keyColour[256], keyAlpha[256];
    const int n = k.n;  // a local: the alpha stores could alias the table
    for (int e = 0; e < n; ++e) {
        keyColour[e] = _mm256_set1_epi32(k.c2[e] | (k.c1[e] << 8) | (k.c0[e] << 16));
        keyAlpha[e] = _mm256_set1_epi32(k.alpha[e]);
    }
    const __m256i defaultAlpha = _mm256_set1_epi32(k.defaultAlpha);
    __m256i all = _mm256_set1_epi32(255);
    int j = 0;
    // Each group of eight reads 32 bytes: keep them inside the row.
    for (; j + 11 <= width; j += 8) {
        __m256i a = AlphaOfBgr8(bgr + 3 * j, keyColour, keyAlpha, n, defaultAlpha);
        __m256i packed = _mm256_shuffle_epi8(a, firstBytes);
        __m128i eight = _mm_unpacklo_epi32(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(alpha + j), eight);
        all = _mm256_and_si256(all, a);
    }
    bool drawn = _mm256_movemask_epi8(_mm256_cmpeq_epi32(all, _mm256_set1_epi32(255))) != -1;
    if (j < width) {
        // The rest (fewer than 11 pixels) through a padded copy.
        alignas(32) BYTE pixels[64] = {};
        alignas(32) BYTE out[16];
        int rest = width - j;
        std::memcpy(pixels, bgr + 3 * j, static_cast<size_t>(3 * rest));
        for (int p = 0; p < rest; p += 8) {
            __m256i a = AlphaOfBgr8(pixels + 3 * p, keyColour, keyAlpha, n, defaultAlpha);
            __m256i packed = _mm256_shuffle_epi8(a, firstBytes);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + p),
                             _mm_unpacklo_epi32(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1)));
        }
        std::memcpy(alpha + j, out, static_cast<size_t>(rest));
        for (int p = 0; p < rest; ++p) drawn |= out[p] != 255;
    }
    return drawn;
}

CW_AVX2 inline __m256i Load(const BYTE* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
CW_AVX2 inline void Store(BYTE* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
CW_AVX2 inline bool AllKeep(__m256i alphas) { return _mm256_testc_si256(alphas, _mm256_set1_epi8(-1)) != 0; }

CW_AVX2 inline __m256i LoadLow(const BYTE* p)
{
    return _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
CW_AVX2 inline void StoreLow(BYTE* p, __m256i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v)); }

// 32 frame bytes blended in place: the even bytes of the 16-bit lanes with
// the alphas in `even`, the odd ones with those in `odd` (a * 257 each),
// plus their item shares.
CW_AVX2_INLINE __m256i BlendBytes(__m256i frame, __m256i even, __m256i odd, __m256i shares)
{
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i high = _mm256_set1_epi16(static_cast<short>(0xFF00));
    __m256i e = _mm256_mulhi_epu16(_mm256_or_si256(_mm256_slli_epi16(frame, 8), one), even);
    __m256i o = _mm256_mulhi_epu16(_mm256_or_si256(_mm256_and_si256(frame, high), one), odd);
    return _mm256_add_epi8(_mm256_or_si256(_mm256_srli_epi16(e, 8), _mm256_and_si256(o, high)), shares);
}

// Byte shuffles giving each 16-bit lane the alpha byte of its even or odd
// byte's pixel, twice.
CW_AVX2_INLINE __m256i EvenAlphas(__m256i alphas)
{
    const __m256i even = _mm256_setr_epi8(0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14, 0, 0, 2, 2, 4, 4, 6,
                                          6, 8, 8, 10, 10, 12, 12, 14, 14);
    return _mm256_shuffle_epi8(alphas, even);
}
CW_AVX2_INLINE __m256i OddAlphas(__m256i alphas)
{
    const __m256i odd = _mm256_setr_epi8(1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13, 15, 15, 1, 1, 3, 3, 5, 5, 7, 7,
                                         9, 9, 11, 11, 13, 13, 15, 15);
    return _mm256_shuffle_epi8(alphas, odd);
}

// 32 frame bytes blended with their 32 alphas (as a * 257 in the low and
// high unpacked halves) plus their item shares.
CW_AVX2 inline __m256i Blend32(__m256i frame, __m256i alphaLo, __m256i alphaHi, __m256i terms)
{
    const __m256i ones = _mm256_set1_epi8(1);
    __m256i lo = _mm256_mulhi_epu16(_mm256_unpacklo_epi8(ones, frame), alphaLo);
    __m256i hi = _mm256_mulhi_epu16(_mm256_unpackhi_epi8(ones, frame), alphaHi);
    return _mm256_add_epi8(_mm256_packus_epi16(_mm256_srli_epi16(lo, 8), _mm256_srli_epi16(hi, 8)), terms);
}

// The item's share of a value is the frame's share at the flipped alpha:
// the blend above with nothing added.
CW_AVX2 void ItemSharesAvx2(BYTE* out, const BYTE* values, const BYTE* alpha, int count)
{
    int k = 0;
    for (; k + 32 <= count; k += 32) {
        __m256i flipped = _mm256_xor_si256(Load(alpha + k), _mm256_set1_epi8(-1));
        Store(out + k, Blend32(Load(values + k), _mm256_unpacklo_epi8(flipped, flipped),
                               _mm256_unpackhi_epi8(flipped, flipped), _mm256_setzero_si256()));
    }
    if (k < count) {
        alignas(32) BYTE o[32], v[32] = {}, a[32] = {};
        size_t rest = static_cast<size_t>(count - k);
        std::memcpy(v, values + k, rest);
        std::memcpy(a, alpha + k, rest);
        ItemSharesAvx2(o, v, a, 32);
        std::memcpy(out + k, o, rest);
    }
}


// RGB24: a chunk of 32 pixels is three runs of 32 bytes, blended as they
// lie in memory. The bytes of run r belong to 11 or 12 pixels: run 0 to
// pixels 0-10, run 1 to 10-21, run 2 to 21-31. With the chunk's 32 alphas in
// a register, the low 128-bit lane (pixels 0-15) in both lanes serves run 0,
// the register as it is run 1, and the high lane in both lanes run 2; a
// shuffle for the low and one for the high unpacked half then give each
// byte's lane its pixel's alpha.
struct SpreadTables {
    alignas(32) BYTE lo[3][32];
    alignas(32) BYTE hi[3][32];
};

constexpr SpreadTables MakeSpreadTables()
{
    SpreadTables t{};
    for (int run = 0; run < 3; ++run)
        for (int half = 0; half < 2; ++half)
            for (int l = 0; l < 8; ++l) {
                // The pixel's place in the 16 alphas its half holds.
                auto at = [&](int byte) {
                    const int pixel = byte / 3;
                    return static_cast<BYTE>(run == 0 ? pixel : run == 2 ? pixel - 16 : pixel - 16 * half);
                };
                const int byteLo = 32 * run + 16 * half + l;
                t.lo[run][16 * half + 2 * l] = t.lo[run][16 * half + 2 * l + 1] = at(byteLo);
                t.hi[run][16 * half + 2 * l] = t.hi[run][16 * half + 2 * l + 1] = at(byteLo + 8);
            }
    return t;
}

constexpr SpreadTables kSpread = MakeSpreadTables();

// The 32 alphas of a chunk: from its 16 bytes of alpha classes (pixel k in
// the low nibble of byte k, pixel k + 16 in the high one) and the classes'
// alphas (in both lanes of `table`), or as they are.
template <bool kClasses>
CW_AVX2_INLINE __m256i ChunkAlphas(const BYTE* alpha, __m256i table)
{
    if constexpr (!kClasses) return Load(alpha);
    const __m256i both = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha)));
    const __m256i classes = _mm256_and_si256(_mm256_blend_epi32(both, _mm256_srli_epi16(both, 4), 0xF0),
                                             _mm256_set1_epi8(0x0F));
    return _mm256_shuffle_epi8(table, classes);
}

// One chunk; kHalf: its first 16 pixels only (the first run and the low half
// of the second).
template <bool kHalf>
CW_AVX2_INLINE void Rgb24Chunk(BYTE* frame, __m256i alphas, const BYTE* shares)
{
    const __m256i sources[3] = {_mm256_permute4x64_epi64(alphas, 0x44), alphas,
                                kHalf ? alphas : _mm256_permute4x64_epi64(alphas, 0xEE)};
    constexpr int kRuns = kHalf ? 2 : 3;
    for (int run = 0; run < kRuns; ++run) {
        const bool low = kHalf && run == 1;
        const __m256i lo = _mm256_shuffle_epi8(sources[run], Load(kSpread.lo[run]));
        const __m256i hi = _mm256_shuffle_epi8(sources[run], Load(kSpread.hi[run]));
        BYTE* f = frame + 32 * run;
        const __m256i blended = Blend32(low ? LoadLow(f) : Load(f), lo, hi, Load(shares + 32 * run));
        if (low)
            StoreLow(f, blended);
        else
            Store(f, blended);
    }
}

template <bool kClasses>
CW_AVX2 void Rgb24RowOf(BYTE* frame, const BYTE* alpha, const BYTE* shares, int width, const BYTE* classAlpha)
{
    __m256i table = _mm256_setzero_si256();
    if constexpr (kClasses)
        table = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(classAlpha)));
    // Bytes of alphas per chunk: 16 of classes or 32 alphas.
    constexpr int alphaBytes = kClasses ? kChunk / 2 : kChunk;
    int j = 0;
    for (; j + kChunk <= width; j += kChunk, alpha += alphaBytes, shares += 3 * kChunk) {
        const __m256i alphas = ChunkAlphas<kClasses>(alpha, table);
        if (!AllKeep(alphas)) Rgb24Chunk<false>(frame + 3 * j, alphas, shares);
    }
    const int rest = width - j;
    if (rest == 0) return;
    const __m256i alphas = ChunkAlphas<kClasses>(alpha, table);
    if (rest == 16) {
        Rgb24Chunk<true>(frame + 3 * j, alphas, shares);
        return;
    }
    // Other rests through a copy; what lies past them is not copied back.
    alignas(32) BYTE f[3 * kChunk] = {};
    std::memcpy(f, frame + 3 * j, static_cast<size_t>(3 * rest));
    Rgb24Chunk<false>(f, alphas, shares);
    std::memcpy(frame + 3 * j, f, static_cast<size_t>(3 * rest));
}

CW_AVX2 void Rgb24RowAvx2(BYTE* frame, const BYTE* alpha, const BYTE* shares, int width, const BYTE* classAlpha)
{
    if (classAlpha != nullptr)
        Rgb24RowOf<true>(frame, alpha, shares, width, classAlpha);
    else
        Rgb24RowOf<false>(frame, alpha, shares, width, classAlpha);
}

// I420: a chunk is 32 columns of a row pair and the 16 blocks under them.
// The Y rows blend as bytes in place; each row's even and odd alphas are
// also the alphas of the blocks' four pixels in the order they are drawn
// (top left, top right, bottom left, bottom right). The chroma of the 16
// blocks goes through its four blends in 16-bit lanes, U and V apart; the
// item's share at each step's alpha is one more multiplication of the item's
// chroma by the flipped alpha, cheaper than reading it from a bigger plan.

// The codes of a plan as vectors.
struct CodeVectors {
    __m256i defaultAlpha;
    __m256i code[YCodes::kMax];
    __m256i alpha[YCodes::kMax];
    __m256i share[YCodes::kMax];
};

template <int kCodes, bool kShares>
CW_AVX2_INLINE void DecodeY32(__m256i bytes, const CodeVectors& c, __m256i* alpha, __m256i* share)
{
    *alpha = c.defaultAlpha;
    *share = bytes;
    for (int e = 0; e < kCodes; ++e) {
        const __m256i match = _mm256_cmpeq_epi8(bytes, c.code[e]);
        *alpha = _mm256_blendv_epi8(*alpha, c.alpha[e], match);
        if constexpr (kShares) *share = _mm256_blendv_epi8(*share, c.share[e], match);
    }
}

// YUY2: 16 pixels are 32 bytes Y0 U Y1 V ..., taken as 16-bit lanes whose
// low bytes are the Ys and high bytes the chroma (U and V of a pair side by
// side). The weights row has the same layout with each pixel's alpha in the
// low byte, so shuffles of it give the alpha of a lane's own pixel and of
// its pair's first and second pixel; its high bytes are the chroma's shares
// for the first blend. The terms row holds the shares added last. Y takes
// one blend, the chroma two in a row.
// Blends 16 such pixels with one item's weights and terms.
CW_AVX2_INLINE __m256i Yuy2Blend16(__m256i fv, __m256i w, __m256i terms)
{
    const __m256i highBytes = _mm256_set1_epi16(static_cast<short>(0xFF00));
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i own = _mm256_setr_epi8(0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14, 0, 0, 2, 2, 4, 4, 6, 6,
                                         8, 8, 10, 10, 12, 12, 14, 14);
    const __m256i first = _mm256_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12, 0, 0, 0, 0, 4, 4, 4, 4,
                                           8, 8, 8, 8, 12, 12, 12, 12);
    const __m256i second = _mm256_setr_epi8(2, 2, 2, 2, 6, 6, 6, 6, 10, 10, 10, 10, 14, 14, 14, 14, 2, 2, 2, 2, 6, 6,
                                            6, 6, 10, 10, 10, 10, 14, 14, 14, 14);
    __m256i y = _mm256_mulhi_epu16(_mm256_or_si256(_mm256_slli_epi16(fv, 8), one), _mm256_shuffle_epi8(w, own));
    __m256i c = _mm256_mulhi_epu16(_mm256_or_si256(_mm256_and_si256(fv, highBytes), one), _mm256_shuffle_epi8(w, first));
    c = _mm256_add_epi16(_mm256_and_si256(c, highBytes), _mm256_or_si256(_mm256_and_si256(w, highBytes), one));
    c = _mm256_mulhi_epu16(c, _mm256_shuffle_epi8(w, second));
    return _mm256_add_epi8(_mm256_or_si256(_mm256_srli_epi16(y, 8), _mm256_and_si256(c, highBytes)), terms);
}

// A YUY2 row blended with one item, 16 pixels at a time; pixels all of
// whose alphas are 255 are left alone.
CW_AVX2 void Yuy2RowAvx2(BYTE* frame, const BYTE* weights, const BYTE* terms, int width)
{
    const __m256i lowBytes = _mm256_set1_epi16(0x00FF);
    int j = 0;
    for (; j + 16 <= width; j += 16) {
        __m256i w = Load(weights + 2 * j);
        if (_mm256_testc_si256(w, lowBytes)) continue;  // every alpha 255
        BYTE* f = frame + 2 * j;
        Store(f, Yuy2Blend16(Load(f), w, Load(terms + 2 * j)));
    }
    if (j < width) {
        // The rest of the pairs through padded copies.
        alignas(32) BYTE f[32] = {}, w[32], t[32] = {};
        int rest = width - j;
        std::memcpy(f, frame + 2 * j, static_cast<size_t>(2 * rest));
        std::memset(w, 255, sizeof w);
        std::memcpy(w, weights + 2 * j, static_cast<size_t>(2 * rest));
        std::memcpy(t, terms + 2 * j, static_cast<size_t>(2 * rest));
        Yuy2RowAvx2(f, w, t, 16);
        std::memcpy(frame + 2 * j, f, static_cast<size_t>(2 * rest));
    }
}

// 16 chroma values as v * 256 + 1 (kHalf: 8, in the low lane), in column
// order: values 0-7 in the low 128-bit lane, 8-15 in the high one.
template <bool kHalf>
CW_AVX2_INLINE __m256i ChromaLanes(const BYTE* p)
{
    const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    __m256i bytes = _mm256_castsi128_si256(first);
    if constexpr (!kHalf) bytes = _mm256_inserti128_si256(bytes, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8)), 1);
    return _mm256_unpacklo_epi8(_mm256_set1_epi8(1), bytes);
}

// kCodes < 0: the plan holds alphas and shares; else that many codes
// (kShares: some code is not its own share). kHalf: the chunk's first 16
// columns only.
template <int kCodes, bool kShares, bool kHalf>
CW_AVX2_INLINE void I420Chunk(BYTE* y0, BYTE* y1, BYTE* fu, BYTE* fv, const BYTE* plan, const CodeVectors& codes)
{
    __m256i a0, a1, t0, t1;
    const BYTE* chroma;
    if constexpr (kCodes < 0) {
        a0 = Load(plan);
        a1 = Load(plan + kChunk);
        t0 = Load(plan + 2 * kChunk);
        t1 = Load(plan + 3 * kChunk);
        chroma = plan + 4 * kChunk;
    } else {
        DecodeY32<kCodes, kShares>(Load(plan), codes, &a0, &t0);
        DecodeY32<kCodes, kShares>(Load(plan + kChunk), codes, &a1, &t1);
        chroma = plan + 2 * kChunk;
    }
    if (AllKeep(_mm256_and_si256(a0, a1))) return;
    const __m256i alphas[4] = {EvenAlphas(a0), OddAlphas(a0), EvenAlphas(a1), OddAlphas(a1)};
    if constexpr (kHalf) {
        StoreLow(y0, BlendBytes(LoadLow(y0), alphas[0], alphas[1], t0));
        StoreLow(y1, BlendBytes(LoadLow(y1), alphas[2], alphas[3], t1));
    } else {
        Store(y0, BlendBytes(Load(y0), alphas[0], alphas[1], t0));
        Store(y1, BlendBytes(Load(y1), alphas[2], alphas[3], t1));
    }
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i high = _mm256_set1_epi16(static_cast<short>(0xFF00));
    const __m256i items = Load(chroma);
    const __m256i itemU = _mm256_unpacklo_epi8(ones, items), itemV = _mm256_unpackhi_epi8(ones, items);
    __m256i u = ChromaLanes<kHalf>(fu), v = ChromaLanes<kHalf>(fv);
    for (const __m256i& alpha : alphas) {
        // The item's shares at the flipped alpha (255 - a) * 257 = ~(a * 257).
        const __m256i flipped = _mm256_xor_si256(alpha, _mm256_set1_epi8(-1));
        const __m256i shareU = _mm256_or_si256(_mm256_and_si256(_mm256_mulhi_epu16(itemU, flipped), high), one);
        const __m256i shareV = _mm256_or_si256(_mm256_and_si256(_mm256_mulhi_epu16(itemV, flipped), high), one);
        // The two shares add without a carry: their sum is at most 255.
        u = _mm256_add_epi16(_mm256_and_si256(_mm256_mulhi_epu16(u, alpha), high), shareU);
        v = _mm256_add_epi16(_mm256_and_si256(_mm256_mulhi_epu16(v, alpha), high), shareV);
    }
    // U 0-7, V 0-7 | U 8-15, V 8-15.
    const __m256i both = _mm256_packus_epi16(_mm256_srli_epi16(u, 8), _mm256_srli_epi16(v, 8));
    if constexpr (kHalf) {
        const __m128i low = _mm256_castsi256_si128(both);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(fu), low);
        _mm_storeh_pi(reinterpret_cast<__m64*>(fv), _mm_castsi128_ps(low));
    } else {
        const __m256i ordered = _mm256_permute4x64_epi64(both, 0xD8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(fu), _mm256_castsi256_si128(ordered));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(fv), _mm256_extracti128_si256(ordered, 1));
    }
}

template <int kCodes, bool kShares>
CW_AVX2 void I420RowsOf(BYTE* y0, BYTE* y1, BYTE* fu, BYTE* fv, const BYTE* plan, int width, const CodeVectors& codes)
{
    constexpr size_t kChunkBytes = kCodes < 0 ? kI420ChunkBytes : kI420CodedChunkBytes;
    int j = 0;
    for (; j + kChunk <= width; j += kChunk, plan += kChunkBytes) {
        I420Chunk<kCodes, kShares, false>(y0 + j, y1 + j, fu + j / 2, fv + j / 2, plan, codes);
    }
    const int rest = width - j;
    if (rest == 0) return;
    if (rest == 16) {
        I420Chunk<kCodes, kShares, true>(y0 + j, y1 + j, fu + j / 2, fv + j / 2, plan, codes);
        return;
    }
    // Other rests through copies; what lies past them is not copied back.
    alignas(32) BYTE r0[kChunk] = {}, r1[kChunk] = {}, u[kChunk / 2] = {}, v[kChunk / 2] = {};
    const size_t n = static_cast<size_t>(rest), half = n / 2;
    std::memcpy(r0, y0 + j, n);
    std::memcpy(r1, y1 + j, n);
    std::memcpy(u, fu + j / 2, half);
    std::memcpy(v, fv + j / 2, half);
    I420Chunk<kCodes, kShares, false>(r0, r1, u, v, plan, codes);
    std::memcpy(y0 + j, r0, n);
    std::memcpy(y1 + j, r1, n);
    std::memcpy(fu + j / 2, u, half);
    std::memcpy(fv + j / 2, v, half);
}

CW_AVX2 CodeVectors VectorsOf(const YCodes& c)
{
    CodeVectors v;
    v.defaultAlpha = _mm256_set1_epi8(static_cast<char>(c.defaultAlpha));
    for (int e = 0; e < c.count; ++e) {
        v.code[e] = _mm256_set1_epi8(static_cast<char>(c.code[e]));
        v.alpha[e] = _mm256_set1_epi8(static_cast<char>(c.alpha[e]));
        v.share[e] = _mm256_set1_epi8(static_cast<char>(c.share[e]));
    }
    return v;
}

// The kernel instantiation for a plan's codes: no codes, or 0-4 codes that
// are their own shares or not.
#define CW_WITH_CODES(c, KERNEL, ...)                                                                  \
    switch ((c).count) {                                                                               \
    case 0:                                                                                            \
        return KERNEL<0, false>(__VA_ARGS__);                                                          \
    case 1:                                                                                            \
        return (c).sharesAreCodes ? KERNEL<1, false>(__VA_ARGS__) : KERNEL<1, true>(__VA_ARGS__);      \
    case 2:                                                                                            \
        return (c).sharesAreCodes ? KERNEL<2, false>(__VA_ARGS__) : KERNEL<2, true>(__VA_ARGS__);      \
    case 3:                                                                                            \
        return (c).sharesAreCodes ? KERNEL<3, false>(__VA_ARGS__) : KERNEL<3, true>(__VA_ARGS__);      \
    case 4:                                                                                            \
        return (c).sharesAreCodes ? KERNEL<4, false>(__VA_ARGS__) : KERNEL<4, true>(__VA_ARGS__);      \
    default:                                                                                           \
        return KERNEL<-1, false>(__VA_ARGS__);                                                         \
    }

CW_AVX2 void I420RowsAvx2(BYTE* y0, BYTE* y1, BYTE* fu, BYTE* fv, const BYTE* plan, int width, const YCodes& c)
{
    const CodeVectors v = VectorsOf(c);
    CW_WITH_CODES(c, I420RowsOf, y0, y1, fu, fv, plan, width, v)
}

#undef CW_WITH_CODES

// Several I420 items in one pass over a row pair, from a stream that holds
// the items' bytes unit by unit. Each chunk is loaded once, blended with
// every item in turn in registers and stored once. Alpha 255 leaves a value
// as it is, so chunks an item keeps go through its blend too: a test and a
// branch per item and chunk cost more than they save when several items draw
// on a row. One item's blend must wait for the one before, so a pass carries
// several chunks side by side to keep the processor busy while it waits. A
// chunk cut short by the row's end goes through a padded copy; the streams
// are padded to whole units, and what lies past the row is not copied back.

// The stream is read front to back, a unit (all items' bytes of a few
// chunks) at a time; asking for the unit two ahead keeps it coming while
// the kernels work, which the processor's own prefetching does not quite.
constexpr size_t kAheadUnits = 2;
inline void PrefetchUnit(const BYTE* stream, size_t u, size_t unit)
{
    const BYTE* ahead = stream + (u + kAheadUnits) * unit;
    for (size_t off = 0; off < unit; off += 64) _mm_prefetch(reinterpret_cast<const char*>(ahead + off), _MM_HINT_T0);
}

// Any number of codes, as the plan of the item says.
CW_AVX2_INLINE void DecodeY32Any(__m256i bytes, const CodeVectors& c, int count, bool shares, __m256i* alpha,
                                 __m256i* share)
{
    *alpha = c.defaultAlpha;
    *share = bytes;
    for (int e = 0; e < count; ++e) {
        const __m256i match = _mm256_cmpeq_epi8(bytes, c.code[e]);
        *alpha = _mm256_blendv_epi8(*alpha, c.alpha[e], match);
        if (shares) *share = _mm256_blendv_epi8(*share, c.share[e], match);
    }
}

// The frame's part of an I420 chunk: its two rows of 32 Y values and the
// 16 blocks' U and V as v * 256 + 1.
struct I420Frame {
    BYTE* y0;
    BYTE* y1;
    BYTE* u;
    BYTE* v;
};

struct I420Codes {
    CodeVectors vectors[kMaxLayers];
    int count[kMaxLayers];
    bool shares[kMaxLayers];
};

template <int kGroup>
CW_AVX2_INLINE void I420Group(const I420Frame* frames, const I420Layer* layers, const I420Codes& codes, int n, int q,
                              size_t unit, const BYTE* fixed)
{
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i high = _mm256_set1_epi16(static_cast<short>(0xFF00));
    __m256i top[kGroup], bottom[kGroup], u[kGroup], v[kGroup];
    const BYTE* constants[kGroup];
    for (int g = 0; g < kGroup; ++g) {
        const int chunk = q + g;
        const BYTE* prefix = fixed + static_cast<size_t>(chunk / kI420Unit) * unit;
        constants[g] = prefix[chunk % kI420Unit] != 0 ? prefix + 32 + 32 * (chunk % kI420Unit) : nullptr;
        top[g] = Load(frames[g].y0);
        bottom[g] = Load(frames[g].y1);
        u[g] = ChromaLanes<false>(frames[g].u);
        v[g] = ChromaLanes<false>(frames[g].v);
    }
    for (int k = 0; k < n; ++k) {
        for (int g = 0; g < kGroup; ++g) {
            __m256i a0, a1, t0, t1;
            const BYTE* chroma;
            const int chunk = q + g;
            const BYTE* plan = layers[k].plan + static_cast<size_t>(chunk / kI420Unit) * unit +
                               chunk % kI420Unit * (codes.count[k] < 0 ? kI420ChunkBytes : kI420CodedChunkBytes);
            if (codes.count[k] < 0) {
                a0 = Load(plan);
                a1 = Load(plan + kChunk);
                t0 = Load(plan + 2 * kChunk);
                t1 = Load(plan + 3 * kChunk);
                chroma = plan + 4 * kChunk;
            } else {
                DecodeY32Any(Load(plan), codes.vectors[k], codes.count[k], codes.shares[k], &a0, &t0);
                DecodeY32Any(Load(plan + kChunk), codes.vectors[k], codes.count[k], codes.shares[k], &a1, &t1);
                chroma = plan + 2 * kChunk;
            }
            const __m256i alphas[4] = {EvenAlphas(a0), OddAlphas(a0), EvenAlphas(a1), OddAlphas(a1)};
            top[g] = BlendBytes(top[g], alphas[0], alphas[1], t0);
            bottom[g] = BlendBytes(bottom[g], alphas[2], alphas[3], t1);
            if (constants[g] != nullptr) continue;
            const __m256i items = Load(chroma);
            const __m256i itemU = _mm256_unpacklo_epi8(ones, items), itemV = _mm256_unpackhi_epi8(ones, items);
            for (const __m256i& alpha : alphas) {
                const __m256i flipped = _mm256_xor_si256(alpha, _mm256_set1_epi8(-1));
                const __m256i shareU = _mm256_or_si256(_mm256_and_si256(_mm256_mulhi_epu16(itemU, flipped), high), one);
                const __m256i shareV = _mm256_or_si256(_mm256_and_si256(_mm256_mulhi_epu16(itemV, flipped), high), one);
                u[g] = _mm256_add_epi16(_mm256_and_si256(_mm256_mulhi_epu16(u[g], alpha), high), shareU);
                v[g] = _mm256_add_epi16(_mm256_and_si256(_mm256_mulhi_epu16(v[g], alpha), high), shareV);
            }
        }
    }
    for (int g = 0; g < kGroup; ++g) {
        Store(frames[g].y0, top[g]);
        Store(frames[g].y1, bottom[g]);
        const __m256i ordered =
            constants[g] != nullptr
                ? Load(constants[g])
                : _mm256_permute4x64_epi64(
                      _mm256_packus_epi16(_mm256_srli_epi16(u[g], 8), _mm256_srli_epi16(v[g], 8)), 0xD8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(frames[g].u), _mm256_castsi256_si128(ordered));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(frames[g].v), _mm256_extracti128_si256(ordered, 1));
    }
}

CW_AVX2 void I420LayersAvx2(BYTE* y0, BYTE* y1, BYTE* fu, BYTE* fv, const I420Layer* layers, int n, int width,
                            size_t unit, const BYTE* fixed)
{
    I420Codes codes;
    for (int k = 0; k < n; ++k) {
        codes.vectors[k] = VectorsOf(*layers[k].codes);
        codes.count[k] = layers[k].codes->count;
        codes.shares[k] = !layers[k].codes->sharesAreCodes;
    }
    auto at = [&](int q) {
        const int first = q * kChunk;
        return I420Frame{y0 + first, y1 + first, fu + first / 2, fv + first / 2};
    };
    constexpr int kGroup = kI420Unit;
    const int whole = width / kChunk;
    int q = 0;
    for (; q + kGroup <= whole; q += kGroup) {
        PrefetchUnit(fixed, static_cast<size_t>(q / kGroup), unit);
        I420Frame frames[kGroup];
        for (int g = 0; g < kGroup; ++g) frames[g] = at(q + g);
        I420Group<kGroup>(frames, layers, codes, n, q, unit, fixed);
    }
    for (; q < whole; ++q) {
        const I420Frame frame = at(q);
        I420Group<1>(&frame, layers, codes, n, q, unit, fixed);
    }
    if (whole * kChunk < width) {
        alignas(32) BYTE r0[kChunk] = {}, r1[kChunk] = {}, cu[kChunk / 2] = {}, cv[kChunk / 2] = {};
        const I420Frame row = at(whole);
        const size_t rest = static_cast<size_t>(width - whole * kChunk), half = rest / 2;
        std::memcpy(r0, row.y0, rest);
        std::memcpy(r1, row.y1, rest);
        std::memcpy(cu, row.u, half);
        std::memcpy(cv, row.v, half);
        const I420Frame copy{r0, r1, cu, cv};
        I420Group<1>(&copy, layers, codes, n, whole, unit, fixed);
        std::memcpy(row.y0, r0, rest);
        std::memcpy(row.y1, r1, rest);
        std::memcpy(row.u, cu, half);
        std::memcpy(row.v, cv, half);
    }
}

// A staircase row: a compare and an add a threshold, 32 values at a time.
template <int kThresholds>
CW_AVX2_INLINE __m256i Stairs32(__m256i v, const BYTE* plan, size_t stride)
{
    __m256i out = Load(plan);
    for (int j = 1; j <= kThresholds; ++j)
        out = _mm256_add_epi8(out, _mm256_cmpeq_epi8(_mm256_min_epu8(v, Load(plan + j * stride)), v));
    return out;
}

template <int kThresholds>
CW_AVX2 void StairsOf(BYTE* values, const BYTE* plan, int count, size_t stride)
{
    int k = 0;
    for (; k + 32 <= count; k += 32) Store(values + k, Stairs32<kThresholds>(Load(values + k), plan + k, stride));
    if (k < count) {
        // The planes are padded; the values go through a copy.
        alignas(32) BYTE rest[32] = {};
        const size_t n = static_cast<size_t>(count - k);
        std::memcpy(rest, values + k, n);
        Store(rest, Stairs32<kThresholds>(Load(rest), plan + k, stride));
        std::memcpy(values + k, rest, n);
    }
}

CW_AVX2 void StairsAvx2(BYTE* values, const BYTE* plan, int count, size_t stride, int thresholds)
{
    switch (thresholds) {
    case 0:
        return StairsOf<0>(values, plan, count, stride);
    case 1:
        return StairsOf<1>(values, plan, count, stride);
    case 2:
        return StairsOf<2>(values, plan, count, stride);
    case 3:
        return StairsOf<3>(values, plan, count, stride);
    default:
        return StairsOf<4>(values, plan, count, stride);
    }
}

// Packed values stay as v * 256 + 1 from the first step of their chain to
// the last (see Blend32); a step's alphas and shares are unpacked into that
// form on the way.
CW_AVX2 void ChainsAvx2(BYTE* values, const BYTE* alphas, const BYTE* shares, int count, size_t stride, int steps)
{
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i high = _mm256_set1_epi16(static_cast<short>(0xFF00));
    for (int k = 0; k < count; k += 32) {
        const __m256i v = Load(values + k);
        __m256i lo = _mm256_unpacklo_epi8(ones, v), hi = _mm256_unpackhi_epi8(ones, v);
        for (int step = 0; step < steps; ++step) {
            const __m256i a = Load(alphas + step * stride + k), share = Load(shares + step * stride + k);
            lo = _mm256_add_epi16(_mm256_and_si256(_mm256_mulhi_epu16(lo, _mm256_unpacklo_epi8(a, a)), high),
                                  _mm256_unpacklo_epi8(ones, share));
            hi = _mm256_add_epi16(_mm256_and_si256(_mm256_mulhi_epu16(hi, _mm256_unpackhi_epi8(a, a)), high),
                                  _mm256_unpackhi_epi8(ones, share));
        }
        Store(values + k, _mm256_packus_epi16(_mm256_srli_epi16(lo, 8), _mm256_srli_epi16(hi, 8)));
    }
}

const KernelSet kPortable = {AlphaFromBgrPortable, ItemSharesPortable, Rgb24RowPortable,  Yuy2RowPortable,
                             I420RowsPortable,     I420LayersPortable, StairsPortable,     ChainsPortable,
                             "portable"};
const KernelSet kAvx2 = {AlphaFromBgrAvx2, ItemSharesAvx2,   Rgb24RowAvx2,   Yuy2RowAvx2, I420RowsAvx2,
                         I420LayersAvx2,   StairsAvx2,     ChainsAvx2,     "avx2"};

std::atomic<const KernelSet*> g_kernels{__builtin_cpu_supports("avx2") ? &kAvx2 : &kPortable};

const KernelSet& Kernels() { return *g_kernels.load(std::memory_order_relaxed); }

}  // namespace

// Converters ---------------------------------------------------------------

void RGB24ToYUY2(BYTE** ppYUVData, DWORD width, DWORD height, const BYTE* pRGBData, DWORD srcWidth,
                 DWORD srcHeight, BYTE** ppYUVKeyTable, const BYTE* pKeyTable)
{
    if (ppYUVData == nullptr || ppYUVKeyTable == nullptr || pRGBData == nullptr || pKeyTable == nullptr || width == 0 ||
        height == 0 || srcWidth == 0 || srcHeight == 0)
        return;
    if (*ppYUVData == nullptr) *ppYUVData = static_cast<BYTE*>(std::malloc(static_cast<size_t>(width) * height * 2));
    if (*ppYUVKeyTable == nullptr) *ppYUVKeyTable = static_cast<BYTE*>(std::malloc(effect::KeyTableSize(pKeyTable[0])));
    if (*ppYUVData == nullptr || *ppYUVKeyTable == nullptr) return;

    DWORD stride = effect::RgbStride(srcWidth);
    for (DWORD i = 0; i < height; ++i) {
        const BYTE* src = pRGBData + static_cast<size_t>(srcHeight - 1 - i) * stride;
        BYTE* out = *ppYUVData + static_cast<size_t>(i) * width * 2;
        for (DWORD j = 0; j + 1 < width; j += 2) {
            const BYTE* p0 = src + 3 * j;
            const BYTE* p1 = p0 + 3;
            int b0 = p0[0], g0 = p0[1], r0 = p0[2];
            int b1 = p1[0], g1 = p1[1], r1 = p1[2];
            out[2 * j] = LumaOf(r0, g0, b0);
            out[2 * j + 1] = BlueDiff(r0 + r1, g0 + g1, b0 + b1, 9);
            out[2 * j + 2] = LumaOf(r1, g1, b1);
            out[2 * j + 3] = RedDiff(r0 + r1, g0 + g1, b0 + b1, 9);
        }
    }
    ConvertKeyTable(*ppYUVKeyTable, pKeyTable);
}

void RGB24ToI420(BYTE** ppYUVData, DWORD width, DWORD height, const BYTE* pRGBData, DWORD srcWidth,
                 DWORD srcHeight, BYTE** ppYUVKeyTable, const BYTE* pKeyTable)
{
    if (ppYUVData == nullptr || ppYUVKeyTable == nullptr || pRGBData == nullptr || pKeyTable == nullptr || width == 0 ||
        height == 0 || srcWidth == 0 || srcHeight == 0)
        return;
    size_t lumaSize = static_cast<size_t>(width) * height;
    if (*ppYUVData == nullptr) *ppYUVData = static_cast<BYTE*>(std::malloc(lumaSize * 3 / 2));
    if (*ppYUVKeyTable == nullptr) *ppYUVKeyTable = static_cast<BYTE*>(std::malloc(effect::KeyTableSize(pKeyTable[0])));
    if (*ppYUVData == nullptr || *ppYUVKeyTable == nullptr) return;

    BYTE* yPlane = *ppYUVData;
    BYTE* uPlane = yPlane + lumaSize;
    BYTE* vPlane = uPlane + static_cast<size_t>(width / 2) * (height / 2);
    DWORD stride = effect::RgbStride(srcWidth);
    // Whole 2x2 blocks only (the filter rounds the size down to even).
    for (DWORD i = 0; i + 1 < height; i += 2) {
        const BYTE* top = pRGBData + static_cast<size_t>(srcHeight - 1 - i) * stride;
        const BYTE* bottom = pRGBData + static_cast<size_t>(srcHeight - 2 - i) * stride;
        for (DWORD j = 0; j + 1 < width; j += 2) {
            const BYTE* p[4] = {top + 3 * j, top + 3 * j + 3, bottom + 3 * j, bottom + 3 * j + 3};
            int rSum = 0, gSum = 0, bSum = 0;
            for (int q = 0; q < 4; ++q) {
                int b = p[q][0], g = p[q][1], r = p[q][2];
                DWORD row = i + static_cast<DWORD>(q / 2), col = j + static_cast<DWORD>(q % 2);
                yPlane[static_cast<size_t>(row) * width + col] = LumaOf(r, g, b);
                rSum += r;
                gSum += g;
                bSum += b;
            }
            size_t c = static_cast<size_t>(i / 2) * (width / 2) + j / 2;
            uPlane[c] = BlueDiff(rSum, gSum, bSum, 10);
            vPlane[c] = RedDiff(rSum, gSum, bSum, 10);
        }
    }
    ConvertKeyTable(*ppYUVKeyTable, pKeyTable);
}

// Reference processes ------------------------------------------------------

namespace effect {

void RGB24EffectProcessReference(const BYTE* pRGBData, DWORD x, DWORD y, DWORD width, DWORD height, BYTE* pFrame,
                                 DWORD frameWidth, DWORD frameHeight, const BYTE* pKeyTable, bool topDown)
{
    Keys k = SplitKeys(pKeyTable);
    DWORD itemStride = RgbStride(width), frameStride = RgbStride(frameWidth);
    for (DWORD i = 0; i < height; ++i) {
        const BYTE* src = pRGBData + static_cast<size_t>(height - 1 - i) * itemStride;
        DWORD row = topDown ? y + i : frameHeight - y - 1 - i;
        BYTE* dst = pFrame + static_cast<size_t>(row) * frameStride + static_cast<size_t>(x) * 3;
        for (DWORD j = 0; j < width; ++j) {
            BYTE a = AlphaOfBgr(k, src[3 * j], src[3 * j + 1], src[3 * j + 2]);
            if (a == 255) continue;
            for (int c = 0; c < 3; ++c)
                dst[3 * j + c] = a == 0 ? src[3 * j + c] : WrittenBlend(dst[3 * j + c], src[3 * j + c], a);
        }
    }
}

void YUY2EffectProcessReference(const BYTE* pYUVData, DWORD x, DWORD y, DWORD width, DWORD height, BYTE* pFrame,
                                DWORD frameWidth, DWORD /*frameHeight*/, const BYTE* pYUVKeyTable)
{
    Keys k = SplitKeys(pYUVKeyTable);
    for (DWORD i = 0; i < height; ++i) {
        for (DWORD j = 0; j < width; ++j) {
            const BYTE* itemPixel = pYUVData + (static_cast<size_t>(i) * width + j) * 2;
            const BYTE* itemPair = pYUVData + (static_cast<size_t>(i) * width + (j & ~1u)) * 2;
            BYTE* framePixel = pFrame + ((static_cast<size_t>(y) + i) * frameWidth + x + j) * 2;
            BYTE* framePair = pFrame + ((static_cast<size_t>(y) + i) * frameWidth + x + (j & ~1u)) * 2;
            BYTE a = AlphaOfY(k, itemPixel[0]);
            if (a == 255) continue;
            if (a == 0) {
                framePixel[0] = itemPixel[0];
                framePair[1] = itemPair[1];
                framePair[3] = itemPair[3];
            } else {
                framePixel[0] = WrittenBlend(framePixel[0], itemPixel[0], a);
                framePair[1] = WrittenBlend(framePair[1], itemPair[1], a);
                framePair[3] = WrittenBlend(framePair[3], itemPair[3], a);
            }
        }
    }
}

void I420EffectProcessReference(const BYTE* pYUVData, DWORD x, DWORD y, DWORD width, DWORD height, BYTE* pFrame,
                                DWORD frameWidth, DWORD frameHeight, const BYTE* pYUVKeyTable)
{
    Keys k = SplitKeys(pYUVKeyTable);
    size_t frameLuma = static_cast<size_t>(frameWidth) * frameHeight;
    BYTE* frameU = pFrame + frameLuma;
    BYTE* frameV = pFrame + frameLuma * 5 / 4;
    const BYTE* itemU = pYUVData + static_cast<size_t>(width) * height;
    const BYTE* itemV = itemU + static_cast<size_t>(width / 2) * (height / 2);
    for (DWORD i = 0; i < height; ++i) {
        for (DWORD j = 0; j < width; ++j) {
            BYTE itemY = pYUVData[static_cast<size_t>(i) * width + j];
            BYTE a = AlphaOfY(k, itemY);
            if (a == 255) continue;
            BYTE& frameY = pFrame[(static_cast<size_t>(y) + i) * frameWidth + x + j];
            size_t ci = static_cast<size_t>(i / 2) * (width / 2) + j / 2;
            size_t cf = static_cast<size_t>((y + i) / 2) * (frameWidth / 2) + (x + j) / 2;
            if (a == 0) {
                frameY = itemY;
                frameU[cf] = itemU[ci];
                frameV[cf] = itemV[ci];
            } else {
                frameY = WrittenBlend(frameY, itemY, a);
                frameU[cf] = WrittenBlend(frameU[cf], itemU[ci], a);
                frameV[cf] = WrittenBlend(frameV[cf], itemV[ci], a);
            }
        }
    }
}

const char* KernelName() { return Kernels().name; }

void UsePortableKernels(bool portable)
{
    g_kernels.store(portable || !__builtin_cpu_supports("avx2") ? &kPortable : &kAvx2, std::memory_order_relaxed);
}

}  // namespace effect

// Blend plans --------------------------------------------------------------

namespace effect {

void BlendPlan::Clear()
{
    static std::atomic<std::uint64_t> generations{0};
    generation_ = generations.fetch_add(1, std::memory_order_relaxed) + 1;
    format_ = Format::None;
    width_ = height_ = 0;
    data_.clear();
    terms_.clear();
    rowBytes_ = 0;
    codes_ = YCodes{};
    classes_ = false;
    rowDrawn_.clear();
}

bool BlendPlan::MakeRgb24(const BYTE* pRGBData, DWORD width, DWORD height, const BYTE* pKeyTable)
{
    Clear();
    if (pRGBData == nullptr || pKeyTable == nullptr || width == 0 || height == 0) return false;
    const KernelSet& kernels = Kernels();
    Keys k = SplitKeys(pKeyTable);
    // The key table's alphas; up to 16 make classes of 4 bits a pixel.
    BYTE classOf[256] = {};
    int classes = 0;
    bool seen[256] = {};
    auto addClass = [&](BYTE a) {
        if (seen[a]) return;
        seen[a] = true;
        if (classes < 16) classAlpha_[classes] = a;
        classOf[a] = static_cast<BYTE>(classes++);
    };
    addClass(k.defaultAlpha);
    for (int e = 0; e < k.n; ++e) addClass(k.alpha[e]);
    classes_ = classes <= 16;
    const size_t chunks = (width + kChunk - 1) / kChunk;
    const size_t alphaBytes = chunks * (classes_ ? kChunk / 2 : kChunk), shareBytes = chunks * kChunk * 3;
    std::vector<BYTE> alpha, byteAlpha;  // a row's alphas; each byte's alpha
    try {
        data_.assign(height * alphaBytes, 0);
        terms_.assign(height * shareBytes, 0);
        rowDrawn_.assign(height, 0);
        alpha.assign(chunks * kChunk, 255);
        byteAlpha.resize(static_cast<size_t>(width) * 3);
    } catch (const std::bad_alloc&) {
        Clear();
        return false;
    }
    rowBytes_ = alphaBytes;
    const DWORD stride = RgbStride(width);
    for (DWORD i = 0; i < height; ++i) {
        const BYTE* src = pRGBData + static_cast<size_t>(height - 1 - i) * stride;  // the picture's top first
        BYTE* alphaRow = data_.data() + i * alphaBytes;
        BYTE* shares = terms_.data() + i * shareBytes;
        rowDrawn_[i] = kernels.alphaFromBgr(src, static_cast<int>(width), k, alpha.data());
        for (DWORD j = 0; j < width; ++j) std::memset(&byteAlpha[3 * j], alpha[j], 3);
        kernels.itemShares(shares, src, byteAlpha.data(), static_cast<int>(width * 3));
        if (!classes_) {
            std::memcpy(alphaRow, alpha.data(), alphaBytes);
            continue;
        }
        for (size_t q = 0; q < chunks; ++q)
            for (int p = 0; p < kChunk / 2; ++p)
                alphaRow[q * (kChunk / 2) + p] = static_cast<BYTE>(classOf[alpha[q * kChunk + p]] |
                                                                   classOf[alpha[q * kChunk + p + kChunk / 2]] << 4);
    }
    format_ = Format::Rgb24;
    width_ = width;
    height_ = height;
    return true;
}

bool BlendPlan::MakeYuy2(const BYTE* pYUVData, DWORD width, DWORD height, const BYTE* pYUVKeyTable)
{
    Clear();
    if (pYUVData == nullptr || pYUVKeyTable == nullptr || width == 0 || height == 0 || width % 2 != 0) return false;
    const KernelSet& kernels = Kernels();
    const YTables tables = TablesOf(SplitKeys(pYUVKeyTable));
    const size_t frameRow = static_cast<size_t>(width) * 2;
    // The alpha each byte Y0 U Y1 V is shared with for the weights row (the
    // first pixel's for U and V) and the terms row (the second pixel's).
    std::vector<BYTE> firstAlpha, lastAlpha;
    try {
        data_.resize(frameRow * height);
        terms_.resize(frameRow * height);
        rowDrawn_.assign(height, 0);
        firstAlpha.resize(frameRow);
        lastAlpha.resize(frameRow);
    } catch (const std::bad_alloc&) {
        Clear();
        return false;
    }
    rowBytes_ = frameRow;
    for (DWORD i = 0; i < height; ++i) {
        const BYTE* src = pYUVData + i * frameRow;
        BYTE* w = data_.data() + i * rowBytes_;
        BYTE* t = terms_.data() + i * rowBytes_;
        BYTE all = 255;
        for (DWORD j = 0; j < width; j += 2) {
            // Byte by byte Y0 U Y1 V: {a0, a0, a1, a0} and {a0, a1, a1, a1}.
            const std::uint32_t a0 = tables.alpha[src[2 * j]], a1 = tables.alpha[src[2 * j + 2]];
            const std::uint32_t f = a0 | a0 << 8 | a1 << 16 | a0 << 24, l = a0 | a1 << 8 | a1 << 16 | a1 << 24;
            std::memcpy(&firstAlpha[2 * j], &f, 4);
            std::memcpy(&lastAlpha[2 * j], &l, 4);
            all &= static_cast<BYTE>(a0 & a1);
        }
        rowDrawn_[i] = all != 255;
        kernels.itemShares(w, src, firstAlpha.data(), static_cast<int>(frameRow));
        kernels.itemShares(t, src, lastAlpha.data(), static_cast<int>(frameRow));
        // The weights row's Y bytes give way to the pixels' alphas.
        for (DWORD j = 0; j < width; ++j) w[2 * j] = firstAlpha[2 * j];
    }
    format_ = Format::Yuy2;
    width_ = width;
    height_ = height;
    return true;
}

bool BlendPlan::MakeI420(const BYTE* pYUVData, DWORD width, DWORD height, const BYTE* pYUVKeyTable)
{
    Clear();
    if (pYUVData == nullptr || pYUVKeyTable == nullptr || width == 0 || height == 0 || width % 2 != 0 ||
        height % 2 != 0)
        return false;
    const Keys k = SplitKeys(pYUVKeyTable);
    const YTables tables = TablesOf(k);
    const size_t luma = static_cast<size_t>(width) * height;
    bool present[256] = {};
    for (size_t p = 0; p < luma; ++p) present[pYUVData[p]] = true;
    BYTE codeOf[256];
    YCodes codes;
    const bool coded = ChooseCodes(tables, present, k.defaultAlpha, &codes, codeOf);
    const size_t chunks = (width + kChunk - 1) / kChunk;
    const size_t chunkBytes = coded ? kI420CodedChunkBytes : kI420ChunkBytes;
    try {
        data_.assign(height / 2 * chunks * chunkBytes, 0);
        rowDrawn_.assign(height / 2, 0);
    } catch (const std::bad_alloc&) {
        Clear();
        return false;
    }
    codes_ = coded ? codes : YCodes{};
    rowBytes_ = chunks * chunkBytes;
    const BYTE* itemU = pYUVData + luma;
    const BYTE* itemV = itemU + luma / 4;
    for (DWORD i = 0; i < height; i += 2) {
        BYTE* out = data_.data() + i / 2 * rowBytes_;
        BYTE all = 255;
        for (size_t q = 0; q < chunks; ++q, out += chunkBytes) {
            const DWORD first = static_cast<DWORD>(q * kChunk), n = std::min<DWORD>(kChunk, width - first);
            for (int r = 0; r < 2; ++r) {
                const BYTE* y = pYUVData + static_cast<size_t>(i + r) * width + first;
                for (DWORD c = 0; c < n; ++c) {
                    all &= tables.alpha[y[c]];
                    if (coded) {
                        out[r * kChunk + c] = codeOf[y[c]];
                    } else {
                        out[r * kChunk + c] = tables.alpha[y[c]];
                        out[(2 + r) * kChunk + c] = tables.share[y[c]];
                    }
                }
                if (!coded) std::memset(out + r * kChunk + n, 255, kChunk - n);
            }
            BYTE* chroma = out + (coded ? 2 : 4) * kChunk;
            const size_t at = static_cast<size_t>(i / 2) * (width / 2) + first / 2;
            for (DWORD b = 0; b < n / 2; ++b) {
                chroma[ChromaAt(static_cast<int>(b))] = itemU[at + b];
                chroma[ChromaAt(static_cast<int>(b)) + 8] = itemV[at + b];
            }
        }
        rowDrawn_[i / 2] = all != 255;
    }
    format_ = Format::I420;
    width_ = width;
    height_ = height;
    return true;
}

void BlendPlan::Apply(DWORD x, DWORD y, BYTE* pFrame, DWORD frameWidth, DWORD frameHeight, bool topDown) const
{
    const KernelSet& kernels = Kernels();
    const int width = static_cast<int>(width_);
    switch (format_) {
    case Format::Rgb24: {
        const size_t frameStride = RgbStride(frameWidth);
        const size_t shareBytes = (width_ + kChunk - 1) / kChunk * kChunk * 3;
        for (DWORD i = 0; i < height_; ++i) {
            if (!rowDrawn_[i]) continue;
            const DWORD row = topDown ? y + i : frameHeight - y - 1 - i;
            kernels.rgb24Row(pFrame + row * frameStride + static_cast<size_t>(x) * 3, data_.data() + i * rowBytes_,
                             terms_.data() + i * shareBytes, width,
                             classes_ ? classAlpha_ : nullptr);
        }
        break;
    }
    case Format::Yuy2:
        for (DWORD i = 0; i < height_; ++i) {
            if (!rowDrawn_[i]) continue;
            kernels.yuy2Row(pFrame + ((static_cast<size_t>(y) + i) * frameWidth + x) * 2, data_.data() + i * rowBytes_,
                            terms_.data() + i * rowBytes_, width);
        }
        break;
    case Format::I420: {
        const size_t frameLuma = static_cast<size_t>(frameWidth) * frameHeight;
        BYTE* frameU = pFrame + frameLuma;
        BYTE* frameV = pFrame + frameLuma * 5 / 4;
        for (DWORD i = 0; i < height_; i += 2) {
            if (!rowDrawn_[i / 2]) continue;
            BYTE* frameRow = pFrame + (static_cast<size_t>(y) + i) * frameWidth + x;
            const size_t cf = static_cast<size_t>((y + i) / 2) * (frameWidth / 2) + x / 2;
            kernels.i420Rows(frameRow, frameRow + frameWidth, frameU + cf, frameV + cf,
                             data_.data() + i / 2 * rowBytes_, width, codes_);
        }
        break;
    }
    case Format::None:
        break;
    }
}

std::int64_t BlendPlan::RowAt(DWORD y, DWORD r, DWORD frameHeight, bool topDown) const
{
    const std::int64_t i = topDown || format_ != Format::Rgb24 ? std::int64_t{r} - y
                                                              : std::int64_t{frameHeight} - 1 - y - r;
    return i >= 0 && i < std::int64_t{height_} ? i : -1;
}

namespace {

// Bytes one item's chunk takes in a stream, and how many chunks a row has.
size_t ChunkBytes(BlendPlan::Format format, bool classes, bool coded)
{
    switch (format) {
    case BlendPlan::Format::Rgb24:
        return (classes ? kChunk / 2 : kChunk) + 3 * kChunk;
    case BlendPlan::Format::Yuy2:
        return 64;
    case BlendPlan::Format::I420:
        return coded ? kI420CodedChunkBytes : kI420ChunkBytes;
    case BlendPlan::Format::None:
        break;
    }
    return 0;
}

size_t ChunksOf(BlendPlan::Format format, DWORD width)
{
    const DWORD pixels = format == BlendPlan::Format::Yuy2 ? 16 : kChunk;
    return (width + pixels - 1) / pixels;
}

}  // namespace

// Whether the chroma that chunk q of a pass's row pair r ends with after the
// row's items is the items' alone, and if so that chroma (out: the 16 blocks'
// U, then their V). It is when each block of the chunk is copied (alpha 0)
// by some item's pixel: what the frame had is gone, and what the items after
// it do depends on them only. Decided once, so that a frame need not blend
// that chroma at all.
bool Overlay::FixedChroma(const PlacedPlan* group, const Row& row, DWORD r, DWORD frameHeight, size_t q,
                          DWORD width, BYTE* out)
{
    const BYTE* chunks[kMaxLayers];
    for (int l = 0; l < row.n; ++l) {
        const BlendPlan& plan = *group[row.items[l]].plan;
        const size_t at = static_cast<size_t>(plan.RowAt(group[row.items[l]].y, r, frameHeight, false));
        chunks[l] = plan.data_.data() + at / 2 * plan.rowBytes_ +
                    q * (plan.coded() ? kI420CodedChunkBytes : kI420ChunkBytes);
    }
    const int blocks = static_cast<int>(std::min<size_t>(kChunk, width - q * kChunk) / 2);
    for (int b = 0; b < blocks; ++b) {
        // The block's steps in the order they are drawn: each item's four
        // pixels (top left, top right, bottom left, bottom right).
        BYTE alpha[4 * kMaxLayers];
        int last = -1;
        for (int l = 0; l < row.n; ++l) {
            const BlendPlan& plan = *group[row.items[l]].plan;
            for (int p = 0; p < 4; ++p) {
                const BYTE y = chunks[l][(p / 2) * kChunk + 2 * b + p % 2];
                BYTE a = y, share = 0;
                if (plan.coded()) DecodeY(plan.codes_, y, &a, &share);
                alpha[4 * l + p] = a;
                if (a == 0) last = 4 * l + p;
            }
        }
        if (last < 0) return false;
        auto chroma = [&](int step, int v) {
            const BYTE* c = chunks[step / 4] + (group[row.items[step / 4]].plan->coded() ? 2 : 4) * kChunk;
            return c[ChromaAt(b) + 8 * v];
        };
        BYTE u = chroma(last, 0), v = chroma(last, 1);
        for (int step = last + 1; step < 4 * row.n; ++step) {
            u = BlendValue(u, chroma(step, 0), alpha[step]);
            v = BlendValue(v, chroma(step, 1), alpha[step]);
        }
        out[b] = u;
        out[16 + b] = v;
    }
    return true;
}

namespace {

// An RGB24 plan's alpha of pixel j of its row.
BYTE AlphaAt(const BYTE* alphaRow, DWORD j, const BYTE* classAlpha)
{
    const size_t q = j / kChunk, p = j % kChunk;
    if (classAlpha == nullptr) return alphaRow[q * kChunk + p];
    const BYTE classes = alphaRow[q * (kChunk / 2) + p % (kChunk / 2)];
    return classAlpha[p < kChunk / 2 ? classes & 0x0F : classes >> 4];
}

size_t Round32(size_t n) { return (n + 31) & ~size_t{31}; }

// One blend of a value: its frame share at `alpha`, plus `share`.
struct Step {
    BYTE alpha;
    BYTE share;
};

// The most thresholds a staircase row keeps per value.
constexpr int kMaxThresholds = 4;

// A row's frame bytes as staircase rows take them, in order: RGB24 and YUY2
// the item's run of the row; I420 the run of each of the two Y rows, then
// the U and the V under them.
struct Spans {
    int count = 0;
    size_t offset[4] = {};  // from the frame's start
    size_t bytes[4] = {};
};

Spans RowSpans(BlendPlan::Format format, DWORD r, DWORD x, DWORD width, DWORD frameWidth, DWORD frameHeight)
{
    Spans s;
    const size_t luma = static_cast<size_t>(frameWidth) * frameHeight;
    auto add = [&](size_t offset, size_t bytes) {
        s.offset[s.count] = offset;
        s.bytes[s.count++] = bytes;
    };
    switch (format) {
    case BlendPlan::Format::Rgb24:
        add(static_cast<size_t>(r) * RgbStride(frameWidth) + 3 * static_cast<size_t>(x), 3 * static_cast<size_t>(width));
        break;
    case BlendPlan::Format::Yuy2:
        add((static_cast<size_t>(r) * frameWidth + x) * 2, 2 * static_cast<size_t>(width));
        break;
    case BlendPlan::Format::I420: {
        add(static_cast<size_t>(r) * frameWidth + x, width);
        add((static_cast<size_t>(r) + 1) * frameWidth + x, width);
        const size_t cf = static_cast<size_t>(r / 2) * (frameWidth / 2) + x / 2;
        add(luma + cf, width / 2);
        add(luma * 5 / 4 + cf, width / 2);
        break;
    }
    case BlendPlan::Format::None:
        break;
    }
    return s;
}

}  // namespace

// Every value of a row that several items of a pass draw on goes through a
// chain of blends, one per item (YUY2 chroma two, I420 chroma four), each
// FrameShare(v, a) + share: a function of the frame's value alone that never
// falls and climbs by at most one at a time. It starts at lo (the frame's 0
// gives it) and reaches lo + m (the frame's 255); the frame's value v gives
// lo plus the number of its thresholds t1 < ... < tm that v reaches. Each
// blend at an alpha below 255 shrinks what the frame can still move, so
// under a stack of items most values have a handful of thresholds at most:
// those are worked out once, and a frame takes a compare and an add per
// threshold instead of the blends. The values with more (and those no item
// draws) are blended by their chains, packed together. Rows with too many of
// those stay with the items' plans (false, nothing written).
bool Overlay::StairRow(const PlacedPlan* group, Row& row, DWORD frameWidth, DWORD frameHeight, bool topDown,
                       DWORD width, std::vector<BYTE>& stream)
{
    using Format = BlendPlan::Format;
    const KernelSet& kernels = Kernels();
    const Format format = group[0].plan->format();
    const Spans spans = RowSpans(format, row.frameRow, group[0].x, width, frameWidth, frameHeight);
    // The values of the spans side by side, each span padded to whole
    // vectors, and their chains as planes: step s of every value (an item's
    // blend, or one of its two (YUY2 chroma) or four (I420 chroma)), alpha
    // 255 and share 0 where a value has no such step.
    size_t first[4] = {}, plane = 0;
    for (int k = 0; k < spans.count; ++k) {
        first[k] = plane;
        plane += Round32(spans.bytes[k]);
    }
    const int n = row.n;
    const int per = format == Format::Rgb24 ? 1 : format == Format::Yuy2 ? 2 : 4;
    // Steps each span's values go through: I420 Y values one an item.
    int spanSteps[4];
    for (int k = 0; k < spans.count; ++k) spanSteps[k] = format == Format::I420 && k < 2 ? n : n * per;
    const size_t steps = static_cast<size_t>(n) * per;
    std::vector<BYTE> alpha(steps * plane, 255), share(steps * plane, 0);
    std::vector<Step> pixels;  // I420: an item's two rows
    auto put = [&](size_t s, size_t v, BYTE a, BYTE sh) {
        alpha[s * plane + v] = a;
        share[s * plane + v] = sh;
    };
    for (int l = 0; l < n; ++l) {
        const BlendPlan& plan = *group[row.items[l]].plan;
        const size_t at =
            static_cast<size_t>(plan.RowAt(group[row.items[l]].y, row.frameRow, frameHeight, topDown));
        switch (format) {
        case Format::Rgb24: {
            const size_t chunks = (width + kChunk - 1) / kChunk;
            const BYTE* alphaRow = plan.data_.data() + at * plan.rowBytes_;
            const BYTE* shares = plan.terms_.data() + at * chunks * 3 * kChunk;
            const BYTE* classAlpha = plan.classes_ ? plan.classAlpha_ : nullptr;
            BYTE* a = alpha.data() + static_cast<size_t>(l) * plane;
            for (DWORD j = 0; j < width; ++j) std::memset(a + 3 * j, AlphaAt(alphaRow, j, classAlpha), 3);
            std::memcpy(share.data() + static_cast<size_t>(l) * plane, shares, 3 * static_cast<size_t>(width));
            break;
        }
        case Format::Yuy2: {
            // {a0, U share at a0, a1, V share at a0} and {Y0 share, U share
            // at a1, Y1 share, V share at a1}: the pair's chroma blends at
            // a0, then at a1.
            const BYTE* w = plan.data_.data() + at * plan.rowBytes_;
            const BYTE* t = plan.terms_.data() + at * plan.rowBytes_;
            const size_t s = 2 * static_cast<size_t>(l);
            for (size_t v = 0; v < 2 * static_cast<size_t>(width); v += 4) {
                put(s, v, w[v], t[v]);
                put(s, v + 1, w[v], w[v + 1]);
                put(s + 1, v + 1, w[v + 2], t[v + 1]);
                put(s, v + 2, w[v + 2], t[v + 2]);
                put(s, v + 3, w[v], w[v + 3]);
                put(s + 1, v + 3, w[v + 2], t[v + 3]);
            }
            break;
        }
        case Format::I420: {
            const size_t chunkBytes = plan.coded() ? kI420CodedChunkBytes : kI420ChunkBytes;
            const BYTE* pair = plan.data_.data() + at / 2 * plan.rowBytes_;
            // Each pixel's alpha and share, decoded once.
            pixels.resize(2 * static_cast<size_t>(width));
            for (int r = 0; r < 2; ++r)
                for (DWORD c = 0; c < width; ++c) {
                    const BYTE* chunk = pair + c / kChunk * chunkBytes;
                    const BYTE code = chunk[r * kChunk + c % kChunk];
                    Step& s = pixels[r * static_cast<size_t>(width) + c];
                    s = {code, 0};
                    if (plan.coded())
                        DecodeY(plan.codes_, code, &s.alpha, &s.share);
                    else
                        s.share = chunk[(2 + r) * kChunk + c % kChunk];
                    put(static_cast<size_t>(l), first[r] + c, s.alpha, s.share);
                }
            // A block's chroma: its four pixels in the order they are
            // drawn, top left, top right, bottom left, bottom right.
            for (DWORD b = 0; b < width / 2; ++b) {
                const BYTE* chroma = pair + b / 16 * chunkBytes + (plan.coded() ? 2 : 4) * kChunk;
                const Step own[4] = {pixels[2 * b], pixels[2 * b + 1], pixels[width + 2 * b], pixels[width + 2 * b + 1]};
                for (int c = 0; c < 2; ++c) {
                    const BYTE item = chroma[ChromaAt(static_cast<int>(b % 16)) + 8 * c];
                    for (int p = 0; p < 4; ++p)
                        put(4 * static_cast<size_t>(l) + p, first[2 + c] + b, own[p].alpha,
                            ItemShare(item, own[p].alpha));
                }
            }
            break;
        }
        case Format::None:
            return false;
        }
    }

    // Where each value's chain starts (the frame's 0) and how far it climbs
    // (to the frame's 255), both through the blends' own kernel; values no
    // item draws (every alpha 255) are open.
    std::vector<BYTE> low(plane, 0), high(plane, 255);
    for (int k = 0; k < spans.count; ++k)
        for (BYTE* values : {low.data(), high.data()})
            kernels.chains(values + first[k], alpha.data() + first[k], share.data() + first[k],
                           static_cast<int>(Round32(spans.bytes[k])), plane, spanSteps[k]);
    std::vector<BYTE> drawn(plane, 0);
    for (size_t s = 0; s < steps; ++s) {
        const BYTE* a = alpha.data() + s * plane;
        for (size_t v = 0; v < plane; ++v) drawn[v] += a[v] != 255;
    }
    size_t histogram[kMaxThresholds + 2] = {};  // reach 0 to kMaxThresholds, more or none drawn
    for (int k = 0; k < spans.count; ++k)
        for (size_t v = first[k]; v < first[k] + spans.bytes[k]; ++v)
            ++histogram[drawn[v] == 0 ? kMaxThresholds + 1
                                      : std::min<int>(static_cast<BYTE>(high[v] - low[v]), kMaxThresholds + 1)];
    // As few thresholds as leave at most one value in 16 open, up to four;
    // not worth it with more than one in four open.
    size_t values = 0;
    for (int k = 0; k < spans.count; ++k) values += spans.bytes[k];
    int thresholds = 0;
    size_t open = values;
    for (int t = 0; t <= kMaxThresholds; ++t) {
        open = 0;
        for (int h = t + 1; h <= kMaxThresholds + 1; ++h) open += histogram[h];
        thresholds = t;
        if (16 * open <= values) break;
    }
    if (4 * open > values) return false;
    auto isOpen = [&](size_t v) { return drawn[v] == 0 || static_cast<BYTE>(high[v] - low[v]) > thresholds; };

    const size_t openPadded = Round32(open);
    int longest = 0;
    for (int k = 0; k < spans.count; ++k)
        for (size_t v = first[k]; v < first[k] + spans.bytes[k]; ++v)
            if (isOpen(v)) longest = std::max<int>(longest, drawn[v]);
    row.stairs = thresholds;
    row.open = static_cast<DWORD>(open);
    row.steps = longest;
    row.stream = stream.size();
    // The planes: bases, then thresholds; the open list: the values' places
    // in the frame, then their chains' alphas and shares step by step.
    const size_t planes = stream.size();
    stream.resize(planes + (thresholds + 1) * plane, 255);
    const size_t places = stream.size();
    stream.resize(places + 4 * openPadded, 0);
    const size_t alphas = stream.size();
    stream.resize(alphas + static_cast<size_t>(longest) * openPadded, 255);
    const size_t shares = stream.size();
    stream.resize(shares + static_cast<size_t>(longest) * openPadded, 0);
    size_t o = 0;
    int reachOf[4] = {};  // the most thresholds a value of each span keeps
    std::vector<BYTE> kept(plane, 0);  // each value's thresholds, none for the open ones
    for (int k = 0; k < spans.count; ++k) {
        const size_t chain = static_cast<size_t>(spanSteps[k]);
        for (size_t i = 0; i < spans.bytes[k]; ++i) {
            const size_t v = first[k] + i;
            if (isOpen(v)) {
                const auto place = static_cast<std::uint32_t>(spans.offset[k] + i);
                std::memcpy(stream.data() + places + 4 * o, &place, 4);
                size_t put = 0;
                for (size_t s = 0; s < chain; ++s) {
                    if (alpha[s * plane + v] == 255) continue;  // leaves the value as it is
                    stream[alphas + put * openPadded + o] = alpha[s * plane + v];
                    stream[shares + put * openPadded + o] = share[s * plane + v];
                    ++put;
                }
                ++o;
                continue;
            }
            // The bases carry the thresholds' -1 each: a value adds -1 for
            // every threshold it falls short of (unused ones: all of them).
            stream[planes + v] = static_cast<BYTE>(low[v] + thresholds);
            kept[v] = static_cast<BYTE>(high[v] - low[v]);
            reachOf[k] = std::max<int>(reachOf[k], kept[v]);
        }
    }
    // Threshold j of each value: the greatest frame value whose chain stays
    // below low + j, found bit by bit from the top, 32 values at a time
    // through the blends' own kernel (a value passes it from one above on).
    std::vector<BYTE> target(low), below(plane), probe(plane);
    for (int j = 1; j <= thresholds; ++j) {
        for (size_t v = 0; v < plane; ++v) target[v] = static_cast<BYTE>(target[v] + 1);
        std::fill(below.begin(), below.end(), 0);
        for (int bit = 128; bit > 0; bit >>= 1) {
            for (size_t v = 0; v < plane; ++v) probe[v] = static_cast<BYTE>(below[v] + bit);
            for (int k = 0; k < spans.count; ++k)
                if (reachOf[k] >= j)
                    kernels.chains(probe.data() + first[k], alpha.data() + first[k], share.data() + first[k],
                                   static_cast<int>(Round32(spans.bytes[k])), plane, spanSteps[k]);
            for (size_t v = 0; v < plane; ++v)
                below[v] = static_cast<BYTE>(below[v] + (bit & -static_cast<int>(probe[v] < target[v])));
        }
        BYTE* __restrict out = stream.data() + planes + j * plane;
        const BYTE* __restrict reach = kept.data();
        const BYTE* __restrict found = below.data();
        for (size_t v = 0; v < plane; ++v) out[v] = static_cast<BYTE>(reach[v] >= j ? found[v] : 255);
    }
    return true;
}

void Overlay::Clear()
{
    sources_.clear();
    passes_.clear();
    built_ = false;
}

bool Overlay::Matches(const PlacedPlan* items, size_t count, DWORD frameWidth, DWORD frameHeight, bool topDown) const
{
    if (!built_ || count != sources_.size() || frameWidth != frameWidth_ || frameHeight != frameHeight_ ||
        topDown != topDown_)
        return false;
    for (size_t k = 0; k < count; ++k) {
        const Source& s = sources_[k];
        if (items[k].plan != s.plan || items[k].x != s.x || items[k].y != s.y ||
            (s.plan != nullptr && s.plan->generation_ != s.generation))
            return false;
    }
    return true;
}

bool Overlay::Build(const PlacedPlan* items, size_t count, DWORD frameWidth, DWORD frameHeight, bool topDown)
{
    using Format = BlendPlan::Format;
    // Passes whose items are as they were keep what was worked out for
    // them: a stamp that changes every second does not cost a stack of
    // full-frame items beside it their work again.
    std::vector<Pass> before;
    if (built_ && frameWidth == frameWidth_ && frameHeight == frameHeight_ && topDown == topDown_)
        before = std::move(passes_);
    Clear();
    auto usable = [&](size_t k) { return items[k].plan != nullptr && items[k].plan->format() != Format::None; };
    // Whether item k can join the pass that item `lead` starts. I420 items
    // on even rows only, so that the frame's row pairs are the items'.
    auto joins = [&](size_t lead, size_t k) {
        const BlendPlan& a = *items[lead].plan;
        const BlendPlan& b = *items[k].plan;
        if (b.format() != a.format() || items[k].x != items[lead].x || b.width() != a.width()) return false;
        return a.format() != Format::I420 || (items[lead].y % 2 == 0 && items[k].y % 2 == 0);
    };
    try {
        for (size_t k = 0; k < count; ++k)
            sources_.push_back({items[k].plan, items[k].plan != nullptr ? items[k].plan->generation_ : 0, items[k].x,
                                items[k].y});
        size_t i = 0;
        while (i < count) {
            if (!usable(i)) {
                ++i;
                continue;
            }
            size_t j = i + 1;
            while (j < count && j - i < static_cast<size_t>(kMaxLayers) && usable(j) && joins(i, j)) ++j;
            Pass pass;
            pass.first = i;
            pass.count = j - i;
            for (size_t k = i; k < j; ++k) pass.sources.push_back(sources_[k]);
            auto same = [&](const Pass& old) {
                if (old.count != pass.count) return false;
                for (size_t k = 0; k < pass.count; ++k) {
                    const Source &a = old.sources[k], &b = pass.sources[k];
                    if (a.plan != b.plan || a.generation != b.generation || a.x != b.x || a.y != b.y) return false;
                }
                return true;
            };
            auto kept = std::find_if(before.begin(), before.end(), same);
            if (pass.count > 1 && kept != before.end()) {
                kept->first = i;
                passes_.push_back(std::move(*kept));
                before.erase(kept);
                i = j;
                continue;
            }
            if (pass.count > 1) {
                const BlendPlan& lead = *items[i].plan;
                // I420 weaves at most the items' plans, with a little for
                // each row.
                if (lead.format_ == Format::I420) {
                    size_t bytes = 0;
                    for (size_t k = i; k < j; ++k) bytes += items[k].plan->data_.size();
                    pass.stream.reserve(bytes + static_cast<size_t>(frameHeight) / 2 * (lead.width_ / kChunk + 1) *
                                                    kI420Prefix);
                }
                const Format format = lead.format_;
                const DWORD step = format == Format::I420 ? 2 : 1;
                const size_t chunks = ChunksOf(format, lead.width_);
                for (DWORD r = 0; r + step - 1 < frameHeight; r += step) {
                    Row row{r, 0, {}, pass.stream.size()};
                    for (size_t k = i; k < j; ++k) {
                        const BlendPlan& plan = *items[k].plan;
                        const std::int64_t at = plan.RowAt(items[k].y, r, frameHeight, topDown);
                        if (at >= 0 && plan.rowDrawn_[static_cast<size_t>(at) / step])
                            row.items[row.n++] = static_cast<BYTE>(k - i);
                    }
                    if (row.n == 0) continue;
                    if (row.n > 1 && StairRow(items + i, row, frameWidth, frameHeight, topDown, lead.width_, pass.stream)) {
                        pass.rows.push_back(row);
                        continue;
                    }
                    // Other RGB24 and YUY2 rows take their items one after
                    // another from the plans: a woven stream saves little
                    // there, and the YUY2 kernels read it slower than the
                    // plans.
                    row.plain = row.n > 1 && format != Format::I420;
                    pass.rows.push_back(row);
                    if (row.n == 1 || row.plain) continue;
                    // I420: unit by unit, its chunks' fixed chroma, then each
                    // item's bytes of the unit's chunks; chunks past the
                    // row's end are padded (and never drawn).
                    auto put = [&](const BYTE* from, size_t n, size_t size, BYTE pad) {
                        pass.stream.insert(pass.stream.end(), from, from + n);
                        pass.stream.insert(pass.stream.end(), size - n, pad);
                    };
                    for (size_t u = 0; u * kI420Unit < chunks; ++u) {
                        BYTE prefix[kI420Prefix] = {};
                        for (size_t q = u * kI420Unit; q < std::min(chunks, (u + 1) * kI420Unit); ++q)
                            prefix[q - u * kI420Unit] = FixedChroma(items + i, row, r, frameHeight, q, lead.width_,
                                                                    prefix + 32 + 32 * (q - u * kI420Unit));
                        put(prefix, kI420Prefix, kI420Prefix, 0);
                        for (int l = 0; l < row.n; ++l) {
                            const size_t k = i + row.items[l];
                            const BlendPlan& plan = *items[k].plan;
                            const size_t at = static_cast<size_t>(plan.RowAt(items[k].y, r, frameHeight, topDown));
                            const size_t bytes = ChunkBytes(format, false, plan.coded());
                            const BYTE* chunkRow = plan.data_.data() + at / 2 * plan.rowBytes_;
                            for (size_t q = u * kI420Unit; q < (u + 1) * kI420Unit; ++q)
                                put(chunkRow + q * bytes, q < chunks ? bytes : 0, bytes, 0);
                        }
                    }
                }
            }
            // The plain rows item after item, each item's plan read front
            // to back (a bottom-up RGB24 frame takes the items' rows from its
            // last row up); the rows are apart in the frame, so this is the
            // items' order on each of them.
            const bool upwards = items[i].plan->format_ == Format::Rgb24 && !topDown;
            for (size_t k = 0; k < pass.count; ++k)
                for (size_t n = 0; n < pass.rows.size(); ++n) {
                    const Row& row = pass.rows[upwards ? pass.rows.size() - 1 - n : n];
                    if (row.plain && std::find(row.items, row.items + row.n, k) != row.items + row.n)
                        pass.plain.push_back({static_cast<DWORD>(k), row.frameRow});
                }
            passes_.push_back(std::move(pass));
            i = j;
        }
        // Room for the most open values a staircase row has, so that a
        // frame takes no memory.
        size_t open = 0;
        for (const Pass& pass : passes_)
            for (const Row& row : pass.rows)
                if (row.stairs >= 0) open = std::max<size_t>(open, Round32(row.open));
        if (packed_.size() < open) packed_.resize(open);
    } catch (const std::bad_alloc&) {
        Clear();
        return false;
    }
    frameWidth_ = frameWidth;
    frameHeight_ = frameHeight;
    topDown_ = topDown;
    built_ = true;
    return true;
}

void Overlay::Apply(const PlacedPlan* items, size_t count, BYTE* pFrame, DWORD frameWidth, DWORD frameHeight,
                    bool topDown)
{
    using Format = BlendPlan::Format;
    if (!Matches(items, count, frameWidth, frameHeight, topDown) &&
        !Build(items, count, frameWidth, frameHeight, topDown)) {
        // No memory for the stream: the items one after another.
        for (size_t k = 0; k < count; ++k)
            if (items[k].plan != nullptr) items[k].plan->Apply(items[k].x, items[k].y, pFrame, frameWidth, frameHeight, topDown);
        return;
    }
    const KernelSet& kernels = Kernels();
    for (const Pass& pass : passes_) {
        const PlacedPlan* group = items + pass.first;
        if (pass.count == 1) {
            group[0].plan->Apply(group[0].x, group[0].y, pFrame, frameWidth, frameHeight, topDown);
            continue;
        }
        const BlendPlan& lead = *group[0].plan;
        const DWORD x = group[0].x;
        const int width = static_cast<int>(lead.width_);
        const size_t chunks = ChunksOf(lead.format_, lead.width_);
        const size_t frameLuma = static_cast<size_t>(frameWidth) * frameHeight;
        // Item k of the pass on frame row r (RGB24 and YUY2), from its plan.
        auto one = [&](size_t k, DWORD r) {
            const BlendPlan& plan = *group[k].plan;
            const size_t at = static_cast<size_t>(plan.RowAt(group[k].y, r, frameHeight, topDown));
            if (lead.format_ == Format::Rgb24)
                kernels.rgb24Row(pFrame + r * static_cast<size_t>(RgbStride(frameWidth)) + static_cast<size_t>(x) * 3,
                                 plan.data_.data() + at * plan.rowBytes_, plan.terms_.data() + at * chunks * 3 * kChunk,
                                 width, plan.classes_ ? plan.classAlpha_ : nullptr);
            else
                kernels.yuy2Row(pFrame + (static_cast<size_t>(r) * frameWidth + x) * 2,
                                plan.data_.data() + at * plan.rowBytes_, plan.terms_.data() + at * plan.rowBytes_, width);
        };
        for (const Row& row : pass.rows) {
            const DWORD r = row.frameRow;
            const BYTE* stream = pass.stream.data() + row.stream;
            if (row.plain) continue;
            if (row.stairs >= 0) {
                ApplyStairs(row, stream, lead.format_, x, lead.width_, pFrame, frameWidth, frameHeight);
                continue;
            }
            switch (lead.format_) {
            case Format::Rgb24:
            case Format::Yuy2:
                one(row.items[0], r);  // the one item drawing on the row
                break;
            case Format::I420: {
                BYTE* y0 = pFrame + static_cast<size_t>(r) * frameWidth + x;
                const size_t cf = static_cast<size_t>(r / 2) * (frameWidth / 2) + x / 2;
                BYTE* fu = pFrame + frameLuma + cf;
                BYTE* fv = pFrame + frameLuma * 5 / 4 + cf;
                if (row.n == 1) {
                    const BlendPlan& plan = *group[row.items[0]].plan;
                    const size_t at = static_cast<size_t>(plan.RowAt(group[row.items[0]].y, r, frameHeight, topDown));
                    kernels.i420Rows(y0, y0 + frameWidth, fu, fv, plan.data_.data() + at / 2 * plan.rowBytes_, width,
                                     plan.codes_);
                    break;
                }
                I420Layer layers[kMaxLayers];
                size_t unit = kI420Prefix;
                for (int l = 0; l < row.n; ++l) {
                    const BlendPlan& plan = *group[row.items[l]].plan;
                    layers[l] = {stream + unit, &plan.codes_};
                    unit += kI420Unit * ChunkBytes(Format::I420, false, plan.coded());
                }
                kernels.i420Layers(y0, y0 + frameWidth, fu, fv, layers, row.n, width, unit, stream);
                break;
            }
            case Format::None:
                break;
            }
        }
        // The plain rows, item after item in the order Build laid down.
        for (const auto& [k, r] : pass.plain) one(k, r);
    }
}

// A staircase row (see StairRow): the open values are taken out of the frame
// before the planes are laid over the row, blended packed, and put back.
void Overlay::ApplyStairs(const Row& row, const BYTE* stream, BlendPlan::Format format, DWORD x, DWORD width,
                          BYTE* pFrame, DWORD frameWidth, DWORD frameHeight)
{
    const KernelSet& kernels = Kernels();
    const Spans spans = RowSpans(format, row.frameRow, x, width, frameWidth, frameHeight);
    size_t plane = 0;
    for (int k = 0; k < spans.count; ++k) plane += Round32(spans.bytes[k]);
    const size_t open = row.open, openPadded = Round32(open);
    const BYTE* places = stream + (row.stairs + 1) * plane;
    const BYTE* alphas = places + 4 * openPadded;
    const BYTE* shares = alphas + static_cast<size_t>(row.steps) * openPadded;
    BYTE* packed = packed_.data();  // room made by Build
    for (size_t o = 0; o < open; ++o) {
        std::uint32_t place;
        std::memcpy(&place, places + 4 * o, 4);
        packed[o] = pFrame[place];
    }
    if (open < openPadded) std::memset(packed + open, 0, openPadded - open);
    size_t first = 0;
    for (int k = 0; k < spans.count; ++k) {
        kernels.stairs(pFrame + spans.offset[k], stream + first, static_cast<int>(spans.bytes[k]), plane, row.stairs);
        first += Round32(spans.bytes[k]);
    }
    if (row.steps > 0) kernels.chains(packed, alphas, shares, static_cast<int>(openPadded), openPadded, row.steps);
    for (size_t o = 0; o < open; ++o) {
        std::uint32_t place;
        std::memcpy(&place, places + 4 * o, 4);
        pFrame[place] = packed[o];
    }
}

}  // namespace effect

// Processes ----------------------------------------------------------------
//
// Each works out the item's plan in a buffer of the calling thread and
// applies it.

void RGB24EffectProcess(const BYTE* pRGBData, DWORD x, DWORD y, DWORD width, DWORD height, BYTE* pFrame,
                        DWORD frameWidth, DWORD frameHeight, const BYTE* pKeyTable, bool topDown)
{
    thread_local effect::BlendPlan plan;
    if (plan.MakeRgb24(pRGBData, width, height, pKeyTable)) plan.Apply(x, y, pFrame, frameWidth, frameHeight, topDown);
}

void YUY2EffectProcess(const BYTE* pYUVData, DWORD x, DWORD y, DWORD width, DWORD height, BYTE* pFrame,
                       DWORD frameWidth, DWORD frameHeight, const BYTE* pYUVKeyTable)
{
    thread_local effect::BlendPlan plan;
    if (plan.MakeYuy2(pYUVData, width, height, pYUVKeyTable)) plan.Apply(x, y, pFrame, frameWidth, frameHeight);
}

void I420EffectProcess(const BYTE* pYUVData, DWORD x, DWORD y, DWORD width, DWORD height, BYTE* pFrame,
                       DWORD frameWidth, DWORD frameHeight, const BYTE* pYUVKeyTable)
{
    thread_local effect::BlendPlan plan;
    if (plan.MakeI420(pYUVData, width, height, pYUVKeyTable)) plan.Apply(x, y, pFrame, frameWidth, frameHeight);
}

