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

// The item's chroma shares of an I420 row pair for the AVX2 kernel: per
// chunk of 32 columns (16 blocks), for each of the four pixels of a block
// in drawing order, 32 bytes: the U shares of blocks 0-7, their V shares,
// then the U and V shares of blocks 8-15 (so that unpacking one load by
// 128-bit lanes gives the 16 U shares and the 16 V shares in order). Blocks
// past the item's width share nothing (their alpha is 255).
constexpr size_t kI420SharesPerChunk = 4 * 32;

void I420ChromaShares(BYTE* out, const BYTE* a0, const BYTE* a1, const BYTE* iu, const BYTE* iv, DWORD width)
{
    const DWORD blocks = width / 2;
    const DWORD chunks = (width + 31) / 32;
    for (DWORD q = 0; q < chunks; ++q, out += kI420SharesPerChunk) {
        for (DWORD b = 0; b < 16; ++b) {
            const DWORD c = 16 * q + b;
            const size_t at = b < 8 ? b : 16 + (b - 8);
            for (int step = 0; step < 4; ++step) {
                BYTE u = 0, v = 0;
                if (c < blocks) {
                    const BYTE a = (step < 2 ? a0 : a1)[2 * c + (step & 1)];
                    u = effect::ItemShare(iu[c], a);
                    v = effect::ItemShare(iv[c], a);
                }
                out[32 * step + at] = u;
                out[32 * step + at + 8] = v;
            }
        }
    }
}

// Kernels ------------------------------------------------------------------
//
// Two kinds, each with a portable version and an AVX2 one giving the same
// bytes: those that make a blend plan (the alpha of each item pixel from the
// key table, the item's shares), and one per format that blends a plan into
// the frame (every frame). Alpha 255 keeps the frame, so rows and chunks that
// draw nothing are skipped.

struct KernelSet {
    // Alpha of each pixel from its Y (stride 1: I420 luma; 2: YUY2); gives
    // whether any pixel is drawn.
    bool (*alphaFromY)(const BYTE* y, int stride, int width, const Keys& k, BYTE* alpha);
    bool (*alphaFromBgr)(const BYTE* bgr, int width, const Keys& k, BYTE* alpha);
    // out[k] = ItemShare(values[k], alpha[k]).
    void (*itemShares)(BYTE* out, const BYTE* values, const BYTE* alpha, int count);
    // One frame row (I420: a pair of rows and their chroma row) from the
    // plan's rows; see BlendPlan for what `weights` and `terms` hold.
    void (*rgb24Row)(BYTE* frame, const BYTE* alpha, const BYTE* terms, int width);
    void (*yuy2Row)(BYTE* frame, const BYTE* weights, const BYTE* terms, int width);
    void (*i420Rows)(BYTE* y0, BYTE* y1, BYTE* fu, BYTE* fv, const BYTE* a0, const BYTE* a1, const BYTE* t0,
                     const BYTE* t1, const BYTE* iu, const BYTE* iv, const BYTE* shares, int width);
    const char* name;
};

using effect::FrameShare;
using effect::ItemShare;

// Portable kernels.

bool AlphaFromYPortable(const BYTE* y, int stride, int width, const Keys& k, BYTE* alpha)
{
    BYTE all = 255;
    for (int j = 0; j < width; ++j) {
        alpha[j] = AlphaOfY(k, y[j * stride]);
        all &= alpha[j];
    }
    return all != 255;
}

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

void Rgb24RowPortable(BYTE* frame, const BYTE* alpha, const BYTE* terms, int width)
{
    for (int j = 0; j < width; ++j) {
        BYTE a = alpha[j];
        if (a == 255) continue;
        for (int c = 0; c < 3; ++c)
            frame[3 * j + c] = static_cast<BYTE>(FrameShare(frame[3 * j + c], a) + terms[3 * j + c]);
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

void I420RowsPortable(BYTE* y0, BYTE* y1, BYTE* fu, BYTE* fv, const BYTE* a0, const BYTE* a1, const BYTE* t0,
                      const BYTE* t1, const BYTE* iu, const BYTE* iv, const BYTE* /*shares*/, int width)
{
    for (int j = 0; j < width; ++j) {
        y0[j] = static_cast<BYTE>(FrameShare(y0[j], a0[j]) + t0[j]);
        y1[j] = static_cast<BYTE>(FrameShare(y1[j], a1[j]) + t1[j]);
    }
    for (int c = 0; c < width / 2; ++c) {
        // The block's four pixels in the order they are drawn.
        const BYTE order[4] = {a0[2 * c], a0[2 * c + 1], a1[2 * c], a1[2 * c + 1]};
        BYTE u = fu[c], v = fv[c];
        for (BYTE a : order) {
            u = static_cast<BYTE>(FrameShare(u, a) + ItemShare(iu[c], a));
            v = static_cast<BYTE>(FrameShare(v, a) + ItemShare(iv[c], a));
        }
        fu[c] = u;
        fv[c] = v;
    }
}

// AVX2 kernels.
//
// The blend works in 16-bit lanes holding a value v as v * 256 + 1 (the
// value byte over a byte of 1: unpacking the bytes with a vector of ones
// makes it) and alpha a as a * 257 (the alpha byte twice); the high half of
// their product has FrameShare(v, a) in its high byte. So a blended value
// costs one multiplication, and a chain of blends (the chroma) stays in that
// form between steps: the share's high byte plus the item's share, over a 1.

#define CW_AVX2 __attribute__((target("avx2")))

CW_AVX2 inline bool KeepsFrame(__m256i a)
{
    return _mm256_movemask_epi8(_mm256_cmpeq_epi8(a, _mm256_set1_epi8(-1))) == -1;
}

// The key table as vectors.
struct KeyVectors {
    int n;
    __m256i fallback;
    __m256i colour[256];
    __m256i alpha[256];
};

CW_AVX2 void LoadKeyVectors(const Keys& k, KeyVectors* v)
{
    v->n = k.n;
    v->fallback = _mm256_set1_epi8(static_cast<char>(k.defaultAlpha));
    for (int e = 0; e < k.n; ++e) {
        v->colour[e] = _mm256_set1_epi8(static_cast<char>(k.c0[e]));
        v->alpha[e] = _mm256_set1_epi8(static_cast<char>(k.alpha[e]));
    }
}

CW_AVX2 inline __m256i AlphaOfY32(__m256i y, const KeyVectors& k, int n)
{
    __m256i a = k.fallback;
    // The first matching entry wins: later entries are applied first.
    for (int e = n - 1; e >= 0; --e) a = _mm256_blendv_epi8(a, k.alpha[e], _mm256_cmpeq_epi8(y, k.colour[e]));
    return a;
}

CW_AVX2 bool AlphaFromYAvx2(const BYTE* y, int stride, int width, const Keys& keys, BYTE* alpha)
{
    KeyVectors k;
    LoadKeyVectors(keys, &k);
    const int n = keys.n;
    __m256i all = _mm256_set1_epi8(-1);
    int j = 0;
    if (stride == 1) {
        for (; j + 32 <= width; j += 32) {
            __m256i a = AlphaOfY32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + j)), k, n);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(alpha + j), a);
            all = _mm256_and_si256(all, a);
        }
    } else {
        const __m256i lowBytes = _mm256_set1_epi16(0x00FF);
        for (; j + 32 <= width; j += 32) {
            __m256i p0 = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 2 * j)), lowBytes);
            __m256i p1 = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 2 * j + 32)), lowBytes);
            __m256i ys = _mm256_permute4x64_epi64(_mm256_packus_epi16(p0, p1), 0xD8);
            __m256i a = AlphaOfY32(ys, k, n);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(alpha + j), a);
            all = _mm256_and_si256(all, a);
        }
    }
    if (j < width) {
        // The rest through a padded copy of its Y values.
        alignas(32) BYTE ys[32] = {};
        alignas(32) BYTE out[32];
        int rest = width - j;
        for (int p = 0; p < rest; ++p) ys[p] = y[(j + p) * stride];
        __m256i a = AlphaOfY32(_mm256_load_si256(reinterpret_cast<const __m256i*>(ys)), k, n);
        _mm256_store_si256(reinterpret_cast<__m256i*>(out), a);
        std::memcpy(alpha + j, out, static_cast<size_t>(rest));
        std::memset(out + rest, 255, static_cast<size_t>(32 - rest));
        all = _mm256_and_si256(all, _mm256_load_si256(reinterpret_cast<const __m256i*>(out)));
    }
    return !KeepsFrame(all);
}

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

// RGB24: 32 pixels are three runs of 32 bytes, blended as they lie in
// memory. Each 16-byte half of a run covers bytes of six pixels at most,
// starting at pixel kHalfStart; one byte shuffle per unpacked half turns
// those pixels' alphas into the a * 257 lanes of its bytes, so the bytes
// never need sorting into channels.
constexpr int kHalfStart[6] = {0, 5, 10, 16, 21, 26};

struct SpreadTables {
    alignas(32) BYTE lo[3][32];
    alignas(32) BYTE hi[3][32];
};

constexpr SpreadTables MakeSpreadTables()
{
    SpreadTables t{};
    for (int run = 0; run < 3; ++run)
        for (int half = 0; half < 2; ++half)
            for (int lane = 0; lane < 8; ++lane) {
                int byteLo = 32 * run + 16 * half + lane;  // unpacklo takes bytes 0-7 of each half
                int start = kHalfStart[2 * run + half];
                BYTE pixelLo = static_cast<BYTE>(byteLo / 3 - start);
                BYTE pixelHi = static_cast<BYTE>((byteLo + 8) / 3 - start);
                t.lo[run][16 * half + 2 * lane] = t.lo[run][16 * half + 2 * lane + 1] = pixelLo;
                t.hi[run][16 * half + 2 * lane] = t.hi[run][16 * half + 2 * lane + 1] = pixelHi;
            }
    return t;
}

constexpr SpreadTables kSpread = MakeSpreadTables();

CW_AVX2 void Rgb24RowAvx2(BYTE* frame, const BYTE* alpha, const BYTE* terms, int width)
{
    int j = 0;
    // The alpha loads read up to 10 bytes past pixel j + 31; plan rows are
    // padded for it.
    for (; j + 32 <= width; j += 32) {
        if (AllKeep(Load(alpha + j))) continue;
        for (int run = 0; run < 3; ++run) {
            __m256i alphas = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(alpha + j + kHalfStart[2 * run + 1]),
                                                 reinterpret_cast<const __m128i*>(alpha + j + kHalfStart[2 * run]));
            __m256i lo = _mm256_shuffle_epi8(alphas, Load(kSpread.lo[run]));
            __m256i hi = _mm256_shuffle_epi8(alphas, Load(kSpread.hi[run]));
            BYTE* f = frame + 3 * j + 32 * run;
            Store(f, Blend32(Load(f), lo, hi, Load(terms + 3 * j + 32 * run)));
        }
    }
    if (j < width) {
        // The rest through padded copies (alpha 255 and share 0 keep a byte).
        alignas(32) BYTE f[96] = {}, a[64], t[96];
        int rest = width - j;
        std::memcpy(f, frame + 3 * j, static_cast<size_t>(3 * rest));
        std::memset(a, 255, sizeof a);
        std::memcpy(a, alpha + j, static_cast<size_t>(rest));
        std::memset(t, 0, sizeof t);
        std::memcpy(t, terms + 3 * j, static_cast<size_t>(3 * rest));
        Rgb24RowAvx2(f, a, t, 32);
        std::memcpy(frame + 3 * j, f, static_cast<size_t>(3 * rest));
    }
}

// YUY2: 16 pixels are 32 bytes Y0 U Y1 V ..., taken as 16-bit lanes whose
// low bytes are the Ys and high bytes the chroma (U and V of a pair side by
// side). The weights row has the same layout with each pixel's alpha in the
// low byte, so shuffles of it give the alpha of a lane's own pixel and of
// its pair's first and second pixel; its high bytes are the chroma's shares
// for the first blend. The terms row holds the shares added last. Y takes
// one blend, the chroma two in a row.
CW_AVX2 void Yuy2RowAvx2(BYTE* frame, const BYTE* weights, const BYTE* terms, int width)
{
    const __m256i lowBytes = _mm256_set1_epi16(0x00FF);
    const __m256i highBytes = _mm256_set1_epi16(static_cast<short>(0xFF00));
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i own = _mm256_setr_epi8(0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14, 0, 0, 2, 2, 4, 4, 6, 6,
                                         8, 8, 10, 10, 12, 12, 14, 14);
    const __m256i first = _mm256_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12, 0, 0, 0, 0, 4, 4, 4, 4,
                                           8, 8, 8, 8, 12, 12, 12, 12);
    const __m256i second = _mm256_setr_epi8(2, 2, 2, 2, 6, 6, 6, 6, 10, 10, 10, 10, 14, 14, 14, 14, 2, 2, 2, 2, 6, 6,
                                            6, 6, 10, 10, 10, 10, 14, 14, 14, 14);
    int j = 0;
    for (; j + 16 <= width; j += 16) {
        __m256i w = Load(weights + 2 * j);
        if (_mm256_testc_si256(w, lowBytes)) continue;  // every alpha 255
        BYTE* f = frame + 2 * j;
        __m256i fv = Load(f);
        __m256i y = _mm256_mulhi_epu16(_mm256_or_si256(_mm256_slli_epi16(fv, 8), one), _mm256_shuffle_epi8(w, own));
        __m256i c = _mm256_mulhi_epu16(_mm256_or_si256(_mm256_and_si256(fv, highBytes), one),
                                       _mm256_shuffle_epi8(w, first));
        c = _mm256_add_epi16(_mm256_and_si256(c, highBytes), _mm256_or_si256(_mm256_and_si256(w, highBytes), one));
        c = _mm256_mulhi_epu16(c, _mm256_shuffle_epi8(w, second));
        __m256i shares = _mm256_or_si256(_mm256_srli_epi16(y, 8), _mm256_and_si256(c, highBytes));
        Store(f, _mm256_add_epi8(shares, Load(terms + 2 * j)));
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

// I420 chroma in 16-bit lanes of v * 256 + 1: one drawn pixel's blend of
// its block's value, given the item's share at that pixel's alpha as
// s * 256 + 1; the result in the same form, ready for the block's next
// pixel. The frame's share is the high byte of the product; the two shares
// add without a carry, their sum being at most 255.
CW_AVX2 inline __m256i ChromaStep(__m256i value, __m256i alpha257, __m256i share)
{
    return _mm256_add_epi16(
        _mm256_and_si256(_mm256_mulhi_epu16(value, alpha257), _mm256_set1_epi16(static_cast<short>(0xFF00))), share);
}

// 16 chroma values as v * 256 + 1.
CW_AVX2 inline __m256i ChromaLanes(const BYTE* p)
{
    __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_or_si256(_mm256_slli_epi16(v, 8), _mm256_set1_epi16(1));
}

// I420: 32 columns of a row pair at a time: the two Y rows as 32 bytes each,
// then the 16 chroma values of their blocks. The alphas of a block's pixels
// come from the Y rows' alpha vectors by shuffles (even and odd columns), in
// the order the pixels are drawn: top left, top right, bottom left, bottom
// right; the item's chroma shares at those alphas come from the plan (see
// I420ChromaShares), so each of the four steps costs one multiplication per
// plane.
CW_AVX2 void I420RowsAvx2(BYTE* y0, BYTE* y1, BYTE* fu, BYTE* fv, const BYTE* a0, const BYTE* a1, const BYTE* t0,
                          const BYTE* t1, const BYTE* /*iu*/, const BYTE* /*iv*/, const BYTE* shares, int width)
{
    const __m256i even = _mm256_setr_epi8(0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14, 0, 0, 2, 2, 4, 4, 6,
                                          6, 8, 8, 10, 10, 12, 12, 14, 14);
    const __m256i odd = _mm256_setr_epi8(1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13, 15, 15, 1, 1, 3, 3, 5, 5, 7, 7,
                                         9, 9, 11, 11, 13, 13, 15, 15);
    const __m256i ones = _mm256_set1_epi8(1);
    int j = 0;
    for (; j + 32 <= width; j += 32, shares += kI420SharesPerChunk) {
        __m256i alpha0 = Load(a0 + j), alpha1 = Load(a1 + j);
        if (AllKeep(_mm256_and_si256(alpha0, alpha1))) continue;
        Store(y0 + j, Blend32(Load(y0 + j), _mm256_unpacklo_epi8(alpha0, alpha0), _mm256_unpackhi_epi8(alpha0, alpha0),
                              Load(t0 + j)));
        Store(y1 + j, Blend32(Load(y1 + j), _mm256_unpacklo_epi8(alpha1, alpha1), _mm256_unpackhi_epi8(alpha1, alpha1),
                              Load(t1 + j)));
        int c = j / 2;
        __m256i u = ChromaLanes(fu + c), v = ChromaLanes(fv + c);
        const __m256i alphas[4] = {_mm256_shuffle_epi8(alpha0, even), _mm256_shuffle_epi8(alpha0, odd),
                                   _mm256_shuffle_epi8(alpha1, even), _mm256_shuffle_epi8(alpha1, odd)};
        for (int step = 0; step < 4; ++step) {
            const __m256i stepShares = Load(shares + 32 * step);
            u = ChromaStep(u, alphas[step], _mm256_unpacklo_epi8(ones, stepShares));
            v = ChromaStep(v, alphas[step], _mm256_unpackhi_epi8(ones, stepShares));
        }
        __m256i both = _mm256_permute4x64_epi64(
            _mm256_packus_epi16(_mm256_srli_epi16(u, 8), _mm256_srli_epi16(v, 8)), 0xD8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(fu + c), _mm256_castsi256_si128(both));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(fv + c), _mm256_extracti128_si256(both, 1));
    }
    if (j < width) {
        // The rest of the blocks through padded copies (the plan's shares
        // cover whole chunks).
        alignas(32) BYTE r0[32] = {}, r1[32] = {}, u[16] = {}, v[16] = {}, w0[32], w1[32], s0[32] = {}, s1[32] = {};
        size_t rest = static_cast<size_t>(width - j), half = rest / 2;
        std::memcpy(r0, y0 + j, rest);
        std::memcpy(r1, y1 + j, rest);
        std::memcpy(u, fu + j / 2, half);
        std::memcpy(v, fv + j / 2, half);
        std::memset(w0, 255, sizeof w0);
        std::memset(w1, 255, sizeof w1);
        std::memcpy(w0, a0 + j, rest);
        std::memcpy(w1, a1 + j, rest);
        std::memcpy(s0, t0 + j, rest);
        std::memcpy(s1, t1 + j, rest);
        I420RowsAvx2(r0, r1, u, v, w0, w1, s0, s1, nullptr, nullptr, shares, 32);
        std::memcpy(y0 + j, r0, rest);
        std::memcpy(y1 + j, r1, rest);
        std::memcpy(fu + j / 2, u, half);
        std::memcpy(fv + j / 2, v, half);
    }
}

const KernelSet kPortable = {AlphaFromYPortable, AlphaFromBgrPortable, ItemSharesPortable, Rgb24RowPortable,
                             Yuy2RowPortable,    I420RowsPortable,     "portable"};
const KernelSet kAvx2 = {AlphaFromYAvx2, AlphaFromBgrAvx2, ItemSharesAvx2, Rgb24RowAvx2,
                         Yuy2RowAvx2,    I420RowsAvx2,     "avx2"};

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
    format_ = Format::None;
    width_ = height_ = 0;
    weights_.clear();
    terms_.clear();
    chroma_.clear();
    chromaShares_.clear();
    rowDrawn_.clear();
}

bool BlendPlan::MakeRgb24(const BYTE* pRGBData, DWORD width, DWORD height, const BYTE* pKeyTable)
{
    Clear();
    if (pRGBData == nullptr || pKeyTable == nullptr || width == 0 || height == 0) return false;
    const KernelSet& kernels = Kernels();
    Keys k = SplitKeys(pKeyTable);
    size_t pixels = static_cast<size_t>(width) * height;
    std::vector<BYTE> flipped, nothing;  // a row's alphas flipped; shares of 0
    try {
        // Padding for the alpha loads of the RGB24 kernel past a row's end.
        weights_.assign(pixels + 32, 255);
        terms_.resize(pixels * 3);
        rowDrawn_.assign(height, 0);
        flipped.resize(width + 32);
        nothing.assign(static_cast<size_t>(width) * 3, 0);
    } catch (const std::bad_alloc&) {
        Clear();
        return false;
    }
    DWORD stride = RgbStride(width);
    for (DWORD i = 0; i < height; ++i) {
        const BYTE* src = pRGBData + static_cast<size_t>(height - 1 - i) * stride;  // the picture's top first
        BYTE* alpha = weights_.data() + static_cast<size_t>(i) * width;
        rowDrawn_[i] = kernels.alphaFromBgr(src, static_cast<int>(width), k, alpha);
        // The item's shares are its frame shares at the flipped alphas: the
        // frame kernel blends a copy of the row with nothing added.
        BYTE* terms = terms_.data() + static_cast<size_t>(i) * width * 3;
        std::memcpy(terms, src, static_cast<size_t>(width) * 3);
        for (DWORD j = 0; j < width; ++j) flipped[j] = static_cast<BYTE>(255 - alpha[j]);
        kernels.rgb24Row(terms, flipped.data(), nothing.data(), static_cast<int>(width));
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
    Keys k = SplitKeys(pYUVKeyTable);
    size_t rowBytes = static_cast<size_t>(width) * 2;
    // A row's alphas, and the alpha each byte Y0 U Y1 V is shared with for
    // the weights row (the first pixel's for U and V) and the terms row (the
    // second pixel's).
    std::vector<BYTE> alpha, firstAlpha, lastAlpha;
    try {
        weights_.resize(rowBytes * height);
        terms_.resize(rowBytes * height);
        rowDrawn_.assign(height, 0);
        alpha.resize(width);
        firstAlpha.resize(rowBytes);
        lastAlpha.resize(rowBytes);
    } catch (const std::bad_alloc&) {
        Clear();
        return false;
    }
    for (DWORD i = 0; i < height; ++i) {
        const BYTE* src = pYUVData + i * rowBytes;
        BYTE* w = weights_.data() + i * rowBytes;
        rowDrawn_[i] = kernels.alphaFromY(src, 2, static_cast<int>(width), k, alpha.data());
        const BYTE* a = alpha.data();
        for (DWORD j = 0; j < width; j += 2) {
            // Byte by byte Y0 U Y1 V: {a0, a0, a1, a0} and {a0, a1, a1, a1}.
            std::uint32_t a0 = a[j], a1 = a[j + 1];
            std::uint32_t f = a0 | a0 << 8 | a1 << 16 | a0 << 24, l = a0 | a1 << 8 | a1 << 16 | a1 << 24;
            std::memcpy(&firstAlpha[2 * j], &f, 4);
            std::memcpy(&lastAlpha[2 * j], &l, 4);
        }
        kernels.itemShares(w, src, firstAlpha.data(), static_cast<int>(rowBytes));
        kernels.itemShares(terms_.data() + i * rowBytes, src, lastAlpha.data(), static_cast<int>(rowBytes));
        // The weights row's Y bytes give way to the pixels' alphas.
        for (DWORD j = 0; j < width; ++j) w[2 * j] = a[j];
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
    const KernelSet& kernels = Kernels();
    Keys k = SplitKeys(pYUVKeyTable);
    size_t luma = static_cast<size_t>(width) * height;
    try {
        weights_.resize(luma);
        terms_.resize(luma);
        chroma_.assign(pYUVData + luma, pYUVData + luma + luma / 2);
        chromaShares_.resize(static_cast<size_t>(height / 2) * ((width + 31) / 32) * kI420SharesPerChunk);
        rowDrawn_.assign(height, 0);
    } catch (const std::bad_alloc&) {
        Clear();
        return false;
    }
    for (DWORD i = 0; i < height; ++i) {
        const BYTE* src = pYUVData + static_cast<size_t>(i) * width;
        BYTE* alpha = weights_.data() + static_cast<size_t>(i) * width;
        BYTE* terms = terms_.data() + static_cast<size_t>(i) * width;
        rowDrawn_[i] = kernels.alphaFromY(src, 1, static_cast<int>(width), k, alpha);
        kernels.itemShares(terms, src, alpha, static_cast<int>(width));
    }
    const size_t pairShares = static_cast<size_t>((width + 31) / 32) * kI420SharesPerChunk;
    for (DWORD i = 0; i < height; i += 2) {
        const BYTE* alpha = weights_.data() + static_cast<size_t>(i) * width;
        const size_t ci = static_cast<size_t>(i / 2) * (width / 2);
        I420ChromaShares(chromaShares_.data() + (i / 2) * pairShares, alpha, alpha + width, chroma_.data() + ci,
                         chroma_.data() + luma / 4 + ci, width);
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
        DWORD frameStride = RgbStride(frameWidth);
        for (DWORD i = 0; i < height_; ++i) {
            if (!rowDrawn_[i]) continue;
            DWORD row = topDown ? y + i : frameHeight - y - 1 - i;
            kernels.rgb24Row(pFrame + static_cast<size_t>(row) * frameStride + static_cast<size_t>(x) * 3,
                             weights_.data() + static_cast<size_t>(i) * width_,
                             terms_.data() + static_cast<size_t>(i) * width_ * 3, width);
        }
        break;
    }
    case Format::Yuy2:
        for (DWORD i = 0; i < height_; ++i) {
            if (!rowDrawn_[i]) continue;
            size_t rowBytes = static_cast<size_t>(width_) * 2;
            kernels.yuy2Row(pFrame + ((static_cast<size_t>(y) + i) * frameWidth + x) * 2,
                            weights_.data() + i * rowBytes, terms_.data() + i * rowBytes, width);
        }
        break;
    case Format::I420: {
        size_t frameLuma = static_cast<size_t>(frameWidth) * frameHeight;
        BYTE* frameU = pFrame + frameLuma;
        BYTE* frameV = pFrame + frameLuma * 5 / 4;
        const BYTE* itemU = chroma_.data();
        const BYTE* itemV = itemU + chroma_.size() / 2;
        for (DWORD i = 0; i < height_; i += 2) {
            if (!rowDrawn_[i] && !rowDrawn_[i + 1]) continue;
            BYTE* frameRow = pFrame + (static_cast<size_t>(y) + i) * frameWidth + x;
            size_t cf = static_cast<size_t>((y + i) / 2) * (frameWidth / 2) + x / 2;
            size_t ci = static_cast<size_t>(i / 2) * (width_ / 2);
            const BYTE* alpha = weights_.data() + static_cast<size_t>(i) * width_;
            const BYTE* terms = terms_.data() + static_cast<size_t>(i) * width_;
            const BYTE* shares = chromaShares_.data() + (i / 2) * (static_cast<size_t>(width_ + 31) / 32) * kI420SharesPerChunk;
            kernels.i420Rows(frameRow, frameRow + frameWidth, frameU + cf, frameV + cf, alpha, alpha + width_, terms,
                             terms + width_, itemU + ci, itemV + ci, shares, width);
        }
        break;
    }
    case Format::None:
        break;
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
