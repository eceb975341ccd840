// FlashCamLink's colour converters: BT.601 studio-range YUV to 24-bit BGR in
// fixed point, for the planes the block codec decodes (4:2:0) and for the
// interleaved pictures a camera stores uncompressed (Y0 U Y1 V, 4:2:2).
// Both give equal pixels for equal samples. Neither keeps state between
// calls, so both may run on any number of threads at once.
#pragma once

#include "bridgecodec/BlockCodec.h"
#include "win32/types.h"

// The fixed-point equations, per pixel (shifts truncate, results clamp to
// 0..255): Y' = (Y × 149) >> 7; B = Y' + ((U × 129) >> 6) − 277;
// R = Y' + ((V × 204) >> 7) − 223; G = Y' − ((U × 50) >> 7) + 136 − ((V × 104) >> 7).
struct FlashBgr {
    BYTE b, g, r;
};
FlashBgr FlashYuvToBgr(BYTE y, BYTE u, BYTE v);

// Converts `height` rows (even) of `width` pixels (a multiple of 8) from the
// start of each row of `planes`: picture rows in pairs (r, r + 1) share U from
// U-plane row r and V from V-plane row r + 1, sample x / 2. `direction` is the
// output row step in pixels: −width writes bottom-up (the first picture row
// lands in the last output row, at out + 3 × width × (height − 1)), +width
// top-down. A width of 320 over 336-wide planes crops the right-hand columns.
void ConvertYuv420ToRgb24(const CodecPlaneSet& planes, BYTE* out, LONG width, LONG height, LONG direction);

// Converts `totalBytes` of interleaved Y0 U Y1 V samples, rows of
// `sourceRowBytes` (a multiple of 8), to rows of BGR triples starting at
// `dst`; after each output row (3 × width bytes) `destinationSkip` is added
// to the output position (−6 × width with dst at the last row goes bottom-up).
void ConvertYuy2ToRgb24(const BYTE* src, BYTE* dst, ULONG totalBytes, ULONG sourceRowBytes, LONG destinationSkip);

// Both converters work on vectors of 16-bit lanes with saturating packing
// to bytes (SSE2, which every x86-64 has, or AVX2 where the processor has
// it); the scalar loops give the same bytes and stay for other processors
// and for tests, which compare every kernel.
enum class FlashKernel { Scalar, Sse2, Avx2 };
// False (and no change) when the processor lacks it.
bool UseFlashKernel(FlashKernel kernel);
FlashKernel BestFlashKernel();
const char* FlashKernelName();
