// The change statistic: the standard deviation of the absolute differences
// of the first byte of each pixel between two frames.
#pragma once

#include <cstddef>
#include <vector>

#include "motion/AlertRelay.h"

struct ChangeLevelInput {
    const BYTE* reference = nullptr;
    const BYTE* current = nullptr;
    int width = 0;
    int height = 0;
    int bytesPerPixel = 0;
    // With rectangles (even none: count 0), rows are exactly width x
    // bytesPerPixel bytes and a pixel counts where the mask byte is 0;
    // without, rows are DIB rows (padded to 4 bytes) and a pixel counts where
    // the mask byte is not 0.
    bool haveRects = false;
    const DetectRect* rects = nullptr;
    std::size_t rectCount = 0;
    // Mask pixel bytes addressed like the frame's, or null for none.
    const BYTE* mask = nullptr;
    // Without rectangles, the same mask as PackWholeFrameMask gives it (one
    // byte per pixel); read in place of `mask` when both are given.
    const BYTE* packedMask = nullptr;
};

// The whole-frame mask of a w x h frame of s bytes per pixel (mask bytes
// addressed like the frame's, DIB rows) as w x h bytes, rows of exactly w:
// 0xFF where the pixel counts, 0 where not. A third of the bytes of an
// RGB24 mask to read per frame, and no gathering of first bytes.
std::vector<BYTE> PackWholeFrameMask(const BYTE* mask, int w, int h, int s);

// mean = (sum of d) / N and level = sqrt((sum of (d - mean)^2) / (N - 1)),
// both sums over the counted pixels, N the full area whatever the mask
// excludes (an inverted rectangle adds nothing). 0 when a frame is missing
// or a dimension is not positive.
double CalcChangeLevel(const ChangeLevelInput& in);

// The kernels the statistic runs on: every one gives the same sums. The
// widest the processor has is used unless a test asks for another. SSSE3
// reads the packed mask in pixel order, 16 pixels a step, and skips the
// frames' bytes where it keeps nothing; AVX2 does that 32 pixels a step.
// Both are SSE2 otherwise (256-bit lanes measured no faster there).
enum class ChangeLevelKernel { Scalar, Sse2, Ssse3, Avx2 };
// False (and no change) when the processor lacks it.
bool UseChangeLevelKernel(ChangeLevelKernel kernel);
// The widest kernel the processor has.
ChangeLevelKernel BestChangeLevelKernel();
const char* ChangeLevelKernelName();
