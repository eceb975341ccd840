// The capture pin's data ranges as the registry and the device describe
// them: which formats, in which order, with which sizes and standards, up
// to the forty a pin can hold; the still, preview, raw and audio pins'.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/stream_client.h"
#include "lumacord/testing/UsbBridge.h"

namespace {

using lumacord::testing::BridgeTest;

std::string Name(const KSDATARANGE& r)
{
    const GUID& s = r.SubFormat;
    if (std::memcmp(&s, &KSDATAFORMAT_SUBTYPE_RGB24, sizeof s) == 0) return "RGB24";
    if (std::memcmp(&s, &KSDATAFORMAT_SUBTYPE_RGB555, sizeof s) == 0) return "RGB555";
    char fourcc[5] = {};
    std::memcpy(fourcc, &s.Data1, 4);
    return fourcc;
}

// One range as "format mask min-max/step default", e.g.
// "I420 1 160x120-320x240/80x60 320x240".
std::string Describe(const KSDATARANGE* r)
{
    if (r->FormatSize == sizeof(KS_DATARANGE_VIDEO2)) {
        // The interlaced kind: its size, interlace flags and aspect ratio.
        const auto* v2 = reinterpret_cast<const KS_DATARANGE_VIDEO2*>(r);
        const KS_VIDEOINFOHEADER2& h = v2->VideoInfoHeader;
        return Name(*r) + " " + std::to_string(v2->ConfigCaps.VideoStandard) + " interlaced " +
               std::to_string(h.bmiHeader.biWidth) + "x" + std::to_string(h.bmiHeader.biHeight) + " flags " +
               std::to_string(h.dwInterlaceFlags) + " " + std::to_string(h.dwPictAspectRatioX) + ":" +
               std::to_string(h.dwPictAspectRatioY);
    }
    const auto* v = reinterpret_cast<const KS_DATARANGE_VIDEO*>(r);
    const KS_VIDEO_STREAM_CONFIG_CAPS& c = v->ConfigCaps;
    auto size = [](const SIZE& s) { return std::to_string(s.cx) + "x" + std::to_string(s.cy); };
    // A fixed size has no step worth naming.
    const bool fixed = c.MinOutputSize.cx == c.MaxOutputSize.cx && c.MinOutputSize.cy == c.MaxOutputSize.cy;
    const std::string step = fixed ? "fixed" : std::to_string(c.OutputGranularityX) + "x" + std::to_string(c.OutputGranularityY);
    return Name(*r) + " " + std::to_string(c.VideoStandard) + " " + size(c.MinOutputSize) + "-" + size(c.MaxOutputSize) + "/" +
           step + " " + std::to_string(v->VideoInfoHeader.bmiHeader.biWidth) + "x" +
           std::to_string(v->VideoInfoHeader.bmiHeader.biHeight);
}

// A format's group of sizes with one standards mask: the two stepped
// ranges, 352x240 for the NTSC standards, the 640-wide one when offered.
std::vector<std::string> Group(const std::string& format, unsigned mask, bool ntsc, int vgaHeight)
{
    const std::string m = " " + std::to_string(mask) + " ";
    std::vector<std::string> g = {format + m + "160x120-320x240/80x60 320x240", format + m + "176x144-352x288/176x144 352x288"};
    if (ntsc) g.push_back(format + m + "352x240-352x240/fixed 352x240");
    if (vgaHeight != 0) {
        const std::string t = std::to_string(vgaHeight);
        g.push_back(format + m + "640x240-640x" + t + "/640x240 640x" + t);
    }
    return g;
}

// Each format's ranges with the device's mask S, then with mask 0.
std::vector<std::string> Rows(const std::vector<std::string>& formats, unsigned s, int vgaHeight)
{
    const bool ntsc = (s & 7) != 0;
    std::vector<std::string> all;
    for (const std::string& f : formats) {
        if (s != 0) {
            for (auto& r : Group(f, s, ntsc, vgaHeight)) all.push_back(r);
        }
        for (auto& r : Group(f, 0, ntsc, vgaHeight)) all.push_back(r);
    }
    return all;
}

// Uncompressed-only I420 steps by 160x120, so that every size it offers
// is a whole number of the bridge's 4:2:0 blocks.
std::vector<std::string> WholeBlockI420(std::vector<std::string> rows)
{
    for (std::string& r : rows) {
        const std::size_t at = r.find("/80x60");
        if (r.rfind("I420 ", 0) == 0 && at != std::string::npos) r.replace(at, 6, "/160x120");
    }
    return rows;
}

class RangesTest : public BridgeTest {
protected:
    void TearDown() override
    {
        Stop();
        BridgeTest::TearDown();
    }
    std::vector<std::string> CaptureRanges()
    {
        std::vector<std::string> out;
        for (const KSDATARANGE* r : Device().Ranges(0)) out.push_back(Describe(r));
        return out;
    }
};

TEST_F(RangesTest, CaptureRangesFollowTheRegistryAndTheInputs)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> parameters;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        // The installer's device: NTSC M (S = 1), a 640x480 input, no VGA
        // ranges, no VAD row; I420 first.
        {"installed", {}, Rows({"I420", "RGB24", "RGB555", "YUY2"}, 1, 0)},
        // Everything on: five rows of eight, exactly the forty a pin holds;
        // the 2206's compressed row is VAD3 and the default.
        {"VGA, VAD and VAD by default",
         {{"VgaEnable", {1}}, {"VAD1Enable", {1}}, {"DefaultCaptureFormat", {4}}},
         Rows({"VAD3", "RGB24", "RGB555", "YUY2", "I420"}, 1, 480)},
        // VAD by default without its row: I420 first.
        {"VAD default without VAD", {{"DefaultCaptureFormat", {4}}}, Rows({"I420", "RGB24", "RGB555", "YUY2"}, 1, 0)},
        // An out-of-range default: I420 first.
        {"default 9", {{"DefaultCaptureFormat", {9}}}, Rows({"I420", "RGB24", "RGB555", "YUY2"}, 1, 0)},
        // RGB555 as the default while removed: table order.
        {"RGB555 default but disabled",
         {{"DefaultCaptureFormat", {1}}, {"RGB555Disable", {1}}},
         Rows({"RGB24", "YUY2", "I420"}, 1, 0)},
        // A PAL input: no 352x240.
        {"PAL", {{"VideoStandard0", {0x10, 0, 0, 0}}}, Rows({"I420", "RGB24", "RGB555", "YUY2"}, 0x10, 0)},
        // No standards: only the mask-0 group.
        {"no standard", {{"VideoStandard0", {0, 0, 0, 0}}}, Rows({"I420", "RGB24", "RGB555", "YUY2"}, 0, 0)},
        // Uncompressed only: I420 (in whole blocks), then YUY2.
        {"uncompressed only", {{"ForceUncompressedMode", {1}}, {"VAD1Enable", {1}}}, WholeBlockI420(Rows({"I420", "YUY2"}, 1, 0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        parameters_ = lumacord::setup::DefaultParameters();
        for (const auto& [name, bytes] : c.parameters) SetParameter(name, bytes);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_EQ(CaptureRanges(), c.expected);
        Stop();
    }
}

// The still pin: RGB24 at the input's full rate, 320x240 to 640x480, the
// fixed 160x120, and 768x576 only for an input taller than 240 lines.
TEST_F(RangesTest, StillRangesDependOnTheInputHeight)
{
    for (int height : {480, 240}) {
        SCOPED_TRACE(height);
        parameters_ = lumacord::setup::DefaultParameters();
        SetParameter("InputWindowSize0", {0x80, 0x02, static_cast<std::uint8_t>(height & 0xFF), static_cast<std::uint8_t>(height >> 8)});
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        std::vector<std::string> still;
        for (const KSDATARANGE* r : Device().Ranges(1)) {
            still.push_back(Describe(r));
            const auto* v = reinterpret_cast<const KS_DATARANGE_VIDEO*>(r);
            EXPECT_EQ(v->ConfigCaps.MinFrameInterval, 333333);
            EXPECT_EQ(v->ConfigCaps.MaxFrameInterval, 333333);
        }
        std::vector<std::string> expected = {"RGB24 1 320x240-640x480/320x240 320x240", "RGB24 1 160x120-160x120/fixed 160x120"};
        if (height > 240) expected.push_back("RGB24 1 768x576-768x576/fixed 768x576");
        EXPECT_EQ(still, expected);
        Stop();
    }
}

ULONG StreamNamed(kernel::StreamDevice& device, const GUID& name)
{
    for (ULONG i = 0; i < device.StreamCount(); ++i) {
        if (std::memcmp(device.Info(i).Name, &name, sizeof name) == 0) return i;
    }
    return ~0u;
}

// The preview pin: YUY2 only, the capture pin's sizes with the mask and
// without, and after each group the fixed interlaced 640 x 480 (one field
// per sample, 4:3) when interlacing is enabled.
TEST_F(RangesTest, PreviewRangesAreYuy2WithTheInterlacedSizeAfterEachGroup)
{
    SetParameter("PreviewEnable", {1});
    SetParameter("InterlaceEnable", {1});
    SetParameter("VgaEnable", {1});
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const ULONG preview = StreamNamed(Device(), PINNAME_VIDEO_PREVIEW);
    ASSERT_NE(preview, ~0u);
    std::vector<std::string> ranges;
    for (const KSDATARANGE* r : Device().Ranges(preview)) ranges.push_back(Describe(r));
    std::vector<std::string> expected;
    for (unsigned mask : {1u, 0u}) {
        for (const std::string& r : Group("YUY2", mask, true, 480)) expected.push_back(r);
        expected.push_back("YUY2 " + std::to_string(mask) + " interlaced 640x480 flags 3 4:3");
    }
    EXPECT_EQ(ranges, expected);
}

// The raw pin's one RAW8 range, and the audio pin's one PCM range as the
// "ActivateAudio" bytes give it (no audio pin without them).
TEST_F(RangesTest, RawAndAudioRanges)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const GUID rawName = {0x66A49507, 0x5F97, 0x2B2C, {0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60}};
    const ULONG raw = StreamNamed(Device(), rawName);
    ASSERT_NE(raw, ~0u);
    ASSERT_EQ(Device().Ranges(raw).size(), 1u);
    const auto* v = reinterpret_cast<const KS_DATARANGE_VIDEO*>(Device().Ranges(raw)[0]);
    EXPECT_EQ(Describe(Device().Ranges(raw)[0]), "RAW8 1048567 32x16-64x64/32x16 32x32");
    EXPECT_EQ(v->ConfigCaps.MinFrameInterval, 100000);
    EXPECT_EQ(v->VideoInfoHeader.bmiHeader.biBitCount, 8);
    Stop();

    struct Case {
        std::vector<std::uint8_t> activate;
        ULONG channels, bits, rate;
    };
    const GUID audioName = {0x66A49506, 0x5F97, 0x2B2C, {0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60}};
    for (const Case& c : {Case{{1, 8, 1, 0, 0}, 2, 8, 8000}, Case{{1, 9, 0, 0, 1}, 1, 16, 16000},
                          Case{{6, 8, 0, 0, 0}, 1, 16, 8000}, Case{{}, 0, 0, 0}}) {
        SCOPED_TRACE(c.channels * 100 + c.bits);
        parameters_ = lumacord::setup::DefaultParameters();
        if (c.activate.empty()) {
            RemoveParameter("ActivateAudio");
        } else {
            SetParameter("ActivateAudio", c.activate);
        }
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        const ULONG audio = StreamNamed(Device(), audioName);
        if (c.activate.empty()) {
            EXPECT_EQ(audio, ~0u);
        } else {
            ASSERT_NE(audio, ~0u);
            ASSERT_EQ(Device().Ranges(audio).size(), 1u);
            const auto* a = reinterpret_cast<const KSDATARANGE_AUDIO*>(Device().Ranges(audio)[0]);
            EXPECT_EQ(a->MaximumChannels, c.channels);
            EXPECT_EQ(a->MinimumBitsPerSample, c.bits);
            EXPECT_EQ(a->MaximumBitsPerSample, c.bits);
            EXPECT_EQ(a->MinimumSampleFrequency, c.rate);
            EXPECT_EQ(a->MaximumSampleFrequency, c.rate);
        }
        Stop();
    }
}

}  // namespace
