// Block modes on tiny hand-written pictures, plain framing. The pictures are
// 16 pixels wide: one luma block of 16 and one chroma block of 8 per row, one
// luma and one chroma code byte per band (the mode in bits 7-6).
#include <gtest/gtest.h>

#include "codec_test_util.h"

namespace codectest {
namespace {

constexpr int kMode0 = 0x00;
constexpr int kMode1 = 0x40;
constexpr int kMode2 = 0x80;
constexpr int kMode3 = 0xC0;

// Band header as the bridge writes it; the decoder skips it.
constexpr int kBand = 0x5A;

// Mode 3 on a key row starts from 0; on the next row it starts from the row
// above's first pixel. The escape takes the literal that follows the codes.
TEST(CodecModes, DpcmStartValueAndEscapeLiteral)
{
    CSequenceRealCoDec decoder;
    ASSERT_TRUE(decoder.Init(16, 2, 24, 1, 2, 1));  // row 0 is a luma key row, row 1 is not
    HandFrame f(16, 2);
    // Row 0: step 5, every code +5 → 5, 10, … 80.
    f({kBand, 0, 0, kMode3, kMode0, 5, 0xAA, 0xAA, 0xAA, 0xAA});
    // Row 1: step 5, codes −5, 0, +5, escape, then "no change": starts from the
    // pixel above (5): 0, 0, 5, 5 + 0x7F = 132, then 132 to the end.
    f({kBand, 0, 1, kMode3, kMode0, 5, 0x1B, 0x55, 0x55, 0x55, 0x7F});
    ASSERT_EQ(DecodeExact(decoder, f.bytes), 1);
    EXPECT_EQ(LumaRow(decoder, 0), Ramp(5, 5, 16));
    std::vector<int> row1 = {0, 0, 5, 132};
    row1.resize(16, 132);
    EXPECT_EQ(LumaRow(decoder, 1), row1);
    EXPECT_EQ(ChromaRow(decoder, 0), std::vector<int>(8, 0));
    EXPECT_EQ(ChromaRow(decoder, 1), std::vector<int>(8, 0));
}

// DPCM continues from the pixel on its left across block boundaries, even
// when another mode decoded that pixel (here a copy from the row above).
TEST(CodecModes, DpcmContinuesFromLeftNeighbourAcrossBlocks)
{
    CSequenceRealCoDec decoder;
    ASSERT_TRUE(decoder.Init(48, 2, 24, 1, 2, 1));  // two luma blocks of 24, one chroma block of 24
    HandFrame f(48, 2);
    // Row 0: two DPCM blocks, step 1, every code +1: 1, 2, … 48.
    f({kBand, 0, 0, kMode3 | 0x30, kMode0, 1}).Repeat(0xAA, 6)({1}).Repeat(0xAA, 6);
    // Row 1: block 0 copies the row above (1 … 24); block 1 is DPCM step 2,
    // every code +2, from this row's pixel 23 (24): 26, 28, … 72.
    f({kBand, 0, 1, kMode2 | 0x30, kMode0, 2}).Repeat(0xAA, 6);
    ASSERT_EQ(DecodeExact(decoder, f.bytes), 1);
    EXPECT_EQ(LumaRow(decoder, 0), Ramp(1, 1, 48));
    std::vector<int> row1 = Ramp(1, 1, 24);
    for (int v : Ramp(24 + 2, 2, 24)) row1.push_back(v);
    EXPECT_EQ(LumaRow(decoder, 1), row1);
}

// Mode 1 adds to the reference modulo 256; chroma takes its literals like luma.
TEST(CodecModes, ModeOneAddsToReferenceModulo256)
{
    CSequenceRealCoDec decoder;
    ASSERT_TRUE(decoder.Init(16, 2, 24, 1, 2, 1));
    // Picture 1: row 0 is 250 everywhere (one literal 250 from 0, then no change), row 1 copies it.
    HandFrame first(16, 2);
    first({kBand, 0, 0, kMode3, kMode0, 0, 0xD5, 0x55, 0x55, 0x55, 250});
    first({kBand, 0, 1, kMode2, kMode0});
    ASSERT_EQ(DecodeExact(decoder, first.bytes), 1);
    ASSERT_EQ(LumaRow(decoder, 1), std::vector<int>(16, 250));

    // Picture 2: row 0 +10 → 4 (wraps), row 1 −10 → 240; chroma row 0 against
    // the zero reference: −3, 0, +3, 0x10, −3, 0, +3, 0xF0.
    HandFrame second(16, 2);
    second({kBand, 0, 0, kMode1, kMode1, 10, 0xAA, 0xAA, 0xAA, 0xAA, 3, 0x1B, 0x1B, 0x10, 0xF0});
    second({kBand, 0, 1, kMode1, kMode0, 10, 0x00, 0x00, 0x00, 0x00});
    ASSERT_EQ(DecodeExact(decoder, second.bytes), 1);
    EXPECT_EQ(LumaRow(decoder, 0), std::vector<int>(16, 4));
    EXPECT_EQ(LumaRow(decoder, 1), std::vector<int>(16, 240));
    EXPECT_EQ(ChromaRow(decoder, 0), (std::vector<int>{253, 0, 3, 16, 253, 0, 3, 240}));
}

// Mode 0 copies from the other plane set: after Init both are zero, so the
// first picture of copies is black whatever the pool held before.
TEST(CodecModes, FirstPictureOfCopiesIsAllZero)
{
    CSequenceRealCoDec decoder;
    ASSERT_TRUE(decoder.Init(16, 2, 24, 1, 2, 1));
    HandFrame f(16, 2);
    f({kBand, 0, 0, kMode0, kMode0})({kBand, 0, 1, kMode0, kMode0});
    ASSERT_EQ(DecodeExact(decoder, f.bytes), 1);
    for (int r = 0; r < 2; ++r) {
        EXPECT_EQ(LumaRow(decoder, r), std::vector<int>(16, 0));
        EXPECT_EQ(ChromaRow(decoder, r), std::vector<int>(8, 0));
    }
}

// Mode 2 on row 0 fails for every key-row interval: row 0 has no row above.
TEST(CodecModes, CopyFromAboveOnRowZeroFails)
{
    for (SHORT interval : {1, 2, 4, 1000}) {
        CSequenceRealCoDec decoder;
        ASSERT_TRUE(decoder.Init(16, 2, 24, 1, interval, 1));
        HandFrame f(16, 2);
        f({kBand, 0, 0, kMode2, kMode0})({kBand, 0, 1, kMode0, kMode0});
        EXPECT_EQ(DecodeExact(decoder, f.bytes), 0) << "interval " << interval;
    }
}

// Chroma key rows come two per interval (r mod K < 2): with K 4, chroma mode 2
// fails on row 1 though luma row 1 may use it; on row 2 chroma copies row 0,
// its own kind's previous row.
TEST(CodecModes, ChromaCopyFromAboveUsesRowTwoUpAndKeyRowsInPairs)
{
    CSequenceRealCoDec decoder;
    ASSERT_TRUE(decoder.Init(16, 4, 24, 1, 4, 1));
    HandFrame bad(16, 4);
    bad({kBand, 0, 0, kMode0, kMode3, 0, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8});  // U row 0 = 1, 3, 6, …
    bad({kBand, 0, 1, kMode2, kMode2});  // luma may copy row 0; chroma row 1 is a key row
    bad({kBand, 0, 2, kMode0, kMode0})({kBand, 0, 3, kMode0, kMode0});
    EXPECT_EQ(DecodeExact(decoder, bad.bytes), 0);

    ASSERT_TRUE(decoder.Init(16, 4, 24, 1, 4, 1));
    HandFrame good(16, 4);
    good({kBand, 0, 0, kMode0, kMode3, 0, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8});
    good({kBand, 0, 1, kMode2, kMode3, 0, 0xFF, 0xFF, 9, 9, 9, 9, 9, 9, 9, 9});  // V row 1 = 9, 18, …
    good({kBand, 0, 2, kMode0, kMode2})({kBand, 0, 3, kMode0, kMode2});
    ASSERT_EQ(DecodeExact(decoder, good.bytes), 1);
    const std::vector<int> uRow0 = {1, 3, 6, 10, 15, 21, 28, 36};
    EXPECT_EQ(ChromaRow(decoder, 0), uRow0);
    EXPECT_EQ(ChromaRow(decoder, 2), uRow0);
    EXPECT_EQ(ChromaRow(decoder, 3), Ramp(9, 9, 8));
}

// A step byte of 24 or more fails the picture in mode 1 and mode 3; 23 is the largest step.
TEST(CodecModes, StepByteAboveTwentyThreeFails)
{
    struct Case {
        int mode;
        int step;
        LONG result;
    };
    for (const Case& c : {Case{kMode1, 23, 1}, Case{kMode1, 24, 0}, Case{kMode3, 23, 1}, Case{kMode3, 24, 0},
                          Case{kMode3, 255, 0}}) {
        CSequenceRealCoDec decoder;
        ASSERT_TRUE(decoder.Init(16, 1, 24, 1, 1, 1));
        HandFrame f(16, 1);
        f({kBand, 0, 0, c.mode, kMode0, c.step, 0xAA, 0xAA, 0xAA, 0xAA});
        EXPECT_EQ(DecodeExact(decoder, f.bytes), c.result) << "mode " << (c.mode >> 6) << " step " << c.step;
        if (c.result == 1) {
            EXPECT_EQ(LumaRow(decoder, 0)[15], c.mode == kMode1 ? 23 : (23 * 16) & 0xFF);
        }
    }
}

// The toggle flips on every Decode, failed or not; the decoded picture is set [toggle].
TEST(CodecModes, ToggleFlipsEvenWhenThePictureFails)
{
    CSequenceRealCoDec decoder;
    ASSERT_TRUE(decoder.Init(16, 1, 24, 1, 1, 1));
    EXPECT_EQ(decoder.Toggle(), 1);
    HandFrame bad(16, 1);
    bad({kBand, 0, 0, kMode2, kMode0});
    EXPECT_EQ(DecodeExact(decoder, bad.bytes), 0);
    EXPECT_EQ(decoder.Toggle(), 0);
    HandFrame good(16, 1);
    good({kBand, 0, 0, kMode3, kMode0, 1, 0xAA, 0xAA, 0xAA, 0xAA});
    EXPECT_EQ(DecodeExact(decoder, good.bytes), 1);
    EXPECT_EQ(decoder.Toggle(), 1);
    EXPECT_EQ(decoder.PlaneSet(1).Y[0][15], 16);
    EXPECT_EQ(decoder.DecodedPicture().Y, decoder.PlaneSet(1).Y);
}

// A failed picture keeps the rows decoded before the failure; it is the
// next picture's reference as it stands.
TEST(CodecModes, FailedPictureKeepsRowsDecodedBeforeTheFailure)
{
    CSequenceRealCoDec decoder;
    ASSERT_TRUE(decoder.Init(16, 2, 24, 1, 2, 1));
    HandFrame f(16, 2);
    f({kBand, 0, 0, kMode3, kMode0, 1, 0xAA, 0xAA, 0xAA, 0xAA});
    f({kBand, 0, 1, kMode1, kMode0, 24, 0xAA, 0xAA, 0xAA, 0xAA});
    ASSERT_EQ(DecodeExact(decoder, f.bytes), 0);
    EXPECT_EQ(LumaRow(decoder, 0), Ramp(1, 1, 16));
    HandFrame copies(16, 2);
    copies({kBand, 0, 0, kMode0, kMode0})({kBand, 0, 1, kMode0, kMode0});
    ASSERT_EQ(DecodeExact(decoder, copies.bytes), 1);
    EXPECT_EQ(LumaRow(decoder, 0), Ramp(1, 1, 16));
}

// Rows past the last whole band are never written: they keep what that
// plane set held, here the zeros of Init, while the decoded rows change.
TEST(CodecModes, RowsPastTheLastWholeBandAreNeverWritten)
{
    CSequenceRealCoDec decoder;
    ASSERT_TRUE(decoder.Init(16, 3, 24, 2, 2, 1));  // one band of rows 0 and 1; row 2 is left over
    for (int picture = 0; picture < 3; ++picture) {
        HandFrame f(16, 3);
        // Both rows DPCM from a literal start; luma codes for the two rows in one byte.
        f({kBand, 0, picture, kMode3 | 0x30, kMode0, 0, 0xD5, 0x55, 0x55, 0x55, 100 + picture, 0, 0xD5, 0x55, 0x55,
           0x55, 7});
        ASSERT_EQ(DecodeExact(decoder, f.bytes), 1);
        EXPECT_EQ(LumaRow(decoder, 0), std::vector<int>(16, 100 + picture));
        EXPECT_EQ(LumaRow(decoder, 1), std::vector<int>(16, 107 + picture));
        EXPECT_EQ(LumaRow(decoder, 2), std::vector<int>(16, 0));
        EXPECT_EQ(ChromaRow(decoder, 2), std::vector<int>(8, 0));
    }
}

}  // namespace
}  // namespace codectest
