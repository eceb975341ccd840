// The kit's USB wrappers: a device (descriptors, configuration and
// interface selection, control transfers, endpoint features, port status),
// its pipes, and asynchronous transfers (isochronous and bulk) that carry
// their own request and complete through a routine at DISPATCH_LEVEL.
//
// Every synchronous call is for PASSIVE_LEVEL and goes down to the device
// below the driver's (the bus driver's stack). A transfer is built once,
// submitted, completed, and may be submitted again from its completion
// routine; Cancel asks the bus to give it back early.
#pragma once

#include "kernel/kernel.h"

inline constexpr ULONG kDwUsbPoolTag = MAKE_POOL_TAG('D', 'w', 'U', 's');

// An endpoint of the selected interface setting.
class DwUsbPipe {
public:
    explicit DwUsbPipe(UCHAR address = 0) : address_(address) {}
    UCHAR Address() const { return address_; }
    VOID SetAddress(UCHAR address) { address_ = address; }
    // Whether the selected setting has this endpoint.
    bool Present() const { return handle_ != nullptr; }
    USHORT MaxPacketSize() const { return maxPacket_; }
    ULONG MaxTransferSize() const { return maxTransfer_; }
    VOID SetMaxTransferSize(ULONG bytes) { maxTransfer_ = bytes; }

private:
    friend class DwUsbDevice;
    friend class DwUsbTransfer;
    UCHAR address_;
    USHORT maxPacket_ = 0;
    ULONG maxTransfer_ = 4096;
    PVOID handle_ = nullptr;
};

class DwUsbDevice;

// One asynchronous transfer: its request, its URB and the caller's buffer.
class DwUsbTransfer {
public:
    using Completion = VOID (*)(DwUsbTransfer* transfer, PVOID context);

    // An isochronous IN transfer of `packets` packets of `packetSize` bytes
    // over `buffer` (start as soon as possible); null without pool.
    static DwUsbTransfer* CreateIso(DwUsbDevice& device, DwUsbPipe& pipe, ULONG packets, ULONG packetSize, PUCHAR buffer);
    // A bulk IN transfer over `buffer` of `size` bytes (short transfers ok).
    static DwUsbTransfer* CreateBulk(DwUsbDevice& device, DwUsbPipe& pipe, PUCHAR buffer, ULONG size);
    static VOID Destroy(DwUsbTransfer* transfer);

    // Hands the transfer to the bus; `done` runs at DISPATCH_LEVEL when it
    // comes back (also when it fails at once).
    NTSTATUS Submit(Completion done, PVOID context);
    // Asks the bus to return the transfer early (nothing when not in flight).
    VOID Cancel();
    bool InFlight() const { return inFlight_ != 0; }

    // The results, valid in and after the completion routine.
    NTSTATUS Status() const;
    ULONG StartFrame() const;
    ULONG PacketCount() const;
    ULONG PacketOffset(ULONG i) const;
    ULONG PacketLength(ULONG i) const;
    NTSTATUS PacketStatus(ULONG i) const;
    ULONG BytesTransferred() const;
    PUCHAR Buffer() const { return buffer_; }

private:
    DwUsbTransfer() = default;
    static NTSTATUS OnComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);

    DwUsbDevice* device_ = nullptr;
    PIRP irp_ = nullptr;
    PVOID urb_ = nullptr;
    PUCHAR buffer_ = nullptr;
    ULONG bufferSize_ = 0;
    ULONG packets_ = 0;
    bool iso_ = false;
    volatile LONG inFlight_ = 0;
    Completion done_ = nullptr;
    PVOID context_ = nullptr;
};

class DwUsbDevice {
public:
    static void* operator new(std::size_t size) noexcept { return ExAllocatePoolWithTag(NonPagedPool, size, kDwUsbPoolTag); }
    static void operator delete(void* block) noexcept
    {
        if (block != nullptr) ExFreePoolWithTag(block, kDwUsbPoolTag);
    }

    // The device whose bus stack starts at `lower`.
    explicit DwUsbDevice(PDEVICE_OBJECT lower);
    ~DwUsbDevice();
    DwUsbDevice(const DwUsbDevice&) = delete;
    DwUsbDevice& operator=(const DwUsbDevice&) = delete;

    PDEVICE_OBJECT Lower() const { return lower_; }

    // The 18-byte device descriptor.
    NTSTATUS ReadDeviceDescriptor(PUCHAR descriptor18);
    // The whole configuration descriptor of configuration `index` (0-based)
    // into pool (kDwUsbPoolTag), which the caller frees.
    NTSTATUS ReadConfigurationDescriptor(UCHAR index, PUCHAR* descriptor, PULONG length);
    // Selects a configuration: the one with `value`, or when `value` is 0 the
    // first whose interface 0 setting 0 has an endpoint for every pipe.
    // Each pipe learns whether the setting has it and its packet size.
    NTSTATUS SelectConfiguration(UCHAR value, DwUsbPipe* const* pipes, ULONG count);
    NTSTATUS SelectInterface(UCHAR interfaceNumber, UCHAR alternate, DwUsbPipe* const* pipes, ULONG count);
    NTSTATUS Unconfigure();
    bool Configured() const { return configuration_ != nullptr; }
    // The selected configuration's whole descriptor (null when none).
    const UCHAR* ConfigurationDescriptor(PULONG length) const
    {
        *length = configLength_;
        return configDescriptor_;
    }

    // A control transfer on `pipe` (a message pipe, or the default pipe when null).
    NTSTATUS ControlTransfer(DwUsbPipe* pipe, bool in, UCHAR requestType, UCHAR request, USHORT value, USHORT index,
                             PVOID data, ULONG length);
    NTSTATUS ResetPipe(DwUsbPipe& pipe);
    NTSTATUS SetEndpointHalt(UCHAR endpoint, bool halt);
    // The port's status flags (0 when the device is gone from its port).
    NTSTATUS GetPortStatus(PULONG status);

private:
    friend class DwUsbTransfer;
    NTSTATUS SubmitUrb(PVOID urb);
    NTSTATUS FillPipes(PVOID interfaceInfo, DwUsbPipe* const* pipes, ULONG count);
    static VOID SetTransferSizes(PUCHAR config, ULONG length, PVOID interfaceDescriptor, PVOID interfaceInfo,
                                 DwUsbPipe* const* pipes, ULONG count);

    PDEVICE_OBJECT lower_;
    PVOID configuration_ = nullptr;  // the selected configuration's handle
    PUCHAR configDescriptor_ = nullptr;
    ULONG configLength_ = 0;
};
