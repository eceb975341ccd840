// The wireless camera's MJPG decoder. In JPEG packet mode the bridge sends
// each frame as a baseline JPEG picture with 4:2:2 sampling and a fixed
// header layout (the start of scan always at the same offset); the driver
// decodes it here into three planes and converts those to the pin's format.
//
// It is not a general JPEG decoder: one scan of 16 x 8 MCUs (Y Y Cb Cr),
// tables in two fixed slots per kind, no restart markers, and the Huffman
// tables of the first good frame kept for later ones.
//
// All functions take the state and return 1 for success, 0 for failure.
// One state per camera, used from that camera's frame path only (no lock).
#pragma once

#include "win32/types.h"

// Output subtypes, as the camera context stores them: the FOURCC, or for
// RGB24 the first field of its media subtype.
inline constexpr DWORD JPEG_SUBTYPE_I420 = MAKEFOURCC('I', '4', '2', '0');
inline constexpr DWORD JPEG_SUBTYPE_YUY2 = MAKEFOURCC('Y', 'U', 'Y', '2');
inline constexpr DWORD JPEG_SUBTYPE_RGB24 = 0xE436EB7D;

// Plane buffers: 1280 x 1024 luma samples and half-width chroma, each with
// 1024 bytes to spare; the scratch plane is as large as the luma plane.
inline constexpr ULONG JPEG_LUMA_PLANE_BYTES = 1280 * 1024 + 1024;
inline constexpr ULONG JPEG_CHROMA_PLANE_BYTES = 640 * 1024 + 1024;

// The bridge's header: FF DA ends at this offset, and the entropy-coded data
// begins at the second one whatever the scan header says.
inline constexpr ULONG JPEG_HEADER_LENGTH = 628;
inline constexpr ULONG JPEG_SCAN_DATA_OFFSET = 640;

// Every pool allocation of the driver carries this tag.
inline constexpr ULONG JPEG_POOL_TAG = MAKEFOURCC('W', 'd', 'm', ' ');

// A code tree node; child 0 means "no child" (the root is never a child).
struct JpegHuffmanNode {
    USHORT Child[2];
    SHORT Symbol;  // -1 for a node where no code ends
};

// How many bits of the stream the scan looks at first.
inline constexpr int JPEG_LOOKAHEAD_BITS = 9;

struct JpegHuffmanTable {
    // Indexed by the next JPEG_LOOKAHEAD_BITS bits of the stream, one of:
    // - a code whose magnitude bits fit in the lookahead too, decoded whole:
    //   value << 16 | run << 9 | code length << 5 | bits used (run 64 for
    //   an end of block, value 0 for a symbol without magnitude bits);
    // - a code that fits alone: symbol << 16 | code length << 5;
    // - a longer code: the tree node its first bits reach << 16, where the
    //   walk goes on; 0 when no code begins with these bits.
    // The value of a DC table's entry is the difference EXTEND gives.
    LONG Lookahead[1 << JPEG_LOOKAHEAD_BITS];
    JpegHuffmanNode* Tree;  // pool block; node 0 is the root
    ULONG TreeNodes;
};

struct JpegDecoderState {
    // Set by the caller before each decode: the compressed frame.
    const BYTE* Input;
    ULONG InputLength;
    // Set by the caller before a conversion: its buffer and the buffer's length.
    BYTE* Output;
    ULONG OutputLength;

    // Allocated at creation (pool, JPEG_POOL_TAG).
    BYTE* LumaPlane;
    BYTE* CbPlane;
    BYTE* CrPlane;
    BYTE* ScratchPlane;
    SHORT* ExtendTables;  // EXTEND values for categories 1..11, 2^n entries each

    // Geometry of the last accepted frame header.
    USHORT Width;
    USHORT Height;
    UCHAR Precision;
    UCHAR Components;
    ULONG McusPerRow;  // Width / 16
    ULONG McuRows;     // ceil(Height / 8)
    ULONG LumaBytes;   // Width * Height

    // What the planes hold now: the decoded size, then the corrected or
    // resized one. Luma rows of PlaneWidth bytes, Cb and Cr rows of
    // PlaneWidth / 2 bytes, PlaneHeight rows each (4:2:2).
    USHORT PlaneWidth;
    USHORT PlaneHeight;

    LONG Predictor[3];  // DC predictors of Y, Cb, Cr

    // Multipliers in natural order, pre-scaled for the integer transform:
    // slot 0 luma, slot 1 chroma.
    USHORT QuantTable[2][64];
    USHORT DefaultQuantTable[2][64];

    JpegHuffmanTable DcTable[2];
    JpegHuffmanTable AcTable[2];

    // Set once a frame's header reached the start of scan at its offset;
    // while set, the DHT segments of later frames are skipped. The driver's
    // re-initialisation clears it.
    BOOLEAN HuffmanCached;

    // Set by the scan when the frame's data is damaged (a code no table
    // holds, a magnitude category above 11, data that ends before the last
    // block); the frame pipeline drops such a frame. The caller may clear it.
    BOOLEAN ErrorFlag;
};

// Builds the tables, allocates the planes, installs the default Huffman and
// quantisation tables and the default geometry (1280 x 1024). On failure
// what was allocated stays until JpegFreeDecoder.
int JpegCreateDecoder(JpegDecoderState* state);

// Parses the header of the frame at Input; 1 when the start of scan ends at
// JPEG_HEADER_LENGTH. A picture that the planes cannot hold, or whose width
// is not a multiple of 16, is refused.
int JpegDecodeFrame(JpegDecoderState* state);

// Decodes the scan into the planes. 0 (and ErrorFlag set) when the data is
// damaged; the planes then hold a partial picture.
int JpegDecodeScan(JpegDecoderState* state);

// Brings the planes to width x height: the bridge's short and long frames
// are corrected, other sizes resized. 0 for a size it does not support.
int JpegScaleOutput(JpegDecoderState* state, ULONG width, ULONG height);

// Writes the planes to Output as I420, YUY2 or RGB24 (top row first).
// 0 for another subtype, no output buffer, or one shorter than the picture.
int JpegConvertOutput(JpegDecoderState* state, DWORD subtype);

// Writes the planes to Output as RGB24 bottom row first, as a
// device-independent bitmap keeps it: the bytes of JpegConvertOutput's
// RGB24 with the rows in the other order, without a pass to turn them. 0 for
// no output buffer or one shorter than the picture.
int JpegConvertRgb24BottomUp(JpegDecoderState* state);

// Turns the three planes upside down.
int JpegFlipPlanes(JpegDecoderState* state);

// Frees everything JpegCreateDecoder allocated and clears the cached flag.
// Safe on a state whose creation failed part-way.
void JpegFreeDecoder(JpegDecoderState* state);
