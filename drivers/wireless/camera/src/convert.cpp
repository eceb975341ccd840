/*
 * Converts and reshapes whole pictures in memory, with no state kept between calls. Callers supply
 * the picture and work buffers; the one allocation is the temporary copy in CamWeaveFields.
 * CamRawBayerToRgb24 prepares the samples and phases and leaves the colour work to
 * CamBayerToRgb24. The two RGB24 paths differ in row order: the YUY2 one ends with a flip, the
 * Bayer one keeps the source's order. Loops that write over their own input either read from a
 * second copy or run in an order that reads each byte before it is replaced.
 */
#include "convert.h"

#include <algorithm>
#include <cstring>

#include "ipp/ippi.h"
#include "kernel/pool.h"
#include "mjpg/jpeg_decoder.h"

namespace {

constexpr ULONG kPalFrameBytes = 720 * 576 * 2;  // 829,440

UCHAR Clamp(LONG v) { return static_cast<UCHAR>(std::clamp<LONG>(v, 0, 255)); }

IppiSize Size(ULONG width, ULONG height) { return {static_cast<int>(width), static_cast<int>(height)}; }

}  // namespace

int CamYuy2ToI420(PUCHAR destination, const UCHAR* source, ULONG width, ULONG height)
{
    if (destination == nullptr || source == nullptr) return 0;
    PUCHAR y = destination;
    // For 640 x 480, U starts at byte 307,200, V at 384,000, and the picture ends at 460,800, as
    // CamI420Bytes says. Both sides are halved before multiplying, so an odd last row or column
    // gets no chroma.
    PUCHAR u = destination + width * height;
    PUCHAR v = u + (width / 2) * (height / 2);
    const ULONG row = width * 2;
    for (ULONG line = 0; line < height; ++line) {
        const UCHAR* in = source + line * row;
        PUCHAR out = y + line * width;
        for (ULONG x = 0; x + 1 < width; x += 2) {
            out[x] = in[2 * x];
            out[x + 1] = in[2 * x + 2];
        }
        // One chroma row serves two lines. The second test keeps `below` inside the source when
        // the height is odd.
        if (line % 2 == 0 && line + 1 < height) {
            const UCHAR* below = in + row;
            PUCHAR uRow = u + (line / 2) * (width / 2);
            PUCHAR vRow = v + (line / 2) * (width / 2);
            for (ULONG pair = 0; pair < width / 2; ++pair) {
                uRow[pair] = static_cast<UCHAR>((in[4 * pair + 1] + below[4 * pair + 1]) >> 1);
                vRow[pair] = static_cast<UCHAR>((in[4 * pair + 3] + below[4 * pair + 3]) >> 1);
            }
        }
    }
    return 1;
}

int CamYuy2ToRgb24(PUCHAR work, ULONG workSize, PUCHAR destination, const UCHAR* source, ULONG width, ULONG height)
{
    if (work == nullptr || destination == nullptr || source == nullptr) return 0;
    if (workSize < CamRgb24Bytes(width, height)) return 0;
    const IppiSize size = Size(width, height);
    const int rgbStep = static_cast<int>(width * 3);
    // `work` holds the picture as R G B, top row first, until the swap writes it to `destination`.
    if (ippiYCbCr422ToRGB_8u_C2C3R(source, static_cast<int>(width * 2), work, rgbStep, size) != ippStsNoErr) return 0;
    static const int kBgr[3] = {2, 1, 0};
    if (ippiSwapChannels_8u_C3R(work, rgbStep, destination, rgbStep, size, kBgr) != ippStsNoErr) return 0;
    // A device-independent bitmap keeps its bottom row first.
    if (ippiMirror_8u_C3IR(destination, rgbStep, size, ippAxsHorizontal) != ippStsNoErr) return 0;
    return 1;
}

void CamBayerToRgb24(ULONG height, ULONG width, const UCHAR* source, PUCHAR destination, ULONG rowPhase,
                     ULONG columnPhase)
{
    // Each output pixel reads all eight neighbours, so a smaller picture has no pixel that could
    // be written.
    if (height < 3 || width < 3) return;
    for (ULONG y = 1; y + 1 < height; ++y) {
        const UCHAR* north = source + (y - 1) * width;
        const UCHAR* row = source + y * width;
        const UCHAR* south = source + (y + 1) * width;
        PUCHAR out = destination + y * width * 3;
        // Rows whose phase is even hold blue, odd ones red.
        const bool blueRow = ((y + rowPhase) & 1) == 0;
        for (ULONG x = 1; x + 1 < width; ++x) {
            const LONG p = row[x];
            const LONG w = row[x - 1], e = row[x + 1], n = north[x], s = south[x];
            const LONG diagonal = north[x - 1] + north[x + 1] + south[x - 1] + south[x + 1];
            const bool evenColumn = ((x + columnPhase) & 1) == 0;
            LONG blue, green, red;
            if (blueRow && evenColumn) {  // blue site
                blue = p;
                green = (w + e + n + s) >> 2;
                red = diagonal >> 2;
            } else if (!blueRow && !evenColumn) {  // red site
                blue = diagonal >> 2;
                green = (w + e + n + s) >> 2;
                red = p;
            } else if (!blueRow) {  // green in a red row
                green = p;
                // The diagonals of a green site are green too. The missing colour is p plus the
                // mean of its two neighbours less the mean of those four greens: p = 100, n + s =
                // 250 and diagonal = 400 give 100 + (500 - 400) / 4 = 125.
                blue = p + ((2 * (n + s) - diagonal) >> 2);
                red = p + ((2 * (w + e) - diagonal) >> 2);
            } else {  // green in a blue row
                green = p;
                blue = p + ((2 * (w + e) - diagonal) >> 2);
                red = p + ((2 * (n + s) - diagonal) >> 2);
            }
            // The plain averages stay within a byte, but the green-site sums can run from -255 to
            // 510 and would wrap in the cast without the clamp.
            out[3 * x] = Clamp(blue);
            out[3 * x + 1] = Clamp(green);
            out[3 * x + 2] = Clamp(red);
        }
    }
}

int CamRawBayerToRgb24(UCHAR format, PUCHAR work, ULONG workSize, PUCHAR destination, PUCHAR source, ULONG width,
                       ULONG height)
{
    const ULONG pixels = width * height;
    if ((format & CAM_RAW_FORMAT_TEN_BIT) != 0) {
        if (work == nullptr || workSize < pixels * 2) return 0;
        std::memcpy(work, source, pixels * 2);
        for (ULONG i = 0; i < pixels; ++i) {
            // Low byte first, then the two lowest bits are dropped: bytes 0x80 0x02 make 640,
            // which becomes 160.
            source[i] = static_cast<UCHAR>((work[2 * i] | work[2 * i + 1] << 8) >> 2);
        }
    }
    // CamBayerToRgb24 takes the height before the width, the reverse of this function's order.
    CamBayerToRgb24(height, width, source, destination, (format & CAM_RAW_FORMAT_ROW_PHASE) ? 1 : 0,
                    (format & CAM_RAW_FORMAT_COLUMN_PHASE) ? 1 : 0);
    // Fills the row the demosaic leaves unwritten. It runs whatever the height is, so
    // `destination` needs room for at least one row.
    std::memset(destination, 128, width * 3);
    return 1;
}

void CamWeaveFields(PUCHAR buffer, ULONG length, ULONG lines)
{
    // The line check also keeps the division below from dividing by zero.
    if (buffer == nullptr || lines < 2) return;
    const ULONG lineBytes = length / lines;
    const ULONG half = lines / 2;
    auto* woven = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, length, JPEG_POOL_TAG));
    if (woven == nullptr) return;
    // Starting from a full copy keeps an odd last line, and any bytes left over by the division,
    // as they were.
    std::memcpy(woven, buffer, length);
    // NTSC sends the odd lines first, PAL the even ones.
    const ULONG first = length < kPalFrameBytes ? 1 : 0;
    for (ULONG i = 0; i < half; ++i) {
        std::memcpy(woven + (2 * i + first) * lineBytes, buffer + i * lineBytes, lineBytes);
        std::memcpy(woven + (2 * i + 1 - first) * lineBytes, buffer + (half + i) * lineBytes, lineBytes);
    }
    std::memcpy(buffer, woven, length);
    ExFreePoolWithTag(woven, JPEG_POOL_TAG);
}

int CamRescaleYuy2(PUCHAR work, ULONG workSize, PUCHAR buffer, ULONG sourceWidth, ULONG sourceHeight,
                   ULONG destinationWidth, ULONG destinationHeight)
{
    const ULONG bytes = CamYuy2Bytes(destinationWidth, destinationHeight);
    if (work == nullptr || buffer == nullptr || workSize < bytes) return 0;
    if (sourceWidth < 2 || destinationWidth < 2 || sourceHeight == 0 || destinationHeight == 0) return 0;
    // A pair Y0 U Y1 V is resized as one pixel of four channels, so each component blends only
    // with its own kind. A width of 640 becomes 320 pairs.
    const int sourcePairs = static_cast<int>(sourceWidth / 2);
    const int destinationPairs = static_cast<int>(destinationWidth / 2);
    const IppStatus status = ippiResize_8u_C4R(
        buffer, {sourcePairs, static_cast<int>(sourceHeight)}, static_cast<int>(sourceWidth * 2),
        {0, 0, sourcePairs, static_cast<int>(sourceHeight)}, work, static_cast<int>(destinationWidth * 2),
        {destinationPairs, static_cast<int>(destinationHeight)}, static_cast<double>(destinationPairs) / sourcePairs,
        static_cast<double>(destinationHeight) / sourceHeight, IPPI_INTER_LINEAR);
    if (status != ippStsNoErr) return 0;
    // Copied back only after the resize has succeeded, which is what leaves `buffer` unchanged on
    // failure.
    std::memcpy(buffer, work, bytes);
    return 1;
}

void CamPostFilter(ULONG mode, PUCHAR buffer, ULONG width, ULONG height)
{
    if (mode != 1 || buffer == nullptr || width <= 1 || height < 2) return;
    const ULONG row = width * 2;
    // Rows must run from the top down: each one needs the row below before that row is smoothed
    // itself.
    for (ULONG y = 0; y + 1 < height; ++y) {
        PUCHAR line = buffer + y * row;
        const UCHAR* below = line + row;
        for (ULONG i = 0; i < row; ++i) line[i] = static_cast<UCHAR>((line[i] + below[i]) >> 1);
    }
}
