// The camera layer's register access, sensor detection and set-up, on the
// bench: the bridge answers the vendor requests directly.
#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "bench_framework.h"
#include "devices/wireless_sensors.h"

namespace {

using devices::RegisterWrite;
using devices::WirelessSensor;
using Space = devices::RegisterWrite::Space;

class SensorDetection : public camera_bench::CameraBench {};

// The probe table as the bridge sees it: bus address and id register of
// each entry, in probing order.
struct ProbeEntry {
    UCHAR address;
    UCHAR idRegister;
};
const ProbeEntry kProbeTable[14] = {{0xB0, 0x0A}, {0xA0, 0x82}, {0xF6, 0x00}, {0xDD, 0x00}, {0xDD, 0x00},
                                    {0x91, 0x00}, {0xA1, 0x0A}, {0xC0, 0x00}, {0xA1, 0x0A}, {0xF6, 0x00},
                                    {0xEE, 0x00}, {0xDD, 0x00}, {0xB0, 0x0A}, {0x91, 0x39}};

// Virtual time a detection takes: 21 ms for every probe nobody answers
// (one retry of the busy flag), 500 ms before each TV decoder probe.
std::int64_t ExpectedMs(UCHAR sensorAddress, int type)
{
    std::int64_t ms = 0;
    int probes = type >= 0 && type <= 13 ? type : 14;
    for (int i = 0; i < probes; ++i) {
        if (kProbeTable[i].address != sensorAddress) ms += 21;
    }
    if (type >= 25) ms += 500;
    if (type == 26) ms += 21 + 500;  // the SA7113 probe found nobody
    if (type < 0) ms += 500 + 21 + 500 + 21;
    return ms;
}

UCHAR AddressOf(WirelessSensor type)
{
    return devices::MakeWirelessSensor(type)->Address();
}

// Every sensor type is found from its own probe answers, in the time the
// failed probes before it take; with nothing on the bus none is.
TEST_F(SensorDetection, EveryTypeIsFoundFromItsProbeAnswers)
{
    for (WirelessSensor type : devices::kWirelessSensors) {
        SCOPED_TRACE(static_cast<int>(type));
        bridge_.DetachBusDevices();
        bridge_.AttachBusDevice(devices::MakeWirelessSensor(type));
        context_->SensorType = 99;
        const std::int64_t ms = Timed([&] { CamDetectSensor(context_); });
        EXPECT_EQ(context_->SensorType, static_cast<USHORT>(type));
        EXPECT_EQ(ms, ExpectedMs(AddressOf(type), static_cast<int>(type)));
    }
    bridge_.DetachBusDevices();
    context_->SensorType = 0;
    const std::int64_t ms = Timed([&] { CamDetectSensor(context_); });
    EXPECT_EQ(context_->SensorType, 0);
    EXPECT_EQ(ms, ExpectedMs(0, -1));
}

TEST_F(SensorDetection, MI360IsFoundByItsSecondId)
{
    devices::WirelessSensorOptions options;
    options.alternateId = true;
    bridge_.AttachBusDevice(devices::MakeWirelessSensor(WirelessSensor::MI360, options));
    kernel::Call([&] { CamDetectSensor(context_); });
    EXPECT_EQ(context_->SensorType, CAM_SENSOR_MI360);
}

// The writes of the first two probes, byte for byte: entry 0 on a bus where
// nobody answers, then entry 1 (an 8-bit sensor read twice).
TEST_F(SensorDetection, ProbesWriteTheBusSetUpOfTheirEntry)
{
    bridge_.SetBridgeRegister(0xBFCF, 6);
    bridge_.AttachBusDevice(devices::MakeWirelessSensor(WirelessSensor::ICM108T));
    kernel::Call([&] { CamDetectSensor(context_); });
    EXPECT_EQ(context_->RawDataOffset, 6u);
    const std::vector<RegisterWrite> expected = {
        {Space::Bridge, 0xB334, 2},    {Space::Bridge, 0xB300, 0x25}, {Space::Bridge, 0xB300, 0x24},
        {Space::Bridge, 0xB308, 1},    {Space::Bridge, 0xB309, 12},   {Space::Bridge, 0xB335, 0xB0},
        {Space::Bridge, 0xB301, 0x05}, {Space::Bridge, 0xB33A, 0x0A}, {Space::Bridge, 0xB339, 2},
        {Space::Bridge, 0xB334, 2},    {Space::Bridge, 0xB300, 0x24}, {Space::Bridge, 0xB300, 0x25},
        {Space::Bridge, 0xB308, 1},    {Space::Bridge, 0xB309, 12},   {Space::Bridge, 0xB334, 1},
        {Space::Bridge, 0xB335, 0xA0}, {Space::Bridge, 0xB301, 0x01}, {Space::Bridge, 0xB33A, 0x82},
        {Space::Bridge, 0xB339, 2},    {Space::Bridge, 0xB33A, 0x83}, {Space::Bridge, 0xB339, 2},
    };
    EXPECT_EQ(bridge_.Writes(), expected);
    EXPECT_EQ(context_->SensorType, CAM_SENSOR_ICM108T);
}

// The serial bus: a bus that never gets ready fails a read after one 21 ms
// retry and a write after a 1 ms one; a write reaches the sensor in the
// width the bridge is set to.
TEST_F(SensorDetection, SerialBusRetriesOnceThenFails)
{
    auto sensor = devices::MakeWirelessSensor(WirelessSensor::OV9650);
    bridge_.AttachBusDevice(sensor);
    bridge_.SetBridgeRegister(0xB335, 0xB0);
    bridge_.SetBridgeRegister(0xB334, 2);
    USHORT value = 0;
    ULONG ok = 0;
    EXPECT_EQ(Timed([&] { ok = CamReadSensorReg(context_, 0x0A, &value); }), 0);
    EXPECT_EQ(ok, 1u);
    EXPECT_EQ(value, 0x9652);
    EXPECT_EQ(Timed([&] { ok = CamWriteSensorReg(context_, 0x11, 0xBEEF); }), 0);
    EXPECT_EQ(ok, 1u);
    EXPECT_EQ(sensor->Get(0x11), 0xBEEF);

    bridge_.SetBusReady(false);
    EXPECT_EQ(Timed([&] { ok = CamReadSensorReg(context_, 0x0A, &value); }), 21);
    EXPECT_EQ(ok, 0u);
    EXPECT_EQ(Timed([&] { ok = CamWriteSensorReg(context_, 0x11, 1); }), 1);
    EXPECT_EQ(ok, 0u);
}

// The bridge's control set-up: three read-modify-write pairs, then a second
// round; the first refused request ends it.
TEST_F(SensorDetection, BridgeControlSetUpRewritesTheControlBytes)
{
    bridge_.SetControlBytes(0x8A, 0x11, 0x20, 0x01);
    bridge_.SetControlBytes(0x8C, 0x22, 0x30, 0x02);
    bridge_.SetControlBytes(0x8B, 0x33, 0x00, 0x00);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    kernel::Call([&] { status = CamInitBridgeControl(context_); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(bridge_.ControlBytes(0x8A), (devices::Bytes{0x11, 0x67, 0x09}));
    EXPECT_EQ(bridge_.ControlBytes(0x8C), (devices::Bytes{0x22, 0x57, 0x0E}));
    EXPECT_EQ(bridge_.ControlBytes(0x8B), (devices::Bytes{0x33, 0x47, 0x08}));

    bridge_.SetControlBytes(0x8B, 0, 0, 0);
    bridge_.SetControlFault([](const devices::SetupPacket& s) -> std::optional<devices::ControlOutcome> {
        if (s.request == 0x89) return devices::ControlOutcome::Stall;
        return std::nullopt;
    });
    kernel::Call([&] { status = CamInitBridgeControl(context_); });
    EXPECT_NE(status, STATUS_SUCCESS);
    EXPECT_EQ(bridge_.ControlBytes(0x8B), (devices::Bytes{0, 0, 0}));  // never reached
}

class RegisterTables : public camera_bench::CameraBench {};

ULONG Entry(UCHAR b0, UCHAR b1, UCHAR b2, UCHAR tag) { return static_cast<ULONG>(b0 | b1 << 8 | b2 << 16 | tag << 24); }

// Each tag does what the table says; a pause of 01 F4 waits 500 ms; an
// unknown tag is skipped; the sensor-clock register is remembered.
TEST_F(RegisterTables, EveryTagDoesItsPart)
{
    auto sensor = devices::MakeWirelessSensor(WirelessSensor::OV9640);
    bridge_.AttachBusDevice(sensor);
    bridge_.SetBridgeRegister(0xB335, 0xB0);
    bridge_.SetBridgeRegister(0xB334, 2);
    const ULONG table[] = {
        Entry(0x00, 0x12, 0x34, 0xAA),  // sensor 0x12 = 0x34
        Entry(0x20, 0x56, 0x78, 0xBB),  // sensor 0x20 = 0x5678
        Entry(0xB3, 0x01, 0x07, 0xCC),  // bridge 0xB301 = 7
        Entry(0x00, 0x01, 0xF4, 0xDD),  // 500 ms
        Entry(0xB6, 0x12, 0x99, 0x42),  // unknown: nothing
        Entry(0xBF, 0xEC, 0x05, 0xCC),  // bridge 0xBFEC = 5
    };
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(Timed([&] { status = CamRunRegisterTable(context_, 6, table); }), 500);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(sensor->Get(0x20), 0x5678);
    EXPECT_EQ(context_->LastB301, 7);
    std::vector<RegisterWrite> sensorAndTable;
    for (const RegisterWrite& w : bridge_.Writes()) {
        if (w.space == Space::Sensor || w.address == 0xB301 || w.address == 0xBFEC || w.address == 0xB612) {
            sensorAndTable.push_back(w);
        }
    }
    const std::vector<RegisterWrite> expected = {{Space::Sensor, 0x12, 0x34, 0xB0},
                                                 {Space::Sensor, 0x20, 0x5678, 0xB0},
                                                 {Space::Bridge, 0xB301, 7},
                                                 {Space::Bridge, 0xBFEC, 5}};
    EXPECT_EQ(sensorAndTable, expected);
}

// A table value longer than the 256 entries the table holds is cut, never
// stored past it.
TEST_F(RegisterTables, LongTableValuesAreCut)
{
    std::vector<BYTE> value(2000);
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<BYTE>(i);
    SetBinary("ChipConfig\\SupportSensor\\OV9640", "Init_PAL_YUV", value);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    kernel::Call([&] { status = CamReadRegisterTable(context_, u"ChipConfig\\SupportSensor\\OV9640\\Init_PAL_YUV"); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(context_->RegisterTableCount, 256u);
    EXPECT_EQ(std::memcmp(context_->RegisterTable, value.data(), 1024), 0);
    kernel::Call([&] { status = CamReadRegisterTable(context_, u"ChipConfig\\SupportSensor\\OV9640\\Missing"); });
    EXPECT_NE(status, STATUS_SUCCESS);
    EXPECT_EQ(context_->RegisterTableCount, 256u);  // the previous table stays
}

// Which table a sensor set-up runs, by width, mode and TV standard: each
// table writes its own marker into bridge register 0xB6F0.
TEST_F(RegisterTables, SetUpChoosesItsTableByWidthModeAndStandard)
{
    const char* names[] = {"Init_NTSC_MJPG", "Init_PAL_MJPG", "Init_NTSC_YUV", "Init_PAL_YUV"};
    for (int i = 0; i < 4; ++i) {
        const ULONG marker = Entry(0xB6, 0xF0, static_cast<UCHAR>(i + 1), 0xCC);
        std::vector<BYTE> bytes(4);
        std::memcpy(bytes.data(), &marker, 4);
        SetBinary("ChipConfig\\SupportSensor\\SA7113", names[i], bytes);
    }
    struct Case {
        ULONG wide;
        LONG width;
        LONG ntsc;
        DWORD isMjpg;
        ULONG subtype;
        UCHAR marker;
        LONG mode;
    } cases[] = {
        {1, 176, 1, 0, CAM_SUBTYPE_YUY2, 3, CAM_MODE_RAW},    // raw, NTSC
        {1, 176, 0, 0, CAM_SUBTYPE_YUY2, 4, CAM_MODE_RAW},    // raw, PAL
        {1, 640, 0, 1, CAM_SUBTYPE_YUY2, 2, CAM_MODE_JPEG},   // IS_MJPG: JPEG frames
        {1, 640, 1, 0, CAM_SUBTYPE_MJPG, 1, CAM_MODE_JPEG},   // MJPG output forces JPEG
        {0, 352, 1, 0, CAM_SUBTYPE_I420, 1, CAM_MODE_JPEG},   // narrow: always JPEG
        {1, 1280, 1, 0, CAM_SUBTYPE_YUY2, 4, CAM_MODE_RAW},   // other widths: PAL YUV
        {0, 1280, 1, 0, CAM_SUBTYPE_YUY2, 4, CAM_MODE_JPEG},
    };
    context_->SensorType = CAM_SENSOR_SA7113;
    for (const Case& c : cases) {
        SetDword("Settings", "IS_MJPG", c.isMjpg);
        context_->WideTransfer = c.wide;
        context_->SensorWidth = c.width;
        context_->Ntsc = c.ntsc;
        context_->OutputSubtype = c.subtype;
        bridge_.SetBridgeRegister(0xB6F0, 0);
        bridge_.TakeWrites();
        kernel::Call([&] { CamInitSensor(context_); });
        EXPECT_EQ(bridge_.BridgeRegister(0xB6F0), c.marker) << c.width << " wide " << c.wide << " ntsc " << c.ntsc;
        EXPECT_EQ(context_->Mode, c.mode);
        // The presets of the transfer mode.
        std::map<USHORT, UCHAR> last;
        for (const RegisterWrite& w : bridge_.Writes()) {
            if (w.space == Space::Bridge) last[w.address] = static_cast<UCHAR>(w.value);
        }
        EXPECT_EQ(last[0xB612], 0xF8);
        EXPECT_EQ(last[0xB613], c.wide ? 0x3D : 0xF8);
        EXPECT_EQ(last.count(0xB66A), c.wide ? 0u : 1u);
        EXPECT_EQ(last[0xBFEC], 0xFF);
    }
}

class PictureSettings : public camera_bench::CameraBench {};

// Which settings a set-up loads: "Settings" when they belong to the detected
// sensor, else the sensor's defaults, else the built-in 20, 20, 18, 50.
TEST_F(PictureSettings, SetUpLoadsTheSettingsOfTheDetectedSensor)
{
    SetDword("Settings", "Brightness", 77);
    SetDword("ChipConfig\\SupportSensor\\PO2130N\\DefaultSet", "Brightness", 33);
    struct Case {
        USHORT sensor;
        bool savedType;
        LONG brightness, contrast, hue, saturation;
    } cases[] = {
        {0, false, 77, 20, 18, 50},  // no Sensor_Type saved counts as 0
        {2, false, 33, 20, 18, 50},  // its DefaultSet
        {3, false, 20, 20, 18, 50},  // an empty DefaultSet: built-in values
        {2, true, 77, 20, 18, 50},   // Sensor_Type 2 saved: Settings
    };
    for (const Case& c : cases) {
        if (c.savedType) SetDword("Settings", "Sensor_Type", c.sensor);
        context_->SensorType = c.sensor;
        context_->SensorWidth = 640;
        std::memset(&context_->Settings, 0, sizeof context_->Settings);
        kernel::Call([&] { CamInitSensor(context_); });
        EXPECT_EQ(context_->Settings.Brightness, c.brightness) << c.sensor;
        EXPECT_EQ(context_->Settings.Contrast, c.contrast) << c.sensor;
        EXPECT_EQ(context_->Settings.Hue, c.hue) << c.sensor;
        EXPECT_EQ(context_->Settings.Saturation, c.saturation) << c.sensor;
    }
}

// Saved settings land under their names (gamma with the sensor, the tables
// as binaries) and load back as they were; a value of the wrong size counts
// as missing.
TEST_F(PictureSettings, SaveAndLoadRoundTrip)
{
    context_->SensorType = CAM_SENSOR_OV9650;
    CAM_PICTURE_SETTINGS& s = context_->Settings;
    s.Brightness = 101;
    s.Contrast = 102;
    s.Hue = 103;
    s.Saturation = 104;
    s.Gamma = 7;
    s.Shutter = 9;
    for (int i = 0; i < 17; ++i) context_->GammaTable[i] = static_cast<UCHAR>(i * 3);
    context_->ColorMatrix[4] = -5;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    kernel::Call([&] { status = CamSaveSettings(context_, u"Settings"); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    DWORD value = 0;
    EXPECT_TRUE(GetDword("Settings", "Sensor_Type", &value));
    EXPECT_EQ(value, 12u);
    EXPECT_TRUE(GetDword("Settings", "Shutter", &value));
    EXPECT_EQ(value, 9u);
    EXPECT_FALSE(GetDword("Settings", "Gamma", &value));
    EXPECT_TRUE(GetDword("ChipConfig\\SupportSensor\\OV9650\\Settings", "Gamma", &value));
    EXPECT_EQ(value, 7u);
    std::vector<BYTE> table;
    EXPECT_TRUE(GetBinary("ChipConfig\\SupportSensor\\OV9650\\Settings", "GammaT", &table));
    EXPECT_EQ(table.size(), 17u);
    EXPECT_EQ(table[5], 15);
    EXPECT_TRUE(GetBinary("ChipConfig\\SupportSensor\\OV9650\\Settings", "MatrixT", &table));
    EXPECT_EQ(static_cast<CHAR>(table[4]), -5);

    std::memset(&s, 0, sizeof s);
    kernel::Call([&] { status = CamLoadSettings(context_, u"Settings"); });
    EXPECT_EQ(s.Brightness, 101);
    EXPECT_EQ(s.Saturation, 104);
    SetBinary("Settings", "Hue", {1, 2});  // not a DWORD
    kernel::Call([&] { CamLoadSettings(context_, u"Settings"); });
    EXPECT_EQ(s.Hue, 18);
}

}  // namespace
