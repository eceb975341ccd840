// Image primitives under the wireless camera driver: the linear resize of
// 8-bit one- and four-channel pictures, YCbCr 4:2:2 to RGB, channel order
// and mirroring of three-channel pictures, and the memory hooks through
// which the library takes its working memory. Only what the driver calls is
// here; each call checks its arguments and answers a status, negative for
// an error.
#pragma once

#include <cstddef>

using Ipp8u = unsigned char;

struct IppiSize {
    int width;
    int height;
};

struct IppiRect {
    int x;
    int y;
    int width;
    int height;
};

enum IppStatus : int {
    ippStsNoErr = 0,
    ippStsSizeErr = -6,
    ippStsNullPtrErr = -8,
    ippStsMemAllocErr = -9,
    ippStsStepErr = -14,
    ippStsInterpolationErr = -22,
    ippStsResizeFactorErr = -23,
    ippStsResizeNoOperationErr = -24,  // the source ROI lies outside the image
    ippStsChannelOrderErr = -60,
};

enum IppiAxis {
    ippAxsHorizontal = 0,  // about the horizontal axis: rows upside down
    ippAxsVertical = 1,    // about the vertical axis: columns left to right
    ippAxsBoth = 2,
};

// Interpolation modes; the stand-in resizes with the linear one only.
inline constexpr int IPPI_INTER_NN = 1;
inline constexpr int IPPI_INTER_LINEAR = 2;

// Resizes the source ROI by xFactor and yFactor into the destination ROI
// (dstRoiSize pixels at pDst). Pixel centres map onto each other: a
// destination pixel x samples the source at (x + 0.5) / xFactor - 0.5 from
// the ROI's left edge; positions outside the ROI take its edge pixels.
// Steps are in bytes. Errors leave the destination untouched.
IppStatus ippiResize_8u_C1R(const Ipp8u* pSrc, IppiSize srcSize, int srcStep, IppiRect srcRoi, Ipp8u* pDst,
                            int dstStep, IppiSize dstRoiSize, double xFactor, double yFactor, int interpolation);

// The same for four-channel pixels (steps of at least width x 4 bytes).
IppStatus ippiResize_8u_C4R(const Ipp8u* pSrc, IppiSize srcSize, int srcStep, IppiRect srcRoi, Ipp8u* pDst,
                            int dstStep, IppiSize dstRoiSize, double xFactor, double yFactor, int interpolation);

// Packed YCbCr 4:2:2 (Y0 Cb Y1 Cr, video range) to RGB, three bytes a pixel
// in the order R G B:
//   R = 1.164 (Y - 16) + 1.596 (Cr - 128)
//   G = 1.164 (Y - 16) - 0.813 (Cr - 128) - 0.392 (Cb - 128)
//   B = 1.164 (Y - 16) + 2.017 (Cb - 128)
// clamped to 0..255. The width must be even.
IppStatus ippiYCbCr422ToRGB_8u_C2C3R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roiSize);

// Destination channel c takes source channel dstOrder[c] (each 0..2).
IppStatus ippiSwapChannels_8u_C3R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roiSize,
                                  const int dstOrder[3]);

// Mirrors a three-channel picture in place.
IppStatus ippiMirror_8u_C3IR(Ipp8u* pSrcDst, int srcDstStep, IppiSize roiSize, IppiAxis flip);

// Where the library takes working memory (tables, a row): by default the
// process heap; a driver gives its own allocator. A failed allocation makes
// the call answer ippStsMemAllocErr with its destination untouched. Null
// for both goes back to the default.
using IppMallocFunction = void* (*)(std::size_t bytes);
using IppFreeFunction = void (*)(void* block);
void ippSetMemoryFunctions(IppMallocFunction allocate, IppFreeFunction release);
