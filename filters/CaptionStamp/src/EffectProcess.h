// CaptionStamp's overlay arithmetic: the item converters (once per new
// bitmap or key table) and the three blending processes (every frame).
//
// Items arrive as bottom-up 24-bit bitmaps (rows padded to 4 bytes) with a
// key table: byte n, the default alpha, then n entries {alpha, R, G, B}.
// Alpha is the weight of the frame: 255 keeps the frame, 0 takes the item,
// anything between blends as frame * a / 255 + item * (255 - a) / 255, each
// quotient truncated on its own. The first key entry whose colour matches
// the item pixel gives its alpha (RGB24 compares B, G and R; the YUV
// formats compare Y only); other pixels take the default alpha.
#pragma once

#include "win32/types.h"

// Converts the item (and its key colours) to top-down YUY2: width x 2 bytes
// per row, pairs Y0 U Y1 V. The bitmap is read with the stride of
// srcWidth, from its last row (the picture's top) upwards, for `height`
// rows; each row's first `width` pixels are taken. Does nothing unless every
// pointer is present and every size is non-zero. An output buffer that is
// null is made here (width * height * 2 bytes; the key table n * 4 + 2).
void RGB24ToYUY2(BYTE** ppYUVData, DWORD width, DWORD height, const BYTE* pRGBData, DWORD srcWidth,
                 DWORD srcHeight, BYTE** ppYUVKeyTable, const BYTE* pKeyTable);
// The same to I420 planes: Y (width x height), U and V (width/2 x height/2
// each); width and height are even. Buffer of width * height * 3 / 2.
void RGB24ToI420(BYTE** ppYUVData, DWORD width, DWORD height, const BYTE* pRGBData, DWORD srcWidth,
                 DWORD srcHeight, BYTE** ppYUVKeyTable, const BYTE* pKeyTable);

// Blend one item into a frame. The item lies inside the frame (x + width <=
// frame width, y + height <= frame height); the frame holds the whole
// picture in its format:
// - RGB24: bottom-up rows of frameWidth x 3 bytes padded to 4; item row i
//   (from the top) goes to frame row frameHeight - y - 1 - i, or to row
//   y + i when `topDown` (a frame format with a negative height).
// - YUY2: top-down rows of frameWidth x 2 bytes; x and width even.
// - I420: Y, then U at frameWidth * frameHeight, V at
//   frameWidth * frameHeight * 5 / 4; x, y, width and height even.
// In YUY2 every drawn pixel also blends its pair's U and V (twice per pair
// when both are drawn); in I420 every drawn pixel blends its 2x2 block's U
// and V once more (up to four times per block).
void RGB24EffectProcess(const BYTE* pRGBData, DWORD x, DWORD y, DWORD width, DWORD height, BYTE* pFrame,
                        DWORD frameWidth, DWORD frameHeight, const BYTE* pKeyTable, bool topDown = false);
void YUY2EffectProcess(const BYTE* pYUVData, DWORD x, DWORD y, DWORD width, DWORD height, BYTE* pFrame,
                       DWORD frameWidth, DWORD frameHeight, const BYTE* pYUVKeyTable);
void I420EffectProcess(const BYTE* pYUVData, DWORD x, DWORD y, DWORD width, DWORD height, BYTE* pFrame,
                       DWORD frameWidth, DWORD frameHeight, const BYTE* pYUVKeyTable);

namespace effect {

// One blended value, exactly as specified.
inline BYTE BlendValue(BYTE frame, BYTE item, BYTE alpha)
{
    // x / 255 as x * 32897 >> 23, exact for x up to 255 * 255.
    DWORD a = alpha;
    return static_cast<BYTE>(((frame * a * 32897u) >> 23) + ((item * (255u - a) * 32897u) >> 23));
}

// Bytes an RGB24 row of `width` pixels takes (padded to 4).
inline DWORD RgbStride(DWORD width) { return (width * 3 + 3) & ~3u; }
// Bytes a bottom-up RGB24 picture takes; a key table of n entries.
inline DWORD RgbSize(DWORD width, DWORD height) { return RgbStride(width) * height; }
inline DWORD KeyTableSize(BYTE n) { return 2u + 4u * n; }

// The blending processes pixel by pixel as written, for checking the fast
// versions above against.
void RGB24EffectProcessReference(const BYTE* pRGBData, DWORD x, DWORD y, DWORD width, DWORD height, BYTE* pFrame,
                                 DWORD frameWidth, DWORD frameHeight, const BYTE* pKeyTable, bool topDown = false);
void YUY2EffectProcessReference(const BYTE* pYUVData, DWORD x, DWORD y, DWORD width, DWORD height, BYTE* pFrame,
                                DWORD frameWidth, DWORD frameHeight, const BYTE* pYUVKeyTable);
void I420EffectProcessReference(const BYTE* pYUVData, DWORD x, DWORD y, DWORD width, DWORD height, BYTE* pFrame,
                                DWORD frameWidth, DWORD frameHeight, const BYTE* pYUVKeyTable);

// The vector kernels in use ("avx2" or "portable"); tests can force the
// portable ones to check both on one machine.
const char* KernelName();
void UsePortableKernels(bool portable);

}  // namespace effect
