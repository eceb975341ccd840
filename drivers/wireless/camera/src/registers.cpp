// Register access: the bridge's registers, its register pages and 16-bit
// space through vendor requests, and the sensor's registers over the
// bridge's serial bus.
#include "camera.h"

namespace {

// Bridge registers of the serial bus.
constexpr USHORT kBusWidth = 0xB334;
constexpr USHORT kBusWriteHigh = 0xB336;
constexpr USHORT kBusWriteLow = 0xB337;
constexpr USHORT kBusCommand = 0xB339;
constexpr USHORT kBusRegister = 0xB33A;
constexpr USHORT kBusBusy = 0xB33B;
constexpr USHORT kBusReadHigh = 0xB33C;
constexpr USHORT kBusReadLow = 0xB33D;
constexpr USHORT kBusDiscard = 0xB33E;
constexpr USHORT kBusStatus = 0xB33F;
// A mask, not a whole value: the sensor routines start a transfer only while this bit of
// kBusStatus is set, and ignore the other bits.
constexpr UCHAR kBusReady = 0x02;
constexpr UCHAR kCommandRead = 2;
constexpr UCHAR kCommandWrite = 1;

// Sends a request without a data stage: the buffer and length are null, so everything the device
// gets has to fit in `value` and `index`.
NTSTATUS VendorOut(PCAMERA_CONTEXT context, UCHAR request, USHORT value, USHORT index)
{
    return USBCAMD_ControlVendorCommand(context, request, value, index, nullptr, nullptr, FALSE, nullptr, nullptr);
}

// An IN request for `length` bytes; a device that answers fewer fails it.
NTSTATUS VendorIn(PCAMERA_CONTEXT context, UCHAR request, USHORT value, USHORT index, PUCHAR data, ULONG length)
{
    // The length goes in as the buffer's capacity and comes back as the count transferred, which
    // is what the check below compares.
    ULONG returned = length;
    NTSTATUS status =
        USBCAMD_ControlVendorCommand(context, request, value, index, data, &returned, TRUE, nullptr, nullptr);
    if (NT_SUCCESS(status) && returned < length) status = STATUS_DEVICE_DATA_ERROR;
    return status;
}

// Turns the status into a bool so that the sensor routines can chain bus steps with && and stop at
// the first failure.
bool ReadByte(PCAMERA_CONTEXT context, USHORT address, PUCHAR value)
{
    return NT_SUCCESS(CamReadBridgeReg(context, address, value));
}

}  // namespace

NTSTATUS CamWriteBridgeReg(PCAMERA_CONTEXT context, USHORT address, UCHAR value)
{
    return VendorOut(context, 0xA0, value, address);
}

NTSTATUS CamReadBridgeReg(PCAMERA_CONTEXT context, USHORT address, PUCHAR value)
{
    // Reads into a local, so the caller's byte changes only when the request succeeds.
    UCHAR byte = 0;
    NTSTATUS status = VendorIn(context, 0xA1, 1, address, &byte, 1);
    if (NT_SUCCESS(status)) *value = byte;
    return status;
}

NTSTATUS CamWritePageReg(PCAMERA_CONTEXT context, UCHAR page, USHORT address, UCHAR value)
{
    // The page takes the high byte and the data the low one: page 0x25 with value 0x10 is sent as
    // 0x2510.
    return VendorOut(context, 0xA5, static_cast<USHORT>(page << 8 | value), address);
}

NTSTATUS CamReadPageReg(PCAMERA_CONTEXT context, UCHAR page, USHORT address, PUCHAR value)
{
    // Pages 0x25 and 0x26 answer request 0xA5, pages 0xA0 and 0x4A request 0xA6.
    const UCHAR request = page == 0x25 || page == 0x26 ? 0xA5 : 0xA6;
    UCHAR byte = 0;
    NTSTATUS status = VendorIn(context, request, static_cast<USHORT>(page << 8), address, &byte, 1);
    if (NT_SUCCESS(status)) *value = byte;
    return status;
}

NTSTATUS CamWriteWideReg(PCAMERA_CONTEXT context, USHORT address, USHORT value)
{
    return VendorOut(context, 0xA9, value, address);
}

NTSTATUS CamReadWideReg(PCAMERA_CONTEXT context, USHORT address, PUSHORT value)
{
    UCHAR bytes[2] = {};
    NTSTATUS status = VendorIn(context, 0xAA, 1, address, bytes, 2);
    // The device sends the low byte first: bytes 0x34, 0x12 become 0x1234.
    if (NT_SUCCESS(status)) *value = static_cast<USHORT>(bytes[0] | bytes[1] << 8);
    return status;
}

VOID CamDelayMs(ULONG milliseconds)
{
    LARGE_INTEGER interval;
    // A negative interval is relative to now, in units of 100 ns: 21 ms becomes -210000. The wait
    // blocks the thread, so callers must run below DISPATCH_LEVEL.
    interval.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// BusLock is a kernel mutex, which its owning thread can take again. Detection and the table
// runner rely on this, holding it while the sensor routines lock it once more. Each lock needs its
// own unlock on the same thread.
VOID CamLockBus(PCAMERA_CONTEXT context)
{
    KeWaitForSingleObject(&context->BusLock, Executive, KernelMode, FALSE, nullptr);
}

VOID CamUnlockBus(PCAMERA_CONTEXT context) { KeReleaseMutex(&context->BusLock, FALSE); }

// Returns 1 on success and 0 on failure; *value is written only on success. The lock covers the
// whole sequence because the register, command and data registers are shared by every transfer.
ULONG CamReadSensorReg(PCAMERA_CONTEXT context, UCHAR reg, PUSHORT value)
{
    CamLockBus(context);
    ULONG ok = 0;
    UCHAR status = 0;
    if (ReadByte(context, kBusStatus, &status) && (status & kBusReady) == 0) {
        CamDelayMs(21);
        // There is one retry only. A failed second read clears the status, so the transfer below
        // is skipped.
        if (!ReadByte(context, kBusStatus, &status)) status = 0;
    }
    if ((status & kBusReady) != 0 && NT_SUCCESS(CamWriteBridgeReg(context, kBusRegister, reg)) &&
        NT_SUCCESS(CamWriteBridgeReg(context, kBusCommand, kCommandRead))) {
        UCHAR busy = 1;
        // A read that is still busy gets one more look after 21 ms; if it is busy even then, the
        // call fails without fetching data.
        bool read = ReadByte(context, kBusBusy, &busy);
        if (read && busy != 0) {
            CamDelayMs(21);
            read = ReadByte(context, kBusBusy, &busy);
        }
        UCHAR discard = 0, low = 0, high = 0, width = 0;
        // The value of kBusDiscard is dropped, but its read must succeed and comes before the data
        // registers. The width then picks the result: 2 joins both bytes, anything else takes the
        // high register alone.
        if (read && busy == 0 && ReadByte(context, kBusDiscard, &discard) && ReadByte(context, kBusReadLow, &low) &&
            ReadByte(context, kBusReadHigh, &high) && ReadByte(context, kBusWidth, &width)) {
            *value = width == 2 ? static_cast<USHORT>(high << 8 | low) : high;
            ok = 1;
        }
    }
    CamUnlockBus(context);
    return ok;
}

ULONG CamWriteSensorReg(PCAMERA_CONTEXT context, UCHAR reg, USHORT value)
{
    CamLockBus(context);
    ULONG ok = 0;
    UCHAR status = 0;
    if (ReadByte(context, kBusStatus, &status) && (status & kBusReady) == 0) {
        CamDelayMs(1);
        if (!ReadByte(context, kBusStatus, &status)) status = 0;
    }
    // The bridge's current width setting decides how many data bytes are loaded, so whoever sets
    // 0xB334 also chooses the format of later writes.
    UCHAR width = 0;
    if ((status & kBusReady) != 0 && NT_SUCCESS(CamWriteBridgeReg(context, kBusRegister, reg)) &&
        ReadByte(context, kBusWidth, &width)) {
        bool written;
        if (width == 2) {
            written = NT_SUCCESS(CamWriteBridgeReg(context, kBusWriteHigh, static_cast<UCHAR>(value >> 8))) &&
                      NT_SUCCESS(CamWriteBridgeReg(context, kBusWriteLow, static_cast<UCHAR>(value)));
        } else {
            // A single byte travels in the high register, as in the read path; the upper half of
            // `value` is dropped, so 0x0180 sends 0x80.
            written = NT_SUCCESS(CamWriteBridgeReg(context, kBusWriteHigh, static_cast<UCHAR>(value)));
        }
        UCHAR busy = 1;
        // The data must be loaded before the command starts the transfer. Success also needs the
        // busy register to read 0 straight afterwards; there is no second look here.
        if (written && NT_SUCCESS(CamWriteBridgeReg(context, kBusCommand, kCommandWrite)) &&
            ReadByte(context, kBusBusy, &busy) && busy == 0) {
            ok = 1;
        }
    }
    CamUnlockBus(context);
    return ok;
}
