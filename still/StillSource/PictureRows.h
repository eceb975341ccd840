// The rows of the current picture as the memory transfer hands them out:
// blue, green, red pixels turned into red, green, blue. A vector kernel
// does the swap; which one is chosen when the library loads (SSSE3's byte
// shuffle where the processor has it, else SSE2's shifts and masks), and
// tests can ask for the SSE2 one to check both on one machine.
#pragma once

#include <cstddef>

#include "win32/types.h"

// Copies `pixels` 3-byte pixels from `in` to `out` with their first and last
// byte swapped. The two must not overlap.
void SwapRedBlue(BYTE* out, const BYTE* in, size_t pixels);

// `rows` rows of a bottom-up picture of width x height pixels (rows of
// width x 3 bytes, no padding), from the row `first` counted from the top
// on, into `out` one after another top row first, red and blue swapped.
void CopyRowsTopDownSwapped(BYTE* out, const BYTE* picture, size_t width, size_t height, size_t first,
                            size_t rows);

// The kernel SwapRedBlue uses ("ssse3" or "sse2"); UseSse2Swap(true) makes
// it the SSE2 one, false the best the processor has.
const char* SwapKernelName();
void UseSse2Swap(bool sse2);
