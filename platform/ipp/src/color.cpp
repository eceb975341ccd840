/*
 * Converts packed 4:2:2 pixels to RGB, reorders the channels of three-byte pixels and mirrors such
 * pictures in place. The three calls share one shape: pointers, size and steps are checked first,
 * then rows are walked by their byte steps, so an error status comes back before any pixel is
 * written. Only the mirror needs working memory, one row taken through Scratch when rows are
 * exchanged. The calls keep no state between them.
 */
#include <algorithm>
#include <cstring>

#include "ipp/ippi.h"
#include "memory.h"

namespace {

Ipp8u Clamp(int v) { return static_cast<Ipp8u>(std::clamp(v, 0, 255)); }

bool BadSize(IppiSize roi) { return roi.width <= 0 || roi.height <= 0; }

}  // namespace

IppStatus ippiYCbCr422ToRGB_8u_C2C3R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roiSize)
{
    if (pSrc == nullptr || pDst == nullptr) return ippStsNullPtrErr;
    // Pixels are consumed in pairs that share one Cb and one Cr, so an odd width would read and
    // write past the row's end.
    if (BadSize(roiSize) || roiSize.width % 2 != 0) return ippStsSizeErr;
    if (srcStep < roiSize.width * 2 || dstStep < roiSize.width * 3) return ippStsStepErr;
    // The equations in 1/1024: 1.164 = 1192, 1.596 = 1634, 0.813 = 833,
    // 0.392 = 401, 2.017 = 2065.
    for (int y = 0; y < roiSize.height; ++y) {
        // The row offset is widened before multiplying, as height times step can exceed an int.
        const Ipp8u* in = pSrc + static_cast<long long>(y) * srcStep;
        Ipp8u* out = pDst + static_cast<long long>(y) * dstStep;
        for (int x = 0; x < roiSize.width; x += 2, in += 4, out += 6) {
            const int cb = in[1] - 128;
            const int cr = in[3] - 128;
            const int r = 1634 * cr;
            const int g = -833 * cr - 401 * cb;
            const int b = 2065 * cb;
            for (int i = 0; i < 2; ++i) {
                // The 512 is half of 1024, so the shift rounds to nearest. With neutral chroma, Y
                // = 235 gives 1192 * 219 + 512 = 261560, and >> 10 yields 255; Y = 16 yields 0.
                const int luma = 1192 * (in[2 * i] - 16) + 512;
                // Values below black or strongly coloured ones leave 0..255 here, so the clamp
                // must come before narrowing to a byte.
                out[3 * i + 0] = Clamp((luma + r) >> 10);
                out[3 * i + 1] = Clamp((luma + g) >> 10);
                out[3 * i + 2] = Clamp((luma + b) >> 10);
            }
        }
    }
    return ippStsNoErr;
}

IppStatus ippiSwapChannels_8u_C3R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roiSize,
                                  const int dstOrder[3])
{
    if (pSrc == nullptr || pDst == nullptr || dstOrder == nullptr) return ippStsNullPtrErr;
    if (BadSize(roiSize)) return ippStsSizeErr;
    if (srcStep < roiSize.width * 3 || dstStep < roiSize.width * 3) return ippStsStepErr;
    // An index outside 0..2 would read beyond p below. Repeats pass: {0, 0, 0} spreads the first
    // channel over all three, while {2, 1, 0} swaps the outer two.
    for (int c = 0; c < 3; ++c) {
        if (dstOrder[c] < 0 || dstOrder[c] > 2) return ippStsChannelOrderErr;
    }
    const int o0 = dstOrder[0], o1 = dstOrder[1], o2 = dstOrder[2];
    for (int y = 0; y < roiSize.height; ++y) {
        const Ipp8u* in = pSrc + static_cast<long long>(y) * srcStep;
        Ipp8u* out = pDst + static_cast<long long>(y) * dstStep;
        for (int x = 0; x < roiSize.width; ++x, in += 3, out += 3) {
            const Ipp8u p[3] = {in[0], in[1], in[2]};  // in place is allowed
            out[0] = p[o0];
            out[1] = p[o1];
            out[2] = p[o2];
        }
    }
    return ippStsNoErr;
}

IppStatus ippiMirror_8u_C3IR(Ipp8u* pSrcDst, int srcDstStep, IppiSize roiSize, IppiAxis flip)
{
    if (pSrcDst == nullptr) return ippStsNullPtrErr;
    if (BadSize(roiSize)) return ippStsSizeErr;
    const std::size_t rowBytes = static_cast<std::size_t>(roiSize.width) * 3;
    if (srcDstStep < roiSize.width * 3) return ippStsStepErr;
    const auto row = [&](int y) { return pSrcDst + static_cast<long long>(y) * srcDstStep; };
    if (flip == ippAxsHorizontal || flip == ippAxsBoth) {
        // Taken before any row moves, so a failed allocation leaves the picture as it was, also
        // for ippAxsBoth.
        ipp_internal::Scratch<Ipp8u> temp(rowBytes);
        if (temp.Get() == nullptr) return ippStsMemAllocErr;
        // Rows are exchanged from the outside in; with an odd height the middle row stays put.
        for (int top = 0, bottom = roiSize.height - 1; top < bottom; ++top, --bottom) {
            std::memcpy(temp.Get(), row(top), rowBytes);
            std::memcpy(row(top), row(bottom), rowBytes);
            std::memcpy(row(bottom), temp.Get(), rowBytes);
        }
    }
    if (flip == ippAxsVertical || flip == ippAxsBoth) {
        for (int y = 0; y < roiSize.height; ++y) {
            Ipp8u* p = row(y);
            // Whole pixels trade places while their three bytes keep their order.
            for (int l = 0, r = roiSize.width - 1; l < r; ++l, --r) {
                for (int c = 0; c < 3; ++c) std::swap(p[3 * l + c], p[3 * r + c]);
            }
        }
    }
    return ippStsNoErr;
}
