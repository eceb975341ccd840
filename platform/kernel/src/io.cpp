// The I/O manager: requests, completion and cancel, device and driver
// objects, I/O work items, device interfaces.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "dispatcher.h"
#include "kernel/io.h"
#include "kernel/pool.h"
#include "kernel/rtl.h"
#include "kernel/system.h"
#include "win32/guid.h"

namespace kernel::detail {

namespace {

// Carries I/O requests from allocation through dispatch to completion, and keeps the records of
// devices, drivers and interfaces around them. Each request lies behind a header whose marks let
// the calls report a freed request or a second completion. IoCallDriver moves a request down one
// stack location at a time, and IoCompleteRequest walks back up, running completion routines. At
// the top, requests from the IoBuild calls are finished and freed, while those from IoAllocateIrp
// must have been stopped by their owner. The shared tables sit in IoState under one mutex, and
// misuse is reported through Fault.
constexpr std::uint32_t kLiveIrp = 0x49525021;   // "!PRI"
constexpr std::uint32_t kFreedIrp = 0x44454546;  // "FEED"

// The stand-in's bookkeeping, in front of every request.
struct IrpHeader {
    std::atomic<std::uint32_t> magic;
    bool fromIoManager;  // IoBuild*: finished and freed when completion reaches the top
    // 1 while an IoCompleteRequest call is walking the stack; back to 0 while a completion routine
    // runs and whenever the request is sent down again.
    std::atomic<int> completing;
    // Return address of the call that made the request, used to name its maker in faults and leak
    // lists.
    const void* origin;
    PVOID systemBuffer;  // METHOD_BUFFERED copy, freed with the request
    // The caller's memory, not owned. It stays null unless a buffered copy has to be returned,
    // which is what FinishAtTop tests.
    PVOID outputBuffer;
    ULONG outputLength;
};

// Rounded up to a multiple of 16 so the request behind the header keeps the block's alignment; a
// 40-byte header would take 48.
constexpr std::size_t kHeaderSize = (sizeof(IrpHeader) + 15) / 16 * 16;

// Pure arithmetic with no check of the magic, so it relies on the layout made by AllocateIrp.
IrpHeader* HeaderOf(PIRP irp) { return reinterpret_cast<IrpHeader*>(reinterpret_cast<char*>(irp) - kHeaderSize); }

struct IoState {
    std::mutex lock;  // guards everything here; never held while calling a driver
    std::unordered_set<IrpHeader*> liveIrps;
    std::deque<IrpHeader*> freedIrps;  // kept a while, so a late use is seen, not a crash
    std::unordered_map<PDEVICE_OBJECT, const void*> devices;  // live devices -> creator
    std::unordered_map<PDRIVER_OBJECT, std::string> drivers;
    struct Keys {
        std::string hardware;
        std::string driver;
    };
    std::unordered_map<PDEVICE_OBJECT, Keys> registryKeys;
    std::vector<kernel::DeviceInterface> interfaces;
    // The version IoIsWdmVersionAvailable answers for until SetWdmVersion replaces it.
    UCHAR wdmMajor = 1;
    UCHAR wdmMinor = 0x20;
};

IoState& Io()
{
    static IoState* state = new IoState;
    return *state;
}

// When one more than this is waiting, the oldest block is really released, and a late use of it
// can no longer be recognised.
constexpr std::size_t kFreedIrpsKept = 512;

KSPIN_LOCK g_cancelSpinLock = 0;

std::string Address(const void* p)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// Reports the fault itself, under the name in what; on false the caller must return without
// touching the request. A freed request is recognised because FreeIrp keeps its block for a while.
bool IsLive(PIRP irp, const char* what)
{
    if (irp == nullptr) {
        Fault(std::string(what) + ": null request");
        return false;
    }
    IrpHeader* header = HeaderOf(irp);
    if (header->magic == kLiveIrp) return true;
    Fault(std::string(what) + ": request " + Address(irp) +
          (header->magic == kFreedIrp ? " used after it was freed" : " was not made by the I/O manager"));
    return false;
}

PIRP AllocateIrp(CCHAR stackSize, const void* origin)
{
    if (stackSize < 1) {
        Fault("IoAllocateIrp: stack size " + std::to_string(stackSize));
        return nullptr;
    }
    // One block holds the header, the request and its stack locations, in that order; irp + 1 is
    // therefore the first stack location.
    std::size_t size = kHeaderSize + sizeof(IRP) + sizeof(IO_STACK_LOCATION) * static_cast<std::size_t>(stackSize);
    auto* block = static_cast<char*>(::operator new(size, std::align_val_t(16)));
    std::memset(block, 0, size);
    // Constructed in place after the zero fill, which starts the life of its atomics; FreeIrp must
    // call the destructor by hand.
    auto* header = new (block) IrpHeader{{kLiveIrp}, false, {0}, origin, nullptr, nullptr, 0};
    auto* irp = reinterpret_cast<PIRP>(block + kHeaderSize);
    irp->Type = 6;
    irp->Size = static_cast<USHORT>(sizeof(IRP) + sizeof(IO_STACK_LOCATION) * static_cast<std::size_t>(stackSize));
    irp->StackCount = stackSize;
    // Starts one past the last location, as does the stack pointer below. With a stack size of 3
    // this is 4, and the first IoCallDriver makes location 3 current.
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    auto* stack = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
    irp->Tail.Overlay.CurrentStackLocation = stack + stackSize;
    InitializeListHead(&irp->ThreadListEntry);
    std::lock_guard guard(Io().lock);
    Io().liveIrps.insert(header);
    return irp;
}

void FreeIrp(PIRP irp)
{
    IrpHeader* header = HeaderOf(irp);
    if (header->systemBuffer != nullptr) ::operator delete(header->systemBuffer);
    header->systemBuffer = nullptr;
    // Marked before the block joins the freed list, so IsLive refuses the request from here on
    // although its memory remains.
    header->magic = kFreedIrp;
    IrpHeader* drop = nullptr;
    {
        std::lock_guard guard(Io().lock);
        Io().liveIrps.erase(header);
        Io().freedIrps.push_back(header);
        if (Io().freedIrps.size() > kFreedIrpsKept) {
            drop = Io().freedIrps.front();
            Io().freedIrps.pop_front();
        }
    }
    // Released outside the lock. It is the oldest block in the list, not the one just freed, and
    // it needs the same alignment as its allocation.
    if (drop != nullptr) {
        drop->~IrpHeader();
        ::operator delete(reinterpret_cast<char*>(drop), std::align_val_t(16));
    }
}

// Takes out the routine and control bits so that a location already passed cannot trigger its
// completion again. The major function, parameters and device are left alone.
void ClearStackLocation(PIO_STACK_LOCATION stack)
{
    stack->MinorFunction = 0;
    stack->Flags = 0;
    stack->Control = 0;
    stack->CompletionRoutine = nullptr;
    stack->Context = nullptr;
}

// The request has left every stack location: the I/O manager finishes the
// requests it built.
void FinishAtTop(PIRP irp)
{
    IrpHeader* header = HeaderOf(irp);
    // The request is only reported, not freed, so it also remains in the list of live requests.
    if (!header->fromIoManager) {
        Fault("IoCompleteRequest: the completion of request " + Address(irp) + " from IoAllocateIrp (made by " +
              RoutineName(header->origin) +
              ") reached the top; its owner must stop it with STATUS_MORE_PROCESSING_REQUIRED and free it");
        return;
    }
    if (header->outputBuffer != nullptr && header->systemBuffer != nullptr && NT_SUCCESS(irp->IoStatus.Status)) {
        // The driver's count is not allowed past the caller's buffer: Information 100 with a
        // 64-byte buffer copies 64.
        std::size_t n = std::min<std::size_t>(irp->IoStatus.Information, header->outputLength);
        std::memcpy(header->outputBuffer, header->systemBuffer, n);
    }
    if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
    // Read out before the request is freed. The event is set last, because the waiter may at once
    // use the results or give up the memory of its status block and buffer.
    PKEVENT event = irp->UserEvent;
    FreeIrp(irp);
    if (event != nullptr) KeSetEvent(event, 0, FALSE);
}

// Relies on the lock word holding the number of the thread that owns it, so a lock held by another
// thread does not count.
bool CancelLockHeldByCaller()
{
    return __atomic_load_n(&g_cancelSpinLock, __ATOMIC_RELAXED) == static_cast<ULONG_PTR>(Self().number);
}

// The caller must hold the state lock, since this reads registryKeys. A hardware key ending in
// Enum\USB\X\1 gives USB#X#1; a device without one is named by its address.
std::string DeviceName(PDEVICE_OBJECT device)
{
    auto& keys = Io().registryKeys;
    auto it = keys.find(device);
    if (it != keys.end() && !it->second.hardware.empty()) {
        std::string name = it->second.hardware;
        auto slash = name.find("Enum\\");
        if (slash != std::string::npos) name = name.substr(slash + 5);
        for (char& c : name)
            if (c == '\\') c = '#';
        return name;
    }
    return "DEVICE" + Address(device);
}

}  // namespace

// Appends to out without clearing it, pairing each object with the code address that made it.
void ListIoObjects(std::vector<std::pair<const void*, std::string>>& out)
{
    std::lock_guard guard(Io().lock);
    for (IrpHeader* header : Io().liveIrps)
        out.emplace_back(header->origin,
                         "request " + Address(reinterpret_cast<char*>(header) + kHeaderSize) + " not freed");
    for (const auto& [device, origin] : Io().devices)
        out.emplace_back(origin, "device object " + Address(device) + " not deleted");
}

}  // namespace kernel::detail

using namespace kernel::detail;

// ---- requests ----

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN) { return AllocateIrp(stackSize, __builtin_return_address(0)); }

VOID IoFreeIrp(PIRP irp)
{
    // Turns a second free into a reported fault instead of a second entry in the freed list.
    if (!IsLive(irp, "IoFreeIrp")) return;
    FreeIrp(irp);
}

VOID IoReuseIrp(PIRP irp, NTSTATUS status)
{
    if (!IsLive(irp, "IoReuseIrp")) return;
    IrpHeader* header = HeaderOf(irp);
    // Must be saved first: the memset below wipes it along with the request, and it gives the size
    // to wipe. The header lies in front of the wiped part, so the request keeps its origin.
    CHAR stackCount = irp->StackCount;
    auto* stack = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
    std::memset(irp, 0, sizeof(IRP) + sizeof(IO_STACK_LOCATION) * static_cast<std::size_t>(stackCount));
    irp->Type = 6;
    irp->Size = static_cast<USHORT>(sizeof(IRP) + sizeof(IO_STACK_LOCATION) * static_cast<std::size_t>(stackCount));
    irp->StackCount = stackCount;
    irp->CurrentLocation = static_cast<CHAR>(stackCount + 1);
    irp->Tail.Overlay.CurrentStackLocation = stack + stackCount;
    irp->IoStatus.Status = status;
    InitializeListHead(&irp->ThreadListEntry);
    header->completing.store(0);
}

PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock)
{
    // The target's stack size gives one location to the target and to each device it was attached
    // above. The return address is taken here so that the origin is the driver, not this function.
    PIRP irp = AllocateIrp(deviceObject->StackSize, __builtin_return_address(0));
    if (irp == nullptr) return nullptr;
    IrpHeader* header = HeaderOf(irp);
    // Hands the request to the completion path, which frees it; the caller must not free it after
    // completion has reached the top.
    header->fromIoManager = true;
    irp->UserIosb = ioStatusBlock;
    irp->UserEvent = event;
    irp->UserBuffer = outputBuffer;
    // Filled in as the next location because IoCallDriver makes it the current one for the target.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;
    next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
    if ((ioControlCode & 3) == 0) {  // METHOD_BUFFERED: one system buffer both ways
        // Input and output share one buffer, so the larger length counts: 8 bytes in and 64 out
        // gives 64 bytes, the last 56 zero. If both are zero no buffer is made and SystemBuffer
        // stays null.
        std::size_t size = std::max(inputBufferLength, outputBufferLength);
        if (size > 0) {
            header->systemBuffer = ::operator new(size);
            std::memset(header->systemBuffer, 0, size);
            if (inputBuffer != nullptr) std::memcpy(header->systemBuffer, inputBuffer, inputBufferLength);
            header->outputBuffer = outputBuffer;
            header->outputLength = outputBufferLength;
        }
        irp->AssociatedIrp.SystemBuffer = header->systemBuffer;
    }
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER startingOffset, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock)
{
    PIRP irp = AllocateIrp(deviceObject->StackSize, __builtin_return_address(0));
    if (irp == nullptr) return nullptr;
    // As in IoBuildDeviceIoControlRequest, completion frees the request. No system copy is made,
    // so the driver is given the caller's own buffer through UserBuffer.
    HeaderOf(irp)->fromIoManager = true;
    irp->UserIosb = ioStatusBlock;
    irp->UserEvent = event;
    irp->UserBuffer = buffer;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = static_cast<UCHAR>(majorFunction);
    if (majorFunction == IRP_MJ_READ || majorFunction == IRP_MJ_WRITE) {
        // Writes are filled in through Read too, which relies on both having the same layout in
        // the parameters. For other major functions length and offset are ignored.
        next->Parameters.Read.Length = length;
        if (startingOffset != nullptr) next->Parameters.Read.ByteOffset = *startingOffset;
    }
    return irp;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    if (!IsLive(irp, "IoCallDriver")) return STATUS_INVALID_PARAMETER;
    // With a stack size of 2, CurrentLocation goes from 3 to 2 to 1, and a third call is refused
    // here.
    if (irp->CurrentLocation <= 1) {
        Fault("IoCallDriver: request " + Address(irp) + " has no stack location left for the device below");
        return STATUS_INVALID_PARAMETER;
    }
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    stack->DeviceObject = deviceObject;
    // A request sent again, for example from a completion routine, must be able to complete anew.
    HeaderOf(irp)->completing.store(0);
    // Keeps the index below inside the driver's dispatch table.
    if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
        Fault("IoCallDriver: major function " + std::to_string(stack->MajorFunction));
        return STATUS_INVALID_PARAMETER;
    }
    PDRIVER_DISPATCH dispatch = deviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    // The driver may have completed and freed the request by the time this returns, so nothing may
    // touch irp afterwards.
    return dispatch(deviceObject, irp);
}

VOID IoCompleteRequest(PIRP irp, CCHAR)
{
    if (!IsLive(irp, "IoCompleteRequest")) return;
    IrpHeader* header = HeaderOf(irp);
    // Catches a request whose walk is over; the exchange below catches one whose walk is still
    // going on.
    if (irp->CurrentLocation > irp->StackCount) {
        Fault("IoCompleteRequest: request " + Address(irp) +
              " completed twice (it has no current stack location: its completion is over, or it was never sent)");
        return;
    }
    // The exchange is atomic, so of two threads completing at once only one sees 0 and goes on.
    if (header->completing.exchange(1) != 0) {
        Fault("IoCompleteRequest: request " + Address(irp) + " completed twice (two completions at once)");
        return;
    }
    if (irp->IoStatus.Status == STATUS_PENDING)
        Fault("IoCompleteRequest: request " + Address(irp) + " completed with STATUS_PENDING");
    // Read as IoCancelIrp writes it: a cancel may race this completion.
    if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr) {
        Fault("IoCompleteRequest: request " + Address(irp) + " completed with its cancel routine " +
              RoutineName(reinterpret_cast<const void*>(irp->CancelRoutine)) + " still set");
        IoSetCancelRoutine(irp, nullptr);
    }
    // Completion routines run at DISPATCH_LEVEL. A caller below it is raised and must be put back
    // by restore on every way out from here.
    KIRQL callerIrql = KeGetCurrentIrql();
    KIRQL ignored;
    if (callerIrql < DISPATCH_LEVEL) KeRaiseIrql(DISPATCH_LEVEL, &ignored);
    auto restore = [&] {
        if (callerIrql < DISPATCH_LEVEL) KeLowerIrql(callerIrql);
    };
    // Starting at location 1 of 2, this visits 1 and 2 and stops when CurrentLocation is 3.
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        // Moves up before the routine is called, so that the routine finds its own driver's
        // location current. Its address and flags are in the location just left, which stack still
        // points to.
        IoSkipCurrentIrpStackLocation(irp);
        irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        // Read afresh for each location, because the routine below may have changed the status.
        NTSTATUS status = irp->IoStatus.Status;
        bool invoke = stack->CompletionRoutine != nullptr &&
                      ((NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
                       (!NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_ERROR)) ||
                       (irp->Cancel && (stack->Control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            // There is no location above when the routine was set by the maker of the request
            // itself, so it gets a null device.
            PDEVICE_OBJECT device = irp->CurrentLocation <= irp->StackCount
                                        ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                                        : nullptr;
            // Routine and context are copied out because the location is cleared before the call.
            PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
            PVOID context = stack->Context;
            ClearStackLocation(stack);
            // The routine may hand the request on (to a thread that
            // completes it further up, or frees it): it is not "being
            // completed" by this call while the routine runs.
            header->completing.store(0);
            NTSTATUS result = routine(device, irp, context);
            if (KeGetCurrentIrql() != DISPATCH_LEVEL)
                Fault("completion routine " + RoutineName(reinterpret_cast<const void*>(routine)) +
                      " returned at IRQL " + std::to_string(KeGetCurrentIrql()));
            // The routine has taken the request over and may already have freed it, so neither irp
            // nor header is touched after this.
            if (result == STATUS_MORE_PROCESSING_REQUIRED) {
                restore();
                return;
            }
            // The walk takes the request back. If the flag is already 1, another completion is
            // running and this one must leave it alone.
            if (header->completing.exchange(1) != 0) {
                Fault("IoCompleteRequest: request " + Address(irp) +
                      " completed again while its completion routine ran");
                restore();
                return;
            }
        } else {
            // Without a routine nobody else would pass the pending mark on, so it is copied to the
            // location above, if there is one. A routine that runs has to do this itself.
            if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) IoMarkIrpPending(irp);
            ClearStackLocation(stack);
        }
    }
    FinishAtTop(irp);
    restore();
}

BOOLEAN IoCancelIrp(PIRP irp)
{
    if (!IsLive(irp, "IoCancelIrp")) return FALSE;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Set even when there is no cancel routine, so a driver can still notice it and
    // SL_INVOKE_ON_CANCEL routines run at completion.
    irp->Cancel = TRUE;
    // Taken out in the same step as it is read, so a second cancel finds null and the routine is
    // not called twice.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The routine is entered with the cancel lock held and must release it, giving back this IRQL.
    irp->CancelIrql = irql;
    PDEVICE_OBJECT device =
        irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
    routine(device, irp);
    // The routine may have completed and freed the request, so only locals are used from here. A
    // lock left held is released so later cancels are not blocked.
    if (CancelLockHeldByCaller()) {
        Fault("cancel routine " + RoutineName(reinterpret_cast<const void*>(routine)) +
              " returned holding the cancel spin lock");
        IoReleaseCancelSpinLock(irql);
    }
    return TRUE;
}

VOID IoAcquireCancelSpinLock(PKIRQL irql) { KeAcquireSpinLock(&g_cancelSpinLock, irql); }

VOID IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&g_cancelSpinLock, irql); }

// ---- devices and drivers ----

namespace {

// Default for each major function a driver does not set. It returns the constant, because the
// request may be gone once it is completed.
NTSTATUS InvalidRequest(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace

namespace kernel {

PDRIVER_OBJECT CreateDriverObject(const std::string& name)
{
    auto* driver = new DRIVER_OBJECT{};
    driver->Type = 4;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = new DRIVER_EXTENSION{};
    driver->DriverExtension->DriverObject = driver;
    // With each slot filled, IoCallDriver can call through the table without a null test.
    for (auto& dispatch : driver->MajorFunction) dispatch = InvalidRequest;
    MakeUnicodeString(name, &driver->DriverName);
    std::lock_guard guard(Io().lock);
    Io().drivers[driver] = name;
    return driver;
}

void DeleteDriverObject(PDRIVER_OBJECT driver)
{
    if (driver->DeviceObject != nullptr)
        Fault("driver object " + ToUtf8(&driver->DriverName) + " deleted while it still has devices");
    // Freed only after the fault text above has used the name.
    RtlFreeUnicodeString(&driver->DriverName);
    {
        std::lock_guard guard(Io().lock);
        Io().drivers.erase(driver);
    }
    delete driver->DriverExtension;
    delete driver;
}

void SetDeviceRegistryKeys(PDEVICE_OBJECT physicalDevice, const std::string& hardwareKey,
                           const std::string& driverKey)
{
    std::lock_guard guard(Io().lock);
    Io().registryKeys[physicalDevice] = IoState::Keys{hardwareKey, driverKey};
}

void ClearDeviceRegistryKeys(PDEVICE_OBJECT physicalDevice)
{
    std::lock_guard guard(Io().lock);
    Io().registryKeys.erase(physicalDevice);
}

// Returns a copy, so the caller can go through it without the lock while interfaces change.
std::vector<DeviceInterface> DeviceInterfaces()
{
    std::lock_guard guard(Io().lock);
    return Io().interfaces;
}

void SetWdmVersion(UCHAR major, UCHAR minor)
{
    std::lock_guard guard(Io().lock);
    Io().wdmMajor = major;
    Io().wdmMinor = minor;
}

}  // namespace kernel

namespace kernel::detail {

// On false both output strings are left as they were.
bool DeviceRegistryKeys(PDEVICE_OBJECT device, std::string* hardwareKey, std::string* driverKey)
{
    std::lock_guard guard(Io().lock);
    auto it = Io().registryKeys.find(device);
    if (it == Io().registryKeys.end()) return false;
    *hardwareKey = it->second.hardware;
    *driverKey = it->second.driver;
    return true;
}

}  // namespace kernel::detail

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING, DEVICE_TYPE deviceType,
                        ULONG deviceCharacteristics, BOOLEAN exclusive, PDEVICE_OBJECT* deviceObject)
{
    // Rounded up so that the extension, which follows in the same block, starts on a 16-byte
    // boundary.
    std::size_t objectSize = (sizeof(DEVICE_OBJECT) + 15) / 16 * 16;
    auto* block = static_cast<char*>(::operator new(objectSize + deviceExtensionSize, std::align_val_t(16)));
    std::memset(block, 0, objectSize + deviceExtensionSize);
    auto* device = reinterpret_cast<PDEVICE_OBJECT>(block);
    device->Type = 3;
    device->Size = static_cast<USHORT>(objectSize + deviceExtensionSize);
    device->DriverObject = driverObject;
    device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
    device->Characteristics = deviceCharacteristics;
    // Null when no extension was asked for, which IoDeleteDevice also tests.
    device->DeviceExtension = deviceExtensionSize > 0 ? block + objectSize : nullptr;
    device->DeviceType = deviceType;
    device->StackSize = 1;
    // New devices go to the front, so the driver's list runs from newest to oldest.
    device->NextDevice = driverObject->DeviceObject;
    driverObject->DeviceObject = device;
    {
        std::lock_guard guard(Io().lock);
        Io().devices[device] = __builtin_return_address(0);
    }
    *deviceObject = device;
    return STATUS_SUCCESS;
}

VOID IoDeleteDevice(PDEVICE_OBJECT deviceObject)
{
    {
        std::lock_guard guard(Io().lock);
        // The table is asked before the object is read, so deleting a device twice is reported
        // without touching its freed memory.
        if (Io().devices.erase(deviceObject) == 0) {
            Fault("IoDeleteDevice: device " + Address(deviceObject) + " is not a live device");
            return;
        }
        // A later device may get the same address and must not inherit these keys and interfaces.
        Io().registryKeys.erase(deviceObject);
        std::erase_if(Io().interfaces, [&](const kernel::DeviceInterface& i) { return i.physicalDevice == deviceObject; });
    }
    if (deviceObject->AttachedDevice != nullptr)
        Fault("IoDeleteDevice: device " + Address(deviceObject) + " deleted while another is attached to it");
    if (deviceObject->DeviceExtension != nullptr)
        CheckFreedBlock(deviceObject->DeviceExtension,
                        deviceObject->Size - (static_cast<char*>(deviceObject->DeviceExtension) -
                                              reinterpret_cast<char*>(deviceObject)),
                        "device extension");
    // Walks the links rather than the devices, so the first device is unlinked in the same way as
    // any other.
    PDEVICE_OBJECT* link = &deviceObject->DriverObject->DeviceObject;
    while (*link != nullptr && *link != deviceObject) link = &(*link)->NextDevice;
    if (*link == deviceObject) *link = deviceObject->NextDevice;
    ::operator delete(reinterpret_cast<char*>(deviceObject), std::align_val_t(16));
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target)
{
    // The target may be anywhere in the stack; the new device goes on top. The result is the
    // device directly below it, where the source sends its requests.
    PDEVICE_OBJECT top = target;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    top->AttachedDevice = source;
    // One more location than the device below: above a device of stack size 1, the source gets 2.
    source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    return top;
}

// Takes the lower device, the one IoAttachDeviceToDeviceStack returned, not the device being
// removed.
VOID IoDetachDevice(PDEVICE_OBJECT targetDevice) { targetDevice->AttachedDevice = nullptr; }

// ---- I/O work items ----

struct IO_WORKITEM {
    PDEVICE_OBJECT Device;
    bool Queued;         // guarded by the dispatcher lock
    bool FreeWhenRun;    // freed while queued: freed after it has run
    const void* Origin;
};

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject)
{
    return new IO_WORKITEM{deviceObject, false, false, __builtin_return_address(0)};
}

VOID IoFreeWorkItem(PIO_WORKITEM ioWorkItem)
{
    {
        std::lock_guard guard(DispatcherLock());
        // The queued work still holds this pointer, so deletion is left to the worker.
        if (ioWorkItem->Queued) {
            Fault("IoFreeWorkItem: work item freed while queued");
            ioWorkItem->FreeWhenRun = true;
            return;
        }
    }
    delete ioWorkItem;
}

VOID IoQueueWorkItem(PIO_WORKITEM ioWorkItem, PIO_WORKITEM_ROUTINE workerRoutine, WORK_QUEUE_TYPE, PVOID context)
{
    {
        std::lock_guard guard(DispatcherLock());
        if (ioWorkItem->Queued) {
            Fault("IoQueueWorkItem: work item queued again before it ran");
            return;
        }
        ioWorkItem->Queued = true;
    }
    // Counts the pending work against the device; the worker takes it back after the routine has
    // returned.
    InterlockedIncrement(&ioWorkItem->Device->ReferenceCount);
    const void* origin = reinterpret_cast<const void*>(workerRoutine);
    QueueSystemWork(
        [ioWorkItem, workerRoutine, context] {
            // Copied first, because the routine may free the work item and the device is still
            // needed after it.
            PDEVICE_OBJECT device = ioWorkItem->Device;
            bool freeIt;
            {
                std::lock_guard guard(DispatcherLock());
                // Cleared before the routine runs, so that the routine may queue the same item
                // again or free it.
                ioWorkItem->Queued = false;
                freeIt = ioWorkItem->FreeWhenRun;
            }
            workerRoutine(device, context);
            InterlockedDecrement(&device->ReferenceCount);
            if (freeIt) delete ioWorkItem;
        },
        origin, ioWorkItem, RoutineName(origin));
}

// ---- device interfaces and version ----

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClassGuid,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName)
{
    std::string link;
    {
        // Held across the naming as well, since DeviceName reads the key table.
        std::lock_guard guard(Io().lock);
        link = "\\??\\" + DeviceName(physicalDeviceObject) + "#" + win32::GuidToString(*interfaceClassGuid);
        if (referenceString != nullptr && referenceString->Length > 0) link += "\\" + kernel::ToUtf8(referenceString);
        // Registering the same device, class and reference again yields the same link, so the old
        // entry and its enabled state are kept. A new entry starts disabled.
        bool known = false;
        for (const auto& i : Io().interfaces) known = known || i.symbolicLink == link;
        if (!known) Io().interfaces.push_back({*interfaceClassGuid, link, physicalDeviceObject, false});
    }
    return kernel::MakeUnicodeString(link, symbolicLinkName) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable)
{
    std::string link = kernel::ToUtf8(symbolicLinkName);
    std::lock_guard guard(Io().lock);
    // The link must match exactly, including case. Registration keeps links unique, so the first
    // match is the only one.
    for (auto& i : Io().interfaces)
        if (i.symbolicLink == link) {
            i.enabled = enable != FALSE;
            return STATUS_SUCCESS;
        }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

BOOLEAN IoIsWdmVersionAvailable(UCHAR majorVersion, UCHAR minorVersion)
{
    std::lock_guard guard(Io().lock);
    // With version 1.0x20 set, 1.0x10 is available, 1.0x30 is not, and a lower major version is
    // available whatever its minor.
    if (majorVersion != Io().wdmMajor) return majorVersion < Io().wdmMajor ? TRUE : FALSE;
    return minorVersion <= Io().wdmMinor ? TRUE : FALSE;
}
