#include "ChangeLevel.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "win32/bitmap.h"

namespace {

// Counts of each difference 0..255; bins 256 and up take the pixels the
// mask leaves out (difference + 256), so no pixel needs a branch. Four interleaved tables keep runs of equal differences (most
// of a still picture) from waiting on one counter.
struct Histogram {
    static constexpr int kLanes = 4;
    static constexpr int kBins = 512;
    std::uint32_t lanes[kLanes][kBins];

    Histogram() { std::memset(lanes, 0, sizeof lanes); }

    std::uint64_t Count(int bin) const
    {
        std::uint64_t n = 0;
        for (const auto& lane : lanes) n += lane[bin];
        return n;
    }
};

inline unsigned AbsDiff(BYTE a, BYTE b) { return a > b ? unsigned(a - b) : unsigned(b - a); }

// One run of `count` pixels `step` bytes apart, from byte offset `offset`.
// Mask: 0 none; 1 count where the mask byte is 0; 2 where it is not 0.
template <std::size_t Step, int Mask>
void CountRun(Histogram& h, const BYTE* ref, const BYTE* cur, const BYTE* mask, std::size_t offset,
              std::size_t count, std::size_t step)
{
    const std::size_t stride = Step != 0 ? Step : step;
    ref += offset;
    cur += offset;
    if (Mask != 0) mask += offset;
    std::size_t i = 0;
    auto bin = [&](std::size_t k) -> unsigned {
        const unsigned d = AbsDiff(ref[k * stride], cur[k * stride]);
        if (Mask == 0) return d;
        const unsigned out = Mask == 1 ? (mask[k * stride] != 0) : (mask[k * stride] == 0);
        return d | (out << 8);
    };
    for (; i + 4 <= count; i += 4) {
        ++h.lanes[0][bin(i)];
        ++h.lanes[1][bin(i + 1)];
        ++h.lanes[2][bin(i + 2)];
        ++h.lanes[3][bin(i + 3)];
    }
    for (; i < count; ++i) ++h.lanes[0][bin(i)];
}

template <int Mask>
void CountRunAnyStep(Histogram& h, const BYTE* ref, const BYTE* cur, const BYTE* mask, std::size_t offset,
                     std::size_t count, std::size_t step)
{
    switch (step) {
    case 1: CountRun<1, Mask>(h, ref, cur, mask, offset, count, step); break;
    case 3: CountRun<3, Mask>(h, ref, cur, mask, offset, count, step); break;
    case 4: CountRun<4, Mask>(h, ref, cur, mask, offset, count, step); break;
    default: CountRun<0, Mask>(h, ref, cur, mask, offset, count, step); break;
    }
}

void Count(Histogram& h, const ChangeLevelInput& in, int maskSense, std::size_t offset, std::size_t count)
{
    const std::size_t step = static_cast<std::size_t>(in.bytesPerPixel);
    if (maskSense == 0) {
        CountRunAnyStep<0>(h, in.reference, in.current, in.mask, offset, count, step);
    } else if (maskSense == 1) {
        CountRunAnyStep<1>(h, in.reference, in.current, in.mask, offset, count, step);
    } else {
        CountRunAnyStep<2>(h, in.reference, in.current, in.mask, offset, count, step);
    }
}

}  // namespace

double CalcChangeLevel(const ChangeLevelInput& in)
{
    if (!in.reference || !in.current || in.width <= 0 || in.height <= 0 || in.bytesPerPixel <= 0) return 0;
    const std::size_t w = static_cast<std::size_t>(in.width);
    const std::size_t hgt = static_cast<std::size_t>(in.height);
    const std::size_t s = static_cast<std::size_t>(in.bytesPerPixel);

    Histogram hist;
    std::int64_t area = 0;
    if (in.haveRects) {
        // Rectangle rows are taken as w x s bytes, unpadded.
        const int maskSense = in.mask ? 1 : 0;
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
                Count(hist, in, maskSense, static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(left) * s, columns);
        }
    } else {
        const int maskSense = in.mask ? 2 : 0;
        const std::size_t stride = static_cast<std::size_t>(WidthBytes(w, s * 8));
        area = static_cast<std::int64_t>(w * hgt);
        for (std::size_t y = 0; y < hgt; ++y) Count(hist, in, maskSense, y * stride, w);
    }

    // The sum of the differences is an exact integer; the squares are summed
    // in extended precision, grouped by difference.
    std::uint64_t counts[256];
    std::uint64_t sum = 0;
    for (int d = 0; d < 256; ++d) {
        counts[d] = hist.Count(d);
        sum += counts[d] * static_cast<std::uint64_t>(d);
    }
    const long double n = static_cast<long double>(area);
    const double mean = static_cast<double>(static_cast<long double>(sum) / n);
    long double squares = 0;
    for (int d = 0; d < 256; ++d) {
        if (counts[d] == 0) continue;
        const long double e = static_cast<long double>(d) - static_cast<long double>(mean);
        squares += static_cast<long double>(counts[d]) * (e * e);
    }
    return static_cast<double>(std::sqrt(squares / (n - 1)));
}
