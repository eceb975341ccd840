// Pictures through LumacordCap's capture pin, end to end on the simulated
// bridge: compressed frames decoded and converted into each output format
// must be the bridge's pictures (the planar and packed YUV outputs exactly,
// the RGB outputs as an outside conversion of the YUV output makes them),
// cut to the pin's width where the chip's frames are wider.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "Pins.h"
#include "Properties.h"
#include "camward/command.h"
#include "kernel/stream_client.h"
#include "kernel/virtual_time.h"
#include "lumacord/testing/Parameters.h"
#include "lumacord/testing/UsbBridge.h"

namespace {

using devices::lumacord::ChipModel;
using devices::lumacord::Picture;
using lumacord::testing::BridgeTest;
using lumacord::testing::Put32;

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The bridge's picture as planar 4:2:0 (Y, then Cb, then Cr), cut to w x h.
std::vector<std::uint8_t> AsI420(const Picture& p, int w, int h)
{
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(w) * h * 3 / 2);
    for (int r = 0; r < h; ++r) out.insert(out.end(), p.Y(r), p.Y(r) + w);
    for (int r = 0; r < h; r += 2) {
        for (int x = 0; x < w; x += 2) out.push_back(p.Cb(x, r));
    }
    for (int r = 0; r < h; r += 2) {
        for (int x = 0; x < w; x += 2) out.push_back(p.Cr(x, r));
    }
    return out;
}

std::vector<std::uint8_t> AsYuy2(const Picture& p, int w, int h)
{
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(w) * h * 2);
    for (int r = 0; r < h; ++r) {
        for (int x = 0; x < w; x += 2) {
            out.push_back(p.Y(r)[x]);
            out.push_back(p.Cb(x, r));
            out.push_back(p.Y(r)[x + 1]);
            out.push_back(p.Cr(x, r));
        }
    }
    return out;
}

// An outside program's conversion of a planar 4:2:0 picture to a
// bottom-up BGR picture, as a 24-bit DIB holds it.
std::vector<std::uint8_t> FfmpegBgr(const std::vector<std::uint8_t>& i420, int w, int h)
{
    char dir[] = "/tmp/lumacord-capture-XXXXXX";
    if (mkdtemp(dir) == nullptr) return {};
    const std::string in = std::string(dir) + "/in.yuv";
    const std::string out = std::string(dir) + "/out.bgr";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(i420.data()), static_cast<std::streamsize>(i420.size()));
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const int rc = camward_testing::RunCommand("ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s " + size + " -i " + in +
                                               " -vf vflip -f rawvideo -pix_fmt bgr24 " + out + " 2>&1");
    std::ifstream file(out, std::ios::binary);
    std::vector<std::uint8_t> bgr((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(dir);
    return rc == 0 ? bgr : std::vector<std::uint8_t>{};
}

// The worst difference between a bottom-up 24-bit still and the outside
// conversion of the bridge's picture cut to w x h (999 when the conversion
// failed).
int StillError(const std::vector<std::uint8_t>& still, const Picture& p, int w, int h)
{
    const std::vector<std::uint8_t> bgr = FfmpegBgr(AsI420(p, w, h), w, h);
    if (bgr.size() != static_cast<std::size_t>(w) * h * 3 || still.size() < bgr.size()) return 999;
    int worst = 0;
    for (std::size_t i = 0; i < bgr.size(); ++i) worst = std::max(worst, std::abs(still[i] - bgr[i]));
    return worst;
}

class CaptureTest : public BridgeTest {
protected:
    void TearDown() override
    {
        Stop();
        BridgeTest::TearDown();
    }
    // The format of this subtype at w x h on `stream` (the capture pin by default).
    std::vector<BYTE> Format(const GUID& subtype, LONG w, LONG h, ULONG stream = 0)
    {
        for (const KSDATARANGE* r : Device().Ranges(stream)) {
            if (r->FormatSize != sizeof(KS_DATARANGE_VIDEO) || !SameGuid(r->SubFormat, subtype)) continue;
            const auto* v = reinterpret_cast<const KS_DATARANGE_VIDEO*>(r);
            if (w < v->ConfigCaps.MinOutputSize.cx || w > v->ConfigCaps.MaxOutputSize.cx || h > v->ConfigCaps.MaxOutputSize.cy) continue;
            std::vector<BYTE> format;
            if (Device().DataIntersection(stream, *r, &format) != STATUS_SUCCESS) continue;
            auto* f = reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data());
            KS_BITMAPINFOHEADER& bmi = f->VideoInfoHeader.bmiHeader;
            bmi.biWidth = w;
            bmi.biHeight = h;
            bmi.biSizeImage = static_cast<DWORD>(((w * bmi.biBitCount + 31) / 32) * 4 * h);
            f->DataFormat.SampleSize = bmi.biSizeImage;
            return format;
        }
        return {};
    }
    ULONG StreamNamed(const GUID& name)
    {
        for (ULONG i = 0; i < Device().StreamCount(); ++i) {
            if (SameGuid(*Device().Info(i).Name, name)) return i;
        }
        return ~0u;
    }
    // Frames delivered in this format: opened, run for a second, closed.
    std::vector<std::vector<std::uint8_t>> Capture(const GUID& subtype, LONG w, LONG h, ULONG* imageSize)
    {
        const std::vector<BYTE> format = Format(subtype, w, h);
        EXPECT_FALSE(format.empty());
        if (format.empty()) return {};
        *imageSize = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.bmiHeader.biSizeImage;
        auto pin = Device().Open(0, format);
        EXPECT_NE(pin, nullptr);
        if (pin == nullptr) return {};
        EXPECT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        for (int i = 0; i < 6; ++i) pin->QueueRead(*imageSize + 4);
        EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        kernel::Advance(400);
        std::vector<std::vector<std::uint8_t>> frames;
        for (const auto& read : pin->TakeCompleted()) {
            EXPECT_EQ(read->status, STATUS_SUCCESS);
            EXPECT_EQ(read->header.DataUsed, *imageSize);
            frames.emplace_back(read->data.begin(), read->data.begin() + read->header.DataUsed);
        }
        EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
        return frames;
    }
};

// Each model's compressed frames (the 2206's 336 pixels wide for a
// 320-pixel picture) decoded into every uncompressed output format.
TEST_F(CaptureTest, EveryOutputFormatCarriesTheBridgesPicture)
{
    constexpr int kW = 320;
    constexpr int kH = 240;
    for (ChipModel model : {ChipModel::K2206, ChipModel::K2204}) {
        SCOPED_TRACE(model == ChipModel::K2206 ? "2206" : "2204");
        options_.model = model;
        SetParameter("AsicVersion", {model == ChipModel::K2206 ? std::uint8_t{0x06} : std::uint8_t{0x04}, 0x22});
        ASSERT_TRUE(PlugBridge());
        Bridge().SetSceneDetail(0);  // every frame the same picture
        ASSERT_EQ(StartVideoDriver(), STATUS_SUCCESS);

        ULONG size = 0;
        const auto i420 = Capture(KsFourccSubtype(MAKEFOURCC('I', '4', '2', '0')), kW, kH, &size);
        ASSERT_GE(i420.size(), 4u);
        const auto sent = Bridge().SentFrames();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().format, 96);  // compressed on the wire
        const Picture& picture = sent.back().picture;
        EXPECT_EQ(picture.width, model == ChipModel::K2206 ? 336 : 320);
        const std::vector<std::uint8_t> expected = AsI420(picture, kW, kH);
        for (const auto& f : i420) EXPECT_TRUE(f == expected);

        const auto yuy2 = Capture(KsFourccSubtype(MAKEFOURCC('Y', 'U', 'Y', '2')), kW, kH, &size);
        ASSERT_GE(yuy2.size(), 4u);
        const std::vector<std::uint8_t> packed = AsYuy2(picture, kW, kH);
        for (const auto& f : yuy2) EXPECT_TRUE(f == packed);

        const std::vector<std::uint8_t> bgr = FfmpegBgr(expected, kW, kH);
        ASSERT_EQ(bgr.size(), static_cast<std::size_t>(kW) * kH * 3);
        const auto rgb24 = Capture(KSDATAFORMAT_SUBTYPE_RGB24, kW, kH, &size);
        ASSERT_GE(rgb24.size(), 4u);
        int worst = 0;
        for (std::size_t i = 0; i < bgr.size(); ++i) worst = std::max(worst, std::abs(rgb24[0][i] - bgr[i]));
        EXPECT_LE(worst, 3);
        for (const auto& f : rgb24) EXPECT_TRUE(f == rgb24[0]);

        const auto rgb555 = Capture(KSDATAFORMAT_SUBTYPE_RGB555, kW, kH, &size);
        ASSERT_GE(rgb555.size(), 4u);
        int worst5 = 0;
        for (int p = 0; p < kW * kH; ++p) {
            const int v = rgb555[0][2 * p] | rgb555[0][2 * p + 1] << 8;
            const int got[3] = {v & 31, (v >> 5) & 31, (v >> 10) & 31};  // blue, green, red
            for (int c = 0; c < 3; ++c) worst5 = std::max(worst5, std::abs(got[c] - (bgr[3 * p + c] >> 3)));
        }
        EXPECT_LE(worst5, 1);
        Stop();
    }
}

// Damaged frames on the wire (a wrong band sequence, a frame cut short, one
// with junk behind it, a band of size 0) never reach a buffer: every frame
// delivered is the bridge's picture, and frames keep coming after each.
TEST_F(CaptureTest, DamagedFramesAreDroppedAndTheStreamGoesOn)
{
    using devices::lumacord::FrameDamage;
    constexpr int kW = 320;
    constexpr int kH = 240;
    for (ChipModel model : {ChipModel::K2206, ChipModel::K2204}) {
        SCOPED_TRACE(model == ChipModel::K2206 ? "2206" : "2204");
        options_.model = model;
        SetParameter("AsicVersion", {model == ChipModel::K2206 ? std::uint8_t{0x06} : std::uint8_t{0x04}, 0x22});
        ASSERT_TRUE(PlugBridge());
        Bridge().SetSceneDetail(0);
        ASSERT_EQ(StartVideoDriver(), STATUS_SUCCESS);
        const std::vector<BYTE> format = Format(KsFourccSubtype(MAKEFOURCC('I', '4', '2', '0')), kW, kH);
        auto pin = Device().Open(0, format);
        ASSERT_NE(pin, nullptr);
        ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        for (int i = 0; i < 4; ++i) pin->QueueRead(kW * kH * 3 / 2);
        kernel::Advance(300);
        const std::vector<std::uint8_t> expected = AsI420(Bridge().SentFrames().back().picture, kW, kH);
        for (FrameDamage damage : {FrameDamage::BadSequence, FrameDamage::Truncated, FrameDamage::Oversized, FrameDamage::BadBandSize}) {
            SCOPED_TRACE(static_cast<int>(damage));
            Bridge().DamageFrames(damage, 2);
            for (int i = 0; i < 12; ++i) pin->QueueRead(kW * kH * 3 / 2);
            kernel::Advance(700);
            const auto done = pin->TakeCompleted();
            EXPECT_GE(done.size(), 4u);
            for (const auto& read : done) {
                ASSERT_EQ(read->status, STATUS_SUCCESS);
                ASSERT_EQ(read->header.DataUsed, static_cast<ULONG>(kW * kH * 3 / 2));
                EXPECT_TRUE(read->data == expected);
            }
        }
        EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
        pin.reset();
        Stop();
    }
}

// A bridge that sends nothing uncompressed-only: the raw paths hand the
// picture over as it came, I420 from the 4:2:0 blocks (its size the
// picture's, not the frame's with its header) and YUY2 past its header.
TEST_F(CaptureTest, UncompressedOnlyCaptureCarriesThePictureExactly)
{
    constexpr int kW = 320;
    constexpr int kH = 240;
    SetParameter("ForceUncompressedMode", {1});
    ASSERT_TRUE(PlugBridge());
    Bridge().SetSceneDetail(0);
    ASSERT_EQ(StartVideoDriver(), STATUS_SUCCESS);
    ULONG size = 0;
    const auto i420 = Capture(KsFourccSubtype(MAKEFOURCC('I', '4', '2', '0')), kW, kH, &size);
    ASSERT_GE(i420.size(), 2u);
    EXPECT_EQ(size, static_cast<ULONG>(kW * kH * 3 / 2));
    const auto sent = Bridge().SentFrames();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().format, 20);
    const std::vector<std::uint8_t> expected = AsI420(sent.back().picture, kW, kH);
    for (const auto& f : i420) EXPECT_TRUE(f == expected);
    const auto yuy2 = Capture(KsFourccSubtype(MAKEFOURCC('Y', 'U', 'Y', '2')), kW, kH, &size);
    ASSERT_GE(yuy2.size(), 2u);
    EXPECT_EQ(Bridge().SentFrames().back().format, 3);
    const std::vector<std::uint8_t> packed = AsYuy2(Bridge().SentFrames().back().picture, kW, kH);
    for (const auto& f : yuy2) EXPECT_TRUE(f == packed);
}

// Video transfers that stop coming back: the watchdog, finding the engine's
// completions standing still, restarts the video, and the frames that
// follow are whole and the bridge's; without it the stream would stay
// silent.
TEST_F(CaptureTest, TheWatchdogRestartsAStalledStream)
{
    constexpr int kW = 320;
    constexpr int kH = 240;
    ASSERT_TRUE(PlugBridge());
    Bridge().SetSceneDetail(0);
    ASSERT_EQ(StartVideoDriver(), STATUS_SUCCESS);
    auto pin = Device().Open(0, Format(KsFourccSubtype(MAKEFOURCC('I', '4', '2', '0')), kW, kH));
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < 4; ++i) pin->QueueRead(kW * kH * 3 / 2);
    kernel::Advance(400);
    ASSERT_GE(pin->TakeCompleted().size(), 2u);

    // Both transfers in flight from here on never complete by themselves.
    Port().Inject(0x82, {usb::Injection::kNeverComplete, 0, USBD_STATUS_SUCCESS, 0, 2});
    for (int i = 0; i < 8; ++i) pin->QueueRead(kW * kH * 3 / 2);
    kernel::Advance(3000);
    const auto done = pin->TakeCompleted();
    ASSERT_GE(done.size(), 4u);
    const std::vector<std::uint8_t> expected = AsI420(Bridge().SentFrames().back().picture, kW, kH);
    for (const auto& read : done) EXPECT_TRUE(read->data == expected);
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
}

// The generic bridge's watchdog goes by frames and the bytes of the frame
// coming in: a bridge that falls silent (its transfers still completing,
// empty) has its video restarted every watch period, and once it sends
// again the frames are its pictures.
TEST_F(CaptureTest, TheGenericWatchdogRestartsASilentBridge)
{
    constexpr int kW = 320;
    constexpr int kH = 240;
    options_.model = ChipModel::Generic;
    SetParameter("AsicVersion", {0x34, 0x12});
    RemoveParameter("ActivateAudio");
    RemoveParameter("ActivateBulk");
    ASSERT_TRUE(PlugBridge());
    Bridge().SetSceneDetail(0);
    ASSERT_EQ(StartVideoDriver(), STATUS_SUCCESS);
    auto pin = Device().Open(0, Format(KsFourccSubtype(MAKEFOURCC('I', '4', '2', '0')), kW, kH));
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < 4; ++i) pin->QueueRead(kW * kH * 3 / 2);
    kernel::Advance(400);
    ASSERT_GE(pin->TakeCompleted().size(), 2u);

    Bridge().StallVideo(true);
    Bridge().ClearRegisterLog();
    kernel::Advance(3000);
    // Each restart of video holds the bridge (register 28 bit 7) while it
    // is programmed.
    int holds = 0;
    for (const auto& [first, bytes] : Bridge().RegisterWrites()) {
        if (first <= 28 && first + static_cast<int>(bytes.size()) > 28 && (bytes[static_cast<std::size_t>(28 - first)] & 0x80) != 0) {
            ++holds;
        }
    }
    EXPECT_GE(holds, 2);
    Bridge().StallVideo(false);
    for (int i = 0; i < 4; ++i) pin->QueueRead(kW * kH * 3 / 2);
    kernel::Advance(600);
    const auto done = pin->TakeCompleted();
    ASSERT_GE(done.size(), 2u);
    const std::vector<std::uint8_t> expected = AsI420(Bridge().SentFrames().back().picture, kW, kH);
    for (const auto& read : done) EXPECT_TRUE(read->data == expected);
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
}

// The quality loop on a busy scene: the bridge's compressed frames start
// far larger than the USB budget of a frame at 30 frames a second, the
// loop coarsens the quantiser until they fit, and then holds them near the
// budget rather than letting them grow back.
TEST_F(CaptureTest, TheQualityLoopBringsFramesIntoTheBandwidth)
{
    constexpr int kW = 352;
    constexpr int kH = 288;
    options_.model = ChipModel::K2204;
    SetParameter("AsicVersion", {0x04, 0x22});
    ASSERT_TRUE(PlugBridge());
    Bridge().SetSceneDetail(1000);
    ASSERT_EQ(StartVideoDriver(), STATUS_SUCCESS);
    auto pin = Device().Open(0, Format(KsFourccSubtype(MAKEFOURCC('I', '4', '2', '0')), kW, kH));
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    const int alternate = Port().SelectedAlternate(0);
    ASSERT_GT(alternate, 0);
    const double packet = options_.videoPacketSizes[static_cast<std::size_t>(alternate)];
    // Bus frames a video frame may take at 30 frames a second; the loop
    // steers the frames' packets toward two below it.
    const double budget = 1000 / 30 - 1;
    auto packets = [&] {
        double sum = 0;
        const auto sent = Bridge().SentFrames();
        const std::size_t n = std::min<std::size_t>(sent.size(), 15);
        for (std::size_t i = sent.size() - n; i < sent.size(); ++i) sum += static_cast<double>(sent[i].bytes.size()) / packet;
        return sum / static_cast<double>(n);
    };
    kernel::Advance(500);
    EXPECT_GT(packets(), budget + 4);  // far over at the finest quantiser
    kernel::Advance(1500);
    for (int second = 0; second < 3; ++second) {
        kernel::Advance(1000);
        EXPECT_NEAR(packets(), budget - 2, 2.0) << "packets a frame after " << second + 2 << " s";
    }
    EXPECT_GT(Bridge().Register(58) | Bridge().Register(59) << 8, 0);  // the quantiser moved
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
}

// The interlaced preview (640 x 480 as fields of 240 lines): each frame
// carries the field the bridge marked in its header, first and second in
// turn, not the same field every time.
TEST_F(CaptureTest, InterlacedPreviewFramesCarryTheirField)
{
    SetParameter("PreviewEnable", {1});
    SetParameter("InterlaceEnable", {1});
    ASSERT_TRUE(PlugBridge());
    ASSERT_EQ(StartVideoDriver(), STATUS_SUCCESS);
    constexpr ULONG kPreview = 2;
    ASSERT_TRUE(SameGuid(*Device().Info(kPreview).Name, PINNAME_VIDEO_PREVIEW));
    std::vector<BYTE> format;
    for (const KSDATARANGE* r : Device().Ranges(kPreview)) {
        if (r->FormatSize == sizeof(KS_DATARANGE_VIDEO2) && Device().DataIntersection(kPreview, *r, &format) == STATUS_SUCCESS) break;
        format.clear();
    }
    ASSERT_FALSE(format.empty());
    const auto& header = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER2*>(format.data())->VideoInfoHeader2;
    ASSERT_EQ(header.bmiHeader.biWidth, 640);
    ASSERT_EQ(header.bmiHeader.biHeight, 480);
    ASSERT_EQ(header.dwInterlaceFlags & 1, 1u);
    auto pin = Device().Open(kPreview, format);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < 8; ++i) pin->QueueRead(header.bmiHeader.biSizeImage);
    kernel::Advance(600);
    const auto done = pin->TakeCompleted();
    ASSERT_GE(done.size(), 4u);
    std::vector<DWORD> fields;
    for (const auto& read : done) {
        const KS_FRAME_INFO* info = read->Extension<KS_FRAME_INFO>();
        ASSERT_NE(info, nullptr);
        fields.push_back(info->dwFrameFlags & (KS_VIDEO_FLAG_FIELD1 | KS_VIDEO_FLAG_FIELD2));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        EXPECT_TRUE(fields[i] == KS_VIDEO_FLAG_FIELD1 || fields[i] == KS_VIDEO_FLAG_FIELD2) << i;
        if (i > 0) {
            EXPECT_NE(fields[i], fields[i - 1]) << i;
        }
    }
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
}

// A still through the bridge's trigger: an uncompressed frame converted to
// RGB24 as the outside conversion makes it; with the bridge silent the
// still comes back empty rather than with whatever the buffer held.
TEST_F(CaptureTest, StillsAreTheBridgesPictureOrEmpty)
{
    constexpr int kW = 320;
    constexpr int kH = 240;
    ASSERT_TRUE(PlugBridge());
    Bridge().SetSceneDetail(0);
    ASSERT_EQ(StartVideoDriver(), STATUS_SUCCESS);
    std::vector<BYTE> format;
    for (const KSDATARANGE* r : Device().Ranges(1)) {
        if (Device().DataIntersection(1, *r, &format) == STATUS_SUCCESS) break;
    }
    ASSERT_FALSE(format.empty());
    const auto& bmi = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.bmiHeader;
    ASSERT_EQ(bmi.biWidth, kW);
    ASSERT_EQ(bmi.biHeight, kH);
    auto pin = Device().Open(1, format);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    kernel::Advance(200);
    auto trigger = [&] {
        KSPROPERTY_BRIDGE_S s{};
        return Device().Set(PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_STILLTRIGGER, &s);
    };

    pin->QueueRead(kW * kH * 3);
    ASSERT_EQ(trigger(), STATUS_SUCCESS);
    kernel::Advance(500);
    auto done = pin->TakeCompleted();
    ASSERT_EQ(done.size(), 1u);
    ASSERT_EQ(done[0]->header.DataUsed, static_cast<ULONG>(kW * kH * 3));
    const auto sent = Bridge().SentFrames();
    const devices::lumacord::SentFrame* still = nullptr;
    for (const auto& f : sent) {
        if (f.format == 20 && f.picture.width >= kW && f.picture.height == kH) still = &f;
    }
    ASSERT_NE(still, nullptr);
    const std::vector<std::uint8_t> bgr = FfmpegBgr(AsI420(still->picture, kW, kH), kW, kH);
    ASSERT_EQ(bgr.size(), static_cast<std::size_t>(kW) * kH * 3);
    int worst = 0;
    for (std::size_t i = 0; i < bgr.size(); ++i) worst = std::max(worst, std::abs(done[0]->data[i] - bgr[i]));
    EXPECT_LE(worst, 3);

    Bridge().StallVideo(true);
    pin->QueueRead(kW * kH * 3);
    ASSERT_EQ(trigger(), STATUS_SUCCESS);
    kernel::Advance(1000);
    done = pin->TakeCompleted();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]->header.DataUsed, 0u);
    Bridge().StallVideo(false);
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
}

// ---- VBI ----

// A tuner parameter set for NTSC M, its module at 0xC2.
std::vector<std::uint8_t> TunerSet()
{
    std::vector<std::uint8_t> d(35);
    d[0] = 0xC2;
    Put32(d, 1, 0x01);
    Put32(d, 5, 55250000);
    Put32(d, 9, 801250000);
    Put32(d, 13, 45750000);
    Put32(d, 17, 160000000);
    Put32(d, 21, 454000000);
    Put32(d, 25, 87500000);
    d[29] = 0xA0;
    d[30] = 0x90;
    d[31] = 0x30;
    d[32] = 0xA4;
    return d;
}

// VBI on the plain chip class with a tuner input: each buffer holds the
// sampled lines of one of the bridge's VBI frames (the luma of its 4:2:0
// blocks, 16 lines of 704 samples), stamped at five a second with the field
// the frame's header names; a tuner-change record written to the analog
// input goes out with the next buffer only, and the tuner reports its
// country and channel. VBI and the video paths exclude each other; VBI
// formats outside the lines and sizes the pin takes are refused.
TEST_F(CaptureTest, VbiBuffersCarryTheSampledLinesAndTheTunerChange)
{
    options_.model = ChipModel::Generic;
    SetParameter("AsicVersion", {0x34, 0x12});
    SetParameter("VideoInput0", {1, 0, 0, 0, 1, 0x02, 0xC0});  // the tuner's video
    SetParameter("TunerParams0", TunerSet());
    ASSERT_TRUE(PlugBridge());
    Bridge().SetSceneDetail(0);
    ASSERT_EQ(StartVideoDriver(), STATUS_SUCCESS);
    const ULONG vbi = StreamNamed(PINNAME_VIDEO_VBI);
    const ULONG analog = StreamNamed(PINNAME_VIDEO_ANALOGVIDEOIN);
    ASSERT_NE(vbi, ~0u);
    ASSERT_NE(analog, ~0u);
    std::vector<BYTE> format;
    ASSERT_EQ(Device().DataIntersection(vbi, *Device().Ranges(vbi)[0], &format), STATUS_SUCCESS);
    const KS_VBIINFOHEADER& info = reinterpret_cast<const KS_DATAFORMAT_VBIINFOHEADER*>(format.data())->VBIInfoHeader;
    ASSERT_EQ(info.BufferSize, 11264u);

    // Lines 6 to 21 at most, 704 samples at most, and a buffer of exactly
    // the lines' samples.
    struct Bad {
        const char* name;
        DWORD start, end, samples, buffer;
    };
    for (const Bad& b : {Bad{"line 5", 5, 20, 704, 16 * 704}, Bad{"line 22", 7, 22, 704, 16 * 704},
                         Bad{"17 lines", 5, 21, 704, 17 * 704}, Bad{"705 samples", 6, 21, 705, 16 * 705},
                         Bad{"another buffer size", 6, 21, 704, 11000}}) {
        SCOPED_TRACE(b.name);
        std::vector<BYTE> bad = format;
        KS_VBIINFOHEADER& v = reinterpret_cast<KS_DATAFORMAT_VBIINFOHEADER*>(bad.data())->VBIInfoHeader;
        v.StartLine = b.start;
        v.EndLine = b.end;
        v.SamplesPerLine = b.samples;
        v.BufferSize = b.buffer;
        NTSTATUS refused = STATUS_SUCCESS;
        EXPECT_EQ(Device().Open(vbi, bad, &refused), nullptr);
        EXPECT_EQ(refused, STATUS_INVALID_PARAMETER);
    }

    // A capture pin open keeps VBI out, and the other way round.
    const std::vector<BYTE> i420 = Format(KsFourccSubtype(MAKEFOURCC('I', '4', '2', '0')), 320, 240);
    auto capture = Device().Open(0, i420);
    ASSERT_NE(capture, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(Device().Open(vbi, format, &status), nullptr);
    EXPECT_NE(status, STATUS_SUCCESS);
    EXPECT_EQ(capture->Close(), STATUS_SUCCESS);
    capture.reset();
    auto pin = Device().Open(vbi, format);
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(Device().Open(0, i420, &status), nullptr);
    EXPECT_NE(status, STATUS_SUCCESS);

    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    kernel::Advance(200);
    for (int i = 0; i < 6; ++i) pin->QueueRead(info.BufferSize);
    kernel::Advance(400);
    auto done = pin->TakeCompleted();
    ASSERT_EQ(done.size(), 6u);
    const auto sent = Bridge().SentFrames();
    ASSERT_FALSE(sent.empty());
    const devices::lumacord::SentFrame& last = sent.back();
    EXPECT_EQ(last.format, 20);
    EXPECT_EQ(last.picture.width, 704);
    EXPECT_EQ(last.picture.height, 16);
    const std::vector<std::uint8_t> lines(last.picture.y.begin(), last.picture.y.begin() + 704 * 16);
    DWORD previousField = 0;
    for (std::size_t i = 0; i < done.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& read = done[i];
        ASSERT_EQ(read->status, STATUS_SUCCESS);
        ASSERT_EQ(read->header.DataUsed, 11264u);
        EXPECT_TRUE(read->data == lines);
        EXPECT_EQ(read->header.PresentationTime.Time, static_cast<LONGLONG>(i) * 200000);
        EXPECT_EQ(read->header.Duration, 200000);
        EXPECT_EQ(read->header.OptionsFlags, 0x111u);
        const KS_VBI_FRAME_INFO* frame = read->Extension<KS_VBI_FRAME_INFO>();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->PictureNumber, static_cast<LONGLONG>(i));
        EXPECT_EQ(frame->dwSamplingFrequency, 13500000u);
        const DWORD field = frame->dwFrameFlags & (KS_VBI_FLAG_FIELD1 | KS_VBI_FLAG_FIELD2);
        EXPECT_TRUE(field == KS_VBI_FLAG_FIELD1 || field == KS_VBI_FLAG_FIELD2);
        if (i > 0) {
            EXPECT_NE(field, previousField);  // consecutive frames, fields in turn
        }
        previousField = field;
        EXPECT_EQ(frame->dwFrameFlags & KS_VBI_FLAG_TVTUNER_CHANGE, 0u);
    }

    // The tuner changes channel: the record reaches the next buffer once.
    std::vector<BYTE> analogFormat;
    ASSERT_EQ(Device().DataIntersection(analog, *Device().Ranges(analog)[0], &analogFormat), STATUS_SUCCESS);
    auto in = Device().Open(analog, analogFormat);
    ASSERT_NE(in, nullptr);
    const KS_TVTUNER_CHANGE_INFO change{1, 49, 0x01, 12};
    std::vector<BYTE> record(sizeof change);
    std::memcpy(record.data(), &change, sizeof change);
    ASSERT_EQ(in->Write(record), STATUS_SUCCESS);
    KSPROPERTY_TUNER_FREQUENCY_S tuned{};  // the tuner reports the record's country and channel
    ASSERT_EQ(Device().Get(PROPSETID_TUNER, KSPROPERTY_TUNER_FREQUENCY, &tuned), STATUS_SUCCESS);
    EXPECT_EQ(tuned.Country, 49u);
    EXPECT_EQ(tuned.Channel, 12u);
    for (int i = 0; i < 3; ++i) pin->QueueRead(info.BufferSize);
    kernel::Advance(200);
    done = pin->TakeCompleted();
    ASSERT_EQ(done.size(), 3u);
    for (std::size_t i = 0; i < done.size(); ++i) {
        const KS_VBI_FRAME_INFO* frame = done[i]->Extension<KS_VBI_FRAME_INFO>();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ((frame->dwFrameFlags & KS_VBI_FLAG_TVTUNER_CHANGE) != 0, i == 0) << i;
        if (i == 0) {
            EXPECT_EQ(frame->TvTunerChangeInfo.dwCountryCode, 49u);
            EXPECT_EQ(frame->TvTunerChangeInfo.dwChannel, 12u);
        }
    }
    EXPECT_EQ(in->Close(), STATUS_SUCCESS);
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
}

// ---- stream headers ----

// The capture pin's picture numbers on the graph's clock, one read at a
// time: consecutive frames get consecutive numbers even when the clock
// slows so that two frames fall into one slot or steps back behind the last
// frame; frames the pin had no buffer for, and a clock that jumps ahead,
// raise the drop count, each rise flagged as a discontinuity; the count
// never falls, and the dropped-frames item reports the last of both.
TEST_F(CaptureTest, PictureNumbersAndDropCountsFollowTheClock)
{
    constexpr int kW = 320;
    constexpr int kH = 240;
    constexpr LONGLONG kFrame = 333333;  // 30 frames a second
    ASSERT_TRUE(PlugBridge());
    Bridge().SetSceneDetail(0);
    ASSERT_EQ(StartVideoDriver(), STATUS_SUCCESS);
    auto pin = Device().Open(0, Format(KsFourccSubtype(MAKEFOURCC('I', '4', '2', '0')), kW, kH));
    ASSERT_NE(pin, nullptr);
    kernel::MasterClock clock;
    ASSERT_EQ(pin->IndicateMasterClock(&clock), STATUS_SUCCESS);
    clock.Set(50000000);  // 5 s into the graph
    clock.Run();
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    kernel::Advance(200);

    struct Header {
        LONGLONG time;
        LONGLONG picture;
        LONGLONG drops;
        ULONG flags;
    };
    std::vector<Header> headers;
    auto next = [&] {
        pin->QueueRead(kW * kH * 3 / 2);
        EXPECT_TRUE(pin->WaitForCompletion(1000));
        for (const auto& read : pin->TakeCompleted()) {
            EXPECT_EQ(read->status, STATUS_SUCCESS);
            EXPECT_EQ(read->header.Duration, kFrame);
            EXPECT_EQ(read->header.PresentationTime.Numerator, 1u);
            const KS_FRAME_INFO* info = read->Extension<KS_FRAME_INFO>();
            EXPECT_NE(info, nullptr);
            if (info == nullptr) return;
            headers.push_back({read->header.PresentationTime.Time, info->PictureNumber, info->DropCount, read->header.OptionsFlags});
        }
    };
    for (int i = 0; i < 3; ++i) next();
    const std::size_t steady = headers.size();
    clock.Set(clock.Time() - 250000);  // the next frame 8 ms after the last: one slot
    next();
    clock.Set(clock.Time() - 1000000);  // the next frame 67 ms before the last
    next();
    next();
    const std::size_t jumped = headers.size();
    clock.Set(clock.Time() + 10000000);  // a second ahead
    next();
    next();
    kernel::Advance(300);  // about nine frames with no buffer
    const std::size_t gap = headers.size();
    next();
    next();
    ASSERT_EQ(headers.size(), 10u);

    // The first frame's number is its slot on the clock; so is its count of
    // frames not delivered before it.
    EXPECT_EQ(headers[0].picture, (headers[0].time + kFrame - 1) / kFrame);
    EXPECT_GE(headers[0].picture, 150);
    for (std::size_t i = 1; i < headers.size(); ++i) {
        SCOPED_TRACE(i);
        const Header& h = headers[i];
        const Header& before = headers[i - 1];
        EXPECT_EQ(h.flags & 0x111u, 0x111u);  // time and duration valid, every I420 frame a splice point
        if (i == jumped || i == gap) {
            // Back on the clock's slot, past the numbers skipped.
            EXPECT_EQ(h.picture, (h.time + kFrame - 1) / kFrame);
            EXPECT_GT(h.picture - before.picture, 8);
        } else {
            EXPECT_EQ(h.picture, before.picture + 1);
        }
        EXPECT_GE(h.drops, before.drops);
        EXPECT_EQ(h.drops, std::max(before.drops, h.picture - static_cast<LONGLONG>(i)));
        EXPECT_EQ((h.flags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) != 0, h.drops > before.drops);
    }
    EXPECT_LT(headers[steady].time - headers[steady - 1].time, kFrame);
    EXPECT_LT(headers[steady + 1].time, headers[steady].time);
    EXPECT_GE(headers[gap].drops - headers[gap - 1].drops, 8);

    KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
    dropped.Property = {PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT, KSPROPERTY_TYPE_GET};
    ASSERT_EQ(pin->Property(&dropped, sizeof dropped, &dropped, sizeof dropped), STATUS_SUCCESS);
    EXPECT_EQ(dropped.PictureNumber, headers.back().picture);
    EXPECT_EQ(dropped.DropCount, headers.back().drops);
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
}

// ---- stills ----

// The still pin in standby: the bridge sends small frames only to carry the
// button. With the external trigger enabled (as the pin opens) the button
// takes a picture; disabled, it completes the waiting request with 4 bytes
// and takes none; the trigger bit of the pin's mode takes one and reads
// back clear. A still request outwaits the stream class's time-out.
TEST_F(CaptureTest, TheStillButtonTakesAPictureOrSignalsTheEvent)
{
    constexpr int kW = 320;
    constexpr int kH = 240;
    ASSERT_TRUE(PlugBridge());
    Bridge().SetSceneDetail(0);
    ASSERT_EQ(StartVideoDriver(), STATUS_SUCCESS);
    const ULONG still = StreamNamed(PINNAME_VIDEO_STILL);
    ASSERT_NE(still, ~0u);
    auto pin = Device().Open(still, Format(KSDATAFORMAT_SUBTYPE_RGB24, kW, kH, still));
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    kernel::Advance(200);
    auto standby = [&](std::uint32_t after) {
        for (const auto& f : Bridge().SentFrames()) {
            if (f.number > after && (f.format != 20 || f.picture.width != 32 || f.picture.height != 32)) return false;
        }
        return true;
    };
    ASSERT_TRUE(standby(0));
    auto mode = [&](LONG value) {
        KSPROPERTY_VIDEOCONTROL_MODE_S m{};
        m.StreamIndex = still;
        m.Mode = value;
        return Device().Set(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, &m);
    };
    auto picture = [&] {
        for (const auto& f : Bridge().SentFrames()) {
            if (f.format == 20 && f.picture.width == kW && f.picture.height == kH) return f.picture;
        }
        return Picture{};
    };

    pin->QueueRead(kW * kH * 3);
    Bridge().PressStillButton();
    kernel::Advance(600);
    auto done = pin->TakeCompleted();
    ASSERT_EQ(done.size(), 1u);
    ASSERT_EQ(done[0]->header.DataUsed, static_cast<ULONG>(kW * kH * 3));
    EXPECT_LE(StillError(done[0]->data, picture(), kW, kH), 3);
    kernel::Advance(300);
    std::uint32_t last = Bridge().SentFrames().back().number;
    kernel::Advance(200);
    EXPECT_TRUE(standby(last));  // back to standby after the picture

    ASSERT_EQ(mode(0), STATUS_SUCCESS);
    pin->QueueRead(kW * kH * 3);
    last = Bridge().SentFrames().back().number;
    Bridge().PressStillButton();
    kernel::Advance(400);
    done = pin->TakeCompleted();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]->header.DataUsed, 4u);
    EXPECT_TRUE(standby(last));

    pin->QueueRead(kW * kH * 3);
    ASSERT_EQ(mode(KS_VideoControlFlag_Trigger), STATUS_SUCCESS);
    kernel::Advance(100);
    done = pin->TakeCompleted();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]->header.DataUsed, static_cast<ULONG>(kW * kH * 3));
    KSPROPERTY_VIDEOCONTROL_MODE_S readBack{};
    readBack.StreamIndex = still;
    ASSERT_EQ(Device().Get(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, &readBack), STATUS_SUCCESS);
    EXPECT_EQ(readBack.Mode, 0);

    pin->QueueRead(kW * kH * 3);
    kernel::Advance((kStreamClassDefaultTimeoutSeconds + 5) * 1000);
    EXPECT_EQ(pin->Pending(), 1u);
    EXPECT_TRUE(pin->TakeCompleted().empty());
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
}

// Linear widening of one row: sample i placed at i * out / in, the outputs
// between two placed samples stepping from one to the other, the tail
// repeating the last.
std::vector<std::uint8_t> Widened(const std::uint8_t* in, int inWidth, int outWidth)
{
    std::vector<std::uint8_t> out(static_cast<std::size_t>(outWidth));
    int previous = 0;
    for (int i = 0; i < inWidth; ++i) {
        const int at = i * outWidth / inWidth;
        out[at] = in[i];
        for (int k = previous + 1; i > 0 && k < at; ++k) out[k] = static_cast<std::uint8_t>(in[i - 1] + (in[i] - in[i - 1]) * (k - previous) / (at - previous));
        previous = at;
    }
    for (int k = previous + 1; k < outWidth; ++k) out[k] = in[inWidth - 1];
    return out;
}

// A still taller than the input (768 x 576 from a 640 x 480 input of an
// interlaced camera) is taken as two fields of 288 lines, each narrowed to
// what a 2204's frame ring holds (604 samples) and widened back to 768: the
// first field on the even lines, the second on the odd ones, each as the
// outside conversion of the widened field makes it.
TEST_F(CaptureTest, ATallStillIsTakenAsTwoFields)
{
    constexpr int kW = 768;
    constexpr int kH = 576;
    options_.interlaced = true;
    options_.model = ChipModel::K2204;
    SetParameter("AsicVersion", {0x04, 0x22});
    ASSERT_TRUE(PlugBridge());
    Bridge().SetSceneDetail(0);
    ASSERT_EQ(StartVideoDriver(), STATUS_SUCCESS);
    const ULONG still = StreamNamed(PINNAME_VIDEO_STILL);
    auto pin = Device().Open(still, Format(KSDATAFORMAT_SUBTYPE_RGB24, kW, kH, still));
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    kernel::Advance(200);
    pin->QueueRead(kW * kH * 3);
    KSPROPERTY_BRIDGE_S trigger{};
    ASSERT_EQ(Device().Set(PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_STILLTRIGGER, &trigger), STATUS_SUCCESS);
    kernel::Advance(300);
    const auto done = pin->TakeCompleted();
    ASSERT_EQ(done.size(), 1u);
    ASSERT_EQ(done[0]->header.DataUsed, static_cast<ULONG>(kW * kH * 3));

    std::vector<devices::lumacord::SentFrame> fields;
    for (const auto& f : Bridge().SentFrames()) {
        if (f.format == 20 && f.picture.height == kH / 2) fields.push_back(f);
    }
    ASSERT_GE(fields.size(), 2u);
    ASSERT_EQ(fields[0].picture.width, 604);  // 768 clipped to the input's 640, then to the ring
    EXPECT_EQ(fields[0].field, 1);
    EXPECT_EQ(fields[1].field, 0);
    for (int f = 0; f < 2; ++f) {
        SCOPED_TRACE(f);
        const Picture& p = fields[static_cast<std::size_t>(f)].picture;
        Picture wide{kW, kH / 2, {}, {}};
        for (int r = 0; r < kH / 2; ++r) {
            const auto y = Widened(p.Y(r), p.width, kW);
            wide.y.insert(wide.y.end(), y.begin(), y.end());
            const auto c = Widened(p.C(r), p.width / 2, kW / 2);
            wide.c.insert(wide.c.end(), c.begin(), c.end());
        }
        const std::vector<std::uint8_t> bgr = FfmpegBgr(AsI420(wide, kW, kH / 2), kW, kH / 2);
        ASSERT_EQ(bgr.size(), static_cast<std::size_t>(kW) * kH / 2 * 3);
        int worst = 0;
        for (int r = 0; r < kH / 2; ++r) {
            // Field row r is picture row 2r + f; bottom-up, both outputs.
            const std::uint8_t* got = done[0]->data.data() + static_cast<std::size_t>(kH - 1 - (2 * r + f)) * kW * 3;
            const std::uint8_t* want = bgr.data() + static_cast<std::size_t>(kH / 2 - 1 - r) * kW * 3;
            for (int i = 0; i < kW * 3; ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
        }
        EXPECT_LE(worst, 3);
    }
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
}

// ---- line doubling ----

// The picture row a stretched output row shows: 240 rows as 288, every
// fifth row twice, counted from the top (YUV) or from the bottom (RGB).
int DoubledRow(int o) { return o / 6 * 5 + std::min(o % 6, 4); }

// A 352 x 288 capture from a 240-line input: the bridge sends 240 lines and
// the converter writes 288, repeating rows 4, 9, ... from the top in I420
// and YUY2 and rows 235, 230, ... from the bottom in RGB24 and RGB555; the
// same on the 2206, whose frames are 384 wide.
TEST_F(CaptureTest, A288LineCaptureFromA240LineInputDoublesEveryFifthRow)
{
    constexpr int kW = 352;
    constexpr int kH = 288;
    for (ChipModel model : {ChipModel::K2204, ChipModel::K2206}) {
        SCOPED_TRACE(model == ChipModel::K2206 ? "2206" : "2204");
        options_.model = model;
        SetParameter("AsicVersion", {model == ChipModel::K2206 ? std::uint8_t{0x06} : std::uint8_t{0x04}, 0x22});
        SetParameter("InputWindowSize0", {0x60, 0x01, 0xF0, 0x00});  // 352 x 240
        ASSERT_TRUE(PlugBridge());
        Bridge().SetSceneDetail(0);
        ASSERT_EQ(StartVideoDriver(), STATUS_SUCCESS);

        ULONG size = 0;
        const auto i420 = Capture(KsFourccSubtype(MAKEFOURCC('I', '4', '2', '0')), kW, kH, &size);
        ASSERT_GE(i420.size(), 2u);
        const Picture p = Bridge().SentFrames().back().picture;
        ASSERT_EQ(p.height, 240);
        std::vector<std::uint8_t> expected;
        for (int o = 0; o < kH; ++o) expected.insert(expected.end(), p.Y(DoubledRow(o)), p.Y(DoubledRow(o)) + kW);
        for (int i = 0; i < kH / 2; ++i) {
            for (int x = 0; x < kW; x += 2) expected.push_back(p.Cb(x, 2 * DoubledRow(i)));
        }
        for (int i = 0; i < kH / 2; ++i) {
            for (int x = 0; x < kW; x += 2) expected.push_back(p.Cr(x, 2 * DoubledRow(i)));
        }
        for (const auto& f : i420) EXPECT_TRUE(f == expected);

        const auto yuy2 = Capture(KsFourccSubtype(MAKEFOURCC('Y', 'U', 'Y', '2')), kW, kH, &size);
        ASSERT_GE(yuy2.size(), 2u);
        expected.clear();
        for (int o = 0; o < kH; ++o) {
            const int r = DoubledRow(o);
            for (int x = 0; x < kW; x += 2) expected.insert(expected.end(), {p.Y(r)[x], p.Cb(x, r), p.Y(r)[x + 1], p.Cr(x, r)});
        }
        for (const auto& f : yuy2) EXPECT_TRUE(f == expected);

        const auto rgb24 = Capture(KSDATAFORMAT_SUBTYPE_RGB24, kW, kH, &size);
        ASSERT_GE(rgb24.size(), 2u);
        ASSERT_EQ(rgb24[0].size(), static_cast<std::size_t>(kW) * kH * 3);
        const std::vector<std::uint8_t> bgr = FfmpegBgr(AsI420(p, kW, 240), kW, 240);  // bottom-up, 240 rows
        ASSERT_EQ(bgr.size(), static_cast<std::size_t>(kW) * 240 * 3);
        int worst = 0;
        for (int o = 0; o < kH; ++o) {
            const std::uint8_t* got = rgb24[0].data() + static_cast<std::size_t>(o) * kW * 3;
            const std::uint8_t* want = bgr.data() + static_cast<std::size_t>(DoubledRow(o)) * kW * 3;
            for (int i = 0; i < kW * 3; ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
        }
        EXPECT_LE(worst, 3);

        const auto rgb555 = Capture(KSDATAFORMAT_SUBTYPE_RGB555, kW, kH, &size);
        ASSERT_GE(rgb555.size(), 2u);
        int worst5 = 0;
        for (int o = 0; o < kH; ++o) {
            const std::uint8_t* want = bgr.data() + static_cast<std::size_t>(DoubledRow(o)) * kW * 3;
            for (int x = 0; x < kW; ++x) {
                const std::size_t at = (static_cast<std::size_t>(o) * kW + x) * 2;
                const int v = rgb555[0][at] | rgb555[0][at + 1] << 8;
                const int got[3] = {v & 31, (v >> 5) & 31, (v >> 10) & 31};  // blue, green, red
                for (int k = 0; k < 3; ++k) worst5 = std::max(worst5, std::abs(got[k] - (want[3 * x + k] >> 3)));
            }
        }
        EXPECT_LE(worst5, 1);
        Stop();
    }
}

// ---- capture and preview together ----

// Capture and preview open at once, for each way the engine serves them:
// a converted capture beside the preview (converted twice), the same
// format (converted once, copied), and compressed capture (the bridge's
// frames unchanged, key frames marked as splice points) beside a decoded
// preview. Every picture is the bridge's; a preview of another size than
// the capture is refused. Compressed capture that finds no buffer drops
// frames until the bridge sends a key frame again.
TEST_F(CaptureTest, CaptureAndPreviewTogetherCarryTheBridgesPictures)
{
    constexpr int kW = 320;
    constexpr int kH = 240;
    const GUID i420 = KsFourccSubtype(MAKEFOURCC('I', '4', '2', '0'));
    const GUID yuy2 = KsFourccSubtype(MAKEFOURCC('Y', 'U', 'Y', '2'));
    const GUID vad = KsFourccSubtype(MAKEFOURCC('V', 'A', 'D', '3'));  // the 2206's variant
    SetParameter("PreviewEnable", {1});
    SetParameter("VAD1Enable", {1});
    SetParameter("IntraCycle", {4});
    ASSERT_TRUE(PlugBridge());
    Bridge().SetSceneDetail(0);
    ASSERT_EQ(StartVideoDriver(), STATUS_SUCCESS);
    const ULONG previewStream = StreamNamed(PINNAME_VIDEO_PREVIEW);
    ASSERT_NE(previewStream, ~0u);

    struct Case {
        const char* name;
        const GUID* capture;
        ULONG captureBytes;
    };
    const Case cases[] = {
        {"I420 beside the preview", &i420, kW * kH * 3 / 2},
        {"YUY2 shared with the preview", &yuy2, kW * kH * 2},
        {"compressed beside the preview", &vad, kW * kH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<BYTE> captureFormat = Format(*c.capture, kW, kH);
        ASSERT_FALSE(captureFormat.empty());
        auto capture = Device().Open(0, captureFormat);
        ASSERT_NE(capture, nullptr);
        NTSTATUS status = STATUS_SUCCESS;
        EXPECT_EQ(Device().Open(previewStream, Format(yuy2, 176, 144, previewStream), &status), nullptr);
        auto preview = Device().Open(previewStream, Format(yuy2, kW, kH, previewStream));
        ASSERT_NE(preview, nullptr);
        for (kernel::StreamPin* pin : {capture.get(), preview.get()}) {
            ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
            ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        }
        for (int i = 0; i < 8; ++i) {
            capture->QueueRead(c.captureBytes + 4);
            preview->QueueRead(kW * kH * 2);
        }
        kernel::Advance(600);
        const auto captured = capture->TakeCompleted();
        const auto previewed = preview->TakeCompleted();
        ASSERT_GE(captured.size(), 6u);
        ASSERT_GE(previewed.size(), 6u);
        const auto sent = Bridge().SentFrames();
        const Picture picture = sent.back().picture;
        const std::vector<std::uint8_t> packed = AsYuy2(picture, kW, kH);
        for (const auto& read : previewed) {
            ASSERT_EQ(read->header.DataUsed, static_cast<ULONG>(kW * kH * 2));
            EXPECT_TRUE(std::equal(packed.begin(), packed.end(), read->data.begin()));
        }
        if (c.capture == &vad) {
            int keys = 0;
            for (const auto& read : captured) {
                ASSERT_GT(read->header.DataUsed, 12u);
                const std::uint8_t number = read->data[5];
                const auto frame = std::find_if(sent.begin(), sent.end(), [&](const auto& f) { return static_cast<std::uint8_t>(f.number) == number; });
                ASSERT_NE(frame, sent.end());
                ASSERT_EQ(read->header.DataUsed, frame->bytes.size());
                EXPECT_TRUE(std::equal(frame->bytes.begin(), frame->bytes.end(), read->data.begin()));
                EXPECT_EQ((read->header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT) != 0, frame->key);
                keys += frame->key;
            }
            EXPECT_GE(keys, 1);
            EXPECT_LT(keys, static_cast<int>(captured.size()));  // key frames every fourth only

            // No buffer for a while: the stream picks up again at a key frame.
            kernel::Advance(400);
            for (int i = 0; i < 4; ++i) capture->QueueRead(c.captureBytes + 4);
            kernel::Advance(300);
            const auto after = capture->TakeCompleted();
            ASSERT_GE(after.size(), 2u);
            EXPECT_NE(after[0]->data[7] & 0x80, 0);
        } else {
            const std::vector<std::uint8_t> expected = c.capture == &i420 ? AsI420(picture, kW, kH) : packed;
            for (const auto& read : captured) {
                ASSERT_EQ(read->header.DataUsed, c.captureBytes);
                EXPECT_TRUE(std::equal(expected.begin(), expected.end(), read->data.begin()));
            }
        }
        EXPECT_EQ(preview->Close(), STATUS_SUCCESS);
        EXPECT_EQ(capture->Close(), STATUS_SUCCESS);
    }
}

// ---- the raw pin ----

// The raw pin (the bridge's bulk pipe, as the still-picture library opens
// it): a buffer of the format's size is filled while more than one
// transfer's worth waits; the trigger bit of the pin's mode hands over the
// rest, flagged as following a gap, and reads back clear.
TEST_F(CaptureTest, TheRawPinCarriesTheBulkBytesAndTheTriggerTheRest)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const ULONG raw = StreamNamed(PINNAME_BRIDGE_RAW);
    ASSERT_NE(raw, ~0u);
    EXPECT_TRUE(SameGuid(*Device().Info(raw).Category, PINNAME_BRIDGE_RAW));
    const std::vector<BYTE> format = Format(KsFourccSubtype(MAKEFOURCC('R', 'A', 'W', '8')), 64, 64, raw);
    ASSERT_FALSE(format.empty());
    auto pin = Device().Open(raw, format);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < 5; ++i) pin->QueueRead(4096);
    std::vector<std::uint8_t> data(10000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    Bridge().QueueBulk(data);
    kernel::Advance(50);
    auto done = pin->TakeCompleted();
    ASSERT_EQ(done.size(), 2u);

    KSPROPERTY_VIDEOCONTROL_MODE_S mode{};
    mode.StreamIndex = raw;
    mode.Mode = KS_VideoControlFlag_Trigger;
    ASSERT_EQ(Device().Set(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, &mode), STATUS_SUCCESS);
    ASSERT_EQ(Device().Get(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, &mode), STATUS_SUCCESS);
    EXPECT_EQ(mode.Mode, 0);
    for (auto& read : pin->TakeCompleted()) done.push_back(read);
    ASSERT_EQ(done.size(), 3u);
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < done.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& read = done[i];
        ASSERT_EQ(read->status, STATUS_SUCCESS);
        EXPECT_EQ(read->header.DataUsed, i < 2 ? 4096u : 10000u - 8192);
        EXPECT_EQ(read->header.OptionsFlags, i < 2 ? 0x111u : 0x115u);
        EXPECT_EQ(read->header.PresentationTime.Time, static_cast<LONGLONG>(i) * 100000);  // 100 a second
        const KS_FRAME_INFO* info = read->Extension<KS_FRAME_INFO>();
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->PictureNumber, static_cast<LONGLONG>(i));
        joined.insert(joined.end(), read->data.begin(), read->data.begin() + read->header.DataUsed);
    }
    EXPECT_TRUE(joined == data);
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
}

// ---- the device gone ----

// Pulled out while capture, preview and still wait for pictures (and before
// any removal reaches the driver): the watchdog finds the port empty and
// every read the three paths hold comes back cancelled, the failed restart
// of the video notwithstanding, a watch period later.
TEST_F(CaptureTest, UnpluggedEveryVideoPathsReadsComeBackCancelled)
{
    constexpr int kW = 320;
    constexpr int kH = 240;
    SetParameter("PreviewEnable", {1});
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const GUID yuy2 = KsFourccSubtype(MAKEFOURCC('Y', 'U', 'Y', '2'));
    const ULONG previewStream = StreamNamed(PINNAME_VIDEO_PREVIEW);
    const ULONG stillStream = StreamNamed(PINNAME_VIDEO_STILL);
    auto capture = Device().Open(0, Format(KsFourccSubtype(MAKEFOURCC('I', '4', '2', '0')), kW, kH));
    auto preview = Device().Open(previewStream, Format(yuy2, kW, kH, previewStream));
    auto still = Device().Open(stillStream, Format(KSDATAFORMAT_SUBTYPE_RGB24, kW, kH, stillStream));
    ASSERT_NE(capture, nullptr);
    ASSERT_NE(preview, nullptr);
    ASSERT_NE(still, nullptr);
    for (kernel::StreamPin* pin : {capture.get(), preview.get(), still.get()}) {
        ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    }
    kernel::Advance(300);
    for (int i = 0; i < 3; ++i) {
        capture->QueueRead(kW * kH * 3 / 2);
        preview->QueueRead(kW * kH * 2);
        still->QueueRead(kW * kH * 3);
    }
    kernel::Advance(40);
    capture->TakeCompleted();
    preview->TakeCompleted();
    Port().Unplug();
    kernel::Advance(600);
    for (kernel::StreamPin* pin : {capture.get(), preview.get(), still.get()}) {
        SCOPED_TRACE(pin->Number());
        EXPECT_EQ(pin->Pending(), 0u);
        const auto done = pin->TakeCompleted();
        EXPECT_FALSE(done.empty());
        for (const auto& read : done) EXPECT_EQ(read->status, STATUS_CANCELLED);
    }
}

}  // namespace
