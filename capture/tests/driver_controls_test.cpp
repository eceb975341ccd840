// The engine's picture-quality and colour calls on the drivers as the set-up
// step registers them: usbqn740_w ("usbqn740 Wireless Camera") and
// LumacordCap ("Lumacord Video Capture"), each on its simulated USB device
// behind the kernel-streaming proxy, previewing on virtual time. Each value
// is checked where the driver puts it (the TV decoder's or the front end's
// registers, read back through the driver's own register items; the
// driver's settings under its key), and again after the engine and the
// device are made afresh.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "AuxFunc.h"
#include "com/objbase.h"
#include "custom_property.h"
#include "devices/bridge_lines.h"
#include "driver_devices.h"
#include "dshow/bridgedevice.h"
#include "dshow/ksdevices.h"
#include "dshow/renderers.h"
#include "dshow/testing/servers.h"
#include "dshow/vendorcolor.h"
#include "kernel/testing.h"
#include "kernel/virtual_time.h"
#include "log.h"
#include "picture.h"
#include "lumacord/Setup.h"
#include "usbqn740/Setup.h"
#include "win32/paths.h"
#include "win32/registry.h"

namespace {

using com::ComPtr;
using ksproxy_testing::kBridgePath;
using ksproxy_testing::kWirelessPath;

constexpr const char16_t* kWirelessName = u"usbqn740 Wireless Camera";
constexpr const char16_t* kBridgeName = u"Lumacord Video Capture";

// A DWORD under HKLM, or -1 when it is not there.
LONG StoredValue(const std::string& key, const char* name)
{
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return -1;
    DWORD value = 0, size = sizeof value;
    const LONG rc = RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS ? static_cast<LONG>(value) : -1;
}

// One picture feature of the bridge's front end: register `reg`, `steps`
// values from `first` in steps of 0x10, default step `def` (the device's
// Parameters "FeatureN" table).
lumacord::setup::Value Feature(int n, std::uint8_t reg, std::uint8_t id, std::uint8_t steps, std::uint8_t def,
                               std::uint8_t first)
{
    std::vector<std::uint8_t> d = {1, reg, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, id, steps, def};
    for (std::uint8_t s = 0; s < steps; ++s) d.push_back(static_cast<std::uint8_t>(first + 0x10 * s));
    return {"Feature" + std::to_string(n), d};
}

class DriverControls : public kernel::testing::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        ASSERT_TRUE(dshow::testing::RegisterServers(
            {"dshow_ksproxy", "dshow_renderers", "dshow_tee", "CaptionStamp", "StillTap"}));
        std::filesystem::create_directories(win32::DriveFolder('c'));
        std::filesystem::remove(win32::DriveFolder('c') / "dslog.log");
        SetLogMask(LOG_LEVEL_ERROR);
        devices::ResetBridge();
        // The installer's tables, afresh: what an earlier test kept is gone.
        const std::string wirelessKey = usbqn740::setup::DriverKeyPath(0);
        ASSERT_EQ(wirelessKey, std::string("SYSTEM\\CurrentControlSet\\Control\\Class\\") +
                                   ksproxy_testing::kWirelessDriverKey);
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, wirelessKey.c_str());
        std::string detail;
        ASSERT_TRUE(usbqn740::setup::InstallDriverTables(wirelessKey, true, &detail)) << detail;
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, BridgeSettingsKey().c_str());
        // The bridge with two picture features on its front end (0x4A):
        // brightness in 4 steps, contrast in 3.
        std::vector<lumacord::setup::Value> parameters = lumacord::setup::DefaultParameters();
        parameters.push_back(Feature(0, 0x0A, VideoProcAmp_Brightness, 4, 2, 0x10));
        parameters.push_back(Feature(1, 0x0B, VideoProcAmp_Contrast, 3, 0, 0x50));
        ASSERT_TRUE(lumacord::setup::InstallDevice(lumacord::setup::kVendorId, lumacord::setup::kProductId, parameters,
                                                   true, &detail))
            << detail;
        ASSERT_EQ(dshow::ks::RegisterDevice(ksproxy_testing::Wireless(), &detail), S_OK) << detail;
        ASSERT_EQ(dshow::ks::RegisterDevice(ksproxy_testing::Bridge(), &detail), S_OK) << detail;
        ResetEngine();
    }
    void TearDown() override
    {
        TearDownGraphs();
        EXPECT_FALSE(dshow::ks::DeviceLoaded(kWirelessPath));
        EXPECT_FALSE(dshow::ks::DeviceLoaded(kBridgePath));
        dshow::ks::UnregisterDevice(kWirelessPath);
        dshow::ks::UnregisterDevice(kBridgePath);
        devices::ResetBridge();
        KernelTest::TearDown();
    }

    static std::string LogText()
    {
        std::ifstream in(win32::DriveFolder('c') / "dslog.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static std::string BridgeSettingsKey()
    {
        return lumacord::setup::DeviceKeyPath(lumacord::setup::kVendorId, lumacord::setup::kProductId) + "Settings";
    }
    static std::string WirelessSettingsKey() { return usbqn740::setup::DriverKeyPath(0) + "\\Settings"; }

    // The engine as a host starts it: its defaults, no audio device.
    static void ResetEngine()
    {
        g_Engine = EngineState{};
        LONG rc = 0;
        ResetEngineDefaults(nullptr, &rc);
        StoreAudioDeviceName(u"");
    }

    // The preview of the named device in YUY2 at its size, running.
    static void Preview(const char16_t* device, LONG width, LONG height)
    {
        StoreVideoDeviceName(device);
        g_Engine.lCapWidth = width;
        g_Engine.lCapHeight = height;
        g_Engine.lMediaType = 0;
        LONG rc = 0;
        InitPreview(&rc);
        ASSERT_EQ(rc, 1) << LogText();
        ASSERT_NE(g_Engine.pProcAmp, nullptr);
        RunCaptureGraph(&rc);
        ASSERT_EQ(rc, 1);
        kernel::Advance(1500);
    }

    // The engine and the devices let go (each device unloads with its last
    // filter) and the engine started again, as a host's next run does.
    static void Restart()
    {
        TearDownGraphs();
        EXPECT_FALSE(dshow::ks::DeviceLoaded(kWirelessPath));
        EXPECT_FALSE(dshow::ks::DeviceLoaded(kBridgePath));
        ResetEngine();
    }

    static IKsPropertySet* Properties()
    {
        IKsPropertySet* properties = nullptr;
        EXPECT_EQ(g_Engine.pVideoSource->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&properties)), S_OK);
        if (properties != nullptr) properties->Release();  // the source keeps it
        return properties;
    }

    // A register of the wireless camera's TV decoder, read over its serial
    // bus by the driver (register kind 1 of its own set's register item).
    static LONG DecoderRegister(ULONG address)
    {
        QN_CAMERA_PROPERTY record{};
        record.Operation = 0;  // select
        record.RegisterKind = 1;
        record.Value = address;
        BYTE* instance = reinterpret_cast<BYTE*>(&record) + sizeof(KSPROPERTY);
        constexpr DWORD kInstance = sizeof record - sizeof(KSPROPERTY);
        IKsPropertySet* p = Properties();
        if (p == nullptr || p->Set(PROPSETID_QN_CAMERA, 2, instance, kInstance, &record, sizeof record) != S_OK) return -1;
        DWORD returned = 0;
        if (p->Get(PROPSETID_QN_CAMERA, 2, instance, kInstance, &record, sizeof record, &returned) != S_OK) return -1;
        return static_cast<LONG>(record.Value & 0xFF);
    }

    // A register of the bridge's front end, through the bridge's serial
    // items: its pointer written, then one byte read.
    static LONG FrontEndRegister(BYTE reg)
    {
        IKsPropertySet* p = Properties();
        if (p == nullptr) return -1;
        auto item = [&](ULONG id, ULONG a, ULONG b, bool get) {
            KSPROPERTY_BRIDGE_S r{};
            r.Value[0] = a;
            r.Value[1] = b;
            BYTE* instance = reinterpret_cast<BYTE*>(&r) + sizeof(KSPROPERTY);
            constexpr DWORD kInstance = sizeof r - sizeof(KSPROPERTY);
            DWORD returned = 0;
            const HRESULT hr = get ? p->Get(PROPSETID_BRIDGE_DEVICE, id, instance, kInstance, &r, sizeof r, &returned)
                                   : p->Set(PROPSETID_BRIDGE_DEVICE, id, instance, kInstance, &r, sizeof r);
            return hr == S_OK ? static_cast<LONG>(r.Value[0] & 0xFF) : -1;
        };
        if (item(KSPROPERTY_BRIDGE_SERIALSELECT, 0x4A, 1, false) < 0) return -1;
        if (item(KSPROPERTY_BRIDGE_SERIALDATA, reg, 0, false) < 0) return -1;
        return item(KSPROPERTY_BRIDGE_SERIALDATA, 0, 0, true);
    }

    // The wireless camera's setting by index, as its driver keeps it.
    static LONG CameraSetting(ULONG index)
    {
        ComPtr<IVendorColorControl> color;
        if (g_Engine.pVideoSource->QueryInterface(IID_IVendorColorControl, color.PutVoid()) != S_OK) return -1;
        QN_CAMERA_SETTING record{};
        record.Operation = QN_SETTING_GET;
        record.Index = index;
        record.Value = -1;
        return color->ColorSetting(sizeof record, &record) == S_OK ? record.Value : -1;
    }

    com::ComScope com_;
};

// What each picture property of the wireless camera becomes: its setting
// index in the driver, its TV decoder register and the byte written there,
// its value name under the driver key.
struct WirelessCase {
    LONG property;
    LONG value;
    ULONG setting;
    ULONG decoderRegister;
    LONG decoderByte;
    const char* stored;
};
const WirelessCase kWirelessCases[] = {
    {VideoProcAmp_Brightness, 200, QN_SETTING_BRIGHTNESS, 0x09, 200, "Brightness"},
    {VideoProcAmp_Contrast, 90, QN_SETTING_CONTRAST, 0x0C, 90, "Contrast"},
    {VideoProcAmp_Saturation, 30, QN_SETTING_SATURATION, 0x0A, 30, "Saturation"},
    {VideoProcAmp_Hue, 0x10, QN_SETTING_HUE, 0x0B, 0x90, "Hue"},  // the decoder's signed form
};

// Each picture property set through the engine while the camera previews
// reaches usbqn740_w's settings and its TV decoder; the driver keeps it
// under its driver key when the capture stops, and the next run of the
// engine, on the device loaded afresh, reads it back and finds it on the
// decoder again.
TEST_F(DriverControls, WirelessPictureQualityReachesTheDecoderAndPersists)
{
    Preview(kWirelessName, 720, 576);
    for (const WirelessCase& c : kWirelessCases) {
        SCOPED_TRACE(c.stored);
        LONG min = -1, max = -1, step = -1, def = -1, rc = 0;
        GetProcAmpRange(c.property, &min, &max, &step, &def, &rc);
        ASSERT_EQ(rc, 1);
        EXPECT_EQ(min, 0);
        EXPECT_EQ(max, 255);
        SetProcAmpValue(c.property, c.value, &rc);
        ASSERT_EQ(rc, 1);
        LONG value = -1;
        GetProcAmpValue(c.property, &value, &rc);
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(CameraSetting(c.setting), c.value);
        EXPECT_EQ(DecoderRegister(c.decoderRegister), c.decoderByte);
    }

    Restart();
    for (const WirelessCase& c : kWirelessCases)
        EXPECT_EQ(StoredValue(WirelessSettingsKey(), c.stored), c.value) << c.stored;
    Preview(kWirelessName, 720, 576);
    for (const WirelessCase& c : kWirelessCases) {
        SCOPED_TRACE(c.stored);
        LONG value = -1, rc = 0;
        GetProcAmpValue(c.property, &value, &rc);
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(CameraSetting(c.setting), c.value);
        EXPECT_EQ(DecoderRegister(c.decoderRegister), c.decoderByte) << "applied to the new device";
    }
}

// A pixel's luma and chroma.
struct Yuv {
    int y = 0, u = 0, v = 0;
    friend bool operator<(const Yuv& a, const Yuv& b) { return std::tie(a.y, a.u, a.v) < std::tie(b.y, b.u, b.v); }
};

// The colour most pixel pairs of row `row` of a 720-wide YUY2 picture
// have: the camera's background (its number and its moving bar are
// narrower).
Yuv Background(const std::vector<BYTE>& yuy2, int row)
{
    std::map<Yuv, int> seen;
    for (size_t x = 0; x < 720; x += 2) {
        const BYTE* p = yuy2.data() + (static_cast<size_t>(row) * 720 + x) * 2;
        ++seen[Yuv{p[0], p[1], p[3]}];
    }
    return std::max_element(seen.begin(), seen.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
}

// The last picture the preview showed.
std::vector<BYTE> ShownPicture()
{
    ComPtr<IRenderedSamples> rendered;
    if (g_Engine.pVideoRenderer == nullptr ||
        FAILED(g_Engine.pVideoRenderer->QueryInterface(IID_IRenderedSamples, rendered.PutVoid())))
        return {};
    LONG size = 0;
    rendered->GetLastSample(nullptr, nullptr, &size);
    std::vector<BYTE> bytes(static_cast<size_t>(std::max<LONG>(size, 0)));
    if (bytes.empty() || rendered->GetLastSample(nullptr, bytes.data(), &size) != S_OK) return {};
    return bytes;
}

// A picture control moved through the engine changes what usbqn740_w's
// camera shows the way it changes the DirectShow-level camera's picture:
// its TV decoder, at the controls the installer's defaults give it, sends
// the camera's background as that camera paints it, and each control moved
// from there by some amount gives the background that camera paints with
// its own control moved by as much (hue: 128 on the decoder is that
// camera's 0), give or take the JPEG fields' rounding.
TEST_F(DriverControls, WirelessPictureFollowsItsControlsAsTheDirectShowCameraDoes)
{
    // One camera selected by the switch's lines: a coloured background.
    devices::PresetLineRegister(devices::LineRegister::Mode, {0, 0x7, 0x8});
    devices::PresetLineRegister(devices::LineRegister::Direction, {0, 0x7, 0x8});
    devices::PresetLineRegister(devices::LineRegister::Level, {0, 0x6, 0x8});
    const int camera = devices::SelectedCamera();
    ASSERT_GE(camera, 0);
    Preview(kWirelessName, 720, 576);
    struct Case {
        const char* name;
        LONG property;  // -1: the defaults as installed
        LONG value;
        dshow::sim::PictureControls directShow;
    };
    const auto with = [](LONG brightness, LONG contrast, LONG saturation, LONG hue) {
        dshow::sim::PictureControls k;
        k.brightness = brightness;
        k.contrast = contrast;
        k.saturation = saturation;
        k.hue = hue;
        return k;
    };
    const Case cases[] = {
        {"as installed", -1, 0, with(128, 128, 128, 0)},
        {"brightness 168", VideoProcAmp_Brightness, 168, with(168, 128, 128, 0)},
        {"brightness 60", VideoProcAmp_Brightness, 60, with(60, 128, 128, 0)},
        {"contrast 64", VideoProcAmp_Contrast, 64, with(128, 64, 128, 0)},
        {"saturation 0", VideoProcAmp_Saturation, 0, with(128, 128, 0, 0)},
        {"saturation 200", VideoProcAmp_Saturation, 200, with(128, 128, 200, 0)},
        {"hue 192", VideoProcAmp_Hue, 192, with(128, 128, 128, 64)},
        {"hue 100", VideoProcAmp_Hue, 100, with(128, 128, 128, -28)},
    };
    std::vector<BYTE> reference(720 * 576 * 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LONG rc = 0;
        for (LONG property : {VideoProcAmp_Brightness, VideoProcAmp_Contrast, VideoProcAmp_Saturation, VideoProcAmp_Hue}) {
            if (c.property < 0) break;  // as installed: nothing set
            SetProcAmpValue(property, property == c.property ? c.value : 128, &rc);
            ASSERT_EQ(rc, 1);
        }
        kernel::Advance(400);
        const std::vector<BYTE> shown = ShownPicture();
        ASSERT_EQ(shown.size(), reference.size());
        dshow::sim::PaintFrame(MEDIASUBTYPE_YUY2, 720, 576, 0, camera, c.directShow, reference.data());
        for (int row : {40, 300, 540}) {
            const Yuv got = Background(shown, row), want = Background(reference, row);
            EXPECT_NEAR(got.y, want.y, 3) << "row " << row;
            EXPECT_NEAR(got.u, want.u, 3) << "row " << row;
            EXPECT_NEAR(got.v, want.v, 3) << "row " << row;
        }
    }
}

// usbqn740_w refuses a value outside its controls' 0..255 and what it does
// not have: sharpness and white balance it lists but does not set, gamma and
// the rest it does not list. Each refusal is the driver's, and nothing
// changes on the camera.
TEST_F(DriverControls, WirelessRefusesOutOfRangeValuesAndWhatItLacks)
{
    Preview(kWirelessName, 720, 576);
    LONG rc = 0, value = -1;
    SetProcAmpValue(VideoProcAmp_Brightness, 100, &rc);
    ASSERT_EQ(rc, 1);
    GetProcAmpValue(VideoProcAmp_Sharpness, &value, &rc);
    ASSERT_EQ(rc, 1);
    const LONG sharpness = value;

    struct Refused {
        LONG property;
        LONG value;
    };
    for (const Refused& r : {Refused{VideoProcAmp_Brightness, 256}, Refused{VideoProcAmp_Brightness, -1},
                             Refused{VideoProcAmp_Brightness, 100 + 0x100}, Refused{VideoProcAmp_Sharpness, 7},
                             Refused{VideoProcAmp_WhiteBalance, 7}}) {
        SetProcAmpValue(r.property, r.value, &rc);
        EXPECT_EQ(rc, -1) << r.property << " " << r.value;
        EXPECT_EQ(g_Engine.pProcAmp->Set(r.property, r.value, VideoProcAmp_Flags_Manual),
                  r.property == VideoProcAmp_Brightness ? E_INVALIDARG : E_NOTIMPL)
            << "the driver's answer, " << r.property << " " << r.value;
    }
    GetProcAmpValue(VideoProcAmp_Brightness, &value, &rc);
    EXPECT_EQ(value, 100);
    EXPECT_EQ(CameraSetting(QN_SETTING_BRIGHTNESS), 100);
    EXPECT_EQ(DecoderRegister(0x09), 100);
    GetProcAmpValue(VideoProcAmp_Sharpness, &value, &rc);
    EXPECT_EQ(value, sharpness);

    LONG min = 0, max = 0, step = 0, def = 0;
    for (LONG property : {VideoProcAmp_Gamma, VideoProcAmp_ColorEnable, VideoProcAmp_BacklightCompensation,
                          VideoProcAmp_Gain}) {
        SCOPED_TRACE(property);
        GetProcAmpRange(property, &min, &max, &step, &def, &rc);
        EXPECT_EQ(rc, -1);
        SetProcAmpValue(property, 1, &rc);
        EXPECT_EQ(rc, -1);
        GetProcAmpValue(property, &value, &rc);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(g_Engine.pProcAmp->Get(property, &value, &step), E_PROP_ID_UNSUPPORTED);
    }
}

// The colour defaults: the sensor's DefaultSet the installer wrote (for
// the TV decoder, the controls at its neutral picture registers) comes
// back on the camera (settings, decoder), is handed to the host in the
// order brightness, hue, contrast, saturation, and is what the driver keeps.
TEST_F(DriverControls, WirelessColourDefaultsAreRestoredAndPersist)
{
    Preview(kWirelessName, 720, 576);
    LONG rc = 0;
    for (const WirelessCase& c : kWirelessCases) {
        SetProcAmpValue(c.property, c.value, &rc);
        ASSERT_EQ(rc, 1);
        ASSERT_EQ(CameraSetting(c.setting), c.value) << c.stored;
    }
    SHORT brightness = -1, hue = -1, contrast = -1, saturation = -1;
    SetDefaultColorSpace(&brightness, &hue, &contrast, &saturation, &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(brightness, 128);
    EXPECT_EQ(hue, 128);
    EXPECT_EQ(contrast, 128);
    EXPECT_EQ(saturation, 128);
    struct Expected {
        LONG property;
        LONG value;
        ULONG decoderRegister;
        LONG decoderByte;
        const char* stored;
    };
    const Expected expected[] = {
        {VideoProcAmp_Brightness, 128, 0x09, 0x80, "Brightness"},
        {VideoProcAmp_Hue, 128, 0x0B, 0x00, "Hue"},
        {VideoProcAmp_Contrast, 128, 0x0C, 0x80, "Contrast"},
        {VideoProcAmp_Saturation, 128, 0x0A, 0x80, "Saturation"},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.stored);
        LONG value = -1;
        GetProcAmpValue(e.property, &value, &rc);
        EXPECT_EQ(value, e.value);
        EXPECT_EQ(DecoderRegister(e.decoderRegister), e.decoderByte);
    }

    Restart();
    for (const Expected& e : expected) EXPECT_EQ(StoredValue(WirelessSettingsKey(), e.stored), e.value) << e.stored;
    Preview(kWirelessName, 720, 576);
    for (const Expected& e : expected) {
        LONG value = -1;
        GetProcAmpValue(e.property, &value, &rc);
        EXPECT_EQ(value, e.value) << e.stored;
    }
}

// The bridge's picture features through the engine: ranged by their steps,
// an out-of-range step refused by the driver with nothing changed, a
// feature it lacks refused; the value set reaches the front end's register
// while video runs, is kept under the device's Settings per connector type
// when the last stream closes, and is applied to the device loaded afresh.
TEST_F(DriverControls, BridgePictureFeaturesReachTheFrontEndAndPersist)
{
    Preview(kBridgeName, 352, 288);
    LONG min = -1, max = -1, step = -1, def = -1, rc = 0;
    GetProcAmpRange(VideoProcAmp_Brightness, &min, &max, &step, &def, &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(min, 0);
    EXPECT_EQ(max, 3);
    EXPECT_EQ(step, 1);
    EXPECT_EQ(def, 2);
    LONG value = -1;
    GetProcAmpValue(VideoProcAmp_Brightness, &value, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(value, 2);

    SetProcAmpValue(VideoProcAmp_Brightness, 3, &rc);
    EXPECT_EQ(rc, 1);
    SetProcAmpValue(VideoProcAmp_Contrast, 2, &rc);
    EXPECT_EQ(rc, 1);
    struct Refused {
        LONG property;
        LONG value;
    };
    for (const Refused& r : {Refused{VideoProcAmp_Brightness, 4}, Refused{VideoProcAmp_Brightness, -1},
                             Refused{VideoProcAmp_Contrast, 3}, Refused{VideoProcAmp_Hue, 0},
                             Refused{VideoProcAmp_Saturation, 1}}) {
        SetProcAmpValue(r.property, r.value, &rc);
        EXPECT_EQ(rc, -1) << r.property << " " << r.value;
        const bool listed = r.property == VideoProcAmp_Brightness || r.property == VideoProcAmp_Contrast;
        EXPECT_EQ(g_Engine.pProcAmp->Set(r.property, r.value, VideoProcAmp_Flags_Manual),
                  listed ? E_INVALIDARG : E_PROP_ID_UNSUPPORTED)
            << "the driver's answer, " << r.property << " " << r.value;
    }
    GetProcAmpValue(VideoProcAmp_Brightness, &value, &rc);
    EXPECT_EQ(value, 3);
    GetProcAmpValue(VideoProcAmp_Contrast, &value, &rc);
    EXPECT_EQ(value, 2);
    GetProcAmpRange(VideoProcAmp_Hue, &min, &max, &step, &def, &rc);
    EXPECT_EQ(rc, -1);
    GetProcAmpValue(VideoProcAmp_Hue, &value, &rc);
    EXPECT_EQ(rc, -1);
    // The bridge has no colour record: no defaults to restore.
    SHORT colours[4] = {7, 7, 7, 7};
    SetDefaultColorSpace(&colours[0], &colours[1], &colours[2], &colours[3], &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(colours[0], 7);

    kernel::Advance(1000);
    EXPECT_EQ(FrontEndRegister(0x0A), 0x40);  // step 3 of 0x10, 0x20, ...
    EXPECT_EQ(FrontEndRegister(0x0B), 0x70);

    Restart();
    EXPECT_EQ(StoredValue(BridgeSettingsKey(), "FeatureVTCS0"), 3);
    EXPECT_EQ(StoredValue(BridgeSettingsKey(), "FeatureVTCS1"), 2);
    Preview(kBridgeName, 352, 288);
    GetProcAmpValue(VideoProcAmp_Brightness, &value, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(value, 3);
    GetProcAmpValue(VideoProcAmp_Contrast, &value, &rc);
    EXPECT_EQ(value, 2);
    kernel::Advance(1000);
    EXPECT_EQ(FrontEndRegister(0x0A), 0x40) << "applied to the new device";
}

}  // namespace
