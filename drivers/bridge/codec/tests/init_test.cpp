// Init and teardown: pool use, allocation failures at each step, rejected
// geometries, and that every Init starts from zeroed references.
#include <gtest/gtest.h>

#include "codec_test_util.h"
#include "kernel/pool.h"

namespace codectest {
namespace {

std::size_t LiveCodecBlocks() { return kernel::PoolUsage(kCodecPoolTag).liveBlocks; }

// A picture whose rows are all non-zero: DPCM from a literal on every row.
std::vector<std::uint8_t> NonZeroFrame()
{
    HandFrame f(16, 2);
    f({0x5A, 0, 0, 0xC0, 0x00, 0, 0xD5, 0x55, 0x55, 0x55, 77});
    f({0x5A, 0, 1, 0xC0, 0x00, 0, 0xD5, 0x55, 0x55, 0x55, 1});
    return f.bytes;
}

// A picture of copies only: mode 0 shows the reference.
std::vector<std::uint8_t> CopyFrame()
{
    HandFrame f(16, 2);
    f({0x5A, 0, 0, 0x00, 0x00})({0x5A, 0, 1, 0x00, 0x00});
    return f.bytes;
}

// Engine, planes and work buffer come from pool with the codec's tag and all
// go back when the decoder is destroyed.
TEST(CodecInit, PoolBlocksAreTaggedAndFreed)
{
    ASSERT_EQ(LiveCodecBlocks(), 0u);
    {
        CSequenceRealCoDec decoder;
        ASSERT_TRUE(decoder.Init(336, 240, 24, 1, 4, 1));
        EXPECT_EQ(LiveCodecBlocks(), 3u);
        ASSERT_TRUE(decoder.Init(640, 480, 24, 1, 4, 3));  // a new format frees the old blocks first
        EXPECT_EQ(LiveCodecBlocks(), 3u);
    }
    EXPECT_EQ(LiveCodecBlocks(), 0u);
}

// Each of the three allocations failing in turn: Init returns 0, nothing of
// the codec stays allocated, Decode fails every picture instead of running on
// a half-built engine, and a later Init works.
TEST(CodecInit, FailedAllocationAtEachStepLeavesNothingBehind)
{
    for (std::size_t step = 0; step < 3; ++step) {
        for (bool wasInitialised : {false, true}) {
            CSequenceRealCoDec decoder;
            if (wasInitialised) {
                ASSERT_TRUE(decoder.Init(16, 2, 24, 1, 2, 1));
                ASSERT_EQ(DecodeExact(decoder, NonZeroFrame()), 1);
            }
            const std::size_t failuresBefore = kernel::PoolUsage().failures;
            kernel::FailNthPoolAllocation(step);
            EXPECT_FALSE(decoder.Init(16, 2, 24, 1, 2, 1)) << "step " << step;
            kernel::SetPoolFailureInjection({});
            EXPECT_EQ(kernel::PoolUsage().failures, failuresBefore + 1) << "the injected failure was not reached";
            EXPECT_EQ(LiveCodecBlocks(), 0u) << "step " << step;
            EXPECT_FALSE(decoder.IsInitialised());
            EXPECT_EQ(DecodeExact(decoder, NonZeroFrame()), 0) << "step " << step;

            ASSERT_TRUE(decoder.Init(16, 2, 24, 1, 2, 1));
            ASSERT_EQ(DecodeExact(decoder, NonZeroFrame()), 1);
            EXPECT_EQ(LumaRow(decoder, 1), std::vector<int>(16, 78));
        }
    }
}

// Geometries the codec cannot decode are refused before anything is allocated.
TEST(CodecInit, RejectsGeometriesItCannotDecode)
{
    struct Case {
        USHORT width;
        USHORT height;
        SHORT rowsPerBand;
        SHORT keyRowInterval;
    };
    const std::size_t before = kernel::PoolUsage().allocations;
    for (const Case& c : {Case{0, 240, 1, 4}, Case{328, 240, 1, 4}, Case{24, 240, 1, 4}, Case{320, 0, 1, 4},
                          Case{320, 240, 0, 4}, Case{320, 240, -1, 4}, Case{320, 240, 1, 0}, Case{320, 240, 1, -4}}) {
        CSequenceRealCoDec decoder;
        EXPECT_FALSE(decoder.Init(c.width, c.height, 24, c.rowsPerBand, c.keyRowInterval, 1))
            << c.width << "x" << c.height << " B " << c.rowsPerBand << " K " << c.keyRowInterval;
        EXPECT_EQ(DecodeExact(decoder, CopyFrame()), 0);
    }
    EXPECT_EQ(kernel::PoolUsage().allocations, before);
}

// A constructed decoder has nothing to decode with.
TEST(CodecInit, DecodeBeforeInitFails)
{
    CSequenceRealCoDec decoder;
    EXPECT_EQ(DecodeExact(decoder, CopyFrame()), 0);
    EXPECT_EQ(decoder.DecodedPicture().Y, nullptr);
}

// Init again drops the references: copies show zeros, not the last picture.
TEST(CodecInit, InitAgainStartsFromZeroReferences)
{
    CSequenceRealCoDec decoder;
    ASSERT_TRUE(decoder.Init(16, 2, 24, 1, 2, 1));
    ASSERT_EQ(DecodeExact(decoder, NonZeroFrame()), 1);
    ASSERT_EQ(DecodeExact(decoder, CopyFrame()), 1);
    ASSERT_EQ(DecodeExact(decoder, CopyFrame()), 1);
    EXPECT_EQ(LumaRow(decoder, 0), std::vector<int>(16, 77));  // copies carry the picture forward

    ASSERT_TRUE(decoder.Init(16, 2, 24, 1, 2, 1));
    EXPECT_EQ(decoder.Toggle(), 1);
    ASSERT_EQ(DecodeExact(decoder, CopyFrame()), 1);
    for (int r = 0; r < 2; ++r) {
        EXPECT_EQ(LumaRow(decoder, r), std::vector<int>(16, 0));
        EXPECT_EQ(ChromaRow(decoder, r), std::vector<int>(8, 0));
    }
}

// The stored parameters are those of the last Init, bits per pixel included.
TEST(CodecInit, StoresItsParameters)
{
    CSequenceRealCoDec decoder;
    ASSERT_TRUE(decoder.Init(672, 480, 24, 1, 4, CodecFraming::Flash));
    EXPECT_EQ(decoder.Width(), 672);
    EXPECT_EQ(decoder.Height(), 480);
    EXPECT_EQ(decoder.BitsPerPixel(), 24);
    EXPECT_EQ(decoder.Engine()->Framing(), CodecFraming::Flash);
}

}  // namespace
}  // namespace codectest
