#include "ChangeLevel.h"

#include <atomic>
#include <cmath>
#include <cstdint>

#include "win32/bitmap.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// Exact integer sums over the counted pixels: the differences, their
// squares and how many there are.
struct Sums {
    std::uint64_t sum = 0;
    std::uint64_t squares = 0;
    std::uint64_t count = 0;
};

// Which pixels a mask keeps: none given; where its byte is 0 (rectangles);
// where it is not 0 (the whole frame); where the packed mask's byte (one a
// pixel) is not 0.
enum MaskMode { kNoMask, kKeepClear, kKeepSet, kPacked };

template <MaskMode Mode>
void ScalarRun(const BYTE* ref, const BYTE* cur, const BYTE* mask, std::size_t count, std::size_t step, Sums& s)
{
    for (std::size_t i = 0, o = 0; i < count; ++i, o += step) {
        if (Mode == kKeepClear && mask[o] != 0) continue;
        if (Mode == kKeepSet && mask[o] == 0) continue;
        if (Mode == kPacked && mask[i] == 0) continue;
        const unsigned d = ref[o] > cur[o] ? unsigned(ref[o] - cur[o]) : unsigned(cur[o] - ref[o]);
        s.sum += d;
        s.squares += d * d;
        ++s.count;
    }
}

using RunFunction = void (*)(const BYTE* ref, const BYTE* cur, const BYTE* mask, std::size_t count, Sums& s);

// The runs of one kernel, by mask mode and bytes per pixel (1 to 4; other
// sizes run the scalar loop).
struct KernelSet {
    RunFunction runs[4][4];
    const char* name;
    // Whether the packed mask pays with 3-byte pixels (else the mask as it
    // is serves better).
    bool packedForThreeBytes;
};

template <template <MaskMode, std::size_t> class Kernel>
constexpr KernelSet MakeKernelSet(const char* name, bool packedForThreeBytes)
{
    return {{{Kernel<kNoMask, 1>::Run, Kernel<kNoMask, 2>::Run, Kernel<kNoMask, 3>::Run, Kernel<kNoMask, 4>::Run},
             {Kernel<kKeepClear, 1>::Run, Kernel<kKeepClear, 2>::Run, Kernel<kKeepClear, 3>::Run,
              Kernel<kKeepClear, 4>::Run},
             {Kernel<kKeepSet, 1>::Run, Kernel<kKeepSet, 2>::Run, Kernel<kKeepSet, 3>::Run, Kernel<kKeepSet, 4>::Run},
             {Kernel<kPacked, 1>::Run, Kernel<kPacked, 2>::Run, Kernel<kPacked, 3>::Run, Kernel<kPacked, 4>::Run}},
            name, packedForThreeBytes};
}

template <MaskMode Mode, std::size_t Step>
struct ScalarKernel {
    static void Run(const BYTE* ref, const BYTE* cur, const BYTE* mask, std::size_t count, Sums& s)
    {
        ScalarRun<Mode>(ref, cur, mask, count, Step, s);
    }
};

constexpr KernelSet kScalar = MakeKernelSet<ScalarKernel>("scalar", true);

#if defined(__x86_64__) || defined(__i386__)

auto Total128(__m128i v)
{
    alignas(16) std::uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
    return lanes[0] + lanes[1];
}

// The first bytes of 16 pixels of Step bytes, in some order (the sums do
// not care; the packed mask, read in pixel order, is not used with 3-byte
// pixels here).
template <std::size_t Step>
inline __m128i FirstBytes(const BYTE* p)
{
    auto load = [p](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)); };
    if constexpr (Step == 1) {
        return load(0);
    } else if constexpr (Step == 2) {
        const __m128i even = _mm_set1_epi16(0x00FF);
        return _mm_packus_epi16(_mm_and_si128(load(0), even), _mm_and_si128(load(1), even));
    } else if constexpr (Step == 3) {
        // Pixel starts fall on bytes 0, 3, ... 45: in each 16-byte part they
        // sit at positions that the other parts leave free.
        const __m128i m0 = _mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1);
        const __m128i m1 = _mm_setr_epi8(0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0);
        const __m128i m2 = _mm_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0);
        return _mm_or_si128(_mm_or_si128(_mm_and_si128(load(0), m0), _mm_and_si128(load(1), m1)),
                            _mm_and_si128(load(2), m2));
    } else {
        static_assert(Step == 4);
        const __m128i low = _mm_set1_epi32(0xFF);
        const __m128i a = _mm_packs_epi32(_mm_and_si128(load(0), low), _mm_and_si128(load(1), low));
        const __m128i b = _mm_packs_epi32(_mm_and_si128(load(2), low), _mm_and_si128(load(3), low));
        return _mm_packus_epi16(a, b);
    }
}

// 16 pixels a step: absolute differences summed with the byte-sum
// instruction, squares with the multiply-add on 16-bit lanes.
template <std::size_t Step, MaskMode Mode>
void SimdRun(const BYTE* ref, const BYTE* cur, const BYTE* mask, std::size_t count, Sums& s)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i sum = zero, clearCount = zero, squares64 = zero;
    std::size_t blocks = count / 16;
    while (blocks != 0) {
        // 32-bit square lanes take at most 4 * 65025 a block, 8-bit counts of
        // clear mask bytes 1: flush both in time.
        const std::size_t chunk = blocks < 255 ? blocks : 255;
        __m128i squares32 = zero, clear8 = zero;
        for (std::size_t b = 0; b < chunk; ++b) {
            const __m128i r = FirstBytes<Step>(ref);
            const __m128i c = FirstBytes<Step>(cur);
            __m128i d = _mm_or_si128(_mm_subs_epu8(r, c), _mm_subs_epu8(c, r));
            if constexpr (Mode != kNoMask) {
                // 0xFF where the mask byte is 0; counted by subtracting -1.
                const __m128i m = Mode == kPacked ? FirstBytes<1>(mask) : FirstBytes<Step>(mask);
                const __m128i clear = _mm_cmpeq_epi8(m, zero);
                d = Mode == kKeepClear ? _mm_and_si128(d, clear) : _mm_andnot_si128(clear, d);
                clear8 = _mm_sub_epi8(clear8, clear);
                mask += Mode == kPacked ? 16 : 16 * Step;
            }
            sum = _mm_add_epi64(sum, _mm_sad_epu8(d, zero));
            const __m128i lo = _mm_unpacklo_epi8(d, zero);
            const __m128i hi = _mm_unpackhi_epi8(d, zero);
            squares32 = _mm_add_epi32(squares32, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
            ref += 16 * Step;
            cur += 16 * Step;
        }
        squares64 = _mm_add_epi64(squares64, _mm_unpacklo_epi32(squares32, zero));
        squares64 = _mm_add_epi64(squares64, _mm_unpackhi_epi32(squares32, zero));
        if constexpr (Mode != kNoMask) clearCount = _mm_add_epi64(clearCount, _mm_sad_epu8(clear8, zero));
        blocks -= chunk;
    }
    const std::size_t done = (count / 16) * 16;
    s.sum += Total128(sum);
    s.squares += Total128(squares64);
    if constexpr (Mode == kNoMask) {
        s.count += done;
    } else if constexpr (Mode == kKeepClear) {
        s.count += Total128(clearCount);
    } else {
        s.count += done - Total128(clearCount);
    }
    ScalarRun<Mode>(ref, cur, mask, count - done, Step, s);
}

template <MaskMode Mode, std::size_t Step>
struct Sse2Kernel {
    static void Run(const BYTE* ref, const BYTE* cur, const BYTE* mask, std::size_t count, Sums& s)
    {
        // The packed mask is in pixel order; these first bytes of 3-byte
        // pixels are not (the mask as it is is read instead when given).
        if constexpr (Mode == kPacked && Step == 3)
            ScalarRun<Mode>(ref, cur, mask, count, Step, s);
        else
            SimdRun<Step, Mode>(ref, cur, mask, count, s);
    }
};

constexpr KernelSet kSse2 = MakeKernelSet<Sse2Kernel>("sse2", false);

#define CW_SSSE3 __attribute__((target("ssse3,popcnt")))

// The byte shuffles that take the first bytes of 16 three-byte pixels, in
// pixel order, from the three 16-byte parts of their 48 bytes.
struct Thirds16 {
    alignas(16) BYTE m[3][16];
};

constexpr Thirds16 MakeThirds16()
{
    Thirds16 t{};
    for (int part = 0; part < 3; ++part)
        for (int pixel = 0; pixel < 16; ++pixel) {
            const int at = 3 * pixel - 16 * part;
            t.m[part][pixel] = at >= 0 && at < 16 ? static_cast<BYTE>(at) : 0x80;
        }
    return t;
}

constexpr Thirds16 kThirds16 = MakeThirds16();

template <std::size_t Step>
CW_SSSE3 inline __m128i FirstBytesInOrder(const BYTE* p)
{
    if constexpr (Step == 3) {
        __m128i out = _mm_setzero_si128();
        for (int part = 0; part < 3; ++part)
            out = _mm_or_si128(out, _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part)),
                                                     _mm_load_si128(reinterpret_cast<const __m128i*>(kThirds16.m[part]))));
        return out;
    } else {
        // The SSE2 gathering keeps pixel order for 1, 2 and 4 bytes.
        return FirstBytes<Step>(p);
    }
}

// The packed mask 16 pixels a step, in pixel order; steps whose mask bytes
// are all 0 do not read the frames.
template <MaskMode Mode, std::size_t Step>
struct Ssse3Kernel {
    CW_SSSE3 static void Run(const BYTE* ref, const BYTE* cur, const BYTE* mask, std::size_t count, Sums& s)
    {
        if constexpr (Mode != kPacked) {
            SimdRun<Step, Mode>(ref, cur, mask, count, s);
        } else {
            const __m128i zero = _mm_setzero_si128();
            __m128i sum = zero, squares64 = zero;
            std::size_t blocks = count / 16, kept = 0;
            while (blocks != 0) {
                const std::size_t chunk = blocks < 255 ? blocks : 255;
                __m128i squares32 = zero;
                for (std::size_t b = 0; b < chunk; ++b, ref += 16 * Step, cur += 16 * Step, mask += 16) {
                    const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask));
                    const int bits = _mm_movemask_epi8(keep);
                    if (bits == 0) continue;
                    kept += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(bits)));
                    const __m128i r = FirstBytesInOrder<Step>(ref);
                    const __m128i c = FirstBytesInOrder<Step>(cur);
                    const __m128i d = _mm_and_si128(_mm_or_si128(_mm_subs_epu8(r, c), _mm_subs_epu8(c, r)), keep);
                    sum = _mm_add_epi64(sum, _mm_sad_epu8(d, zero));
                    const __m128i lo = _mm_unpacklo_epi8(d, zero);
                    const __m128i hi = _mm_unpackhi_epi8(d, zero);
                    squares32 = _mm_add_epi32(squares32, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
                }
                squares64 = _mm_add_epi64(squares64, _mm_unpacklo_epi32(squares32, zero));
                squares64 = _mm_add_epi64(squares64, _mm_unpackhi_epi32(squares32, zero));
                blocks -= chunk;
            }
            s.sum += Total128(sum);
            s.squares += Total128(squares64);
            s.count += kept;
            ScalarRun<Mode>(ref, cur, mask, count % 16, Step, s);
        }
    }
};

constexpr KernelSet kSsse3 = MakeKernelSet<Ssse3Kernel>("ssse3", true);

#define CW_AVX2 __attribute__((target("avx2,popcnt")))

// The Thirds16 shuffles in both 128-bit lanes.
struct Thirds32 {
    alignas(32) BYTE m[3][32];
};

constexpr Thirds32 MakeThirds32()
{
    Thirds32 t{};
    for (int part = 0; part < 3; ++part)
        for (int i = 0; i < 32; ++i) t.m[part][i] = kThirds16.m[part][i % 16];
    return t;
}

constexpr Thirds32 kThirds32 = MakeThirds32();

// The first bytes of 32 pixels of Step bytes, in pixel order.
template <std::size_t Step>
CW_AVX2 inline __m256i FirstBytes32InOrder(const BYTE* p)
{
    if constexpr (Step == 1) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    } else if constexpr (Step == 2) {
        const __m256i even = _mm256_set1_epi16(0x00FF);
        const __m256i a = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), even);
        const __m256i b = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), even);
        return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
    } else if constexpr (Step == 3) {
        // Lane 0 takes pixels 0-15 (bytes 0-47), lane 1 pixels 16-31.
        __m256i out = _mm256_setzero_si256();
        for (int part = 0; part < 3; ++part) {
            const __m256i bytes = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 48 + 16 * part),
                                                      reinterpret_cast<const __m128i*>(p + 16 * part));
            out = _mm256_or_si256(
                out, _mm256_shuffle_epi8(bytes, _mm256_load_si256(reinterpret_cast<const __m256i*>(kThirds32.m[part]))));
        }
        return out;
    } else {
        static_assert(Step == 4);
        const __m256i low = _mm256_set1_epi32(0xFF);
        __m256i v[4];
        for (int i = 0; i < 4; ++i)
            v[i] = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i)), low);
        // Per lane the packs leave the 4-pixel groups in the order 0 2 4 6 | 1 3 5 7.
        const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3]));
        return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    }
}

CW_AVX2 inline std::uint64_t Total256(__m256i v)
{
    return Total128(_mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

// The packed mask 32 pixels a step (the other modes measured no faster in
// 256-bit lanes than in SSE2's, so they run as SSE2 does).
template <MaskMode Mode, std::size_t Step>
struct Avx2Kernel {
    CW_AVX2 static void Run(const BYTE* ref, const BYTE* cur, const BYTE* mask, std::size_t count, Sums& s)
    {
        if constexpr (Mode != kPacked) {
            SimdRun<Step, Mode>(ref, cur, mask, count, s);
        } else {
            const __m256i zero = _mm256_setzero_si256();
            __m256i sum = zero, squares64 = zero;
            std::size_t blocks = count / 32, kept = 0;
            while (blocks != 0) {
                const std::size_t chunk = blocks < 255 ? blocks : 255;
                __m256i squares32 = zero;
                for (std::size_t b = 0; b < chunk; ++b, ref += 32 * Step, cur += 32 * Step, mask += 32) {
                    // Packed bytes are 0xFF or 0: blocks outside the mask are
                    // not read at all.
                    const __m256i keep = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask));
                    if (_mm256_testz_si256(keep, keep)) continue;
                    kept += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(_mm256_movemask_epi8(keep))));
                    const __m256i r = FirstBytes32InOrder<Step>(ref);
                    const __m256i c = FirstBytes32InOrder<Step>(cur);
                    const __m256i d = _mm256_and_si256(_mm256_or_si256(_mm256_subs_epu8(r, c), _mm256_subs_epu8(c, r)), keep);
                    sum = _mm256_add_epi64(sum, _mm256_sad_epu8(d, zero));
                    const __m256i lo = _mm256_unpacklo_epi8(d, zero);
                    const __m256i hi = _mm256_unpackhi_epi8(d, zero);
                    squares32 = _mm256_add_epi32(squares32,
                                                 _mm256_add_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi)));
                }
                squares64 = _mm256_add_epi64(squares64, _mm256_unpacklo_epi32(squares32, zero));
                squares64 = _mm256_add_epi64(squares64, _mm256_unpackhi_epi32(squares32, zero));
                blocks -= chunk;
            }
            s.sum += Total256(sum);
            s.squares += Total256(squares64);
            s.count += kept;
            Ssse3Kernel<Mode, Step>::Run(ref, cur, mask, count % 32, s);
        }
    }
};

constexpr KernelSet kAvx2 = MakeKernelSet<Avx2Kernel>("avx2", true);

ChangeLevelKernel Best()
{
    if (!__builtin_cpu_supports("popcnt")) return ChangeLevelKernel::Sse2;
    return __builtin_cpu_supports("avx2") ? ChangeLevelKernel::Avx2
           : __builtin_cpu_supports("ssse3") ? ChangeLevelKernel::Ssse3
                                             : ChangeLevelKernel::Sse2;
}

const KernelSet* SetOf(ChangeLevelKernel kernel)
{
    switch (kernel) {
    case ChangeLevelKernel::Avx2: return &kAvx2;
    case ChangeLevelKernel::Ssse3: return &kSsse3;
    case ChangeLevelKernel::Sse2: return &kSse2;
    case ChangeLevelKernel::Scalar: break;
    }
    return &kScalar;
}

#else

ChangeLevelKernel Best() { return ChangeLevelKernel::Scalar; }
const KernelSet* SetOf(ChangeLevelKernel) { return &kScalar; }

#endif

std::atomic<const KernelSet*> g_kernels{SetOf(Best())};

// `count` pixels from byte offset `offset` (the packed mask from pixel
// `pixel`).
void Count(const KernelSet& kernels, const ChangeLevelInput& in, MaskMode mode, std::size_t offset,
           std::size_t pixel, std::size_t count, Sums& s)
{
    const std::size_t step = static_cast<std::size_t>(in.bytesPerPixel);
    const BYTE* ref = in.reference + offset;
    const BYTE* cur = in.current + offset;
    const BYTE* mask = mode == kPacked ? in.packedMask + pixel : in.mask ? in.mask + offset : nullptr;
    if (step >= 1 && step <= 4) {
        kernels.runs[mode][step - 1](ref, cur, mask, count, s);
        return;
    }
    switch (mode) {
    case kNoMask: ScalarRun<kNoMask>(ref, cur, mask, count, step, s); break;
    case kKeepClear: ScalarRun<kKeepClear>(ref, cur, mask, count, step, s); break;
    case kKeepSet: ScalarRun<kKeepSet>(ref, cur, mask, count, step, s); break;
    case kPacked: ScalarRun<kPacked>(ref, cur, mask, count, step, s); break;
    }
}

}  // namespace

double CalcChangeLevel(const ChangeLevelInput& in)
{
    if (!in.reference || !in.current || in.width <= 0 || in.height <= 0 || in.bytesPerPixel <= 0) return 0;
    const std::size_t w = static_cast<std::size_t>(in.width);
    const std::size_t hgt = static_cast<std::size_t>(in.height);
    const std::size_t s = static_cast<std::size_t>(in.bytesPerPixel);
    const KernelSet& kernels = *g_kernels.load(std::memory_order_relaxed);

    Sums sums;
    std::int64_t area = 0;
    if (in.haveRects) {
        // Rectangle rows are taken as w x s bytes, unpadded.
        const MaskMode mode = in.mask ? kKeepClear : kNoMask;
        const std::size_t stride = w * s;
        for (std::size_t r = 0; r < in.rectCount; ++r) {
            const DetectRect& rect = in.rects[r];
            if (rect.right <= rect.left || rect.bottom <= rect.top) continue;
            area += std::int64_t(rect.bottom - rect.top) * std::int64_t(rect.right - rect.left);
            // The engine keeps rectangles inside the frame; reads stay inside
            // it whatever a caller hands in.
            const std::int64_t left = rect.left < 0 ? 0 : rect.left;
            const std::int64_t right = rect.right > in.width ? in.width : rect.right;
            const std::int64_t top = rect.top < 0 ? 0 : rect.top;
            const std::int64_t bottom = rect.bottom > in.height ? in.height : rect.bottom;
            if (right <= left) continue;
            const std::size_t columns = static_cast<std::size_t>(right - left);
            for (std::int64_t y = top; y < bottom; ++y)
                Count(kernels, in, mode, static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(left) * s, 0, columns,
                      sums);
        }
    } else {
        const bool packed = in.packedMask && (s != 3 || kernels.packedForThreeBytes || !in.mask);
        const MaskMode mode = packed ? kPacked : in.mask ? kKeepSet : kNoMask;
        const std::size_t stride = static_cast<std::size_t>(WidthBytes(w, s * 8));
        area = static_cast<std::int64_t>(w * hgt);
        for (std::size_t y = 0; y < hgt; ++y) Count(kernels, in, mode, y * stride, y * w, w, sums);
    }

    // mean = (sum of d) / N, rounded to a double. The sum of (d - mean)^2 is
    // taken from the exact integer sums around the nearest whole number u:
    // sum (d - u)^2 + 2 (u - mean) sum (d - u) + count (u - mean)^2, where
    // only the last two terms are rounded, in extended precision.
    const long double n = static_cast<long double>(area);
    const double mean = static_cast<double>(static_cast<long double>(sums.sum) / n);
    long double squares = 0;
    if (sums.count != 0) {
        const std::int64_t u = static_cast<std::int64_t>(std::nearbyint(mean));
        const std::int64_t count = static_cast<std::int64_t>(sums.count);
        const std::int64_t sum = static_cast<std::int64_t>(sums.sum);
        const std::int64_t aroundU = static_cast<std::int64_t>(sums.squares) - 2 * u * sum + count * u * u;
        const std::int64_t offU = sum - count * u;
        const long double delta = static_cast<long double>(u) - static_cast<long double>(mean);
        squares = static_cast<long double>(aroundU) +
                  delta * (2 * static_cast<long double>(offU) + static_cast<long double>(count) * delta);
    }
    return static_cast<double>(std::sqrt(squares / (n - 1)));
}

std::vector<BYTE> PackWholeFrameMask(const BYTE* mask, int w, int h, int s)
{
    if (!mask || w <= 0 || h <= 0 || s <= 0) return {};
    const std::size_t width = static_cast<std::size_t>(w);
    const std::size_t step = static_cast<std::size_t>(s);
    const std::size_t stride = static_cast<std::size_t>(WidthBytes(width, step * 8));
    std::vector<BYTE> packed(width * static_cast<std::size_t>(h));
    for (std::size_t y = 0; y < static_cast<std::size_t>(h); ++y)
        for (std::size_t x = 0; x < width; ++x) packed[y * width + x] = mask[y * stride + x * step] != 0 ? 0xFF : 0;
    return packed;
}

ChangeLevelKernel BestChangeLevelKernel() { return Best(); }

bool UseChangeLevelKernel(ChangeLevelKernel kernel)
{
    if (static_cast<int>(kernel) > static_cast<int>(Best())) return false;
    g_kernels.store(SetOf(kernel), std::memory_order_relaxed);
    return true;
}

const char* ChangeLevelKernelName() { return g_kernels.load(std::memory_order_relaxed)->name; }
