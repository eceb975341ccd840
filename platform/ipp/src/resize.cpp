/*
 * Resizes by bilinear interpolation in integer arithmetic. Both public calls forward to one
 * template that differs only in the channel count. It checks the arguments, clips the source ROI,
 * and has MakeTaps work out once per column and once per row which two source positions to blend
 * and how strongly. The pixel loop then only combines those two tables, so floating point stays
 * out of it.
 */
#include "ipp/ippi.h"

#include <algorithm>
#include <cmath>

#include "memory.h"

namespace {

// Weights are in 1/2048, fine enough that a result stays within 0.65 of the
// exact bilinear value; the weighted sum of four neighbours fits 32 bits.
constexpr int kWeightBits = 11;
constexpr int kWeightOne = 1 << kWeightBits;

// One axis of a sample: the value is first * (kWeightOne - weight) + second * weight, in units of
// 1/kWeightOne.
struct Tap {
    int first;   // index of the left (upper) neighbour
    int second;  // index of the right (lower) neighbour, the same at an edge
    int weight;  // share of the second neighbour, 0..kWeightOne
};

// Where each destination position samples the source range [lo, hi).
void MakeTaps(Tap* taps, int count, double factor, int lo, int hi)
{
    for (int i = 0; i < count; ++i) {
        // With factor 2 and range [0, 4), i = 1 gives s = 0.25, so first 0, second 1, weight 512.
        // For i = 0, s = -0.25 is clamped to 0, and for i = 7, 3.25 is clamped to 3, where both
        // neighbours are pixel 3.
        double s = lo + (i + 0.5) / factor - 0.5;
        s = std::clamp(s, static_cast<double>(lo), static_cast<double>(hi - 1));
        int first = static_cast<int>(std::floor(s));
        int weight = static_cast<int>(std::lround((s - first) * kWeightOne));
        // A fraction just under 1 can round up to the full 2048; it becomes the next pixel with
        // weight 0, so stored weights end at 2047.
        if (weight >= kWeightOne) {
            ++first;
            weight = 0;
        }
        first = std::min(first, hi - 1);
        taps[i] = {first, std::min(first + 1, hi - 1), weight};
    }
}

template <int Channels>
IppStatus Resize(const Ipp8u* pSrc, IppiSize srcSize, int srcStep, IppiRect srcRoi, Ipp8u* pDst, int dstStep,
                 IppiSize dstRoiSize, double xFactor, double yFactor, int interpolation)
{
    if (pSrc == nullptr || pDst == nullptr) return ippStsNullPtrErr;
    if (srcSize.width <= 0 || srcSize.height <= 0 || dstRoiSize.width <= 0 || dstRoiSize.height <= 0 ||
        srcRoi.width <= 0 || srcRoi.height <= 0)
        return ippStsSizeErr;
    if (srcStep < srcSize.width * Channels || dstStep < dstRoiSize.width * Channels) return ippStsStepErr;
    // Written as a negated comparison so that NaN is refused too; the factors are divisors in
    // MakeTaps.
    if (!(xFactor > 0.0) || !(yFactor > 0.0) || !std::isfinite(xFactor) || !std::isfinite(yFactor))
        return ippStsResizeFactorErr;
    if (interpolation != IPPI_INTER_LINEAR) return ippStsInterpolationErr;

    // The ROI is clipped to the image; nothing of it left is an error.
    const long long left = std::max<long long>(srcRoi.x, 0);
    // The sums are formed in 64 bits because x + width of a caller's ROI may overflow an int.
    // Sampling starts at the clipped edge: x = -10 with width 30 leaves columns 0 to 19, and
    // destination pixel 0 samples from column 0.
    const long long top = std::max<long long>(srcRoi.y, 0);
    const long long right = std::min<long long>(static_cast<long long>(srcRoi.x) + srcRoi.width, srcSize.width);
    const long long bottom = std::min<long long>(static_cast<long long>(srcRoi.y) + srcRoi.height, srcSize.height);
    if (right <= left || bottom <= top) return ippStsResizeNoOperationErr;

    // Both tables are obtained before the first write to the destination; if one fails, the other
    // is released on return.
    ipp_internal::Scratch<Tap> columns(static_cast<std::size_t>(dstRoiSize.width));
    ipp_internal::Scratch<Tap> rows(static_cast<std::size_t>(dstRoiSize.height));
    if (columns.Get() == nullptr || rows.Get() == nullptr) return ippStsMemAllocErr;
    // A destination wider than the scaled ROI repeats the last column: 10 source columns at factor
    // 2 into 30 pixels fill pixels 20 to 29 from column 9.
    MakeTaps(columns.Get(), dstRoiSize.width, xFactor, static_cast<int>(left), static_cast<int>(right));
    MakeTaps(rows.Get(), dstRoiSize.height, yFactor, static_cast<int>(top), static_cast<int>(bottom));

    for (int y = 0; y < dstRoiSize.height; ++y) {
        const Tap& row = rows[static_cast<std::size_t>(y)];
        const Ipp8u* upper = pSrc + static_cast<long long>(row.first) * srcStep;
        const Ipp8u* lower = pSrc + static_cast<long long>(row.second) * srcStep;
        Ipp8u* out = pDst + static_cast<long long>(y) * dstStep;
        const int wy = row.weight;
        for (int x = 0; x < dstRoiSize.width; ++x) {
            const Tap& col = columns[static_cast<std::size_t>(x)];
            const int wx = col.weight;
            const int a = col.first * Channels;
            const int b = col.second * Channels;
            for (int c = 0; c < Channels; ++c) {
                // Blends horizontally in the upper row, then the lower; the result still carries
                // 11 fraction bits.
                const int top2 = upper[a + c] * (kWeightOne - wx) + upper[b + c] * wx;
                const int bottom2 = lower[a + c] * (kWeightOne - wx) + lower[b + c] * wx;
                const int sum = top2 * (kWeightOne - wy) + bottom2 * wy;
                // The vertical blend brings the fraction to 22 bits, so half of that unit is added
                // and 22 bits are dropped. The weights sum to exactly 1 << 22, so the result
                // cannot pass 255 and needs no clamp; the largest sum, 255 * 4194304, is about
                // half the int range.
                out[x * Channels + c] = static_cast<Ipp8u>((sum + (1 << (2 * kWeightBits - 1))) >> (2 * kWeightBits));
            }
        }
    }
    return ippStsNoErr;
}

}  // namespace

IppStatus ippiResize_8u_C1R(const Ipp8u* pSrc, IppiSize srcSize, int srcStep, IppiRect srcRoi, Ipp8u* pDst,
                            int dstStep, IppiSize dstRoiSize, double xFactor, double yFactor, int interpolation)
{
    return Resize<1>(pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstRoiSize, xFactor, yFactor, interpolation);
}

IppStatus ippiResize_8u_C4R(const Ipp8u* pSrc, IppiSize srcSize, int srcStep, IppiRect srcRoi, Ipp8u* pDst,
                            int dstStep, IppiSize dstRoiSize, double xFactor, double yFactor, int interpolation)
{
    return Resize<4>(pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstRoiSize, xFactor, yFactor, interpolation);
}
