/*
 * Runs the capture side of the bridge as one stream-class adapter: it owns the chip object, the
 * seven possible pins and the property objects, and routes the port's requests to them.
 * DriverEntry registers the sizes, CreateAdapter builds the adapter in the memory it is handed,
 * InitializeDevice starts the chip and decides which pins, property sets and categories exist, and
 * InitializationComplete then registers the filters. Later calls walk the stream list made at that
 * point. The chip pointer is shared by the pins and property objects, so it must exist before them
 * and go after their last use.
 */
#include "Adapter.h"

#include <cstring>
#include <new>

#include "Asic.h"
#include "FrameConverter.h"
#include "driverworks/registry_key.h"
#include "lumacord/TimeServices.h"

namespace {

bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// The medium instance of each adapter: a small number, unique in the
// process (a 32-bit field cannot carry an address here).
volatile LONG g_mediumInstances = 0;

}  // namespace

// ---- the driver ----

NTSTATUS CBridgeDriver::DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    // The clock calibration and the clamp tables are process-wide, so they are done once here,
    // before the registration that can bring adapters into being.
    CalibrateCpuClock();
    BuildClampTables();
    Registration r;
    // CreateAdapter constructs a CBridgeAdapter directly in this extension, so the size must cover
    // the whole class.
    r.deviceExtensionSize = sizeof(CBridgeAdapter);
    r.perRequestExtensionSize = sizeof(ReadLink);
    r.perStreamExtensionSize = sizeof(PVOID);
    r.bufferAlignment = 3;
    return RegisterAdapter(driver, registryPath, r);
}

NTSTATUS CBridgeDriver::CreateAdapter(PPORT_CONFIGURATION_INFORMATION config, PVOID extension)
{
    // An adapter on a USB bus has no port or memory ranges of its own; a configuration that lists
    // some is not this device.
    if (config->NumberOfAccessRanges != 0) return STATUS_NO_SUCH_DEVICE;
    if (extension == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Placement new: the memory belongs to the caller. A constructor cannot return a status, so
    // everything that can fail is left to InitializeDevice.
    auto* adapter = new (extension) CBridgeAdapter(config);
    return adapter->InitializeDevice();
}

// ---- the adapter ----

CBridgeAdapter::CBridgeAdapter(PPORT_CONFIGURATION_INFORMATION config) : DwStreamAdapter(config)
{
    KeInitializeMutex(&openLock_, 0);
    // Sets 0 and 1 start empty because their item lists come from procAmp_ and cameraControl_ once
    // these have started; InitializeDevice fills them in. The slot numbers matter, since
    // InitializeDevice picks sets by index.
    propertySets_[0] = {&PROPSETID_VIDCAP_VIDEOPROCAMP, 0, nullptr, 0, nullptr};
    propertySets_[1] = {&PROPSETID_VIDCAP_CAMERACONTROL, 0, nullptr, 0, nullptr};
    propertySets_[2] = {&PROPSETID_VIDCAP_VIDEOCONTROL, CVideoControlProps::ItemCount(), CVideoControlProps::Items(), 0, nullptr};
    propertySets_[3] = {&PROPSETID_BRIDGE_RESERVED1, 0, nullptr, 0, nullptr};
    propertySets_[4] = {&PROPSETID_BRIDGE_DEVICE, CBridgeDeviceProps::ItemCount(), CBridgeDeviceProps::Items(), 0, nullptr};
    propertySets_[5] = {&PROPSETID_VIDCAP_VIDEODECODER, CVideoDecoderProps::ItemCount(), CVideoDecoderProps::Items(), 0, nullptr};
    propertySets_[6] = {&PROPSETID_VIDCAP_CROSSBAR, CCrossbarProps::ItemCount(), CCrossbarProps::Items(), 0, nullptr};
    propertySets_[7] = {&PROPSETID_TUNER, CTunerProps::ItemCount(), CTunerProps::Items(), 0, nullptr};
    propertySets_[8] = {&PROPSETID_BRIDGE_RESERVED2, 0, nullptr, 0, nullptr};
}

CBridgeAdapter::~CBridgeAdapter()
{
    while (openStreams_ > 0) ReleaseOpenStream();
    // Runs after the open count has been brought to zero, so the save on last close happens while
    // the chip object still exists. chip_ is null here if initialization failed.
    if (chip_ != nullptr) chip_->Destroy(TRUE);
    chip_ = nullptr;
}

VOID CBridgeAdapter::ReadWindowsVersion()
{
    // The unique number is taken first and stands whenever the key or value cannot be read; only a
    // version string with "1998" at index 5 resets it to 0. The zero-filled buffer makes a shorter
    // string simply fail the comparison.
    mediumInstance_ = static_cast<ULONG>(InterlockedIncrement(&g_mediumInstances));
    DwRegistryKey key;
    if (!NT_SUCCESS(key.Open(u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\", nullptr, kDwRegistryRead))) {
        return;
    }
    WCHAR version[32] = {};
    if (!NT_SUCCESS(key.ReadString(u"VersionNumber", version, 32))) return;
    // Characters 5 to 8 of "4.10.1998": the first Windows 98 release.
    if (version[5] == u'1' && version[6] == u'9' && version[7] == u'9' && version[8] == u'8') mediumInstance_ = 0;
}

NTSTATUS CBridgeAdapter::InitializeDevice()
{
    chip_ = CreateChipObject(LowerDevice());
    if (chip_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(chip_->Start())) {
        // Clearing the pointer keeps the destructor from destroying the chip a second time and
        // makes InitializationComplete refuse.
        chip_->Destroy(TRUE);
        chip_ = nullptr;
        return STATUS_IO_DEVICE_ERROR;
    }
    // Must come before the loop and before the tuner and crossbar start: all of them take
    // mediumInstance_, and the pin mediums have to carry the same number.
    ReadWindowsVersion();
    for (ULONG i = 0; i < 7; ++i) {
        mediums_[i].Set = GUID_NULL;
        mediums_[i].Id = mediumInstance_;
        mediums_[i].Flags = 0;
        directions_[i] = TRUE;
    }
    capture_.InitializePin(this, chip_);
    preview_.InitializePin(this, chip_);
    still_.InitializePin(this, chip_);
    analogIn_.InitializePin(this, chip_);
    vbi_.InitializePin(this, chip_);
    raw_.InitializePin(this, chip_);
    audio_.InitializePin(this, chip_, &PINNAME_BRIDGE_AUDIO, &PINNAME_BRIDGE_AUDIO);
    videoDecoder_.Start(chip_);
    bridgeDevice_.Start(chip_);
    procAmp_.Start(chip_);
    cameraControl_.Start(chip_);
    videoControl_.Start(this, chip_);
    tuner_.Start(chip_, mediumInstance_);
    crossbar_.Start(chip_, mediumInstance_);
    propertySets_[0].PropertiesCount = procAmp_.ItemCount();
    propertySets_[0].PropertyItem = procAmp_.Items();
    propertySets_[1].PropertiesCount = cameraControl_.ItemCount();
    propertySets_[1].PropertyItem = cameraControl_.Items();

    // Pin numbers are positions in this list, so they shift with the options: the analog input is
    // pin 3 with preview enabled and pin 2 without. At most seven pins are listed, which matches
    // the mediums and directions set above.
    streamCount_ = 0;
    streamList_[streamCount_++] = &capture_;
    streamList_[streamCount_++] = &still_;
    if (chip_->IsPreviewEnabled()) streamList_[streamCount_++] = &preview_;
    if (crossbar_.Configured()) {
        // Medium and direction are written at the pin's index before streamCount_ moves on. FALSE
        // marks the one input among the pins.
        mediums_[streamCount_].Set = MEDIUM_BRIDGE_ANALOGVIDEO;
        directions_[streamCount_] = FALSE;
        streamList_[streamCount_++] = &analogIn_;
    }
    if (tuner_.Configured() && chip_->IsVbiSupported()) streamList_[streamCount_++] = &vbi_;
    if (chip_->IsAudioEnabled() && audio_.RangeCount() > 0) streamList_[streamCount_++] = &audio_;
    if (chip_->IsBulkEnabled()) streamList_[streamCount_++] = &raw_;
    SetStreams(streamList_, streamCount_);

    // The sets and categories of the objects that are there.
    ULONG sets = 0;
    // Packs the sets without gaps: with no decoder but a crossbar, set 6 lands in slot 5. The
    // first five are unconditional, and with every object there the total is nine.
    for (ULONG i = 0; i < 5; ++i) advertised_[sets++] = propertySets_[i];
    if (videoDecoder_.Present()) advertised_[sets++] = propertySets_[5];
    if (crossbar_.Configured()) advertised_[sets++] = propertySets_[6];
    if (tuner_.Configured()) {
        advertised_[sets++] = propertySets_[7];
        advertised_[sets++] = propertySets_[8];
    }
    SetPropertySets(advertised_, sets);
    ULONG categories = 0;
    categories_[categories++] = KSCATEGORY_VIDEO;
    categories_[categories++] = KSCATEGORY_CAPTURE;
    categories_[categories++] = PINNAME_VIDEO_STILL;
    if (crossbar_.Configured()) categories_[categories++] = KSCATEGORY_CROSSBAR;
    if (tuner_.Configured()) categories_[categories++] = KSCATEGORY_TVTUNER;
    topology_ = {};
    topology_.CategoriesCount = categories;
    topology_.Categories = categories_;
    SetTopology(&topology_);
    // The chip is already running, so a first request for D0 does nothing and a first D3 is
    // carried out.
    powerState_ = PowerDeviceD0;
    return STATUS_SUCCESS;
}

NTSTATUS CBridgeAdapter::InitializationComplete()
{
    if (chip_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    if (tuner_.Configured()) {
        const NTSTATUS status = tuner_.Register(RegistrationDevice());
        if (!NT_SUCCESS(status)) return status;
    }
    if (crossbar_.Configured()) {
        const NTSTATUS status = crossbar_.Register(RegistrationDevice());
        if (!NT_SUCCESS(status)) return status;
    }
    // The arrays are indexed like the stream list, so only their first streamCount_ entries are
    // passed. A failed tuner or crossbar registration returns before this point.
    return RegisterFilter(&KSCATEGORY_CAPTURE, streamCount_, directions_, mediums_);
}

NTSTATUS CBridgeAdapter::GetDeviceProperty(PHW_STREAM_REQUEST_BLOCK srb)
{
    const PropertyRequest r(srb);
    const GUID& set = r.property.Set;
    if (Same(set, PROPSETID_VIDCAP_VIDEOPROCAMP)) return procAmp_.Get(r);
    if (Same(set, PROPSETID_VIDCAP_CAMERACONTROL)) return cameraControl_.Get(r);
    if (Same(set, PROPSETID_VIDCAP_VIDEOCONTROL)) return videoControl_.Get(r);
    if (Same(set, PROPSETID_BRIDGE_DEVICE)) return bridgeDevice_.Get(r);
    if (Same(set, PROPSETID_TUNER)) return tuner_.Get(r);
    if (Same(set, PROPSETID_VIDCAP_CROSSBAR)) return crossbar_.Get(r);
    if (Same(set, PROPSETID_VIDCAP_VIDEODECODER)) return videoDecoder_.Get(r);
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CBridgeAdapter::SetDeviceProperty(PHW_STREAM_REQUEST_BLOCK srb)
{
    const PropertyRequest r(srb);
    const GUID& set = r.property.Set;
    if (Same(set, PROPSETID_VIDCAP_VIDEOPROCAMP)) return procAmp_.Set(r);
    if (Same(set, PROPSETID_VIDCAP_CAMERACONTROL)) return cameraControl_.Set(r);
    if (Same(set, PROPSETID_VIDCAP_VIDEOCONTROL)) return videoControl_.Set(r);
    if (Same(set, PROPSETID_BRIDGE_DEVICE)) {
        const NTSTATUS status = bridgeDevice_.Set(r);
        // Told even when the set failed; the caller still gets the status of the set itself.
        tuner_.OnConfigurationChanged();
        return status;
    }
    if (Same(set, PROPSETID_TUNER)) return tuner_.Set(r);
    if (Same(set, PROPSETID_VIDCAP_CROSSBAR)) return crossbar_.Set(r);
    if (Same(set, PROPSETID_VIDCAP_VIDEODECODER)) {
        const NTSTATUS status = videoDecoder_.Set(r);
        tuner_.OnConfigurationChanged();
        bridgeDevice_.LoadOffsetIndexes();
        return status;
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CBridgeAdapter::ChangePowerState(DEVICE_POWER_STATE state)
{
    if (state == powerState_) return STATUS_SUCCESS;
    if (state == PowerDeviceD0) {
        // Streams resume only once the chip has started. On failure powerState_ keeps its old
        // value, so a repeated D0 request tries again instead of returning early.
        const NTSTATUS started = chip_->Start();
        tuner_.Refresh();
        bridgeDevice_.Refresh();
        if (!NT_SUCCESS(started)) return STATUS_IO_DEVICE_ERROR;
        for (ULONG i = 0; i < streamCount_; ++i) ListedStream(i)->ResumeStream();
        powerState_ = PowerDeviceD0;
        return STATUS_SUCCESS;
    }
    if (state == PowerDeviceD3) {
        // The reverse of the power-up: streams are suspended while the chip still runs, then it is
        // stopped.
        for (ULONG i = 0; i < streamCount_; ++i) ListedStream(i)->SuspendStream();
        chip_->Stop(0);
        powerState_ = PowerDeviceD3;
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS CBridgeAdapter::HandleOtherRequest(PHW_STREAM_REQUEST_BLOCK srb)
{
    if (srb->Command == SRB_SURPRISE_REMOVAL) {
        // The device is gone, so reads still queued on the listed pins are cancelled rather than
        // left waiting for data.
        for (ULONG i = 0; i < streamCount_; ++i) ListedStream(i)->CancelAllReads();
        return STATUS_SUCCESS;
    }
    if (srb->Command == SRB_UNKNOWN_DEVICE_COMMAND && srb->Irp != nullptr) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(srb->Irp);
        if (stack->MajorFunction == IRP_MJ_POWER && stack->MinorFunction == IRP_MN_QUERY_POWER) return STATUS_SUCCESS;
    }
    return STATUS_NOT_IMPLEMENTED;
}

VOID CBridgeAdapter::AddOpenStream()
{
    DwMutexHold hold(openLock_);
    // Only the step from 0 to 1 applies the stored settings; a second pin opened beside the first
    // leaves them alone. The mutex keeps simultaneous opens and closes from both seeing the same
    // count.
    if (++openStreams_ != 1) return;
    videoDecoder_.ApplyOnFirstOpen();
    cameraControl_.ApplyOnFirstOpen();
    bridgeDevice_.ApplyOnFirstOpen();
    crossbar_.ApplyOnFirstOpen();
    procAmp_.ApplyOnFirstOpen();
    tuner_.ApplyOnFirstOpen();
}

VOID CBridgeAdapter::ReleaseOpenStream()
{
    DwMutexHold hold(openLock_);
    // A release without a matching open must not drive the count negative: from -1 the next open
    // would reach 0, not 1, and skip the settings.
    if (openStreams_ <= 0) {
        openStreams_ = 0;
        return;
    }
    if (--openStreams_ != 0) return;
    tuner_.SaveOnLastClose();
    crossbar_.SaveOnLastClose();
    videoDecoder_.SaveOnLastClose();
    bridgeDevice_.SaveOnLastClose();
    procAmp_.SaveOnLastClose();
    cameraControl_.SaveOnLastClose();
}

VOID CBridgeAdapter::TunerChanged(const KS_TVTUNER_CHANGE_INFO& record)
{
    // Both objects get the record, whether or not the VBI pin made it into the stream list.
    tuner_.RecordTunerChange(record);
    vbi_.TunerChanged(record);
}
