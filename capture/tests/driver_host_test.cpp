// MediaPilot as its host drives it, through IDispatch only, on the drivers
// registered as the set-up step registers them: the picture-quality and
// colour calls survive MediaPilot's own restart (the control released and
// its library unloaded, the device unloaded with its last filter, both
// made again), on virtual time.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "MediaPilot/MediaPilot.h"
#include "com/dispatch.h"
#include "com/objbase.h"
#include "devices/bridge_lines.h"
#include "driver_devices.h"
#include "dshow/capture.h"
#include "dshow/testing/servers.h"
#include "kernel/testing.h"
#include "kernel/virtual_time.h"
#include "lumacord/Setup.h"
#include "usbqn740/Setup.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/window.h"

namespace {

namespace fs = std::filesystem;
using namespace mediapilot;
using com::Arg;
using com::ComPtr;

// Gives -1 both when the key cannot be opened and when the value cannot be read as at most four
// bytes. The brightnesses looked for are 200 and 3, so a missing setting cannot pass for a stored
// one.
LONG StoredValue(const std::string& key, const char* name)
{
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return -1;
    DWORD value = 0, size = sizeof value;
    const LONG rc = RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS ? static_cast<LONG>(value) : -1;
}

// What the host's calls meet on each device.
struct DeviceCase {
    const char16_t* name;
    const char* instancePath;
    LONG width, height;
    LONG min, max;                // brightness's range
    LONG wanted, refused;         // a brightness taken, one refused
    std::string settingsKey;      // where the driver keeps it, and under which name
    const char* stored;
    bool colourDefaults;          // SetDefaultColorSpace reaches a colour record
    // Read only where colourDefaults is set; the bridge's case leaves it empty, which makes four
    // zeros.
    SHORT defaults[4];            // brightness, hue, contrast, saturation
};

// Sets up both devices, a host window and the registry for a test, which then drives one control
// at a time through control_. StartControl and StopControl come in pairs: the restart under test
// is a stop followed by a start with the same case.
class DriverHost : public kernel::testing::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        ASSERT_TRUE(dshow::testing::RegisterServers(
            {"dshow_ksproxy", "dshow_renderers", "dshow_tee", "CaptionStamp", "StillTap", "MediaPilot"}));
        fs::create_directories(win32::DriveFolder('c'));
        devices::ResetBridge();
        std::string detail;
        const std::string wirelessKey = usbqn740::setup::DriverKeyPath(0);
        // The wireless driver's Settings key lies below this one, so a brightness left by an
        // earlier run goes too and cannot satisfy the test. The result is not looked at, since
        // there may be no key to delete.
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, wirelessKey.c_str());
        ASSERT_TRUE(usbqn740::setup::InstallDriverTables(wirelessKey, true, &detail)) << detail;
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, BridgeSettingsKey().c_str());
        // The bridge's front end with a brightness feature of 4 steps
        // (default step 2) at its register 0x0A.
        std::vector<lumacord::setup::Value> parameters = lumacord::setup::DefaultParameters();
        std::vector<std::uint8_t> brightness = {1, 0x0A, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, VideoProcAmp_Brightness, 4, 2};
        // Appends one value per step: 0x10, 0x20, 0x30 and 0x40 for steps 0 to 3. The number of
        // values has to match the 4 in the record above, and it gives the range 0 to 3 that the
        // bridge's case expects.
        for (std::uint8_t step = 0; step < 4; ++step) brightness.push_back(static_cast<std::uint8_t>(0x10 + 0x10 * step));
        parameters.push_back({"Feature0", brightness});
        ASSERT_TRUE(lumacord::setup::InstallDevice(lumacord::setup::kVendorId, lumacord::setup::kProductId, parameters,
                                                   true, &detail))
            << detail;
        ASSERT_EQ(dshow::ks::RegisterDevice(ksproxy_testing::Wireless(), &detail), S_OK) << detail;
        ASSERT_EQ(dshow::ks::RegisterDevice(ksproxy_testing::Bridge(), &detail), S_OK) << detail;
        // Created without WS_VISIBLE, so nothing shows. The same window is handed to initDShow and
        // to showVideoWND, and it has to outlive the control.
        window_ = CreateWindowExA(0, "STATIC", "host", WS_POPUP, 0, 0, 352, 288, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override
    {
        // After a test that ran to its end the control is already gone and this does nothing.
        // After a failed assertion it may still be previewing, so it is let go before its window
        // is destroyed and its devices are unregistered.
        control_.Reset();
        CoFreeUnusedLibraries();
        // TearDown also runs when SetUp stopped at a failed assertion, and then there may be no
        // window yet.
        if (window_ != nullptr) DestroyWindow(window_);
        dshow::ks::UnregisterDevice(ksproxy_testing::kWirelessPath);
        dshow::ks::UnregisterDevice(ksproxy_testing::kBridgePath);
        devices::ResetBridge();
        KernelTest::TearDown();
    }

    // SetUp clears this key and the bridge's case reads the stored brightness from it; one
    // function for both keeps the two paths the same.
    static std::string BridgeSettingsKey()
    {
        return lumacord::setup::DeviceKeyPath(lumacord::setup::kVendorId, lumacord::setup::kProductId) + "Settings";
    }

    // A new control previewing the device as CamWard starts it: initDShow,
    // the device names, the capture format, initPrvFilter, showVideoWND.
    void StartControl(const DeviceCase& d)
    {
        ASSERT_EQ(CoCreateInstance(CLSID_MediaPilot, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, control_.PutVoid()),
                  S_OK);
        // The control's methods take the window as a 32-bit LONG, so the handle is passed as its
        // id.
        const LONG window = static_cast<LONG>(HandleToId(window_));
        LONG rc = 0;
        ASSERT_EQ(Call(kInitDShow, {Arg(window), Arg(LONG{0}), Arg(&rc)}), S_OK);
        // S_OK from Call says that the method was reached and ran; whether it did its work comes
        // back in rc, 1 for success and -1 for refusal.
        ASSERT_EQ(rc, 1);
        // The name is all that picks out the device here: the pointer argument is null and the
        // number after it zero.
        ASSERT_EQ(Call(kSetVideoDevice, {Arg(d.name), Arg(static_cast<LONG*>(nullptr)), Arg(LONG{0})}), S_OK);
        ASSERT_EQ(Call(kSetAudioDevice, {Arg(u""), Arg(static_cast<LONG*>(nullptr)), Arg(LONG{0})}), S_OK);
        ASSERT_EQ(Call(kSetCapVideoFormat, {Arg(d.width), Arg(d.height), Arg(LONG{0})}), S_OK);
        ASSERT_EQ(Call(kInitPrvFilter, {Arg(true), Arg(&rc)}), S_OK);
        ASSERT_EQ(rc, 1);
        ASSERT_EQ(Call(kShowVideoWND, {Arg(window), Arg(&rc)}), S_OK);
        ASSERT_EQ(rc, 1);
        // Lets the preview run for a while before the quality calls come. The time is virtual, so
        // the test does not wait for it.
        kernel::Advance(1500);
    }

    // ReleaseDS, the control let go and MediaPilot's library unloaded; the
    // device goes with its last filter.
    void StopControl(const DeviceCase& d)
    {
        ASSERT_EQ(Call(kReleaseDS, {}), S_OK);
        control_.Reset();
        CoFreeUnusedLibraries();
        EXPECT_FALSE(com::IsServerLoaded(fs::canonical(dshow::testing::ServerPath("MediaPilot")).string()));
        EXPECT_FALSE(dshow::ks::DeviceLoaded(d.instancePath));
    }

    // Calls by dispatch id, as a scripting host does; control_ must hold a control.
    HRESULT Call(DISPID id, std::initializer_list<Arg> args) { return com::CallMethod(control_.Get(), id, args); }

    LONG Quality(LONG property, LONG* rc)
    {
        // The value -1 lies outside both brightness ranges, so a call that leaves the argument
        // unwritten cannot look like a good reading.
        LONG value = -1;
        EXPECT_EQ(Call(kGetVideoQuality, {Arg(property), Arg(&value), Arg(rc)}), S_OK);
        return value;
    }
    LONG SetQuality(LONG property, LONG value)
    {
        // Starts at 0, which is neither the 1 of a value taken nor the -1 of one refused.
        LONG rc = 0;
        EXPECT_EQ(Call(kSetVideoQuality, {Arg(property), Arg(value), Arg(&rc)}), S_OK);
        return rc;
    }

    HWND window_ = nullptr;
    // Members are destroyed in reverse order, com_ before control_, so control_ must be empty by
    // then; TearDown sees to that.
    ComPtr<IDispatch> control_;
    com::ComScope com_;
};

// Traced for the wireless device: 200 is set and stored, a new control reads 200, the colour
// defaults replace it with 128, and a third control reads 128. The bridge has no colour record, so
// its case ends after the second control with 3 still kept.
TEST_F(DriverHost, PictureQualityAndColourDefaultsSurviveMediaPilotsRestart)
{
    const DeviceCase cases[] = {
        {u"usbqn740 Wireless Camera", ksproxy_testing::kWirelessPath, 720, 576, 0, 255, 200, 256,
         usbqn740::setup::DriverKeyPath(0) + "\\Settings", "Brightness", true, {128, 128, 128, 128}},
        {u"Lumacord Video Capture", ksproxy_testing::kBridgePath, 352, 288, 0, 3, 3, 4, BridgeSettingsKey(),
         "FeatureVTCS0", false, {}},
    };
    for (const DeviceCase& d : cases) {
        SCOPED_TRACE(d.instancePath);
        StartControl(d);
        LONG min = -1, max = -1, step = -1, def = -1, rc = 0;
        ASSERT_EQ(Call(kGetVideoQualityRange,
                       {Arg(LONG{VideoProcAmp_Brightness}), Arg(&min), Arg(&max), Arg(&step), Arg(&def), Arg(&rc)}),
                  S_OK);
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(min, d.min);
        EXPECT_EQ(max, d.max);
        EXPECT_EQ(SetQuality(VideoProcAmp_Brightness, d.wanted), 1);
        // One past the top of the range: 256 against 255, and 4 against 3. It comes after the good
        // value so that the reading below also shows that a refusal leaves the setting as it was.
        EXPECT_EQ(SetQuality(VideoProcAmp_Brightness, d.refused), -1);
        EXPECT_EQ(SetQuality(VideoProcAmp_Gamma, 1), -1) << "neither driver has gamma";
        EXPECT_EQ(Quality(VideoProcAmp_Brightness, &rc), d.wanted);
        EXPECT_EQ(rc, 1);
        StopControl(d);
        // Read while the device is unloaded, so this is what the driver wrote to the registry and
        // not a value it still holds.
        EXPECT_EQ(StoredValue(d.settingsKey, d.stored), d.wanted);

        StartControl(d);
        EXPECT_EQ(Quality(VideoProcAmp_Brightness, &rc), d.wanted) << "after the restart";
        EXPECT_EQ(rc, 1);
        // A marker that no default equals: a colour still at -7 was not written.
        SHORT colours[4] = {-7, -7, -7, -7};
        ASSERT_EQ(Call(kSetDefaultColorSpace,
                       {Arg(&colours[0]), Arg(&colours[1]), Arg(&colours[2]), Arg(&colours[3]), Arg(&rc)}),
                  S_OK);
        if (!d.colourDefaults) {
            EXPECT_EQ(rc, -1) << "no colour record";
            EXPECT_EQ(colours[0], -7);
            // This branch needs its own stop, since the loop's next case starts a new control.
            StopControl(d);
            continue;
        }
        EXPECT_EQ(rc, 1);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(colours[i], d.defaults[i]) << i;
        // Asks the device again, to show that the defaults were applied to it and not merely
        // returned: brightness goes from 200 to 128.
        EXPECT_EQ(Quality(VideoProcAmp_Brightness, &rc), d.defaults[0]);
        StopControl(d);

        StartControl(d);
        EXPECT_EQ(Quality(VideoProcAmp_Brightness, &rc), d.defaults[0]) << "the defaults kept";
        EXPECT_EQ(Quality(VideoProcAmp_Hue, &rc), d.defaults[1]);
        StopControl(d);
    }
}

}  // namespace
