// CaptionStamp's overlay arithmetic: the item converters and blend plans
// (once per new bitmap, key table or size) and the three blending processes
// (every frame, as the application of a plan).
//
// Items arrive as bottom-up 24-bit bitmaps (rows padded to 4 bytes) with a
// key table: byte n, the default alpha, then n entries {alpha, R, G, B}.
// Alpha is the weight of the frame: 255 keeps the frame, 0 takes the item,
// anything between blends as frame * a / 255 + item * (255 - a) / 255, each
// quotient truncated on its own. The first key entry whose colour matches
// the item pixel gives its alpha (RGB24 compares B, G and R; the YUV
// formats compare Y only); other pixels take the default alpha.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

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
// and V once more (up to four times per block). A YUV item of odd width (or,
// in I420, odd height) is not drawn.
// Each call works out the item's blend plan (below) and applies it; the
// filter keeps the plan of each item instead, so that a frame only applies it.
void RGB24EffectProcess(const BYTE* pRGBData, DWORD x, DWORD y, DWORD width, DWORD height, BYTE* pFrame,
                        DWORD frameWidth, DWORD frameHeight, const BYTE* pKeyTable, bool topDown = false);
void YUY2EffectProcess(const BYTE* pYUVData, DWORD x, DWORD y, DWORD width, DWORD height, BYTE* pFrame,
                       DWORD frameWidth, DWORD frameHeight, const BYTE* pYUVKeyTable);
void I420EffectProcess(const BYTE* pYUVData, DWORD x, DWORD y, DWORD width, DWORD height, BYTE* pFrame,
                       DWORD frameWidth, DWORD frameHeight, const BYTE* pYUVKeyTable);

namespace effect {

// The two truncated quotients of a blend: frame * a / 255 and
// item * (255 - a) / 255. (v * 256 + 1) * (a * 257) >> 24 is v * a / 255
// truncated for every byte v and a, and it is the form the vector kernels
// compute with one 16-bit multiplication: a * 257 is the alpha byte
// doubled, v * 256 + 1 the value byte over a byte of 1.
inline BYTE FrameShare(BYTE value, BYTE alpha)
{
    return static_cast<BYTE>(((value * 256u + 1u) * (alpha * 257u)) >> 24);
}
inline BYTE ItemShare(BYTE value, BYTE alpha) { return FrameShare(value, static_cast<BYTE>(255 - alpha)); }

// One blended value, exactly as specified.
inline BYTE BlendValue(BYTE frame, BYTE item, BYTE alpha)
{
    return static_cast<BYTE>(FrameShare(frame, alpha) + ItemShare(item, alpha));
}

// Bytes an RGB24 row of `width` pixels takes (padded to 4).
inline DWORD RgbStride(DWORD width) { return (width * 3 + 3) & ~3u; }
// Bytes a bottom-up RGB24 picture takes; a key table of n entries.
inline DWORD RgbSize(DWORD width, DWORD height) { return RgbStride(width) * height; }
inline DWORD KeyTableSize(BYTE n) { return 2u + 4u * n; }

// How the Y bytes of an I420 plan give each pixel's alpha and item share.
// With codes, a pixel whose alpha is the key table's default stores its
// share, and each other (alpha, share) pair in the item has a code of its
// own (its share where no default pixel has that share, else a byte no
// default pixel uses); a handful of codes decode with a compare each, and
// the plan is a byte per pixel. An item with more such pairs stores each
// pixel's alpha and share instead.
struct YCodes {
    static constexpr int kMax = 4;
    int count = -1;  // -1: no codes, the plan holds alphas and shares
    bool sharesAreCodes = true;  // every code is its own share
    BYTE defaultAlpha = 255;
    BYTE code[kMax] = {};
    BYTE alpha[kMax] = {};
    BYTE share[kMax] = {};
};

// An item in the form a frame takes it. Everything that depends on the item
// alone - each pixel's alpha from the key table, and the item's share
// ItemShare(item value, alpha) of every value it blends - is worked out once,
// when the picture, the key table or the size changes, so that a frame
// computes only FrameShare(frame value, alpha) + item share per blended
// value. The results are those of the processes above, byte for byte.
class BlendPlan {
public:
    enum class Format { None, Rgb24, Yuy2, I420 };

    // Each Make takes an item as the matching process does and replaces the
    // plan; false (and an empty plan) when a size is zero, a YUV size odd,
    // or memory short.
    bool MakeRgb24(const BYTE* pRGBData, DWORD width, DWORD height, const BYTE* pKeyTable);
    bool MakeYuy2(const BYTE* pYUVData, DWORD width, DWORD height, const BYTE* pYUVKeyTable);
    bool MakeI420(const BYTE* pYUVData, DWORD width, DWORD height, const BYTE* pYUVKeyTable);
    void Clear();

    // Blends the item into a frame of the plan's format, as the process of
    // that format does (same placement rules and frame layout).
    void Apply(DWORD x, DWORD y, BYTE* pFrame, DWORD frameWidth, DWORD frameHeight, bool topDown = false) const;

    Format format() const { return format_; }
    DWORD width() const { return width_; }
    DWORD height() const { return height_; }
    // Whether the I420 plan holds a code per pixel (see YCodes).
    bool coded() const { return codes_.count >= 0; }

private:
    friend class Overlay;
    // The row of the plan that frame row r shows when the item lies at y,
    // or -1.
    std::int64_t RowAt(DWORD y, DWORD r, DWORD frameHeight, bool topDown) const;

    Format format_ = Format::None;
    // A new one with every Make and Clear, so that an Overlay sees that the
    // plan changed.
    std::uint64_t generation_ = 0;
    DWORD width_ = 0;
    DWORD height_ = 0;
    // Per format, rows top-down (see the plan layouts in the source):
    // - RGB24: data_ the alphas of each row's chunks (4-bit classes with
    //   their alphas in classAlpha_, or bytes), terms_ the item's share of
    //   each byte.
    // - YUY2: data_ and terms_ rows in the frame's byte order, per pair
    //   {a0, U share at a0, a1, V share at a0} and {Y0 share at a0,
    //   U share at a1, Y1 share at a1, V share at a1}.
    // - I420: data_ per row pair and chunk of 32 columns the two rows'
    //   alphas and Y shares (or their codes, see YCodes), then the item's
    //   chroma of the 16 blocks: one stream a frame reads front to back.
    // data_ and terms_ stay two allocations: with one plane behind the
    // other in a single one, a frame took up to twice as long.
    std::vector<BYTE> data_;
    std::vector<BYTE> terms_;
    size_t rowBytes_ = 0;  // data_ bytes per row (I420: per row pair)
    YCodes codes_;
    bool classes_ = false;
    BYTE classAlpha_[16] = {};
    std::vector<BYTE> rowDrawn_;  // per row (I420: row pair): any pixel with alpha other than 255
};

// An item's plan and where it lies in the frame.
struct PlacedPlan {
    const BlendPlan* plan = nullptr;
    DWORD x = 0;
    DWORD y = 0;
};

// Blends the items of a frame into it in the order given, with the bytes of
// Apply on each in turn. Items of one format next to each other in that
// order that cover the same columns (the same x and width) make a pass, and
// what the frame cannot change is worked out for the pass beforehand. Under
// a stack of items a value's blends leave it a function of the frame's value
// that takes a few results at most (one, where some item copies it): rows
// where nearly all values are so become staircases, each value its first
// result and the frame values at which it steps up, and a frame costs a
// compare and an add per step instead of a blend per item; the few other
// values are blended packed together (see StairRow). Other I420 rows blend
// all their items in one go, from the items' plans woven into one stream
// read front to back, storing only the chroma that some item copies; other
// RGB24 and YUY2 rows take the items one after another from their plans.
// What is worked out is kept until the items, their plans, their places or
// the frame's size change. Null plans and empty ones are passed over.
class Overlay {
public:
    void Apply(const PlacedPlan* items, size_t count, BYTE* pFrame, DWORD frameWidth, DWORD frameHeight,
               bool topDown = false);
    void Clear();

private:
    struct Source {
        const BlendPlan* plan;
        std::uint64_t generation;
        DWORD x;
        DWORD y;
    };
    // A frame row (I420: row pair) two or more items of a pass draw on, or
    // one item of a pass that has several.
    struct Row {
        DWORD frameRow;
        int n;
        BYTE items[8];  // the items drawing on it, in order, from the pass's first
        size_t stream;  // where its part of the stream starts
        int stairs = -1;  // a staircase's steps up kept per value (see StairRow), or -1
        DWORD open = 0;   // a staircase's values blended packed, through chains of `steps` blends
        int steps = 0;
        bool plain = false;  // several items, taken one after another from their plans
    };
    struct Pass {
        size_t first = 0;
        size_t count = 0;
        std::vector<Source> sources;  // its items as they were when it was made
        std::vector<Row> rows;
        std::vector<BYTE> stream;
        std::vector<std::pair<DWORD, DWORD>> plain;  // {item, frame row} of the plain rows, in drawing order
    };
    static bool FixedChroma(const PlacedPlan* group, const Row& row, DWORD r, DWORD frameHeight, size_t q,
                            DWORD width, BYTE* out);
    static bool StairRow(const PlacedPlan* group, Row& row, DWORD frameWidth, DWORD frameHeight, bool topDown,
                         DWORD width, std::vector<BYTE>& stream);
    void ApplyStairs(const Row& row, const BYTE* stream, BlendPlan::Format format, DWORD x, DWORD width, BYTE* pFrame,
                     DWORD frameWidth, DWORD frameHeight);
    bool Matches(const PlacedPlan* items, size_t count, DWORD frameWidth, DWORD frameHeight, bool topDown) const;
    bool Build(const PlacedPlan* items, size_t count, DWORD frameWidth, DWORD frameHeight, bool topDown);

    std::vector<Source> sources_;
    DWORD frameWidth_ = 0;
    DWORD frameHeight_ = 0;
    bool topDown_ = false;
    bool built_ = false;
    std::vector<Pass> passes_;
    std::vector<BYTE> packed_;  // a staircase row's open values while they are blended
};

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
