#include "ChangeLevel.h"

#include <cmath>
#include <cstdint>

#include "win32/bitmap.h"

#if defined(__SSE2__)
#include <emmintrin.h>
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
// where it is not 0 (the whole frame).
enum MaskMode { kNoMask, kKeepClear, kKeepSet };

template <MaskMode Mode>
void ScalarRun(const BYTE* ref, const BYTE* cur, const BYTE* mask, std::size_t count, std::size_t step, Sums& s)
{
    for (std::size_t i = 0, o = 0; i < count; ++i, o += step) {
        if (Mode == kKeepClear && mask[o] != 0) continue;
        if (Mode == kKeepSet && mask[o] == 0) continue;
        const unsigned d = ref[o] > cur[o] ? unsigned(ref[o] - cur[o]) : unsigned(cur[o] - ref[o]);
        s.sum += d;
        s.squares += d * d;
        ++s.count;
    }
}

#if defined(__SSE2__)

// The first bytes of 16 pixels of Step bytes, in some order (the sums do
// not care).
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
                const __m128i clear = _mm_cmpeq_epi8(FirstBytes<Step>(mask), zero);
                d = Mode == kKeepClear ? _mm_and_si128(d, clear) : _mm_andnot_si128(clear, d);
                clear8 = _mm_sub_epi8(clear8, clear);
                mask += 16 * Step;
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
    auto total = [](__m128i v) {
        alignas(16) std::uint64_t lanes[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
        return lanes[0] + lanes[1];
    };
    const std::size_t done = (count / 16) * 16;
    s.sum += total(sum);
    s.squares += total(squares64);
    if constexpr (Mode == kNoMask) {
        s.count += done;
    } else if constexpr (Mode == kKeepClear) {
        s.count += total(clearCount);
    } else {
        s.count += done - total(clearCount);
    }
    ScalarRun<Mode>(ref, cur, mask, count - done, Step, s);
}

template <MaskMode Mode>
void Run(const BYTE* ref, const BYTE* cur, const BYTE* mask, std::size_t count, std::size_t step, Sums& s)
{
    switch (step) {
    case 1: SimdRun<1, Mode>(ref, cur, mask, count, s); return;
    case 2: SimdRun<2, Mode>(ref, cur, mask, count, s); return;
    case 3: SimdRun<3, Mode>(ref, cur, mask, count, s); return;
    case 4: SimdRun<4, Mode>(ref, cur, mask, count, s); return;
    default: ScalarRun<Mode>(ref, cur, mask, count, step, s); return;
    }
}

#else

template <MaskMode Mode>
void Run(const BYTE* ref, const BYTE* cur, const BYTE* mask, std::size_t count, std::size_t step, Sums& s)
{
    ScalarRun<Mode>(ref, cur, mask, count, step, s);
}

#endif

// `count` pixels from byte offset `offset`.
void Count(const ChangeLevelInput& in, MaskMode mode, std::size_t offset, std::size_t count, Sums& s)
{
    const std::size_t step = static_cast<std::size_t>(in.bytesPerPixel);
    const BYTE* ref = in.reference + offset;
    const BYTE* cur = in.current + offset;
    const BYTE* mask = in.mask ? in.mask + offset : nullptr;
    switch (mode) {
    case kNoMask: Run<kNoMask>(ref, cur, mask, count, step, s); break;
    case kKeepClear: Run<kKeepClear>(ref, cur, mask, count, step, s); break;
    case kKeepSet: Run<kKeepSet>(ref, cur, mask, count, step, s); break;
    }
}

}  // namespace

double CalcChangeLevel(const ChangeLevelInput& in)
{
    if (!in.reference || !in.current || in.width <= 0 || in.height <= 0 || in.bytesPerPixel <= 0) return 0;
    const std::size_t w = static_cast<std::size_t>(in.width);
    const std::size_t hgt = static_cast<std::size_t>(in.height);
    const std::size_t s = static_cast<std::size_t>(in.bytesPerPixel);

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
                Count(in, mode, static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(left) * s, columns,
                      sums);
        }
    } else {
        const MaskMode mode = in.mask ? kKeepSet : kNoMask;
        const std::size_t stride = static_cast<std::size_t>(WidthBytes(w, s * 8));
        area = static_cast<std::int64_t>(w * hgt);
        for (std::size_t y = 0; y < hgt; ++y) Count(in, mode, y * stride, w, sums);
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
