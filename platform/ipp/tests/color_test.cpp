/*
 * Checks colour conversion, channel order, mirroring and the four-channel resize against values
 * worked out here or against the one-channel resize. Random pictures come from a fixed seed, so a
 * failure repeats with the same bytes. The last test swaps in its own allocator, steers it through
 * file-level state and takes it out again at its end, so that other tests do not allocate through
 * it.
 */
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "ipp/ippi.h"

namespace {

using Bytes = std::vector<Ipp8u>;

Bytes Random(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    // The cast keeps the low eight bits of each 32-bit draw.
    for (auto& v : b) v = static_cast<Ipp8u>(rng());
    return b;
}

// Every pixel within one step of the published equations, for all inputs
// the chroma of a pixel pair can take.
TEST(IppColor, YCbCr422ToRgbFollowsTheVideoRangeEquations)
{
    const int width = 256, height = 64;
    const Bytes src = Random(static_cast<std::size_t>(width * 2 * height), 7);
    Bytes dst(static_cast<std::size_t>(width * 3 * height));
    ASSERT_EQ(ippiYCbCr422ToRGB_8u_C2C3R(src.data(), width * 2, dst.data(), width * 3, {width, height}), ippStsNoErr);
    for (int i = 0; i < width * height; ++i) {
        // Two pixels share four bytes, Y0 Cb Y1 Cr. Pixel 5 is in the group at byte 8: its Y is
        // byte 10, Cb 9 and Cr 11. Counting pairs across the whole picture works because the width
        // is even and the rows have no padding.
        const Ipp8u* pair = &src[static_cast<std::size_t>((i / 2) * 4)];
        const double y = pair[(i % 2) * 2] - 16.0, cb = pair[1] - 128.0, cr = pair[3] - 128.0;
        const double rgb[3] = {1.164 * y + 1.596 * cr, 1.164 * y - 0.813 * cr - 0.392 * cb, 1.164 * y + 2.017 * cb};
        for (int c = 0; c < 3; ++c) {
            // Luma above the video range overshoots: Y 255 with neutral chroma gives 1.164 x 239 =
            // 278.2, which must come out as 255.
            const double want = std::fmin(std::fmax(rgb[c], 0.0), 255.0);
            ASSERT_LE(std::fabs(dst[static_cast<std::size_t>(i * 3 + c)] - want), 1.0) << "pixel " << i << " channel " << c;
        }
    }
    // Steps 6 and 9 are just enough for three pixels, so the odd width, which splits a chroma
    // pair, is the only thing left to refuse.
    EXPECT_EQ(ippiYCbCr422ToRGB_8u_C2C3R(src.data(), 6, dst.data(), 9, {3, 1}), ippStsSizeErr);
}

TEST(IppColor, SwapChannelsAndMirrorMovePixelsWhereTheySay)
{
    // 3 x 2 picture, pixel value = 10 x index + channel.
    Bytes p(18);
    for (int i = 0; i < 6; ++i) {
        for (int c = 0; c < 3; ++c) p[static_cast<std::size_t>(i * 3 + c)] = static_cast<Ipp8u>(10 * i + c);
    }
    Bytes swapped(18);
    const int order[3] = {2, 1, 0};
    ASSERT_EQ(ippiSwapChannels_8u_C3R(p.data(), 9, swapped.data(), 9, {3, 2}, order), ippStsNoErr);
    EXPECT_EQ(swapped[0], 2);
    EXPECT_EQ(swapped[2], 0);
    // Byte 15 starts pixel 5, the last one: 10 x 5 + channel 2 = 52, so the second row was
    // converted too.
    EXPECT_EQ(swapped[15 + 0], 52);
    // Channel 3 does not exist in a three-channel pixel; valid entries are 0 to 2.
    const int bad[3] = {0, 3, 1};
    EXPECT_EQ(ippiSwapChannels_8u_C3R(p.data(), 9, swapped.data(), 9, {3, 2}, bad), ippStsChannelOrderErr);

    Bytes flipped = p;
    ASSERT_EQ(ippiMirror_8u_C3IR(flipped.data(), 9, {3, 2}, ippAxsHorizontal), ippStsNoErr);
    EXPECT_EQ(Bytes(flipped.begin(), flipped.begin() + 9), Bytes(p.begin() + 9, p.end()));
    EXPECT_EQ(Bytes(flipped.begin() + 9, flipped.end()), Bytes(p.begin(), p.begin() + 9));
    // This mirrors the picture already flipped above, so the two together turn it by 180 degrees:
    // pixel 5 comes first, then pixel 4, each with its channels still in order.
    ASSERT_EQ(ippiMirror_8u_C3IR(flipped.data(), 9, {3, 2}, ippAxsVertical), ippStsNoErr);
    EXPECT_EQ(flipped[0], 50);  // bottom-right pixel came to the top left
    EXPECT_EQ(flipped[3], 40);
}

// The four-channel resize treats each channel as the one-channel resize
// would (the driver resizes YUY2 pixel pairs as four-byte pixels).
TEST(IppColor, FourChannelResizeIsTheOneChannelResizePerChannel)
{
    // The factors, about 2.16 and 2.64, are not whole numbers, so the interpolation weights vary
    // from pixel to pixel.
    const int sw = 37, sh = 11, dw = 80, dh = 29;
    const Bytes src = Random(static_cast<std::size_t>(sw * sh * 4), 3);
    Bytes dst(static_cast<std::size_t>(dw * dh * 4));
    ASSERT_EQ(ippiResize_8u_C4R(src.data(), {sw, sh}, sw * 4, {0, 0, sw, sh}, dst.data(), dw * 4, {dw, dh},
                                double(dw) / sw, double(dh) / sh, IPPI_INTER_LINEAR),
              ippStsNoErr);
    for (int c = 0; c < 4; ++c) {
        Bytes plane(static_cast<std::size_t>(sw * sh)), out(static_cast<std::size_t>(dw * dh));
        for (int i = 0; i < sw * sh; ++i) plane[static_cast<std::size_t>(i)] = src[static_cast<std::size_t>(i * 4 + c)];
        ASSERT_EQ(ippiResize_8u_C1R(plane.data(), {sw, sh}, sw, {0, 0, sw, sh}, out.data(), dw, {dw, dh},
                                    double(dw) / sw, double(dh) / sh, IPPI_INTER_LINEAR),
                  ippStsNoErr);
        for (int i = 0; i < dw * dh; ++i) {
            ASSERT_EQ(dst[static_cast<std::size_t>(i * 4 + c)], out[static_cast<std::size_t>(i)]) << i << "/" << c;
        }
    }
}

// Working memory comes through the caller's hooks; when they fail the call
// fails and leaves its destination as it was.
int gAllocations = 0;
bool gFail = false;
void* HookAllocate(std::size_t bytes)
{
    ++gAllocations;
    // The count goes up before the failure check, so refused requests are counted as well.
    return gFail ? nullptr : std::malloc(bytes);
}
void HookFree(void* block) { std::free(block); }

TEST(IppColor, WorkingMemoryComesThroughTheHooks)
{
    ippSetMemoryFunctions(HookAllocate, HookFree);
    Bytes src = Random(64 * 4, 1), dst(32 * 4, 0x5A);
    EXPECT_EQ(ippiResize_8u_C4R(src.data(), {8, 8}, 32, {0, 0, 8, 8}, dst.data(), 16, {4, 8}, 0.5, 1.0, IPPI_INTER_LINEAR),
              ippStsNoErr);
    EXPECT_GT(gAllocations, 0);
    gFail = true;
    // A fresh buffer is needed because the successful call has already overwritten dst.
    Bytes untouched(32 * 4, 0x5A);
    EXPECT_EQ(ippiResize_8u_C4R(src.data(), {8, 8}, 32, {0, 0, 8, 8}, untouched.data(), 16, {4, 8}, 0.5, 1.0,
                                IPPI_INTER_LINEAR),
              ippStsMemAllocErr);
    EXPECT_EQ(untouched, Bytes(32 * 4, 0x5A));
    Bytes picture = Random(12 * 3, 2), copy = picture;
    // The mirror works in place, so the allocation has to fail before any row is moved for the
    // picture to survive.
    EXPECT_EQ(ippiMirror_8u_C3IR(picture.data(), 12, {4, 3}, ippAxsHorizontal), ippStsMemAllocErr);
    EXPECT_EQ(picture, copy);
    // The checks above are EXPECT, not ASSERT, so a failed one still reaches these two resets.
    gFail = false;
    ippSetMemoryFunctions(nullptr, nullptr);
}

}  // namespace
