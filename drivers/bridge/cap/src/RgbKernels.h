// Vector forms of the frame converter's RGB24 and RGB555 rows.
//
// They give the bytes the term and clamp tables give (FrameConverter.cpp,
// whose scalar rows stay for other processors, for the columns a vector
// does not fill and for the tests), but work the tables' entries out in
// 16-bit lanes instead of looking each one up:
//   L(y)  = 256 y + R(y),  R(y) = 42 y - 4768 - k(y), k counting the
//           thresholds of the luma term's truncation (L(141) one less);
//   T(c)  = 256 h + l per chroma term, h and l small multiples of c - 128
//           plus the term's truncated fraction, sign(m) floor(|m| k / 125),
//           from a high-half multiplication (T2 at |m| = 125 one less);
//   out   = clamp(y + h + ((R + l) >> 8)), which is (L + T) >> 8 exactly;
//   RGB555 takes the top five bits of the same clamped byte, which is the
//   table's (L + T) >> 11 clamped to 0..31.
#pragma once

#include "kernel/kernel.h"

// SSE2 (every x86-64 has it), or AVX2 or AVX-512 (BW and VBMI) where the
// processor has them; the scalar rows alone otherwise. The tests compare
// every kernel with the tables.
enum class RgbKernel { Scalar, Sse2, Avx2, Avx512 };
// False (and no change) when the processor lacks it.
bool UseRgbKernel(RgbKernel kernel);
RgbKernel BestRgbKernel();
const char* RgbKernelName();

// The kernel in use on the first columns of one picture row (`y1` and
// `out1` null) or of two rows that share their chroma rows: luma `y0`/`y1`,
// Cb and Cr a sample per two pixels, output rows `out0`/`out1` (RGB24 three
// bytes a pixel, blue first; RGB555 16-bit pixels, blue in bits 0-4). The
// columns done, a multiple of 16 not above `width`; the scalar rows do the
// rest. Reads and writes nothing past `width` pixels.
ULONG RgbKernelRows(bool rgb555, const UCHAR* y0, const UCHAR* y1, const UCHAR* cb, const UCHAR* cr, PUCHAR out0,
                    PUCHAR out1, ULONG width);
