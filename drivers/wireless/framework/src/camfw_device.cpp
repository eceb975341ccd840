// The camera framework's device side: registration with the stream class,
// the adapter requests, USB start-up and the pipe roles, power, removal, the
// services handed out through the query-interface request, and the still
// event.
#include <cstring>

#include "camfw.h"

namespace {

// Adapters registered and not yet removed.
LONG gAdapterCount = 0;

// These tables are handed out by pointer in CamFwGetStreamInfo and not copied there, so they live
// at namespace scope and must outlast the request that fetched them.
const GUID kTopologyCategories[] = {KSCATEGORY_VIDEO, KSCATEGORY_STILL, KSCATEGORY_CAPTURE};
// The leading 3 must equal the number of entries in kTopologyCategories. The zero counts with null
// pointers declare no topology nodes and no connections.
const KSTOPOLOGY kTopology = {3, kTopologyCategories, 0, nullptr, 0, nullptr, nullptr, 0};

// The handler fields are null because enabling and disabling go to CamFwDeviceEventHandler, which
// CamFwGetStreamInfo installs as the device event routine.
const KSEVENT_ITEM kStillEventItems[] = {
    {KSEVENT_VIDCAPTOSTI_EXT_TRIGGER, sizeof(KSEVENTDATA), 0, nullptr, nullptr, nullptr}};
const KSEVENT_SET kDeviceEventSets[] = {{&KSEVENTSETID_VIDCAPTOSTI, 1, kStillEventItems}};

// Builds a property entry that supports get requests alone: value initialisation leaves the set
// side and the remaining fields zero. The two minimum sizes are the smallest property and data
// buffers a request may bring.
KSPROPERTY_ITEM GetItem(ULONG id, ULONG minProperty, ULONG minData)
{
    KSPROPERTY_ITEM item{};
    item.PropertyId = id;
    item.GetSupported = TRUE;
    item.MinProperty = minProperty;
    item.MinData = minData;
    return item;
}

const KSPROPERTY_ITEM kFramingItems[] = {
    GetItem(KSPROPERTY_CONNECTION_ALLOCATORFRAMING, sizeof(KSPROPERTY), sizeof(KSALLOCATOR_FRAMING))};
const KSPROPERTY_ITEM kDroppedFramesItems[] = {GetItem(KSPROPERTY_DROPPEDFRAMES_CURRENT,
                                                       sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S),
                                                       sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S))};
// CamFwGetStreamInfo reports the entry count of this array as a literal 2, so adding or removing a
// set means changing that number too.
KSPROPERTY_SET gStreamPropertySets[] = {
    {&KSPROPSETID_Connection, 1, kFramingItems, 0, nullptr},
    {&PROPSETID_VIDCAP_DROPPEDFRAMES, 1, kDroppedFramesItems, 0, nullptr},
};

// The stream information keeps pointers to these two names, used as both category and name, so
// they need static storage.
GUID gCaptureName = PINNAME_VIDEO_CAPTURE;
GUID gStillName = PINNAME_VIDEO_STILL;

// Finishes a device request. The status has to be stored before the notification, because after it
// the request belongs to the class driver again and must not be touched.
VOID CompleteDeviceSrb(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status)
{
    srb->Status = status;
    StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

// Fills the stream header and one information entry per stream. The buffer was sized from
// StreamDescriptorSize, which CamFwInitializeDevice computed from the same NumberOfStreams, so
// that count must not grow between the two requests.
NTSTATUS CamFwGetStreamInfo(CAMFW_DEVICE_EXTENSION* device, PHW_STREAM_REQUEST_BLOCK srb)
{
    PHW_STREAM_DESCRIPTOR descriptor = srb->CommandData.StreamBuffer;
    HW_STREAM_HEADER& header = descriptor->StreamHeader;
    header.NumberOfStreams = device->NumberOfStreams;
    header.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
    header.Topology = const_cast<KSTOPOLOGY*>(&kTopology);
    // The still event is advertised only if the camera driver asked for it through the flags given
    // to USBCAMD_InitializeNewInterface. Otherwise the three event fields are left as they came.
    if ((device->ControlFlags & USBCAMD_CamControlFlag_EnableDeviceEvents) != 0) {
        header.NumDevEventArrayEntries = 1;
        header.DeviceEventsArray = const_cast<KSEVENT_SET*>(kDeviceEventSets);
        header.DeviceEventRoutine = CamFwDeviceEventHandler;
    }
    // The second bound keeps the loop within the framework's own stream limit, whatever the count
    // says.
    for (ULONG i = 0; i < device->NumberOfStreams && i < CAMFW_MAX_STREAMS; ++i) {
        HW_STREAM_INFORMATION& info = descriptor->StreamInfo[i];
        info.NumberOfPossibleInstances = 1;
        info.DataFlow = KSPIN_DATAFLOW_OUT;
        info.DataAccessible = TRUE;
        info.Category = i == CAMFW_VIDEO_STREAM ? &gCaptureName : &gStillName;
        info.Name = info.Category;
        info.NumStreamPropArrayEntries = 2;
        info.StreamPropertiesArray = gStreamPropertySets;
    }
    return STATUS_SUCCESS;
}

// ---- USB start-up ----

PVOID GetDescriptor(CAMFW_DEVICE_EXTENSION* device, UCHAR type, ULONG length, ULONG* returned, NTSTATUS* status)
{
    auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length, CAMFW_POOL_TAG));
    auto* urb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), CAMFW_POOL_TAG));
    // Both allocations are attempted before either is checked, so one may have succeeded while the
    // other failed. Each is released on its own.
    if (buffer == nullptr || urb == nullptr) {
        if (buffer != nullptr) ExFreePoolWithTag(buffer, CAMFW_POOL_TAG);
        if (urb != nullptr) ExFreePoolWithTag(urb, CAMFW_POOL_TAG);
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    RtlZeroMemory(buffer, length);
    // Zeroing also sets the descriptor index and the language id to 0, as the fields filled in
    // below do not cover them.
    RtlZeroMemory(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    auto& request = urb->UrbControlDescriptorRequest;
    request.Hdr.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.TransferBuffer = buffer;
    request.TransferBufferLength = length;
    request.DescriptorType = type;
    *status = CamFwCallUsbd(device, urb);
    *returned = request.TransferBufferLength < length ? request.TransferBufferLength : length;
    // The request block is released on both paths, which is why the transferred length has to be
    // taken from it first. That length is clamped to the buffer size, so callers may use it as a
    // bound on the buffer.
    ExFreePoolWithTag(urb, CAMFW_POOL_TAG);
    if (!NT_SUCCESS(*status)) {
        ExFreePoolWithTag(buffer, CAMFW_POOL_TAG);
        return nullptr;
    }
    return buffer;
}

// The configuration descriptor, read again at its total length while that
// is longer than the buffer (a bounded number of times: the device's
// answers are not trusted to settle).
PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor(CAMFW_DEVICE_EXTENSION* device, NTSTATUS* status)
{
    // 64 is just a first guess. With a total length of 200, the first pass gets at most 64 bytes,
    // sees 200 > 64, frees the buffer and asks again for 200; the second pass finds 200 <= 200 and
    // returns.
    ULONG length = 64;
    for (int attempt = 0; attempt < 4; ++attempt) {
        ULONG returned = 0;
        auto* config = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
            GetDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, length, &returned, status));
        if (config == nullptr) return nullptr;
        // Until a whole descriptor header has arrived, wTotalLength cannot be relied on, and a
        // total shorter than the header itself makes no sense. Both cases end the attempt with a
        // data error instead of a retry.
        if (returned < sizeof(USB_CONFIGURATION_DESCRIPTOR) || config->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
            ExFreePoolWithTag(config, CAMFW_POOL_TAG);
            *status = STATUS_DEVICE_DATA_ERROR;
            return nullptr;
        }
        if (config->wTotalLength <= length) {
            // Whatever the device claimed, only what it sent counts.
            if (config->wTotalLength > returned) config->wTotalLength = static_cast<USHORT>(returned);
            return config;
        }
        length = config->wTotalLength;
        ExFreePoolWithTag(config, CAMFW_POOL_TAG);
    }
    *status = STATUS_DEVICE_DATA_ERROR;
    return nullptr;
}

// Turns the flags the camera layer set for each pipe into the sync, iso and bulk pipe indexes,
// their stream numbers and the stream count. If several pipes fit the same role, the last one
// wins.
NTSTATUS ParsePipeRoles(CAMFW_DEVICE_EXTENSION* device)
{
    ULONG streams = 0;
    for (ULONG i = 0; i < device->PipeCount; ++i) {
        const CAMFW_PIPE_RECORD& pipe = device->Pipes[i];
        const UCHAR flags = pipe.Config.PipeConfigFlags;
        const CHAR association = pipe.Config.StreamAssociation;
        if ((flags & USBCAMD_DONT_CARE_PIPE) != 0) continue;
        // Input pipes alone can carry a stream. A data pipe associated with both streams is passed
        // over here and counts only if it also has the multiplex flag handled below.
        if ((flags & USBCAMD_DATA_PIPE) != 0 && pipe.DirectionIn && association != USBCAMD_VIDEO_STILL_STREAM) {
            // Bit 0 of the association selects stream 0 and its absence stream 1: association 1
            // gives stream 0, association 2 gives stream 1.
            const UCHAR stream = (association & 1) != 0 ? 0 : 1;
            if (pipe.PipeType == CAMFW_PIPE_ISOCHRONOUS) {
                device->IsoPipe = static_cast<LONG>(i);
                device->IsoStreamNumber = stream;
            } else if (pipe.PipeType == CAMFW_PIPE_BULK) {
                device->BulkPipe = static_cast<LONG>(i);
                device->BulkStreamNumber = stream;
            }
            streams += 1;
        }
        // One multiplexed pipe carries video and still together. It is recorded under stream 0 but
        // adds 2 to the count, so a single such pipe yields two streams.
        if ((flags & USBCAMD_MULTIPLEX_PIPE) != 0 && pipe.DirectionIn && association != 0) {
            if (pipe.PipeType == CAMFW_PIPE_ISOCHRONOUS) {
                device->IsoPipe = static_cast<LONG>(i);
                device->IsoStreamNumber = 0;
            } else if (pipe.PipeType == CAMFW_PIPE_BULK) {
                device->BulkPipe = static_cast<LONG>(i);
                device->BulkStreamNumber = 0;
            }
            device->StillMultiplexed = TRUE;
            streams += 2;
        }
        if ((flags & USBCAMD_SYNC_PIPE) != 0 && pipe.DirectionIn && pipe.PipeType == CAMFW_PIPE_ISOCHRONOUS) {
            device->SyncPipe = static_cast<LONG>(i);
        }
    }
    // If no pipe was counted, the default of 1 set by CamFwInitializeDevice stays in force.
    if (streams != 0) device->NumberOfStreams = streams;
    // At least one iso or bulk pipe must have been found; a sync pipe alone is not enough. The
    // caller treats the failure like any other start-up error and releases everything.
    if ((device->IsoPipe < 0 && device->BulkPipe < 0) || streams > CAMFW_MAX_STREAMS) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

// Releases what CamFwStartUsb keeps for the life of the device. Each pointer is tested and then
// cleared, so a second call, or a call after a partial start, does nothing harmful.
VOID FreeUsbState(CAMFW_DEVICE_EXTENSION* device)
{
    if (device->DeviceDescriptor != nullptr) ExFreePoolWithTag(device->DeviceDescriptor, CAMFW_POOL_TAG);
    if (device->Pipes != nullptr) ExFreePoolWithTag(device->Pipes, CAMFW_POOL_TAG);
    if (device->Interface != nullptr) ExFreePoolWithTag(device->Interface, CAMFW_POOL_TAG);
    device->DeviceDescriptor = nullptr;
    device->Pipes = nullptr;
    device->PipeCount = 0;
    device->Interface = nullptr;
}

// Brings the device from bare to configured. Each stage runs only while status is still a success,
// so a failure anywhere falls through to the one clean-up block at the end. Pointers that block
// frees start out null for the same reason.
NTSTATUS CamFwStartUsb(CAMFW_DEVICE_EXTENSION* device)
{
    // An initial count and limit of 1 make both semaphores act as locks that start out free. They
    // are set up before the first descriptor request goes to the device.
    KeInitializeSemaphore(&device->ChannelSemaphore, 1, 1);
    KeInitializeSemaphore(&device->UsbCallSemaphore, 1, 1);
    // An index of -1 means that no pipe has the role. ParsePipeRoles relies on it when it tests
    // for a negative index, and a restart must begin from it so that old roles do not survive.
    device->SyncPipe = -1;
    device->IsoPipe = -1;
    device->BulkPipe = -1;
    device->IsoStreamNumber = device->BulkStreamNumber = 0xFF;
    device->StillMultiplexed = FALSE;
    PVOID context = CamFwCameraContext(device);

    NTSTATUS status;
    ULONG returned = 0;
    // Stored in the extension at once, so the failure path releases it through FreeUsbState rather
    // than through the local frees.
    device->DeviceDescriptor = static_cast<PUSB_DEVICE_DESCRIPTOR>(
        GetDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, sizeof(USB_DEVICE_DESCRIPTOR), &returned, &status));
    PUSB_CONFIGURATION_DESCRIPTOR config = nullptr;
    PUSBD_INTERFACE_LIST_ENTRY list = nullptr;
    PURB urb = nullptr;
    PUSBCAMD_Pipe_Config_Descriptor pipeConfig = nullptr;
    ULONG interfaces = 0;
    // A request can succeed and still bring fewer bytes than a device descriptor holds. That is
    // turned into an error here, before anything uses the fields.
    if (device->DeviceDescriptor != nullptr && returned < sizeof(USB_DEVICE_DESCRIPTOR)) status = STATUS_DEVICE_DATA_ERROR;
    if (NT_SUCCESS(status)) config = GetConfigurationDescriptor(device, &status);

    if (NT_SUCCESS(status)) {
        interfaces = config->bNumInterfaces;
        // The extra entry is the terminator that USBD_CreateConfigurationRequestEx looks for: two
        // interfaces need a list of three.
        const ULONG entries = interfaces + 1;
        list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(
            ExAllocatePoolWithTag(NonPagedPool, entries * sizeof(USBD_INTERFACE_LIST_ENTRY), CAMFW_POOL_TAG));
        if (list == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        ULONG found = 0;
        for (ULONG i = 0; i < interfaces; ++i) {
            // Searches from the start of the configuration for interface number i, with -1
            // accepting any alternate setting, class, subclass and protocol. The loop stops at the
            // first number not present, so numbers 0, 1 and 3 give two entries.
            PUSB_INTERFACE_DESCRIPTOR descriptor =
                USBD_ParseConfigurationDescriptorEx(config, config, static_cast<LONG>(i), -1, -1, -1, -1);
            if (descriptor == nullptr) break;
            list[found].InterfaceDescriptor = descriptor;
            list[found].Interface = nullptr;
            ++found;
        }
        list[found].InterfaceDescriptor = nullptr;
        list[found].Interface = nullptr;
        if (found == 0) status = STATUS_DEVICE_DATA_ERROR;
    }
    if (NT_SUCCESS(status)) {
        // The call allocates the request and points each list entry's Interface into it. Those
        // pointers are therefore valid only until the request is freed at the end.
        urb = USBD_CreateConfigurationRequestEx(config, list);
        if (urb == nullptr || list[0].Interface == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG pipes = 0;
    if (NT_SUCCESS(status)) {
        pipes = list[0].Interface->NumberOfPipes;
        // An interface without pipes still gets room for one entry, which avoids a zero-sized
        // allocation. The real count of 0 is what the camera layer is told.
        pipeConfig = static_cast<PUSBCAMD_Pipe_Config_Descriptor>(ExAllocatePoolWithTag(
            NonPagedPool, (pipes == 0 ? 1 : pipes) * sizeof(USBCAMD_Pipe_Config_Descriptor), CAMFW_POOL_TAG));
        if (pipeConfig == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        RtlZeroMemory(pipeConfig, (pipes == 0 ? 1 : pipes) * sizeof(USBCAMD_Pipe_Config_Descriptor));
        // The camera layer describes its pipes before the configuration is selected, while the
        // interface information inside the request can still be adjusted. The results land in
        // pipeConfig and are copied into the pipe records further down.
        status = device->DeviceData.CamConfigureEx(device->LowerDevice, context, list[0].Interface, config, pipes,
                                                   pipeConfig, device->DeviceDescriptor);
    }
    if (NT_SUCCESS(status)) {
        // Which transfer size the bridge wants: a stall or 0 gives the wide
        // transfers.
        UCHAR mode = 0;
        ULONG length = 1;
        NTSTATUS asked = USBCAMD_ControlVendorCommand(context, 0xAC, 0, 0, &mode, &length, TRUE, nullptr, nullptr);
        device->WideTransfer = (!NT_SUCCESS(asked) || length < 1 || mode == 0) ? 1 : 0;
        status = CamFwCallUsbd(device, urb);
    }
    if (NT_SUCCESS(status)) {
        // Only the first interface is driven; its pipes are the ones the
        // camera layer described.
        USBD_INTERFACE_INFORMATION* chosen = list[0].Interface;
        // The count is read again because the callback had access to the interface information.
        // Taking the smaller value keeps the loop inside pipeConfig, which has room for the
        // earlier count.
        const ULONG count = chosen->NumberOfPipes < pipes ? chosen->NumberOfPipes : pipes;
        device->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        const ULONG size = GET_USBD_INTERFACE_SIZE(count == 0 ? 1 : count);
        device->Interface = static_cast<PUSBD_INTERFACE_INFORMATION>(
            ExAllocatePoolWithTag(NonPagedPool, size, CAMFW_POOL_TAG));
        device->Pipes = static_cast<CAMFW_PIPE_RECORD*>(
            ExAllocatePoolWithTag(NonPagedPool, (count == 0 ? 1 : count) * sizeof(CAMFW_PIPE_RECORD), CAMFW_POOL_TAG));
        if (device->Interface == nullptr || device->Pipes == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            // The interface information lives in the request, which is freed below, so the device
            // keeps its own copy. Length and pipe count are then rewritten to match the size
            // actually copied.
            RtlCopyMemory(device->Interface, chosen, size);
            device->Interface->Length = static_cast<USHORT>(size);
            device->Interface->NumberOfPipes = count;
            device->PipeCount = count;
            for (ULONG i = 0; i < count; ++i) {
                CAMFW_PIPE_RECORD& pipe = device->Pipes[i];
                const USBD_PIPE_INFORMATION& info = chosen->Pipes[i];
                pipe.PipeType = static_cast<UCHAR>(info.PipeType);
                // The top bit of an endpoint address gives the direction: 0x81 is an input
                // endpoint, 0x02 an output one.
                pipe.DirectionIn = (info.EndpointAddress & 0x80) != 0;
                pipe.MaximumPacketSize = info.MaximumPacketSize;
                pipe.Config = pipeConfig[i];
                KeInitializeSpinLock(&pipe.Lock);
                InitializeListHead(&pipe.InFlight);
                InitializeListHead(&pipe.Waiting);
            }
            // Needs the complete pipe table, and must come before CamInitialize so that the camera
            // layer is not initialised on a device with unusable pipes.
            status = ParsePipeRoles(device);
        }
    }
    // The camera layer is initialised last, when the configuration is selected and the roles are
    // known.
    if (NT_SUCCESS(status)) status = device->DeviceData.CamInitialize(device->LowerDevice, context);
    if (NT_SUCCESS(status)) {
        device->Channels[0] = device->Channels[1] = nullptr;
        device->ResetCounter[0] = -1;
        device->ResetCounter[1] = -1;
    }

    // This block was allocated by the USB library and not with the framework's tag, hence the
    // plain free. It goes on success as well, along with the other temporary buffers.
    if (urb != nullptr) ExFreePool(urb);
    if (list != nullptr) ExFreePoolWithTag(list, CAMFW_POOL_TAG);
    if (pipeConfig != nullptr) ExFreePoolWithTag(pipeConfig, CAMFW_POOL_TAG);
    if (config != nullptr) ExFreePoolWithTag(config, CAMFW_POOL_TAG);
    if (!NT_SUCCESS(status)) {
        FreeUsbState(device);
        if (device->DeviceData.CamConfigureEx != nullptr) {
            // Calls the configure callback with no interface after a failed start. The callback
            // must accept null pointers and a pipe count of 0, and may get this call without an
            // earlier normal one, for instance if the device descriptor could not be read.
            device->DeviceData.CamConfigureEx(device->LowerDevice, context, nullptr, nullptr, 0, nullptr, nullptr);
        }
    }
    return status;
}

// Stores the still interface's link under the device's driver key. It is best effort: if the key
// cannot be opened nothing is written, and the device starts all the same.
VOID WriteCreateFileName(CAMFW_DEVICE_EXTENSION* device)
{
    HANDLE key;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(device->Pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key))) return;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"CreateFileName");
    // UNICODE_STRING lengths leave out the terminator, but a REG_SZ value should include it, hence
    // the additional WCHAR.
    ZwSetValueKey(key, &name, 0, REG_SZ, device->StillInterfaceLink.Buffer,
                  device->StillInterfaceLink.Length + sizeof(WCHAR));
    ZwClose(key);
}

// Handles the initialise request: sets up the extension, publishes the still interface, starts USB
// and reports the descriptor size to the class driver. The locks and lists are prepared before
// CamFwStartUsb, and DeviceState becomes started only after everything has succeeded.
NTSTATUS CamFwInitializeDevice(CAMFW_DEVICE_EXTENSION* device, PHW_STREAM_REQUEST_BLOCK srb, PVOID deviceData)
{
    PORT_CONFIGURATION_INFORMATION* config = srb->CommandData.ConfigInfo;
    // A USB device owns no I/O ports or memory ranges, so a configuration that lists such ranges
    // is not one this framework can drive.
    if (config->NumberOfAccessRanges != 0) return STATUS_NO_SUCH_DEVICE;
    PDEVICE_OBJECT fdo = config->ClassDeviceObject;
    fdo->Flags |= DO_DIRECT_IO;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    device->Fdo = fdo;
    device->LowerDevice = config->PhysicalDeviceObject;
    // Requests go down through LowerDevice, whereas interface registration and the registry key
    // need the physical device object itself. The two can differ when another device object sits
    // between them.
    device->Pdo = config->RealPhysicalDeviceObject != nullptr ? config->RealPhysicalDeviceObject
                                                              : config->PhysicalDeviceObject;
    device->Signature = CAMFW_DEVICE_SIGNATURE;
    KeInitializeSpinLock(&device->CurrentReadLock);
    InitializeListHead(&device->FrameList);
    KeInitializeSpinLock(&device->FrameListLock);
    KeInitializeSemaphore(&device->FrameSemaphore, 0, 0x7FFFFFFF);
    KeInitializeSemaphore(&device->FrameThreadStopped, 0, 1);
    // A camera driver that called USBCAMD_InitializeNewInterface has its callback table in place
    // already, and that table must not be overwritten by this argument.
    if (device->Version != USBCAMD_VERSION_200 && deviceData != nullptr) {
        RtlCopyMemory(&device->DeviceData, deviceData, sizeof(USBCAMD_DEVICE_DATA2));
    }
    // CamFwStartUsb calls both callbacks without testing them on its main path, so their absence
    // has to be caught here.
    if (device->DeviceData.CamInitialize == nullptr || device->DeviceData.CamConfigureEx == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    device->DeviceState = CAMFW_DEVICE_STARTING;
    // Set before CamFwStartUsb, because ParsePipeRoles replaces the value only when it counts at
    // least one stream.
    device->NumberOfStreams = 1;
    device->PowerState = PowerDeviceD0;

    if (NT_SUCCESS(IoRegisterDeviceInterface(device->Pdo, &GUID_DEVINTERFACE_IMAGE, nullptr,
                                             &device->StillInterfaceLink))) {
        IoSetDeviceInterfaceState(&device->StillInterfaceLink, TRUE);
        WriteCreateFileName(device);
    } else {
        // A null Buffer is the sign that no interface was registered; the start failure path and
        // CamFwUninitializeDevice both test it. Failing to register does not stop the device from
        // starting.
        RtlZeroMemory(&device->StillInterfaceLink, sizeof(UNICODE_STRING));
    }

    NTSTATUS status = CamFwStartUsb(device);
    if (!NT_SUCCESS(status)) {
        device->DeviceState = CAMFW_DEVICE_REMOVED;
        if (device->StillInterfaceLink.Buffer != nullptr) {
            IoSetDeviceInterfaceState(&device->StillInterfaceLink, FALSE);
            RtlFreeUnicodeString(&device->StillInterfaceLink);
        }
        return status;
    }
    // The class driver allocates the buffer for the later stream information request from this
    // size, so it has to be computed after the final stream count is known. Two streams need the
    // header plus two information entries.
    config->StreamDescriptorSize =
        device->NumberOfStreams * sizeof(HW_STREAM_INFORMATION) + sizeof(HW_STREAM_HEADER);
    for (ULONG i = 0; i < CAMFW_MAX_STREAMS; ++i) {
        InitializeListHead(&device->ControlQueue[i]);
        device->ControlInWork[i] = 0;
    }
    KeInitializeSpinLock(&device->ControlQueueLock);
    device->EventCount = 0;
    device->EventEntry = nullptr;
    device->SurpriseRemoved = FALSE;
    device->DeviceState = CAMFW_DEVICE_STARTED;
    return STATUS_SUCCESS;
}

VOID StopStreamingChannels(CAMFW_DEVICE_EXTENSION* device)
{
    for (ULONG i = 0; i < CAMFW_MAX_STREAMS; ++i) {
        CAMFW_CHANNEL_EXTENSION* channel = device->Channels[i];
        if (channel != nullptr && channel->Streaming) CamFwStopChannel(channel);
    }
}

// Streaming stops first, while the pipes still exist. The pipe state is torn down here only if
// neither stream is open; with a stream open, CamFwRemoveDevice is not called from here.
NTSTATUS CamFwUninitializeDevice(CAMFW_DEVICE_EXTENSION* device)
{
    StopStreamingChannels(device);
    device->DeviceState = CAMFW_DEVICE_REMOVED;
    if (device->OpenCount[0] == 0 && device->OpenCount[1] == 0) CamFwRemoveDevice(device);
    if (device->StillInterfaceLink.Buffer != nullptr) {
        IoSetDeviceInterfaceState(&device->StillInterfaceLink, FALSE);
        RtlFreeUnicodeString(&device->StillInterfaceLink);
    }
    return STATUS_SUCCESS;
}

// Works on transitions rather than states: asking for the current state succeeds at once and does
// not stop or restart anything a second time.
NTSTATUS CamFwChangePowerState(CAMFW_DEVICE_EXTENSION* device, DEVICE_POWER_STATE state)
{
    if (static_cast<ULONG>(state) == device->PowerState) return STATUS_SUCCESS;
    // The old state is saved because each case overwrites PowerState before it compares against
    // where the device came from.
    const ULONG previous = device->PowerState;
    CAMFW_CHANNEL_EXTENSION* video = device->Channels[CAMFW_VIDEO_STREAM];
    switch (state) {
    case PowerDeviceD0:
        device->PowerState = state;
        if (previous == PowerDeviceD3) {
            if (video != nullptr && video->DataPipeType == CAMFW_PIPE_ISOCHRONOUS) {
                // The restart marks the stream in error: the watchdog
                // resubmits through a reset.
                CamFwIsoStreamRestart(device);
            }
            CamFwRestartKeptTransfers(device);
        }
        return STATUS_SUCCESS;
    case PowerDeviceD3:
        device->PowerState = state;
        if (previous == PowerDeviceD0) {
            CamFwStopAllPipes(device, TRUE);
            CamFwIsoStreamStop(device);
            device->DeviceData.CamStopCaptureEx(device->LowerDevice, CamFwCameraContext(device), CAMFW_VIDEO_STREAM);
        }
        return STATUS_SUCCESS;
    case PowerDeviceD1:
    case PowerDeviceD2:
        device->PowerState = state;
        return STATUS_SUCCESS;
    default:
        device->PowerState = state;
        return STATUS_INVALID_PARAMETER;
    }
}

// ---- the iso pipe state service ----

struct PipeStateWork {
    WORK_QUEUE_ITEM Item;
    CAMFW_DEVICE_EXTENSION* Device;
    ULONG State;
};

// Anything other than USBCAMD_STOP_STREAM counts as a request to restart.
NTSTATUS DoSetIsoPipeState(CAMFW_DEVICE_EXTENSION* device, ULONG state)
{
    return state == USBCAMD_STOP_STREAM ? CamFwIsoStreamStop(device) : CamFwIsoStreamRestart(device);
}

VOID PipeStateWorkItem(PVOID parameter)
{
    auto* work = static_cast<PipeStateWork*>(parameter);
    // The result is dropped, since the caller has long since returned with STATUS_PENDING and has
    // no way to receive it.
    DoSetIsoPipeState(work->Device, work->State);
    // The queue item is embedded in this block. Freeing it here is allowed because the system has
    // taken the item off the queue before it calls the routine.
    ExFreePoolWithTag(work, CAMFW_POOL_TAG);
}

}  // namespace

// ---- exported to the camera layer ----

ULONG USBCAMD_DriverEntry(PVOID context1, PVOID context2, ULONG deviceContextSize, ULONG frameContextSize,
                          PADAPTER_RECEIVE_PACKET_ROUTINE receivePacket)
{
    HW_INITIALIZATION_DATA init{};
    init.HwInitializationDataSize = sizeof init;
    init.HwReceivePacket = receivePacket;
    init.HwCancelPacket = CamFwCancelPacket;
    init.HwRequestTimeoutHandler = CamFwTimeoutPacket;
    // One extension holds the framework's data and, from CAMFW_CONTEXT_OFFSET on, the camera
    // driver's context. The request extension is divided in the same way, with the frame context
    // after the read extension.
    init.DeviceExtensionSize = CAMFW_CONTEXT_OFFSET + deviceContextSize;
    init.PerRequestExtensionSize = CAMFW_READ_EXTENSION_SIZE + frameContextSize;
    init.PerStreamExtensionSize = sizeof(CAMFW_CHANNEL_EXTENSION);
    init.BufferAlignment = 3;
    // The class driver then no longer serialises calls into the driver, so the framework has to
    // protect shared state with its own locks, semaphores and interlocked operations.
    init.TurnOffSynchronization = TRUE;
    InterlockedIncrement(&gAdapterCount);
    return static_cast<ULONG>(StreamClassRegisterAdapter(context1, context2, &init));
}

// Installs the version 2.00 callback table and the control flags. The version number is returned
// whether or not the table was accepted, so the result tells what the framework supports and not
// whether the copy took place.
ULONG USBCAMD_InitializeNewInterface(PVOID deviceContext, PVOID deviceData, ULONG version, ULONG camControlFlag)
{
    if (version == USBCAMD_VERSION_200 && deviceData != nullptr) {
        CAMFW_DEVICE_EXTENSION* device = CamFwDeviceFromContext(deviceContext);
        RtlCopyMemory(&device->DeviceData, deviceData, sizeof(USBCAMD_DEVICE_DATA2));
        // Recording the version is what makes CamFwInitializeDevice keep this table;
        // CamFwRemoveDevice also tests it before it cancels transfers.
        device->Version = version;
        device->ControlFlags = camControlFlag;
    }
    return USBCAMD_VERSION_200;
}

// Entry point the camera driver calls with a device request. With needsCompletion the request is
// carried out and completed here; without it, the call merely returns the camera context and, if
// asked, the lower device object.
PVOID USBCAMD_AdapterReceivePacket(PHW_STREAM_REQUEST_BLOCK srb, PVOID deviceData, PDEVICE_OBJECT* deviceObject,
                                   BOOLEAN needsCompletion)
{
    auto* device = static_cast<CAMFW_DEVICE_EXTENSION*>(srb->HwDeviceExtension);
    PVOID context = CamFwCameraContext(device);
    if (needsCompletion) {
        // Commands with no case below complete with this status, as does an unknown device command
        // that is not an interface query.
        NTSTATUS status = STATUS_NOT_IMPLEMENTED;
        switch (srb->Command) {
        case SRB_GET_STREAM_INFO:
            status = CamFwGetStreamInfo(device, srb);
            break;
        case SRB_OPEN_STREAM:
            status = CamFwOpenStream(srb);
            break;
        case SRB_CLOSE_STREAM:
            status = CamFwCloseStream(srb);
            break;
        case SRB_INITIALIZE_DEVICE:
            status = CamFwInitializeDevice(device, srb, deviceData);
            break;
        case SRB_CHANGE_POWER_STATE:
            status = CamFwChangePowerState(device, srb->CommandData.DeviceState);
            break;
        case SRB_UNINITIALIZE_DEVICE:
            status = CamFwUninitializeDevice(device);
            break;
        case SRB_UNKNOWN_DEVICE_COMMAND: {
            // The request may come without an IRP, so the stack location is looked up only when
            // there is one.
            PIO_STACK_LOCATION stack = srb->Irp != nullptr ? IoGetCurrentIrpStackLocation(srb->Irp) : nullptr;
            if (stack != nullptr && stack->MajorFunction == IRP_MJ_PNP &&
                stack->MinorFunction == IRP_MN_QUERY_INTERFACE) {
                status = CamFwQueryInterface(device, srb->Irp);
            }
            break;
        }
        case SRB_PAGING_OUT_DRIVER:
            status = STATUS_SUCCESS;
            break;
        case SRB_SURPRISE_REMOVAL:
            // The flag is raised before the channels are stopped, so code that runs during the
            // stop can already see that the device is gone.
            device->SurpriseRemoved = TRUE;
            StopStreamingChannels(device);
            status = STATUS_SUCCESS;
            break;
        default:
            break;
        }
        // Nothing after this may read srb. The device pointer was taken from it at the top for
        // that reason.
        CompleteDeviceSrb(srb, status);
    }
    if (deviceObject != nullptr) *deviceObject = device->LowerDevice;
    return context;
}

NTSTATUS USBCAMD_SetIsoPipeState(PVOID deviceContext, ULONG pipeStateFlags)
{
    CAMFW_DEVICE_EXTENSION* device = CamFwDeviceFromContext(deviceContext);
    CAMFW_CHANNEL_EXTENSION* video = device->Channels[CAMFW_VIDEO_STREAM];
    // A video stream on a bulk pipe has no isochronous stream to stop.
    if (video == nullptr || video->DataPipeType == CAMFW_PIPE_BULK) return STATUS_SUCCESS;
    const bool stopped = video->StoppedByCamera != 0;
    // Refuses a change to the state the stream is already in. Stopping a stopped stream compares
    // true with true, and restarting a running one false with false; both are rejected, while the
    // two real changes pass.
    if ((pipeStateFlags == USBCAMD_STOP_STREAM) == stopped) return STATUS_INVALID_PARAMETER;
    // Stopping or restarting can wait, which is not allowed at this level, so the work moves to a
    // system thread. The block comes from nonpaged pool because paged memory cannot be used here
    // either.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        auto* work =
            static_cast<PipeStateWork*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PipeStateWork), CAMFW_POOL_TAG));
        if (work == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        work->Device = device;
        work->State = pipeStateFlags;
        ExInitializeWorkItem(&work->Item, PipeStateWorkItem, work);
        ExQueueWorkItem(&work->Item, CriticalWorkQueue);
        return STATUS_PENDING;
    }
    return DoSetIsoPipeState(device, pipeStateFlags);
}

// Stops the video channel on behalf of the camera layer or a power change. The stop mark is set
// before the channel is stopped, and CamFwIsoStreamRestart clears it again.
NTSTATUS CamFwIsoStreamStop(CAMFW_DEVICE_EXTENSION* device)
{
    CAMFW_CHANNEL_EXTENSION* video = device->Channels[CAMFW_VIDEO_STREAM];
    if (video == nullptr || video->DataPipeType == CAMFW_PIPE_BULK) return STATUS_SUCCESS;
    InterlockedExchange(&video->StoppedByCamera, 1);
    if (device->IsoPipe >= 0 && device->Interface != nullptr) {
        device->SavedMaxPacketSize = device->Interface->Pipes[device->IsoPipe].MaximumPacketSize;
    }
    return CamFwStopChannel(video);
}

// Does not check for a bulk pipe, and ends by making the channel isochronous. Callers must
// therefore rule out bulk video first, as the power and pipe state paths do.
NTSTATUS CamFwIsoStreamRestart(CAMFW_DEVICE_EXTENSION* device)
{
    CAMFW_CHANNEL_EXTENSION* video = device->Channels[CAMFW_VIDEO_STREAM];
    if (video == nullptr) return STATUS_SUCCESS;
    // Marked in error as well, so that the watchdog resets the stream: the
    // reset sends the transfers again, which nothing else would.
    InterlockedExchange(&video->Streaming, 1);
    InterlockedExchange(&video->StreamError, 1);
    InterlockedExchange(&video->StoppedByCamera, 0);
    ULONG port = 0;
    // The port is enabled only when its status could be read and shows it disabled; a failed
    // status query leaves it as it is.
    if (NT_SUCCESS(CamFwGetPortStatus(device, &port)) && (port & USBD_PORT_ENABLED) == 0) CamFwEnablePort(device);
    CamFwResetPipe(device, device->SyncPipe);
    CamFwResetPipe(device, device->IsoPipe);
    PVOID context = CamFwCameraContext(device);
    NTSTATUS status = device->DeviceData.CamStopCaptureEx(device->LowerDevice, context, CAMFW_VIDEO_STREAM);
    // Capture is stopped and started again so that the camera begins afresh on the reset pipes. If
    // the stop fails the start is skipped and that error is returned, but the channel's pipe
    // fields are still refreshed below.
    if (NT_SUCCESS(status)) status = device->DeviceData.CamStartCaptureEx(device->LowerDevice, context, CAMFW_VIDEO_STREAM);
    video->SyncPipe = device->SyncPipe;
    video->DataPipe = device->IsoPipe;
    video->DataPipeType = CAMFW_PIPE_ISOCHRONOUS;
    return status;
}

// Final teardown. Clearing the signature at the end makes a second call return early, so the
// camera layer is not uninitialised twice and the adapter count drops once.
NTSTATUS CamFwRemoveDevice(CAMFW_DEVICE_EXTENSION* device)
{
    if (device->Signature != CAMFW_DEVICE_SIGNATURE) return STATUS_SUCCESS;
    if (device->Version == USBCAMD_VERSION_200 && device->Pipes != nullptr) {
        for (ULONG i = 0; i < device->PipeCount; ++i) {
            const UCHAR type = device->Pipes[i].PipeType;
            // Cancelling needs the pipe records, so it comes before FreeUsbState. Isochronous
            // pipes are not handled in this loop.
            if (type == CAMFW_PIPE_BULK || type == CAMFW_PIPE_INTERRUPT) CamFwCancelPipeTransfers(device, i, FALSE);
        }
    }
    device->DeviceData.CamUnInitialize(device->LowerDevice, CamFwCameraContext(device));
    FreeUsbState(device);
    InterlockedDecrement(&gAdapterCount);
    device->Signature = 0;
    return STATUS_SUCCESS;
}

// ---- query interface ----

NTSTATUS CamFwQueryInterface(CAMFW_DEVICE_EXTENSION* device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto& query = stack->Parameters.QueryInterface;
    if (query.InterfaceType == nullptr || *query.InterfaceType != GUID_USBCAMD_INTERFACE ||
        query.Size != sizeof(USBCAMD_INTERFACE) || query.Version != USBCAMD_VERSION_200 || query.Interface == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    auto* services = reinterpret_cast<USBCAMD_INTERFACE*>(query.Interface);
    services->Interface.Size = sizeof(USBCAMD_INTERFACE);
    services->Interface.Version = USBCAMD_VERSION_200;
    // The services take this context as their first argument, and USBCAMD_SetIsoPipeState turns it
    // back into the device extension.
    services->Interface.Context = CamFwCameraContext(device);
    services->Interface.InterfaceReference = nullptr;
    services->Interface.InterfaceDereference = nullptr;
    services->USBCAMD_WaitOnDeviceEvent = USBCAMD_WaitOnDeviceEvent;
    services->USBCAMD_BulkReadWrite = USBCAMD_BulkReadWrite;
    services->USBCAMD_SetVideoFormat = USBCAMD_SetVideoFormat;
    services->USBCAMD_SetIsoPipeState = USBCAMD_SetIsoPipeState;
    services->USBCAMD_CancelBulkReadWrite = USBCAMD_CancelBulkReadWrite;
    irp->IoStatus.Information = 0;
    return STATUS_SUCCESS;
}

// ---- the still event ----

NTSTATUS CamFwDeviceEventHandler(PHW_EVENT_DESCRIPTOR eventDescriptor)
{
    auto* device = static_cast<CAMFW_DEVICE_EXTENSION*>(eventDescriptor->DeviceExtension);
    if (eventDescriptor->Enable) {
        if (InterlockedIncrement(&device->EventCount) == 1) device->EventEntry = eventDescriptor->EventEntry;
    } else {
        InterlockedDecrement(&device->EventCount);
        // The class frees a disabled entry: never signal it again.
        if (device->EventEntry == eventDescriptor->EventEntry) device->EventEntry = nullptr;
    }
    return STATUS_SUCCESS;
}

// Reports a still trigger to listeners, and does nothing while no event is enabled.
VOID CamFwSignalStillEvent(CAMFW_DEVICE_EXTENSION* device)
{
    if (device->EventCount <= 0) return;
    // The notification routine takes a variable argument list, so the event id is cast to fix the
    // type that is passed.
    StreamClassDeviceNotification(SignalMultipleDeviceEvents, device, &KSEVENTSETID_VIDCAPTOSTI,
                                  static_cast<ULONG>(KSEVENT_VIDCAPTOSTI_EXT_TRIGGER));
    if (device->EventEntry != nullptr) StreamClassDeviceNotification(SignalDeviceEvent, device, device->EventEntry);
}
