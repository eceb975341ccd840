// The framework's USB requests: synchronous requests to the device below,
// vendor commands, alternate settings, pipe abort and reset, and the hub's
// port requests.
#include <cstring>

#include "camfw.h"

namespace {

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from finishing the IRP, so it
// still belongs to CallLower, which reads its status and frees it after the event is set.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// An internal device control to the device below, waited for at most
// `timeoutMs` (then cancelled and waited for again). STATUS_IO_TIMEOUT, or
// `timeoutStatus` when given, after a time-out.
NTSTATUS CallLower(CAMFW_DEVICE_EXTENSION* device, ULONG ioControlCode, PVOID argument1, LONG timeoutMs,
                   NTSTATUS timeoutStatus)
{
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(device->LowerDevice->StackSize + 1), FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    next->Parameters.Others.Argument1 = argument1;
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    // Preset so that a driver which completes the IRP without setting a status reports a failure
    // and not an accidental success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    NTSTATUS status = IoCallDriver(device->LowerDevice, irp);
    // Any other return means the IRP has already completed and SignalDone has run, so there is
    // nothing to wait for. The result is then read from the IRP, not from this return value.
    if (status == STATUS_PENDING) {
        LARGE_INTEGER timeout = CamFwRelativeMs(timeoutMs);
        if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
            IoCancelIrp(irp);
            // This second wait has no limit. The event lives on this stack and the argument
            // belongs to the caller, so returning while the lower driver still holds the IRP would
            // let it write to dead memory.
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            IoFreeIrp(irp);
            // Given even if the request finished normally just before the cancel; the IRP's own
            // status is dropped.
            return timeoutStatus;
        }
    }
    status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

}  // namespace

// Sends one URB and blocks until it is done, so it must be called below DISPATCH_LEVEL. The URB
// stays the caller's and may be freed on return, after a time-out too. The semaphore unit is held
// through the cancel and its second wait.
NTSTATUS CamFwCallUsbd(CAMFW_DEVICE_EXTENSION* device, PURB urb)
{
    if (device->DeviceState == CAMFW_DEVICE_REMOVED) return STATUS_DEVICE_NOT_CONNECTED;
    KeWaitForSingleObject(&device->UsbCallSemaphore, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = CallLower(device, IOCTL_INTERNAL_USB_SUBMIT_URB, urb, CAMFW_USB_CALL_TIMEOUT_MS, STATUS_IO_TIMEOUT);
    KeReleaseSemaphore(&device->UsbCallSemaphore, 0, 1, FALSE);
    return status;
}

// ---- vendor commands ----

namespace {

// The arguments of a vendor command carried over to a worker thread. Buffer is the caller's own
// pointer, not a copy, so it must stay valid until Complete is called; Length is a copy of the
// value.
struct VendorWork {
    WORK_QUEUE_ITEM Item;
    CAMFW_DEVICE_EXTENSION* Device;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    PVOID Buffer;
    ULONG Length;
    BOOLEAN GetData;
    PCOMMAND_COMPLETE_FUNCTION Complete;
    PVOID Context;
};

NTSTATUS SendVendorCommand(CAMFW_DEVICE_EXTENSION* device, UCHAR request, USHORT value, USHORT index, PVOID buffer,
                           PULONG bufferLength, BOOLEAN getData)
{
    // If either pointer is null the length is 0, no data buffer is allocated and the request goes
    // out without data.
    const ULONG length = bufferLength != nullptr && buffer != nullptr ? *bufferLength : 0;
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                                                        CAMFW_POOL_TAG));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PUCHAR data = nullptr;
    if (length > 0) {
        // The transfer uses a nonpaged copy, never the caller's buffer itself.
        data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length, CAMFW_POOL_TAG));
        if (data == nullptr) {
            ExFreePoolWithTag(urb, CAMFW_POOL_TAG);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Cleared so that bytes the device leaves unwritten don't hold old pool contents.
        if (getData) {
            RtlZeroMemory(data, length);
        } else {
            RtlCopyMemory(data, buffer, length);
        }
    }
    RtlZeroMemory(urb, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    auto& vendor = urb->UrbControlVendorClassRequest;
    vendor.Hdr.Length = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    vendor.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
    vendor.TransferFlags = getData ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0;
    vendor.TransferBufferLength = length;
    vendor.TransferBuffer = data;
    vendor.Request = request;
    vendor.Value = value;
    vendor.Index = index;
    NTSTATUS status = CamFwCallUsbd(device, urb);
    // On failure the caller's buffer and length stay as they were. On a successful read of 8 bytes
    // answered with 3, 3 bytes are copied and the length becomes 3.
    if (NT_SUCCESS(status) && getData && bufferLength != nullptr) {
        // The device may answer fewer bytes than asked, never more.
        const ULONG returned = vendor.TransferBufferLength < length ? vendor.TransferBufferLength : length;
        if (returned > 0) RtlCopyMemory(buffer, data, returned);
        *bufferLength = returned;
    }
    if (data != nullptr) ExFreePoolWithTag(data, CAMFW_POOL_TAG);
    ExFreePoolWithTag(urb, CAMFW_POOL_TAG);
    return status;
}

// Runs at PASSIVE_LEVEL, where SendVendorCommand may wait. The callback comes before the free
// because its context is read from the work item.
VOID VendorWorkItem(PVOID parameter)
{
    auto* work = static_cast<VendorWork*>(parameter);
    ULONG length = work->Length;
    NTSTATUS status =
        SendVendorCommand(work->Device, work->Request, work->Value, work->Index, work->Buffer, &length, work->GetData);
    if (work->Complete != nullptr) work->Complete(CamFwCameraContext(work->Device), work->Context, status);
    ExFreePoolWithTag(work, CAMFW_POOL_TAG);
}

}  // namespace

// At DISPATCH_LEVEL waiting is forbidden, so the command is queued and STATUS_PENDING returned;
// its real outcome then reaches only the callback. Below that level the command runs here, and the
// callback is called before the same status is returned. If the work item can't be allocated, the
// callback is not called.
NTSTATUS USBCAMD_ControlVendorCommand(PVOID deviceContext, UCHAR request, USHORT value, USHORT index, PVOID buffer,
                                      PULONG bufferLength, BOOLEAN getData, PCOMMAND_COMPLETE_FUNCTION commandComplete,
                                      PVOID commandContext)
{
    CAMFW_DEVICE_EXTENSION* device = CamFwDeviceFromContext(deviceContext);
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        auto* work = static_cast<VendorWork*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(VendorWork), CAMFW_POOL_TAG));
        if (work == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        *work = VendorWork{{}, device, request, value, index, buffer,
                           bufferLength != nullptr ? *bufferLength : 0, getData, commandComplete, commandContext};
        ExInitializeWorkItem(&work->Item, VendorWorkItem, work);
        ExQueueWorkItem(&work->Item, CriticalWorkQueue);
        return STATUS_PENDING;
    }
    NTSTATUS status = SendVendorCommand(device, request, value, index, buffer, bufferLength, getData);
    if (commandComplete != nullptr) commandComplete(deviceContext, commandContext, status);
    return status;
}

// ---- alternate settings ----

NTSTATUS USBCAMD_SelectAlternateInterface(PVOID deviceContext, PUSBD_INTERFACE_INFORMATION requestInterface)
{
    CAMFW_DEVICE_EXTENSION* device = CamFwDeviceFromContext(deviceContext);
    if (requestInterface == nullptr || device->Interface == nullptr) return STATUS_INVALID_PARAMETER;
    const ULONG pipes = requestInterface->NumberOfPipes;
    // The structure already declares one pipe entry, so zero pipes are sized as one.
    const ULONG interfaceSize = GET_USBD_INTERFACE_SIZE(pipes == 0 ? 1 : pipes);
    // Guards the copy below, which reads interfaceSize bytes from the caller's structure.
    if (requestInterface->Length < interfaceSize) return STATUS_INVALID_PARAMETER;
    if (device->Version == USBCAMD_VERSION_200 && !NT_SUCCESS(CamFwStopAllPipes(device, TRUE))) {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    const ULONG urbSize = GET_SELECT_INTERFACE_REQUEST_SIZE(pipes == 0 ? 1 : pipes);
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, urbSize, CAMFW_POOL_TAG));
    // Stands if the URB can't be allocated; the code then still reaches the restart at the end.
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (urb != nullptr) {
        RtlZeroMemory(urb, urbSize);
        urb->UrbHeader.Length = static_cast<USHORT>(urbSize);
        urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
        urb->UrbSelectInterface.ConfigurationHandle = device->ConfigurationHandle;
        RtlCopyMemory(&urb->UrbSelectInterface.Interface, requestInterface, interfaceSize);
        USBD_INTERFACE_INFORMATION& info = urb->UrbSelectInterface.Interface;
        info.Length = static_cast<USHORT>(interfaceSize);
        if (device->WideTransfer == 0) {
            // Only the first two pipes get this limit of 98304 bytes; later ones keep the caller's
            // values.
            for (ULONG i = 0; i < pipes && i < 2; ++i) info.Pipes[i].MaximumTransferSize = 0x18000;
        }
        status = CamFwCallUsbd(device, urb);
        if (NT_SUCCESS(status)) {
            // Same pipes in every setting: the copies keep their size.
            const ULONG keep = device->Interface->Length < info.Length ? device->Interface->Length : info.Length;
            // The completed URB carries the new pipe handles. PipeRequest takes its handles from
            // device->Interface, so without this copy aborts and resets would use the old ones.
            RtlCopyMemory(device->Interface, &info, keep);
            RtlCopyMemory(requestInterface, &info, interfaceSize);
        }
        ExFreePoolWithTag(urb, CAMFW_POOL_TAG);
    }
    // Runs whether the selection succeeded or failed, to undo the stop made above.
    if (device->Version == USBCAMD_VERSION_200) CamFwRestartKeptTransfers(device);
    return status;
}

// ---- pipes ----

namespace {

// A pipe number outside the current interface counts as nothing to do and succeeds: with 3 pipes,
// 0 to 2 send a URB, while -1 and 3 return at once.
NTSTATUS PipeRequest(CAMFW_DEVICE_EXTENSION* device, LONG pipe, USHORT function)
{
    if (pipe < 0 || device->Interface == nullptr || static_cast<ULONG>(pipe) >= device->Interface->NumberOfPipes) {
        return STATUS_SUCCESS;
    }
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_PIPE_REQUEST), CAMFW_POOL_TAG));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, sizeof(_URB_PIPE_REQUEST));
    urb->UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    urb->UrbHeader.Function = function;
    urb->UrbPipeRequest.PipeHandle = device->Interface->Pipes[pipe].PipeHandle;
    NTSTATUS status = CamFwCallUsbd(device, urb);
    ExFreePoolWithTag(urb, CAMFW_POOL_TAG);
    return status;
}

}  // namespace

NTSTATUS CamFwAbortPipe(CAMFW_DEVICE_EXTENSION* device, LONG pipe)
{
    return PipeRequest(device, pipe, URB_FUNCTION_ABORT_PIPE);
}

// Clears a stall on the pipe. Transfers still pending there should be aborted first, with
// CamFwAbortPipe.
NTSTATUS CamFwResetPipe(CAMFW_DEVICE_EXTENSION* device, LONG pipe)
{
    return PipeRequest(device, pipe, URB_FUNCTION_RESET_PIPE);
}

// ---- the hub's port ----

NTSTATUS CamFwGetPortStatus(CAMFW_DEVICE_EXTENSION* device, PULONG portStatus)
{
    if (device->DeviceState == CAMFW_DEVICE_REMOVED) return STATUS_DEVICE_NOT_CONNECTED;
    *portStatus = 0;
    KeWaitForSingleObject(&device->ChannelSemaphore, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status =
        CallLower(device, IOCTL_INTERNAL_USB_GET_PORT_STATUS, portStatus, CAMFW_PORT_TIMEOUT_MS, STATUS_UNSUCCESSFUL);
    KeReleaseSemaphore(&device->ChannelSemaphore, 0, 1, FALSE);
    return status;
}

// Takes neither semaphore, so it can run while a URB or a port query is in progress.
NTSTATUS CamFwEnablePort(CAMFW_DEVICE_EXTENSION* device)
{
    if (device->DeviceState == CAMFW_DEVICE_REMOVED) return STATUS_DEVICE_NOT_CONNECTED;
    return CallLower(device, IOCTL_INTERNAL_USB_ENABLE_PORT, nullptr, CAMFW_PORT_TIMEOUT_MS, STATUS_UNSUCCESSFUL);
}
