// Packed device-independent bitmaps in movable global memory: a 40-byte
// BITMAPINFOHEADER, the colour table (2^bits entries for 1, 4 and 8 bits),
// then the pixel rows, bottom-up, each padded to 4 bytes. The alert engine
// reads its area masks with these.
#pragma once

#include <cstdio>

#include "win32/memory.h"
#include "win32/win32.h"

// Reads the BMP file at `path` (a Windows path is mapped to the machine
// root). Null when the file cannot be opened or DibReadFile refuses it.
HGLOBAL DibLoadFile(const char* path);

// Reads one BMP from the current position of `file`: 12-, 40-, 108- or
// 124-byte headers; 1, 4, 8, 16, 24 or 32 bits; uncompressed, run-length
// encoded (8 and 4 bits) or with channel masks (16 and 32 bits). 16 and 32
// bits become 24. Null for anything malformed: the file is outside input.
HGLOBAL DibReadFile(std::FILE* file);

// A new w x h bitmap made from an 8- or 24-bit one by nearest neighbour;
// null for no bitmap, another depth, w or h below 1, or no memory. The
// source stays; the caller frees both.
HGLOBAL DibResample(HGLOBAL dib, int w, int h);

// A new bitmap of 8 bits (grey colour table) or 24 bits, every pixel 0, both
// resolutions `pelsPerMeter`. Null for a width or height below 1, another
// bit count, or no memory.
HGLOBAL DibCreate(int width, int height, int bits, LONG pelsPerMeter);

// Fills whichever outputs are given; nothing for no bitmap.
void DibGetInfo(HGLOBAL dib, int* width, int* height, int* bits);

// The pixel rows of a locked packed DIB: behind its header and its colour
// table.
const BYTE* DibPixels(const BITMAPINFOHEADER* header);
BYTE* DibPixels(BITMAPINFOHEADER* header);
