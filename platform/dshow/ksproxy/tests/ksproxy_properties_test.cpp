// The drivers' own property sets through the proxy: the wireless camera's
// colour record (IVendorColorControl, the same 20-byte record MediaPilot
// hands it) reaching the driver's settings, and the Lumacord bridge's
// register select and data items through the filter's IKsPropertySet.
#include "proxy_drivers.h"

#include "dshow/bridgedevice.h"
#include "dshow/vendorcolor.h"

namespace {

using namespace ksproxy_testing;
using WirelessProperties = WirelessProxy;
using BridgeProperties = BridgeProxy;

HRESULT Color(IVendorColorControl* color, ULONG operation, ULONG index, LONG* value)
{
    QN_CAMERA_SETTING record{};
    record.Operation = operation;
    record.Index = index;
    record.Value = *value;
    const HRESULT hr = color->ColorSetting(sizeof record, &record);
    *value = record.Value;
    return hr;
}

// Set and read back by index; the picture control sees the same settings;
// an index the camera does not set changes nothing.
TEST_F(WirelessProperties, TheColourRecordReachesTheCamerasSettings)
{
    ComPtr<IVendorColorControl> color;
    ASSERT_EQ(proxy_.As(IID_IVendorColorControl, &color), S_OK);
    ULONG size = 0, count = 0;
    ASSERT_EQ(color->GetSettingSize(&size), S_OK);
    EXPECT_EQ(size, 20u);
    ASSERT_EQ(color->GetSettingCount(&count), S_OK);
    EXPECT_EQ(count, 18u);

    struct Case {
        ULONG index;
        LONG value;
        LONG procAmp;  // the picture control of the same setting, or -1
    };
    for (const Case& c : {Case{QN_SETTING_HUE, 77, VideoProcAmp_Hue}, Case{QN_SETTING_SATURATION, 90, VideoProcAmp_Saturation},
                          Case{QN_SETTING_CONTRAST, 40, VideoProcAmp_Contrast},
                          Case{QN_SETTING_BRIGHTNESS, 120, VideoProcAmp_Brightness}}) {
        SCOPED_TRACE(c.index);
        LONG value = c.value;
        ASSERT_EQ(Color(color.Get(), QN_SETTING_SET, c.index, &value), S_OK);
        value = -1;
        ASSERT_EQ(Color(color.Get(), QN_SETTING_GET, c.index, &value), S_OK);
        EXPECT_EQ(value, c.value);
        ComPtr<IAMVideoProcAmp> amp;
        ASSERT_EQ(proxy_.As(IID_IAMVideoProcAmp, &amp), S_OK);
        LONG got = -1, flags = 0;
        ASSERT_EQ(amp->Get(c.procAmp, &got, &flags), S_OK);
        EXPECT_EQ(got, c.value);
    }

    LONG before = -1;
    ASSERT_EQ(Color(color.Get(), QN_SETTING_GET, QN_SETTING_SHARPNESS, &before), S_OK);
    LONG value = before + 5;
    ASSERT_EQ(Color(color.Get(), QN_SETTING_SET, QN_SETTING_SHARPNESS, &value), S_OK);
    value = -1;
    ASSERT_EQ(Color(color.Get(), QN_SETTING_GET, QN_SETTING_SHARPNESS, &value), S_OK);
    EXPECT_EQ(value, before) << "the camera sets sharpness through no record";
    value = 1234;
    ASSERT_EQ(Color(color.Get(), QN_SETTING_GET, 19, &value), S_OK);
    EXPECT_EQ(value, 1234) << "an index past the last leaves the value";

    QN_CAMERA_SETTING record{};
    EXPECT_EQ(color->ColorSetting(sizeof record - 1, &record), E_INVALIDARG);
    EXPECT_EQ(color->ColorSetting(sizeof record, nullptr), E_POINTER);
}

// Register select {register, count}, then data: bytes written reach the
// bridge's registers and read back; the bridge has no colour record.
TEST_F(BridgeProperties, TheRegisterItemsReachTheBridgesRegisters)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    MakeProxy();
    ComPtr<IVendorColorControl> color;
    EXPECT_EQ(proxy_.As(IID_IVendorColorControl, &color), E_NOINTERFACE);
    ComPtr<IKsPropertySet> properties;
    ASSERT_EQ(proxy_.As(IID_IKsPropertySet, &properties), S_OK);
    auto instance = [](KSPROPERTY_BRIDGE_S& r) { return reinterpret_cast<BYTE*>(&r) + sizeof(KSPROPERTY); };
    constexpr DWORD kInstance = sizeof(KSPROPERTY_BRIDGE_S) - sizeof(KSPROPERTY);
    auto select = [&](ULONG reg, ULONG count) {
        KSPROPERTY_BRIDGE_S r{};
        r.Value[0] = reg;
        r.Value[1] = count;
        return properties->Set(PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_REGISTERSELECT, instance(r), kInstance, &r,
                               sizeof r);
    };

    constexpr ULONG kRegister = 20;
    ASSERT_EQ(select(kRegister, 2), S_OK);
    KSPROPERTY_BRIDGE_S data{};
    data.Value[0] = 0x3412;
    ASSERT_EQ(properties->Set(PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_REGISTERDATA, instance(data), kInstance, &data,
                              sizeof data),
              S_OK);
    EXPECT_EQ(Bridge().Register(kRegister), 0x12);
    EXPECT_EQ(Bridge().Register(kRegister + 1), 0x34);

    ASSERT_EQ(select(kRegister + 1, 1), S_OK);
    KSPROPERTY_BRIDGE_S read{};
    DWORD returned = 0;
    ASSERT_EQ(properties->Get(PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_REGISTERDATA, instance(read), kInstance, &read,
                              sizeof read, &returned),
              S_OK);
    EXPECT_EQ(read.Value[0] & 0xFF, 0x34u);
    EXPECT_EQ(returned, sizeof read);

    // More registers than a transfer carries: the driver's refusal comes back.
    ASSERT_EQ(select(10, 9), S_OK);
    EXPECT_TRUE(FAILED(properties->Set(PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_REGISTERDATA, instance(data), kInstance,
                                       &data, sizeof data)));
    EXPECT_EQ(Bridge().Register(kRegister), 0x12);
}

}  // namespace
