#include "bridgecodec/FlashConvert.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The chroma terms of one sample pair, worked once for the four pixels
// (two in each row of a pair) that share them.
struct ChromaTerms {
    int blue;
    int green;
    int red;
};

inline ChromaTerms Terms(int u, int v)
{
    return {((u * 129) >> 6) - 277, 136 - ((u * 50) >> 7) - ((v * 104) >> 7), ((v * 204) >> 7) - 223};
}

inline BYTE Clamp(int value) { return static_cast<BYTE>(std::clamp(value, 0, 255)); }

inline void Put(BYTE* out, int y, const ChromaTerms& t)
{
    const int luma = (y * 149) >> 7;
    out[0] = Clamp(luma + t.blue);
    out[1] = Clamp(luma + t.green);
    out[2] = Clamp(luma + t.red);
}

// Columns [from, width) of a row pair, two at a time.
void ScalarPair(const BYTE* y0, const BYTE* y1, const BYTE* u, const BYTE* v, BYTE* out0, BYTE* out1, LONG from,
                LONG width)
{
    for (LONG x = from; x + 1 < width; x += 2) {
        const ChromaTerms t = Terms(u[x / 2], v[x / 2]);
        Put(out0 + 3 * x, y0[x], t);
        Put(out0 + 3 * x + 3, y0[x + 1], t);
        Put(out1 + 3 * x, y1[x], t);
        Put(out1 + 3 * x + 3, y1[x + 1], t);
    }
}

// Groups of 8 interleaved bytes (four pixels) to 12 output bytes.
void ScalarGroups(const BYTE* in, BYTE* out, ULONG groups)
{
    for (ULONG g = 0; g < groups; ++g, in += 8, out += 12) {
        const ChromaTerms first = Terms(in[1], in[3]);
        const ChromaTerms second = Terms(in[5], in[7]);
        Put(out, in[0], first);
        Put(out + 3, in[2], first);
        Put(out + 6, in[4], second);
        Put(out + 9, in[6], second);
    }
}

// A kernel converts the first columns of a row pair (or groups of a row)
// and says how many it did; the scalar loops do the rest.
struct Kernels {
    LONG (*pair)(const BYTE* y0, const BYTE* y1, const BYTE* u, const BYTE* v, BYTE* out0, BYTE* out1, LONG width);
    ULONG (*groups)(const BYTE* in, BYTE* out, ULONG groups);
    const char* name;
};

const Kernels kScalar = {[](const BYTE*, const BYTE*, const BYTE*, const BYTE*, BYTE*, BYTE*, LONG) { return LONG{0}; },
                         [](const BYTE*, BYTE*, ULONG) { return ULONG{0}; }, "scalar"};

#if defined(__x86_64__)

// In 16-bit lanes the products are unsigned and below 2^16, and each one
// is a high-half multiplication of the sample in the lane's upper byte:
//   (Y * 149) >> 7 = (Y * 256 * 298) >> 16      (U * 129) >> 6 = (U * 256 * 516) >> 16
//   (V * 204) >> 7 = (V * 256 * 408) >> 16      (U * 50) >> 7  = (U * 256 * 100) >> 16
//   (V * 104) >> 7 = (V * 256 * 208) >> 16
// The sums stay within -277..532, and the unsigned saturating pack is the
// clamp to 0..255.

// SSE2 ----------------------------------------------------------------------

struct Terms128 {
    __m128i blue, green, red;
};

// The terms of 8 chroma pairs given as sample << 8.
inline Terms128 ChromaTerms128(__m128i u, __m128i v)
{
    return {_mm_sub_epi16(_mm_mulhi_epu16(u, _mm_set1_epi16(516)), _mm_set1_epi16(277)),
            _mm_sub_epi16(_mm_sub_epi16(_mm_set1_epi16(136), _mm_mulhi_epu16(u, _mm_set1_epi16(100))),
                          _mm_mulhi_epu16(v, _mm_set1_epi16(208))),
            _mm_sub_epi16(_mm_mulhi_epu16(v, _mm_set1_epi16(408)), _mm_set1_epi16(223))};
}

inline __m128i Luma128(__m128i yHigh) { return _mm_mulhi_epu16(yHigh, _mm_set1_epi16(298)); }

// Four B G R 0 pixels (32 bits each) as 12 bytes in the low bytes.
inline __m128i Pack12(__m128i bgr0)
{
    const __m128i low24 = _mm_set1_epi64x(0x0000000000FFFFFF);
    const __m128i next24 = _mm_set1_epi64x(0x0000FFFFFF000000);
    // In each 64-bit half: pixel 0 stays, pixel 1 moves down one byte.
    const __m128i halves = _mm_or_si128(_mm_and_si128(bgr0, low24), _mm_and_si128(_mm_srli_epi64(bgr0, 8), next24));
    return _mm_or_si128(_mm_move_epi64(halves), _mm_slli_si128(_mm_unpackhi_epi64(halves, _mm_setzero_si128()), 6));
}

// 16 pixels of B, G and R bytes as 48 bytes B G R B G R ...
inline void StoreBgr48(BYTE* out, __m128i b, __m128i g, __m128i r)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i bgLow = _mm_unpacklo_epi8(b, g), bgHigh = _mm_unpackhi_epi8(b, g);
    const __m128i rLow = _mm_unpacklo_epi8(r, zero), rHigh = _mm_unpackhi_epi8(r, zero);
    const __m128i p0 = Pack12(_mm_unpacklo_epi16(bgLow, rLow));
    const __m128i p1 = Pack12(_mm_unpackhi_epi16(bgLow, rLow));
    const __m128i p2 = Pack12(_mm_unpacklo_epi16(bgHigh, rHigh));
    const __m128i p3 = Pack12(_mm_unpackhi_epi16(bgHigh, rHigh));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(p0, _mm_slli_si128(p1, 12)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_or_si128(_mm_srli_si128(p1, 4), _mm_slli_si128(p2, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_or_si128(_mm_srli_si128(p2, 8), _mm_slli_si128(p3, 4)));
}

// 16 pixels from their luma (<< 8, two halves of 8) and per-pixel terms.
inline void Pixels16(BYTE* out, const __m128i yHigh[2], const Terms128 t[2])
{
    __m128i b[2], g[2], r[2];
    for (int h = 0; h < 2; ++h) {
        const __m128i luma = Luma128(yHigh[h]);
        b[h] = _mm_add_epi16(luma, t[h].blue);
        g[h] = _mm_add_epi16(luma, t[h].green);
        r[h] = _mm_add_epi16(luma, t[h].red);
    }
    StoreBgr48(out, _mm_packus_epi16(b[0], b[1]), _mm_packus_epi16(g[0], g[1]), _mm_packus_epi16(r[0], r[1]));
}

LONG Sse2Pair(const BYTE* y0, const BYTE* y1, const BYTE* u, const BYTE* v, BYTE* out0, BYTE* out1, LONG width)
{
    const __m128i zero = _mm_setzero_si128();
    LONG x = 0;
    for (; x + 16 <= width; x += 16) {
        const Terms128 c = ChromaTerms128(
            _mm_unpacklo_epi8(zero, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2))),
            _mm_unpacklo_epi8(zero, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2))));
        // Each chroma pair serves two neighbouring pixels.
        const Terms128 t[2] = {
            {_mm_unpacklo_epi16(c.blue, c.blue), _mm_unpacklo_epi16(c.green, c.green), _mm_unpacklo_epi16(c.red, c.red)},
            {_mm_unpackhi_epi16(c.blue, c.blue), _mm_unpackhi_epi16(c.green, c.green), _mm_unpackhi_epi16(c.red, c.red)}};
        for (int row = 0; row < 2; ++row) {
            const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>((row == 0 ? y0 : y1) + x));
            const __m128i yHigh[2] = {_mm_unpacklo_epi8(zero, luma), _mm_unpackhi_epi8(zero, luma)};
            Pixels16((row == 0 ? out0 : out1) + 3 * x, yHigh, t);
        }
    }
    return x;
}

// 8 pixels of interleaved samples (16 bytes): the luma << 8 and the terms
// of each pixel's pair.
inline void Interleaved8(__m128i samples, __m128i& yHigh, Terms128& t)
{
    yHigh = _mm_slli_epi16(samples, 8);
    // Lanes of even pixels hold U << 8, of odd pixels V << 8.
    const __m128i chroma = _mm_and_si128(samples, _mm_set1_epi16(static_cast<short>(0xFF00)));
    const __m128i blueRed = _mm_mulhi_epu16(chroma, _mm_set1_epi32(516 | 408 << 16));
    const __m128i greens = _mm_mulhi_epu16(chroma, _mm_set1_epi32(100 | 208 << 16));
    auto both = [](__m128i v, int order) {
        return order == 0xA0 ? _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xA0), 0xA0)
             : order == 0xF5 ? _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xF5), 0xF5)
                             : _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
    };
    t.blue = _mm_sub_epi16(both(blueRed, 0xA0), _mm_set1_epi16(277));
    t.red = _mm_sub_epi16(both(blueRed, 0xF5), _mm_set1_epi16(223));
    t.green = _mm_sub_epi16(_mm_sub_epi16(_mm_set1_epi16(136), greens), both(greens, 0xB1));
}

ULONG Sse2Groups(const BYTE* in, BYTE* out, ULONG groups)
{
    ULONG g = 0;
    for (; g + 4 <= groups; g += 4, in += 32, out += 48) {
        __m128i yHigh[2];
        Terms128 t[2];
        Interleaved8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), yHigh[0], t[0]);
        Interleaved8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)), yHigh[1], t[1]);
        Pixels16(out, yHigh, t);
    }
    return g;
}

const Kernels kSse2 = {Sse2Pair, Sse2Groups, "sse2"};

// AVX2 ----------------------------------------------------------------------

#define CW_AVX2 __attribute__((target("avx2")))

// The byte shuffles that interleave 16 B, G and R bytes: for byte i of
// output part p, channel c picks pixel (16 p + i) / 3 when that byte is
// channel c, else nothing (0x80). The same in both 128-bit lanes.
struct InterleaveMasks {
    alignas(32) BYTE m[3][3][32];
};

constexpr InterleaveMasks MakeInterleaveMasks()
{
    InterleaveMasks t{};
    for (int part = 0; part < 3; ++part)
        for (int channel = 0; channel < 3; ++channel)
            for (int i = 0; i < 32; ++i) {
                const int k = 16 * part + i % 16;
                t.m[part][channel][i] = k % 3 == channel ? static_cast<BYTE>(k / 3) : 0x80;
            }
    return t;
}

constexpr InterleaveMasks kInterleave = MakeInterleaveMasks();

// 32 pixels of B, G, R sums (two halves of 16 in 16-bit lanes) saturated to
// bytes and stored as 96 bytes B G R ...
CW_AVX2 inline void StoreBgr96(BYTE* out, const __m256i b[2], const __m256i g[2], const __m256i r[2])
{
    // packus works per lane: the 64-bit quarters go back in order after.
    const __m256i channel[3] = {_mm256_permute4x64_epi64(_mm256_packus_epi16(b[0], b[1]), 0xD8),
                                _mm256_permute4x64_epi64(_mm256_packus_epi16(g[0], g[1]), 0xD8),
                                _mm256_permute4x64_epi64(_mm256_packus_epi16(r[0], r[1]), 0xD8)};
    __m256i parts[3];
    for (int part = 0; part < 3; ++part) {
        const __m256i* mask = reinterpret_cast<const __m256i*>(kInterleave.m[part]);
        parts[part] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(channel[0], _mm256_load_si256(mask)),
                                                      _mm256_shuffle_epi8(channel[1], _mm256_load_si256(mask + 1))),
                                      _mm256_shuffle_epi8(channel[2], _mm256_load_si256(mask + 2)));
    }
    // Lane 0 holds bytes 0-47 of the 96, lane 1 bytes 48-95.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(parts[0], parts[1], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(parts[2], parts[0], 0x30));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64), _mm256_permute2x128_si256(parts[1], parts[2], 0x31));
}

// 32 pixels from their luma (<< 8, two halves of 16) and per-pixel terms.
CW_AVX2 inline void Pixels32(BYTE* out, const __m256i yHigh[2], const __m256i blue[2], const __m256i green[2],
                             const __m256i red[2])
{
    __m256i b[2], g[2], r[2];
    for (int h = 0; h < 2; ++h) {
        const __m256i luma = _mm256_mulhi_epu16(yHigh[h], _mm256_set1_epi16(298));
        b[h] = _mm256_add_epi16(luma, blue[h]);
        g[h] = _mm256_add_epi16(luma, green[h]);
        r[h] = _mm256_add_epi16(luma, red[h]);
    }
    StoreBgr96(out, b, g, r);
}

// 16 samples as sample << 8 in 16-bit lanes.
CW_AVX2 inline __m256i High16(const BYTE* p)
{
    return _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), 8);
}

CW_AVX2 LONG Avx2Pair(const BYTE* y0, const BYTE* y1, const BYTE* u, const BYTE* v, BYTE* out0, BYTE* out1,
                      LONG width)
{
    LONG x = 0;
    for (; x + 32 <= width; x += 32) {
        // The chroma's 64-bit quarters reordered so that doubling each
        // lane's samples gives pixels 0-15 and 16-31 in order.
        const __m256i cu = _mm256_permute4x64_epi64(High16(u + x / 2), 0xD8);
        const __m256i cv = _mm256_permute4x64_epi64(High16(v + x / 2), 0xD8);
        const __m256i blue = _mm256_sub_epi16(_mm256_mulhi_epu16(cu, _mm256_set1_epi16(516)), _mm256_set1_epi16(277));
        const __m256i green =
            _mm256_sub_epi16(_mm256_sub_epi16(_mm256_set1_epi16(136), _mm256_mulhi_epu16(cu, _mm256_set1_epi16(100))),
                             _mm256_mulhi_epu16(cv, _mm256_set1_epi16(208)));
        const __m256i red = _mm256_sub_epi16(_mm256_mulhi_epu16(cv, _mm256_set1_epi16(408)), _mm256_set1_epi16(223));
        const __m256i blues[2] = {_mm256_unpacklo_epi16(blue, blue), _mm256_unpackhi_epi16(blue, blue)};
        const __m256i greens[2] = {_mm256_unpacklo_epi16(green, green), _mm256_unpackhi_epi16(green, green)};
        const __m256i reds[2] = {_mm256_unpacklo_epi16(red, red), _mm256_unpackhi_epi16(red, red)};
        const __m256i luma0[2] = {High16(y0 + x), High16(y0 + x + 16)};
        const __m256i luma1[2] = {High16(y1 + x), High16(y1 + x + 16)};
        Pixels32(out0 + 3 * x, luma0, blues, greens, reds);
        Pixels32(out1 + 3 * x, luma1, blues, greens, reds);
    }
    return x;
}

CW_AVX2 ULONG Avx2Groups(const BYTE* in, BYTE* out, ULONG groups)
{
    const __m256i highBytes = _mm256_set1_epi16(static_cast<short>(0xFF00));
    const __m256i blueRedFactors = _mm256_set1_epi32(516 | 408 << 16);
    const __m256i greenFactors = _mm256_set1_epi32(100 | 208 << 16);
    const __m256i evenLanes = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13, 0, 1, 0, 1, 4, 5, 4,
                                               5, 8, 9, 8, 9, 12, 13, 12, 13);
    const __m256i oddLanes = _mm256_setr_epi8(2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15, 2, 3, 2, 3, 6, 7,
                                              6, 7, 10, 11, 10, 11, 14, 15, 14, 15);
    const __m256i swapLanes = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7,
                                               4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    ULONG g = 0;
    for (; g + 8 <= groups; g += 8, in += 64, out += 96) {
        __m256i yHigh[2], blue[2], green[2], red[2];
        for (int h = 0; h < 2; ++h) {
            const __m256i samples = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * h));
            yHigh[h] = _mm256_slli_epi16(samples, 8);
            // Lanes of even pixels hold U << 8, of odd pixels V << 8.
            const __m256i chroma = _mm256_and_si256(samples, highBytes);
            const __m256i blueRed = _mm256_mulhi_epu16(chroma, blueRedFactors);
            const __m256i greens = _mm256_mulhi_epu16(chroma, greenFactors);
            blue[h] = _mm256_sub_epi16(_mm256_shuffle_epi8(blueRed, evenLanes), _mm256_set1_epi16(277));
            red[h] = _mm256_sub_epi16(_mm256_shuffle_epi8(blueRed, oddLanes), _mm256_set1_epi16(223));
            green[h] = _mm256_sub_epi16(_mm256_sub_epi16(_mm256_set1_epi16(136), greens),
                                        _mm256_shuffle_epi8(greens, swapLanes));
        }
        // Each half is 16 pixels in lanes [0-7 | 8-15]; the pack below
        // interleaves the halves by lane and its reordering undoes that.
        Pixels32(out, yHigh, blue, green, red);
    }
    return g;
}

const Kernels kAvx2 = {Avx2Pair, Avx2Groups, "avx2"};

FlashKernel Best() { return __builtin_cpu_supports("avx2") ? FlashKernel::Avx2 : FlashKernel::Sse2; }

const Kernels* KernelsOf(FlashKernel kernel)
{
    switch (kernel) {
    case FlashKernel::Avx2: return &kAvx2;
    case FlashKernel::Sse2: return &kSse2;
    case FlashKernel::Scalar: break;
    }
    return &kScalar;
}

#else

FlashKernel Best() { return FlashKernel::Scalar; }
const Kernels* KernelsOf(FlashKernel) { return &kScalar; }

#endif

std::atomic<const Kernels*> g_kernels{KernelsOf(Best())};

}  // namespace

FlashBgr FlashYuvToBgr(BYTE y, BYTE u, BYTE v)
{
    BYTE bgr[3];
    Put(bgr, y, Terms(u, v));
    return {bgr[0], bgr[1], bgr[2]};
}

void ConvertYuv420ToRgb24(const CodecPlaneSet& planes, BYTE* out, LONG width, LONG height, LONG direction)
{
    if (width <= 0 || height <= 1 || direction == 0) return;
    const Kernels& kernels = *g_kernels.load(std::memory_order_relaxed);
    const std::ptrdiff_t rowStep = 3 * static_cast<std::ptrdiff_t>(direction);
    BYTE* first = direction < 0 ? out - rowStep * (height - 1) : out;
    for (LONG r = 0; r + 1 < height; r += 2) {
        const BYTE* y0 = planes.Y[r];
        const BYTE* y1 = planes.Y[r + 1];
        const BYTE* u = planes.U[r];
        const BYTE* v = planes.V[r + 1];
        BYTE* out0 = first + rowStep * r;
        BYTE* out1 = out0 + rowStep;
        const LONG done = kernels.pair(y0, y1, u, v, out0, out1, width);
        ScalarPair(y0, y1, u, v, out0, out1, done, width);
    }
}

void ConvertYuy2ToRgb24(const BYTE* src, BYTE* dst, ULONG totalBytes, ULONG sourceRowBytes, LONG destinationSkip)
{
    if (sourceRowBytes < 8) return;
    const Kernels& kernels = *g_kernels.load(std::memory_order_relaxed);
    BYTE* out = dst;
    for (ULONG used = 0; used < totalBytes; used += std::min(sourceRowBytes, totalBytes - used)) {
        const ULONG groups = std::min(sourceRowBytes, totalBytes - used) / 8;
        const BYTE* in = src + used;
        const ULONG done = kernels.groups(in, out, groups);
        ScalarGroups(in + 8 * done, out + 12 * done, groups - done);
        out += 12 * groups;
        out += destinationSkip;
    }
}

FlashKernel BestFlashKernel() { return Best(); }

bool UseFlashKernel(FlashKernel kernel)
{
    if (static_cast<int>(kernel) > static_cast<int>(Best())) return false;
    g_kernels.store(KernelsOf(kernel), std::memory_order_relaxed);
    return true;
}

const char* FlashKernelName() { return g_kernels.load(std::memory_order_relaxed)->name; }
