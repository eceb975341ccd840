// The stream class: registration, the device's plug-and-play and power
// requests, the requests handed to the minidriver with their completion,
// cancel and time-out, property checks and basic support, streams, events,
// the master clock query and filter registration.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "dispatcher.h"
#include "kernel/faults.h"
#include "kernel/rtl.h"
#include "kernel/system.h"
#include "stream_internal.h"

namespace kernel::stream {

namespace {

// Commands travel to the minidriver as request blocks: NewRequest builds one, Send lists it as
// pending and calls the receive routine, and a notification from the minidriver leads to Complete.
// Blocks handed out have a hidden prefix that leads from the minidriver's pointer back to the
// owning object. The adapter's spin lock guards the pending list, its mutex the streams, events
// and state flags. Neither is held while minidriver code runs, because that code may notify back
// at once. Removal closes streams, then disables events, then uninitialises the device.
constexpr std::uint64_t kAdapterMagic = 0x5245545041445341ull;  // "ASDAPTER"
constexpr std::uint64_t kStreamMagic = 0x4D41455254535341ull;   // "ASSTREAM"
constexpr std::uint64_t kRequestMagic = 0x5453455551455253ull;  // "SREQUEST"
constexpr std::uint64_t kEventMagic = 0x544E455645534B41ull;    // "AKSEVENT"
// A multiple of 16, so what follows the prefix keeps the 16-byte alignment of the allocation.
// Device extensions use the same offset.
constexpr std::size_t kPrefix = 64;  // the class's part in front of each block it hands out

// The magic says what kind of object owner points to. The pointer is borrowed and keeps nothing
// alive.
struct Prefix {
    std::uint64_t magic;
    void* owner;
};
static_assert(sizeof(Prefix) <= kPrefix);

// Returns the start of the prefix, not of the usable part, so callers add kPrefix before handing
// it out. The block is zeroed, which leaves fields the class does not set at zero or null.
BYTE* NewBlock(std::size_t bytes, std::uint64_t magic, void* owner)
{
    auto* block = static_cast<BYTE*>(::operator new(kPrefix + bytes, std::align_val_t(16)));
    std::memset(block, 0, kPrefix + bytes);
    auto* prefix = reinterpret_cast<Prefix*>(block);
    prefix->magic = magic;
    prefix->owner = owner;
    return block;
}

constexpr std::uint64_t kFreedMagic = 0x4445455246534B41ull;  // "AKSFREED"

// A freed block is kept a while (marked), so a minidriver that completes a
// request again, or signals a gone event, is told instead of corrupting
// memory.
struct Quarantine {
    std::mutex lock;
    std::vector<BYTE*> blocks;
    // The slot to overwrite next, which holds the oldest block once the ring is full.
    std::size_t next = 0;
};

// Allocated once and never destroyed, so it stays usable while other static objects are torn down
// at exit.
Quarantine& Freed()
{
    static Quarantine* quarantine = new Quarantine;
    return *quarantine;
}

constexpr std::size_t kQuarantined = 256;

// bytes is the usable size without the prefix. Zero skips the check for timers, DPCs and work
// items, as the event blocks do.
void FreeBlock(BYTE* block, std::size_t bytes = 0)
{
    if (block == nullptr) return;
    // Timers, DPCs and work items of the minidriver must not outlive the
    // memory the class gave it.
    if (bytes > 0) kernel::detail::CheckFreedBlock(block + kPrefix, bytes, "stream class block");
    // Overwriting the magic makes OwnerOf refuse the block from here on and lets WasFreed
    // recognise it.
    reinterpret_cast<Prefix*>(block)->magic = kFreedMagic;
    Quarantine& q = Freed();
    BYTE* drop = nullptr;
    {
        std::lock_guard guard(q.lock);
        if (q.blocks.size() < kQuarantined) {
            q.blocks.push_back(block);
        } else {
            // Until 256 blocks are held nothing is released. The 257th takes slot 0 and pushes out
            // the first one, the 258th takes slot 1, and so on round the ring.
            drop = q.blocks[q.next];
            q.blocks[q.next] = block;
            q.next = (q.next + 1) % kQuarantined;
        }
    }
    // The delete happens outside the lock and must name the same alignment as the new in NewBlock.
    if (drop != nullptr) ::operator delete(drop, std::align_val_t(16));
}

// The answer holds only while the block is still in the ring, that is, until 256 later blocks have
// been freed.
bool WasFreed(const void* afterPrefix)
{
    return afterPrefix != nullptr &&
           reinterpret_cast<const Prefix*>(static_cast<const BYTE*>(afterPrefix) - kPrefix)->magic == kFreedMagic;
}

// Gives null for a wrong kind of block and for a freed one, since both carry another magic. T has
// to be the type stored under that magic, as the cast itself is unchecked.
template <typename T>
T* OwnerOf(const void* afterPrefix, std::uint64_t magic)
{
    if (afterPrefix == nullptr) return nullptr;
    auto* prefix = reinterpret_cast<const Prefix*>(static_cast<const BYTE*>(afterPrefix) - kPrefix);
    return prefix->magic == magic ? static_cast<T*>(prefix->owner) : nullptr;
}

// Rounds up to a multiple of 16: 100 becomes 115 / 16 * 16 = 112, and 112 stays 112.
std::size_t Round16(std::size_t n) { return (n + 15) / 16 * 16; }

// What each driver registered.
struct Registration {
    HW_INITIALIZATION_DATA init;
};

struct ClassState {
    std::mutex lock;  // guards the maps below
    // Shared ownership lets a dispatch routine keep its adapter alive after the removal has erased
    // the entry.
    std::map<PDEVICE_OBJECT, std::shared_ptr<Adapter>> adapters;
    std::vector<RegisteredFilter> filters;
    // The clocks are borrowed. Whoever registers one must take it out with RegisterClock and a
    // null clock before destroying it.
    std::map<HANDLE, MasterClock*> clocks;
};

ClassState& Class()
{
    static ClassState* state = new ClassState;
    return *state;
}

std::string Command(ULONG command)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%X", command);
    return text;
}

// ---- requests ----

void CancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    auto* request = static_cast<Request*>(irp->Tail.Overlay.DriverContext[0]);
    // The reference is taken while the cancel lock is still held. After the lock is released a
    // completion on another thread may drop the minidriver's reference, and the request must
    // survive the call below.
    request->AddRef();
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (request->state.load() == Request::kAtDriver && request->adapter->init.HwCancelPacket != nullptr) {
        // The cancel routine runs at DISPATCH_LEVEL, like the time-out handler called from the
        // DPC, so it must not wait.
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        request->adapter->init.HwCancelPacket(request->srb);
        KeLowerIrql(old);
    }
    request->Release();
}

// Ends a request exactly once, whichever notification brought it. It leaves the pending list, then
// its sender is told, and last the minidriver's reference goes, which may free the request.
// Nothing may touch it after that.
void Complete(Request& request, const char* how)
{
    int expected = Request::kAtDriver;
    // Only the change from kAtDriver to kCompleted succeeds, so of two racing completions one
    // wins. On failure expected holds the state actually found, which picks the wording of the
    // report.
    if (!request.state.compare_exchange_strong(expected, Request::kCompleted)) {
        kernel::ReportFault(std::string(how) + ": request " + Command(request.srb->Command) +
                            (expected == Request::kCompleted ? " completed twice" : " completed before it was sent"));
        return;
    }
    Adapter& adapter = *request.adapter;
    KIRQL old;
    KeAcquireSpinLock(&adapter.lock, &old);
    // Once off the list the request is no longer seen by the tick or by a closing stream.
    std::erase(adapter.pending, &request);
    KeReleaseSpinLock(&adapter.lock, old);
    // The cancel routine is taken off before the sender is told, so a later cancel of this IRP
    // does not reach the minidriver.
    IoSetCancelRoutine(request.irp, nullptr);
    // A sender that does not wait sets onComplete. Otherwise the event wakes the wait in Send.
    if (request.onComplete)
        request.onComplete(request);
    else
        KeSetEvent(&request.done, 0, FALSE);
    request.Release();  // the minidriver's reference
}

// Runs once a second and counts down the requests the minidriver holds. Those that reach zero are
// collected under the lock and handled after it is released, because the time-out handler may
// complete a request and Complete takes the same lock.
void TickDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* adapter = static_cast<Adapter*>(context);
    std::vector<Request*> due;
    KeAcquireSpinLockAtDpcLevel(&adapter->lock);
    for (Request* request : adapter->pending) {
        // A counter of zero means no time-out. A request whose receive routine has not returned
        // yet is left alone, so its time does not run either.
        if (request->inReceive || request->srb->TimeoutCounter == 0) continue;
        // A counter of 3 comes due on the third tick. It then stays at zero, so the handler is not
        // called again unless the minidriver sets a new count.
        if (--request->srb->TimeoutCounter == 0) {
            // This reference keeps the request valid between releasing the lock and calling the
            // handler.
            request->AddRef();
            due.push_back(request);
        }
    }
    KeReleaseSpinLockFromDpcLevel(&adapter->lock);
    for (Request* request : due) {
        // The request may have been completed since it was collected, so its state is looked at
        // again.
        if (request->state.load() == Request::kAtDriver && adapter->init.HwRequestTimeoutHandler != nullptr)
            adapter->init.HwRequestTimeoutHandler(request->srb);
        request->Release();
    }
}

// Sends one request and waits for its end, so fill may store pointers to the caller's locals in
// the block. The results are read through bytes and after before the last reference is dropped,
// because the block goes with it.
NTSTATUS SendCommand(Adapter& adapter, Stream* stream, SRB_COMMAND command,
                     const std::function<void(HW_STREAM_REQUEST_BLOCK&)>& fill, ULONG* bytes = nullptr,
                     const std::function<void(HW_STREAM_REQUEST_BLOCK&)>& after = {})
{
    Request* request = NewRequest(adapter, stream, command);
    if (fill) fill(*request->srb);
    NTSTATUS status = Send(*request, true);
    if (bytes != nullptr) *bytes = request->srb->ActualBytesTransferred;
    if (after) after(*request->srb);
    request->Release();
    return status;
}

// ---- devices ----

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID event) -> NTSTATUS {
            KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE);
            // Stops the completion at this point, so the IRP still belongs to the caller, who can
            // use it and must complete it later.
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    // The event lives on this stack frame, so a pending IRP has to be waited for before the
    // function returns.
    if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// The IRP belongs to the lower driver after this call and must not be touched again here.
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the parameter instead of reading the IRP, which may no longer exist once it is
    // completed.
    return status;
}

// Brings the minidriver up in a fixed order: initialise the device, fetch the stream descriptor,
// arm the one-second tick, report that initialisation is complete, then publish the interfaces.
// The descriptor buffer can only be sized after the first step, because the minidriver sets
// StreamDescriptorSize there.
NTSTATUS StartAdapter(Adapter& adapter, PIRP irp)
{
    PORT_CONFIGURATION_INFORMATION& config = adapter.config;
    config = {};
    config.SizeOfThisPacket = sizeof config;
    config.HwDeviceExtension = adapter.hwExtension;
    config.ClassDeviceObject = adapter.fdo;
    config.PhysicalDeviceObject = adapter.lower;
    config.RealPhysicalDeviceObject = adapter.pdo;
    config.Irp = irp;
    NTSTATUS status = SendCommand(adapter, nullptr, SRB_INITIALIZE_DEVICE,
                                  [&](HW_STREAM_REQUEST_BLOCK& srb) { srb.CommandData.ConfigInfo = &config; });
    if (!NT_SUCCESS(status)) return status;
    // Header reads the start of this buffer as an HW_STREAM_HEADER, so a smaller one cannot be
    // accepted.
    if (config.StreamDescriptorSize < sizeof(HW_STREAM_HEADER)) {
        kernel::ReportFault("stream class: the minidriver's stream descriptor size " +
                            std::to_string(config.StreamDescriptorSize) + " cannot hold the stream header");
        return STATUS_UNSUCCESSFUL;
    }
    adapter.descriptor.assign(config.StreamDescriptorSize, 0);
    status = SendCommand(adapter, nullptr, SRB_GET_STREAM_INFO, [&](HW_STREAM_REQUEST_BLOCK& srb) {
        srb.CommandData.StreamBuffer = reinterpret_cast<PHW_STREAM_DESCRIPTOR>(adapter.descriptor.data());
    });
    if (!NT_SUCCESS(status)) return status;
    const HW_STREAM_HEADER* header = adapter.Header();
    // A differing record size is reported but does not stop the start. The records are still
    // indexed by sizeof(HW_STREAM_INFORMATION).
    if (header->NumberOfStreams > 0 && header->SizeOfHwStreamInformation != sizeof(HW_STREAM_INFORMATION))
        kernel::ReportFault("stream class: the stream information records are " +
                            std::to_string(header->SizeOfHwStreamInformation) + " bytes, not sizeof(HW_STREAM_INFORMATION) = " +
                            std::to_string(sizeof(HW_STREAM_INFORMATION)));
    // Adapter::Info relies on this check: it compares an index with NumberOfStreams and does not
    // look at the buffer size again.
    if (sizeof(HW_STREAM_HEADER) + header->NumberOfStreams * sizeof(HW_STREAM_INFORMATION) > adapter.descriptor.size()) {
        kernel::ReportFault("stream class: " + std::to_string(header->NumberOfStreams) +
                            " streams do not fit the stream descriptor of " + std::to_string(adapter.descriptor.size()) +
                            " bytes");
        return STATUS_UNSUCCESSFUL;
    }
    KeInitializeTimerEx(&adapter.tick, NotificationTimer);
    KeInitializeDpc(&adapter.tickDpc, TickDpc, &adapter);
    LARGE_INTEGER second;
    // Negative means relative to now, in units of 100 ns, so 10,000,000 of them are one second.
    // The period passed below is in milliseconds.
    second.QuadPart = -10000000;
    KeSetTimerEx(&adapter.tick, second, 1000, &adapter.tickDpc);
    adapter.tickArmed = true;
    status = SendCommand(adapter, nullptr, SRB_INITIALIZATION_COMPLETE, {});
    // The filter is found by the categories of its topology.
    if (header->Topology != nullptr) {
        UNICODE_STRING reference = kernel::View(u"GLOBAL");
        for (ULONG i = 0; i < header->Topology->CategoriesCount; ++i) {
            UNICODE_STRING link{};
            if (NT_SUCCESS(IoRegisterDeviceInterface(adapter.pdo, &header->Topology->Categories[i], &reference, &link))) {
                IoSetDeviceInterfaceState(&link, TRUE);
                // The link keeps its buffer, because RemoveAdapter needs the name to switch the
                // interface off and then frees it.
                adapter.interfaces.push_back(link);
            }
        }
    }
    // OpenStream reads started under the same mutex and refuses streams until it is set.
    std::lock_guard guard(adapter.mutex);
    adapter.started = true;
    return status;
}

// The order matters: cancelling the timer stops new DPCs, removing takes out one already queued,
// and flushing waits for one that is running. After that nothing reads the adapter from the tick.
// The flag keeps a timer that was never initialised from being cancelled.
void StopTick(Adapter& adapter)
{
    if (!adapter.tickArmed) return;
    KeCancelTimer(&adapter.tick);
    KeRemoveQueueDpc(&adapter.tickDpc);
    KeFlushQueuedDpcs();
    adapter.tickArmed = false;
}

// Takes down what StartAdapter and the clients built up. Streams and events go first because the
// minidriver needs a working device to release them, and the tick runs until the uninitialise
// request is done, so time-outs still work up to there.
void RemoveAdapter(Adapter& adapter)
{
    std::vector<std::shared_ptr<Stream>> streams;
    std::vector<std::unique_ptr<EventRecord>> events;
    bool started;
    {
        std::lock_guard guard(adapter.mutex);
        // A copy is needed because CloseStream erases from adapter.streams. It also keeps each
        // stream alive until its close has finished.
        streams = adapter.streams;
        started = adapter.started;
    }
    // Streams a client left open are closed as their handles would be.
    for (auto& stream : streams) CloseStream(adapter, *stream);
    {
        std::lock_guard guard(adapter.mutex);
        // The records are moved out under the mutex and disabled without it, since the event
        // routine may signal back and need it. From here on removed makes OpenStream refuse.
        events = std::move(adapter.events);
        adapter.removed = true;
    }
    for (auto& event : events) {
        HW_EVENT_DESCRIPTOR descriptor{};
        descriptor.Enable = FALSE;
        descriptor.EventEntry = event->entry;
        descriptor.EventData = &event->data;
        descriptor.DeviceExtension = adapter.hwExtension;
        descriptor.EnableEventSetIndex = event->setIndex;
        if (adapter.Header()->DeviceEventRoutine != nullptr) adapter.Header()->DeviceEventRoutine(&descriptor);
        FreeBlock(event->block);
    }
    if (started) SendCommand(adapter, nullptr, SRB_UNINITIALIZE_DEVICE, {});
    StopTick(adapter);
    KIRQL old;
    KeAcquireSpinLock(&adapter.lock, &old);
    std::vector<Request*> left = adapter.pending;
    KeReleaseSpinLock(&adapter.lock, old);
    for (Request* request : left)
        kernel::ReportFault("stream class: the device was removed while the minidriver still held request " +
                            Command(request->srb->Command));
    // From now on Send answers STATUS_DEVICE_REMOVED. It is set this late because the close and
    // uninitialise requests above still had to get through.
    adapter.gone.store(true);
    {
        // Its filters without pins go with the device.
        std::lock_guard guard(Class().lock);
        std::erase_if(Class().filters, [&](const RegisteredFilter& f) {
            return f.physicalDevice == adapter.pdo || f.physicalDevice == adapter.lower;
        });
    }
    for (UNICODE_STRING& link : adapter.interfaces) {
        IoSetDeviceInterfaceState(&link, FALSE);
        RtlFreeUnicodeString(&link);
    }
    adapter.interfaces.clear();
}

// Replaces the IRP in the block with the system's, so the minidriver sees the real request. The
// IRP that NewRequest allocated stays in request->irp and is the one Release frees.
NTSTATUS UnknownCommand(Adapter& adapter, PIRP irp)
{
    return SendCommand(adapter, nullptr, SRB_UNKNOWN_DEVICE_COMMAND,
                       [&](HW_STREAM_REQUEST_BLOCK& srb) { srb.Irp = irp; });
}

// These two answers mean that the minidriver does not handle the command, as opposed to having
// tried and failed.
bool Refused(NTSTATUS status) { return status == STATUS_NOT_IMPLEMENTED || status == STATUS_NOT_SUPPORTED; }

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp)
{
    // The shared pointer keeps the adapter alive to the end of the routine, even when the remove
    // case erases it from the map.
    std::shared_ptr<Adapter> adapter = AdapterOf(fdo);
    PDEVICE_OBJECT lower = adapter->lower;
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The drivers below must have started the device before the minidriver is asked to use it.
        // On their failure StartAdapter is skipped and the IRP completes with their status.
        NTSTATUS status = ForwardAndWait(lower, irp);
        if (NT_SUCCESS(status)) status = StartAdapter(*adapter, irp);
        return CompleteIrp(irp, status);
    }
    case IRP_MN_SURPRISE_REMOVAL: {
        // Set before the minidriver is told, so new streams and property requests are already
        // refused while it handles the removal.
        adapter->surpriseRemoved.store(true);
        SendCommand(*adapter, nullptr, SRB_SURPRISE_REMOVAL, {});
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(lower, irp);
    }
    case IRP_MN_REMOVE_DEVICE: {
        // The minidriver is shut down while the lower device still exists. Only then is the IRP
        // passed down, the device detached, the adapter taken out of the map and the device object
        // deleted, as each later step destroys something the earlier ones use.
        RemoveAdapter(*adapter);
        irp->IoStatus.Status = STATUS_SUCCESS;
        NTSTATUS status = PassDown(lower, irp);
        IoDetachDevice(lower);
        {
            std::lock_guard guard(Class().lock);
            Class().adapters.erase(fdo);
        }
        // Clears the mark while the extension still exists, so OwnerOf no longer takes it for a
        // live adapter.
        reinterpret_cast<Prefix*>(fdo->DeviceExtension)->magic = 0;
        IoDeleteDevice(fdo);
        return status;
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(lower, irp);
    default: {
        NTSTATUS status = UnknownCommand(*adapter, irp);
        // A command the minidriver does not know goes on to the lower driver. Any other answer,
        // good or bad, ends the IRP here.
        if (Refused(status)) return PassDown(lower, irp);
        return CompleteIrp(irp, status);
    }
    }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT fdo, PIRP irp)
{
    std::shared_ptr<Adapter> adapter = AdapterOf(fdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
        DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
        NTSTATUS status = SendCommand(*adapter, nullptr, SRB_CHANGE_POWER_STATE,
                                      [&](HW_STREAM_REQUEST_BLOCK& srb) { srb.CommandData.DeviceState = state; });
        return CompleteIrp(irp, status);
    }
    NTSTATUS status = UnknownCommand(*adapter, irp);
    // A minidriver that does not handle the power request counts as agreeing to it, while a real
    // failure is passed on.
    return CompleteIrp(irp, Refused(status) ? STATUS_SUCCESS : status);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    auto* registration = static_cast<Registration*>(driver->DriverExtension->ClientDriverExtension);
    // The registration is stored by StreamClassRegisterAdapter, so a driver that has not
    // registered cannot get a device.
    if (registration == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    PDEVICE_OBJECT fdo;
    // The extension holds the class's prefix followed by the minidriver's own part, all in one
    // block that goes away with the device object.
    NTSTATUS status = IoCreateDevice(driver, static_cast<ULONG>(kPrefix + registration->init.DeviceExtensionSize), nullptr,
                                     FILE_DEVICE_KS, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    auto adapter = std::make_shared<Adapter>();
    adapter->fdo = fdo;
    adapter->pdo = pdo;
    // A copy, so the adapter does not depend on the registration, which Unload or a new
    // registration deletes.
    adapter->init = registration->init;
    adapter->hwExtension = static_cast<BYTE*>(fdo->DeviceExtension) + kPrefix;
    KeInitializeSpinLock(&adapter->lock);
    auto* prefix = static_cast<Prefix*>(fdo->DeviceExtension);
    prefix->magic = kAdapterMagic;
    prefix->owner = adapter.get();
    adapter->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    {
        std::lock_guard guard(Class().lock);
        Class().adapters[fdo] = adapter;
    }
    return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT driver)
{
    delete static_cast<Registration*>(driver->DriverExtension->ClientDriverExtension);
    driver->DriverExtension->ClientDriverExtension = nullptr;
}

// Accepts the pointer the minidriver knows, which lies just behind the prefix, and gives null if
// the mark there is not an adapter's.
Adapter* AdapterOfExtension(PVOID hwDeviceExtension) { return OwnerOf<Adapter>(static_cast<BYTE*>(hwDeviceExtension), kAdapterMagic); }

// ---- properties ----

ULONG MembersBytes(const KSPROPERTY_VALUES* values)
{
    ULONG total = 0;
    if (values == nullptr) return 0;
    for (ULONG i = 0; i < values->MembersListCount; ++i) {
        const KSPROPERTY_MEMBERSHEADER& header = values->MembersList[i].MembersHeader;
        total += sizeof(KSPROPERTY_MEMBERSHEADER) + header.MembersSize * header.MembersCount;
    }
    return total;
}

// The size of the buffer selects the answer: one ULONG gets the access flags alone, zero bytes ask
// for the full size, exactly a KSPROPERTY_DESCRIPTION gets the description, and total or more gets
// the member lists too.
NTSTATUS BasicSupport(const KSPROPERTY_ITEM& item, void* data, ULONG dataSize, ULONG* bytesReturned)
{
    ULONG access = KSPROPERTY_TYPE_BASICSUPPORT | (item.GetSupported ? KSPROPERTY_TYPE_GET : 0) |
                   (item.SetSupported ? KSPROPERTY_TYPE_SET : 0);
    if (dataSize == sizeof(ULONG)) {
        *static_cast<ULONG*>(data) = access;
        *bytesReturned = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    const KSPROPERTY_VALUES* values = item.Values;
    ULONG total = sizeof(KSPROPERTY_DESCRIPTION) + MembersBytes(values);
    if (dataSize == 0) {
        *bytesReturned = total;
        return STATUS_BUFFER_OVERFLOW;
    }
    // A buffer that ends somewhere inside the member lists is refused, not filled in part.
    if (dataSize < sizeof(KSPROPERTY_DESCRIPTION) || (dataSize > sizeof(KSPROPERTY_DESCRIPTION) && dataSize < total)) {
        *bytesReturned = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* description = static_cast<KSPROPERTY_DESCRIPTION*>(data);
    std::memset(description, 0, sizeof *description);
    description->AccessFlags = access;
    // Gives the full size even when only the description fits, so the caller can ask again with a
    // larger buffer.
    description->DescriptionSize = total;
    if (values != nullptr) {
        description->PropTypeSet = values->PropTypeSet;
        description->MembersListCount = values->MembersListCount;
    } else {
        description->PropTypeSet.Set = KSPROPTYPESETID_General;
    }
    if (dataSize < total) {
        *bytesReturned = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_SUCCESS;
    }
    // The lists are written without gaps, header then members, in the same layout that
    // MembersBytes adds up.
    auto* out = reinterpret_cast<BYTE*>(description + 1);
    for (ULONG i = 0; values != nullptr && i < values->MembersListCount; ++i) {
        const KSPROPERTY_MEMBERSLIST& list = values->MembersList[i];
        std::memcpy(out, &list.MembersHeader, sizeof list.MembersHeader);
        out += sizeof list.MembersHeader;
        ULONG bytes = list.MembersHeader.MembersSize * list.MembersHeader.MembersCount;
        if (bytes > 0) std::memcpy(out, list.Members, bytes);
        out += bytes;
    }
    *bytesReturned = total;
    return STATUS_SUCCESS;
}

// ---- events ----

EventRecord* FindEvent(Adapter& adapter, ULONG handle)
{
    for (auto& event : adapter.events)
        if (event->handle == handle) return event.get();
    return nullptr;
}

}  // namespace

// ---- the pieces the client and the loader use ----

Stream::~Stream() { FreeBlock(block, blockBytes); }

// fetch_sub returns the count before the subtraction, so 1 marks the last holder. That call frees
// the IRP, the block and the object, so a caller must not use the request after giving up its
// reference.
void Request::Release()
{
    if (references.fetch_sub(1) != 1) return;
    if (irp != nullptr) IoFreeIrp(irp);
    FreeBlock(block, blockBytes);
    delete this;
}

const HW_STREAM_HEADER* Adapter::Header() const
{
    return reinterpret_cast<const HW_STREAM_HEADER*>(descriptor.data());
}

// Valid indexes run from 0 to NumberOfStreams - 1 and others give null. The result points into the
// descriptor buffer and is valid only until that is filled again.
const HW_STREAM_INFORMATION* Adapter::Info(ULONG stream) const
{
    const HW_STREAM_HEADER* header = Header();
    if (header == nullptr || stream >= header->NumberOfStreams) return nullptr;
    return reinterpret_cast<const HW_STREAM_DESCRIPTOR*>(descriptor.data())->StreamInfo + stream;
}

std::shared_ptr<Adapter> AdapterOf(PDEVICE_OBJECT fdo)
{
    std::lock_guard guard(Class().lock);
    auto it = Class().adapters.find(fdo);
    return it == Class().adapters.end() ? nullptr : it->second;
}

// Returns a request with one reference, which belongs to the caller. The block holds the prefix,
// the request block and then the minidriver's extension, and the IRP exists so the request can be
// cancelled.
Request* NewRequest(Adapter& adapter, Stream* stream, SRB_COMMAND command)
{
    auto* request = new Request;
    request->adapter = &adapter;
    request->stream = stream;
    // Rounding the request block up puts the extension behind it on a 16-byte boundary.
    request->blockBytes = Round16(sizeof(HW_STREAM_REQUEST_BLOCK)) + adapter.init.PerRequestExtensionSize;
    request->block = NewBlock(request->blockBytes, kRequestMagic, request);
    request->srb = reinterpret_cast<HW_STREAM_REQUEST_BLOCK*>(request->block + kPrefix);
    HW_STREAM_REQUEST_BLOCK& srb = *request->srb;
    srb.SizeOfThisPacket = sizeof srb;
    srb.Command = command;
    srb.Status = STATUS_PENDING;
    srb.StreamObject = stream != nullptr ? stream->object : nullptr;
    srb.HwDeviceExtension = adapter.hwExtension;
    srb.SRBExtension = adapter.init.PerRequestExtensionSize > 0
                           ? request->block + kPrefix + Round16(sizeof(HW_STREAM_REQUEST_BLOCK))
                           : nullptr;
    // TickDpc counts TimeoutCounter down in seconds.
    srb.TimeoutCounter = srb.TimeoutOriginal = kStreamClassDefaultTimeoutSeconds;
    if (stream != nullptr) srb.Flags |= SRB_HW_FLAGS_STREAM_REQUEST;
    request->irp = IoAllocateIrp(1, FALSE);
    // CancelRoutine is handed only the IRP and finds its request through this slot.
    request->irp->Tail.Overlay.DriverContext[0] = request;
    srb.Irp = request->irp;
    KeInitializeEvent(&request->done, NotificationEvent, FALSE);
    return request;
}

// Hands a request to the receive routine that fits it: the device's when there is no stream,
// otherwise the stream's data or control routine. With wait it returns the final status. Without
// it the result comes through onComplete, which has to be set beforehand.
NTSTATUS Send(Request& request, bool wait)
{
    Adapter& adapter = *request.adapter;
    HW_STREAM_REQUEST_BLOCK& srb = *request.srb;
    PHW_RECEIVE_DEVICE_SRB receive;
    if (request.stream == nullptr)
        receive = adapter.init.HwReceivePacket;
    else if (srb.Command == SRB_READ_DATA || srb.Command == SRB_WRITE_DATA)
        receive = request.stream->object->ReceiveDataPacket;
    else
        receive = request.stream->object->ReceiveControlPacket;
    bool streamClosed = false;
    if (request.stream != nullptr) {
        std::lock_guard guard(adapter.mutex);
        // CloseStream clears open first, so no new request can join while it waits for the old
        // ones. The open and close commands are sent without a stream and so pass this test.
        streamClosed = !request.stream->open;
    }
    // The early returns take no references and do not call onComplete, so the caller must act on
    // the status itself, also when it did not ask to wait.
    if (adapter.gone.load() || streamClosed)
        return srb.Status = adapter.gone.load() ? STATUS_DEVICE_REMOVED : STATUS_INVALID_DEVICE_STATE;
    if (receive == nullptr) {
        kernel::ReportFault("stream class: no receive routine for request " + Command(srb.Command) +
                            (request.stream != nullptr ? " on stream " + std::to_string(request.stream->number) : ""));
        return srb.Status = STATUS_NOT_IMPLEMENTED;
    }
    request.AddRef();  // the minidriver's, until completion
    request.AddRef();  // ours, while the receive routine runs: it may complete the request at once
    // Must come before the receive call, which may complete the request before it returns.
    // Complete would otherwise report it as completed before it was sent.
    request.state.store(Request::kAtDriver);
    KIRQL old;
    KeAcquireSpinLock(&adapter.lock, &old);
    // Set in the same locked section that lists the request, so the tick cannot see it pending
    // without the flag.
    request.inReceive = true;
    adapter.pending.push_back(&request);
    KeReleaseSpinLock(&adapter.lock, old);
    // Only requests flagged as data transfers can be cancelled. For the others a cancel never
    // reaches the minidriver.
    if (srb.Flags & SRB_HW_FLAGS_DATA_TRANSFER) IoSetCancelRoutine(request.irp, CancelRoutine);
    receive(&srb);
    KeAcquireSpinLock(&adapter.lock, &old);
    request.inReceive = false;
    KeReleaseSpinLock(&adapter.lock, old);
    if (!wait) {
        request.Release();
        // Returned even if the request has already completed inside the receive routine, so the
        // callback may have run before the caller sees this.
        return STATUS_PENDING;
    }
    KeWaitForSingleObject(&request.done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = srb.Status;
    request.Release();
    return status;
}

// Looks the property up in the minidriver's own tables and checks flags and sizes there, so the
// minidriver is called only for an operation it declares and with at least the sizes it asks for.
// bytesReturned is zero on the failures that do not set a size.
NTSTATUS PropertyRequest(Adapter& adapter, Stream* stream, void* property, ULONG propertySize, void* data,
                         ULONG dataSize, ULONG* bytesReturned)
{
    ULONG ignored;
    if (bytesReturned == nullptr) bytesReturned = &ignored;
    *bytesReturned = 0;
    if (propertySize < sizeof(KSPROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
    // A setting sent to a device that is gone would be reported as taken.
    if (adapter.surpriseRemoved.load()) return STATUS_DEVICE_NOT_CONNECTED;
    auto* request = static_cast<KSPROPERTY*>(property);
    ULONG setCount;
    const KSPROPERTY_SET* sets;
    if (stream == nullptr) {
        setCount = adapter.Header()->NumDevPropArrayEntries;
        sets = adapter.Header()->DevicePropertiesArray;
    } else {
        const HW_STREAM_INFORMATION* info = adapter.Info(stream->number);
        setCount = info->NumStreamPropArrayEntries;
        sets = info->StreamPropertiesArray;
    }
    ULONG setIndex = 0;
    while (setIndex < setCount && !(*sets[setIndex].Set == request->Set)) ++setIndex;
    if (setIndex == setCount) return STATUS_NOT_FOUND;
    const KSPROPERTY_SET& set = sets[setIndex];
    const KSPROPERTY_ITEM* item = nullptr;
    for (ULONG i = 0; i < set.PropertiesCount && item == nullptr; ++i)
        if (set.PropertyItem[i].PropertyId == request->Id) item = &set.PropertyItem[i];
    if (item == nullptr) return STATUS_NOT_FOUND;
    // Basic support is answered from the table alone. It comes before the get and set test, so
    // those flags do not matter for it.
    if (request->Flags & KSPROPERTY_TYPE_BASICSUPPORT) return BasicSupport(*item, data, dataSize, bytesReturned);
    bool get = (request->Flags & KSPROPERTY_TYPE_GET) != 0;
    bool setting = (request->Flags & KSPROPERTY_TYPE_SET) != 0;
    // Exactly one of get and set must be given. Both or neither is refused.
    if (get == setting) return STATUS_INVALID_PARAMETER;
    if (get ? !item->GetSupported : !item->SetSupported) return STATUS_NOT_FOUND;
    if (propertySize < item->MinProperty) return STATUS_INVALID_BUFFER_SIZE;
    if (dataSize < item->MinData) {
        // An empty buffer asks for the size: with a MinData of 8 the caller gets 8 and
        // STATUS_BUFFER_OVERFLOW, while a buffer of 4 is simply too small.
        if (dataSize == 0) {
            *bytesReturned = item->MinData;
            return STATUS_BUFFER_OVERFLOW;
        }
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Lives on this stack frame, which is enough because SendCommand returns only after the
    // request has ended.
    STREAM_PROPERTY_DESCRIPTOR descriptor{request, setIndex, data, propertySize, dataSize};
    SRB_COMMAND command = stream == nullptr ? (get ? SRB_GET_DEVICE_PROPERTY : SRB_SET_DEVICE_PROPERTY)
                                            : (get ? SRB_GET_STREAM_PROPERTY : SRB_SET_STREAM_PROPERTY);
    return SendCommand(adapter, stream, command,
                       [&](HW_STREAM_REQUEST_BLOCK& srb) { srb.CommandData.PropertyInfo = &descriptor; }, bytesReturned);
}

// Builds the stream object, asks the minidriver to open it and adds it to the adapter only on
// success. Otherwise the last shared pointer goes and the destructor frees the block. The result
// is null whenever status holds a failure.
std::shared_ptr<Stream> OpenStream(Adapter& adapter, ULONG number, const std::vector<BYTE>& format, NTSTATUS* status)
{
    {
        std::lock_guard guard(adapter.mutex);
        if (!adapter.started || adapter.removed || adapter.surpriseRemoved.load()) {
            *status = STATUS_DEVICE_REMOVED;
            return nullptr;
        }
    }
    if (adapter.Info(number) == nullptr) {
        *status = STATUS_INVALID_PARAMETER;
        return nullptr;
    }
    auto stream = std::make_shared<Stream>();
    stream->adapter = &adapter;
    stream->number = number;
    // The stream keeps its own copy, so the format pointer given to the minidriver does not depend
    // on the caller's vector.
    stream->openFormat = format;
    stream->blockBytes = Round16(sizeof(HW_STREAM_OBJECT)) + adapter.init.PerStreamExtensionSize;
    stream->block = NewBlock(stream->blockBytes, kStreamMagic, stream.get());
    stream->object = reinterpret_cast<HW_STREAM_OBJECT*>(stream->block + kPrefix);
    HW_STREAM_OBJECT& object = *stream->object;
    object.SizeOfThisPacket = sizeof object;
    object.StreamNumber = number;
    object.HwDeviceExtension = adapter.hwExtension;
    object.HwStreamExtension = adapter.init.PerStreamExtensionSize > 0
                                   ? stream->block + kPrefix + Round16(sizeof(HW_STREAM_OBJECT))
                                   : nullptr;
    *status = SendCommand(adapter, nullptr, SRB_OPEN_STREAM, [&](HW_STREAM_REQUEST_BLOCK& srb) {
        // The open command goes to the device's receive routine, so NewRequest had no stream to
        // fill this in from.
        srb.StreamObject = &object;
        srb.CommandData.OpenFormat = stream->openFormat.empty()
                                         ? nullptr
                                         : reinterpret_cast<PKSDATAFORMAT>(stream->openFormat.data());
    });
    if (!NT_SUCCESS(*status)) return nullptr;
    std::lock_guard guard(adapter.mutex);
    // Until this is set Send refuses requests for the stream, so none can arrive before the
    // minidriver has accepted it.
    stream->open = true;
    adapter.streams.push_back(stream);
    return stream;
}

// Shuts the stream to new requests, cancels the pending ones, waits for them to come back and then
// sends the close command. The order keeps the minidriver from being told to close a stream while
// data still flows, except after the wait has run out.
NTSTATUS CloseStream(Adapter& adapter, Stream& stream)
{
    {
        std::lock_guard guard(adapter.mutex);
        // A stream that is already closed counts as success and no second close command is sent.
        if (!stream.open) return STATUS_SUCCESS;
        stream.open = false;
    }
    // What the minidriver still holds of the stream is cancelled, as when
    // the stream's handle closes, and given time to come back.
    auto holds = [&] {
        // Each request in the result carries a reference taken under the lock, and whoever calls
        // this has to release every one of them.
        std::vector<Request*> left;
        KIRQL old;
        KeAcquireSpinLock(&adapter.lock, &old);
        for (Request* request : adapter.pending)
            if (request->stream == &stream) {
                request->AddRef();
                left.push_back(request);
            }
        KeReleaseSpinLock(&adapter.lock, old);
        return left;
    };
    for (Request* request : holds()) {
        // Called without the adapter's lock, because the minidriver may complete the request
        // during the cancel and Complete takes that lock.
        IoCancelIrp(request->irp);
        request->Release();
    }
    // Looks once a second, up to 30 times, and stops as soon as nothing is left. A stream with no
    // pending requests does not wait at all.
    for (int second = 0; second < 30; ++second) {
        std::vector<Request*> left = holds();
        for (Request* request : left) request->Release();
        if (left.empty()) break;
        LARGE_INTEGER wait;
        wait.QuadPart = -10000000;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
    }
    std::vector<Request*> left = holds();
    // What is still held is reported and the close goes ahead. The minidriver keeps its own
    // reference, so the request itself stays valid.
    for (Request* request : left) {
        kernel::ReportFault("stream class: stream " + std::to_string(stream.number) +
                            " closed while the minidriver still held request " + Command(request->srb->Command) +
                            " (cancelled 30 s before)");
        request->Release();
    }
    NTSTATUS status = SendCommand(adapter, nullptr, SRB_CLOSE_STREAM,
                                  [&](HW_STREAM_REQUEST_BLOCK& srb) { srb.StreamObject = stream.object; });
    std::lock_guard guard(adapter.mutex);
    // Drops the adapter's shared pointer, so the caller must hold another one if it still uses the
    // stream afterwards.
    std::erase_if(adapter.streams, [&](const std::shared_ptr<Stream>& s) { return s.get() == &stream; });
    return status;
}

// Finds the event in the device's table, builds an entry for the minidriver and lets its event
// routine switch it on. Returns the handle, or 0 with the reason in status.
ULONG EnableEvent(Adapter& adapter, const GUID& set, ULONG id, NTSTATUS* status)
{
    const HW_STREAM_HEADER* header = adapter.Header();
    const KSEVENT_ITEM* item = nullptr;
    ULONG setIndex = 0;
    for (; setIndex < header->NumDevEventArrayEntries && item == nullptr; ++setIndex) {
        const KSEVENT_SET& eventSet = header->DeviceEventsArray[setIndex];
        if (!(*eventSet.Set == set)) continue;
        for (ULONG i = 0; i < eventSet.EventsCount; ++i)
            if (eventSet.EventItem[i].EventId == id) item = &eventSet.EventItem[i];
        // Leaving by break keeps setIndex on the matching set. Ending through the loop condition
        // would first move it one further, and the index is used below.
        if (item != nullptr) break;
    }
    if (item == nullptr || header->DeviceEventRoutine == nullptr) {
        *status = STATUS_NOT_FOUND;
        return 0;
    }
    auto event = std::make_unique<EventRecord>();
    event->set = set;
    event->id = id;
    event->setIndex = setIndex;
    // The prefix points to the record itself. Moving the unique_ptr into the list does not move
    // the record, so the pointer stays right.
    event->block = NewBlock(Round16(sizeof(KSEVENT_ENTRY)) + item->ExtraEntryData, kEventMagic, event.get());
    event->entry = reinterpret_cast<KSEVENT_ENTRY*>(event->block + kPrefix);
    event->data.NotificationType = KSEVENTF_EVENT_HANDLE;
    event->entry->EventData = &event->data;
    event->entry->NotificationType = KSEVENTF_EVENT_HANDLE;
    event->entry->EventSet = &header->DeviceEventsArray[setIndex];
    event->entry->EventItem = item;
    InitializeListHead(&event->entry->ListEntry);
    HW_EVENT_DESCRIPTOR descriptor{};
    descriptor.Enable = TRUE;
    descriptor.EventEntry = event->entry;
    descriptor.EventData = &event->data;
    descriptor.DeviceExtension = adapter.hwExtension;
    descriptor.EnableEventSetIndex = setIndex;
    {
        std::lock_guard guard(adapter.mutex);
        event->handle = adapter.nextEvent++;
        // The record is listed before the minidriver is called, so a signal by set and id that
        // arrives during the enabling is already counted.
        adapter.events.push_back(std::move(event));
    }
    EventRecord* record = adapter.events.back().get();
    *status = header->DeviceEventRoutine(&descriptor);
    if (!NT_SUCCESS(*status)) {
        std::lock_guard guard(adapter.mutex);
        // Goes to the quarantine, so a minidriver that signals an event it refused to enable is
        // still recognised.
        FreeBlock(record->block);
        std::erase_if(adapter.events, [&](const std::unique_ptr<EventRecord>& e) { return e.get() == record; });
        return 0;
    }
    return record->handle;
}

// Takes the record off the list before the minidriver is told, so a second call with the same
// handle finds nothing and fails. The block is freed only after the event routine has returned,
// because that routine still reads the entry.
NTSTATUS DisableEvent(Adapter& adapter, ULONG handle)
{
    std::unique_ptr<EventRecord> event;
    {
        std::lock_guard guard(adapter.mutex);
        auto it = std::find_if(adapter.events.begin(), adapter.events.end(),
                               [&](const std::unique_ptr<EventRecord>& e) { return e->handle == handle; });
        if (it == adapter.events.end()) return STATUS_INVALID_PARAMETER;
        event = std::move(*it);
        adapter.events.erase(it);
    }
    HW_EVENT_DESCRIPTOR descriptor{};
    descriptor.Enable = FALSE;
    descriptor.EventEntry = event->entry;
    descriptor.EventData = &event->data;
    descriptor.DeviceExtension = adapter.hwExtension;
    descriptor.EnableEventSetIndex = event->setIndex;
    NTSTATUS status = adapter.Header()->DeviceEventRoutine(&descriptor);
    FreeBlock(event->block);
    return status;
}

// Zero stands both for an unknown handle and for an event not yet signalled.
ULONG EventSignals(Adapter& adapter, ULONG handle)
{
    std::lock_guard guard(adapter.mutex);
    EventRecord* event = FindEvent(adapter, handle);
    return event == nullptr ? 0 : event->signals.load();
}

MasterClock* ClockOf(HANDLE handle)
{
    std::lock_guard guard(Class().lock);
    auto it = Class().clocks.find(handle);
    return it == Class().clocks.end() ? nullptr : it->second;
}

// A null clock removes the handle, and registering a known handle again replaces its clock.
void RegisterClock(HANDLE handle, MasterClock* clock)
{
    std::lock_guard guard(Class().lock);
    if (clock != nullptr)
        Class().clocks[handle] = clock;
    else
        Class().clocks.erase(handle);
}

// Returns a copy, so the caller can walk it without the class lock.
std::vector<RegisteredFilter> RegisteredFilters()
{
    std::lock_guard guard(Class().lock);
    return Class().filters;
}

}  // namespace kernel::stream

using namespace kernel::stream;

NTSTATUS StreamClassRegisterAdapter(PVOID argument1, PVOID, PHW_INITIALIZATION_DATA hwInitializationData)
{
    auto* driver = static_cast<PDRIVER_OBJECT>(argument1);
    if (driver == nullptr || hwInitializationData == nullptr) return STATUS_INVALID_PARAMETER;
    if (!hwInitializationData->TurnOffSynchronization) {
        kernel::ReportFault("StreamClassRegisterAdapter: the stand-in serves only minidrivers that turn the "
                            "class's synchronisation off");
        return STATUS_NOT_SUPPORTED;
    }
    if (hwInitializationData->HwReceivePacket == nullptr) return STATUS_INVALID_PARAMETER;
    // Registering again replaces the earlier table. Deleting null on the first call does nothing.
    delete static_cast<Registration*>(driver->DriverExtension->ClientDriverExtension);
    // The table is copied, so the driver may build its own on the stack.
    driver->DriverExtension->ClientDriverExtension = new Registration{*hwInitializationData};
    driver->DriverExtension->AddDevice = AddDevice;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

VOID StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE notificationType,
                                   PVOID hwDeviceExtension, ...)
{
    Adapter* adapter = AdapterOfExtension(hwDeviceExtension);
    if (adapter == nullptr) {
        kernel::ReportFault("StreamClassDeviceNotification: not a device extension of the stream class");
        return;
    }
    va_list args;
    va_start(args, hwDeviceExtension);
    switch (notificationType) {
    // The block leads back to its request through the prefix. Unknown, freed and stream requests
    // are only reported, and the others end in Complete, which also catches a second completion
    // while the request is still alive.
    case DeviceRequestComplete: {
        auto* srb = va_arg(args, PHW_STREAM_REQUEST_BLOCK);
        auto* request = OwnerOf<Request>(srb, kRequestMagic);
        if (request == nullptr)
            kernel::ReportFault(WasFreed(srb) ? "StreamClassDeviceNotification: request completed twice (it was "
                                                "completed and freed already)"
                                              : "StreamClassDeviceNotification: completes a request the class never sent");
        else if (request->stream != nullptr)
            kernel::ReportFault("StreamClassDeviceNotification: completes stream request " +
                                Command(srb->Command) + " as a device request");
        else
            Complete(*request, "DeviceRequestComplete");
        break;
    }
    case SignalDeviceEvent: {
        auto* entry = va_arg(args, PKSEVENT_ENTRY);
        auto* event = OwnerOf<EventRecord>(entry, kEventMagic);
        if (event == nullptr)
            kernel::ReportFault(WasFreed(entry) ? "StreamClassDeviceNotification: signals an event that was disabled"
                                                : "StreamClassDeviceNotification: signals an event entry that is not enabled");
        else
            ++event->signals;
        break;
    }
    case SignalMultipleDeviceEvents: {
        // Counts every enabled event with this set and id, so several handles for the same event
        // each get the signal. The mutex keeps the list from changing during the walk.
        auto* set = va_arg(args, const GUID*);
        ULONG id = va_arg(args, ULONG);
        std::lock_guard guard(adapter->mutex);
        for (auto& event : adapter->events)
            if (event->set == *set && event->id == id) ++event->signals;
        break;
    }
    // Nothing to do, because Send hands requests over without waiting for a ready notice.
    case ReadyForNextDeviceRequest:
    case DeleteDeviceEvent:
        break;
    default:
        kernel::ReportFault("StreamClassDeviceNotification: notification " + std::to_string(notificationType) +
                            " is not served by the stand-in");
        break;
    }
    va_end(args);
}

VOID StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE notificationType,
                                   PHW_STREAM_OBJECT streamObject, ...)
{
    auto* stream = OwnerOf<Stream>(streamObject, kStreamMagic);
    if (stream == nullptr) {
        kernel::ReportFault("StreamClassStreamNotification: not a stream object of the stream class");
        return;
    }
    va_list args;
    va_start(args, streamObject);
    switch (notificationType) {
    // The request must belong to the very stream named in the call. One of another stream, or a
    // device request, whose stream is null, is reported and stays pending.
    case StreamRequestComplete: {
        auto* srb = va_arg(args, PHW_STREAM_REQUEST_BLOCK);
        auto* request = OwnerOf<Request>(srb, kRequestMagic);
        if (request == nullptr)
            kernel::ReportFault(WasFreed(srb) ? "StreamClassStreamNotification: request completed twice (it was "
                                                "completed and freed already)"
                                              : "StreamClassStreamNotification: completes a request the class never sent");
        else if (request->stream != stream)
            kernel::ReportFault("StreamClassStreamNotification: completes request " + Command(srb->Command) +
                                " through stream " + std::to_string(stream->number) + ", not its own");
        else
            Complete(*request, "StreamRequestComplete");
        break;
    }
    case ReadyForNextStreamDataRequest:
    case ReadyForNextStreamControlRequest:
    case HardwareStarved:
        break;
    default:
        kernel::ReportFault("StreamClassStreamNotification: notification " + std::to_string(notificationType) +
                            " is not served by the stand-in");
        break;
    }
    va_end(args);
}

VOID StreamClassQueryMasterClockSync(HANDLE masterClockHandle, PHW_TIME_CONTEXT timeContext)
{
    kernel::MasterClock* clock = ClockOf(masterClockHandle);
    // The system time is filled in before the clock is looked at, so it is valid even when the
    // handle is unknown and Time is set to 0.
    timeContext->SystemTime = KeQueryInterruptTime();
    if (clock == nullptr) {
        kernel::ReportFault("StreamClassQueryMasterClockSync: no master clock with that handle");
        timeContext->Time = 0;
        return;
    }
    timeContext->Time = static_cast<ULONGLONG>(clock->Time());
}

NTSTATUS StreamClassRegisterFilterWithNoKSPins(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClassGuid,
                                               ULONG pinCount, BOOL* pinDirection, KSPIN_MEDIUM* mediumList,
                                               GUID*)
{
    if (physicalDeviceObject == nullptr || interfaceClassGuid == nullptr) return STATUS_INVALID_PARAMETER;
    RegisteredFilter filter{physicalDeviceObject, *interfaceClassGuid, {}, {}};
    for (ULONG i = 0; i < pinCount; ++i) {
        // Without a direction array each pin is recorded as FALSE, so pinDirections always has
        // pinCount entries. The mediums have either that many or none.
        filter.pinDirections.push_back(pinDirection != nullptr ? pinDirection[i] : FALSE);
        if (mediumList != nullptr) filter.mediums.push_back(mediumList[i]);
    }
    // The lock is taken only for the insertion. The entry stays until RemoveAdapter drops the
    // filters of its device.
    std::lock_guard guard(Class().lock);
    Class().filters.push_back(std::move(filter));
    return STATUS_SUCCESS;
}
