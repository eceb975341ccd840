#include "ipp/ippi.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Weights are in 1/2048, fine enough that a result stays within 0.65 of the
// exact bilinear value; the weighted sum of four neighbours fits 32 bits.
constexpr int kWeightBits = 11;
constexpr int kWeightOne = 1 << kWeightBits;

struct Tap {
    int first;   // index of the left (upper) neighbour
    int second;  // index of the right (lower) neighbour, the same at an edge
    int weight;  // share of the second neighbour, 0..kWeightOne
};

// Where each destination position samples the source range [lo, hi).
std::vector<Tap> MakeTaps(int count, double factor, int lo, int hi)
{
    std::vector<Tap> taps(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        double s = lo + (i + 0.5) / factor - 0.5;
        s = std::clamp(s, static_cast<double>(lo), static_cast<double>(hi - 1));
        int first = static_cast<int>(std::floor(s));
        int weight = static_cast<int>(std::lround((s - first) * kWeightOne));
        if (weight >= kWeightOne) {
            ++first;
            weight = 0;
        }
        first = std::min(first, hi - 1);
        taps[static_cast<std::size_t>(i)] = {first, std::min(first + 1, hi - 1), weight};
    }
    return taps;
}

}  // namespace

IppStatus ippiResize_8u_C1R(const Ipp8u* pSrc, IppiSize srcSize, int srcStep, IppiRect srcRoi, Ipp8u* pDst,
                            int dstStep, IppiSize dstRoiSize, double xFactor, double yFactor, int interpolation)
{
    if (pSrc == nullptr || pDst == nullptr) return ippStsNullPtrErr;
    if (srcSize.width <= 0 || srcSize.height <= 0 || dstRoiSize.width <= 0 || dstRoiSize.height <= 0 ||
        srcRoi.width <= 0 || srcRoi.height <= 0)
        return ippStsSizeErr;
    if (srcStep < srcSize.width || dstStep < dstRoiSize.width) return ippStsStepErr;
    if (!(xFactor > 0.0) || !(yFactor > 0.0) || !std::isfinite(xFactor) || !std::isfinite(yFactor))
        return ippStsResizeFactorErr;
    if (interpolation != IPPI_INTER_LINEAR) return ippStsInterpolationErr;

    // The ROI is clipped to the image; nothing of it left is an error.
    const long long left = std::max<long long>(srcRoi.x, 0);
    const long long top = std::max<long long>(srcRoi.y, 0);
    const long long right = std::min<long long>(static_cast<long long>(srcRoi.x) + srcRoi.width, srcSize.width);
    const long long bottom = std::min<long long>(static_cast<long long>(srcRoi.y) + srcRoi.height, srcSize.height);
    if (right <= left || bottom <= top) return ippStsResizeNoOperationErr;

    const std::vector<Tap> columns =
        MakeTaps(dstRoiSize.width, xFactor, static_cast<int>(left), static_cast<int>(right));
    const std::vector<Tap> rows = MakeTaps(dstRoiSize.height, yFactor, static_cast<int>(top), static_cast<int>(bottom));

    for (int y = 0; y < dstRoiSize.height; ++y) {
        const Tap& row = rows[static_cast<std::size_t>(y)];
        const Ipp8u* upper = pSrc + static_cast<long long>(row.first) * srcStep;
        const Ipp8u* lower = pSrc + static_cast<long long>(row.second) * srcStep;
        Ipp8u* out = pDst + static_cast<long long>(y) * dstStep;
        const int wy = row.weight;
        for (int x = 0; x < dstRoiSize.width; ++x) {
            const Tap& col = columns[static_cast<std::size_t>(x)];
            const int wx = col.weight;
            const int top2 = upper[col.first] * (kWeightOne - wx) + upper[col.second] * wx;
            const int bottom2 = lower[col.first] * (kWeightOne - wx) + lower[col.second] * wx;
            const int sum = top2 * (kWeightOne - wy) + bottom2 * wy;
            out[x] = static_cast<Ipp8u>((sum + (1 << (2 * kWeightBits - 1))) >> (2 * kWeightBits));
        }
    }
    return ippStsNoErr;
}
