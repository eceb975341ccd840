/*
 * Talks to a USB device from a kernel driver by building URBs and sending them to the device
 * object below. DwUsbDevice works synchronously: its requests pass through CallSynchronously,
 * which waits for the answer. SelectConfiguration has to come before SelectInterface and pipe
 * traffic, since it stores the configuration handle and descriptor and gives the DwUsbPipe objects
 * their handles. DwUsbTransfer reads isochronous or bulk data asynchronously: it is created for a
 * pipe that already has its handle, then submitted as often as needed with the same URB, IRP and
 * buffer, each round ending in OnComplete and the caller's callback.
 */
#include "driverworks/usb.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "usb/usb.h"

namespace {

inline PURB AsUrb(PVOID p) { return static_cast<PURB>(p); }

PURB AllocateUrb(ULONG size)
{
    // Nonpaged, because the drivers below may touch a URB at raised IRQL. The zero fill matters
    // too: callers set only the fields they need.
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kDwUsbPoolTag));
    if (urb != nullptr) std::memset(urb, 0, size);
    return urb;
}

VOID FreeUrb(PURB urb) { ExFreePoolWithTag(urb, kDwUsbPoolTag); }

// A synchronous internal device control to `device`: waits for it.
NTSTATUS CallSynchronously(PDEVICE_OBJECT device, ULONG code, PVOID argument1)
{
    // The event and the status block live in this stack frame, so the function must not return
    // while the request is pending. Hence the wait has no timeout and is not alertable, and
    // callers must be at PASSIVE_LEVEL.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    // TRUE makes this an internal device control, the form in which the USB stack takes its
    // requests. The I/O manager frees an IRP built this way when it completes, so it must not be
    // freed here.
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, nullptr, 0, nullptr, 0, TRUE, &done, &status);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The argument goes into the next stack location because that is the one the driver below
    // reads.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument1;
    NTSTATUS result = IoCallDriver(device, irp);
    if (result == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        // STATUS_PENDING says nothing about the outcome; the final status is in the block filled
        // in before the event is signalled.
        result = status.Status;
    }
    return result;
}

}  // namespace

// ---- DwUsbDevice ----

DwUsbDevice::DwUsbDevice(PDEVICE_OBJECT lower) : lower_(lower) {}

DwUsbDevice::~DwUsbDevice()
{
    if (configDescriptor_ != nullptr) ExFreePoolWithTag(configDescriptor_, kDwUsbPoolTag);
}

// The IRP and the URB each carry a status, and the request succeeds only if both do. A USBD error
// under a successful IRP becomes STATUS_UNSUCCESSFUL, while the exact code stays in the URB
// header.
NTSTATUS DwUsbDevice::SubmitUrb(PVOID urb)
{
    const NTSTATUS status = CallSynchronously(lower_, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
    if (NT_SUCCESS(status) && USBD_ERROR(AsUrb(urb)->UrbHeader.Status)) return STATUS_UNSUCCESSFUL;
    return status;
}

// The caller's buffer must hold the full 18 bytes of a device descriptor. A shorter reply counts
// as a failure, so SelectConfiguration can rely on the last byte.
NTSTATUS DwUsbDevice::ReadDeviceDescriptor(PUCHAR descriptor18)
{
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 descriptor18, nullptr, sizeof(USB_DEVICE_DESCRIPTOR), nullptr);
    const NTSTATUS status = SubmitUrb(&urb);
    if (NT_SUCCESS(status) && urb.UrbControlDescriptorRequest.TransferBufferLength < sizeof(USB_DEVICE_DESCRIPTOR)) {
        return STATUS_UNSUCCESSFUL;
    }
    return status;
}

// Asks twice: first for the fixed header, whose wTotalLength gives the full size, then for
// everything. If the header announces 32 bytes but 25 arrive, length is 25. On success the caller
// owns the block and frees it with kDwUsbPoolTag; on failure the outputs stay null and 0.
NTSTATUS DwUsbDevice::ReadConfigurationDescriptor(UCHAR index, PUCHAR* descriptor, PULONG length)
{
    *descriptor = nullptr;
    *length = 0;
    USB_CONFIGURATION_DESCRIPTOR head{};
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                 index, 0, &head, nullptr, sizeof head, nullptr);
    NTSTATUS status = SubmitUrb(&urb);
    if (!NT_SUCCESS(status)) return status;
    const ULONG total = head.wTotalLength;
    // The header started as zeros, so a reply too short to reach wTotalLength leaves 0 there and
    // is refused here.
    if (total < sizeof head) return STATUS_UNSUCCESSFUL;
    auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, total, kDwUsbPoolTag));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The first request left its results in the URB, so it is cleared before being built again.
    std::memset(&urb, 0, sizeof urb);
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                 index, 0, buffer, nullptr, total, nullptr);
    status = SubmitUrb(&urb);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, kDwUsbPoolTag);
        return status;
    }
    *descriptor = buffer;
    *length = std::min<ULONG>(total, urb.UrbControlDescriptorRequest.TransferBufferLength);
    return STATUS_SUCCESS;
}

namespace {

// Whether interface 0, setting 0 of the configuration has every endpoint.
bool HasEndpoints(PUCHAR config, ULONG length, DwUsbPipe* const* pipes, ULONG count)
{
    auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config);
    // The -1 arguments leave class, subclass and protocol open; only interface number 0 and
    // alternate setting 0 decide.
    PUSB_INTERFACE_DESCRIPTOR in = USBD_ParseConfigurationDescriptorEx(c, c, 0, 0, -1, -1, -1);
    if (in == nullptr) return false;
    // The scan restarts behind the interface descriptor for each pipe, so the pipes may be listed
    // in any order. With a count of 0 the presence of the interface is enough.
    for (ULONG p = 0; p < count; ++p) {
        bool found = false;
        auto* at = reinterpret_cast<PUCHAR>(in) + in->bLength;
        for (UCHAR e = 0; e < in->bNumEndpoints && !found; ++e) {
            // The search skips descriptors of other types, such as class-specific ones between the
            // endpoints.
            auto* d = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
                USBD_ParseDescriptors(config, length, at, USB_ENDPOINT_DESCRIPTOR_TYPE));
            if (d == nullptr) break;
            found = d->bEndpointAddress == pipes[p]->Address();
            at = reinterpret_cast<PUCHAR>(d) + d->bLength;
        }
        if (!found) return false;
    }
    return true;
}

}  // namespace

// Each endpoint's transfer size is the one its pipe asks for (the pipes of
// the interface information come in the descriptor's endpoint order).
VOID DwUsbDevice::SetTransferSizes(PUCHAR config, ULONG length, PVOID interfaceDescriptor, PVOID interfaceInfo,
                                   DwUsbPipe* const* pipes, ULONG count)
{
    auto* in = static_cast<PUSB_INTERFACE_DESCRIPTOR>(interfaceDescriptor);
    auto* info = static_cast<PUSBD_INTERFACE_INFORMATION>(interfaceInfo);
    auto* at = reinterpret_cast<PUCHAR>(in) + in->bLength;
    // Both counts bound the loop: the descriptor may not list more endpoints than the interface
    // information has room for.
    for (ULONG e = 0; e < in->bNumEndpoints && e < info->NumberOfPipes; ++e) {
        auto* d = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(USBD_ParseDescriptors(config, length, at, USB_ENDPOINT_DESCRIPTOR_TYPE));
        // An endpoint that no pipe names keeps this default. With endpoints 0x81 and 0x02 and a
        // single pipe at 0x81 asking for 65536, Pipes[0] gets 65536 and Pipes[1] the default.
        ULONG transfer = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        if (d != nullptr) {
            for (ULONG p = 0; p < count; ++p) {
                if (pipes[p]->Address() == d->bEndpointAddress) transfer = pipes[p]->MaxTransferSize();
            }
            at = reinterpret_cast<PUCHAR>(d) + d->bLength;
        }
        info->Pipes[e].MaximumTransferSize = transfer;
    }
}

// Matches pipes to the bus driver's results by endpoint address. A listed pipe without a match
// ends with a null handle and packet size 0, so pass only pipes that belong to the interface just
// selected.
NTSTATUS DwUsbDevice::FillPipes(PVOID interfaceInfo, DwUsbPipe* const* pipes, ULONG count)
{
    auto* in = static_cast<PUSBD_INTERFACE_INFORMATION>(interfaceInfo);
    for (ULONG p = 0; p < count; ++p) {
        DwUsbPipe& pipe = *pipes[p];
        pipe.handle_ = nullptr;
        pipe.maxPacket_ = 0;
        for (ULONG i = 0; i < in->NumberOfPipes; ++i) {
            const USBD_PIPE_INFORMATION& info = in->Pipes[i];
            if (info.EndpointAddress != pipe.Address()) continue;
            pipe.handle_ = info.PipeHandle;
            pipe.maxPacket_ = info.MaximumPacketSize;
            pipe.maxTransfer_ = info.MaximumTransferSize;
        }
    }
    return STATUS_SUCCESS;
}

// A nonzero value picks the configuration with that bConfigurationValue; 0 picks the first one
// whose interface 0, setting 0 has an endpoint for every pipe. A failed descriptor read ends the
// search at once, and STATUS_NO_SUCH_DEVICE means that no configuration fitted.
NTSTATUS DwUsbDevice::SelectConfiguration(UCHAR value, DwUsbPipe* const* pipes, ULONG count)
{
    UCHAR device[18] = {};
    NTSTATUS status = ReadDeviceDescriptor(device);
    if (!NT_SUCCESS(status)) return status;
    // Byte 17, the last of the device descriptor, is bNumConfigurations.
    const UCHAR configurations = device[17];
    for (UCHAR index = 0; index < configurations; ++index) {
        PUCHAR config = nullptr;
        ULONG length = 0;
        status = ReadConfigurationDescriptor(index, &config, &length);
        if (!NT_SUCCESS(status)) return status;
        auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config);
        const bool wanted = value != 0 ? c->bConfigurationValue == value : HasEndpoints(config, length, pipes, count);
        PUSB_INTERFACE_DESCRIPTOR in = wanted ? USBD_ParseConfigurationDescriptorEx(c, c, 0, 0, -1, -1, -1) : nullptr;
        if (in == nullptr) {
            ExFreePoolWithTag(config, kDwUsbPoolTag);
            continue;
        }
        // The entry with a null descriptor ends the list. USBD_CreateConfigurationRequestEx points
        // list[0].Interface into the URB it allocates, so that pointer is valid only until the URB
        // is freed.
        USBD_INTERFACE_LIST_ENTRY list[2] = {{in, nullptr}, {nullptr, nullptr}};
        PURB urb = USBD_CreateConfigurationRequestEx(c, list);
        if (urb == nullptr) {
            ExFreePoolWithTag(config, kDwUsbPoolTag);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The sizes are input to the request and must be in place before it is submitted.
        SetTransferSizes(config, length, in, list[0].Interface, pipes, count);
        status = SubmitUrb(urb);
        if (NT_SUCCESS(status)) {
            configuration_ = urb->UrbSelectConfiguration.ConfigurationHandle;
            FillPipes(list[0].Interface, pipes, count);
            // The old descriptor is released only once the new configuration is active; the object
            // then owns the new one, which SelectInterface parses later.
            if (configDescriptor_ != nullptr) ExFreePoolWithTag(configDescriptor_, kDwUsbPoolTag);
            configDescriptor_ = config;
            configLength_ = length;
        } else {
            ExFreePoolWithTag(config, kDwUsbPoolTag);
        }
        // The USBD library allocated this URB, not AllocateUrb, so it is freed without the tag.
        // FillPipes has to be finished by now, as it reads from the URB.
        ExFreePool(urb);
        return status;
    }
    return STATUS_NO_SUCH_DEVICE;
}

// Works from the descriptor kept by SelectConfiguration, so the device is not asked for it again.
// An interface and alternate setting not found there give STATUS_INVALID_PARAMETER. The pipes take
// their new handles only if the request succeeds.
NTSTATUS DwUsbDevice::SelectInterface(UCHAR interfaceNumber, UCHAR alternate, DwUsbPipe* const* pipes, ULONG count)
{
    if (configuration_ == nullptr || configDescriptor_ == nullptr) return STATUS_INVALID_DEVICE_STATE;
    auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configDescriptor_);
    PUSB_INTERFACE_DESCRIPTOR in = USBD_ParseConfigurationDescriptorEx(c, c, interfaceNumber, alternate, -1, -1, -1);
    if (in == nullptr) return STATUS_INVALID_PARAMETER;
    const ULONG endpoints = in->bNumEndpoints;
    // The URB ends in one pipe entry per endpoint, so its size depends on the chosen setting.
    const ULONG size = GET_SELECT_INTERFACE_REQUEST_SIZE(endpoints);
    PURB urb = AllocateUrb(size);
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    UsbBuildSelectInterfaceRequest(urb, static_cast<USHORT>(size), configuration_, interfaceNumber, alternate);
    urb->UrbSelectInterface.Interface.NumberOfPipes = endpoints;
    SetTransferSizes(configDescriptor_, configLength_, in, &urb->UrbSelectInterface.Interface, pipes, count);
    const NTSTATUS status = SubmitUrb(urb);
    if (NT_SUCCESS(status)) FillPipes(&urb->UrbSelectInterface.Interface, pipes, count);
    FreeUrb(urb);
    return status;
}

NTSTATUS DwUsbDevice::Unconfigure()
{
    if (configuration_ == nullptr) return STATUS_SUCCESS;
    URB urb{};
    // A null configuration descriptor asks the bus driver to put the device into its unconfigured
    // state.
    UsbBuildSelectConfigurationRequest(&urb, sizeof(_URB_SELECT_CONFIGURATION), nullptr);
    const NTSTATUS status = SubmitUrb(&urb);
    // The handle is dropped even if the request failed, so SelectInterface refuses to run until a
    // configuration is selected again.
    configuration_ = nullptr;
    return status;
}

// A null pipe means the default control endpoint; any other pipe must have its handle already. A
// short reply is accepted as success, and the method does not report how many bytes moved.
NTSTATUS DwUsbDevice::ControlTransfer(DwUsbPipe* pipe, bool in, UCHAR requestType, UCHAR request, USHORT value,
                                      USHORT index, PVOID data, ULONG length)
{
    URB urb{};
    urb.UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER;
    urb.UrbHeader.Length = sizeof(_URB_CONTROL_TRANSFER);
    _URB_CONTROL_TRANSFER& t = urb.UrbControlTransfer;
    if (pipe != nullptr) {
        if (!pipe->Present()) return STATUS_INVALID_DEVICE_STATE;
        t.PipeHandle = pipe->handle_;
    } else {
        t.TransferFlags |= USBD_DEFAULT_PIPE_TRANSFER;
    }
    t.TransferFlags |= (in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT) | USBD_SHORT_TRANSFER_OK;
    t.TransferBuffer = data;
    t.TransferBufferLength = length;
    // The setup packet holds its 16-bit fields low byte first: a value of 0x0102 is sent as 02 01,
    // and a length of 300 (0x012C) as 2C 01.
    const UCHAR setup[8] = {requestType,
                            request,
                            static_cast<UCHAR>(value & 0xFF),
                            static_cast<UCHAR>(value >> 8),
                            static_cast<UCHAR>(index & 0xFF),
                            static_cast<UCHAR>(index >> 8),
                            static_cast<UCHAR>(length & 0xFF),
                            static_cast<UCHAR>(length >> 8)};
    std::memcpy(t.SetupPacket, setup, sizeof setup);
    return SubmitUrb(&urb);
}

NTSTATUS DwUsbDevice::ResetPipe(DwUsbPipe& pipe)
{
    if (!pipe.Present()) return STATUS_INVALID_DEVICE_STATE;
    URB urb{};
    urb.UrbHeader.Function = URB_FUNCTION_RESET_PIPE;
    urb.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    urb.UrbPipeRequest.PipeHandle = pipe.handle_;
    return SubmitUrb(&urb);
}

// Sets or clears the halt feature by a request that names the endpoint address. Unlike ResetPipe,
// it needs no pipe handle.
NTSTATUS DwUsbDevice::SetEndpointHalt(UCHAR endpoint, bool halt)
{
    URB urb{};
    UsbBuildFeatureRequest(&urb, halt ? URB_FUNCTION_SET_FEATURE_TO_ENDPOINT : URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT,
                           USB_FEATURE_ENDPOINT_STALL, endpoint, nullptr);
    return SubmitUrb(&urb);
}

NTSTATUS DwUsbDevice::GetPortStatus(PULONG status)
{
    *status = 0;
    ULONG port = 0;
    const NTSTATUS result = CallSynchronously(lower_, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port);
    if (NT_SUCCESS(result)) *status = port;
    return result;
}

// ---- DwUsbTransfer ----

DwUsbTransfer* DwUsbTransfer::CreateIso(DwUsbDevice& device, DwUsbPipe& pipe, ULONG packets, ULONG packetSize,
                                        PUCHAR buffer)
{
    // The object itself sits in nonpaged pool because OnComplete uses it, and completion routines
    // can run at DISPATCH_LEVEL.
    void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(DwUsbTransfer), kDwUsbPoolTag);
    if (block == nullptr) return nullptr;
    auto* t = new (block) DwUsbTransfer();
    t->device_ = &device;
    t->iso_ = true;
    t->packets_ = packets;
    t->buffer_ = buffer;
    // The buffer stays the caller's: it must hold this many bytes, outlive the transfer, and is
    // not freed by Destroy.
    t->bufferSize_ = packets * packetSize;
    t->urb_ = AllocateUrb(GET_ISO_URB_SIZE(packets));
    t->irp_ = IoAllocateIrp(static_cast<CCHAR>(device.Lower()->StackSize + 1), FALSE);
    if (t->urb_ == nullptr || t->irp_ == nullptr) {
        Destroy(t);
        return nullptr;
    }
    _URB_ISOCH_TRANSFER& u = AsUrb(t->urb_)->UrbIsochronousTransfer;
    // The handle is copied now, so a transfer made before the pipe got a new handle still uses the
    // old one.
    u.PipeHandle = pipe.handle_;
    // Offsets are fixed for the transfer's lifetime and Submit leaves them alone. Eight packets of
    // 1024 bytes start at 0, 1024 and so on up to 7168.
    for (ULONG i = 0; i < packets; ++i) u.IsoPacket[i].Offset = i * packetSize;
    return t;
}

DwUsbTransfer* DwUsbTransfer::CreateBulk(DwUsbDevice& device, DwUsbPipe& pipe, PUCHAR buffer, ULONG size)
{
    void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(DwUsbTransfer), kDwUsbPoolTag);
    if (block == nullptr) return nullptr;
    auto* t = new (block) DwUsbTransfer();
    t->device_ = &device;
    t->buffer_ = buffer;
    t->bufferSize_ = size;
    t->urb_ = AllocateUrb(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    t->irp_ = IoAllocateIrp(static_cast<CCHAR>(device.Lower()->StackSize + 1), FALSE);
    if (t->urb_ == nullptr || t->irp_ == nullptr) {
        Destroy(t);
        return nullptr;
    }
    AsUrb(t->urb_)->UrbBulkOrInterruptTransfer.PipeHandle = pipe.handle_;
    return t;
}

// Also cleans up a half-built transfer, so either pointer may be null. It does not wait for the
// bus, so the transfer must not be in flight.
VOID DwUsbTransfer::Destroy(DwUsbTransfer* transfer)
{
    if (transfer == nullptr) return;
    if (transfer->irp_ != nullptr) IoFreeIrp(transfer->irp_);
    if (transfer->urb_ != nullptr) FreeUrb(AsUrb(transfer->urb_));
    transfer->~DwUsbTransfer();
    ExFreePoolWithTag(transfer, kDwUsbPoolTag);
}

// Starts one round; the transfer must not be in flight, since the URB and IRP are rebuilt in
// place. The return value does not tell the outcome: that comes through the callback and Status().
NTSTATUS DwUsbTransfer::Submit(Completion done, PVOID context)
{
    done_ = done;
    context_ = context;
    PURB urb = AsUrb(urb_);
    if (iso_) {
        _URB_ISOCH_TRANSFER& u = urb->UrbIsochronousTransfer;
        u.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        u.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(packets_));
        u.Hdr.Status = USBD_STATUS_SUCCESS;
        // With the ASAP flag the bus picks the starting frame and writes it back, which is what
        // StartFrame() returns afterwards.
        u.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP | USBD_SHORT_TRANSFER_OK;
        u.TransferBuffer = buffer_;
        u.TransferBufferLength = bufferSize_;
        u.NumberOfPackets = packets_;
        u.StartFrame = 0;
        u.ErrorCount = 0;
        // The previous round left its lengths and statuses in the packets, so they are reset.
        for (ULONG i = 0; i < packets_; ++i) {
            u.IsoPacket[i].Length = 0;
            u.IsoPacket[i].Status = USBD_STATUS_SUCCESS;
        }
    } else {
        // The pipe handle lives only in the URB, so it is read out before the URB is built anew.
        const USBD_PIPE_HANDLE pipe = urb->UrbBulkOrInterruptTransfer.PipeHandle;
        UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer_, nullptr,
                                               bufferSize_, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                               nullptr);
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    }
    // Must come before the stack location is filled, because it reinitializes the whole IRP.
    IoReuseIrp(irp_, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    // The three TRUE values have the routine called on success, error and cancellation alike.
    IoSetCompletionRoutine(irp_, OnComplete, this, TRUE, TRUE, TRUE);
    // Set before the call, because the request may complete before IoCallDriver returns.
    InterlockedExchange(&inFlight_, 1);
    // Whatever the bus does with it, it comes back through OnComplete.
    IoCallDriver(device_->Lower(), irp_);
    return STATUS_SUCCESS;
}

NTSTATUS DwUsbTransfer::OnComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto* t = static_cast<DwUsbTransfer*>(context);
    // Cleared before the callback, so that the callback may submit the transfer again. Nothing
    // here touches the transfer after the callback. It can run at DISPATCH_LEVEL and must not
    // block.
    InterlockedExchange(&t->inFlight_, 0);
    t->done_(t, t->context_);
    // The request is the transfer's own: it goes no further up.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Only asks for cancellation and does not wait; the transfer still ends through OnComplete.
VOID DwUsbTransfer::Cancel()
{
    if (inFlight_ != 0) IoCancelIrp(irp_);
}

// Meaningful once the transfer has completed. As in SubmitUrb, both the IRP and the URB must
// report success.
NTSTATUS DwUsbTransfer::Status() const
{
    const NTSTATUS status = irp_->IoStatus.Status;
    if (!NT_SUCCESS(status)) return status;
    return USBD_ERROR(AsUrb(urb_)->UrbHeader.Status) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

ULONG DwUsbTransfer::StartFrame() const { return iso_ ? AsUrb(urb_)->UrbIsochronousTransfer.StartFrame : 0; }
ULONG DwUsbTransfer::PacketCount() const { return iso_ ? packets_ : 0; }
// The packet accessors check neither the kind of transfer nor the index: use them only on an
// isochronous transfer, with i below PacketCount().
ULONG DwUsbTransfer::PacketOffset(ULONG i) const { return AsUrb(urb_)->UrbIsochronousTransfer.IsoPacket[i].Offset; }
ULONG DwUsbTransfer::PacketLength(ULONG i) const { return AsUrb(urb_)->UrbIsochronousTransfer.IsoPacket[i].Length; }
NTSTATUS DwUsbTransfer::PacketStatus(ULONG i) const { return AsUrb(urb_)->UrbIsochronousTransfer.IsoPacket[i].Status; }

// The bus overwrites the requested length with the count actually moved, so read this after
// completion; Submit puts the full buffer size back.
ULONG DwUsbTransfer::BytesTransferred() const
{
    return iso_ ? AsUrb(urb_)->UrbIsochronousTransfer.TransferBufferLength
                : AsUrb(urb_)->UrbBulkOrInterruptTransfer.TransferBufferLength;
}
