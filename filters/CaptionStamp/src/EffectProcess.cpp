#include "EffectProcess.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

using effect::BlendValue;

namespace {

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

// Kernels ------------------------------------------------------------------
//
// A row is blended in two steps: the alpha of each item pixel (from the key
// table) into a scratch row, then the blend of frame and item with those
// alphas. Each step has a portable version and an AVX2 one giving the same
// bytes. Alpha 255 is the identity of the blend, so chunks that draw
// nothing are skipped.

struct KernelSet {
    // Alpha of each pixel from its Y (stride 1: I420 luma; 2: YUY2); gives
    // whether any pixel is drawn.
    bool (*alphaFromY)(const BYTE* y, int stride, int width, const Keys& k, BYTE* alpha);
    bool (*alphaFromBgr)(const BYTE* bgr, int width, const Keys& k, BYTE* alpha);
    void (*blendBytes)(BYTE* frame, const BYTE* item, const BYTE* alpha, int count);
    void (*blendBgr)(BYTE* frame, const BYTE* item, const BYTE* alpha, int width);
    void (*blendYuy2)(BYTE* frame, const BYTE* item, const BYTE* alpha, int width);
    void (*blendChroma)(BYTE* fu, BYTE* fv, const BYTE* iu, const BYTE* iv, const BYTE* a0, const BYTE* a1,
                        int count);
    const char* name;
};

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

void BlendBytesPortable(BYTE* frame, const BYTE* item, const BYTE* alpha, int count)
{
    for (int j = 0; j < count; ++j)
        if (alpha[j] != 255) frame[j] = BlendValue(frame[j], item[j], alpha[j]);
}

void BlendBgrPortable(BYTE* frame, const BYTE* item, const BYTE* alpha, int width)
{
    for (int j = 0; j < width; ++j) {
        BYTE a = alpha[j];
        if (a == 255) continue;
        for (int c = 0; c < 3; ++c) frame[3 * j + c] = BlendValue(frame[3 * j + c], item[3 * j + c], a);
    }
}

void BlendYuy2Portable(BYTE* frame, const BYTE* item, const BYTE* alpha, int width)
{
    for (int j = 0; j < width; j += 2) {
        BYTE a0 = alpha[j], a1 = alpha[j + 1];
        if ((a0 & a1) == 255) continue;
        BYTE* f = frame + 2 * j;
        const BYTE* i = item + 2 * j;
        f[0] = BlendValue(f[0], i[0], a0);
        f[2] = BlendValue(f[2], i[2], a1);
        // Pixel by pixel: the pair's chroma is blended by each drawn pixel.
        f[1] = BlendValue(BlendValue(f[1], i[1], a0), i[1], a1);
        f[3] = BlendValue(BlendValue(f[3], i[3], a0), i[3], a1);
    }
}

void BlendChromaPortable(BYTE* fu, BYTE* fv, const BYTE* iu, const BYTE* iv, const BYTE* a0, const BYTE* a1,
                         int count)
{
    for (int c = 0; c < count; ++c) {
        const BYTE order[4] = {a0[2 * c], a0[2 * c + 1], a1[2 * c], a1[2 * c + 1]};
        if ((order[0] & order[1] & order[2] & order[3]) == 255) continue;
        BYTE u = fu[c], v = fv[c];
        for (BYTE a : order) {
            u = BlendValue(u, iu[c], a);
            v = BlendValue(v, iv[c], a);
        }
        fu[c] = u;
        fv[c] = v;
    }
}

// AVX2 kernels.

#define CW_AVX2 __attribute__((target("avx2")))

CW_AVX2 inline __m256i Blend16(__m256i f, __m256i i, __m256i a)
{
    const __m256i k255 = _mm256_set1_epi16(255);
    const __m256i kRecip = _mm256_set1_epi16(static_cast<short>(32897));
    __m256i fa = _mm256_mullo_epi16(f, a);
    __m256i ia = _mm256_mullo_epi16(i, _mm256_sub_epi16(k255, a));
    fa = _mm256_srli_epi16(_mm256_mulhi_epu16(fa, kRecip), 7);
    ia = _mm256_srli_epi16(_mm256_mulhi_epu16(ia, kRecip), 7);
    return _mm256_add_epi16(fa, ia);
}

CW_AVX2 inline __m256i BlendBytes32(__m256i f, __m256i i, __m256i a)
{
    const __m256i zero = _mm256_setzero_si256();
    __m256i lo = Blend16(_mm256_unpacklo_epi8(f, zero), _mm256_unpacklo_epi8(i, zero), _mm256_unpacklo_epi8(a, zero));
    __m256i hi = Blend16(_mm256_unpackhi_epi8(f, zero), _mm256_unpackhi_epi8(i, zero), _mm256_unpackhi_epi8(a, zero));
    return _mm256_packus_epi16(lo, hi);
}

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

CW_AVX2 void BlendBytesAvx2(BYTE* frame, const BYTE* item, const BYTE* alpha, int count)
{
    int j = 0;
    for (; j + 32 <= count; j += 32) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(alpha + j));
        if (KeepsFrame(a)) continue;
        __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frame + j));
        __m256i i = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(item + j));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(frame + j), BlendBytes32(f, i, a));
    }
    if (j < count) {
        // The rest through a padded copy, so that it runs in the vector too.
        alignas(32) BYTE f[32], i[32], a[32];
        int rest = count - j;
        std::memcpy(f, frame + j, static_cast<size_t>(rest));
        std::memcpy(i, item + j, static_cast<size_t>(rest));
        std::memset(a, 255, sizeof a);
        std::memcpy(a, alpha + j, static_cast<size_t>(rest));
        __m256i out = BlendBytes32(_mm256_load_si256(reinterpret_cast<const __m256i*>(f)),
                                   _mm256_load_si256(reinterpret_cast<const __m256i*>(i)),
                                   _mm256_load_si256(reinterpret_cast<const __m256i*>(a)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(f), out);
        std::memcpy(frame + j, f, static_cast<size_t>(rest));
    }
}

// Per-byte alphas for 32 pixels of BGR: byte b of the 96 takes the alpha of
// pixel b / 3. Each 16-byte half h starts at pixel 16h / 3.
constexpr int kHalfStart[6] = {0, 5, 10, 16, 21, 26};

CW_AVX2 void BlendBgrAvx2(BYTE* frame, const BYTE* item, const BYTE* alpha, int width)
{
    alignas(32) static const BYTE kSpread[3][32] = {
        {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5},
        {0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5},
        {0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5},
    };
    int j = 0;
    // The alpha loads read up to 16 bytes past pixel j + 26; the scratch row
    // is padded for it.
    for (; j + 32 <= width; j += 32) {
        __m256i all = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(alpha + j));
        if (KeepsFrame(all)) continue;
        for (int m = 0; m < 3; ++m) {
            __m256i src = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(alpha + j + kHalfStart[2 * m + 1]),
                                              reinterpret_cast<const __m128i*>(alpha + j + kHalfStart[2 * m]));
            __m256i a = _mm256_shuffle_epi8(src, _mm256_load_si256(reinterpret_cast<const __m256i*>(kSpread[m])));
            BYTE* f = frame + 3 * j + 32 * m;
            __m256i fv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f));
            __m256i iv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(item + 3 * j + 32 * m));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(f), BlendBytes32(fv, iv, a));
        }
    }
    if (j < width) {
        // The rest as bytes with their pixels' alphas, through the byte kernel.
        alignas(32) BYTE a[96];
        int rest = width - j;
        for (int p = 0; p < rest; ++p) a[3 * p] = a[3 * p + 1] = a[3 * p + 2] = alpha[j + p];
        BlendBytesAvx2(frame + 3 * j, item + 3 * j, a, 3 * rest);
    }
}

CW_AVX2 void BlendYuy2Avx2(BYTE* frame, const BYTE* item, const BYTE* alpha, int width)
{
    // 16 pixels are 32 bytes Y0 U Y1 V ...: as 16-bit lanes, the low bytes
    // are the Ys and the high bytes the chroma, U and V of each pair side
    // by side. The chroma takes the pair's first pixel's alpha, then its
    // second's.
    const __m256i lowBytes = _mm256_set1_epi16(0x00FF);
    int j = 0;
    for (; j + 16 <= width; j += 16) {
        __m128i a16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + j));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(a16, _mm_set1_epi8(-1))) == 0xFFFF) continue;
        __m256i a = _mm256_cvtepu8_epi16(a16);
        __m256i first = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(a, 0xA0), 0xA0);
        __m256i second = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(a, 0xF5), 0xF5);
        BYTE* f = frame + 2 * j;
        __m256i fv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f));
        __m256i iv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(item + 2 * j));
        __m256i y = Blend16(_mm256_and_si256(fv, lowBytes), _mm256_and_si256(iv, lowBytes), a);
        __m256i itemChroma = _mm256_srli_epi16(iv, 8);
        __m256i c = Blend16(Blend16(_mm256_srli_epi16(fv, 8), itemChroma, first), itemChroma, second);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(f), _mm256_or_si256(y, _mm256_slli_epi16(c, 8)));
    }
    if (j < width) {
        // The rest of the pairs through a padded copy (alpha 255 pads them).
        alignas(32) BYTE f[32], i[32], a[16];
        int rest = width - j;
        std::memcpy(f, frame + 2 * j, static_cast<size_t>(2 * rest));
        std::memcpy(i, item + 2 * j, static_cast<size_t>(2 * rest));
        std::memset(a, 255, sizeof a);
        std::memcpy(a, alpha + j, static_cast<size_t>(rest));
        BlendYuy2Avx2(f, i, a, 16);
        std::memcpy(frame + 2 * j, f, static_cast<size_t>(2 * rest));
    }
}

CW_AVX2 void BlendChromaAvx2(BYTE* fu, BYTE* fv, const BYTE* iu, const BYTE* iv, const BYTE* a0, const BYTE* a1,
                             int count)
{
    const __m256i lowBytes = _mm256_set1_epi16(0x00FF);
    int c = 0;
    for (; c + 16 <= count; c += 16) {
        __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a0 + 2 * c));
        __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a1 + 2 * c));
        if (KeepsFrame(_mm256_and_si256(r0, r1))) continue;
        __m256i a00 = _mm256_and_si256(r0, lowBytes), a01 = _mm256_srli_epi16(r0, 8);
        __m256i a10 = _mm256_and_si256(r1, lowBytes), a11 = _mm256_srli_epi16(r1, 8);
        __m256i u = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(fu + c)));
        __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(fv + c)));
        __m256i itemU = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(iu + c)));
        __m256i itemV = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(iv + c)));
        u = Blend16(Blend16(Blend16(Blend16(u, itemU, a00), itemU, a01), itemU, a10), itemU, a11);
        v = Blend16(Blend16(Blend16(Blend16(v, itemV, a00), itemV, a01), itemV, a10), itemV, a11);
        __m256i both = _mm256_permute4x64_epi64(_mm256_packus_epi16(u, v), 0xD8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(fu + c), _mm256_castsi256_si128(both));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(fv + c), _mm256_extracti128_si256(both, 1));
    }
    if (c < count) {
        alignas(32) BYTE u[16], v[16], itemU[16], itemV[16], r0[32], r1[32];
        int rest = count - c;
        std::memcpy(u, fu + c, static_cast<size_t>(rest));
        std::memcpy(v, fv + c, static_cast<size_t>(rest));
        std::memcpy(itemU, iu + c, static_cast<size_t>(rest));
        std::memcpy(itemV, iv + c, static_cast<size_t>(rest));
        std::memset(r0, 255, sizeof r0);
        std::memset(r1, 255, sizeof r1);
        std::memcpy(r0, a0 + 2 * c, static_cast<size_t>(2 * rest));
        std::memcpy(r1, a1 + 2 * c, static_cast<size_t>(2 * rest));
        BlendChromaAvx2(u, v, itemU, itemV, r0, r1, 16);
        std::memcpy(fu + c, u, static_cast<size_t>(rest));
        std::memcpy(fv + c, v, static_cast<size_t>(rest));
    }
}

const KernelSet kPortable = {AlphaFromYPortable, AlphaFromBgrPortable, BlendBytesPortable, BlendBgrPortable,
                             BlendYuy2Portable,  BlendChromaPortable,  "portable"};
const KernelSet kAvx2 = {AlphaFromYAvx2, AlphaFromBgrAvx2, BlendBytesAvx2, BlendBgrAvx2,
                         BlendYuy2Avx2,  BlendChromaAvx2,  "avx2"};

std::atomic<const KernelSet*> g_kernels{__builtin_cpu_supports("avx2") ? &kAvx2 : &kPortable};

const KernelSet& Kernels() { return *g_kernels.load(std::memory_order_relaxed); }

// Scratch alpha rows of the streaming thread, padded for the vector loads.
BYTE* Scratch(size_t bytes)
{
    thread_local std::vector<BYTE> row;
    if (row.size() < bytes + 64) row.assign(bytes + 64, 255);
    return row.data();
}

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
                dst[3 * j + c] = a == 0 ? src[3 * j + c] : BlendValue(dst[3 * j + c], src[3 * j + c], a);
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
                framePixel[0] = BlendValue(framePixel[0], itemPixel[0], a);
                framePair[1] = BlendValue(framePair[1], itemPair[1], a);
                framePair[3] = BlendValue(framePair[3], itemPair[3], a);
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
                frameY = BlendValue(frameY, itemY, a);
                frameU[cf] = BlendValue(frameU[cf], itemU[ci], a);
                frameV[cf] = BlendValue(frameV[cf], itemV[ci], a);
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

// Fast processes -----------------------------------------------------------

void RGB24EffectProcess(const BYTE* pRGBData, DWORD x, DWORD y, DWORD width, DWORD height, BYTE* pFrame,
                        DWORD frameWidth, DWORD frameHeight, const BYTE* pKeyTable, bool topDown)
{
    Keys k = SplitKeys(pKeyTable);
    if (!k.drawsAnything || width == 0) return;
    const KernelSet& kernels = Kernels();
    BYTE* alpha = Scratch(width);
    DWORD itemStride = effect::RgbStride(width), frameStride = effect::RgbStride(frameWidth);
    for (DWORD i = 0; i < height; ++i) {
        const BYTE* src = pRGBData + static_cast<size_t>(height - 1 - i) * itemStride;
        DWORD row = topDown ? y + i : frameHeight - y - 1 - i;
        BYTE* dst = pFrame + static_cast<size_t>(row) * frameStride + static_cast<size_t>(x) * 3;
        if (kernels.alphaFromBgr(src, static_cast<int>(width), k, alpha))
            kernels.blendBgr(dst, src, alpha, static_cast<int>(width));
    }
}

void YUY2EffectProcess(const BYTE* pYUVData, DWORD x, DWORD y, DWORD width, DWORD height, BYTE* pFrame,
                       DWORD frameWidth, DWORD /*frameHeight*/, const BYTE* pYUVKeyTable)
{
    Keys k = SplitKeys(pYUVKeyTable);
    if (!k.drawsAnything || width == 0) return;
    const KernelSet& kernels = Kernels();
    BYTE* alpha = Scratch(width);
    for (DWORD i = 0; i < height; ++i) {
        const BYTE* src = pYUVData + static_cast<size_t>(i) * width * 2;
        BYTE* dst = pFrame + ((static_cast<size_t>(y) + i) * frameWidth + x) * 2;
        if (kernels.alphaFromY(src, 2, static_cast<int>(width), k, alpha))
            kernels.blendYuy2(dst, src, alpha, static_cast<int>(width));
    }
}

void I420EffectProcess(const BYTE* pYUVData, DWORD x, DWORD y, DWORD width, DWORD height, BYTE* pFrame,
                       DWORD frameWidth, DWORD frameHeight, const BYTE* pYUVKeyTable)
{
    Keys k = SplitKeys(pYUVKeyTable);
    if (!k.drawsAnything || width == 0) return;
    const KernelSet& kernels = Kernels();
    size_t frameLuma = static_cast<size_t>(frameWidth) * frameHeight;
    BYTE* frameU = pFrame + frameLuma;
    BYTE* frameV = pFrame + frameLuma * 5 / 4;
    const BYTE* itemU = pYUVData + static_cast<size_t>(width) * height;
    const BYTE* itemV = itemU + static_cast<size_t>(width / 2) * (height / 2);
    BYTE* alpha = Scratch(2 * static_cast<size_t>(width) + 64);
    BYTE* alpha0 = alpha;
    BYTE* alpha1 = alpha + width + 32;
    for (DWORD i = 0; i < height; i += 2) {
        const BYTE* y0 = pYUVData + static_cast<size_t>(i) * width;
        bool drawn0 = kernels.alphaFromY(y0, 1, static_cast<int>(width), k, alpha0);
        bool drawn1 = false;
        if (i + 1 < height) {
            drawn1 = kernels.alphaFromY(y0 + width, 1, static_cast<int>(width), k, alpha1);
        } else {
            std::memset(alpha1, 255, width);
        }
        BYTE* frameRow = pFrame + (static_cast<size_t>(y) + i) * frameWidth + x;
        if (drawn0) kernels.blendBytes(frameRow, y0, alpha0, static_cast<int>(width));
        if (drawn1) kernels.blendBytes(frameRow + frameWidth, y0 + width, alpha1, static_cast<int>(width));
        if (drawn0 || drawn1) {
            size_t cf = static_cast<size_t>((y + i) / 2) * (frameWidth / 2) + x / 2;
            size_t ci = static_cast<size_t>(i / 2) * (width / 2);
            kernels.blendChroma(frameU + cf, frameV + cf, itemU + ci, itemV + ci, alpha0, alpha1,
                                static_cast<int>(width / 2));
        }
    }
}
