#include "RgbKernels.h"

#include <atomic>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

struct Kernels {
    // [rgb555][pair]
    ULONG (*rows[2][2])(const UCHAR* y0, const UCHAR* y1, const UCHAR* cb, const UCHAR* cr, PUCHAR out0, PUCHAR out1,
                        ULONG width);
    const char* name;
};

ULONG NoColumns(const UCHAR*, const UCHAR*, const UCHAR*, const UCHAR*, PUCHAR, PUCHAR, ULONG) { return 0; }

const Kernels kScalar = {{{NoColumns, NoColumns}, {NoColumns, NoColumns}}, "scalar"};

#if defined(__x86_64__)

// The multipliers of the truncated fractions: floor(a * M / 65536) is
// floor(a * k / 125) for every a in 0..128 when M = ceil(65536 k / 125)
// (the error, under 128 / 65536, stays below the 1/125 step).
constexpr short kFraction76 = static_cast<short>(39846);  // T4: 516.608 = 516 + 76/125
constexpr short kFraction72 = static_cast<short>(37749);  // T1: 408.576 = 408 + 72/125
constexpr short kFraction16 = 8389;                       // T2: 208.128 = 208 + 16/125
constexpr short kFraction12 = 6292;                       // T3: 100.096 = 100 + 12/125
// The luma term's truncation, k(y) = 298 (y - 16) - L(y): 0 at 16, then one
// more at 17, 79, 141 (L(141) being one less) and 204, which is
// floor((y + 46) x 1052 / 65536); -1 below 16.
constexpr short kLumaStepOffset = 46;
constexpr short kLumaStep = 1052;
constexpr short kLumaOffset = -4768;  // 298 x -16

// The chroma terms are worked out once for the two rows of a pair, a chunk
// of columns at a time, into a buffer the rows then read: that keeps the
// rows' constants in registers. Per column, in 16-bit lanes, doubled (a
// chroma sample serves two neighbouring pixels).
constexpr ULONG kChunk = 64;
enum TermIndex { kBlueHigh, kBlueLow, kGreenHigh, kGreenLow, kRedHigh, kRedLow, kTermCount };

// SSE2 ----------------------------------------------------------------------

// A constant the compiler cannot see into: it would turn a pmullw by a
// constant into shifts and adds, and 16 > y into two instructions, which
// costs more here.
inline __m128i Opaque128(__m128i v)
{
    __asm__("" : "+x"(v));
    return v;
}

inline __m128i Signed128(__m128i magnitude, __m128i sign) { return _mm_sub_epi16(_mm_xor_si128(magnitude, sign), sign); }

// The terms of 8 chroma samples (u and v as 16-bit lanes, 0..255).
inline void ChromaTerms128(__m128i u, __m128i v, __m128i t[kTermCount])
{
    const __m128i mu = _mm_sub_epi16(u, _mm_set1_epi16(128));
    const __m128i mv = _mm_sub_epi16(v, _mm_set1_epi16(128));
    const __m128i su = _mm_srai_epi16(mu, 15);
    const __m128i sv = _mm_srai_epi16(mv, 15);
    const __m128i au = Signed128(mu, su);
    const __m128i av = Signed128(mv, sv);
    // The truncated fractions, sign(m) floor(|m| k / 125); T2 keeps |m| = 125 one less.
    const __m128i f4 = Signed128(_mm_mulhi_epu16(au, _mm_set1_epi16(kFraction76)), su);
    const __m128i f3 = Signed128(_mm_mulhi_epu16(au, _mm_set1_epi16(kFraction12)), su);
    const __m128i f1 = Signed128(_mm_mulhi_epu16(av, _mm_set1_epi16(kFraction72)), sv);
    const __m128i f2 = Signed128(
        _mm_add_epi16(_mm_mulhi_epu16(av, _mm_set1_epi16(kFraction16)), _mm_cmpeq_epi16(av, _mm_set1_epi16(125))), sv);
    // T4 = 256 (2 mu) + 4 mu + f4; T1 = 256 mv + 152 mv + f1;
    // -T2 - T3 = 256 (-mv) + 48 mv - 100 mu - f2 - f3.
    // The low terms carry R's constant, -4768, too.
    const __m128i offset = _mm_set1_epi16(kLumaOffset);
    t[kBlueHigh] = _mm_add_epi16(mu, mu);
    t[kBlueLow] = _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(mu, 2), f4), offset);
    t[kRedHigh] = mv;
    t[kRedLow] = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(mv, Opaque128(_mm_set1_epi16(152))), f1), offset);
    t[kGreenHigh] = _mm_sub_epi16(_mm_setzero_si128(), mv);
    t[kGreenLow] = _mm_sub_epi16(_mm_sub_epi16(_mm_add_epi16(_mm_mullo_epi16(mv, Opaque128(_mm_set1_epi16(48))), offset),
                                               _mm_mullo_epi16(mu, Opaque128(_mm_set1_epi16(100)))),
                                 _mm_add_epi16(f2, f3));
}

// Columns [0, n) of a chunk, n a multiple of 16: [column / 8][term].
inline void ChunkTerms128(const UCHAR* cb, const UCHAR* cr, ULONG n, __m128i (*terms)[kTermCount])
{
    const __m128i zero = _mm_setzero_si128();
    for (ULONG x = 0; x < n; x += 16) {
        __m128i t[kTermCount];
        ChromaTerms128(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + x / 2)), zero),
                       _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + x / 2)), zero), t);
        for (int i = 0; i < kTermCount; ++i) {
            terms[x / 8][i] = _mm_unpacklo_epi16(t[i], t[i]);
            terms[x / 8 + 1][i] = _mm_unpackhi_epi16(t[i], t[i]);
        }
    }
}

// R(y) + 4768 = L(y) - 256 y + 4768 for 8 luma samples (the low terms
// carry the -4768).
inline __m128i LumaRest128(__m128i y)
{
    const __m128i k = _mm_mulhi_epu16(_mm_add_epi16(y, _mm_set1_epi16(kLumaStepOffset)), _mm_set1_epi16(kLumaStep));
    const __m128i r = _mm_sub_epi16(_mm_mullo_epi16(y, Opaque128(_mm_set1_epi16(42))), k);
    // Below 16 truncated toward zero: one more.
    return _mm_sub_epi16(r, _mm_cmpgt_epi16(Opaque128(_mm_set1_epi16(16)), y));
}

inline __m128i Component(__m128i y, __m128i rest, __m128i high, __m128i low)
{
    return _mm_add_epi16(_mm_add_epi16(y, high), _mm_srai_epi16(_mm_add_epi16(rest, low), 8));
}

// Four B G R 0 pixels (32 bits each) as 12 bytes at the bottom.
inline __m128i Close12(__m128i bgr0)
{
    const __m128i first = _mm_set1_epi64x(0x0000000000FFFFFF);
    const __m128i second = _mm_set1_epi64x(0x0000FFFFFF000000);
    // Each 64-bit half: the second pixel moved down over the first's spare byte.
    const __m128i halves = _mm_or_si128(_mm_and_si128(bgr0, first), _mm_and_si128(_mm_srli_epi64(bgr0, 8), second));
    return _mm_or_si128(_mm_move_epi64(halves), _mm_slli_si128(_mm_unpackhi_epi64(halves, _mm_setzero_si128()), 6));
}

// 16 pixels' blue, green and red bytes as 48 bytes B G R B G R ...
inline void StoreRgb24x16(PUCHAR out, __m128i b, __m128i g, __m128i r)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i bg[2] = {_mm_unpacklo_epi8(b, g), _mm_unpackhi_epi8(b, g)};
    const __m128i r0[2] = {_mm_unpacklo_epi8(r, zero), _mm_unpackhi_epi8(r, zero)};
    const __m128i p0 = Close12(_mm_unpacklo_epi16(bg[0], r0[0]));
    const __m128i p1 = Close12(_mm_unpackhi_epi16(bg[0], r0[0]));
    const __m128i p2 = Close12(_mm_unpacklo_epi16(bg[1], r0[1]));
    const __m128i p3 = Close12(_mm_unpackhi_epi16(bg[1], r0[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(p0, _mm_slli_si128(p1, 12)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_or_si128(_mm_srli_si128(p1, 4), _mm_slli_si128(p2, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_or_si128(_mm_srli_si128(p2, 8), _mm_slli_si128(p3, 4)));
}

// 8 pixels of components (-277..534) as 16-bit RGB555 pixels.
inline __m128i Rgb555x8(__m128i b, __m128i g, __m128i r)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i top = _mm_set1_epi16(255);
    const __m128i five = _mm_set1_epi16(0xF8);
    b = _mm_min_epi16(_mm_max_epi16(b, zero), top);
    g = _mm_min_epi16(_mm_max_epi16(g, zero), top);
    r = _mm_min_epi16(_mm_max_epi16(r, zero), top);
    return _mm_or_si128(_mm_or_si128(_mm_srli_epi16(b, 3), _mm_slli_epi16(_mm_and_si128(g, five), 2)),
                        _mm_slli_epi16(_mm_and_si128(r, five), 7));
}

// 16 pixels of a row from their chunk terms (two groups of 8 columns).
template <bool kRgb555>
inline void Row16(const UCHAR* y, PUCHAR out, const __m128i (*terms)[kTermCount])
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    __m128i b[2], g[2], r[2];
    for (int h = 0; h < 2; ++h) {
        const __m128i yh = h == 0 ? _mm_unpacklo_epi8(luma, zero) : _mm_unpackhi_epi8(luma, zero);
        const __m128i rest = LumaRest128(yh);
        const __m128i* t = terms[h];
        b[h] = Component(yh, rest, t[kBlueHigh], t[kBlueLow]);
        g[h] = Component(yh, rest, t[kGreenHigh], t[kGreenLow]);
        r[h] = Component(yh, rest, t[kRedHigh], t[kRedLow]);
    }
    if constexpr (kRgb555) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), Rgb555x8(b[0], g[0], r[0]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), Rgb555x8(b[1], g[1], r[1]));
    } else {
        StoreRgb24x16(out, _mm_packus_epi16(b[0], b[1]), _mm_packus_epi16(g[0], g[1]), _mm_packus_epi16(r[0], r[1]));
    }
}

template <bool kRgb555, bool kPair>
ULONG Sse2Rows(const UCHAR* y0, const UCHAR* y1, const UCHAR* cb, const UCHAR* cr, PUCHAR out0, PUCHAR out1,
               ULONG width)
{
    constexpr ULONG kBytes = kRgb555 ? 2 : 3;
    const ULONG whole = width & ~15u;
    __m128i terms[kChunk / 8][kTermCount];
    for (ULONG x = 0; x < whole; x += kChunk) {
        const ULONG n = whole - x < kChunk ? whole - x : kChunk;
        ChunkTerms128(cb + x / 2, cr + x / 2, n, terms);
        for (ULONG i = 0; i < n; i += 16) Row16<kRgb555>(y0 + x + i, out0 + kBytes * (x + i), terms + i / 8);
        if constexpr (kPair) {
            for (ULONG i = 0; i < n; i += 16) Row16<kRgb555>(y1 + x + i, out1 + kBytes * (x + i), terms + i / 8);
        }
    }
    return whole;
}

const Kernels kSse2 = {{{Sse2Rows<false, false>, Sse2Rows<false, true>}, {Sse2Rows<true, false>, Sse2Rows<true, true>}},
                       "sse2"};

// AVX2 ----------------------------------------------------------------------

#define CW_AVX2 __attribute__((target("avx2")))

// c x in 16-bit lanes by one pmaddubsw, where the compiler would turn a
// multiplication by a constant into shifts and adds: x's low byte times c,
// its high byte times c's zero. Unsigned x (0..255) with c in 0..127;
// signed x (-128..127, the low byte read as signed) with c in 0..255.
CW_AVX2 inline __m256i TimesUnsigned(__m256i x, short c) { return _mm256_maddubs_epi16(x, _mm256_set1_epi16(c)); }
CW_AVX2 inline __m256i TimesSigned(__m256i x, short c) { return _mm256_maddubs_epi16(_mm256_set1_epi16(c), x); }

// The terms of 16 chroma samples (u and v as 16-bit lanes, 0..255; the
// terms are per lane, in the lanes' order).
CW_AVX2 inline void ChromaTerms256(__m256i u, __m256i v, __m256i t[kTermCount])
{
    const __m256i mu = _mm256_sub_epi16(u, _mm256_set1_epi16(128));
    const __m256i mv = _mm256_sub_epi16(v, _mm256_set1_epi16(128));
    const __m256i au = _mm256_abs_epi16(mu);
    const __m256i av = _mm256_abs_epi16(mv);
    // sign() leaves a zero fraction at m = 0, which it is.
    const __m256i f4 = _mm256_sign_epi16(_mm256_mulhi_epu16(au, _mm256_set1_epi16(kFraction76)), mu);
    const __m256i f3 = _mm256_sign_epi16(_mm256_mulhi_epu16(au, _mm256_set1_epi16(kFraction12)), mu);
    const __m256i f1 = _mm256_sign_epi16(_mm256_mulhi_epu16(av, _mm256_set1_epi16(kFraction72)), mv);
    const __m256i f2 = _mm256_sign_epi16(_mm256_add_epi16(_mm256_mulhi_epu16(av, _mm256_set1_epi16(kFraction16)),
                                                          _mm256_cmpeq_epi16(av, _mm256_set1_epi16(125))),
                                         mv);
    const __m256i offset = _mm256_set1_epi16(kLumaOffset);
    t[kBlueHigh] = _mm256_add_epi16(mu, mu);
    t[kBlueLow] = _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(mu, 2), f4), offset);
    t[kRedHigh] = mv;
    t[kRedLow] = _mm256_add_epi16(_mm256_add_epi16(TimesSigned(mv, 152), f1), offset);
    t[kGreenHigh] = _mm256_sub_epi16(_mm256_setzero_si256(), mv);
    t[kGreenLow] = _mm256_sub_epi16(_mm256_sub_epi16(_mm256_add_epi16(TimesSigned(mv, 48), offset), TimesSigned(mu, 100)),
                                    _mm256_add_epi16(f2, f3));
}

// 16 samples as 16-bit lanes, in order.
CW_AVX2 inline __m256i Widened(const UCHAR* p) { return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }

// Columns [0, n) of a chunk, n a multiple of 32: [column / 16][term].
CW_AVX2 inline void ChunkTerms256(const UCHAR* cb, const UCHAR* cr, ULONG n, __m256i (*terms)[kTermCount])
{
    for (ULONG x = 0; x < n; x += 32) {
        // The samples' 64-bit quarters reordered so that doubling each
        // lane's samples gives columns 0-15 (low) and 16-31 (high).
        __m256i t[kTermCount];
        ChromaTerms256(_mm256_permute4x64_epi64(Widened(cb + x / 2), 0xD8),
                       _mm256_permute4x64_epi64(Widened(cr + x / 2), 0xD8), t);
        for (int i = 0; i < kTermCount; ++i) {
            terms[x / 16][i] = _mm256_unpacklo_epi16(t[i], t[i]);
            terms[x / 16 + 1][i] = _mm256_unpackhi_epi16(t[i], t[i]);
        }
    }
}

CW_AVX2 inline __m256i Opaque256(__m256i v)
{
    __asm__("" : "+x"(v));
    return v;
}

CW_AVX2 inline __m256i LumaRest256(__m256i y)
{
    const __m256i k = _mm256_mulhi_epu16(_mm256_add_epi16(y, _mm256_set1_epi16(kLumaStepOffset)), _mm256_set1_epi16(kLumaStep));
    const __m256i r = _mm256_sub_epi16(TimesUnsigned(y, 42), k);
    return _mm256_sub_epi16(r, _mm256_cmpgt_epi16(Opaque256(_mm256_set1_epi16(16)), y));
}

CW_AVX2 inline __m256i Component(__m256i y, __m256i rest, __m256i high, __m256i low)
{
    return _mm256_add_epi16(_mm256_add_epi16(y, high), _mm256_srai_epi16(_mm256_add_epi16(rest, low), 8));
}

// The byte shuffles that interleave 16 blue, green and red bytes into 48:
// for byte i of 16-byte part p, channel c takes pixel (16 p + i) / 3 when
// that byte is channel c's, else nothing (0x80). The same in both lanes.
struct InterleaveMasks {
    alignas(32) UCHAR m[3][3][32];
};

constexpr InterleaveMasks MakeInterleaveMasks()
{
    InterleaveMasks t{};
    for (int part = 0; part < 3; ++part) {
        for (int channel = 0; channel < 3; ++channel) {
            for (int i = 0; i < 32; ++i) {
                const int k = 16 * part + i % 16;
                t.m[part][channel][i] = k % 3 == channel ? static_cast<UCHAR>(k / 3) : 0x80;
            }
        }
    }
    return t;
}

constexpr InterleaveMasks kInterleave = MakeInterleaveMasks();

// 32 pixels' components (two halves of 16, in order) as 96 bytes B G R ...
CW_AVX2 inline void StoreRgb24x32(PUCHAR out, const __m256i b[2], const __m256i g[2], const __m256i r[2])
{
    // packus interleaves the halves by 128-bit lane; the permute puts the
    // 64-bit quarters back in pixel order.
    const __m256i channel[3] = {_mm256_permute4x64_epi64(_mm256_packus_epi16(b[0], b[1]), 0xD8),
                                _mm256_permute4x64_epi64(_mm256_packus_epi16(g[0], g[1]), 0xD8),
                                _mm256_permute4x64_epi64(_mm256_packus_epi16(r[0], r[1]), 0xD8)};
    __m256i parts[3];
    for (int part = 0; part < 3; ++part) {
        const auto* mask = reinterpret_cast<const __m256i*>(kInterleave.m[part]);
        parts[part] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(channel[0], _mm256_load_si256(mask)),
                                                      _mm256_shuffle_epi8(channel[1], _mm256_load_si256(mask + 1))),
                                      _mm256_shuffle_epi8(channel[2], _mm256_load_si256(mask + 2)));
    }
    // Lane 0 of the parts is bytes 0-47 (pixels 0-15), lane 1 bytes 48-95.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(parts[0], parts[1], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(parts[2], parts[0], 0x30));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64), _mm256_permute2x128_si256(parts[1], parts[2], 0x31));
}

CW_AVX2 inline __m256i Rgb555x16(__m256i b, __m256i g, __m256i r)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i top = _mm256_set1_epi16(255);
    const __m256i five = _mm256_set1_epi16(0xF8);
    b = _mm256_min_epi16(_mm256_max_epi16(b, zero), top);
    g = _mm256_min_epi16(_mm256_max_epi16(g, zero), top);
    r = _mm256_min_epi16(_mm256_max_epi16(r, zero), top);
    return _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi16(b, 3), _mm256_slli_epi16(_mm256_and_si256(g, five), 2)),
                           _mm256_slli_epi16(_mm256_and_si256(r, five), 7));
}

// 32 pixels of a row from their chunk terms (two groups of 16 columns).
template <bool kRgb555>
CW_AVX2 inline void Row32(const UCHAR* y, PUCHAR out, const __m256i (*terms)[kTermCount])
{
    __m256i b[2], g[2], r[2];
    for (int h = 0; h < 2; ++h) {
        const __m256i yh = Widened(y + 16 * h);
        const __m256i rest = LumaRest256(yh);
        const __m256i* t = terms[h];
        b[h] = Component(yh, rest, t[kBlueHigh], t[kBlueLow]);
        g[h] = Component(yh, rest, t[kGreenHigh], t[kGreenLow]);
        r[h] = Component(yh, rest, t[kRedHigh], t[kRedLow]);
    }
    if constexpr (kRgb555) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), Rgb555x16(b[0], g[0], r[0]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), Rgb555x16(b[1], g[1], r[1]));
    } else {
        StoreRgb24x32(out, b, g, r);
    }
}

template <bool kRgb555, bool kPair>
CW_AVX2 ULONG Avx2Rows(const UCHAR* y0, const UCHAR* y1, const UCHAR* cb, const UCHAR* cr, PUCHAR out0, PUCHAR out1,
                       ULONG width)
{
    constexpr ULONG kBytes = kRgb555 ? 2 : 3;
    const ULONG whole = width & ~31u;
    __m256i terms[kChunk / 16][kTermCount];
    for (ULONG x = 0; x < whole; x += kChunk) {
        const ULONG n = whole - x < kChunk ? whole - x : kChunk;
        ChunkTerms256(cb + x / 2, cr + x / 2, n, terms);
        for (ULONG i = 0; i < n; i += 32) Row32<kRgb555>(y0 + x + i, out0 + kBytes * (x + i), terms + i / 16);
        if constexpr (kPair) {
            for (ULONG i = 0; i < n; i += 32) Row32<kRgb555>(y1 + x + i, out1 + kBytes * (x + i), terms + i / 16);
        }
    }
    // A last 16 columns with SSE2.
    return whole + Sse2Rows<kRgb555, kPair>(y0 + whole, kPair ? y1 + whole : nullptr, cb + whole / 2, cr + whole / 2,
                                            out0 + kBytes * whole, kPair ? out1 + kBytes * whole : nullptr, width - whole);
}

const Kernels kAvx2 = {{{Avx2Rows<false, false>, Avx2Rows<false, true>}, {Avx2Rows<true, false>, Avx2Rows<true, true>}},
                       "avx2"};

// AVX-512 (BW and VBMI) -------------------------------------------------------

#define CW_AVX512 __attribute__((target("avx512bw,avx512vbmi")))

CW_AVX512 inline __m512i TimesUnsigned(__m512i x, short c) { return _mm512_maddubs_epi16(x, _mm512_set1_epi16(c)); }
CW_AVX512 inline __m512i TimesSigned(__m512i x, short c) { return _mm512_maddubs_epi16(_mm512_set1_epi16(c), x); }

// The terms of 32 chroma samples (u and v as 16-bit lanes, 0..255).
CW_AVX512 inline void ChromaTerms512(__m512i u, __m512i v, __m512i t[kTermCount])
{
    const __m512i zero = _mm512_setzero_si512();
    const __m512i mu = _mm512_sub_epi16(u, _mm512_set1_epi16(128));
    const __m512i mv = _mm512_sub_epi16(v, _mm512_set1_epi16(128));
    const __m512i au = _mm512_abs_epi16(mu);
    const __m512i av = _mm512_abs_epi16(mv);
    const __mmask32 nu = _mm512_movepi16_mask(mu);  // m < 0
    const __mmask32 nv = _mm512_movepi16_mask(mv);
    const __m512i f4 = _mm512_mulhi_epu16(au, _mm512_set1_epi16(kFraction76));
    const __m512i f3 = _mm512_mulhi_epu16(au, _mm512_set1_epi16(kFraction12));
    const __m512i f1 = _mm512_mulhi_epu16(av, _mm512_set1_epi16(kFraction72));
    __m512i f2 = _mm512_mulhi_epu16(av, _mm512_set1_epi16(kFraction16));
    f2 = _mm512_mask_sub_epi16(f2, _mm512_cmpeq_epi16_mask(av, _mm512_set1_epi16(125)), f2, _mm512_set1_epi16(1));
    const __m512i offset = _mm512_set1_epi16(kLumaOffset);
    // The fractions take m's sign: added where m >= 0, subtracted where not.
    const __m512i blueLow = _mm512_add_epi16(_mm512_slli_epi16(mu, 2), offset);
    const __m512i redLow = _mm512_add_epi16(TimesSigned(mv, 152), offset);
    const __m512i greenLow = _mm512_sub_epi16(_mm512_add_epi16(TimesSigned(mv, 48), offset), TimesSigned(mu, 100));
    t[kBlueHigh] = _mm512_add_epi16(mu, mu);
    t[kBlueLow] = _mm512_mask_sub_epi16(_mm512_add_epi16(blueLow, f4), nu, blueLow, f4);
    t[kRedHigh] = mv;
    t[kRedLow] = _mm512_mask_sub_epi16(_mm512_add_epi16(redLow, f1), nv, redLow, f1);
    t[kGreenHigh] = _mm512_sub_epi16(zero, mv);
    const __m512i greenU = _mm512_mask_add_epi16(_mm512_sub_epi16(greenLow, f3), nu, greenLow, f3);
    t[kGreenLow] = _mm512_mask_add_epi16(_mm512_sub_epi16(greenU, f2), nv, greenU, f2);
}

// Columns [0, 64) of a block: [column / 32][term], each chroma sample doubled.
CW_AVX512 inline void BlockTerms512(const UCHAR* cb, const UCHAR* cr, __m512i (*terms)[kTermCount])
{
    __m512i t[kTermCount];
    ChromaTerms512(_mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb))),
                   _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cr))), t);
    // Lane i of the low half takes sample i / 2, of the high half 16 + i / 2.
    alignas(64) static constexpr short kTwice[2][32] = {
        {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15},
        {16, 16, 17, 17, 18, 18, 19, 19, 20, 20, 21, 21, 22, 22, 23, 23,
         24, 24, 25, 25, 26, 26, 27, 27, 28, 28, 29, 29, 30, 30, 31, 31}};
    for (int h = 0; h < 2; ++h) {
        const __m512i twice = _mm512_load_si512(kTwice[h]);
        for (int i = 0; i < kTermCount; ++i) terms[h][i] = _mm512_permutexvar_epi16(twice, t[i]);
    }
}

CW_AVX512 inline __m512i LumaRest512(__m512i y)
{
    const __m512i k = _mm512_mulhi_epu16(_mm512_add_epi16(y, _mm512_set1_epi16(kLumaStepOffset)), _mm512_set1_epi16(kLumaStep));
    const __m512i r = _mm512_sub_epi16(TimesUnsigned(y, 42), k);
    return _mm512_mask_add_epi16(r, _mm512_cmplt_epu16_mask(y, _mm512_set1_epi16(16)), r, _mm512_set1_epi16(1));
}

CW_AVX512 inline __m512i Component(__m512i y, __m512i rest, __m512i high, __m512i low)
{
    return _mm512_add_epi16(_mm512_add_epi16(y, high), _mm512_srai_epi16(_mm512_add_epi16(rest, low), 8));
}

// Byte permutes from the three packed channels of 64 pixels to 192 bytes
// B G R ...: packus leaves pixel p at byte Packed(p) (each 128-bit lane
// takes 8 pixels of the first half, then 8 of the second). For output part
// v, `blueGreen` picks blue (0..63) or green (64..127) bytes, `red` the red
// bytes where `redBytes` is set.
struct Rgb24Permutes {
    alignas(64) UCHAR blueGreen[3][64];
    alignas(64) UCHAR red[3][64];
    unsigned long long redBytes[3];
};

constexpr int Packed(int p) { return p < 32 ? (p / 8) * 16 + p % 8 : ((p - 32) / 8) * 16 + 8 + (p - 32) % 8; }

constexpr Rgb24Permutes MakeRgb24Permutes()
{
    Rgb24Permutes t{};
    for (int part = 0; part < 3; ++part) {
        for (int i = 0; i < 64; ++i) {
            const int byte = 64 * part + i;
            const int pixel = byte / 3;
            const int channel = byte % 3;
            t.blueGreen[part][i] = static_cast<UCHAR>(channel == 1 ? 64 + Packed(pixel) : Packed(pixel));
            t.red[part][i] = static_cast<UCHAR>(Packed(pixel));
            if (channel == 2) t.redBytes[part] |= 1ull << i;
        }
    }
    return t;
}

constexpr Rgb24Permutes kRgb24Permutes = MakeRgb24Permutes();

CW_AVX512 inline void StoreRgb24x64(PUCHAR out, const __m512i b[2], const __m512i g[2], const __m512i r[2])
{
    const __m512i blue = _mm512_packus_epi16(b[0], b[1]);
    const __m512i green = _mm512_packus_epi16(g[0], g[1]);
    const __m512i red = _mm512_packus_epi16(r[0], r[1]);
    for (int part = 0; part < 3; ++part) {
        const __m512i bg = _mm512_permutex2var_epi8(blue, _mm512_load_si512(kRgb24Permutes.blueGreen[part]), green);
        const __m512i bgr = _mm512_mask_permutexvar_epi8(bg, kRgb24Permutes.redBytes[part],
                                                         _mm512_load_si512(kRgb24Permutes.red[part]), red);
        _mm512_storeu_si512(out + 64 * part, bgr);
    }
}

CW_AVX512 inline __m512i Rgb555x32(__m512i b, __m512i g, __m512i r)
{
    const __m512i zero = _mm512_setzero_si512();
    const __m512i top = _mm512_set1_epi16(255);
    const __m512i five = _mm512_set1_epi16(0xF8);
    b = _mm512_min_epi16(_mm512_max_epi16(b, zero), top);
    g = _mm512_min_epi16(_mm512_max_epi16(g, zero), top);
    r = _mm512_min_epi16(_mm512_max_epi16(r, zero), top);
    return _mm512_or_si512(_mm512_or_si512(_mm512_srli_epi16(b, 3), _mm512_slli_epi16(_mm512_and_si512(g, five), 2)),
                           _mm512_slli_epi16(_mm512_and_si512(r, five), 7));
}

template <bool kRgb555>
CW_AVX512 inline void Row64(const UCHAR* y, PUCHAR out, const __m512i (*terms)[kTermCount])
{
    __m512i b[2], g[2], r[2];
    for (int h = 0; h < 2; ++h) {
        const __m512i yh = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 32 * h)));
        const __m512i rest = LumaRest512(yh);
        const __m512i* t = terms[h];
        b[h] = Component(yh, rest, t[kBlueHigh], t[kBlueLow]);
        g[h] = Component(yh, rest, t[kGreenHigh], t[kGreenLow]);
        r[h] = Component(yh, rest, t[kRedHigh], t[kRedLow]);
    }
    if constexpr (kRgb555) {
        _mm512_storeu_si512(out, Rgb555x32(b[0], g[0], r[0]));
        _mm512_storeu_si512(out + 64, Rgb555x32(b[1], g[1], r[1]));
    } else {
        StoreRgb24x64(out, b, g, r);
    }
}

template <bool kRgb555, bool kPair>
CW_AVX512 ULONG Avx512Rows(const UCHAR* y0, const UCHAR* y1, const UCHAR* cb, const UCHAR* cr, PUCHAR out0,
                           PUCHAR out1, ULONG width)
{
    constexpr ULONG kBytes = kRgb555 ? 2 : 3;
    const ULONG whole = width & ~63u;
    for (ULONG x = 0; x < whole; x += 64) {
        __m512i terms[2][kTermCount];
        BlockTerms512(cb + x / 2, cr + x / 2, terms);
        Row64<kRgb555>(y0 + x, out0 + kBytes * x, terms);
        if constexpr (kPair) Row64<kRgb555>(y1 + x, out1 + kBytes * x, terms);
    }
    // The last 32 and 16 columns with the narrower kernels.
    return whole + Avx2Rows<kRgb555, kPair>(y0 + whole, kPair ? y1 + whole : nullptr, cb + whole / 2, cr + whole / 2,
                                            out0 + kBytes * whole, kPair ? out1 + kBytes * whole : nullptr, width - whole);
}

const Kernels kAvx512 = {
    {{Avx512Rows<false, false>, Avx512Rows<false, true>}, {Avx512Rows<true, false>, Avx512Rows<true, true>}}, "avx512"};

RgbKernel Best()
{
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi")) return RgbKernel::Avx512;
    return __builtin_cpu_supports("avx2") ? RgbKernel::Avx2 : RgbKernel::Sse2;
}

const Kernels* KernelsOf(RgbKernel kernel)
{
    switch (kernel) {
    case RgbKernel::Avx512: return &kAvx512;
    case RgbKernel::Avx2: return &kAvx2;
    case RgbKernel::Sse2: return &kSse2;
    case RgbKernel::Scalar: break;
    }
    return &kScalar;
}

#else

RgbKernel Best() { return RgbKernel::Scalar; }
const Kernels* KernelsOf(RgbKernel) { return &kScalar; }

#endif

std::atomic<const Kernels*> g_kernels{KernelsOf(Best())};

}  // namespace

ULONG RgbKernelRows(bool rgb555, const UCHAR* y0, const UCHAR* y1, const UCHAR* cb, const UCHAR* cr, PUCHAR out0,
                    PUCHAR out1, ULONG width)
{
    const Kernels& k = *g_kernels.load(std::memory_order_relaxed);
    return k.rows[rgb555 ? 1 : 0][y1 != nullptr ? 1 : 0](y0, y1, cb, cr, out0, out1, width);
}

RgbKernel BestRgbKernel() { return Best(); }

bool UseRgbKernel(RgbKernel kernel)
{
    if (static_cast<int>(kernel) > static_cast<int>(Best())) return false;
    g_kernels.store(KernelsOf(kernel), std::memory_order_relaxed);
    return true;
}

const char* RgbKernelName() { return g_kernels.load(std::memory_order_relaxed)->name; }
