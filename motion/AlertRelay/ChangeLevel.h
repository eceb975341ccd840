// The change statistic: the standard deviation of the absolute differences
// of the first byte of each pixel between two frames.
#pragma once

#include <cstddef>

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
};

// mean = (sum of d) / N and level = sqrt((sum of (d - mean)^2) / (N - 1)),
// both sums over the counted pixels, N the full area whatever the mask
// excludes (an inverted rectangle adds nothing). 0 when a frame is missing
// or a dimension is not positive.
double CalcChangeLevel(const ChangeLevelInput& in);
