// The capture pin's data ranges as the registry and the device describe
// them: which formats, in which order, with which sizes and standards, up
// to the forty a pin can hold; and the still pin's.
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
        // Uncompressed only: I420, then YUY2.
        {"uncompressed only", {{"ForceUncompressedMode", {1}}, {"VAD1Enable", {1}}}, Rows({"I420", "YUY2"}, 1, 0)},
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

}  // namespace
