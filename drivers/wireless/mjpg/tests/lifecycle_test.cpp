// Creation and freeing: pool blocks, allocation failures, and a frame whose
// table memory cannot be had.
#include <gtest/gtest.h>

#include "decoder_fixture.h"
#include "kernel/pool.h"

namespace {

using bridge_frames::MakePicture;
using bridge_frames::Pattern;
using mjpg_test::Bytes;
using mjpg_test::Decoder;

// Four planes, the EXTEND tables and four code trees.
constexpr std::size_t kBlocks = 9;

std::size_t LiveBlocks() { return kernel::PoolUsage(JPEG_POOL_TAG).liveBlocks; }

// Guards against leaks: creation takes its blocks with the driver's tag,
// freeing gives every one back, and freeing twice is harmless.
TEST(MjpgLifecycle, FreeReturnsEveryBlock)
{
    const std::size_t before = LiveBlocks();
    JpegDecoderState state;
    ASSERT_EQ(JpegCreateDecoder(&state), 1);
    EXPECT_EQ(LiveBlocks() - before, kBlocks);
    EXPECT_GE(kernel::PoolUsage(JPEG_POOL_TAG).liveBytes, 2 * JPEG_LUMA_PLANE_BYTES + 2 * JPEG_CHROMA_PLANE_BYTES);
    state.HuffmanCached = TRUE;
    JpegFreeDecoder(&state);
    EXPECT_EQ(LiveBlocks(), before);
    EXPECT_FALSE(state.HuffmanCached);
    JpegFreeDecoder(&state);
    EXPECT_EQ(LiveBlocks(), before);
}

// Guards against a crash or leak when any allocation of creation fails:
// creation answers 0 and freeing returns what was taken.
TEST(MjpgLifecycle, EveryFailedAllocationIsHandled)
{
    const std::size_t before = LiveBlocks();
    for (std::size_t n = 0; n < kBlocks; ++n) {
        SCOPED_TRACE(n);
        const std::size_t failuresBefore = kernel::PoolUsage().failures;
        kernel::FailNthPoolAllocation(n);
        JpegDecoderState state;
        EXPECT_EQ(JpegCreateDecoder(&state), 0);
        kernel::SetPoolFailureInjection({});
        EXPECT_EQ(kernel::PoolUsage().failures, failuresBefore + 1);
        JpegFreeDecoder(&state);
        EXPECT_EQ(LiveBlocks(), before);
    }
}

// Guards against a frame's DHT leaving a table without its tree: when the
// tree's memory cannot be had the header fails, and the tables in use stay.
TEST(MjpgLifecycle, TreeAllocationFailureKeepsTheTables)
{
    Decoder d;
    ASSERT_TRUE(d.created());
    const auto picture = MakePicture(320, 240, Pattern::Scene);
    bridge_frames::EncodeOptions shuffled;
    shuffled.shuffledHuffman = true;
    const Bytes withOtherTables = bridge_frames::MakeBridgeFrame(picture, shuffled);

    kernel::FailNthPoolAllocation(2);  // the third table's tree
    EXPECT_EQ(d.Header(withOtherTables), 0);
    kernel::SetPoolFailureInjection({});
    EXPECT_FALSE(d->HuffmanCached);

    // The default tables still decode a frame coded with them.
    bridge_frames::LayoutOptions bare;
    bare.huffmanTables = false;
    const Bytes annexK = bridge_frames::MakeBridgeFrame(picture, {}, bare);
    ASSERT_TRUE(d.Decode(annexK));
    EXPECT_LE(mjpg_test::Compare(d.Y(), bridge_frames::ReferencePlanes(bridge_frames::MakeBridgeFrame(picture)).y).max, 2);
}

}  // namespace
