#include "ColorConvert.h"

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CW_HAVE_AVX2_KERNEL 1
#endif

namespace {

// The terms of every byte value, and the clamp that halves the doubled
// scale: index v + kClampBias for sums v in -768..1279.
struct ConvertTables {
    int y[256];
    int redV[256];
    int blueU[256];
    int greenU[256];  // before the common shift
    int greenV[256];
    BYTE clamp[2048];
};
constexpr int kClampBias = 768;

ConvertTables BuildTables()
{
    ConvertTables t{};
    for (int x = 0; x < 256; ++x) {
        // >> on negative ints is arithmetic here (C++20).
        t.y[x] = (76309 * (x - 16)) >> 15;
        t.redV[x] = (104597 * (x - 128)) >> 15;
        t.blueU[x] = (132201 * (x - 128)) >> 15;
        t.greenU[x] = 25675 * (x - 128);
        t.greenV[x] = 53279 * (x - 128);
    }
    for (int v = -kClampBias; v < 2048 - kClampBias; ++v) {
        BYTE out;
        if (v < 0) {
            out = 0;
        } else if (v <= 510) {
            out = static_cast<BYTE>(v >> 1);
        } else {
            out = 255;
        }
        t.clamp[v + kClampBias] = out;
    }
    return t;
}

const ConvertTables& Tables()
{
    static const ConvertTables tables = BuildTables();
    return tables;
}

// Columns [from, w) of picture rows y and y + 1 (from a multiple of 4),
// four pixels of both rows per step: two chroma pairs.
void TableColumns(const BYTE* y0, const BYTE* y1, const BYTE* u, const BYTE* v, BYTE* out0, BYTE* out1,
                  std::size_t from, std::size_t width)
{
    const ConvertTables& t = Tables();
    const BYTE* clamp = t.clamp + kClampBias;
    for (std::size_t x = from; x < width; x += 4) {
        for (std::size_t half = 0; half < 4; half += 2) {
            const std::size_t c = (x + half) / 2;
            const int redV = t.redV[v[c]];
            const int blueU = t.blueU[u[c]];
            const int green = (t.greenU[u[c]] + t.greenV[v[c]]) >> 15;
            for (std::size_t i = 0; i < 2; ++i) {
                const std::size_t px = x + half + i;
                const int ya = t.y[y0[px]];
                const int yb = t.y[y1[px]];
                out0[3 * px + 0] = clamp[ya + blueU];
                out0[3 * px + 1] = clamp[ya - green];
                out0[3 * px + 2] = clamp[ya + redV];
                out1[3 * px + 0] = clamp[yb + blueU];
                out1[3 * px + 1] = clamp[yb - green];
                out1[3 * px + 2] = clamp[yb + redV];
            }
        }
    }
}

using RowPairKernel = std::size_t (*)(const BYTE* y0, const BYTE* y1, const BYTE* u, const BYTE* v, BYTE* out0,
                                      BYTE* out1, std::size_t width);

std::size_t NoVectorColumns(const BYTE*, const BYTE*, const BYTE*, const BYTE*, BYTE*, BYTE*, std::size_t)
{
    return 0;
}

#if defined(CW_HAVE_AVX2_KERNEL)

#define CW_AVX2 __attribute__((target("avx2")))

// The table terms computed in 16-bit lanes. Each constant above 2^15 is
// split into a multiple of 2^15 and a rest, so the shifted product is the
// multiple's whole part plus a high-half multiplication (which floors just
// as the arithmetic shift does):
//   (76309 d) >> 15  = 2 d + ((21546 d) >> 16),  d = Y - 16
//   (104597 e) >> 15 = 3 e + ((12586 e) >> 16),  e = V - 128
//   (132201 e) >> 15 = 4 e + ((2258 e) >> 16),   e = U - 128
//   (25675 eu + 53279 ev) >> 15 = ev + ((25675 eu + 20511 ev) >> 15)
// and the clamp table is (sum >> 1) saturated to 0..255.

// The byte shuffles that interleave 16 B, G and R bytes: part p, channel c
// picks, for byte i of output part p, the pixel (16 p + i) / 3 when that
// byte is channel c, else nothing (0x80). The same in both 128-bit lanes.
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

// 16 B, G, R bytes (each channel in its own register) as 48 interleaved
// bytes B G R B G R ..., in each 128-bit lane.
CW_AVX2 inline void Interleave3(__m256i b, __m256i g, __m256i r, __m256i out[3])
{
    for (int part = 0; part < 3; ++part) {
        const __m256i* mask = reinterpret_cast<const __m256i*>(kInterleave.m[part]);
        out[part] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(b, _mm256_load_si256(mask)),
                                                    _mm256_shuffle_epi8(g, _mm256_load_si256(mask + 1))),
                                    _mm256_shuffle_epi8(r, _mm256_load_si256(mask + 2)));
    }
}

// 32 sums (two halves of 16 in 16-bit lanes) halved and saturated to bytes,
// in order (packus works per lane: the quarters go back in place after).
CW_AVX2 inline __m256i HalveAndPack(const __m256i v[2])
{
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(_mm256_srai_epi16(v[0], 1), _mm256_srai_epi16(v[1], 1)),
                                    0xD8);
}

// 16 chroma samples less 128; the 64-bit quarters reordered so that
// doubling each lane's samples gives pixels 0-15 and 16-31 in order.
CW_AVX2 inline __m256i ChromaOffsets(const BYTE* p)
{
    const __m256i s = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_permute4x64_epi64(_mm256_sub_epi16(s, _mm256_set1_epi16(128)), 0xD8);
}

// 32 pixels (two halves of 16 in 16-bit lanes) of B, G, R sums to 96 bytes.
CW_AVX2 inline void StoreBgr(BYTE* out, const __m256i b[2], const __m256i g[2], const __m256i r[2])
{
    __m256i parts[3];
    Interleave3(HalveAndPack(b), HalveAndPack(g), HalveAndPack(r), parts);
    // Lane 0 holds bytes 0-47 of the 96, lane 1 bytes 48-95.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(parts[0], parts[1], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(parts[2], parts[0], 0x30));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64), _mm256_permute2x128_si256(parts[1], parts[2], 0x31));
}

// The luma term of 16 pixels.
CW_AVX2 inline __m256i LumaTerm(__m128i y)
{
    const __m256i d = _mm256_sub_epi16(_mm256_cvtepu8_epi16(y), _mm256_set1_epi16(16));
    return _mm256_add_epi16(_mm256_add_epi16(d, d), _mm256_mulhi_epi16(d, _mm256_set1_epi16(21546)));
}

// One row of 32 pixels from its luma terms and the chroma terms doubled to
// pixels.
CW_AVX2 inline void Row32(const BYTE* y, BYTE* out, const __m256i blue[2], const __m256i green[2],
                          const __m256i red[2])
{
    const __m256i luma[2] = {LumaTerm(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y))),
                             LumaTerm(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 16)))};
    __m256i b[2], g[2], r[2];
    for (int h = 0; h < 2; ++h) {
        b[h] = _mm256_add_epi16(luma[h], blue[h]);
        g[h] = _mm256_sub_epi16(luma[h], green[h]);
        r[h] = _mm256_add_epi16(luma[h], red[h]);
    }
    StoreBgr(out, b, g, r);
}

// 32 columns of two rows a step; returns the columns done.
CW_AVX2 std::size_t Avx2Columns(const BYTE* y0, const BYTE* y1, const BYTE* u, const BYTE* v, BYTE* out0, BYTE* out1,
                                std::size_t width)
{
    const __m256i greenFactors = _mm256_set1_epi32(25675 | (20511 << 16));
    std::size_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m256i eu = ChromaOffsets(u + x / 2), ev = ChromaOffsets(v + x / 2);
        const __m256i blue = _mm256_add_epi16(_mm256_slli_epi16(eu, 2), _mm256_mulhi_epi16(eu, _mm256_set1_epi16(2258)));
        const __m256i red = _mm256_add_epi16(_mm256_add_epi16(ev, _mm256_add_epi16(ev, ev)),
                                             _mm256_mulhi_epi16(ev, _mm256_set1_epi16(12586)));
        const __m256i mixLo = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(eu, ev), greenFactors), 15);
        const __m256i mixHi = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(eu, ev), greenFactors), 15);
        const __m256i green = _mm256_add_epi16(ev, _mm256_packs_epi32(mixLo, mixHi));
        const __m256i blues[2] = {_mm256_unpacklo_epi16(blue, blue), _mm256_unpackhi_epi16(blue, blue)};
        const __m256i greens[2] = {_mm256_unpacklo_epi16(green, green), _mm256_unpackhi_epi16(green, green)};
        const __m256i reds[2] = {_mm256_unpacklo_epi16(red, red), _mm256_unpackhi_epi16(red, red)};
        Row32(y0 + x, out0 + 3 * x, blues, greens, reds);
        Row32(y1 + x, out1 + 3 * x, blues, greens, reds);
    }
    return x;
}

RowPairKernel ChooseKernel()
{
    return __builtin_cpu_supports("avx2") ? Avx2Columns : NoVectorColumns;
}

#else

RowPairKernel ChooseKernel() { return NoVectorColumns; }

#endif

const RowPairKernel g_vectorColumns = ChooseKernel();

bool Convert(const BYTE* i420, BYTE* rgb, int w, int h, RowPairKernel vectorColumns)
{
    if (!i420 || !rgb || !CColorConvert::SizeSupported(w, h)) return false;
    const std::size_t width = static_cast<std::size_t>(w);
    const std::size_t height = static_cast<std::size_t>(h);
    const std::size_t outStride = 3 * width;
    const BYTE* uPlane = i420 + width * height;
    const BYTE* vPlane = uPlane + (width / 2) * (height / 2);

    for (std::size_t y = 0; y < height; y += 2) {
        const BYTE* y0 = i420 + y * width;
        const BYTE* y1 = y0 + width;
        const BYTE* u = uPlane + (y / 2) * (width / 2);
        const BYTE* v = vPlane + (y / 2) * (width / 2);
        // Picture row y is output row h-1-y.
        BYTE* out0 = rgb + (height - 1 - y) * outStride;
        BYTE* out1 = out0 - outStride;
        const std::size_t done = vectorColumns(y0, y1, u, v, out0, out1, width);
        TableColumns(y0, y1, u, v, out0, out1, done, width);
    }
    return true;
}

}  // namespace

CColorConvert::CColorConvert() { (void)Tables(); }

bool CColorConvert::I420ToRGB24(const BYTE* i420, BYTE* rgb, int w, int h) const
{
    return Convert(i420, rgb, w, h, g_vectorColumns);
}

bool CColorConvert::I420ToRGB24Tables(const BYTE* i420, BYTE* rgb, int w, int h) const
{
    return Convert(i420, rgb, w, h, NoVectorColumns);
}

const char* CColorConvert::KernelName() { return g_vectorColumns == NoVectorColumns ? "tables" : "avx2"; }
