// The code tables and the band geometry, against the worked examples.
#include <gtest/gtest.h>

#include "bridgecodec/BlockCodec.h"
#include "bridgecodec/SequenceRealCoDec.h"

namespace {

class CodecTables : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(decoder.Init(336, 240, 24, 1, 4, 1)); }
    const BlockCodec& codec() const { return *decoder.Engine(); }
    CSequenceRealCoDec decoder;
};

// Code byte 0b00011011 with step 5: −5, 0, +5 and an escape, in bit order 7-6 first.
TEST_F(CodecTables, CodeByteGivesDeltasMostSignificantPairFirst)
{
    const std::int8_t* e = codec().DeltaEntry(5, 0x1B);
    EXPECT_EQ(e[0], -5);
    EXPECT_EQ(e[1], 0);
    EXPECT_EQ(e[2], 5);
    EXPECT_EQ(e[3], BlockCodec::kEscape);
}

// Step 0 makes codes 0, 1 and 2 all mean "no change"; code 3 still escapes.
TEST_F(CodecTables, StepZeroGivesZeroForEveryNonEscapeCode)
{
    const std::int8_t* e = codec().DeltaEntry(0, 0x1B);
    EXPECT_EQ(e[0], 0);
    EXPECT_EQ(e[1], 0);
    EXPECT_EQ(e[2], 0);
    EXPECT_EQ(e[3], BlockCodec::kEscape);
}

// A real delta equal to the marker would be taken for an escape and eat a literal.
TEST_F(CodecTables, EscapeMarkerNeverEqualsARealDelta)
{
    for (int step = 0; step < BlockCodec::kSteps; ++step) {
        for (int code = 0; code < 256; ++code) {
            const std::int8_t* e = codec().DeltaEntry(step, static_cast<BYTE>(code));
            for (int k = 0; k < 4; ++k) {
                const bool escape = ((code >> (6 - 2 * k)) & 3) == 3;
                EXPECT_EQ(e[k] == BlockCodec::kEscape, escape) << "step " << step << " code " << code;
                if (!escape) {
                    EXPECT_LE(std::abs(e[k]), step);
                }
            }
        }
    }
}

// Two code bytes read as a little-endian word unpack to eight modes in stream order.
TEST_F(CodecTables, UnpackGivesEightModesInStreamOrder)
{
    const BYTE* modes = codec().UnpackEntry(static_cast<USHORT>(0x1B | 0xE4 << 8));
    const BYTE expected[8] = {0, 1, 2, 3, 3, 2, 1, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(modes[i], expected[i]) << i;
}

struct GeometryCase {
    USHORT width;
    USHORT height;
    SHORT rowsPerBand;
    int lumaBlocks;
    int chromaBlocks;
    int lumaCodeBytes;
    int chromaCodeBytes;
    int bands;
    int lastLumaWidth;
    int lastChromaWidth;
};

void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.width << "x" << c.height << " B " << c.rowsPerBand; }

class CodecGeometry : public testing::TestWithParam<GeometryCase> {};

// Wrong block counts or widths shift every block after them.
TEST_P(CodecGeometry, BlocksCodeBytesAndBands)
{
    const GeometryCase& c = GetParam();
    CSequenceRealCoDec decoder;
    ASSERT_TRUE(decoder.Init(c.width, c.height, 24, c.rowsPerBand, 4, 1));
    const BlockCodec& codec = *decoder.Engine();
    EXPECT_EQ(codec.LumaBlocksPerRow(), c.lumaBlocks);
    EXPECT_EQ(codec.ChromaBlocksPerRow(), c.chromaBlocks);
    EXPECT_EQ(codec.LumaCodeBytesPerBand(), c.lumaCodeBytes);
    EXPECT_EQ(codec.ChromaCodeBytesPerBand(), c.chromaCodeBytes);
    EXPECT_EQ(codec.BandsPerPicture(), c.bands);
    int lumaSum = 0;
    for (int k = 0; k < c.lumaBlocks; ++k) {
        const int expected = k + 1 < c.lumaBlocks ? 24 : c.lastLumaWidth;
        EXPECT_EQ(codec.LumaBlockWidth(k), expected) << "luma block " << k;
        lumaSum += codec.LumaBlockWidth(k);
    }
    int chromaSum = 0;
    for (int k = 0; k < c.chromaBlocks; ++k) {
        const int expected = k + 1 < c.chromaBlocks ? 24 : c.lastChromaWidth;
        EXPECT_EQ(codec.ChromaBlockWidth(k), expected) << "chroma block " << k;
        chromaSum += codec.ChromaBlockWidth(k);
    }
    EXPECT_EQ(lumaSum, c.width);
    EXPECT_EQ(chromaSum, c.width / 2);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CodecGeometry,
                         testing::Values(
                             // width height B  NY NC lumaCodes chromaCodes bands lastY lastC
                             GeometryCase{336, 240, 1, 14, 7, 4, 2, 240, 24, 24},
                             GeometryCase{320, 240, 1, 14, 7, 4, 2, 240, 8, 16},
                             GeometryCase{640, 480, 1, 27, 14, 7, 4, 480, 16, 8},
                             GeometryCase{672, 480, 1, 28, 14, 7, 4, 480, 24, 24},
                             GeometryCase{352, 288, 2, 15, 8, 8, 4, 144, 16, 8},
                             GeometryCase{176, 144, 3, 8, 4, 6, 3, 48, 8, 16},
                             GeometryCase{48, 5, 2, 2, 1, 1, 1, 2, 24, 24},
                             GeometryCase{16, 4, 1, 1, 1, 1, 1, 4, 16, 8}));

// W 336, B 1, K 4: luma key rows 0, 4, 8; chroma key rows 0, 1, 4, 5, 8, 9.
TEST(CodecKeyRows, LumaEveryKthRowChromaTwoRowsPerInterval)
{
    CSequenceRealCoDec decoder;
    ASSERT_TRUE(decoder.Init(336, 240, 24, 1, 4, 1));
    const BlockCodec& codec = *decoder.Engine();
    std::vector<int> luma;
    std::vector<int> chroma;
    for (int r = 0; r < 10; ++r) {
        if (codec.IsLumaKeyRow(r)) luma.push_back(r);
        if (codec.IsChromaKeyRow(r)) chroma.push_back(r);
    }
    EXPECT_EQ(luma, (std::vector<int>{0, 4, 8}));
    EXPECT_EQ(chroma, (std::vector<int>{0, 1, 4, 5, 8, 9}));
}

// A key-row interval of 1 makes every row a key row; a large one only row 0 (and chroma row 1).
TEST(CodecKeyRows, IntervalExtremes)
{
    CSequenceRealCoDec everyRow;
    ASSERT_TRUE(everyRow.Init(32, 8, 24, 1, 1, 1));
    CSequenceRealCoDec firstOnly;
    ASSERT_TRUE(firstOnly.Init(32, 8, 24, 1, 8, 1));
    for (int r = 0; r < 8; ++r) {
        EXPECT_TRUE(everyRow.Engine()->IsLumaKeyRow(r)) << r;
        EXPECT_TRUE(everyRow.Engine()->IsChromaKeyRow(r)) << r;
        EXPECT_EQ(firstOnly.Engine()->IsLumaKeyRow(r), r == 0) << r;
        EXPECT_EQ(firstOnly.Engine()->IsChromaKeyRow(r), r < 2) << r;
    }
}

}  // namespace
