// Chip programming on the simulated bridge: the register images of output,
// memory layout, decimation, scaling, window, rate and quality for each chip
// class (the expected bytes are worked out by hand from the register
// formulas, never taken from the driver), the alternate setting's rules, the
// register sequences around isochronous video, and the video standard each
// input's front end detects.
#include <string>

#include "chip_fixture.h"

namespace {

using lumacord::chiptest::ChipTest;
using lumacord::chiptest::Writes;

class ProgrammingTest : public ChipTest {
protected:
    // A started chip of `version` with the bridge powered (one stream user).
    void StartPowered(std::uint16_t version)
    {
        UseModel(version);
        SetParameter("SerialMode0", {0, 0, 1, 0x4A});
        ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
        OnChip([](CAsic& chip) { chip.OpenAnalogIn(nullptr); });
        ASSERT_TRUE(bridge_->Powered());
    }
    std::vector<std::uint8_t> Registers(int first, int count) const
    {
        std::vector<std::uint8_t> out;
        for (int i = 0; i < count; ++i) out.push_back(bridge_->Register(first + i));
        return out;
    }
    // The bridge writes outside the serial port (registers 8-13).
    Writes BridgeWrites() const
    {
        Writes out;
        for (const auto& w : bridge_->RegisterWrites()) {
            if (w.first < 8 || w.first > 13) out.push_back(w);
        }
        return out;
    }
    // Window registers 29-36 as {width, height, horizontal, vertical}.
    std::vector<int> Window() const
    {
        std::vector<int> out;
        for (int i = 0; i < 4; ++i) out.push_back(bridge_->Register(29 + 2 * i) | bridge_->Register(30 + 2 * i) << 8);
        return out;
    }
};

const char* ModelName(std::uint16_t version)
{
    switch (version) {
    case 0x2204:
        return "2204";
    case 0x2206:
        return "2206";
    case 0x2214:
        return "2214";
    default:
        return "generic";
    }
}

// Register 45 by output width: 1 above 192, 2 above 128, 3 from 97, 4 down
// to 78, 5 below; the 2204 and 2214 add 0xF0.
TEST_F(ProgrammingTest, DecimationFollowsTheOutputWidthPerClass)
{
    const std::pair<ULONG, UCHAR> widths[] = {{200, 1}, {193, 1}, {192, 2}, {129, 2}, {128, 3},
                                              {97, 3},  {96, 4},  {78, 4},  {77, 5}};
    for (std::uint16_t version : {0x1234, 0x2204, 0x2214, 0x2206}) {
        SCOPED_TRACE(ModelName(version));
        StartPowered(version);
        const UCHAR added = version == 0x2204 || version == 0x2214 ? 0xF0 : 0;
        for (const auto& [width, code] : widths) {
            OnChip([&](CAsic& chip) {
                ASSERT_EQ(chip.SetOutputFormat(20), 0);
                ASSERT_EQ(chip.SetOutputSize(width, 96), 0);
                chip.WriteOutputRegisters(true);
            });
            EXPECT_EQ(bridge_->Register(45), static_cast<UCHAR>(code + added)) << width;
            EXPECT_EQ(bridge_->Register(38), static_cast<UCHAR>(width));
        }
        Destroy();
    }
}

// The memory layout (registers 19-26, 48, 49 bits 3-4, and the 2204's
// register 18) for each class, plain and compressed, with and without the
// extended memory.
TEST_F(ProgrammingTest, BufferLayoutPerClassAndFormat)
{
    struct Case {
        std::uint16_t version;
        bool extendedDram;
        ULONG width, height, format;
        std::vector<std::uint8_t> layout;  // registers 19-26
        UCHAR reg48;
        UCHAR reg49;   // bits 3-4
        UCHAR reg18;   // after an encoder reset
    } cases[] = {
        // a = 511, c = 1; 48 = min(352 x 288 / 1024, (512 - 1) / 2) = 99
        {0x1234, false, 352, 288, 3, {0x42, 0x01, 0xFF, 0x00, 0xFF, 0x01, 0x01, 0xFF}, 0x63, 0, 0x00},
        // 4:2:0 divides by 1365: 76800 / 1365 = 56
        {0x1234, false, 320, 240, 20, {0x42, 0x01, 0xFF, 0x00, 0xFF, 0x01, 0x01, 0xFF}, 0x38, 0, 0x00},
        // a = (115200 - 72) / 2 - 68 = 57496, c = 113; 48 = 199 - 75 / 2 = 162
        {0x1234, false, 320, 240, 96, {0x42, 0x71, 0xFF, 0x00, 0x98, 0xE0, 0x71, 0xFF}, 0xA2, 0, 0x00},
        // a = 230296, c = 450 (bit 8: + 0x21), a >> 16 = 3 (+ 0x18); 48 = 31 - 150 as a byte
        {0x1234, false, 640, 480, 96, {0x7B, 0xC2, 0xFF, 0x00, 0x98, 0x83, 0xC2, 0xFF}, 0x89, 0, 0x00},
        // L = 511: g = 255, f = 202764 / 2048 = 99
        {0x2204, false, 352, 288, 3, {0x42, 0x01, 0xFF, 0x00, 0xFF, 0x01, 0x01, 0xFF}, 0x63, 0x00, 0x00},
        {0x2204, false, 320, 240, 96, {0x42, 0x71, 0xFF, 0x00, 0x98, 0xE0, 0x71, 0xFF}, 0xA2, 0x00, 0x00},
        // L = 2047: a = 2047, c = 4, g = 1022, f = 300 (0x12C: 48 = 0x2C, 49 bit 3)
        {0x2204, true, 640, 480, 3, {0x42, 0x04, 0xFF, 0x00, 0xFF, 0x07, 0x04, 0xFF}, 0x2C, 0x08, 0xC2},
        // g = 799, f = 150: 649 = 0x289
        {0x2204, true, 640, 480, 96, {0x7B, 0xC2, 0xFF, 0x00, 0x98, 0x83, 0xC2, 0xFF}, 0x89, 0x10, 0xC2},
        // a = 359896 (bit 18 set: 19 bit 7), c = 703 (bit 9: 18 bit 5); g = 672, f = 234: 438
        {0x2204, true, 800, 600, 96, {0xCA, 0xBF, 0xFF, 0x00, 0xD8, 0x7D, 0xBF, 0xFF}, 0xB6, 0x08, 0xE2},
        {0x2214, true, 640, 480, 96, {0x7B, 0xC2, 0xFF, 0x00, 0x98, 0x83, 0xC2, 0xFF}, 0x89, 0x10, 0xC2},
        // a = 255; g = min(152076 / 2048, (4096 - 1) / 2) = 74
        {0x2206, false, 352, 288, 20, {0x00, 0x00, 0x0F, 0x00, 0xFF, 0x00, 0x01, 0xFF}, 0x4A, 0x00, 0x02},
        {0x2206, false, 640, 480, 3, {0x00, 0x00, 0x0F, 0x00, 0xFF, 0x00, 0x01, 0xFF}, 0x2C, 0x08, 0x02},
        // a = 230297, (a >> 8) + 1 = 900; g = 1021 - 307212 / 1024 = 721
        {0x2206, false, 640, 480, 96, {0x03, 0x00, 0x3F, 0x00, 0x99, 0x83, 0x84, 0xFF}, 0xD1, 0x10, 0x02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(ModelName(c.version)) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                     " format " + std::to_string(c.format) + (c.extendedDram ? " extended" : ""));
        parameters_ = lumacord::setup::DefaultParameters(0x2204);
        if (c.extendedDram) SetParameter("ExtendedDram", {1});
        StartPowered(c.version);
        OnChip([&](CAsic& chip) {
            ASSERT_EQ(chip.SetOutputFormat(c.format), 0);
            ASSERT_EQ(chip.SetOutputSize(c.width, c.height), 0);
            chip.WriteLayoutRegisters();
            chip.ResetEncoder();
        });
        EXPECT_EQ(Registers(19, 8), c.layout);
        EXPECT_EQ(bridge_->Register(48), c.reg48);
        EXPECT_EQ(bridge_->Register(49) & 0x18, c.reg49);
        EXPECT_EQ(bridge_->Register(18), c.reg18);
        Destroy();
    }
}

// The 2204's own bits of registers 46, 47 and 49 come from the Parameters
// values and travel with the layout.
TEST_F(ProgrammingTest, ModelParametersFillTheLayoutRegisters)
{
    SetParameter("MinDenominator", {0x3});
    SetParameter("StripDataLimit", {0x45});
    SetParameter("DVIYUVReorder", {0x5});
    SetParameter("Clock12Enable", {1});
    SetParameter("Clock16Enable", {1});
    SetParameter("ExtendedDram", {1});
    StartPowered(0x2204);
    OnChip([](CAsic& chip) {
        ASSERT_EQ(chip.SetOutputFormat(3), 0);
        ASSERT_EQ(chip.SetOutputSize(640, 480), 0);
        chip.WriteLayoutRegisters();
    });
    // 46: MinDenominator in bits 4-7; 47: StripDataLimit from bit 1; 48-49:
    // the layout (300) with the reorder bits and both clocks.
    EXPECT_EQ(Registers(46, 4), (std::vector<std::uint8_t>{0x30, 0x8A, 0x2C, 0xCD}));
}

// Register 42 from the output against the window: the horizontal filter
// byte by how far the width shrinks, the vertical filter below full height
// and 16 below half.
TEST_F(ProgrammingTest, ScalingCodeComesFromTheFilterChoices)
{
    SetParameter("HorzFilter", {0x05, 0x06, 0x07});
    SetParameter("VertFilter", {0x01});
    StartPowered(0x2204);
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.SelectVideoInput(0); }), 0);  // window 640 x 480
    struct Case {
        ULONG width, height;
        UCHAR code;
    } cases[] = {
        {640, 480, 0x00},  // both whole
        {320, 480, 0x05},  // half the width: byte 0
        {320, 300, 0x0D},  // 625 / 1000 of the height: filter 1
        {320, 240, 0x0D},  // exactly half is not below half
        {240, 200, 0x16},  // 375: byte 1; 416: below half
        {213, 160, 0x17},  // 332: byte 2
        {160, 480, 0x07},  // 250 is not below a quarter
        {128, 96, 0x14},   // 200: below a quarter
    };
    for (const Case& c : cases) {
        OnChip([&](CAsic& chip) {
            ASSERT_EQ(chip.SetOutputSize(c.width, c.height), 0);
            chip.WriteOutputRegisters(true);
        });
        EXPECT_EQ(bridge_->Register(42), c.code) << c.width << "x" << c.height;
    }
}

// Register 37 and the quality loop's period and budget by the rate asked
// for and the input's maximum: the generic count of 32 steps, the 2204's 25
// or 30 steps named by bits 6 and 5.
TEST_F(ProgrammingTest, FrameRateCodesPerClass)
{
    struct Case {
        std::uint16_t version;
        UCHAR maximum;
        ULONG rate;
        UCHAR code;
        ULONG period;  // N = rate / 6 + 1
        LONG budget;   // B = 1000 / rate - 1
    } cases[] = {
        {0x1234, 30, 30, 0x1F, 6, 32}, {0x1234, 30, 15, 0x0F, 3, 65},  {0x1234, 25, 10, 0x0B, 2, 99},
        {0x1234, 30, 60, 0x1F, 6, 32}, {0x1234, 30, 0, 0x00, 1, 999},  // clamped to 1..maximum
        {0x2204, 30, 30, 0x3D, 6, 32}, {0x2204, 25, 15, 0x4E, 3, 65},  {0x2204, 25, 25, 0x58, 5, 39},
        {0x2204, 20, 10, 0x0F, 2, 99}, {0x2204, 30, 1, 0x20, 1, 999},  {0x2206, 30, 30, 0x3D, 6, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(ModelName(c.version)) + " " + std::to_string(c.rate) + " of " + std::to_string(c.maximum));
        parameters_ = lumacord::setup::DefaultParameters(0x2204);
        SetParameter("MaxFrameRate0", {c.maximum});
        StartPowered(c.version);
        ASSERT_EQ(OnChip([&](CAsic& chip) { return chip.SetFrameRate(c.rate); }), 0);
        EXPECT_EQ(bridge_->Register(37), c.code);
        EXPECT_EQ(AsicTestAccess::QualityPeriod(*chip_), c.period);
        EXPECT_EQ(AsicTestAccess::FrameBudget(*chip_), c.budget);
        EXPECT_EQ(AsicTestAccess::PacketSum(*chip_), static_cast<LONG>(2 * c.period) * c.budget);
        Destroy();
    }
}

// The quality level moves by (S / 2N - B + 2) x 250 within 0..63000 and the
// frame sizes feed S; each class turns the level into its quantisers.
TEST_F(ProgrammingTest, QualityLevelAndQuantisersPerClass)
{
    StartPowered(0x1234);
    OnChip([](CAsic& chip) {
        ASSERT_EQ(chip.SetFrameRate(30), 0);  // N = 6, B = 32
        ASSERT_EQ(chip.SelectAlternateSetting(1), 0);  // 959-byte packets
        // S / 2N = 40: eight packets over the budget, + 2500 a period.
        AsicTestAccess::SetPacketSum(chip, 480);
        chip.AdjustQuality();
        EXPECT_EQ(chip.QualityLevel(), 2500u);
        chip.AdjustQuality();
        EXPECT_EQ(chip.QualityLevel(), 5000u);
        AsicTestAccess::SetQualityLevel(chip, 62000);
        chip.AdjustQuality();
        EXPECT_EQ(chip.QualityLevel(), 63000u);
        chip.AdjustQuality();
        EXPECT_EQ(chip.QualityLevel(), 63000u);
        // Frames far under the budget bring it down, never below 0.
        AsicTestAccess::SetPacketSum(chip, 0);
        AsicTestAccess::SetQualityLevel(chip, 5000);
        chip.AdjustQuality();
        EXPECT_EQ(chip.QualityLevel(), 0u);
        // A frame of 9590 bytes is 10 packets: S = 384 + 10 - 384 / 12.
        AsicTestAccess::SetPacketSum(chip, 384);
        AsicTestAccess::SetLastFrameBytes(chip, 9590);
        chip.AccumulateFrameSize();
        EXPECT_EQ(AsicTestAccess::PacketSum(chip), 362);
    });
    Destroy();

    struct Case {
        std::uint16_t version;
        ULONG width;
        std::vector<std::uint8_t> quantisers;  // registers 56-61 at level 30000
    } cases[] = {
        // 30000 / 3937 + 4, / 7875 + 4, / 247 (16 bits), / 1432 (16 bits)
        {0x1234, 640, {11, 7, 121, 0, 20, 0}},
        {0x2204, 352, {11, 7, 121, 121, 20, 20}},
        // wider than 352: / 2625 + 4, / 5250 + 4, / 716
        {0x2204, 353, {15, 9, 121, 121, 41, 41}},
        {0x2214, 353, {15, 9, 121, 121, 41, 41}},
        {0x2206, 384, {11, 7, 121, 121, 20, 20}},
        {0x2206, 385, {15, 9, 121, 121, 41, 41}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(ModelName(c.version)) + " " + std::to_string(c.width));
        StartPowered(c.version);
        OnChip([&](CAsic& chip) {
            ASSERT_EQ(chip.SetOutputSize(c.width, 240), 0);
            AsicTestAccess::SetQualityLevel(chip, 30000);
            chip.WriteQuality();
        });
        EXPECT_EQ(Registers(56, 6), c.quantisers);
        Destroy();
    }
}

// Recovery mode: register 46 bit 0 on every class; the 2204 raises its first
// two quantisers by 20 and keeps them while recovering; the 2206 does not.
TEST_F(ProgrammingTest, RecoveryModeHoldsThe2204sFirstQuantisers)
{
    StartPowered(0x2204);
    OnChip([](CAsic& chip) {
        ASSERT_EQ(chip.SetFrameRate(30), 0);
        ASSERT_EQ(chip.SetOutputSize(352, 288), 0);
        AsicTestAccess::SetQualityLevel(chip, 30000);
        chip.WriteQuality();
        // The adjustment inside leaves the level alone: S / 2N = B - 2.
        AsicTestAccess::SetPacketSum(chip, 2 * 6 * 30);
        ASSERT_EQ(chip.SetRecoveryMode(1), 0);
        EXPECT_EQ(chip.QualityLevel(), 30000u);
        EXPECT_EQ(chip.SetRecoveryMode(2), ASIC_E_INVALID);
    });
    EXPECT_EQ(Registers(56, 6), (std::vector<std::uint8_t>{31, 27, 121, 121, 20, 20}));
    EXPECT_EQ(bridge_->Register(46) & 1, 1);
    OnChip([](CAsic& chip) {
        AsicTestAccess::SetQualityLevel(chip, 60000);
        chip.WriteQuality();
    });
    EXPECT_EQ(Registers(56, 6), (std::vector<std::uint8_t>{31, 27, 242, 242, 41, 41}));
    OnChip([](CAsic& chip) { ASSERT_EQ(chip.SetRecoveryMode(0), 0); });
    EXPECT_EQ(Registers(56, 6), (std::vector<std::uint8_t>{19, 11, 242, 242, 41, 41}));
    EXPECT_EQ(bridge_->Register(46) & 1, 0);
    Destroy();

    for (std::uint16_t version : {0x2206, 0x1234}) {
        SCOPED_TRACE(ModelName(version));
        StartPowered(version);
        OnChip([](CAsic& chip) {
            ASSERT_EQ(chip.SetOutputSize(352, 288), 0);
            AsicTestAccess::SetQualityLevel(chip, 30000);
            ASSERT_EQ(chip.SetRecoveryMode(1), 0);
            chip.WriteQuality();
        });
        EXPECT_EQ(bridge_->Register(46) & 1, 1);
        EXPECT_EQ(bridge_->Register(56), 11);
        EXPECT_EQ(bridge_->Register(57), 7);
        Destroy();
    }
}

// Zoom, pan and tilt move a window over the input (640 x 480, base offsets
// 17 and 8 from the offset tables); the horizontal offset keeps the base's
// lowest bit. Nothing reaches the bridge while video is stopped: the window
// goes out with the next video start.
TEST_F(ProgrammingTest, ZoomPanAndTiltPlaceTheWindow)
{
    SetParameter("HorzOffset0", {2, 1, 0x00, 0x00, 17, 0x00});  // default: entry 1
    SetParameter("VertOffset0", {1, 0, 8, 0x00});
    StartPowered(0x2204);
    OnChip([](CAsic& chip) { ASSERT_EQ(chip.SetOutputSize(320, 240), 0); });
    using Op = std::function<LONG(CAsic&)>;
    struct Step {
        const char* what;
        Op op;
        std::vector<int> window;  // width, height, horizontal, vertical
    } steps[] = {
        {"input", [](CAsic& c) { return c.SelectVideoInput(0); }, {640, 480, 17, 8}},
        {"zoom 200", [](CAsic& c) { return c.SetZoom(200); }, {320, 240, 177, 128}},  // + 160, + 120
        {"pan -50", [](CAsic& c) { return c.SetPan(-50); }, {320, 240, 17, 128}},
        {"tilt 50", [](CAsic& c) { return c.SetTilt(50); }, {320, 240, 17, 248}},
        {"pan 50", [](CAsic& c) { return c.SetPan(50); }, {320, 240, 337, 248}},
        {"zoom 150", [](CAsic& c) { return c.SetZoom(150); }, {426, 320, 231, 168}},
        {"pan 0", [](CAsic& c) { return c.SetPan(0); }, {426, 320, 125, 168}},  // 17 + 107, odd like the base
        {"offset 0", [](CAsic& c) { return c.SetHorzOffsetIndex(0); }, {426, 320, 106, 168}},  // 107, even
        // Taller output than the zoomed window: the window keeps the output's
        // height and the input's shape.
        {"zoom 200, 400 high", [](CAsic& c) {
             c.SetOutputSize(320, 400);
             return c.SetZoom(200);
         }, {533, 400, 52, 88}},
    };
    for (const Step& s : steps) {
        bridge_->ClearRegisterLog();
        ASSERT_EQ(OnChip([&](CAsic& chip) { return s.op(chip); }), 0) << s.what;
        for (const auto& w : BridgeWrites()) EXPECT_FALSE(w.first >= 29 && w.first <= 36) << s.what;
        OnChip([](CAsic& chip) { chip.WriteWindowRegisters(true); });
        EXPECT_EQ(Window(), s.window) << s.what;
    }
    // Out of range: refused, nothing moves.
    OnChip([](CAsic& chip) {
        EXPECT_EQ(chip.SetZoom(99), ASIC_E_RANGE);
        EXPECT_EQ(chip.SetZoom(201), ASIC_E_RANGE);
        EXPECT_EQ(chip.SetPan(51), ASIC_E_RANGE);
        EXPECT_EQ(chip.SetTilt(-51), ASIC_E_RANGE);
        EXPECT_EQ(chip.SetHorzOffsetIndex(2), ASIC_E_RANGE);
        EXPECT_EQ(chip.SetVertOffsetIndex(1), ASIC_E_RANGE);
        EXPECT_EQ(chip.SelectVideoInput(1), ASIC_E_INVALID);
        EXPECT_EQ(chip.SetOutputSize(1025, 240), ASIC_E_INVALID);
        EXPECT_EQ(chip.SetOutputFormat(4), ASIC_E_INVALID);
        EXPECT_EQ(chip.GetZoom(), 200);
        EXPECT_EQ(chip.GetPan(), 0);
        EXPECT_EQ(chip.GetTilt(), 50);
        chip.WriteWindowRegisters(true);
    });
    EXPECT_EQ(Window(), (std::vector<int>{533, 400, 52, 88}));
    // Line doubling (an interlaced picture of full height) narrows the
    // window to five sixths of the input, even like the input's width.
    OnChip([](CAsic& chip) {
        chip.SetOutputSize(320, 240);
        AsicTestAccess::SetLineDoubling(chip, true);
        ASSERT_EQ(chip.SetZoom(100), 0);
        AsicTestAccess::SetLineDoubling(chip, false);
        chip.WriteWindowRegisters(true);
    });
    EXPECT_EQ(Window(), (std::vector<int>{532, 480, 54, 8}));
}

// The alternate settings as the descriptors list them, and register 4 for
// a packet size that is not 1023 - 64 x i.
TEST_F(ProgrammingTest, AlternateSettingsAndThePacketSizeOverride)
{
    options_.videoPacketSizes = {0, 959, 895, 832, 767};
    StartPowered(0x2204);
    const BRIDGE_DEVICE_INFO* info = chip_->GetDeviceInfo();
    EXPECT_EQ(info->Alternates, 5u);
    EXPECT_EQ(std::vector<ULONG>(info->AlternatePacketSize, info->AlternatePacketSize + 6),
              (std::vector<ULONG>{0, 959, 895, 832, 767, 0}));
    EXPECT_EQ(chip_->GetMaxAlternate(), 1u);  // the largest
    EXPECT_EQ(bridge_->Alternate(), 0);       // idle: alternate 0 carries nothing
    struct Step {
        ULONG index;
        LONG result;
        Writes writes;
    } steps[] = {
        {3, 0, {{4, {0x83}}}},  // 832: 0x80 + 16 - 833 / 64
        {2, 0, {{4, {0x00}}}},  // 895 = 1023 - 128: the override goes
        {1, 0, {}},
        {0, 0, {}},
        {5, ASIC_E_INVALID, {}},  // past the last alternate
    };
    for (const Step& s : steps) {
        bridge_->ClearRegisterLog();
        EXPECT_EQ(OnChip([&](CAsic& chip) { return chip.SelectAlternateSetting(s.index); }), s.result) << s.index;
        EXPECT_EQ(BridgeWrites(), s.writes) << s.index;
        if (s.result == 0) {
            EXPECT_EQ(bridge_->Alternate(), static_cast<int>(s.index));
        }
    }
    OnChip([](CAsic& chip) {
        EXPECT_EQ(chip.SetMaxAlternate(0), ASIC_E_INVALID);  // no bandwidth
        EXPECT_EQ(chip.SetMaxAlternate(5), ASIC_E_INVALID);
        EXPECT_EQ(chip.SetMaxAlternate(3), 0);
        EXPECT_EQ(chip.GetMaxAlternate(), 3u);
    });
    Destroy();

    // A device whose alternate 0 has bandwidth idles on the smallest; the
    // first of equal largest sizes is the largest.
    options_.videoPacketSizes = {600, 959, 500, 959};
    StartPowered(0x2204);
    EXPECT_EQ(chip_->GetMaxAlternate(), 1u);
    EXPECT_EQ(bridge_->Alternate(), 2);
    Destroy();

    // The descriptors are the device's word: more alternates than the chip
    // keeps (16) are left out, and the ones kept still work.
    options_.videoPacketSizes.clear();
    for (int i = 0; i < 20; ++i) options_.videoPacketSizes.push_back(static_cast<std::uint16_t>(i == 0 ? 0 : 1023 - 48 * i));
    StartPowered(0x2204);
    EXPECT_EQ(chip_->GetDeviceInfo()->Alternates, 16u);
    EXPECT_EQ(chip_->GetDeviceInfo()->AlternatePacketSize[15], 1023u - 48 * 15);
    EXPECT_EQ(OnChip([](CAsic& chip) { return chip.SelectAlternateSetting(16); }), ASIC_E_INVALID);
    EXPECT_EQ(OnChip([](CAsic& chip) { return chip.SelectAlternateSetting(15); }), 0);
    EXPECT_EQ(bridge_->Alternate(), 15);
}

// Before video starts the chip picks the alternate for the frames it
// expects: the allowed maximum when it is the smallest or beyond; else the
// smallest alternate whose packets are larger than what each bus frame must
// carry, walking towards the maximum; a refused alternate moves on to the
// next smaller one while there is one.
TEST_F(ProgrammingTest, StreamingBandwidthFitsTheExpectedFrames)
{
    // Packet sizes 0, 959, 895, 831, 767, 703, 639, 575: maximum 1, smallest 7.
    struct Case {
        std::uint16_t version;
        ULONG format, width, height, rate;
        bool vbi;
        ULONG maximum;  // the allowed maximum, 1 by default
        ULONG chosen;
    } cases[] = {
        // 38028 bytes x 18 / 982 = 697: above 575 and 639, below 703
        {0x2204, 20, 176, 144, 18, false, 1, 5},
        // compressed frames count half: 12678 x 5 / 995 = 63
        {0x2204, 96, 176, 144, 5, false, 1, 7},
        {0x2204, 96, 176, 144, 30, false, 1, 7},
        // 3563: more than any alternate carries, stops at the maximum
        {0x2204, 20, 320, 240, 30, false, 1, 1},
        {0x2204, 20, 320, 240, 30, false, 3, 3},
        // a maximum at or past the smallest is taken as it is
        {0x2204, 20, 320, 240, 30, false, 7, 7},
        {0x2204, 20, 128, 96, 15, false, 1, 7},
        // with the VBI mark the rate counts twice, in both places:
        // 38412 x 18 / 982 = 704
        {0x1234, 3, 160, 120, 9, true, 1, 4},
        {0x1234, 3, 160, 120, 9, false, 1, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(ModelName(c.version)) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                     " format " + std::to_string(c.format) + " at " + std::to_string(c.rate) + (c.vbi ? " vbi" : ""));
        StartPowered(c.version);
        OnChip([&](CAsic& chip) {
            ASSERT_EQ(chip.SetOutputFormat(c.format), 0);
            ASSERT_EQ(chip.SetOutputSize(c.width, c.height), 0);
            ASSERT_EQ(chip.SetFrameRate(c.rate), 0);
            if (c.maximum != 1) {
                ASSERT_EQ(chip.SetMaxAlternate(c.maximum), 0);
            }
            AsicTestAccess::SetVbiMark(chip, c.vbi);
            EXPECT_EQ(chip.SelectStreamingBandwidth(), 0);
            AsicTestAccess::SetVbiMark(chip, false);
        });
        EXPECT_EQ(chip_->GetAlternateSetting(), c.chosen);
        EXPECT_EQ(bridge_->Alternate(), static_cast<int>(c.chosen));
        Destroy();
    }

    // Alternate 5 refused: 6 instead; 5 and 6 refused: no bandwidth, and the
    // registers answer nothing until a selection succeeds again.
    StartPowered(0x2204);
    OnChip([](CAsic& chip) {
        ASSERT_EQ(chip.SetOutputFormat(20), 0);
        ASSERT_EQ(chip.SetOutputSize(176, 144), 0);
        ASSERT_EQ(chip.SetFrameRate(18), 0);
    });
    port_->RefuseAlternate(0, 5);
    EXPECT_EQ(OnChip([](CAsic& chip) { return chip.SelectStreamingBandwidth(); }), 0);
    EXPECT_EQ(bridge_->Alternate(), 6);
    port_->RefuseAlternate(0, 6);
    EXPECT_EQ(OnChip([](CAsic& chip) { return chip.SelectStreamingBandwidth(); }), ASIC_E_DEVICE);
    OnChip([](CAsic& chip) {
        UCHAR value = 0;
        EXPECT_EQ(chip.ReadRegisterByte(5, &value), STATUS_DEVICE_NOT_READY);
    });
    port_->RefuseAlternate(0, 5, false);
    EXPECT_EQ(OnChip([](CAsic& chip) { return chip.SelectStreamingBandwidth(); }), 0);
    EXPECT_EQ(bridge_->Alternate(), 5);
    OnChip([](CAsic& chip) {
        UCHAR value = 0xEE;
        EXPECT_EQ(chip.ReadRegisterByte(37, &value), STATUS_SUCCESS);
        EXPECT_NE(value, 0xEE);
    });
    Destroy();

    // With dynamic bandwidth off the chip keeps what it has.
    SetParameter("DynamicBandwidthDisable", {1});
    StartPowered(0x2204);
    const int before = bridge_->Alternate();
    OnChip([](CAsic& chip) {
        ASSERT_EQ(chip.SetOutputFormat(20), 0);
        ASSERT_EQ(chip.SetOutputSize(176, 144), 0);
        ASSERT_EQ(chip.SetFrameRate(18), 0);
        EXPECT_EQ(chip.SelectStreamingBandwidth(), 0);
    });
    EXPECT_EQ(bridge_->Alternate(), before);
}

// With dynamic bandwidth off the bridge powers up on the largest alternate
// the bus gives it: the allowed maximum first, then each smaller packet in
// turn down to the smallest; when the bus gives none the power-up fails
// and the bridge stays off.
TEST_F(ProgrammingTest, WithDynamicBandwidthOffThePowerUpTakesTheLargestAlternateTheBusGives)
{
    struct Case {
        std::vector<UCHAR> refused;
        int alternate;  // -1: powered down
    };
    const Case cases[] = {{{}, 1}, {{1, 2}, 3}, {{1, 2, 3, 4, 5, 6}, 7}, {{1, 2, 3, 4, 5, 6, 7}, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused.size());
        UseModel(0x2204);
        SetParameter("DynamicBandwidthDisable", {1});
        ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
        for (UCHAR a : c.refused) port_->RefuseAlternate(0, a);
        OnChip([](CAsic& chip) { chip.OpenAnalogIn(nullptr); });
        EXPECT_EQ(bridge_->Powered(), c.alternate >= 0);
        EXPECT_EQ(chip_->Powered(), c.alternate >= 0);  // nor does the chip take itself for powered
        if (c.alternate >= 0) {
            EXPECT_EQ(bridge_->Alternate(), c.alternate);
        }
        OnChip([](CAsic& chip) { chip.CloseAnalogIn(); });
        Destroy();
    }
}

// Audio running on the 2204: an alternate change stops and restarts it,
// and alternate 0 (no bandwidth) becomes the smallest alternate instead.
TEST_F(ProgrammingTest, AudioKeepsBandwidthThroughAnAlternateChange)
{
    StartPowered(0x2204);
    auto& audio = NewClient(3200, 1, 16, 16000);
    ASSERT_NE(OnChip([&](CAsic& chip) { return chip.OpenAudio(&audio.client); }), 0u);
    audio.client.Running = 1;
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StartAudio(); }), 0);
    EXPECT_EQ(bridge_->Alternate(), 7);  // audio alone: the smallest
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.SelectAlternateSetting(3); }), 0);
    EXPECT_EQ(bridge_->Alternate(), 3);
    EXPECT_TRUE(Chip2204().AudioIsoRunning());
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.SelectAlternateSetting(0); }), 0);
    EXPECT_EQ(bridge_->Alternate(), 7);
    EXPECT_EQ(chip_->GetAlternateSetting(), 7u);
    EXPECT_TRUE(Chip2204().AudioIsoRunning());
    EXPECT_EQ(bridge_->Register(50) & 1, 1);
    OnChip([](CAsic& chip) {
        chip.StopAudio();
        chip.CloseAudio();
    });
    EXPECT_EQ(bridge_->Alternate(), 0);  // idle again
}

// The register sequence that brackets a video run, from the programming
// table: recovery mode on, the layout, window and output blocks, the encoder
// reset pulse, hold while the engine starts, the hold released once the
// bridge has sent its quiet; and at the end hold and the idle bandwidth.
TEST_F(ProgrammingTest, VideoStartAndStopRegisterSequences)
{
    struct Case {
        std::uint16_t version;
        Writes start;
    } cases[] = {
        {0x1234,
         {{46, {0x01, 0x00, 0x12, 0x00}},
          {19, {0x42, 0x01, 0xFF, 0x00, 0xFF, 0x01, 0x01, 0xFF}},
          {29, {0x80, 0x02, 0xE0, 0x01, 0x00, 0x00, 0x00, 0x00}},
          {38, {0xB0, 0x00, 0x90, 0x00, 0x10, 20, 0xFF, 0x02}},
          {0, {0x22}},
          {18, {0x1C}},
          {18, {0x00}},
          {0, {0x26}},
          {27, {0x11, 0x05}}}},
        // The 2204's recovery raises its first quantisers (0 + 20) and
        // adjusts the level once (S / 2N = B: + 500) before register 46.
        {0x2204,
         {{56, {20, 20, 2, 2, 0, 0}},
          {46, {0x01, 0x00, 0x12, 0x00}},
          {19, {0x42, 0x01, 0xFF, 0x00, 0xFF, 0x01, 0x01, 0xFF}},
          {29, {0x80, 0x02, 0xE0, 0x01, 0x00, 0x00, 0x00, 0x00}},
          {38, {0xB0, 0x00, 0x90, 0x00, 0x10, 20, 0xFF, 0xF2}},
          {0, {0x20}},
          {18, {0x1C}},
          {18, {0x00}},
          {0, {0x24}},
          {27, {0x11, 0x05}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ModelName(c.version));
        SetParameter("Vin1", {0x11});
        SetParameter("Vin2", {0x05});
        StartPowered(c.version);
        OnChip([](CAsic& chip) {
            ASSERT_EQ(chip.SelectVideoInput(0), 0);
            ASSERT_EQ(chip.SetOutputFormat(20), 0);
            ASSERT_EQ(chip.SetOutputSize(176, 144), 0);
            ASSERT_EQ(chip.SetFrameRate(18), 0);
            ASSERT_EQ(chip.WriteRegister44(0xFF), 0);
        });
        bridge_->ClearRegisterLog();
        const ULONGLONG before = KeQueryInterruptTime();
        ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StartIsoVideo(); }), 0);
        const ULONGLONG took = (KeQueryInterruptTime() - before) / 10000;
        EXPECT_EQ(BridgeWrites(), c.start);
        EXPECT_EQ(bridge_->Alternate(), 5);  // 697 bytes a bus frame
        // The wait for quiet: 18 empty packets, well inside 2 W (W = 1300 / 18).
        EXPECT_EQ(AsicTestAccess::FrameWaitMs(*chip_), 72u);
        EXPECT_GE(took, 18u);
        EXPECT_LT(took, 2u * 72);
        // The bridge ready for reprogramming was asked once: it was on hold.
        int reads = 0;
        for (const auto& r : bridge_->RegisterLog()) reads += !r.write && r.first == 5 ? 1 : 0;
        EXPECT_EQ(reads, 1);
        kernel::Advance(300);
        EXPECT_FALSE(bridge_->SentFrames().empty());
        bridge_->ClearRegisterLog();
        ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StopIsoVideo(); }), 0);
        EXPECT_EQ(BridgeWrites(), (Writes{{27, {0x11, 0x85}}}));
        EXPECT_FALSE(chip_->VideoIsoRunning());
        EXPECT_EQ(bridge_->Alternate(), 0);
        Destroy();
    }
}

// The standard each input's front end locks to, as the chip reports it
// after selecting the input: 525 or 625 lines, 0 without a signal or when
// the front end does not answer, -1 for a front end it cannot ask.
TEST_F(ProgrammingTest, StandardDetectionPerInput)
{
    // Three inputs; each one's init table selects the decoder input in
    // register 2.
    const std::uint8_t selects[3] = {0xC0, 0xC4, 0xC8};
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        SetParameter("InitValues" + n, {1, 0x02, selects[i]});
        SetParameter("HorzOffset" + n, {1, 0, 0, 0});
        SetParameter("VertOffset" + n, {1, 0, 0, 0});
        SetParameter("InputWindowSize" + n, {0x80, 0x02, 0xE0, 0x01});
        SetParameter("MaxFrameRate" + n, {30});
    }
    struct Decoder {
        UCHAR address;
        int lines[3];
    } decoders[] = {{0x4A, {525, 625, 0}}, {0x8A, {625, 0, 525}}};
    for (const Decoder& d : decoders) {
        SCOPED_TRACE(std::to_string(d.address));
        SetParameter("SerialMode", {0, 0, 1, d.address});
        ASSERT_NE(Make(), nullptr);
        devices::lumacord::FrontEnd& front =
            d.address == 0x4A ? *frontEnd_
                              : bridge_->AddI2cDevice(d.address, std::make_unique<devices::lumacord::FrontEnd>(d.address));
        for (int i = 0; i < 3; ++i) front.SetSignalForInput(2, selects[i], d.lines[i]);
        ASSERT_EQ(OnChip([](CAsic& chip) { return chip.Start(); }), STATUS_SUCCESS);
        EXPECT_EQ(chip_->GetDeviceInfo()->VideoInputs, 3u);
        // Asleep, the front end is not asked.
        EXPECT_EQ(OnChip([](CAsic& chip) { return chip.DetectVideoStandard(); }), 0);
        OnChip([](CAsic& chip) { chip.OpenAnalogIn(nullptr); });
        for (int i : {0, 1, 2, 0}) {
            ASSERT_EQ(OnChip([&](CAsic& chip) { return chip.SelectVideoInput(i); }), 0);
            EXPECT_EQ(chip_->GetVideoInput(), i);
            EXPECT_EQ(OnChip([](CAsic& chip) { return chip.DetectVideoStandard(); }), d.lines[i]) << "input " << i;
        }
        // A front end that stops answering: the input cannot be selected
        // (the error comes back) and no standard is detected; once it
        // answers again, the same input is set up afresh.
        front.NakNext(100);
        EXPECT_EQ(OnChip([](CAsic& chip) { return chip.SelectVideoInput(1); }), STATUS_DEVICE_DATA_ERROR);
        EXPECT_EQ(OnChip([](CAsic& chip) { return chip.DetectVideoStandard(); }), 0);
        front.NakNext(0);
        ASSERT_EQ(OnChip([](CAsic& chip) { return chip.SelectVideoInput(1); }), 0);
        EXPECT_EQ(front.Register(2), selects[1]);
        EXPECT_EQ(OnChip([](CAsic& chip) { return chip.DetectVideoStandard(); }), d.lines[1]);
        Destroy();
    }
    // A decoder the chip cannot ask for its standard, and no peripheral at all.
    for (const std::vector<std::uint8_t>& mode : {std::vector<std::uint8_t>{0, 0, 1, 0x42}, {5, 0, 1, 0x4A}}) {
        SetParameter("SerialMode", mode);
        StartPowered(0x2204);
        EXPECT_EQ(OnChip([](CAsic& chip) { return chip.DetectVideoStandard(); }), -1);
        Destroy();
    }
}

// The 2214's standard rows: each row brings its own window, offsets,
// input control, audio pins and front end; a row switch writes them in the
// table's order and releases the hold with the row's own input control.
TEST_F(ProgrammingTest, StandardRowsOfThe2214)
{
    UseModel(0x2214);
    SetParameter("Vin01", {0x11});
    SetParameter("Vin02", {0x05});
    SetParameter("SerialMode0", {0, 0, 1, 0x4A});
    SetParameter("VideoInputPins0", {0x00});
    SetParameter("Vin11", {0x12});
    SetParameter("Vin12", {0x06});
    SetParameter("SerialMode1", {0, 0, 1, 0x8A});
    SetParameter("VideoInputPins1", {0x02});
    SetParameter("InitValues1", {1, 0x02, 0xC4});
    SetParameter("HorzOffset1", {1, 0, 0x10, 0x00});
    SetParameter("VertOffset1", {1, 0, 0x08, 0x00});
    SetParameter("InputWindowSize1", {0xD0, 0x02, 0x40, 0x02});  // 720 x 576
    SetParameter("MaxFrameRate1", {25});
    SetParameter("VideoInput1", {3, 0, 0, 0, 1, 0x03, 0x99});
    SetParameter("AudioInput0", {0, 0, 0, 0, 3, 0, 0, 0});
    ASSERT_NE(Make(), nullptr);
    frontEnd_->SetSignal(525);
    bridge_->AddI2cDevice(0x8A, std::make_unique<devices::lumacord::FrontEnd>(0x8A)).SetSignal(625);
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.Start(); }), STATUS_SUCCESS);
    EXPECT_EQ(chip_->GetDeviceInfo()->VideoInputs, 2u);
    EXPECT_EQ(chip_->GetDeviceInfo()->CrossbarVideoInputs, 2u);
    OnChip([](CAsic& chip) {
        chip.OpenAnalogIn(nullptr);
        ASSERT_EQ(chip.SetOutputFormat(20), 0);
        ASSERT_EQ(chip.SetOutputSize(320, 240), 0);
        EXPECT_EQ(chip.SelectVideoInput(1), ASIC_E_INVALID);  // one input: the row is the standard
    });
    bridge_->ClearRegisterLog();
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.SelectCrossbarInput(1); }), 0);
    const Writes row1 = {
        {6, {0x02}},
        {29, {0xD0, 0x02, 0x40, 0x02, 0x10, 0x00, 0x08, 0x00}},
        // 444 of the width: filter byte 1 (0); 416 of the height: + 16
        {38, {0x40, 0x01, 0xF0, 0x00, 0x10, 20, 0x00, 0xF1}},
        {27, {0x12, 0x06}},
    };
    EXPECT_EQ(BridgeWrites(), row1);
    EXPECT_EQ(OnChip([](CAsic& chip) { return chip.DetectVideoStandard(); }), 625);
    EXPECT_EQ(chip_->GetVideoInput(), 0);
    bridge_->ClearRegisterLog();
    OnChip([](CAsic& chip) {
        EXPECT_EQ(chip.SelectAudioInput(0), 0);  // routing bit 0 with the row's pin bit 1
        EXPECT_EQ(chip.SelectAudioInput(1), ASIC_E_RANGE);
        EXPECT_EQ(chip.MuteAudioInput(), 0);  // nothing to do on this model
        EXPECT_EQ(chip.SelectCrossbarInput(2), ASIC_E_RANGE);
    });
    EXPECT_EQ(BridgeWrites(), (Writes{{6, {0x03}}}));
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.SelectCrossbarInput(0); }), 0);
    EXPECT_EQ(OnChip([](CAsic& chip) { return chip.DetectVideoStandard(); }), 525);
    EXPECT_EQ(bridge_->Register(27), 0x11);
    EXPECT_EQ(bridge_->Register(28), 0x05);
}

}  // namespace
