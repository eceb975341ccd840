/*
 * Checks the table of video ranges that the pins offer, and the code that turns a proposed range
 * into a concrete format. A proposal goes through the Intersect helper into
 * CamGetDataIntersection, and the format written to the buffer is then read back or handed to
 * CamIsFormatSupported. The context's PinPair decides which ranges count, so the tests set it
 * before either call. No bench or simulated bridge is needed, because the contexts are zeroed
 * structures on the stack with only the fields in question filled in.
 */
#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "camera.h"

namespace {

// The range table checked by rules that hold for every row: a transcription
// error in the table breaks one of them.
TEST(WirelessFormats, EveryRangeIsConsistent)
{
    for (ULONG i = 0; i < CAM_RANGE_COUNT; ++i) {
        SCOPED_TRACE(i);
        const KS_DATARANGE_VIDEO& r = CamRange(i);
        const KS_BITMAPINFOHEADER& b = r.VideoInfoHeader.bmiHeader;
        const KS_VIDEO_STREAM_CONFIG_CAPS& caps = r.ConfigCaps;
        // MJPG ranges are left out of the fixed-size checks below, since their sample size may be
        // 0.
        const bool mjpg = r.DataRange.SubFormat == KsFourccSubtype(CAM_SUBTYPE_MJPG);
        EXPECT_EQ(r.DataRange.FormatSize, sizeof(KS_DATARANGE_VIDEO));
        EXPECT_EQ(r.DataRange.MajorFormat, KSDATAFORMAT_TYPE_VIDEO);
        EXPECT_EQ(r.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO);
        EXPECT_EQ(b.biSize, sizeof(KS_BITMAPINFOHEADER));
        // For example, 640 x 480 at 24 bits is 640 * 480 * 24 / 8 = 921600 bytes.
        EXPECT_EQ(b.biSizeImage, static_cast<DWORD>(b.biWidth * b.biHeight * b.biBitCount / 8));
        EXPECT_EQ(caps.InputSize.cx, b.biWidth);
        EXPECT_EQ(caps.MaxOutputSize.cy, b.biHeight);
        // The default frame time must lie within the range's own limits, the same limits that
        // clamp a proposed duration.
        EXPECT_LE(caps.MinFrameInterval, r.VideoInfoHeader.AvgTimePerFrame);
        EXPECT_LE(r.VideoInfoHeader.AvgTimePerFrame, caps.MaxFrameInterval);
        EXPECT_LT(caps.MinBitsPerSecond, caps.MaxBitsPerSecond);
        if (!mjpg) {
            // Uncompressed: every sample is one whole picture.
            EXPECT_EQ(r.DataRange.SampleSize, b.biSizeImage);
            EXPECT_TRUE(r.bFixedSizeSamples);
            // The lowest bit rate equals one picture a second: the image size in bytes times 8.
            EXPECT_EQ(static_cast<ULONG>(caps.MinBitsPerSecond), b.biSizeImage * 8);
            // Holds in both directions: RGB24 and RGB565 must have compression 0, and every other
            // uncompressed subtype must not.
            EXPECT_EQ(b.biCompression == 0, r.DataRange.SubFormat == KSDATAFORMAT_SUBTYPE_RGB24 ||
                                                 r.DataRange.SubFormat == KSDATAFORMAT_SUBTYPE_RGB565);
        }
    }
}

KS_DATARANGE_VIDEO Copy(const KS_DATARANGE_VIDEO& range) { return range; }

// Runs one intersection as the stream class would, with a zeroed buffer of exactly bufferSize
// bytes. `bytes` receives the transferred count on failure too, which the size queries rely on.
NTSTATUS Intersect(const CAMERA_CONTEXT& context, ULONG stream, const KS_DATARANGE_VIDEO& proposed,
                   std::vector<UCHAR>* out, ULONG bufferSize, ULONG* bytes)
{
    out->assign(bufferSize, 0);
    // Only the leading KSDATARANGE is passed, but the picture size and frame time behind it matter
    // as well, so `proposed` has to be a complete video range.
    STREAM_DATA_INTERSECT_INFO info{stream, const_cast<KSDATARANGE*>(&proposed.DataRange), out->data(), bufferSize};
    HW_STREAM_REQUEST_BLOCK srb{};
    srb.CommandData.IntersectInfo = &info;
    NTSTATUS status = CamGetDataIntersection(&context, &srb);
    *bytes = srb.ActualBytesTransferred;
    return status;
}

// Every range of every pair intersects to a format that the same pair then
// accepts for an open: the table, the intersection and the format check
// agree (MJPG ranges with a sample size of 0 included).
TEST(WirelessFormats, EveryPairRangeIntersectsToAnOpenableFormat)
{
    CAMERA_CONTEXT context{};
    for (ULONG pair = 0; pair < CAM_PAIR_COUNT; ++pair) {
        context.PinPair = pair;
        for (ULONG stream = 0; stream < 2; ++stream) {
            for (ULONG i = 0; i < CamPairRangeCount(pair, stream); ++i) {
                SCOPED_TRACE(testing::Message() << "pair " << pair << " stream " << stream << " range " << i);
                std::vector<UCHAR> format;
                ULONG bytes = 0;
                // An assert, not an expect, because the lines below read the buffer as a format.
                ASSERT_EQ(Intersect(context, stream, CamPairRange(pair, stream, i), &format, 4096, &bytes), STATUS_SUCCESS);
                ASSERT_EQ(bytes, sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
                const auto* f = reinterpret_cast<const KSDATAFORMAT*>(format.data());
                EXPECT_EQ(f->FormatSize, bytes);
                EXPECT_TRUE(CamIsFormatSupported(&context, f, stream));
            }
        }
    }
}

TEST(WirelessFormats, IntersectionAnswersSizesAndClampsTheFrameDuration)
{
    CAMERA_CONTEXT context{};
    context.PinPair = 0;
    std::vector<UCHAR> format;
    ULONG bytes = 0;
    const KS_DATARANGE_VIDEO& mjpg = CamRange(31);  // MJPG 640 x 480, 666667..3333333

    // An empty buffer asks for the size needed. This has to come first, as the next call uses the
    // answer to offer one byte too few.
    EXPECT_EQ(Intersect(context, 0, mjpg, &format, 0, &bytes), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(bytes, sizeof(KSDATAFORMAT) + sizeof(KS_VIDEOINFOHEADER));
    EXPECT_EQ(Intersect(context, 0, mjpg, &format, bytes - 1, &bytes), STATUS_BUFFER_TOO_SMALL);

    // 400000 is below the range's minimum and rises to 666667, 5000000 is above the maximum and
    // drops to 3333333, and 1000000 passes unchanged. The expected rates are 15, 3 and 9 times the
    // 921600-byte image size.
    struct Case {
        LONGLONG proposed, interval;
        DWORD bitRate;
    } cases[] = {{400000, 666667, 13824000}, {5000000, 3333333, 2764800}, {1000000, 1000000, 8294400}};
    for (const Case& c : cases) {
        KS_DATARANGE_VIDEO proposed = Copy(mjpg);
        proposed.VideoInfoHeader.AvgTimePerFrame = c.proposed;
        ASSERT_EQ(Intersect(context, 0, proposed, &format, 4096, &bytes), STATUS_SUCCESS);
        const auto* video = &reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader;
        EXPECT_EQ(video->AvgTimePerFrame, c.interval) << c.proposed;
        EXPECT_EQ(video->dwBitRate, c.bitRate) << c.proposed;
        EXPECT_EQ(video->bmiHeader.biSizeImage, 640u * 480 * 3);
    }

    KS_DATARANGE_VIDEO odd = Copy(mjpg);
    odd.VideoInfoHeader.bmiHeader.biWidth = 600;
    EXPECT_EQ(Intersect(context, 0, odd, &format, 4096, &bytes), STATUS_NOT_FOUND);
    // A range that states a length of 100 is treated as no match, whereas stream 2, beyond the two
    // streams, is an invalid parameter.
    KS_DATARANGE_VIDEO shortRange = Copy(mjpg);
    shortRange.DataRange.FormatSize = 100;
    EXPECT_EQ(Intersect(context, 0, shortRange, &format, 4096, &bytes), STATUS_NOT_FOUND);
    EXPECT_EQ(Intersect(context, 2, mjpg, &format, 4096, &bytes), STATUS_INVALID_PARAMETER);
}

// Which pin pair a device offers, by test mode, transfer mode and sensor;
// test mode offers 22 capture ranges and 5 still ones.
TEST(WirelessFormats, PinPairFollowsModeAndSensor)
{
    // Test mode wins over everything, so {1, 0, 25} still gives pair 0. Sensor 26 gets pair 4 even
    // with narrow transfer, while sensor 11 moves from pair 3 to 6.
    struct Case {
        LONG testmode;
        ULONG wide;
        USHORT sensor;
        ULONG pair;
    } cases[] = {
        {1, 1, 0, 0}, {0, 1, 0, 1}, {0, 1, 2, 1}, {0, 1, 11, 3}, {0, 1, 12, 3}, {0, 1, 25, 4},
        {0, 0, 26, 4}, {0, 0, 0, 6}, {0, 0, 11, 6}, {1, 0, 25, 0},
    };
    for (const Case& c : cases) {
        CAMERA_CONTEXT context{};
        context.Testmode = c.testmode;
        context.WideTransfer = c.wide;
        context.SensorType = c.sensor;
        EXPECT_EQ(CamChoosePinPair(&context), c.pair) << c.testmode << "/" << c.wide << "/" << c.sensor;
    }
    EXPECT_EQ(CamPairRangeCount(0, 0), 22u);
    EXPECT_EQ(CamPairRangeCount(0, 1), 5u);
    EXPECT_EQ(CamPairStreamInfo(0, 0).NumberOfFormatArrayEntries, 22u);
    EXPECT_EQ(*CamPairStreamInfo(3, 1).Name, PINNAME_VIDEO_STILL);
}

// Formats of another device's pair are not accepted: each device checks
// against its own pair (two cameras of different kinds plugged at once).
TEST(WirelessFormats, EachDeviceChecksAgainstItsOwnPair)
{
    CAMERA_CONTEXT wide{}, tv{};
    wide.PinPair = 3;  // offers MJPG
    tv.PinPair = 4;    // YUY2 only
    std::vector<UCHAR> format;
    ULONG bytes = 0;
    // `f` below points into `format`, which the last Intersect overwrites, so both format checks
    // must come before it.
    ASSERT_EQ(Intersect(wide, 0, CamRange(31), &format, 4096, &bytes), STATUS_SUCCESS);
    const auto* f = reinterpret_cast<const KSDATAFORMAT*>(format.data());
    EXPECT_TRUE(CamIsFormatSupported(&wide, f, 0));
    EXPECT_FALSE(CamIsFormatSupported(&tv, f, 0));
    EXPECT_EQ(Intersect(tv, 0, CamRange(31), &format, 4096, &bytes), STATUS_NOT_FOUND);
}

}  // namespace
