// The whole driver on the simulated camera, from the bridge's packets to the
// reads of the capture pin, in every output format: raw frames (YUY2,
// 8- and 10-bit Bayer) and JPEG frames (decoded, or passed through as MJPG).
// Raw pictures must come out exactly as the picture routines make them from
// the frame the camera sent; decoded ones within the decoder's tolerance of
// libjpeg-turbo's own decode of the same frame. All on virtual time.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "camera.h"
#include "convert.h"
#include "devices/wireless_frames.h"
#include "kernel/virtual_time.h"
#include "sim_bridge.h"

namespace {

using devices::Bytes;
using devices::WirelessFrameKind;
using devices::WirelessFrameOptions;
using devices::WirelessSensor;

const GUID kI420 = KsFourccSubtype(MAKEFOURCC('I', '4', '2', '0'));
const GUID kYuy2 = KsFourccSubtype(MAKEFOURCC('Y', 'U', 'Y', '2'));
const GUID kMjpg = KsFourccSubtype(MAKEFOURCC('M', 'J', 'P', 'G'));
const GUID kRgb24 = KSDATAFORMAT_SUBTYPE_RGB24;

// The same tolerances as the decoder's own comparison with libjpeg-turbo.
constexpr int kPlaneMaxDiff = 2;
constexpr int kRgbMaxDiff = 3;

struct Difference {
    int max = std::numeric_limits<int>::max();
    double mean = 0;
};

Difference Compare(const Bytes& a, const Bytes& b)
{
    Difference d;
    if (a.size() != b.size() || a.empty()) return d;
    d.max = 0;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int diff = std::abs(a[i] - b[i]);
        d.max = std::max(d.max, diff);
        sum += diff;
    }
    d.mean = sum / static_cast<double>(a.size());
    return d;
}

Bytes FlipRows(const Bytes& rows, std::size_t rowBytes)
{
    Bytes out(rows.size());
    const std::size_t count = rows.size() / rowBytes;
    for (std::size_t r = 0; r < count; ++r) {
        std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(r * rowBytes), rowBytes,
                    out.begin() + static_cast<std::ptrdiff_t>((count - 1 - r) * rowBytes));
    }
    return out;
}

// libjpeg-turbo's decode of a bridge frame in the pin's layout: I420 takes
// the even chroma rows of the 4:2:2 planes, YUY2 interleaves them, RGB24 is
// B G R bottom row first.
Bytes ReferenceOutput(const Bytes& jpeg, const GUID& subtype)
{
    if (subtype == kRgb24) {
        const bridge_frames::Planes planes = bridge_frames::ReferencePlanes(jpeg);
        return FlipRows(bridge_frames::ReferenceBgr(jpeg), static_cast<std::size_t>(planes.width) * 3);
    }
    const bridge_frames::Planes ref = bridge_frames::ReferencePlanes(jpeg);
    const int w = ref.width, h = ref.height;
    Bytes out;
    if (subtype == kI420) {
        out = ref.y;
        for (const Bytes* chroma : {&ref.cb, &ref.cr})
            for (int row = 0; row < h; row += 2)
                out.insert(out.end(), chroma->begin() + row * (w / 2), chroma->begin() + (row + 1) * (w / 2));
        return out;
    }
    for (int row = 0; row < h; ++row)
        for (int x = 0; x < w; x += 2) {
            const std::size_t at = static_cast<std::size_t>(row) * w + static_cast<std::size_t>(x);
            const std::size_t c = static_cast<std::size_t>(row) * (w / 2) + static_cast<std::size_t>(x / 2);
            out.insert(out.end(), {ref.y[at], ref.cb[c], ref.y[at + 1], ref.cr[c]});
        }
    return out;
}

// What the picture routines make of a raw frame's picture (the frame
// without the bytes before the raw data offset) for the pin.
Bytes RawOutput(const Bytes& picture, const GUID& subtype, UCHAR rawFormat, int width, int height)
{
    const auto w = static_cast<ULONG>(width), h = static_cast<ULONG>(height);
    Bytes source = picture;
    if (subtype == kYuy2) return source;
    if (subtype == kI420) {
        Bytes out(CamI420Bytes(w, h));
        CamYuy2ToI420(out.data(), source.data(), w, h);
        return out;
    }
    Bytes out(CamRgb24Bytes(w, h));
    Bytes work(CAM_WORK_BUFFER_SIZE);
    if ((rawFormat & CAM_RAW_FORMAT_YUY2) != 0) {
        EXPECT_EQ(CamYuy2ToRgb24(work.data(), CAM_WORK_BUFFER_SIZE, out.data(), source.data(), w, h), 1);
        return out;
    }
    EXPECT_EQ(CamRawBayerToRgb24(rawFormat, work.data(), CAM_WORK_BUFFER_SIZE, out.data(), source.data(), w, h), 1);
    // Demosaiced rows come in the sensor's order; RGB24 is stored bottom up.
    return FlipRows(out, w * 3);
}

class Pipeline : public wireless_testing::WirelessDriverTest {
protected:
    // Opens the capture pin on `subtype` at the frames' size, gives it
    // `reads` reads of the format's sample size and runs it for `ms`.
    std::vector<std::shared_ptr<kernel::StreamRead>> Capture(const GUID& subtype, int width, int height, int reads,
                                                              int ms)
    {
        const std::vector<BYTE> format = Format(0, subtype, width, height);
        if (format.empty()) return {};
        const auto* video = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data());
        const ULONG bufferSize = video->VideoInfoHeader.bmiHeader.biSizeImage;
        auto pin = stream_->Open(0, format);
        EXPECT_NE(pin, nullptr);
        if (pin == nullptr) return {};
        kernel::MasterClock clock;
        EXPECT_EQ(pin->IndicateMasterClock(&clock), STATUS_SUCCESS);
        EXPECT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        for (int i = 0; i < reads; ++i) pin->QueueRead(bufferSize);
        clock.Run();
        EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        kernel::Advance(ms);
        auto done = pin->TakeCompleted();
        EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
        return done;
    }

    // Checks that the reads hold frames of the stream in order, whole: each
    // read's data must equal `expected(n)` for some frame n (within
    // `maxDiff`), n growing from read to read. At least `atLeast` reads.
    void ExpectFramesInOrder(const std::vector<std::shared_ptr<kernel::StreamRead>>& reads, std::size_t atLeast,
                             int maxDiff, const std::function<Bytes(std::uint64_t)>& expected)
    {
        ASSERT_GE(reads.size(), atLeast);
        std::vector<Bytes> frames;
        std::uint64_t next = 0;
        for (std::size_t i = 0; i < reads.size(); ++i) {
            SCOPED_TRACE("read " + std::to_string(i));
            ASSERT_EQ(reads[i]->status, STATUS_SUCCESS);
            const Bytes got(reads[i]->data.begin(), reads[i]->data.begin() + reads[i]->header.DataUsed);
            bool found = false;
            for (std::uint64_t n = next; n < next + 4 && !found; ++n) {
                while (frames.size() <= n) frames.push_back(expected(frames.size()));
                const Difference d = Compare(got, frames[n]);
                if (d.max <= maxDiff) {
                    found = true;
                    next = n + 1;
                }
            }
            std::string diffs;
            for (std::size_t n = 0; n < frames.size(); ++n) {
                const Difference d = Compare(got, frames[n]);
                diffs += " frame " + std::to_string(n) + ": max " + std::to_string(d.max) + " mean " + std::to_string(d.mean);
            }
            EXPECT_TRUE(found) << diffs << " DataUsed " << reads[i]->header.DataUsed << ", first frame size "
                               << (frames.empty() ? 0 : frames[0].size());
        }
    }
};

// Raw mode on a sensor: YUY2 frames to the YUY2, I420 and RGB24 pins, and
// Bayer frames (8- and 10-bit, each colour phase) to RGB24.
TEST_F(Pipeline, RawFramesReachEveryPinExactly)
{
    struct Case {
        const char* name;
        GUID subtype;
        WirelessFrameKind kind;
        UCHAR rawFormat;  // the bridge's register 0xBFC0
        int width, height;
    } cases[] = {
        {"YUY2 320x240", kYuy2, WirelessFrameKind::Yuy2, 0x04, 320, 240},
        {"YUY2 176x144", kYuy2, WirelessFrameKind::Yuy2, 0x04, 176, 144},
        {"I420 160x120", kI420, WirelessFrameKind::Yuy2, 0x04, 160, 120},
        {"RGB24 from YUY2", kRgb24, WirelessFrameKind::Yuy2, 0x08, 320, 240},
        {"RGB24 Bayer 8-bit phase 0", kRgb24, WirelessFrameKind::Bayer8, 0x00, 320, 240},
        {"RGB24 Bayer 8-bit phase 3", kRgb24, WirelessFrameKind::Bayer8, 0x03, 160, 120},
        {"RGB24 Bayer 10-bit phase 1", kRgb24, WirelessFrameKind::Bayer10, 0x11, 320, 240},
        {"RGB24 Bayer 10-bit phase 2", kRgb24, WirelessFrameKind::Bayer10, 0x22, 160, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug({}, WirelessSensor::OV9650);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        bridge_->SetBridgeRegister(0xBFC0, c.rawFormat);
        WirelessFrameOptions options;
        options.kind = c.kind;
        options.width = c.width;
        options.height = c.height;
        options.bayerPhase = c.rawFormat & 0x03;
        devices::StreamWirelessFrames(*bridge_, options, 33);
        const auto reads = Capture(c.subtype, c.width, c.height, 4, 600);
        const std::size_t offset = bridge_->Options().rawDataOffset;
        ExpectFramesInOrder(reads, 3, 0, [&](std::uint64_t n) {
            const Bytes frame = devices::WirelessFrame(options, n, offset);
            return RawOutput(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(offset), frame.end()), c.subtype,
                             c.rawFormat, c.width, c.height);
        });
        Unload();
    }
}

// The RGB24 pin is stored bottom row first whatever the source: the
// picture's top rows end up at the end of the buffer.
TEST_F(Pipeline, Rgb24IsBottomUpFromRawAndJpegFrames)
{
    struct Case {
        const char* name;
        std::optional<std::uint8_t> transferMode;
        WirelessFrameKind kind;
        UCHAR rawFormat;
    } cases[] = {
        {"raw YUY2", 0, WirelessFrameKind::Yuy2, 0x04},
        {"raw Bayer", 0, WirelessFrameKind::Bayer8, 0x00},
        {"JPEG", 1, WirelessFrameKind::Jpeg, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devices::WirelessBridgeOptions bridgeOptions;
        bridgeOptions.transferModeAnswer = c.transferMode;
        Plug(bridgeOptions, WirelessSensor::OV9650);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        bridge_->SetBridgeRegister(0xBFC0, c.rawFormat);
        WirelessFrameOptions options;
        options.kind = c.kind;
        options.pattern = bridge_frames::Pattern::Gradient;
        devices::StreamWirelessFrames(*bridge_, options, 33);
        const auto reads = Capture(kRgb24, 320, 240, 2, 300);
        ASSERT_FALSE(reads.empty());
        ASSERT_EQ(reads[0]->status, STATUS_SUCCESS);
        const Bytes got(reads[0]->data.begin(), reads[0]->data.begin() + reads[0]->header.DataUsed);
        ASSERT_EQ(got.size(), 320u * 240 * 3);
        // The picture as the pin would hold it upright (B G R), and upside down.
        const bridge_frames::Picture picture = devices::WirelessPicture(options, 0);
        Bytes upright(picture.rgb.size());
        for (std::size_t i = 0; i < upright.size(); i += 3) {
            upright[i] = picture.rgb[i + 2];
            upright[i + 1] = picture.rgb[i + 1];
            upright[i + 2] = picture.rgb[i];
        }
        const Bytes stored = FlipRows(upright, 320 * 3);
        // Borders aside (a demosaic leaves them), the stored rows follow the
        // bottom-up picture far more closely than the top-down one.
        const double bottomUp = Compare(got, stored).mean;
        const double topDown = Compare(got, upright).mean;
        EXPECT_LT(bottomUp * 3, topDown) << "bottom-up " << bottomUp << ", top-down " << topDown;
        Unload();
    }
}

// JPEG frames (narrow transfers) decoded to YUY2, I420 and RGB24 match
// libjpeg-turbo's decode of the very frame the camera sent.
TEST_F(Pipeline, JpegFramesDecodeLikeLibjpeg)
{
    struct Case {
        const char* name;
        GUID subtype;
        int width, height;
        int maxDiff;
    } cases[] = {
        {"I420 320x240", kI420, 320, 240, kPlaneMaxDiff},
        {"YUY2 160x120", kYuy2, 160, 120, kPlaneMaxDiff},
        {"RGB24 160x120", kRgb24, 160, 120, kRgbMaxDiff},
        {"RGB24 320x240", kRgb24, 320, 240, kRgbMaxDiff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devices::WirelessBridgeOptions bridgeOptions;
        bridgeOptions.transferModeAnswer = 1;
        Plug(bridgeOptions, WirelessSensor::OV9650);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        WirelessFrameOptions options;
        options.kind = WirelessFrameKind::Jpeg;
        options.width = c.width;
        options.height = c.height;
        devices::StreamWirelessFrames(*bridge_, options, 33);
        const auto reads = Capture(c.subtype, c.width, c.height, 4, 700);
        ExpectFramesInOrder(reads, 3, c.maxDiff, [&](std::uint64_t n) {
            return ReferenceOutput(devices::WirelessFrame(options, n, 0), c.subtype);
        });
        Unload();
    }
}

// A TV decoder sends two stacked 720-wide YUY2 fields: the YUY2 pin gets
// them woven (in the standard's field order), smoothed and brought to its
// size (the pin offers 720 x 576 for both standards).
TEST_F(Pipeline, TvFieldsAreWovenSmoothedAndScaled)
{
    struct Case {
        const char* name;
        WirelessSensor decoder;
        bool ntsc;
        int width, height;
    } cases[] = {
        {"TVP5150 PAL 720x576", WirelessSensor::TVP5150, false, 720, 576},
        {"TVP5150 NTSC 720x576", WirelessSensor::TVP5150, true, 720, 576},
        {"SA7113 PAL 640x480", WirelessSensor::SA7113, false, 640, 480},
        {"SA7113 NTSC 176x144", WirelessSensor::SA7113, true, 176, 144},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug({}, c.decoder);
        devices::SetTvStandard(*sensor_, c.decoder, c.ntsc);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        bridge_->SetBridgeRegister(0xBFC0, 0x04);
        WirelessFrameOptions options;
        options.kind = WirelessFrameKind::TvFields;
        options.ntsc = c.ntsc;
        devices::StreamWirelessFrames(*bridge_, options, 40);
        // A field pair is about 0.8 s of packets; a frame is handed on when
        // the next one starts.
        const auto reads = Capture(kYuy2, c.width, c.height, 3, 3000);
        const std::size_t offset = bridge_->Options().rawDataOffset;
        ExpectFramesInOrder(reads, 2, 0, [&](std::uint64_t n) {
            const Bytes frame = devices::WirelessFrame(options, n, offset);
            Bytes fields(frame.begin() + static_cast<std::ptrdiff_t>(offset), frame.end());
            const ULONG lines = c.ntsc ? 486 : 576;
            // Picture routines on a buffer with room for the larger size.
            fields.resize(std::max<std::size_t>(fields.size(), CamYuy2Bytes(720, 576)));
            CamWeaveFields(fields.data(), 720 * 2 * lines, lines);
            CamPostFilter(1, fields.data(), 720, lines);
            const ULONG sourceLines = !c.ntsc && (c.width == 352 || c.width == 640) ? 567 : lines;
            if (c.width != 720 || static_cast<ULONG>(c.height) != sourceLines) {
                Bytes work(CAM_WORK_BUFFER_SIZE);
                EXPECT_EQ(CamRescaleYuy2(work.data(), CAM_WORK_BUFFER_SIZE, fields.data(), 720, sourceLines,
                                         static_cast<ULONG>(c.width), static_cast<ULONG>(c.height)),
                          1);
            }
            fields.resize(CamYuy2Bytes(static_cast<ULONG>(c.width), static_cast<ULONG>(c.height)));
            return fields;
        });
        Unload();
    }
}

// A TV decoder's JPEG frames (narrow transfers) hold two stacked fields
// too: decoded, then woven (the first field on the odd lines, as for a YUY2
// picture of that size) and smoothed.
TEST_F(Pipeline, JpegFieldsOfATvDecoderAreWovenAndSmoothed)
{
    devices::WirelessBridgeOptions bridgeOptions;
    bridgeOptions.transferModeAnswer = 1;
    Plug(bridgeOptions, WirelessSensor::SA7113);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    WirelessFrameOptions options;
    options.kind = WirelessFrameKind::Jpeg;
    devices::StreamWirelessFrames(*bridge_, options, 33);
    const auto reads = Capture(kYuy2, 320, 240, 4, 700);
    ExpectFramesInOrder(reads, 3, kPlaneMaxDiff, [&](std::uint64_t n) {
        const Bytes stacked = ReferenceOutput(devices::WirelessFrame(options, n, 0), kYuy2);
        constexpr std::size_t kRow = 320 * 2, kRows = 240;
        Bytes out(stacked.size());
        for (std::size_t i = 0; i < kRows / 2; ++i) {
            std::copy_n(stacked.begin() + static_cast<std::ptrdiff_t>(i * kRow), kRow,
                        out.begin() + static_cast<std::ptrdiff_t>((2 * i + 1) * kRow));
            std::copy_n(stacked.begin() + static_cast<std::ptrdiff_t>((kRows / 2 + i) * kRow), kRow,
                        out.begin() + static_cast<std::ptrdiff_t>(2 * i * kRow));
        }
        for (std::size_t y = 0; y + 1 < kRows; ++y)
            for (std::size_t x = 0; x < kRow; ++x)
                out[y * kRow + x] = static_cast<BYTE>((out[y * kRow + x] + out[(y + 1) * kRow + x]) >> 1);
        return out;
    });
}

// The MJPG pin passes each JPEG frame through: the camera's bytes up to the
// end marker, not the whole buffer behind them.
TEST_F(Pipeline, MjpgPinPassesTheFramesBytesThrough)
{
    Plug({}, WirelessSensor::MI1310_SOC);
    SetDword("Settings", "IS_MJPG", 1);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    WirelessFrameOptions options;
    options.kind = WirelessFrameKind::Jpeg;
    devices::StreamWirelessFrames(*bridge_, options, 33);
    const auto reads = Capture(kMjpg, 320, 240, 4, 700);
    ExpectFramesInOrder(reads, 3, 0, [&](std::uint64_t n) { return devices::WirelessFrame(options, n, 0); });
    for (const auto& read : reads) EXPECT_LT(read->header.DataUsed, 320u * 240 * 3 / 4);
}

// A JPEG frame whose data are damaged is dropped (its read comes back
// empty, cancelled), one that never saw its end marker is dropped before it
// takes a read; the frames around them arrive as sent.
TEST_F(Pipeline, DamagedAndUnfinishedJpegFramesAreDropped)
{
    WirelessFrameOptions options;
    options.kind = WirelessFrameKind::Jpeg;
    const auto frameOf = [&](std::uint64_t n) { return devices::WirelessFrame(options, n, 0); };
    struct Case {
        const char* name;
        std::function<Bytes(Bytes)> spoil;
        std::vector<NTSTATUS> statuses;
        std::vector<int> frames;
    } cases[] = {
        {"damaged",
         [](Bytes frame) {
             // All-ones bits are no Huffman code.
             for (std::size_t i = 1000; i + 1 < 1600 && i + 1 < frame.size() - 2; i += 2) {
                 frame[i] = 0xFF;
                 frame[i + 1] = 0x00;
             }
             return frame;
         },
         {STATUS_SUCCESS, STATUS_CANCELLED, STATUS_SUCCESS, STATUS_SUCCESS},
         {0, -1, 2, 3}},
        {"without its end", [](Bytes frame) { return Bytes(frame.begin(), frame.begin() + frame.size() / 2); },
         {STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS},
         {0, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devices::WirelessBridgeOptions bridgeOptions;
        bridgeOptions.transferModeAnswer = 1;
        Plug(bridgeOptions, WirelessSensor::OV9650);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        bridge_->QueueFrame(frameOf(0));
        bridge_->QueueFrame(c.spoil(frameOf(1)));
        for (std::uint64_t n = 2; n < 6; ++n) bridge_->QueueFrame(frameOf(n));
        const auto reads = Capture(kI420, 320, 240, static_cast<int>(c.statuses.size()), 800);
        ASSERT_EQ(reads.size(), c.statuses.size());
        for (std::size_t i = 0; i < reads.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(reads[i]->status, c.statuses[i]);
            if (c.frames[i] < 0) {
                EXPECT_EQ(reads[i]->header.DataUsed, 0u);
                continue;
            }
            const Bytes got(reads[i]->data.begin(), reads[i]->data.begin() + reads[i]->header.DataUsed);
            EXPECT_LE(Compare(got, ReferenceOutput(frameOf(static_cast<std::uint64_t>(c.frames[i])), kI420)).max,
                      kPlaneMaxDiff);
        }
        Unload();
    }
}

// A frame longer than a read's raw buffer (its picture data, then filler up
// to the end marker): the packets that do not fit are dropped, nothing is
// written past the buffer, and the frame is handed on with what fitted,
// its picture whole; the frames after it arrive as sent.
TEST_F(Pipeline, AFrameLongerThanTheReadsBufferIsCutNotOverrun)
{
    devices::WirelessBridgeOptions bridgeOptions;
    bridgeOptions.transferModeAnswer = 1;  // narrow: raw buffers of offset + 0x281800 bytes
    Plug(bridgeOptions, WirelessSensor::OV9650);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    WirelessFrameOptions options;
    options.kind = WirelessFrameKind::Jpeg;
    const auto frameOf = [&](std::uint64_t n) { return devices::WirelessFrame(options, n, 0); };
    Bytes huge = frameOf(1);
    huge.insert(huge.end() - 2, 0x281800 + 4096 - huge.size(), 0x11);  // the end marker stays last
    bridge_->QueueFrame(frameOf(0));
    bridge_->QueueFrame(huge);
    for (std::uint64_t n = 2; n < 5; ++n) bridge_->QueueFrame(frameOf(n));
    const auto reads = Capture(kI420, 320, 240, 3, 4500);
    ASSERT_EQ(reads.size(), 3u);
    const int expected[] = {0, 1, 2};
    for (std::size_t i = 0; i < reads.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(reads[i]->status, STATUS_SUCCESS);
        const Bytes got(reads[i]->data.begin(), reads[i]->data.begin() + reads[i]->header.DataUsed);
        EXPECT_LE(Compare(got, ReferenceOutput(frameOf(static_cast<std::uint64_t>(expected[i])), kI420)).max,
                  kPlaneMaxDiff);
    }
}

// Test mode: no sensor is probed, the pins offer the whole test set (the
// Y411 range among them) and a Y411 read gets the raw picture as it came.
TEST_F(Pipeline, TestModeOffersEveryRangeAndCopiesY411)
{
    Plug({}, std::nullopt);
    SetDword("Settings", "Testmode", 1);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(stream_->Ranges(0).size(), 22u);
    EXPECT_EQ(stream_->Ranges(1).size(), 5u);
    WirelessFrameOptions options;
    options.kind = WirelessFrameKind::Yuy2;
    options.width = 640;
    options.height = 480;
    devices::StreamWirelessFrames(*bridge_, options, 33);
    const GUID y411 = KsFourccSubtype(MAKEFOURCC('Y', '4', '1', '1'));
    const auto reads = Capture(y411, 640, 480, 3, 2500);
    const std::size_t offset = bridge_->Options().rawDataOffset;
    ExpectFramesInOrder(reads, 2, 0, [&](std::uint64_t n) {
        const Bytes frame = devices::WirelessFrame(options, n, offset);
        return Bytes(frame.begin() + static_cast<std::ptrdiff_t>(offset),
                     frame.begin() + static_cast<std::ptrdiff_t>(offset + 640 * 480 * 12 / 8));
    });
}

// Test mode is read before the sensor would be looked for: with it set, a
// sensor on the bus is never probed (nothing reaches the serial bus's
// registers) and the pins are the whole test set; without it the same
// bridge is probed and its sensor found.
TEST_F(Pipeline, TestModeIsReadBeforeTheSensorIsProbed)
{
    struct Case {
        DWORD testmode;
        bool probed;
        std::size_t captureRanges;
    } cases[] = {{1, false, 22}, {0, true, 19}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.testmode);
        Plug({}, WirelessSensor::OV9650);
        SetDword("Settings", "Testmode", c.testmode);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        int busWrites = 0;
        for (const auto& w : bridge_->Writes()) {
            const bool busRegister = w.address == 0xB334 || w.address == 0xB335 || w.address == 0xB339;
            busWrites += (w.space == devices::RegisterWrite::Space::Bridge && busRegister) ||
                         w.space == devices::RegisterWrite::Space::Sensor;
        }
        EXPECT_EQ(busWrites > 0, c.probed) << busWrites;
        EXPECT_EQ(stream_->Ranges(0).size(), c.captureRanges);
        Unload();
    }
}

// A capture format asking for frames 0 apart still streams: the drop count
// on the master clock never divides by the frame duration.
TEST_F(Pipeline, ZeroFrameDurationStreams)
{
    Plug({}, WirelessSensor::OV9650);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    bridge_->SetBridgeRegister(0xBFC0, 0x04);
    WirelessFrameOptions options;
    options.kind = WirelessFrameKind::Yuy2;
    devices::StreamWirelessFrames(*bridge_, options, 33);
    std::vector<BYTE> format = Format(0, kYuy2, 320, 240);
    ASSERT_FALSE(format.empty());
    reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.AvgTimePerFrame = 0;
    auto pin = stream_->Open(0, format);
    ASSERT_NE(pin, nullptr);
    kernel::MasterClock clock;
    ASSERT_EQ(pin->IndicateMasterClock(&clock), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    for (int i = 0; i < 3; ++i) pin->QueueRead(320 * 240 * 2);
    clock.Run();
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    kernel::Advance(700);
    const auto reads = pin->TakeCompleted();
    ASSERT_GE(reads.size(), 2u);
    for (const auto& read : reads) {
        EXPECT_EQ(read->status, STATUS_SUCCESS);
        EXPECT_EQ(read->header.DataUsed, 320u * 240 * 2);
    }
    EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
}

// Two cameras of different kinds on one driver: each offers, and takes,
// only the formats of its own kind.
TEST_F(Pipeline, TwoCamerasOfDifferentKindsKeepTheirOwnFormats)
{
    Plug({}, WirelessSensor::OV9650);  // wide transfers, an image sensor
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    devices::WirelessBridgeOptions narrow;
    narrow.transferModeAnswer = 1;
    devices::WirelessBridge bridge(narrow);
    bridge.AttachBusDevice(devices::MakeWirelessSensor(WirelessSensor::SA7113));
    wireless_testing::SimBridgeDevice device(bridge);
    usb::HostController host;
    auto node = driver_->Install(host.Plug(device));
    ASSERT_EQ(node->Start(), STATUS_SUCCESS);
    {
        kernel::StreamDevice tv(node->Fdo());
        const auto hasMjpg = [](const std::vector<const KSDATARANGE*>& ranges) {
            return std::any_of(ranges.begin(), ranges.end(), [](const KSDATARANGE* r) { return r->SubFormat == kMjpg; });
        };
        EXPECT_TRUE(hasMjpg(stream_->Ranges(0)));
        EXPECT_FALSE(hasMjpg(tv.Ranges(0)));
        EXPECT_EQ(tv.Ranges(0).size(), 6u);
        NTSTATUS status = STATUS_SUCCESS;
        EXPECT_EQ(tv.Open(0, Format(0, kMjpg, 320, 240), &status), nullptr) << "the other camera's format";
        EXPECT_FALSE(NT_SUCCESS(status));
        std::vector<BYTE> pal;
        ASSERT_EQ(tv.DataIntersection(0, *tv.Ranges(0)[0], &pal), STATUS_SUCCESS);
        EXPECT_EQ(stream_->Open(0, pal, &status), nullptr) << "720 x 576 is the TV decoder's";
        auto pin = tv.Open(0, pal);
        ASSERT_NE(pin, nullptr);
        EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
    }
    node.reset();
}

}  // namespace

