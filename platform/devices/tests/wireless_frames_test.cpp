#include "devices/wireless_frames.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "bridge_frames.h"

namespace {

using devices::Bytes;

// A TV decoder in JPEG mode sends a YUY2 picture's two fields stacked in one
// JPEG picture, its samples as they are. Read by libjpeg: the first field is
// the even lines of PAL's full frame and the odd lines of anything smaller,
// and the planes hold the picture's own luma and chroma (video range, no
// colour conversion). Even and odd lines differ in every sample, so a field
// out of place or a converted colour is far off.
TEST(WirelessFrames, TvJpegFieldsStackThePicturesFieldsAsTheyAre)
{
    struct Case {
        int width, height;
        bool firstOdd;
    } const cases[] = {{720, 576, false}, {320, 240, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(devices::TvJpegFirstFieldOdd(c.width, c.height), c.firstOdd);
        // Even lines: Y 40, U 100, V 150; odd lines: Y 200, U 160, V 90.
        Bytes yuy2(static_cast<std::size_t>(c.width) * c.height * 2);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; x += 2) {
                std::uint8_t* p = &yuy2[(static_cast<std::size_t>(y) * c.width + x) * 2];
                const bool odd = y % 2 != 0;
                p[0] = p[2] = odd ? 200 : 40;
                p[1] = odd ? 160 : 100;
                p[3] = odd ? 90 : 150;
            }
        const Bytes frame = devices::TvJpegFields(yuy2, c.width, c.height);
        // The bridge's layout: the start of scan at byte 626.
        ASSERT_GT(frame.size(), 640u);
        EXPECT_EQ(frame[626], 0xFF);
        EXPECT_EQ(frame[627], 0xDA);
        const bridge_frames::Planes planes = bridge_frames::ReferencePlanes(frame);
        ASSERT_EQ(planes.width, c.width);
        ASSERT_EQ(planes.height, c.height);
        for (int row = 0; row < c.height; ++row) {
            // The picture's line at this row of the stacked fields.
            const int half = c.height / 2;
            const int line = row < half ? 2 * row + (c.firstOdd ? 1 : 0) : 2 * (row - half) + (c.firstOdd ? 0 : 1);
            const bool odd = line % 2 != 0;
            const int wanted[3] = {odd ? 200 : 40, odd ? 160 : 100, odd ? 90 : 150};
            const Bytes* plane[3] = {&planes.y, &planes.cb, &planes.cr};
            const int widths[3] = {c.width, c.width / 2, c.width / 2};
            for (int p = 0; p < 3; ++p)
                for (int x = 0; x < widths[p]; ++x) {
                    const int got = (*plane[p])[static_cast<std::size_t>(row) * widths[p] + x];
                    ASSERT_LE(std::abs(got - wanted[p]), 2) << "plane " << p << " row " << row << " x " << x;
                }
        }
    }
}

}  // namespace
