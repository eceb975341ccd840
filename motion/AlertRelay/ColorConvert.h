// I420 to RGB24 for the alert engine: BT.601 studio range in fixed point at
// twice the output scale, table-driven. The tables are shared by the
// process and built once, when the first converter is made.
#pragma once

#include "win32/types.h"

class CColorConvert {
public:
    CColorConvert();

    // Converts a w x h I420 frame (Y plane, then U and V planes of
    // w/2 x h/2) into bottom-up RGB24 rows of exactly 3 x w bytes: the first
    // picture row becomes the last output row. False, with nothing written,
    // unless w is a positive multiple of 4 and h positive and even.
    // Uses the vector kernel where the processor has one; its bytes are the
    // tables' bytes.
    bool I420ToRGB24(const BYTE* i420, BYTE* rgb, int w, int h) const;
    // The same through the tables alone, four pixels of two rows a step.
    bool I420ToRGB24Tables(const BYTE* i420, BYTE* rgb, int w, int h) const;

    // The kernel I420ToRGB24 uses ("avx2" or "tables").
    static const char* KernelName();

    static bool SizeSupported(int w, int h) { return w > 0 && h > 0 && w % 4 == 0 && h % 2 == 0; }
};
