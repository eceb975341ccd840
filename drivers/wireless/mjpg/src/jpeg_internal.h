// Pieces of the MJPG decoder shared between its files and its tests.
#pragma once

#include "mjpg/jpeg_decoder.h"

namespace mjpg {

// Natural (row-major) position of each zig-zag index.
inline constexpr UCHAR kNaturalOrder[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// The 8 x 8 scale factors of the AAN transform in Q14 (16384 = 1.0), natural order.
extern const USHORT kAanScale[64];

// The default tables: one DHT segment body (length field first) holding
// Annex K's DC 0, DC 1, AC 0 and AC 1 tables, and the two quantisation
// tables (Annex K x 15/8) in zig-zag order.
extern const BYTE* const kDefaultDhtSegment;  // 0x01A2 bytes
extern const BYTE (*const kDefaultQuantZigZag)[64];  // two tables

inline constexpr int kDcSlotBytes = 1 + 16 + 12;   // id, counts, symbols
inline constexpr int kAcSlotBytes = 1 + 16 + 162;
inline constexpr int kMaxCategory = 11;

// Marker results of JpegParseMarker.
enum class MarkerResult {
    Continue,   // walk on
    StartOfScan,
    EndOfImage,
    DhtFailed,  // a DHT segment that could not be used: clears the cached flag
    Refused,    // a segment the decoder cannot take (truncated, picture too large)
};

// Handles the marker whose marker byte is at `offset` of the input.
MarkerResult JpegParseMarker(JpegDecoderState* state, BYTE marker, ULONG offset);

// Reorders 64 zig-zag values into natural order and pre-scales them.
void JpegLoadQuantTable(USHORT table[64], const BYTE zigzag[64]);

void JpegFreeHuffmanTable(JpegHuffmanTable* table);

// Inverse transform of one block: dequantise the natural-order coefficients
// with the pre-scaled multipliers, transform on 16-bit values with
// saturating arithmetic, write (result >> 5) + 128 clamped to 0..255.
void JpegIdct8x8(const SHORT coefficients[64], const USHORT quant[64], BYTE* out, ULONG stride);
// The portable form; every other form gives its bytes (tests compare them).
void JpegIdct8x8Portable(const SHORT coefficients[64], const USHORT quant[64], BYTE* out, ULONG stride);

// The scan keeps two blocks' coefficients side by side, dequantised (each
// coefficient x its multiplier, saturated to 16 bits): row r of block b at
// r * kPairStride + b * 8. The pair starts on a 32-byte boundary.
inline constexpr int kPairStride = 16;
// The transform of one such block (the first of the pair at `coefficients`).
void JpegIdctBlock(const SHORT* coefficients, BYTE* out, ULONG stride);
// Both blocks of a pair: with AVX2 (where the processor has it) at once,
// else one after the other.
void JpegIdctPair(const SHORT* coefficients, BYTE* out0, ULONG stride0, BYTE* out1, ULONG stride1);
// The pair one block after the other, whatever the processor.
void JpegIdctPairByBlock(const SHORT* coefficients, BYTE* out0, ULONG stride0, BYTE* out1, ULONG stride1);

// One row of RGB24 (B G R) from a luma row and half-width chroma rows;
// `width` is a multiple of 8.
void JpegRgb24Row(const BYTE* y, const BYTE* cb, const BYTE* cr, BYTE* out, ULONG width);
// Uses AVX2 where the processor has it, else the SSE2 form; every form gives
// the portable form's bytes (tests compare them).
void JpegRgb24RowPortable(const BYTE* y, const BYTE* cb, const BYTE* cr, BYTE* out, ULONG width);
void JpegRgb24RowSse2(const BYTE* y, const BYTE* cb, const BYTE* cr, BYTE* out, ULONG width);

void JpegToI420(JpegDecoderState* state);
void JpegToYuy2(JpegDecoderState* state);
void JpegToRgb24(JpegDecoderState* state);

}  // namespace mjpg
