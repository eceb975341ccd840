// The driver's device properties through the stream client, as a capture
// program or a tool sends them: the picture controls (and the TV decoder
// registers they reach), the video controls, and the camera's own set with
// register access, raw vendor requests and the settings by index; then the
// settings kept in the registry across a restart of the driver.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "custom_property.h"
#include "dshow/vendorcolor_record.h"
#include "kernel/probe.h"
#include "kernel/virtual_time.h"
#include "sim_bridge.h"
#include "usbqn740/Setup.h"
#include "win32/registry.h"

namespace {

using devices::RegisterWrite;
using devices::WirelessSensor;

KSPROPERTY_VIDEOPROCAMP_S ProcAmpRecord(ULONG id, LONG value = 0)
{
    KSPROPERTY_VIDEOPROCAMP_S record{};
    record.Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
    record.Property.Id = id;
    record.Value = value;
    record.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    return record;
}

class Properties : public wireless_testing::WirelessDriverTest {
protected:
    void StartWith(WirelessSensor sensor, devices::WirelessBridgeOptions options = {})
    {
        Plug(options, sensor);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        bridge_->TakeWrites();
    }

    NTSTATUS SetProcAmp(ULONG id, LONG value)
    {
        KSPROPERTY_VIDEOPROCAMP_S record = ProcAmpRecord(id, value);
        return stream_->Set(PROPSETID_VIDCAP_VIDEOPROCAMP, id, &record);
    }

    LONG GetProcAmp(ULONG id)
    {
        KSPROPERTY_VIDEOPROCAMP_S record = ProcAmpRecord(id);
        EXPECT_EQ(stream_->Get(PROPSETID_VIDCAP_VIDEOPROCAMP, id, &record), STATUS_SUCCESS);
        return record.Value;
    }

    static QN_CAMERA_PROPERTY Custom()
    {
        QN_CAMERA_PROPERTY record{};
        record.Property.Set = PROPSETID_QN_CAMERA;
        return record;
    }

    // Item 2: selects the register, then writes or reads it.
    NTSTATUS Select(ULONG kind, ULONG address)
    {
        QN_CAMERA_PROPERTY record = Custom();
        record.Operation = 0;
        record.RegisterKind = kind;
        record.Value = address;
        return stream_->Set(PROPSETID_QN_CAMERA, 2, &record);
    }
    NTSTATUS WriteSelected(ULONG value)
    {
        QN_CAMERA_PROPERTY record = Custom();
        record.Operation = 1;
        record.Value = value;
        return stream_->Set(PROPSETID_QN_CAMERA, 2, &record);
    }
    ULONG ReadSelected(NTSTATUS* status = nullptr)
    {
        QN_CAMERA_PROPERTY record = Custom();
        const NTSTATUS s = stream_->Get(PROPSETID_QN_CAMERA, 2, &record);
        if (status != nullptr) *status = s;
        return record.Value;
    }

    // Item 7 with a block in registered caller memory.
    NTSTATUS Setting(QN_CAMERA_SETTING* block)
    {
        kernel::CallerBuffer caller(block, sizeof *block, true);
        QN_CAMERA_PROPERTY record = Custom();
        record.ParameterBlock = caller.Id();
        return stream_->Set(PROPSETID_QN_CAMERA, 7, &record);
    }
    LONG GetSetting(ULONG index, LONG before = 0)
    {
        QN_CAMERA_SETTING block{QN_SETTING_GET, index, before, {0, 0}};
        EXPECT_EQ(Setting(&block), STATUS_SUCCESS);
        return block.Value;
    }

    std::vector<RegisterWrite> SensorWrites()
    {
        std::vector<RegisterWrite> sensor;
        for (const RegisterWrite& w : bridge_->TakeWrites()) {
            if (w.space == RegisterWrite::Space::Sensor) sensor.push_back(w);
        }
        return sensor;
    }
};

// Brightness, contrast, saturation and hue are stored as set; on a TV
// decoder each also reaches its register (a signed register takes the
// value's low byte plus 0x80), on an image sensor nothing goes out.
TEST_F(Properties, PictureControlsStoreTheirValueAndReachOnlyATvDecoder)
{
    struct Control {
        ULONG id;
        UCHAR sa7113Register, sa7113Value;
        UCHAR tvp5150Register, tvp5150Value;
    };
    const Control controls[] = {
        {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 0x0A, 0x10, 0x09, 0x10},
        {KSPROPERTY_VIDEOPROCAMP_CONTRAST, 0x0B, 0x90, 0x0C, 0x10},
        {KSPROPERTY_VIDEOPROCAMP_SATURATION, 0x0C, 0x90, 0x0A, 0x10},
        {KSPROPERTY_VIDEOPROCAMP_HUE, 0x0D, 0x90, 0x0B, 0x90},
    };
    for (WirelessSensor sensor : {WirelessSensor::OV9650, WirelessSensor::SA7113, WirelessSensor::TVP5150}) {
        SCOPED_TRACE(static_cast<int>(sensor));
        StartWith(sensor);
        const UCHAR busAddress = sensor == WirelessSensor::SA7113 ? 0xA5 : 0xDC;
        for (const Control& c : controls) {
            SCOPED_TRACE(c.id);
            ASSERT_EQ(SetProcAmp(c.id, 0x10), STATUS_SUCCESS);
            EXPECT_EQ(GetProcAmp(c.id), 0x10);
            const std::vector<RegisterWrite> writes = SensorWrites();
            if (sensor == WirelessSensor::OV9650) {
                EXPECT_TRUE(writes.empty());
                continue;
            }
            ASSERT_EQ(writes.size(), 1u);
            const bool sa = sensor == WirelessSensor::SA7113;
            EXPECT_EQ(writes[0].busAddress, busAddress);
            EXPECT_EQ(writes[0].address, sa ? c.sa7113Register : c.tvp5150Register);
            EXPECT_EQ(writes[0].value & 0xFF, sa ? c.sa7113Value : c.tvp5150Value);
        }
        Unload();
    }
}

// What the picture controls refuse: sharpness and white balance cannot be
// set, values outside 0..255 are refused (and change nothing), a short
// buffer and an unknown item never reach the driver. Every control's
// default lies inside its own range.
TEST_F(Properties, PictureControlsRefuseWhatTheyCannotTake)
{
    StartWith(WirelessSensor::SA7113);
    const LONG brightness = GetProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS);
    EXPECT_EQ(brightness, 20) << "the registry default";
    EXPECT_EQ(SetProcAmp(KSPROPERTY_VIDEOPROCAMP_SHARPNESS, 10), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(SetProcAmp(KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, 10), STATUS_NOT_SUPPORTED);
    for (LONG bad : {-1, 256, 640}) {
        EXPECT_EQ(SetProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, bad), STATUS_INVALID_PARAMETER) << bad;
    }
    EXPECT_EQ(GetProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS), brightness);
    EXPECT_TRUE(SensorWrites().empty());

    KSPROPERTY_VIDEOPROCAMP_S property = ProcAmpRecord(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS);
    property.Property.Flags = KSPROPERTY_TYPE_GET;
    BYTE shortBuffer[20] = {};
    EXPECT_EQ(stream_->Property(&property, sizeof property, shortBuffer, sizeof shortBuffer),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(stream_->Property(&property, sizeof(KSPROPERTY), &property, sizeof property),
              STATUS_INVALID_BUFFER_SIZE);
    KSPROPERTY_VIDEOPROCAMP_S gamma = ProcAmpRecord(KSPROPERTY_VIDEOPROCAMP_GAMMA);
    EXPECT_EQ(stream_->Get(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_GAMMA, &gamma), STATUS_NOT_FOUND);

    for (ULONG id : {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, KSPROPERTY_VIDEOPROCAMP_CONTRAST,
                     KSPROPERTY_VIDEOPROCAMP_HUE, KSPROPERTY_VIDEOPROCAMP_SATURATION,
                     KSPROPERTY_VIDEOPROCAMP_SHARPNESS, KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE}) {
        SCOPED_TRACE(id);
        KSPROPERTY support{PROPSETID_VIDCAP_VIDEOPROCAMP, id, KSPROPERTY_TYPE_BASICSUPPORT};
        alignas(8) BYTE answer[512] = {};
        ULONG returned = 0;
        ASSERT_EQ(stream_->Property(&support, sizeof support, answer, sizeof answer, &returned), STATUS_SUCCESS);
        const auto* description = reinterpret_cast<const KSPROPERTY_DESCRIPTION*>(answer);
        ASSERT_EQ(description->MembersListCount, 2u);
        const BYTE* at = answer + sizeof(KSPROPERTY_DESCRIPTION);
        const auto* rangeHeader = reinterpret_cast<const KSPROPERTY_MEMBERSHEADER*>(at);
        ASSERT_EQ(rangeHeader->MembersFlags, KSPROPERTY_MEMBER_STEPPEDRANGES);
        const auto* range = reinterpret_cast<const KSPROPERTY_STEPPING_LONG*>(at + sizeof *rangeHeader);
        at += sizeof *rangeHeader + rangeHeader->MembersSize * rangeHeader->MembersCount;
        const auto* defaultHeader = reinterpret_cast<const KSPROPERTY_MEMBERSHEADER*>(at);
        ASSERT_EQ(defaultHeader->MembersFlags, KSPROPERTY_MEMBER_VALUES);
        const LONG defaultValue = *reinterpret_cast<const LONG*>(at + sizeof *defaultHeader);
        EXPECT_GE(defaultValue, range->Bounds.SignedMinimum);
        EXPECT_LE(defaultValue, range->Bounds.SignedMaximum);
    }
}

// The still pin's trigger capabilities, the actual rate and the frame-rate
// list, whose size field counts the items alone.
TEST_F(Properties, VideoControlsAnswerTriggerCapsAndFrameRates)
{
    StartWith(WirelessSensor::OV9650);
    KSPROPERTY_VIDEOCONTROL_CAPS_S caps{};
    caps.StreamIndex = 1;
    ASSERT_EQ(stream_->Get(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_CAPS, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.VideoControlCaps, 12u);
    caps.StreamIndex = 0;
    EXPECT_EQ(stream_->Get(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_CAPS, &caps), STATUS_NOT_SUPPORTED);

    KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S actual{};
    actual.StreamIndex = 1;
    ASSERT_EQ(stream_->Get(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE, &actual),
              STATUS_SUCCESS);
    EXPECT_EQ(actual.CurrentActualFrameRate, 10000000);
    EXPECT_EQ(actual.CurrentMaxAvailableFrameRate, 10000000);

    struct Case {
        LONG width;
        std::vector<LONGLONG> rates;
    } cases[] = {{640, {333333, 666666, 1666666}}, {800, {333333, 666666, 1666666}}, {1280, {666666, 1666666}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S request{};
        request.Property = {PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_FRAME_RATES, KSPROPERTY_TYPE_GET};
        request.Dimensions = {c.width, c.width * 3 / 4};
        const ULONG needed = static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + c.rates.size() * sizeof(LONGLONG));
        ULONG returned = 0;
        EXPECT_EQ(stream_->Property(&request, sizeof request, nullptr, 0, &returned), STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(returned, needed);
        alignas(8) BYTE small[16] = {};
        EXPECT_EQ(stream_->Property(&request, sizeof request, small, sizeof small), STATUS_BUFFER_TOO_SMALL);
        alignas(8) BYTE answer[64] = {};
        ASSERT_EQ(stream_->Property(&request, sizeof request, answer, sizeof answer, &returned), STATUS_SUCCESS);
        EXPECT_EQ(returned, needed);
        KSMULTIPLE_ITEM header;
        std::memcpy(&header, answer, sizeof header);
        EXPECT_EQ(header.Count, c.rates.size());
        EXPECT_EQ(header.Size, c.rates.size() * sizeof(LONGLONG));
        std::vector<LONGLONG> rates(c.rates.size());
        std::memcpy(rates.data(), answer + sizeof header, rates.size() * sizeof(LONGLONG));
        EXPECT_EQ(rates, c.rates);
    }
}

// Item 2 selects a register of one of the spaces, writes it and reads it
// back; the bridge sees each write in its space. Kinds and addresses that
// do not exist are refused.
TEST_F(Properties, RegisterItemReachesEverySpace)
{
    StartWith(WirelessSensor::OV9650);
    struct Case {
        ULONG kind;
        ULONG address;
        ULONG value;
        RegisterWrite::Space space;
    } cases[] = {
        {0, 0xB612, 0x5A, RegisterWrite::Space::Bridge},  {2, 0x0031, 0x21, RegisterWrite::Space::PageA0},
        {3, 0x0042, 0x43, RegisterWrite::Space::Page4A},  {5, 0x0010, 0x17, RegisterWrite::Space::Page25},
        {6, 0x0011, 0x18, RegisterWrite::Space::Page26},  {7, 0x0120, 0x1234, RegisterWrite::Space::Wide},
        {1, 0x0033, 0x4321, RegisterWrite::Space::Sensor},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_EQ(Select(c.kind, c.address), STATUS_SUCCESS);
        ASSERT_EQ(WriteSelected(c.value), STATUS_SUCCESS);
        bool seen = false;
        for (const RegisterWrite& w : bridge_->TakeWrites()) {
            seen = seen || (w.space == c.space && w.address == c.address && w.value == c.value);
        }
        EXPECT_TRUE(seen) << "the write reached its space";
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        EXPECT_EQ(ReadSelected(&status) & (c.value > 0xFF ? 0xFFFFu : 0xFFu), c.value);
        EXPECT_EQ(status, STATUS_SUCCESS);
    }
    // The sensor's identification register through the bus.
    ASSERT_EQ(Select(1, 0x0A), STATUS_SUCCESS);
    EXPECT_EQ(ReadSelected() & 0xFFFF, 0x9652u);

    EXPECT_EQ(Select(8, 0x10), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Select(0, 0x10000), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(Select(1, 0x100), STATUS_SUCCESS);
    EXPECT_EQ(WriteSelected(1), STATUS_INVALID_PARAMETER) << "a sensor register address is one byte";
    EXPECT_TRUE(SensorWrites().empty());
}

// Item 7: a setting read and written by index, the sensor's defaults loaded
// (leaving the block as the last step applied it), unknown indexes left
// alone; items 3, 5 and 6.
TEST_F(Properties, SettingItemReadsWritesAndLoadsDefaults)
{
    Plug({}, WirelessSensor::OV9650);
    // The sensor's own defaults.
    for (auto [name, value] : {std::pair{"Brightness", 30}, {"Contrast", 31}, {"Hue", 32}, {"Saturation", 33}}) {
        SetDword("ChipConfig\\SupportSensor\\OV9650\\DefaultSet", name, static_cast<DWORD>(value));
    }
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(GetSetting(QN_SETTING_BRIGHTNESS), 20) << "the built-in default until the sensor is set up";

    // Setting the sensor up for a pin (its width that of the format) loads
    // its defaults: no settings of this sensor were saved.
    auto pin = stream_->Open(0, Format(0, KsFourccSubtype(MAKEFOURCC('I', '4', '2', '0')), 320, 240));
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(GetSetting(QN_SETTING_SENSOR_WIDTH), 320);
    EXPECT_EQ(GetSetting(QN_SETTING_BRIGHTNESS), 30);
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
    pin.reset();

    QN_CAMERA_SETTING set{QN_SETTING_SET, QN_SETTING_BRIGHTNESS, 77, {0, 0}};
    ASSERT_EQ(Setting(&set), STATUS_SUCCESS);
    EXPECT_EQ(GetSetting(QN_SETTING_BRIGHTNESS), 77);
    EXPECT_EQ(GetProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS), 77);
    EXPECT_EQ(GetSetting(19, -5), -5) << "an unknown index leaves the block";

    QN_CAMERA_SETTING load{QN_SETTING_LOAD_DEFAULTS, QN_SETTING_BRIGHTNESS, 0, {0, 0}};
    ASSERT_EQ(Setting(&load), STATUS_SUCCESS);
    EXPECT_EQ(load.Operation, QN_SETTING_SET);
    EXPECT_EQ(load.Index, QN_SETTING_HUE);
    EXPECT_EQ(load.Value, 32);
    EXPECT_EQ(GetSetting(QN_SETTING_BRIGHTNESS), 30);
    EXPECT_EQ(GetSetting(QN_SETTING_SATURATION), 33);

    // A block the caller never handed over, or none at all.
    QN_CAMERA_PROPERTY record = Custom();
    record.ParameterBlock = 0x7777;
    EXPECT_EQ(stream_->Set(PROPSETID_QN_CAMERA, 7, &record), STATUS_INVALID_PARAMETER);
    record.ParameterBlock = 0;
    EXPECT_EQ(stream_->Set(PROPSETID_QN_CAMERA, 7, &record), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(stream_->Get(PROPSETID_QN_CAMERA, 7, &record), STATUS_NOT_SUPPORTED);

    record = Custom();
    std::memset(reinterpret_cast<BYTE*>(&record) + 24, 0xEE, 8);
    std::memset(&record, 0x11, 4);
    ULONG returned = 0;
    ASSERT_EQ(stream_->Get(PROPSETID_QN_CAMERA, 3, &record, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, sizeof record);
    EXPECT_EQ(record.Value, 0xEEEEEEEEu) << "only the first four bytes are cleared";
    EXPECT_EQ(stream_->Set(PROPSETID_QN_CAMERA, 3, &record), STATUS_NOT_SUPPORTED);
    for (ULONG id : {5u, 6u}) {
        record = Custom();
        EXPECT_EQ(stream_->Get(PROPSETID_QN_CAMERA, id, &record), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(stream_->Set(PROPSETID_QN_CAMERA, id, &record), STATUS_NOT_SUPPORTED);
    }
    BYTE shortRecord[95] = {};
    KSPROPERTY property{PROPSETID_QN_CAMERA, 2, KSPROPERTY_TYPE_GET};
    std::memcpy(shortRecord, &property, sizeof property);
    EXPECT_EQ(stream_->Property(shortRecord, sizeof shortRecord, shortRecord, sizeof shortRecord),
              STATUS_INVALID_BUFFER_SIZE);
}

// Item 1 sends the caller's vendor request (data up to 64 bytes) and item 4
// one of its fixed raw requests; a bridge that never answers costs the
// caller a time-out, not a hang.
TEST_F(Properties, VendorCommandAndRawRequestsReachTheBridge)
{
    StartWith(WirelessSensor::OV9650);
    bridge_->SetBridgeRegister(0xB612, 0x6C);
    QN_CAMERA_VENDOR_COMMAND command{};
    command.Request = 0xA1;
    command.Value = 1;
    command.Index = 0xB612;
    command.GetData = 1;
    command.Length = 1;
    {
        kernel::CallerBuffer caller(&command, sizeof command, true);
        QN_CAMERA_PROPERTY record = Custom();
        record.ParameterBlock = caller.Id();
        ASSERT_EQ(stream_->Set(PROPSETID_QN_CAMERA, 1, &record), STATUS_SUCCESS);
        EXPECT_EQ(command.Data[0], 0x6C);
        EXPECT_EQ(command.Length, 1u);

        command.Length = 65;
        EXPECT_EQ(stream_->Set(PROPSETID_QN_CAMERA, 1, &record), STATUS_INVALID_PARAMETER);

        command.Length = 1;
        bridge_->SetControlFault([](const devices::SetupPacket& setup) -> std::optional<devices::ControlOutcome> {
            if (setup.request == 0xA1) return devices::ControlOutcome::NoAnswer;
            return std::nullopt;
        });
        EXPECT_EQ(stream_->Set(PROPSETID_QN_CAMERA, 1, &record), STATUS_IO_TIMEOUT);
        bridge_->SetControlFault(nullptr);
    }

    // Raw requests: an IN byte, an OUT with the caller's first byte as the
    // value, an OUT with the caller's data.
    bridge_->SetRawRequestAnswer(0x3C);
    BYTE data[4] = {0x55, 1, 2, 3};
    kernel::CallerBuffer caller(data, sizeof data, true);
    QN_CAMERA_PROPERTY raw = Custom();
    raw.DataPointer = caller.Id();
    raw.Direction = 0;
    raw.Request = 135;
    ASSERT_EQ(stream_->Set(PROPSETID_QN_CAMERA, 4, &raw), STATUS_SUCCESS);
    EXPECT_EQ(data[0], 0x3C);
    raw.Direction = 1;
    raw.Request = 128;
    ASSERT_EQ(stream_->Set(PROPSETID_QN_CAMERA, 4, &raw), STATUS_SUCCESS);
    raw.Direction = 0;
    raw.Request = 1;
    raw.RequestValue = 0x1234;
    raw.RequestIndex = 0x0042;
    raw.DataLength = 4;
    ASSERT_EQ(stream_->Set(PROPSETID_QN_CAMERA, 4, &raw), STATUS_SUCCESS);
    raw.DataPointer = 0x7777;
    EXPECT_EQ(stream_->Set(PROPSETID_QN_CAMERA, 4, &raw), STATUS_INVALID_PARAMETER);

    const auto log = bridge_->ControlLog();
    ASSERT_GE(log.size(), 3u);
    const auto& in = log[log.size() - 3];
    EXPECT_EQ(in.setup.request, 135);
    EXPECT_EQ(in.setup.index, 0);
    const auto& byValue = log[log.size() - 2];
    EXPECT_EQ(byValue.setup.request, 128);
    EXPECT_EQ(byValue.setup.value, 0x3C);
    const auto& withData = log.back();
    EXPECT_EQ(withData.setup.request, 1);
    EXPECT_EQ(withData.setup.value, 0x1234);
    EXPECT_EQ(withData.setup.index, 0x0042);
    EXPECT_EQ(withData.data, (devices::Bytes{0x3C, 1, 2, 3}));
}

// Settings saved under the device's key come back when the driver starts
// again on the same device.
TEST_F(Properties, SettingsSurviveARestartOfTheDriver)
{
    StartWith(WirelessSensor::OV9650);
    ASSERT_EQ(SetProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 77), STATUS_SUCCESS);
    QN_CAMERA_SETTING saturation{QN_SETTING_SET, QN_SETTING_SATURATION, 99, {0, 0}};
    ASSERT_EQ(Setting(&saturation), STATUS_SUCCESS);
    ASSERT_EQ(Select(4, 0xF002), STATUS_SUCCESS);
    ASSERT_EQ(WriteSelected(0), STATUS_SUCCESS);
    DWORD saved = 0;
    ASSERT_TRUE(GetDword("Settings", "Brightness", &saved));
    EXPECT_EQ(saved, 77u);
    ASSERT_TRUE(GetDword("Settings", "Sensor_Type", &saved));
    EXPECT_EQ(saved, 12u);

    // The loader gives a reinstalled device a fresh driver key: carry the
    // device's values over, as the system keeps them for the device.
    std::vector<std::pair<std::string, DWORD>> values;
    {
        HKEY key;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (node_->DriverKeyPath() + "\\Settings").c_str(), 0, KEY_READ,
                                &key),
                  ERROR_SUCCESS);
        for (DWORD i = 0;; ++i) {
            char name[64];
            DWORD nameSize = sizeof name, type = 0, value = 0, size = sizeof value;
            if (RegEnumValueA(key, i, name, &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
                ERROR_SUCCESS) {
                break;
            }
            if (type == REG_DWORD) values.emplace_back(name, value);
        }
        RegCloseKey(key);
    }
    ASSERT_FALSE(values.empty());
    Plug({}, WirelessSensor::OV9650);
    for (const auto& [name, value] : values) SetDword("Settings", name, value);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(GetProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS), 77);
    EXPECT_EQ(GetProcAmp(KSPROPERTY_VIDEOPROCAMP_SATURATION), 99);
}

// What the installer writes is what the driver starts from: the settings'
// defaults, then at the sensor's set-up the sensor's own DefaultSet. The
// installer finds the device's key by its instance under the image class,
// as the loader makes it.
TEST_F(Properties, InstalledTablesAreWhatTheDriverStartsFrom)
{
    Plug({}, WirelessSensor::OV9650);
    const std::string& key = node_->DriverKeyPath();
    const std::string installed = usbqn740::setup::DriverKeyPath(std::stoi(key.substr(key.size() - 4)));
    ASSERT_EQ(key, installed);
    std::string detail;
    ASSERT_TRUE(usbqn740::setup::InstallDriverTables(installed, true, &detail)) << detail;
    SetDword("ChipConfig\\SupportSensor\\OV9650\\DefaultSet", "Brightness", 40);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(GetProcAmp(KSPROPERTY_VIDEOPROCAMP_HUE), 18);
    EXPECT_EQ(GetProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS), 20);
    auto pin = stream_->Open(0, Format(0, KsFourccSubtype(MAKEFOURCC('I', '4', '2', '0')), 320, 240));
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(GetProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS), 40);
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
}

}  // namespace
