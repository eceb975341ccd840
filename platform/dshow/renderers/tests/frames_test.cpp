// The video renderer's conversion of each frame type into screen pixels.
#include <gtest/gtest.h>

#include <vector>

#include "dshow/testing/mediatypes.h"
#include "frames.h"

namespace {

using dshow::renderers::FrameBytes;
using dshow::renderers::IsDisplayable;
using dshow::renderers::ToScreenPixels;
using dshow::testing::VideoType;

std::vector<std::uint32_t> Convert(const CMediaType& type, const std::vector<BYTE>& data)
{
    std::vector<std::uint32_t> pixels;
    EXPECT_TRUE(ToScreenPixels(type, data.data(), data.size(), &pixels));
    for (auto& p : pixels) p &= 0xFFFFFF;
    return pixels;
}

// Each layout's rows and channels land where the screen expects them: a
// 2 x 2 frame with one red, green, blue and white pixel, top row red, green.
TEST(Frames, EveryLayoutGivesTheSamePicture)
{
    const std::vector<std::uint32_t> expected = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    struct Case {
        const char* what;
        CMediaType type;
        std::vector<BYTE> data;
    };
    const Case cases[] = {
        // Bottom-up BGR, rows padded to 4 bytes: blue, white first.
        {"RGB24", VideoType(MEDIASUBTYPE_RGB24, 2, 2, 24),
         {255, 0, 0, 255, 255, 255, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0}},
        {"RGB24 top-down", VideoType(MEDIASUBTYPE_RGB24, 2, -2, 24),
         {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0}},
        {"RGB32", VideoType(MEDIASUBTYPE_RGB32, 2, 2, 32),
         {255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 0, 0, 255, 0, 0}},
        // 5-6-5: red 0xF800, green 0x07E0, blue 0x001F, white 0xFFFF.
        {"RGB565", VideoType(MEDIASUBTYPE_RGB565, 2, 2, 16), {0x1F, 0x00, 0xFF, 0xFF, 0x00, 0xF8, 0xE0, 0x07}},
        {"RGB555", VideoType(MEDIASUBTYPE_RGB555, 2, 2, 16), {0x1F, 0x00, 0xFF, 0x7F, 0x00, 0x7C, 0xE0, 0x03}},
    };
    for (const Case& c : cases) EXPECT_EQ(Convert(c.type, c.data), expected) << c.what;
}

// BT.601 video range: 16 is black, 235 white, and the chroma of a pair (or
// of a 2 x 2 block) is shared by its pixels.
TEST(Frames, YuvLayoutsUseVideoRange)
{
    const std::vector<std::uint32_t> grey = {0x000000, 0xFFFFFF, 0xFFFFFF, 0x000000};
    const std::vector<BYTE> yuy2 = {16, 128, 235, 128, 235, 128, 16, 128};
    const std::vector<BYTE> uyvy = {128, 16, 128, 235, 128, 235, 128, 16};
    const std::vector<BYTE> planar = {16, 235, 235, 16, 128, 128};
    EXPECT_EQ(Convert(VideoType(MEDIASUBTYPE_YUY2, 2, 2, 16), yuy2), grey);
    EXPECT_EQ(Convert(VideoType(MEDIASUBTYPE_UYVY, 2, 2, 16), uyvy), grey);
    EXPECT_EQ(Convert(VideoType(MEDIASUBTYPE_I420, 2, 2, 12), planar), grey);
    EXPECT_EQ(Convert(VideoType(MEDIASUBTYPE_IYUV, 2, 2, 12), planar), grey);
    EXPECT_EQ(Convert(VideoType(MEDIASUBTYPE_YV12, 2, 2, 12), planar), grey);

    // I420 puts U before V, YV12 V before U: a saturated blue and red.
    const std::vector<BYTE> blueFirst = {41, 41, 41, 41, 240, 110};  // Y, then U 240, V 110 (I420)
    std::vector<std::uint32_t> i420 = Convert(VideoType(MEDIASUBTYPE_I420, 2, 2, 12), blueFirst);
    std::vector<std::uint32_t> yv12 = Convert(VideoType(MEDIASUBTYPE_YV12, 2, 2, 12), blueFirst);
    EXPECT_GT(i420[0] & 0xFF, 200u) << "blue";
    EXPECT_LT((i420[0] >> 16) & 0xFF, 40u);
    EXPECT_GT((yv12[0] >> 16) & 0xFF, 150u) << "the same bytes read as YV12 are reddish";
}

TEST(Frames, OnlyWholeFramesOfKnownLayoutsAreShown)
{
    std::vector<std::uint32_t> pixels;
    std::vector<BYTE> data(64, 0);
    EXPECT_FALSE(IsDisplayable(VideoType(MEDIASUBTYPE_MJPG, 4, 4, 24)));
    EXPECT_FALSE(IsDisplayable(VideoType(MEDIASUBTYPE_YUY2, 3, 2, 16))) << "odd width of a pixel-pair layout";
    EXPECT_FALSE(IsDisplayable(VideoType(MEDIASUBTYPE_I420, 4, 3, 12))) << "odd height of a planar layout";
    EXPECT_FALSE(IsDisplayable(VideoType(MEDIASUBTYPE_RGB24, 0, 4, 24)));
    EXPECT_EQ(FrameBytes(VideoType(MEDIASUBTYPE_RGB24, 3, 2, 24)), 24u) << "rows padded";
    EXPECT_EQ(FrameBytes(VideoType(MEDIASUBTYPE_I420, 4, 4, 12)), 24u);
    EXPECT_FALSE(ToScreenPixels(VideoType(MEDIASUBTYPE_YUY2, 4, 4, 16), data.data(), 31, &pixels))
        << "a short frame is never read past its end";
    EXPECT_TRUE(ToScreenPixels(VideoType(MEDIASUBTYPE_YUY2, 4, 4, 16), data.data(), 32, &pixels));
}

}  // namespace
