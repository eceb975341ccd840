// The integer inverse transform (the AAN algorithm on pre-scaled
// coefficients) and the YCbCr to RGB row conversion, both on 16-bit values
// with saturating arithmetic. The vector forms do exactly the operations of
// the portable forms, lane by lane, so both give the same bytes.
#include <algorithm>

#include "jpeg_internal.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mjpg {
namespace {

#if defined(__x86_64__)
// Wider forms are compiled for AVX2 and used only where the processor has it.
#define CW_AVX2 __attribute__((target("avx2")))
const bool g_haveAvx2 = __builtin_cpu_supports("avx2");
#endif

// Transform constants in Q14: the multiply keeps the high word of
// (4 x value) x constant, which is value x constant.
constexpr SHORT kC1414 = 23170;  // 1.414213562
constexpr SHORT kC1848 = 30274;  // 1.847759065
constexpr SHORT kC1082 = 17734;  // 1.082392200
constexpr SHORT kC0613 = 10046;  // 2.613125930 - 2

// JFIF full-range factors in Q14, applied to 4 x (chroma - 128) the same way
// but rounded: a truncated term would bias every pixel by half a step.
constexpr SHORT kCrToR = 22970;  // 1.402
constexpr SHORT kCbToG = 5636;   // 0.344
constexpr SHORT kCrToG = 11698;  // 0.714
constexpr SHORT kCbToB = 29032;  // 1.772

inline SHORT Sat(LONG v) { return static_cast<SHORT>(std::clamp<LONG>(v, -32768, 32767)); }
inline SHORT Add(SHORT a, SHORT b) { return Sat(static_cast<LONG>(a) + b); }
inline SHORT Sub(SHORT a, SHORT b) { return Sat(static_cast<LONG>(a) - b); }
inline SHORT MulHigh(SHORT a, SHORT b) { return static_cast<SHORT>((static_cast<LONG>(a) * b) >> 16); }
inline SHORT Times4(SHORT a) { return Add(Add(a, a), Add(a, a)); }
inline SHORT MulRound(SHORT a, SHORT b) { return static_cast<SHORT>((static_cast<LONG>(a) * b + 0x8000) >> 16); }

// One 8-point transform over v[0], v[step], ... v[7 * step], in place.
void Idct1D(SHORT* v, int step)
{
    const SHORT d0 = v[0], d1 = v[step], d2 = v[2 * step], d3 = v[3 * step];
    const SHORT d4 = v[4 * step], d5 = v[5 * step], d6 = v[6 * step], d7 = v[7 * step];

    // Even part.
    const SHORT tmp10 = Add(d0, d4);
    const SHORT tmp11 = Sub(d0, d4);
    const SHORT tmp13 = Add(d2, d6);
    const SHORT tmp12 = Sub(MulHigh(Times4(Sub(d2, d6)), kC1414), tmp13);
    const SHORT e0 = Add(tmp10, tmp13);
    const SHORT e3 = Sub(tmp10, tmp13);
    const SHORT e1 = Add(tmp11, tmp12);
    const SHORT e2 = Sub(tmp11, tmp12);

    // Odd part.
    const SHORT z13 = Add(d5, d3);
    const SHORT z10 = Sub(d5, d3);
    const SHORT z11 = Add(d1, d7);
    const SHORT z12 = Sub(d1, d7);
    const SHORT o7 = Add(z11, z13);
    const SHORT o11 = MulHigh(Times4(Sub(z11, z13)), kC1414);
    const SHORT z5 = MulHigh(Times4(Add(z10, z12)), kC1848);
    const SHORT o10 = Sub(MulHigh(Times4(z12), kC1082), z5);
    const SHORT z10x2613 = Add(MulHigh(Times4(z10), kC0613), Add(z10, z10));
    const SHORT o12 = Sub(z5, z10x2613);
    const SHORT o6 = Sub(o12, o7);
    const SHORT o5 = Sub(o11, o6);
    const SHORT o4 = Add(o10, o5);

    v[0] = Add(e0, o7);
    v[7 * step] = Sub(e0, o7);
    v[step] = Add(e1, o6);
    v[6 * step] = Sub(e1, o6);
    v[2 * step] = Add(e2, o5);
    v[5 * step] = Sub(e2, o5);
    v[4 * step] = Add(e3, o4);
    v[3 * step] = Sub(e3, o4);
}

inline BYTE ToSample(SHORT v)
{
    const SHORT s = Add(static_cast<SHORT>(v >> 5), 128);
    return static_cast<BYTE>(std::clamp<SHORT>(s, 0, 255));
}

#if defined(__SSE2__)

inline __m128i VTimes4(__m128i a)
{
    a = _mm_adds_epi16(a, a);
    return _mm_adds_epi16(a, a);
}
inline __m128i VMul(__m128i a, SHORT c) { return _mm_mulhi_epi16(a, _mm_set1_epi16(c)); }
// The high word of a x c rounded: the carry of the low word's top bit.
inline __m128i VMulRound(__m128i a, SHORT c)
{
    const __m128i k = _mm_set1_epi16(c);
    return _mm_add_epi16(_mm_mulhi_epi16(a, k), _mm_srli_epi16(_mm_mullo_epi16(a, k), 15));
}

// The same transform as Idct1D on eight lanes at once.
inline void VIdct1D(__m128i d[8])
{
    const __m128i tmp10 = _mm_adds_epi16(d[0], d[4]);
    const __m128i tmp11 = _mm_subs_epi16(d[0], d[4]);
    const __m128i tmp13 = _mm_adds_epi16(d[2], d[6]);
    const __m128i tmp12 = _mm_subs_epi16(VMul(VTimes4(_mm_subs_epi16(d[2], d[6])), kC1414), tmp13);
    const __m128i e0 = _mm_adds_epi16(tmp10, tmp13);
    const __m128i e3 = _mm_subs_epi16(tmp10, tmp13);
    const __m128i e1 = _mm_adds_epi16(tmp11, tmp12);
    const __m128i e2 = _mm_subs_epi16(tmp11, tmp12);

    const __m128i z13 = _mm_adds_epi16(d[5], d[3]);
    const __m128i z10 = _mm_subs_epi16(d[5], d[3]);
    const __m128i z11 = _mm_adds_epi16(d[1], d[7]);
    const __m128i z12 = _mm_subs_epi16(d[1], d[7]);
    const __m128i o7 = _mm_adds_epi16(z11, z13);
    const __m128i o11 = VMul(VTimes4(_mm_subs_epi16(z11, z13)), kC1414);
    const __m128i z5 = VMul(VTimes4(_mm_adds_epi16(z10, z12)), kC1848);
    const __m128i o10 = _mm_subs_epi16(VMul(VTimes4(z12), kC1082), z5);
    const __m128i z10x2613 = _mm_adds_epi16(VMul(VTimes4(z10), kC0613), _mm_adds_epi16(z10, z10));
    const __m128i o12 = _mm_subs_epi16(z5, z10x2613);
    const __m128i o6 = _mm_subs_epi16(o12, o7);
    const __m128i o5 = _mm_subs_epi16(o11, o6);
    const __m128i o4 = _mm_adds_epi16(o10, o5);

    d[0] = _mm_adds_epi16(e0, o7);
    d[7] = _mm_subs_epi16(e0, o7);
    d[1] = _mm_adds_epi16(e1, o6);
    d[6] = _mm_subs_epi16(e1, o6);
    d[2] = _mm_adds_epi16(e2, o5);
    d[5] = _mm_subs_epi16(e2, o5);
    d[4] = _mm_adds_epi16(e3, o4);
    d[3] = _mm_subs_epi16(e3, o4);
}

inline void Transpose8x8(__m128i r[8])
{
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]);
    const __m128i a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]);
    const __m128i a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]);
    const __m128i a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]);
    const __m128i a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2);
    const __m128i b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3);
    const __m128i b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6);
    const __m128i b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7);
    const __m128i b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

#endif

}  // namespace

void JpegIdct8x8Portable(const SHORT coefficients[64], const USHORT quant[64], BYTE* out, ULONG stride)
{
    SHORT work[64];
    for (int i = 0; i < 64; ++i) work[i] = Sat(static_cast<LONG>(coefficients[i]) * quant[i]);
    for (int column = 0; column < 8; ++column) Idct1D(work + column, 8);
    for (int row = 0; row < 8; ++row) {
        Idct1D(work + row * 8, 1);
        for (int x = 0; x < 8; ++x) out[row * stride + x] = ToSample(work[row * 8 + x]);
    }
}

namespace {

#if defined(__SSE2__)
// The bytes of a transformed block: (v >> 5) + 128, saturated.
inline void StoreBlock(const __m128i d[8], BYTE* out, ULONG stride)
{
    const __m128i bias = _mm_set1_epi16(128);
    for (int row = 0; row < 8; row += 2) {
        const __m128i a = _mm_adds_epi16(_mm_srai_epi16(d[row], 5), bias);
        const __m128i b = _mm_adds_epi16(_mm_srai_epi16(d[row + 1], 5), bias);
        const __m128i bytes = _mm_packus_epi16(a, b);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + row * stride), bytes);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (row + 1) * stride), _mm_srli_si128(bytes, 8));
    }
}

inline void TransformBlock(__m128i d[8])
{
    VIdct1D(d);  // columns: each lane is one
    Transpose8x8(d);
    VIdct1D(d);  // rows, now in the lanes
    Transpose8x8(d);
}
#endif

}  // namespace

void JpegIdctBlock(const SHORT* coefficients, BYTE* out, ULONG stride)
{
#if defined(__SSE2__)
    __m128i d[8];
    for (int i = 0; i < 8; ++i) d[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(coefficients + i * kPairStride));
    TransformBlock(d);
    StoreBlock(d, out, stride);
#else
    SHORT work[64];
    USHORT one[64];
    for (int i = 0; i < 64; ++i) {
        work[i] = coefficients[(i / 8) * kPairStride + i % 8];
        one[i] = 1;
    }
    JpegIdct8x8Portable(work, one, out, stride);
#endif
}

void JpegIdct8x8(const SHORT coefficients[64], const USHORT quant[64], BYTE* out, ULONG stride)
{
    alignas(32) SHORT pair[8 * kPairStride];
    for (int i = 0; i < 64; ++i) pair[(i / 8) * kPairStride + i % 8] = Sat(static_cast<LONG>(coefficients[i]) * quant[i]);
    JpegIdctBlock(pair, out, stride);
}

void JpegIdctPairByBlock(const SHORT* coefficients, BYTE* out0, ULONG stride0, BYTE* out1, ULONG stride1)
{
    JpegIdctBlock(coefficients, out0, stride0);
    JpegIdctBlock(coefficients + 8, out1, stride1);
}

#if defined(__x86_64__)
namespace {

// The same transform as VIdct1D on two blocks at once, one in each 128-bit
// lane: every operation works lane by lane as the SSE2 one does.
CW_AVX2 inline __m256i WTimes4(__m256i a)
{
    a = _mm256_adds_epi16(a, a);
    return _mm256_adds_epi16(a, a);
}
CW_AVX2 inline __m256i WMul(__m256i a, SHORT c) { return _mm256_mulhi_epi16(a, _mm256_set1_epi16(c)); }

// From `in` (a pair's coefficients, or the rows of the first pass) into `d`;
// the first pass takes the coefficients straight from memory, so that they
// need no copy on the stack.
CW_AVX2 inline void WIdct1D(const __m256i* in, __m256i d[8])
{
    const __m256i tmp10 = _mm256_adds_epi16(in[0], in[4]);
    const __m256i tmp11 = _mm256_subs_epi16(in[0], in[4]);
    const __m256i tmp13 = _mm256_adds_epi16(in[2], in[6]);
    const __m256i tmp12 = _mm256_subs_epi16(WMul(WTimes4(_mm256_subs_epi16(in[2], in[6])), kC1414), tmp13);
    const __m256i e0 = _mm256_adds_epi16(tmp10, tmp13);
    const __m256i e3 = _mm256_subs_epi16(tmp10, tmp13);
    const __m256i e1 = _mm256_adds_epi16(tmp11, tmp12);
    const __m256i e2 = _mm256_subs_epi16(tmp11, tmp12);

    const __m256i z13 = _mm256_adds_epi16(in[5], in[3]);
    const __m256i z10 = _mm256_subs_epi16(in[5], in[3]);
    const __m256i z11 = _mm256_adds_epi16(in[1], in[7]);
    const __m256i z12 = _mm256_subs_epi16(in[1], in[7]);
    const __m256i o7 = _mm256_adds_epi16(z11, z13);
    const __m256i o11 = WMul(WTimes4(_mm256_subs_epi16(z11, z13)), kC1414);
    const __m256i z5 = WMul(WTimes4(_mm256_adds_epi16(z10, z12)), kC1848);
    const __m256i o10 = _mm256_subs_epi16(WMul(WTimes4(z12), kC1082), z5);
    const __m256i z10x2613 = _mm256_adds_epi16(WMul(WTimes4(z10), kC0613), _mm256_adds_epi16(z10, z10));
    const __m256i o12 = _mm256_subs_epi16(z5, z10x2613);
    const __m256i o6 = _mm256_subs_epi16(o12, o7);
    const __m256i o5 = _mm256_subs_epi16(o11, o6);
    const __m256i o4 = _mm256_adds_epi16(o10, o5);

    d[0] = _mm256_adds_epi16(e0, o7);
    d[7] = _mm256_subs_epi16(e0, o7);
    d[1] = _mm256_adds_epi16(e1, o6);
    d[6] = _mm256_subs_epi16(e1, o6);
    d[2] = _mm256_adds_epi16(e2, o5);
    d[5] = _mm256_subs_epi16(e2, o5);
    d[4] = _mm256_adds_epi16(e3, o4);
    d[3] = _mm256_subs_epi16(e3, o4);
}

// The unpacks work within each lane: each block is transposed on its own.
CW_AVX2 inline void WTranspose8x8(__m256i r[8])
{
    const __m256i a0 = _mm256_unpacklo_epi16(r[0], r[1]);
    const __m256i a1 = _mm256_unpackhi_epi16(r[0], r[1]);
    const __m256i a2 = _mm256_unpacklo_epi16(r[2], r[3]);
    const __m256i a3 = _mm256_unpackhi_epi16(r[2], r[3]);
    const __m256i a4 = _mm256_unpacklo_epi16(r[4], r[5]);
    const __m256i a5 = _mm256_unpackhi_epi16(r[4], r[5]);
    const __m256i a6 = _mm256_unpacklo_epi16(r[6], r[7]);
    const __m256i a7 = _mm256_unpackhi_epi16(r[6], r[7]);
    const __m256i b0 = _mm256_unpacklo_epi32(a0, a2);
    const __m256i b1 = _mm256_unpackhi_epi32(a0, a2);
    const __m256i b2 = _mm256_unpacklo_epi32(a1, a3);
    const __m256i b3 = _mm256_unpackhi_epi32(a1, a3);
    const __m256i b4 = _mm256_unpacklo_epi32(a4, a6);
    const __m256i b5 = _mm256_unpackhi_epi32(a4, a6);
    const __m256i b6 = _mm256_unpacklo_epi32(a5, a7);
    const __m256i b7 = _mm256_unpackhi_epi32(a5, a7);
    r[0] = _mm256_unpacklo_epi64(b0, b4);
    r[1] = _mm256_unpackhi_epi64(b0, b4);
    r[2] = _mm256_unpacklo_epi64(b1, b5);
    r[3] = _mm256_unpackhi_epi64(b1, b5);
    r[4] = _mm256_unpacklo_epi64(b2, b6);
    r[5] = _mm256_unpackhi_epi64(b2, b6);
    r[6] = _mm256_unpacklo_epi64(b3, b7);
    r[7] = _mm256_unpackhi_epi64(b3, b7);
}

CW_AVX2 void IdctPairAvx2(const SHORT* coefficients, BYTE* out0, ULONG stride0, BYTE* out1, ULONG stride1)
{
    __m256i rows[8], d[8];
    WIdct1D(reinterpret_cast<const __m256i*>(coefficients), rows);  // kPairStride values: one row of each block
    WTranspose8x8(rows);
    WIdct1D(rows, d);
    WTranspose8x8(d);
    const __m256i bias = _mm256_set1_epi16(128);
    // The two blocks side by side in one plane (a luma pair): whole rows of 16.
    const bool sideBySide = out1 == out0 + 8 && stride1 == stride0;
    for (int row = 0; row < 8; row += 2) {
        const __m256i a = _mm256_adds_epi16(_mm256_srai_epi16(d[row], 5), bias);
        const __m256i b = _mm256_adds_epi16(_mm256_srai_epi16(d[row + 1], 5), bias);
        // Lane 0: block 0's rows `row` and `row` + 1; lane 1: block 1's.
        const __m256i bytes = _mm256_packus_epi16(a, b);
        if (sideBySide) {
            const __m256i rows = _mm256_permute4x64_epi64(bytes, 0xD8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out0 + row * stride0), _mm256_castsi256_si128(rows));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out0 + (row + 1) * stride0), _mm256_extracti128_si256(rows, 1));
        } else {
            const __m128i first = _mm256_castsi256_si128(bytes), second = _mm256_extracti128_si256(bytes, 1);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out0 + row * stride0), first);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out0 + (row + 1) * stride0), _mm_srli_si128(first, 8));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out1 + row * stride1), second);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out1 + (row + 1) * stride1), _mm_srli_si128(second, 8));
        }
    }
}

}  // namespace
#endif

void JpegIdctPair(const SHORT* coefficients, BYTE* out0, ULONG stride0, BYTE* out1, ULONG stride1)
{
#if defined(__x86_64__)
    if (g_haveAvx2) {
        IdctPairAvx2(coefficients, out0, stride0, out1, stride1);
        return;
    }
#endif
    JpegIdctPairByBlock(coefficients, out0, stride0, out1, stride1);
}

void JpegRgb24RowPortable(const BYTE* y, const BYTE* cb, const BYTE* cr, BYTE* out, ULONG width)
{
    for (ULONG x = 0; x < width; x += 2) {
        const SHORT u = static_cast<SHORT>((cb[x / 2] - 128) * 4);
        const SHORT v = static_cast<SHORT>((cr[x / 2] - 128) * 4);
        const SHORT red = MulRound(v, kCrToR);
        const SHORT greenU = MulRound(u, kCbToG);
        const SHORT greenV = MulRound(v, kCrToG);
        const SHORT blue = MulRound(u, kCbToB);
        for (ULONG i = x; i < x + 2; ++i) {
            const SHORT luma = y[i];
            out[3 * i + 0] = static_cast<BYTE>(std::clamp<SHORT>(Add(luma, blue), 0, 255));
            out[3 * i + 1] = static_cast<BYTE>(std::clamp<SHORT>(Sub(Sub(luma, greenU), greenV), 0, 255));
            out[3 * i + 2] = static_cast<BYTE>(std::clamp<SHORT>(Add(luma, red), 0, 255));
        }
    }
}

#if defined(__SSE2__)
namespace {

// Four B G R 0 pixels (32 bits each) to 12 bytes B G R B G R ... in the
// low bytes of the result (the top four are zero).
inline __m128i PackBgr4(__m128i bgr0)
{
    const __m128i low24 = _mm_set1_epi64x(0x0000000000FFFFFF);
    const __m128i next24 = _mm_set1_epi64x(0x0000FFFFFF000000);
    // In each 64-bit half: pixel 0 stays, pixel 1 moves down one byte.
    const __m128i halves =
        _mm_or_si128(_mm_and_si128(bgr0, low24), _mm_and_si128(_mm_srli_epi64(bgr0, 8), next24));
    // The upper half's 6 bytes join the lower half's.
    const __m128i lowHalf = _mm_set_epi32(0, 0, 0x0000FFFF, static_cast<int>(0xFFFFFFFF));
    const __m128i upperHalf = _mm_set_epi32(0, static_cast<int>(0xFFFFFFFF), static_cast<int>(0xFFFF0000), 0);
    return _mm_or_si128(_mm_and_si128(halves, lowHalf), _mm_and_si128(_mm_srli_si128(halves, 2), upperHalf));
}

}  // namespace
#endif

void JpegRgb24RowSse2(const BYTE* y, const BYTE* cb, const BYTE* cr, BYTE* out, ULONG width)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i centre = _mm_set1_epi16(128);
    ULONG x = 0;
    // Each group writes 4 bytes past its 48: the next group overwrites them,
    // and the last 16 pixels of the row go the portable way.
    for (; x + 32 <= width; x += 16) {
        const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
        const __m128i u8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + x / 2));
        const __m128i v8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + x / 2));
        const __m128i u = _mm_slli_epi16(_mm_sub_epi16(_mm_unpacklo_epi8(u8, zero), centre), 2);
        const __m128i v = _mm_slli_epi16(_mm_sub_epi16(_mm_unpacklo_epi8(v8, zero), centre), 2);
        const __m128i red = VMulRound(v, kCrToR);
        const __m128i greenU = VMulRound(u, kCbToG);
        const __m128i greenV = VMulRound(v, kCrToG);
        const __m128i blue = VMulRound(u, kCbToB);
        __m128i channel[3][2];
        for (int half = 0; half < 2; ++half) {
            const __m128i l = half == 0 ? _mm_unpacklo_epi8(luma, zero) : _mm_unpackhi_epi8(luma, zero);
            // Each chroma value serves two neighbouring pixels.
            auto pair = [half](__m128i c) { return half == 0 ? _mm_unpacklo_epi16(c, c) : _mm_unpackhi_epi16(c, c); };
            channel[0][half] = _mm_adds_epi16(l, pair(blue));
            channel[1][half] = _mm_subs_epi16(_mm_subs_epi16(l, pair(greenU)), pair(greenV));
            channel[2][half] = _mm_adds_epi16(l, pair(red));
        }
        const __m128i b = _mm_packus_epi16(channel[0][0], channel[0][1]);
        const __m128i g = _mm_packus_epi16(channel[1][0], channel[1][1]);
        const __m128i r = _mm_packus_epi16(channel[2][0], channel[2][1]);
        const __m128i bgLow = _mm_unpacklo_epi8(b, g), bgHigh = _mm_unpackhi_epi8(b, g);
        const __m128i r0Low = _mm_unpacklo_epi8(r, zero), r0High = _mm_unpackhi_epi8(r, zero);
        BYTE* o = out + 3 * x;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), PackBgr4(_mm_unpacklo_epi16(bgLow, r0Low)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 12), PackBgr4(_mm_unpackhi_epi16(bgLow, r0Low)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 24), PackBgr4(_mm_unpacklo_epi16(bgHigh, r0High)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 36), PackBgr4(_mm_unpackhi_epi16(bgHigh, r0High)));
    }
    if (x < width) JpegRgb24RowPortable(y + x, cb + x / 2, cr + x / 2, out + 3 * x, width - x);
#else
    JpegRgb24RowPortable(y, cb, cr, out, width);
#endif
}

#if defined(__x86_64__)
namespace {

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

// 2 x (chroma - 128) for 16 samples, the 64-bit quarters reordered so that
// doubling each lane's values gives pixels 0-15 and 16-31 in order.
CW_AVX2 inline __m256i Chroma16(const BYTE* p)
{
    const __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_permute4x64_epi64(_mm256_slli_epi16(_mm256_sub_epi16(c, _mm256_set1_epi16(128)), 1), 0xD8);
}

// 32 pixels a step. MulRound(4 e, k) = (4 e k + 2^15) >> 16 is exactly the
// rounding high-half multiply of 2 e by k, (2 e k + 2^14) >> 15.
CW_AVX2 ULONG Rgb24RowAvx2(const BYTE* y, const BYTE* cb, const BYTE* cr, BYTE* out, ULONG width)
{
    ULONG x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m256i u = Chroma16(cb + x / 2), v = Chroma16(cr + x / 2);
        const __m256i terms[4] = {_mm256_mulhrs_epi16(u, _mm256_set1_epi16(kCbToB)),
                                  _mm256_mulhrs_epi16(u, _mm256_set1_epi16(kCbToG)),
                                  _mm256_mulhrs_epi16(v, _mm256_set1_epi16(kCrToG)),
                                  _mm256_mulhrs_epi16(v, _mm256_set1_epi16(kCrToR))};
        __m256i channel[3][2];
        for (int half = 0; half < 2; ++half) {
            const __m256i l =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x + 16 * half)));
            __m256i t[4];
            for (int k = 0; k < 4; ++k)
                t[k] = half == 0 ? _mm256_unpacklo_epi16(terms[k], terms[k]) : _mm256_unpackhi_epi16(terms[k], terms[k]);
            channel[0][half] = _mm256_adds_epi16(l, t[0]);
            channel[1][half] = _mm256_subs_epi16(_mm256_subs_epi16(l, t[1]), t[2]);
            channel[2][half] = _mm256_adds_epi16(l, t[3]);
        }
        __m256i bytes[3], parts[3];
        for (int c = 0; c < 3; ++c)
            bytes[c] = _mm256_permute4x64_epi64(_mm256_packus_epi16(channel[c][0], channel[c][1]), 0xD8);
        for (int part = 0; part < 3; ++part) {
            const __m256i* mask = reinterpret_cast<const __m256i*>(kInterleave.m[part]);
            parts[part] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(bytes[0], _mm256_load_si256(mask)),
                                                          _mm256_shuffle_epi8(bytes[1], _mm256_load_si256(mask + 1))),
                                          _mm256_shuffle_epi8(bytes[2], _mm256_load_si256(mask + 2)));
        }
        // Lane 0 holds bytes 0-47 of the 96, lane 1 bytes 48-95.
        BYTE* o = out + 3 * x;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute2x128_si256(parts[0], parts[1], 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), _mm256_permute2x128_si256(parts[2], parts[0], 0x30));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 64), _mm256_permute2x128_si256(parts[1], parts[2], 0x31));
    }
    return x;
}

}  // namespace
#endif

void JpegRgb24Row(const BYTE* y, const BYTE* cb, const BYTE* cr, BYTE* out, ULONG width)
{
#if defined(__x86_64__)
    if (g_haveAvx2) {
        const ULONG x = Rgb24RowAvx2(y, cb, cr, out, width);
        if (x < width) JpegRgb24RowSse2(y + x, cb + x / 2, cr + x / 2, out + 3 * x, width - x);
        return;
    }
#endif
    JpegRgb24RowSse2(y, cb, cr, out, width);
}

}  // namespace mjpg
