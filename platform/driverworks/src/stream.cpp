/*
 * Connects the stream class's callbacks to the C++ driver, adapter and stream objects.
 * RegisterAdapter hands the class the device-level routines; the initialize request then has the
 * driver object build the adapter in the device extension, and later device requests go to that
 * adapter. Opening a stream stores its DwStream pointer in the stream object's extension and
 * installs the data and control routines, which find the stream again through that pointer.
 * Requests end with a status in the SRB and a completion notification, so a stream that overrides
 * a packet routine must complete the request itself.
 */
#include "driverworks/stream.h"

#include <cstring>

DwStreamDriver* DwStreamDriver::instance_ = nullptr;

namespace {

VOID ReceiveStreamDataUnguarded(PHW_STREAM_REQUEST_BLOCK srb)
{
    // Reads the pointer DwStreamAdapter::OpenStream stored. It is used without a null check, as
    // these routines are installed only on an object whose stream was found.
    DwStream* stream = DwStream::FromObject(srb->StreamObject);
    switch (srb->Command) {
    case SRB_READ_DATA:
        stream->ReceiveDataPacket(srb);
        break;
    case SRB_WRITE_DATA:
        stream->ReceiveWritePacket(srb);
        break;
    default:
        stream->CompleteRequest(srb, STATUS_NOT_IMPLEMENTED);
        break;
    }
}

VOID ReceiveStreamControlUnguarded(PHW_STREAM_REQUEST_BLOCK srb)
{
    DwStream::FromObject(srb->StreamObject)->ReceiveControlPacket(srb);
}

VOID ReceiveDeviceUnguarded(PHW_STREAM_REQUEST_BLOCK srb)
{
    // No adapter exists yet at this request, so it goes through the driver object. Every other
    // device request takes the extension to hold a built adapter.
    if (srb->Command == SRB_INITIALIZE_DEVICE) {
        PPORT_CONFIGURATION_INFORMATION config = srb->CommandData.ConfigInfo;
        NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
        if (config->HwDeviceExtension != nullptr) {
            status = DwStreamDriver::Instance()->CreateAdapter(config, config->HwDeviceExtension);
            if (NT_SUCCESS(status)) {
                // Must follow CreateAdapter: the size depends on the stream count, which the
                // adapter's InitializeDevice sets.
                config->StreamDescriptorSize = DwStreamAdapter::FromExtension(config->HwDeviceExtension)->StreamDescriptorSize();
            }
        }
        srb->Status = status;
        StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
        return;
    }
    // The extension pointer is cast straight to DwStreamAdapter, so the adapter base must lie at
    // the very start of the extension.
    DwStreamAdapter::FromExtension(srb->HwDeviceExtension)->ReceiveDevicePacket(srb);
}

VOID CancelPacketUnguarded(PHW_STREAM_REQUEST_BLOCK srb)
{
    DwStreamAdapter::FromExtension(srb->HwDeviceExtension)->CancelRequest(srb);
}

VOID RequestTimedOutUnguarded(PHW_STREAM_REQUEST_BLOCK srb)
{
    DwStreamAdapter::FromExtension(srb->HwDeviceExtension)->RequestTimeout(srb);
}

// The routines the stream class calls: no exception leaves them
// (kernel/entry.h).
VOID ReceiveStreamData(PHW_STREAM_REQUEST_BLOCK srb)
{
    kernel::GuardRequest("ReceiveDataPacket", srb, [&] { ReceiveStreamDataUnguarded(srb); });
}

VOID ReceiveStreamControl(PHW_STREAM_REQUEST_BLOCK srb)
{
    kernel::GuardRequest("ReceiveControlPacket", srb, [&] { ReceiveStreamControlUnguarded(srb); });
}

VOID ReceiveDevice(PHW_STREAM_REQUEST_BLOCK srb)
{
    kernel::GuardRequest("HwReceivePacket", srb, [&] { ReceiveDeviceUnguarded(srb); });
}

VOID CancelPacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    kernel::GuardRoutine("HwCancelPacket", [&] { CancelPacketUnguarded(srb); });
}

VOID RequestTimedOut(PHW_STREAM_REQUEST_BLOCK srb)
{
    kernel::GuardRoutine("HwRequestTimeoutHandler", [&] { RequestTimedOutUnguarded(srb); });
}

}  // namespace

// Runs when DriverEntry first reaches its static object, so Instance() is set before the class can
// ask for a device to be initialized.
DwStreamDriver::DwStreamDriver() { instance_ = this; }

NTSTATUS DwStreamDriver::RegisterAdapter(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath,
                                         const Registration& registration)
{
    HW_INITIALIZATION_DATA init{};
    init.HwInitializationDataSize = sizeof init;
    init.HwReceivePacket = ReceiveDevice;
    init.HwCancelPacket = CancelPacket;
    init.HwRequestTimeoutHandler = RequestTimedOut;
    init.DeviceExtensionSize = registration.deviceExtensionSize;
    init.PerRequestExtensionSize = registration.perRequestExtensionSize;
    init.PerStreamExtensionSize = registration.perStreamExtensionSize;
    init.FilterInstanceExtensionSize = 0;
    init.BusMasterDMA = FALSE;
    init.Dma24BitAddresses = FALSE;
    init.BufferAlignment = registration.bufferAlignment;
    // With this set the class does not serialise its calls into the driver, so adapters and
    // streams must guard the state their requests and cancels share.
    init.TurnOffSynchronization = TRUE;
    init.DmaBufferSize = 0;
    return StreamClassRegisterAdapter(driver, registryPath, &init);
}

// ---- DwStreamAdapter ----

DwStreamAdapter::DwStreamAdapter(PPORT_CONFIGURATION_INFORMATION config) : config_(config) {}

PDEVICE_OBJECT DwStreamAdapter::RegistrationDevice() const
{
    return config_->RealPhysicalDeviceObject != nullptr ? config_->RealPhysicalDeviceObject
                                                        : config_->PhysicalDeviceObject;
}

DwStream* DwStreamAdapter::GetStream(ULONG number) { return number < streamCount_ ? streams_[number] : nullptr; }

VOID DwStreamAdapter::SetStreams(DwStream* const* streams, ULONG count)
{
    // Keeps at most as many pointers as streams_ holds: with a count of 10 the first 8 are kept,
    // and GetStream returns null for numbers 8 and 9.
    streamCount_ = count < 8 ? count : 8;
    for (ULONG i = 0; i < streamCount_; ++i) streams_[i] = streams[i];
}

VOID DwStreamAdapter::SetPropertySets(const KSPROPERTY_SET* sets, ULONG count)
{
    // Only the pointer is kept, so the table must outlive its use by the adapter and the class.
    propertySets_ = sets;
    propertySetCount_ = count;
}

NTSTATUS DwStreamAdapter::RegisterFilter(const GUID* category, ULONG pinCount, BOOL* directions, KSPIN_MEDIUM* mediums)
{
    return StreamClassRegisterFilterWithNoKSPins(RegistrationDevice(), category, pinCount, directions, mediums, nullptr);
}

ULONG DwStreamAdapter::StreamDescriptorSize() const
{
    // One header plus one information block per stream: 3 streams need the header and 3 blocks.
    // With no streams, room for one block is still counted.
    return static_cast<ULONG>(sizeof(HW_STREAM_HEADER) + sizeof(HW_STREAM_INFORMATION) * (streamCount_ > 0 ? streamCount_ : 1));
}

NTSTATUS DwStreamAdapter::FillStreamInfo(PHW_STREAM_DESCRIPTOR descriptor)
{
    HW_STREAM_HEADER& header = descriptor->StreamHeader;
    header.NumberOfStreams = streamCount_;
    header.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
    header.NumDevPropArrayEntries = propertySetCount_;
    header.DevicePropertiesArray = const_cast<PKSPROPERTY_SET>(propertySets_);
    header.Topology = const_cast<PKSTOPOLOGY>(topology_);
    // Each block is copied by value, so a later change to a stream's StreamInfo() shows only in
    // the next stream information request. The buffer must have the size StreamDescriptorSize gave
    // at initialization, so the stream count must not grow after that.
    for (ULONG i = 0; i < streamCount_; ++i) descriptor->StreamInfo[i] = streams_[i]->StreamInfo();
    return STATUS_SUCCESS;
}

NTSTATUS DwStreamAdapter::OpenStream(PHW_STREAM_REQUEST_BLOCK srb)
{
    PHW_STREAM_OBJECT object = srb->StreamObject;
    DwStream* stream = GetStream(object->StreamNumber);
    if (stream == nullptr) return STATUS_INVALID_PARAMETER;
    *static_cast<DwStream**>(object->HwStreamExtension) = stream;
    object->ReceiveDataPacket = ReceiveStreamData;
    object->ReceiveControlPacket = ReceiveStreamControl;
    object->Dma = FALSE;
    object->Pio = TRUE;
    object->StreamHeaderMediaSpecific = stream->MediaSpecificSize();
    object->StreamHeaderWorkspace = 0;
    object->Allocator = FALSE;
    object->HwClockObject = {};
    object->HwEventRoutine = nullptr;
    // Set before the stream's own OpenStream runs, so that an override can already use
    // StreamObject() and the ready notifications.
    stream->object_ = object;
    stream->masterClock_ = nullptr;
    const NTSTATUS status = stream->OpenStream(srb->CommandData.OpenFormat);
    // A refused open leaves the stream without an object, which turns its ready notifications into
    // no-ops.
    if (!NT_SUCCESS(status)) stream->object_ = nullptr;
    return status;
}

NTSTATUS DwStreamAdapter::GetDataIntersection(PHW_STREAM_REQUEST_BLOCK srb)
{
    PSTREAM_DATA_INTERSECT_INFO info = srb->CommandData.IntersectInfo;
    DwStream* stream = GetStream(info->StreamNumber);
    if (stream == nullptr) return STATUS_NOT_SUPPORTED;
    ULONG returned = 0;
    const NTSTATUS status = stream->DataIntersection(info, &returned);
    // The length is recorded whatever the status, so a stream can report a needed size along with
    // a failure. It stays 0 when the stream sets none.
    srb->ActualBytesTransferred = returned;
    return status;
}

VOID DwStreamAdapter::CancelRequest(PHW_STREAM_REQUEST_BLOCK srb)
{
    // A request with no stream object, such as a device request, gives null here and is left
    // alone.
    if (DwStream* stream = DwStream::FromObject(srb->StreamObject)) stream->CancelRequest(srb);
}

VOID DwStreamAdapter::RequestTimeout(PHW_STREAM_REQUEST_BLOCK srb)
{
    if (DwStream* stream = DwStream::FromObject(srb->StreamObject)) stream->RequestTimeout(srb);
}

VOID DwStreamAdapter::ReceiveDevicePacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    NTSTATUS status = STATUS_NOT_IMPLEMENTED;
    switch (srb->Command) {
    case SRB_GET_STREAM_INFO:
        status = FillStreamInfo(srb->CommandData.StreamBuffer);
        break;
    case SRB_OPEN_STREAM:
        status = OpenStream(srb);
        break;
    case SRB_CLOSE_STREAM:
        // Without a stream object the close completes with STATUS_NOT_IMPLEMENTED.
        if (DwStream* stream = DwStream::FromObject(srb->StreamObject)) {
            status = stream->CloseStream();
            // Cleared only after CloseStream, which may still need the object, and whatever status
            // it returned.
            stream->object_ = nullptr;
        }
        break;
    case SRB_GET_DEVICE_PROPERTY:
        status = GetDeviceProperty(srb);
        break;
    case SRB_SET_DEVICE_PROPERTY:
        status = SetDeviceProperty(srb);
        break;
    case SRB_CHANGE_POWER_STATE:
        status = ChangePowerState(srb->CommandData.DeviceState);
        break;
    case SRB_GET_DATA_INTERSECTION:
        status = GetDataIntersection(srb);
        break;
    case SRB_INITIALIZATION_COMPLETE:
        status = InitializationComplete();
        break;
    case SRB_UNINITIALIZE_DEVICE:
        // The adapter was built in the class's extension memory, so it is destroyed in place and
        // the memory is not freed here. From here on only the SRB may be used, not members or
        // virtual calls, hence the separate completion and return.
        this->~DwStreamAdapter();
        srb->Status = STATUS_SUCCESS;
        StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
        return;
    case SRB_SURPRISE_REMOVAL:
    case SRB_UNKNOWN_DEVICE_COMMAND:
    case SRB_PAGING_OUT_DRIVER:
        status = HandleOtherRequest(srb);
        break;
    default:
        break;
    }
    srb->Status = status;
    StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

// ---- DwStream ----

VOID DwStream::CompleteRequest(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status)
{
    srb->Status = status;
    StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

VOID DwStream::ReadyForNextDataRequest()
{
    // Does nothing while the stream is closed, since the class needs a stream object to notify.
    if (object_ != nullptr) StreamClassStreamNotification(ReadyForNextStreamDataRequest, object_);
}

VOID DwStream::ReadyForNextControlRequest()
{
    if (object_ != nullptr) StreamClassStreamNotification(ReadyForNextStreamControlRequest, object_);
}

NTSTATUS DwStream::HandleControlPacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    switch (srb->Command) {
    case SRB_GET_STREAM_STATE: {
        // GetState may fail without setting a state, as the default does; the request then carries
        // KSSTATE_STOP with the failing status.
        KSSTATE state = KSSTATE_STOP;
        const NTSTATUS status = GetState(&state);
        srb->CommandData.StreamState = state;
        srb->ActualBytesTransferred = sizeof(KSSTATE);
        return status;
    }
    case SRB_SET_STREAM_STATE:
        return SetState(srb->CommandData.StreamState);
    case SRB_GET_STREAM_PROPERTY:
        return GetStreamProperty(srb);
    case SRB_SET_STREAM_PROPERTY:
        return SetStreamProperty(srb);
    case SRB_PROPOSE_DATA_FORMAT:
        return ProposeDataFormat(srb->CommandData.OpenFormat);
    case SRB_INDICATE_MASTER_CLOCK:
        // The handle is only stored, for MasterClock() to return; opening the stream again resets
        // it to null.
        masterClock_ = srb->CommandData.MasterClockHandle;
        return STATUS_SUCCESS;
    case SRB_OPEN_MASTER_CLOCK:
    case SRB_CLOSE_MASTER_CLOCK:
        return STATUS_SUCCESS;
    default:
        return STATUS_NOT_IMPLEMENTED;
    }
}

// The request is completed before this returns, so an override that finishes later should call
// HandleControlPacket or CompleteRequest itself and complete each request once.
VOID DwStream::ReceiveControlPacket(PHW_STREAM_REQUEST_BLOCK srb) { CompleteRequest(srb, HandleControlPacket(srb)); }
