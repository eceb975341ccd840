// The picture routines of the frame pipeline: YUY2 to I420 and RGB24, Bayer
// to RGB24, two stacked TV fields woven into one frame, YUY2 rescaling and
// line smoothing. They work on buffers the pipeline has sized: every routine
// says what it reads and writes, and the pipeline checks those sizes against
// the frame and the read before calling.
//
// Pictures: YUY2 rows of width x 2 bytes (Y0 U Y1 V), top row first. I420:
// the Y plane (width x height), then U and V (width/2 x height/2 each).
// RGB24: B G R, three bytes a pixel.
#pragma once

#include "kernel/types.h"

// Bridge register 0xBFC0, the raw picture's format.
inline constexpr UCHAR CAM_RAW_FORMAT_YUY2 = 0x0C;      // bit 2 or 3: YUY2
inline constexpr UCHAR CAM_RAW_FORMAT_TEN_BIT = 0x30;   // bit 4 or 5: 16-bit samples, 10 significant bits
inline constexpr UCHAR CAM_RAW_FORMAT_ROW_PHASE = 0x02;
inline constexpr UCHAR CAM_RAW_FORMAT_COLUMN_PHASE = 0x01;

// The sizes of a width x height picture in each layout.
inline ULONG CamYuy2Bytes(ULONG width, ULONG height) { return width * height * 2; }
inline ULONG CamI420Bytes(ULONG width, ULONG height) { return width * height + 2 * ((width / 2) * (height / 2)); }
inline ULONG CamRgb24Bytes(ULONG width, ULONG height) { return width * height * 3; }

// Reads a YUY2 picture (width x height x 2 bytes), writes I420. The U and V
// of each pixel pair are the averages of the pair in a row and the row
// below. 1, or 0 when a pointer is null.
int CamYuy2ToI420(PUCHAR destination, const UCHAR* source, ULONG width, ULONG height);

// Reads a YUY2 picture, writes RGB24 bottom row first, through `work`
// (at least width x height x 3 bytes). 1, or 0 when the work buffer is
// missing or too small or a step fails.
int CamYuy2ToRgb24(PUCHAR work, ULONG workSize, PUCHAR destination, const UCHAR* source, ULONG width, ULONG height);

// Demosaics a Bayer picture of one byte a pixel into RGB24 at
// destination + y x width x 3 (rows in the source's order). The phases
// place the colours: (row phase, column phase) = (0,0) B G / G R,
// (0,1) G B / R G, (1,0) G R / B G, (1,1) R G / G B. Row 0, the last row and
// the first and last columns are not written.
void CamBayerToRgb24(ULONG height, ULONG width, const UCHAR* source, PUCHAR destination, ULONG rowPhase,
                     ULONG columnPhase);

// A raw Bayer frame to RGB24 as the bridge's format register describes it:
// with 16-bit samples (`source` holds width x height of them, little-endian)
// they are first reduced to bytes in place through `work` (width x height x
// 2 bytes); then demosaiced, and the first output row set to 128. 0 when
// the work buffer is too small for 16-bit samples.
int CamRawBayerToRgb24(UCHAR format, PUCHAR work, ULONG workSize, PUCHAR destination, PUCHAR source, ULONG width,
                       ULONG height);

// Interleaves two stacked fields (lines / 2 lines each, length / lines
// bytes a line) in place. Below 829,440 bytes (NTSC) the first field goes to
// the odd lines, else to the even lines. Without memory for the temporary
// copy the buffer stays as it was.
void CamWeaveFields(PUCHAR buffer, ULONG length, ULONG lines);

// Rescales a YUY2 picture in place, pixel pairs as four-byte pixels, through
// `work` (at least the destination size). `buffer` holds the larger of the
// two sizes. 1 on success; on failure the buffer is unchanged.
int CamRescaleYuy2(PUCHAR work, ULONG workSize, PUCHAR buffer, ULONG sourceWidth, ULONG sourceHeight,
                   ULONG destinationWidth, ULONG destinationHeight);

// Mode 1, line smoothing over rows of width x 2 bytes: every byte of rows
// 0 .. height - 2 becomes the average of itself and the byte below it.
void CamPostFilter(ULONG mode, PUCHAR buffer, ULONG width, ULONG height);
