// LumacordCap's adapter made in the test, on the simulated bridge's port,
// for the requests a stream class never passes on as they come: a port
// configuration with I/O ranges, the pass-through of other requests, and
// property sets the adapter does not know.
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "Adapter.h"
#include "chip_fixture.h"

namespace {

using lumacord::chiptest::ChipTest;

DEFINE_GUID(kUnknownSet, 0x0F1E2D3C, 0x4B5A, 0x6978, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0);

class AdapterTest : public ChipTest {
protected:
    AdapterTest() { UseModel(0x2204); }
    void TearDown() override
    {
        DestroyAdapter();
        ChipTest::TearDown();
    }
    // The adapter the driver object makes in a device extension for this
    // port, with `accessRanges` I/O ranges listed; its status.
    NTSTATUS CreateAdapter(ULONG accessRanges)
    {
        DestroyAdapter();
        config_ = {};
        config_.SizeOfThisPacket = sizeof config_;
        config_.PhysicalDeviceObject = port_->Pdo();
        config_.NumberOfAccessRanges = accessRanges;
        extension_ = std::make_unique<std::max_align_t[]>(sizeof(CBridgeAdapter) / sizeof(std::max_align_t) + 1);
        config_.HwDeviceExtension = extension_.get();
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        kernel::Call([&] { status = driver_.CreateAdapter(&config_, extension_.get()); });
        constructed_ = status != STATUS_NO_SUCH_DEVICE;  // refused before anything was built
        return status;
    }
    CBridgeAdapter& Adapter() { return *std::launder(reinterpret_cast<CBridgeAdapter*>(extension_.get())); }
    void DestroyAdapter()
    {
        if (constructed_) kernel::Call([&] { Adapter().~CBridgeAdapter(); });
        constructed_ = false;
        extension_.reset();
    }

    CBridgeDriver driver_;
    PORT_CONFIGURATION_INFORMATION config_{};
    std::unique_ptr<std::max_align_t[]> extension_;
    bool constructed_ = false;
};

// A port configuration that lists I/O ranges is not this bridge: refused
// before anything is made; without them the adapter starts.
TEST_F(AdapterTest, AConfigurationWithIoRangesIsRefused)
{
    Plug();
    EXPECT_EQ(CreateAdapter(1), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(lumacord::testing::SettingValue("KDEncoder"), -1);  // no chip was started
    EXPECT_EQ(CreateAdapter(0), STATUS_SUCCESS);
    EXPECT_GT(lumacord::testing::SettingValue("KDEncoder"), 0);
}

// Of the requests the class passes on, only a power query is taken (and
// succeeds); any other request, power or not, is not implemented.
TEST_F(AdapterTest, OnlyThePowerQueryPassesThrough)
{
    Plug();
    ASSERT_EQ(CreateAdapter(0), STATUS_SUCCESS);
    struct Case {
        SRB_COMMAND command;
        UCHAR major, minor;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {SRB_UNKNOWN_DEVICE_COMMAND, IRP_MJ_POWER, IRP_MN_QUERY_POWER, STATUS_SUCCESS},
        {SRB_UNKNOWN_DEVICE_COMMAND, IRP_MJ_POWER, IRP_MN_SET_POWER, STATUS_NOT_IMPLEMENTED},
        {SRB_UNKNOWN_DEVICE_COMMAND, IRP_MJ_PNP, IRP_MN_QUERY_POWER, STATUS_NOT_IMPLEMENTED},  // same minor, not power
        {SRB_UNKNOWN_DEVICE_COMMAND, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE, STATUS_NOT_IMPLEMENTED},
        {SRB_PAGING_OUT_DRIVER, IRP_MJ_POWER, IRP_MN_QUERY_POWER, STATUS_NOT_IMPLEMENTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.command) + " " + std::to_string(c.major) + "/" + std::to_string(c.minor));
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        kernel::Call([&] {
            PIRP irp = IoAllocateIrp(2, FALSE);
            IoSetNextIrpStackLocation(irp);
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            stack->MajorFunction = c.major;
            stack->MinorFunction = c.minor;
            HW_STREAM_REQUEST_BLOCK srb{};
            srb.Command = c.command;
            srb.Irp = irp;
            srb.HwDeviceExtension = extension_.get();
            status = Adapter().HandleOtherRequest(&srb);
            IoFreeIrp(irp);
        });
        EXPECT_EQ(status, c.expected);
    }
}

// A property set the adapter has no object for is an invalid parameter,
// for a get and for a set; a set it knows is answered.
TEST_F(AdapterTest, AnUnknownPropertySetIsRefused)
{
    Plug();
    ASSERT_EQ(CreateAdapter(0), STATUS_SUCCESS);
    auto request = [&](const GUID& set, ULONG id, bool get, KSPROPERTY_VIDEODECODER_CAPS_S* record) {
        record->Property.Set = set;
        record->Property.Id = id;
        record->Property.Flags = get ? KSPROPERTY_TYPE_GET : KSPROPERTY_TYPE_SET;
        STREAM_PROPERTY_DESCRIPTOR descriptor{&record->Property, 0, record, sizeof *record, sizeof *record};
        HW_STREAM_REQUEST_BLOCK srb{};
        srb.Command = get ? SRB_GET_DEVICE_PROPERTY : SRB_SET_DEVICE_PROPERTY;
        srb.HwDeviceExtension = extension_.get();
        srb.CommandData.PropertyInfo = &descriptor;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        kernel::Call([&] { status = get ? Adapter().GetDeviceProperty(&srb) : Adapter().SetDeviceProperty(&srb); });
        return status;
    };
    KSPROPERTY_VIDEODECODER_CAPS_S record{};
    EXPECT_EQ(request(kUnknownSet, 0, true, &record), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(request(kUnknownSet, 0, false, &record), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(request(PROPSETID_BRIDGE_RESERVED1, 0, true, &record), STATUS_INVALID_PARAMETER);
    record = {};
    EXPECT_EQ(request(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_CAPS, true, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.StandardsSupported, 1u);  // the installer's NTSC M input
}

// The bridge's own property set on a chip whose input configuration is 1
// before anything asked for it: the first request, whatever its item,
// applies configuration 1's remembered offsets (from an earlier run) to the
// chip; later requests leave the chip's offsets alone.
TEST_F(ChipTest, TheFirstBridgeDeviceRequestAppliesTheCurrentConfigurationsOffsets)
{
    UseModel(0x2204);
    SetParameter("InitValues1", {1, 0x02, 0xC1});
    SetParameter("HorzOffset1", {3, 0, 0x40, 0, 0x50, 0, 0x60, 0});
    SetParameter("VertOffset1", {2, 0, 0x0C, 0, 0x10, 0});
    SetParameter("InputWindowSize1", {0x80, 0x02, 0xE0, 0x01});
    SetParameter("MaxFrameRate1", {30});
    lumacord::testing::PutSettingValue("HorzOffsetIndex1", 2);
    lumacord::testing::PutSettingValue("VertOffsetIndex1", 1);
    ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
    OnChip([](CAsic& chip) {
        chip.OpenAnalogIn(nullptr);  // the front end awake
        ASSERT_EQ(chip.SelectVideoInput(1), 0);
    });
    ASSERT_EQ(AsicTestAccess::BaseHorzOffset(*chip_), 0x40u);  // the table's default
    CBridgeDeviceProps props;
    OnChip([&](CAsic& chip) { props.Start(&chip); });
    auto get = [&](ULONG id) {
        KSPROPERTY_BRIDGE_S record{};
        record.Property.Set = PROPSETID_BRIDGE_DEVICE;
        record.Property.Id = id;
        record.Property.Flags = KSPROPERTY_TYPE_GET;
        STREAM_PROPERTY_DESCRIPTOR descriptor{&record.Property, 4, &record, sizeof record, sizeof record};
        HW_STREAM_REQUEST_BLOCK srb{};
        srb.Command = SRB_GET_DEVICE_PROPERTY;
        srb.CommandData.PropertyInfo = &descriptor;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        kernel::Call([&] { status = props.Get(PropertyRequest(&srb)); });
        EXPECT_EQ(status, STATUS_SUCCESS);
        return record.Value[0];
    };
    EXPECT_EQ(get(KSPROPERTY_BRIDGE_ALTERNATE), chip_->GetAlternateSetting());
    EXPECT_EQ(AsicTestAccess::BaseHorzOffset(*chip_), 0x60u);
    EXPECT_EQ(AsicTestAccess::BaseVertOffset(*chip_), 0x10u);
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.SetHorzOffsetIndex(0); }), 0);
    EXPECT_EQ(get(KSPROPERTY_BRIDGE_HORZOFFSET), 2u);  // what it remembers for configuration 1
    EXPECT_EQ(AsicTestAccess::BaseHorzOffset(*chip_), 0x40u);
    OnChip([](CAsic& chip) { chip.CloseAnalogIn(); });
}

}  // namespace
