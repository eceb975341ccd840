// Image primitives under the wireless camera driver: the linear resize of
// 8-bit one-channel planes. Only what the driver calls is here; each call
// checks its arguments and answers a status, negative for an error.
#pragma once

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
    ippStsStepErr = -14,
    ippStsInterpolationErr = -22,
    ippStsResizeFactorErr = -23,
    ippStsResizeNoOperationErr = -24,  // the source ROI lies outside the image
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
