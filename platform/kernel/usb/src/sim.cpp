// The simulated host controller: ports, pipes, the transfer agenda and the
// DPC that completes what is due.
#include "usb/sim.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "kernel/faults.h"
#include "kernel/kernel.h"
#include "win32/clock.h"

namespace usb {

namespace {

struct Pipe;

// One submitted URB on its way through the controller. Dispatch allocates it, and whoever takes
// the IRP from its cancel routine, or the cancel routine itself, deletes it. The queues and the
// agenda hold plain pointers, so a transfer must leave both before it is deleted.
struct Transfer {
    enum Kind { kControl, kIsochronous, kBulkIn, kBulkOut };
    PIRP irp = nullptr;
    PURB urb = nullptr;
    Port* port = nullptr;
    Pipe* pipe = nullptr;  // null on the default pipe
    UCHAR endpoint = 0;
    Kind kind = kControl;
    // Kept as a copy of the agenda key, because the map can only be searched by key. It is
    // meaningful only while onAgenda is true.
    std::pair<std::uint64_t, std::uint64_t> key{0, 0};  // (due frame, order) while on the agenda
    bool onAgenda = false;
    std::optional<Injection> fault;
    // isochronous
    ULONG startFrame = 0;
    ULONG overlapUntil = 0;  // frames before this one were another transfer's
    ULONG lateUntil = 0;     // frames before this one had passed at submission
    // bulk and interrupt
    ULONG received = 0;
    USBD_STATUS bulkStatus = USBD_STATUS_SUCCESS;
    // A held transfer stays in its queue but off the agenda. At the head of a bulk or interrupt
    // queue it blocks the ones behind it, since the code that starts the next transfer skips a
    // held head.
    bool held = false;  // never completes (an injection)
    // control
    Setup setup{};
    std::vector<BYTE> out;
    // Zero means the request goes to the device's Control method. A get-descriptor sent as a raw
    // setup packet also leaves this zero and is therefore answered by Control.
    UCHAR descriptorType = 0;  // a standard get-descriptor request
    UCHAR descriptorIndex = 0;
    USHORT language = 0;
};

// Pipe handles are never reused, so a handle kept from an earlier selection
// is refused rather than reaching whichever pipe took its place.
std::atomic<ULONG_PTR> nextPipeHandle{0x10000};

struct Pipe {
    // Drawn when the pipe is constructed: the first pipe gets 0x10000 and the next 0x10010. The
    // value is a number and not an address, so it must be looked up and not dereferenced.
    USBD_PIPE_HANDLE handle = reinterpret_cast<USBD_PIPE_HANDLE>(nextPipeHandle.fetch_add(0x10));
    UCHAR address = 0;
    UCHAR type = 0;
    USHORT maxPacket = 0;
    UCHAR interval = 1;
    UCHAR interfaceNumber = 0;
    ULONG maxTransfer = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    bool halted = false;
    // The head is the transfer in progress on a bulk or interrupt pipe. Isochronous transfers are
    // all on the agenda at once, each with its own frames.
    std::deque<Transfer*> queue;  // in submission order
    // The first frame that no isochronous transfer has booked on this pipe. Zero means nothing is
    // booked; a pipe reset returns it to that.
    std::uint64_t nextFreeFrame = 0;
};

// Folds the many USB codes into the few an IRP carries. Anything not named here, such as a stall
// or a busy pipe, becomes STATUS_UNSUCCESSFUL, so a driver needing the exact reason must read the
// URB's own Status.
NTSTATUS ToNtStatus(USBD_STATUS status)
{
    if (USBD_SUCCESS(status)) return STATUS_SUCCESS;
    if (status == USBD_STATUS_CANCELED) return STATUS_CANCELLED;
    if (status == USBD_STATUS_DEVICE_GONE) return STATUS_DEVICE_NOT_CONNECTED;
    if (status == USBD_STATUS_INVALID_URB_FUNCTION || status == USBD_STATUS_INVALID_PARAMETER ||
        status == USBD_STATUS_INVALID_PIPE_HANDLE || status == USBD_STATUS_BUFFER_TOO_SMALL)
        return STATUS_INVALID_PARAMETER;
    if (status == USBD_STATUS_NO_BANDWIDTH || status == USBD_STATUS_INSUFFICIENT_RESOURCES)
        return STATUS_INSUFFICIENT_RESOURCES;
    return STATUS_UNSUCCESSFUL;
}

// Both statuses are stored before the IRP is completed, because its owner may free the IRP and the
// URB in a completion routine. Call it without the controller's lock: that routine may submit the
// next URB, which takes the lock again.
NTSTATUS CompleteUrb(PIRP irp, PURB urb, USBD_STATUS status)
{
    urb->UrbHeader.Status = status;
    NTSTATUS result = ToNtStatus(status);
    irp->IoStatus.Status = result;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The local copy is returned, since the IRP must not be touched after completion.
    return result;
}

// The setup packet is little-endian whatever the host's order is, so the words are put together
// byte by byte. The bytes 80 06 00 01 00 00 12 00 give wValue 0x0100 and wLength 18.
Setup SetupFrom(const UCHAR* bytes)
{
    Setup setup;
    setup.bmRequestType = bytes[0];
    setup.bRequest = bytes[1];
    setup.wValue = static_cast<USHORT>(bytes[2] | (bytes[3] << 8));
    setup.wIndex = static_cast<USHORT>(bytes[4] | (bytes[5] << 8));
    setup.wLength = static_cast<USHORT>(bytes[6] | (bytes[7] << 8));
    return setup;
}

}  // namespace

// ---- devices ----

SimDevice::~SimDevice() = default;

// A device that overrides nothing stalls each request that reaches this method. Standard
// descriptor requests made through their own URB function don't come here.
ControlAnswer SimDevice::Control(UCHAR, const Setup&, const std::vector<BYTE>&) { return {ControlAnswer::kStall, {}}; }

Packet SimDevice::IsochronousIn(UCHAR, ULONG, ULONG) { return {}; }

// No packet means no data yet, which is different from an empty packet: the transfer waits until
// DataReady names its endpoint, whereas an empty packet would end it.
std::optional<Packet> SimDevice::BulkIn(UCHAR, ULONG) { return std::nullopt; }

// Accepts and drops the data, so writes to a device without its own version succeed with their
// full length.
USBD_STATUS SimDevice::BulkOut(UCHAR, const std::vector<BYTE>&) { return USBD_STATUS_SUCCESS; }

// ---- the controller ----

struct Port::State {
    // Cleared by Unplug and not set again, so plugging the same device in once more takes a new
    // Port.
    bool present = true;
    // Affects only what the port status reports. URB submission checks present and doesn't look at
    // this flag.
    bool enabled = true;
    bool holdPortRequests = false;
    bool configured = false;
    UCHAR configurationValue = 0;
    // An own copy, because a later interface selection searches it again and the driver may have
    // freed its descriptor by then.
    std::vector<BYTE> configuration;  // the selected configuration's descriptor
    std::map<UCHAR, int> alternates;  // interface -> selected setting
    // Keyed by interface and setting. A selection that hits a true entry fails with
    // USBD_STATUS_NO_BANDWIDTH.
    std::map<std::pair<UCHAR, UCHAR>, bool> refused;
    // Keyed by endpoint address, with 0 for the default pipe. Entries are used in the order they
    // were injected.
    std::map<UCHAR, std::deque<Injection>> injections;
    std::vector<std::unique_ptr<Pipe>> pipes;  // of the selected settings
    std::deque<Transfer*> defaultPipe;         // control transfers on endpoint 0
    std::vector<PIRP> heldPortRequests;
    std::vector<ControlRecord> log;
};

struct HostController::Impl {
    // Not recursive, so device callbacks that may come back to the port and IRP completions run
    // after it is released. BulkIn and BulkOut are the exception and run under it.
    std::mutex lock;  // guards everything here and every port's state
    std::vector<Port*> ports;
    std::vector<std::unique_ptr<Port>> owned;
    // Sorted by due frame and then by order, so the first element is always the next to finish.
    std::map<std::pair<std::uint64_t, std::uint64_t>, Transfer*> agenda;
    // Breaks ties between transfers due in the same frame. Two transfers due in frame 50 with
    // orders 7 and 8 finish in that sequence, and no two keys can be equal.
    std::uint64_t order = 0;
    // The clock reading that counts as frame 0. Moving it shifts the frame number without touching
    // the clock.
    std::int64_t baseMs = 0;
    // In this mode time doesn't follow the clock: the DPC jumps freeFrame to the next due
    // transfer, so waiting costs no real time.
    bool freeRunning = false;
    std::uint64_t freeFrame = 0;
    ULONG controlLatency = 0;
    int nextInstance = 1;
    KTIMER timer;
    KDPC dpc;
    std::mutex readyLock;  // guards ready; never held with lock
    std::vector<std::pair<Port*, UCHAR>> ready;  // endpoints whose device has data

    std::uint64_t CurrentFrame() const  // lock held
    {
        if (freeRunning) return freeFrame;
        // One frame is one millisecond. A clock that reads earlier than the base gives frame 0
        // instead of wrapping to a huge unsigned number.
        std::int64_t ms = win32::CurrentClock().NowMs() - baseMs;
        return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    }

    void Schedule(Transfer* t, std::uint64_t dueFrame)  // lock held
    {
        // The old entry must go first. Overwriting the key would leave a stale pointer in the map
        // that could no longer be found and would outlive the transfer.
        if (t->onAgenda) agenda.erase(t->key);
        t->key = {dueFrame, ++order};
        t->onAgenda = true;
        agenda[t->key] = t;
    }

    void Unschedule(Transfer* t)  // lock held
    {
        if (t->onAgenda) agenda.erase(t->key);
        t->onAgenda = false;
    }

    // Arranges for the DPC to run when the earliest transfer is due. Lock held.
    void Plan()
    {
        if (agenda.empty()) {
            // With nothing due, an earlier timer would only wake the DPC for no work.
            KeCancelTimer(&timer);
            return;
        }
        std::uint64_t due = agenda.begin()->first.first;
        std::uint64_t now = CurrentFrame();
        // Work that is already due goes straight to the DPC. Free-running mode does the same for
        // future frames, because the DPC itself moves time forward.
        if (freeRunning || due <= now) {
            KeInsertQueueDpc(&dpc, nullptr, nullptr);
            return;
        }
        LARGE_INTEGER when;
        // A negative value is a relative time in units of 100 ns, and a millisecond has 10000 of
        // them. A transfer due in 5 frames gives -50000.
        when.QuadPart = -static_cast<LONGLONG>(due - now) * 10000;
        KeSetTimer(&timer, when, &dpc);
    }

    std::optional<Injection> TakeInjection(Port::State& state, UCHAR endpoint)  // lock held
    {
        auto it = state.injections.find(endpoint);
        // A used-up queue stays in the map as an empty one, so finding the endpoint isn't enough.
        if (it == state.injections.end() || it->second.empty()) return std::nullopt;
        Injection injection = it->second.front();
        // The copy is taken before the count drops. An injection with count 3 serves three
        // transfers and is then removed; a count of 1 or less serves one.
        if (--it->second.front().count <= 0) it->second.pop_front();
        return injection;
    }

    static VOID Run(PKDPC, PVOID context, PVOID, PVOID);
    // A bulk or interrupt transfer that is due: moves data; true when it is
    // finished. Lock held (the device's BulkIn and BulkOut run under it).
    bool PollBulk(Transfer* t, std::uint64_t now);
    void Finish(Transfer* t);
    // Keeps a control transfer the device never answers queued until it is
    // cancelled, aborted or unplugged; false when it was cancelled already.
    bool Hold(Transfer* t);
};

namespace {

VOID CancelTransfer(PDEVICE_OBJECT, PIRP irp);

// Removes the transfer from its queue and the agenda, unless its cancel
// routine has taken it already. Lock held. True when the caller owns it now.
bool TakeTransfer(HostController::Impl& impl, Port::State& state, Transfer* t)
{
    // This exchange decides who ends the transfer. IoSetCancelRoutine returns the previous
    // routine; null means cancellation has already claimed the IRP, and CancelTransfer will
    // complete it. Going on regardless would complete and delete the transfer twice.
    if (IoSetCancelRoutine(t->irp, nullptr) == nullptr) return false;
    impl.Unschedule(t);
    std::deque<Transfer*>& queue = t->pipe != nullptr ? t->pipe->queue : state.defaultPipe;
    std::erase(queue, t);
    return true;
}

}  // namespace

// Each pass first turns data notices into scheduled polls, then handles the earliest transfer on
// the agenda. The loop ends when the agenda is empty or its first entry lies in the future. The
// lock is taken anew for each pass, so that Finish can call the device and complete the IRP
// without it.
VOID HostController::Impl::Run(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* impl = static_cast<Impl*>(context);
    for (;;) {
        std::vector<std::pair<Port*, UCHAR>> ready;
        {
            std::lock_guard guard(impl->readyLock);
            // Swapped out under its own lock, which is released before the controller's lock is
            // taken. Notices arriving later are picked up on the next pass or by the DPC that
            // DataReady queues.
            ready = std::exchange(impl->ready, {});
        }
        Transfer* t = nullptr;
        {
            std::lock_guard guard(impl->lock);
            for (auto [port, endpoint] : ready) {
                // The port may have been removed since the notice was queued. Only its address is
                // compared, so a freed port isn't touched.
                if (std::find(impl->ports.begin(), impl->ports.end(), port) == impl->ports.end()) continue;
                // Wakes only a head transfer that was parked for lack of data. One already on the
                // agenda will be polled anyway, and a held one must stay silent.
                for (auto& pipe : port->state_->pipes)
                    if (pipe->address == endpoint && !pipe->queue.empty() && !pipe->queue.front()->onAgenda &&
                        !pipe->halted && !pipe->queue.front()->held)
                        impl->Schedule(pipe->queue.front(), impl->CurrentFrame() + 1);
            }
            if (impl->agenda.empty()) return;
            auto first = impl->agenda.begin();
            std::uint64_t now = impl->CurrentFrame();
            // Jumps over idle time: with freeFrame at 80 and the first transfer due in 95, the
            // frame becomes 95 and the transfer is handled at once.
            if (impl->freeRunning && first->first.first > now) impl->freeFrame = now = first->first.first;
            if (first->first.first > now) {
                // Too early, for example because a transfer was added or removed since the timer
                // was set. The timer is armed again for the new earliest frame.
                impl->Plan();
                return;
            }
            t = first->second;
            Port::State& state = *t->port->state_;
            // False means the poll didn't finish the transfer: it is either back on the agenda for
            // the next frame or parked off it. Both cases just go on with the next entry.
            if ((t->kind == Transfer::kBulkIn || t->kind == Transfer::kBulkOut) && !impl->PollBulk(t, now)) continue;
            if (!TakeTransfer(*impl, state, t)) {
                // Without this the same entry would come up first again on the next pass, and the
                // loop would spin until the cancel routine got the lock.
                impl->Unschedule(t);  // its cancel routine completes it
                continue;
            }
        }
        impl->Finish(t);
    }
}

bool HostController::Impl::PollBulk(Transfer* t, std::uint64_t now)
{
    // An injected outcome that replaces the transfer makes it finish without asking the device. A
    // delay has already been spent in the due frame, and a short one still needs real data to cut.
    bool terminal = t->fault && t->fault->kind != Injection::kDelay && t->fault->kind != Injection::kShort;
    if (terminal) return true;
    _URB_BULK_OR_INTERRUPT_TRANSFER& r = t->urb->UrbBulkOrInterruptTransfer;
    SimDevice& device = t->port->Device();
    if (t->kind == Transfer::kBulkOut) {
        // The whole buffer goes to the device in one call, not packet by packet, so a write
        // finishes in a single poll.
        std::vector<BYTE> data(static_cast<BYTE*>(r.TransferBuffer), static_cast<BYTE*>(r.TransferBuffer) + r.TransferBufferLength);
        t->bulkStatus = device.BulkOut(t->endpoint, data);
        t->received = r.TransferBufferLength;
        return true;
    }
    ULONG remaining = r.TransferBufferLength - t->received;
    std::optional<Packet> packet = device.BulkIn(t->endpoint, remaining);
    if (!packet) {
        // The transfer stays at the head of its queue, which keeps later reads behind it.
        // DataReady puts it back on the agenda.
        Unschedule(t);  // until the device has data
        return false;
    }
    // A device may return more than was asked for; the surplus is dropped so that the copy stays
    // within the caller's buffer.
    std::size_t n = std::min<std::size_t>(packet->data.size(), remaining);
    if (t->fault && t->fault->kind == Injection::kShort) n = std::min<std::size_t>(n, t->fault->bytes);
    if (n > 0) std::memcpy(static_cast<BYTE*>(r.TransferBuffer) + t->received, packet->data.data(), n);
    t->received += static_cast<ULONG>(n);
    t->bulkStatus = packet->status;
    // A packet that isn't a multiple of the maximum size ends a read, as on the bus. With a
    // maximum of 64 and a 200-byte buffer, 64 bytes continue the read, 10 bytes end it, and so
    // does an empty packet.
    bool shortPacket = n == 0 || n % t->pipe->maxPacket != 0;
    if (t->received >= r.TransferBufferLength || shortPacket || !USBD_SUCCESS(packet->status)) return true;
    // Full packets so far and room left: the next one is asked for a frame later.
    Schedule(t, now + 1);
    return false;
}

// Called from Finish, which has already taken the transfer out of its queue and cleared the cancel
// routine. Both are restored here, so that cancel, abort and unplug can find it again.
bool HostController::Impl::Hold(Transfer* t)
{
    std::lock_guard guard(lock);
    t->held = true;
    std::deque<Transfer*>& queue = t->pipe != nullptr ? t->pipe->queue : t->port->state_->defaultPipe;
    // Goes back to the front, the place of the transfer the device is working on, ahead of those
    // submitted after it.
    queue.push_front(t);
    IoSetCancelRoutine(t->irp, CancelTransfer);
    // A cancel that arrived while no routine was set found nothing to call, so the flag is tested
    // after setting it. If the second exchange returns null, the routine is already running and
    // will complete the IRP, and the transfer counts as held.
    if (t->irp->Cancel && IoSetCancelRoutine(t->irp, nullptr) != nullptr) {
        std::erase(queue, t);  // cancelled while the device was asked: it ends now
        t->held = false;
        return false;
    }
    // Logged now because Finish returns without reaching its own log entry. The transfer is still
    // alive, as a cancel routine that is already running has to wait for this lock.
    t->port->state_->log.push_back({t->endpoint, t->setup, t->out, false});
    return true;
}

// Ends a transfer that its caller owns alone: it is in no queue, off the agenda and without a
// cancel routine. The injected fault sets the starting status, each kind then produces its data,
// the pipe's next transfer is started, and the IRP is completed last.
void HostController::Impl::Finish(Transfer* t)
{
    Port& port = *t->port;
    SimDevice& device = port.Device();
    PURB urb = t->urb;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    std::optional<Injection>& fault = t->fault;
    // A status set here keeps the device from being asked at all in the control and isochronous
    // cases below.
    if (fault && fault->kind == Injection::kError) status = fault->status;
    if (fault && fault->kind == Injection::kStall) status = USBD_STATUS_STALL_PID;
    if (fault && fault->kind == Injection::kCancelled) status = USBD_STATUS_CANCELED;
    switch (t->kind) {
    case Transfer::kControl: {
        // The three request layouts are told apart by function. The pointer is kept because the
        // same field is the buffer size on input and the number of bytes moved on output.
        ULONG* length;
        PVOID buffer;
        if (urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
            length = &urb->UrbControlDescriptorRequest.TransferBufferLength;
            buffer = urb->UrbControlDescriptorRequest.TransferBuffer;
        } else if (urb->UrbHeader.Function == URB_FUNCTION_CONTROL_TRANSFER) {
            length = &urb->UrbControlTransfer.TransferBufferLength;
            buffer = urb->UrbControlTransfer.TransferBuffer;
        } else {
            length = &urb->UrbControlVendorClassRequest.TransferBufferLength;
            buffer = urb->UrbControlVendorClassRequest.TransferBuffer;
        }
        std::vector<BYTE> in;
        bool stalled = false;
        if (USBD_SUCCESS(status)) {
            // Standard descriptors are answered from the device's descriptor methods. An empty
            // answer, or a type none of the branches knows, counts as a stall.
            if (t->descriptorType != 0) {
                if (t->descriptorType == USB_DEVICE_DESCRIPTOR_TYPE)
                    in = device.DeviceDescriptor();
                else if (t->descriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE)
                    in = device.ConfigurationDescriptor(t->descriptorIndex);
                else if (t->descriptorType == USB_STRING_DESCRIPTOR_TYPE)
                    in = device.StringDescriptor(t->descriptorIndex, t->language);
                stalled = in.empty();
            } else {
                ControlAnswer answer = device.Control(t->endpoint, t->setup, t->out);
                // When Hold succeeds the transfer is back in its queue and may be deleted by
                // another thread, so nothing of it may be touched after this return.
                if (answer.kind == ControlAnswer::kNeverComplete && Hold(t)) return;
                stalled = answer.kind == ControlAnswer::kStall;
                in = std::move(answer.data);
                if (answer.kind == ControlAnswer::kNeverComplete) status = USBD_STATUS_CANCELED;  // cancelled meanwhile
            }
            if (stalled) status = USBD_STATUS_STALL_PID;
        }
        ULONG moved = 0;
        if (USBD_SUCCESS(status) && t->setup.In()) {
            // The smallest of three limits wins: an 18-byte descriptor read into an 8-byte buffer
            // with wLength 8 moves 8 bytes. Drivers use this to read a header first and learn the
            // full size from it.
            moved = static_cast<ULONG>(std::min<std::size_t>({in.size(), *length, t->setup.wLength}));
            if (fault && fault->kind == Injection::kShort) moved = std::min(moved, fault->bytes);
            if (fault && fault->kind == Injection::kEmpty) moved = 0;
            if (moved > 0) std::memcpy(buffer, in.data(), moved);
        } else if (USBD_SUCCESS(status)) {
            moved = static_cast<ULONG>(t->out.size());
        }
        *length = moved;
        {
            std::lock_guard guard(lock);
            // Records what actually moved for a read, after any cut by an injection, and the sent
            // data for a write. Failed requests are logged too, with the last member telling a
            // stall from other results.
            port.state_->log.push_back(
                {t->endpoint, t->setup, t->setup.In() ? std::vector<BYTE>(in.begin(), in.begin() + moved) : t->out,
                 status == USBD_STATUS_STALL_PID});
        }
        break;
    }
    case Transfer::kIsochronous: {
        _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
        auto* buffer = static_cast<BYTE*>(iso.TransferBuffer);
        ULONG errors = 0;
        for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
            USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[i];
            // Packet i belongs to frame startFrame + i, whatever happened to the packets before
            // it.
            ULONG frame = t->startFrame + i;
            packet.Length = 0;
            // The order of the tests matters. Submitted in frame 100 with start 98 and 8 packets,
            // frames 98 to 100 are late and 101 to 105 are left. If an earlier transfer had booked
            // up to 102, then 101 and 102 are marked as not accessed.
            if (frame < t->lateUntil) {
                packet.Status = USBD_STATUS_ISO_NA_LATE_USBPORT;
            } else if (frame < t->overlapUntil) {
                packet.Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
            } else if (!USBD_SUCCESS(status)) {
                packet.Status = status;
            } else {
                Packet p = device.IsochronousIn(t->endpoint, frame, t->pipe->maxPacket);
                packet.Status = p.status;
                std::size_t n = p.data.size();
                // Data beyond the packet size is cut and reported as an overrun, yet the part that
                // fits is still delivered.
                if (n > t->pipe->maxPacket) {
                    n = t->pipe->maxPacket;
                    packet.Status = USBD_STATUS_BUFFER_OVERRUN;
                }
                if (fault && fault->kind == Injection::kShort) n = std::min<std::size_t>(n, fault->bytes);
                if (fault && fault->kind == Injection::kEmpty) n = 0;
                // An offset at or past the end of the buffer leaves no room. The test comes before
                // the subtraction, which would otherwise wrap around in unsigned arithmetic.
                ULONG room = packet.Offset < iso.TransferBufferLength ? iso.TransferBufferLength - packet.Offset : 0;
                n = std::min<std::size_t>(n, room);
                if (n > 0) std::memcpy(buffer + packet.Offset, p.data.data(), n);
                packet.Length = static_cast<ULONG>(n);
            }
            // Late and overlapping frames count as errors as well, so ErrorCount covers each
            // packet without good data.
            if (!USBD_SUCCESS(packet.Status)) ++errors;
        }
        iso.ErrorCount = errors;
        // A transfer fails as a whole only when no packet succeeded. A status already set by an
        // injection is kept, as it is more exact.
        if (USBD_SUCCESS(status) && iso.NumberOfPackets > 0 && errors == iso.NumberOfPackets)
            status = USBD_STATUS_ISOCH_REQUEST_FAILED;
        break;
    }
    case Transfer::kBulkIn:
    case Transfer::kBulkOut:
        // Bulk data moved while it was polled; only the status is left.
        if (fault && fault->kind == Injection::kEmpty) t->received = 0;
        // A failure injected from outside reports no bytes. An error status returned by the device
        // instead keeps the count of what arrived before it.
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = USBD_SUCCESS(status) ? t->received : 0;
        if (USBD_SUCCESS(status)) status = t->bulkStatus;
        break;
    }
    // A stall halts the endpoint until it is reset or its halt feature is cleared. The default
    // pipe has no Pipe record and so doesn't halt; its next control request goes through.
    if (status == USBD_STATUS_STALL_PID && t->pipe != nullptr) {
        std::lock_guard guard(lock);
        t->pipe->halted = true;
    }
    {
        std::lock_guard guard(lock);
        // The next transfer of a bulk pipe starts now that this one is done.
        if (t->pipe != nullptr && (t->pipe->type == USB_ENDPOINT_TYPE_BULK || t->pipe->type == USB_ENDPOINT_TYPE_INTERRUPT) &&
            !t->pipe->queue.empty() && !t->pipe->queue.front()->onAgenda && !t->pipe->queue.front()->held)
            Schedule(t->pipe->queue.front(), CurrentFrame() + 1);
        // Needed even when nothing was scheduled just now, because the first agenda entry, and
        // with it the timer, may have changed.
        Plan();
    }
    // Taken out before the transfer is deleted. Completion comes last, so a driver that resubmits
    // from its completion routine finds the queue and the agenda already in order.
    PIRP irp = t->irp;
    delete t;
    CompleteUrb(irp, urb, status);
}

HostController::HostController() : impl_(std::make_unique<Impl>())
{
    impl_->baseMs = win32::CurrentClock().NowMs();
    KeInitializeTimer(&impl_->timer);
    KeInitializeDpc(&impl_->dpc, Impl::Run, impl_.get());
}

// The list is copied because Remove takes the lock and edits it. Once the ports are gone, the
// timer is cancelled first, as it could queue the DPC again; then a queued DPC is removed and a
// running one waited for, since Run uses the memory about to be freed.
HostController::~HostController()
{
    std::vector<Port*> ports;
    {
        std::lock_guard guard(impl_->lock);
        ports = impl_->ports;
    }
    for (Port* port : ports) Remove(*port);
    KeCancelTimer(&impl_->timer);
    KeRemoveQueueDpc(&impl_->dpc);
    KeFlushQueuedDpcs();
}

Port& HostController::Plug(SimDevice& device, std::string instancePath)
{
    int instance;
    {
        std::lock_guard guard(impl_->lock);
        // Counts up for each plugged device, even one that brings its own path, so generated paths
        // on this controller don't repeat a number.
        instance = impl_->nextInstance++;
    }
    if (instancePath.empty()) {
        std::vector<BYTE> descriptor = device.DeviceDescriptor();
        USHORT vendor = 0, product = 0;
        // Identifiers are read only from a complete descriptor; otherwise both stay 0. Vendor
        // 0x1234, product 0x00AB and instance 3 give USB\VID_1234&PID_00AB\3.
        if (descriptor.size() >= sizeof(USB_DEVICE_DESCRIPTOR)) {
            auto* d = reinterpret_cast<const USB_DEVICE_DESCRIPTOR*>(descriptor.data());
            vendor = d->idVendor;
            product = d->idProduct;
        }
        char text[64];
        std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X\\%d", vendor, product, instance);
        instancePath = text;
    }
    auto port = std::unique_ptr<Port>(new Port(*this, device, instancePath));
    Port& result = *port;
    std::lock_guard guard(impl_->lock);
    impl_->ports.push_back(&result);
    impl_->owned.push_back(std::move(port));
    {
        // Set last, once the port is in the list. From here on DataReady can find the controller
        // through it.
        std::lock_guard using_(device.portLock_);
        device.port_ = &result;
    }
    return result;
}

void HostController::Remove(Port& port)
{
    // Comes first, while the port is still listed and owned, so its outstanding requests are
    // completed with a device-gone status.
    port.Unplug();
    std::unique_ptr<Port> owned;
    {
        std::lock_guard guard(impl_->lock);
        std::erase(impl_->ports, &port);
        // Moving the owner into a local that was declared before the guard keeps the port alive
        // for the lines below and destroys it only after the lock is released.
        for (auto& p : impl_->owned)
            if (p.get() == &port) owned = std::move(p);
        std::erase(impl_->owned, nullptr);
        // Waits for a DataReady call that is in progress, because that call uses the port under
        // this lock. Later calls find null and return.
        std::lock_guard using_(port.Device().portLock_);
        port.Device().port_ = nullptr;
    }
}

ULONG HostController::FrameNumber() const
{
    std::lock_guard guard(impl_->lock);
    return static_cast<ULONG>(impl_->CurrentFrame());
}

void HostController::SetFreeRunning(bool on)
{
    std::lock_guard guard(impl_->lock);
    // Starts from the present frame, so the number doesn't jump when the mode changes.
    if (on && !impl_->freeRunning) impl_->freeFrame = impl_->CurrentFrame();
    // Moves the base so that counting resumes where free running stopped: with the clock at 5000
    // and freeFrame 1200 the base becomes 3800, and 5000 - 3800 is 1200 again.
    if (!on && impl_->freeRunning) impl_->baseMs = win32::CurrentClock().NowMs() - static_cast<std::int64_t>(impl_->freeFrame);
    impl_->freeRunning = on;
    // The wait for the earliest transfer is figured differently in each mode, so the timer or the
    // DPC must be arranged anew.
    impl_->Plan();
}

void HostController::SetControlLatency(ULONG frames)
{
    std::lock_guard guard(impl_->lock);
    // Applies to control transfers submitted from now on. Those already on the agenda keep their
    // due frame.
    impl_->controlLatency = frames;
}

// Leaves only a notice and lets the DPC do the scheduling, so it takes the device's and the ready
// list's locks but not the controller's. Without a port, before plugging or after removal, the
// call does nothing.
void SimDevice::DataReady(UCHAR endpoint)
{
    std::lock_guard using_(portLock_);
    Port* port = port_;
    if (port == nullptr) return;
    HostController::Impl& impl = *port->host_.impl_;
    {
        std::lock_guard guard(impl.readyLock);
        impl.ready.emplace_back(port, endpoint);
    }
    KeInsertQueueDpc(&impl.dpc, nullptr, nullptr);
}

// ---- ports ----

Port::Port(HostController& host, SimDevice& device, std::string instancePath)
    : PhysicalDevice(std::move(instancePath)), host_(host), device_(device), state_(std::make_unique<State>())
{
}

Port::~Port() = default;

bool Port::Present() const
{
    std::lock_guard guard(host_.impl_->lock);
    return state_->present;
}

void Port::Inject(UCHAR endpoint, const Injection& injection)
{
    std::lock_guard guard(host_.impl_->lock);
    state_->injections[endpoint].push_back(injection);
}

void Port::RefuseAlternate(UCHAR interfaceNumber, UCHAR alternateSetting, bool refuse)
{
    std::lock_guard guard(host_.impl_->lock);
    // Checked only during a selection. Pipes of a setting that is already in use go on working.
    state_->refused[{interfaceNumber, alternateSetting}] = refuse;
}

void Port::HoldPortRequests(bool hold)
{
    std::vector<PIRP> release;
    {
        std::lock_guard guard(host_.impl_->lock);
        state_->holdPortRequests = hold;
        // The list is emptied under the lock and sent through Dispatch after it, because Dispatch
        // takes the same lock. The requests then see the port as it is now, not as it was when
        // they were made.
        if (!hold) release = std::exchange(state_->heldPortRequests, {});
    }
    for (PIRP irp : release)
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) Dispatch(irp);
}

void Port::DisablePort()
{
    std::lock_guard guard(host_.impl_->lock);
    state_->enabled = false;
}

std::vector<ControlRecord> Port::ControlLog() const
{
    std::lock_guard guard(host_.impl_->lock);
    return state_->log;
}

void Port::ClearControlLog()
{
    std::lock_guard guard(host_.impl_->lock);
    state_->log.clear();
}

int Port::SelectedAlternate(UCHAR interfaceNumber) const
{
    std::lock_guard guard(host_.impl_->lock);
    auto it = state_->alternates.find(interfaceNumber);
    // -1 means the interface isn't part of a selected configuration; 0 is a real setting.
    return it == state_->alternates.end() ? -1 : it->second;
}

std::size_t Port::Queued(UCHAR endpoint) const
{
    std::lock_guard guard(host_.impl_->lock);
    // Endpoint 0 has its own queue outside the pipe list. The counts include held and parked
    // transfers.
    if (endpoint == 0) return state_->defaultPipe.size();
    std::size_t n = 0;
    for (auto& pipe : state_->pipes)
        if (pipe->address == endpoint) n += pipe->queue.size();
    return n;
}

ULONG Port::MaximumTransferSize(UCHAR endpoint) const
{
    std::lock_guard guard(host_.impl_->lock);
    for (auto& pipe : state_->pipes)
        if (pipe->address == endpoint) return pipe->maxTransfer;
    return 0;
}

// Marks the port absent and collects its requests under one hold of the lock, so no submission can
// slip in between. Completion follows after the lock is released. A second call returns at once,
// which lets Remove run after an explicit unplug.
void Port::Unplug()
{
    HostController::Impl& impl = *host_.impl_;
    std::vector<Transfer*> gone;
    std::vector<PIRP> held;
    {
        std::lock_guard guard(impl.lock);
        if (!state_->present) return;
        state_->present = false;
        state_->enabled = false;
        auto take = [&](std::deque<Transfer*>& queue) {
            // Walks a copy, because TakeTransfer erases from the queue itself and would invalidate
            // the iterators. Transfers it refuses are left to their cancel routine.
            for (Transfer* t : std::deque<Transfer*>(queue))
                if (TakeTransfer(impl, *state_, t)) gone.push_back(t);
        };
        take(state_->defaultPipe);
        for (auto& pipe : state_->pipes) take(pipe->queue);
        for (PIRP irp : std::exchange(state_->heldPortRequests, {}))
            if (IoSetCancelRoutine(irp, nullptr) != nullptr) held.push_back(irp);
        impl.Plan();
    }
    for (Transfer* t : gone) {
        PIRP irp = t->irp;
        PURB urb = t->urb;
        delete t;
        CompleteUrb(irp, urb, USBD_STATUS_DEVICE_GONE);
    }
    for (PIRP irp : held) Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
}

namespace {

// Runs when the IRP is cancelled, after the exchange that cleared its routine, so TakeTransfer
// fails for this transfer and it is deleted here alone. The three context slots hold the transfer,
// the controller and the port's default queue, as Dispatch stored them.
VOID CancelTransfer(PDEVICE_OBJECT, PIRP irp)
{
    auto* t = static_cast<Transfer*>(irp->Tail.Overlay.DriverContext[0]);
    auto* impl = static_cast<HostController::Impl*>(irp->Tail.Overlay.DriverContext[1]);
    // The system enters a cancel routine with this spin lock held. It is released first, so that
    // it isn't held while waiting for the controller's lock.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    {
        std::lock_guard guard(impl->lock);
        impl->Unschedule(t);
        // Its port state is reached through the transfer's port.
        std::deque<Transfer*>* queue = nullptr;
        if (t->pipe != nullptr)
            queue = &t->pipe->queue;
        // A transfer without a pipe waits on the default pipe, whose queue was passed in the third
        // slot because the port's state has no name for it here.
        std::erase(queue != nullptr ? *queue : *reinterpret_cast<std::deque<Transfer*>*>(irp->Tail.Overlay.DriverContext[2]),
                   t);
        // A bulk pipe's next transfer may start.
        if (t->pipe != nullptr && !t->pipe->queue.empty() && !t->pipe->queue.front()->onAgenda &&
            !t->pipe->queue.front()->held &&
            (t->pipe->type == USB_ENDPOINT_TYPE_BULK || t->pipe->type == USB_ENDPOINT_TYPE_INTERRUPT))
            impl->Schedule(t->pipe->queue.front(), impl->CurrentFrame() + 1);
        impl->Plan();
    }
    PURB urb = t->urb;
    delete t;
    CompleteUrb(irp, urb, USBD_STATUS_CANCELED);
}

// The counterpart for port requests under HoldPortRequests. Here the first context slot is the
// port's state and not a transfer. The entry may already be gone from the list if the hold was
// just lifted, and the erase then does nothing.
VOID CancelHeld(PDEVICE_OBJECT, PIRP irp)
{
    auto* state = static_cast<Port::State*>(irp->Tail.Overlay.DriverContext[0]);
    auto* impl = static_cast<HostController::Impl*>(irp->Tail.Overlay.DriverContext[1]);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    {
        std::lock_guard guard(impl->lock);
        std::erase(state->heldPortRequests, irp);
    }
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Steps through the block by each descriptor's length and returns a pointer into the given vector,
// valid only while that vector is unchanged. Null means that no such pair of number and setting
// exists.
const USB_INTERFACE_DESCRIPTOR* FindInterface(const std::vector<BYTE>& configuration, UCHAR number, UCHAR alternate)
{
    std::size_t at = 0;
    while (at + 2 <= configuration.size()) {
        UCHAR length = configuration[at];
        // A length under 2 couldn't hold its own header, and 0 would keep the loop in place
        // forever. One that runs past the end stops the search as well.
        if (length < 2 || at + length > configuration.size()) break;
        if (configuration[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* i = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(&configuration[at]);
            if (i->bInterfaceNumber == number && i->bAlternateSetting == alternate) return i;
        }
        at += length;
    }
    return nullptr;
}

// The interface must point into the same vector, as its offset is found by subtracting addresses.
// With the interface at offset 9 and 9 bytes long, the search begins at 18. Class descriptors in
// between are stepped over.
std::vector<const USB_ENDPOINT_DESCRIPTOR*> EndpointsOf(const std::vector<BYTE>& configuration,
                                                        const USB_INTERFACE_DESCRIPTOR* interface)
{
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
    std::size_t at = static_cast<std::size_t>(reinterpret_cast<const BYTE*>(interface) - configuration.data()) +
                     interface->bLength;
    // Ends at the declared endpoint count or at the next interface, so the result can be shorter
    // than bNumEndpoints. Callers use the size of the list rather than the declared number.
    while (at + 2 <= configuration.size() && endpoints.size() < interface->bNumEndpoints) {
        UCHAR length = configuration[at];
        if (length < 2 || at + length > configuration.size()) break;
        if (configuration[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
        if (configuration[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= sizeof(USB_ENDPOINT_DESCRIPTOR))
            endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(&configuration[at]));
        at += length;
    }
    return endpoints;
}

}  // namespace

// Answers port controls and simple URBs on the spot and queues transfers for the DPC. The lock
// guards each look at the port's state and is released before the device is told of a change.
NTSTATUS Port::Dispatch(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        // A device that is already unplugged must not start. All other requests outside the
        // internal controls go to the base class.
        if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_START_DEVICE && !Present())
            return Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
        return PhysicalDevice::Dispatch(irp);
    }
    HostController::Impl& impl = *host_.impl_;
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS || code == IOCTL_INTERNAL_USB_ENABLE_PORT ||
        code == IOCTL_INTERNAL_USB_RESET_PORT) {
        bool reset = false;
        ULONG portStatus = 0;
        {
            std::lock_guard guard(impl.lock);
            if (state_->holdPortRequests) {
                IoMarkIrpPending(irp);
                // The context slots have to be filled before the cancel routine is set, since it
                // may run at any moment from then on.
                irp->Tail.Overlay.DriverContext[0] = state_.get();
                irp->Tail.Overlay.DriverContext[1] = &impl;
                state_->heldPortRequests.push_back(irp);
                IoSetCancelRoutine(irp, CancelHeld);
                if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
                    std::erase(state_->heldPortRequests, irp);
                    return Complete(irp, STATUS_CANCELLED);
                }
                return STATUS_PENDING;
            }
            if (!state_->present) {
                // Nothing is connected any more: the status says so.
                if (code != IOCTL_INTERNAL_USB_GET_PORT_STATUS) return Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
                if (stack->Parameters.Others.Argument1 != nullptr) *static_cast<PULONG>(stack->Parameters.Others.Argument1) = 0;
                return Complete(irp, STATUS_SUCCESS);
            }
            if (code == IOCTL_INTERNAL_USB_ENABLE_PORT) state_->enabled = true;
            if (code == IOCTL_INTERNAL_USB_RESET_PORT) {
                // A reset also enables a port that had been disabled. The device hears of it only
                // after the lock is released.
                state_->enabled = true;
                reset = true;
            }
            portStatus = USBD_PORT_CONNECTED | (state_->enabled ? USBD_PORT_ENABLED : 0);
        }
        if (reset) device_.PortReset();
        // A null argument is accepted and the request still succeeds. A connected and enabled port
        // gives 3, a disabled one 2.
        if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS && stack->Parameters.Others.Argument1 != nullptr)
            *static_cast<PULONG>(stack->Parameters.Others.Argument1) = portStatus;
        return Complete(irp, STATUS_SUCCESS);
    }
    if (code != IOCTL_INTERNAL_USB_SUBMIT_URB) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);

    auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    if (urb == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER);
    USHORT function = urb->UrbHeader.Function;
    std::unique_lock lock(impl.lock);
    if (!state_->present) {
        lock.unlock();
        return CompleteUrb(irp, urb, USBD_STATUS_DEVICE_GONE);
    }
    // Searches only the pipes of the current selection, so a handle from an earlier one gives
    // null.
    auto pipeOf = [&](USBD_PIPE_HANDLE handle) -> Pipe* {
        for (auto& pipe : state_->pipes)
            if (pipe->handle == handle) return pipe.get();
        return nullptr;
    };
    // Completes the URB with the given status after releasing the lock; some cases use it for
    // success too. It must be called with the lock held, since unlocking twice throws.
    auto fail = [&](USBD_STATUS status) {
        lock.unlock();
        return CompleteUrb(irp, urb, status);
    };

    switch (function) {
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        urb->UrbGetCurrentFrameNumber.FrameNumber = static_cast<ULONG>(impl.CurrentFrame());
        return fail(USBD_STATUS_SUCCESS);

    case URB_FUNCTION_SELECT_CONFIGURATION: {
        _URB_SELECT_CONFIGURATION& select = urb->UrbSelectConfiguration;
        // The old pipes close: what they still hold is cancelled.
        std::vector<Transfer*> closed;
        // Each transfer is taken out before the pipes are destroyed, since it points to its pipe.
        // The IRPs are completed later, without the lock.
        for (auto& pipe : state_->pipes)
            for (Transfer* t : std::deque<Transfer*>(pipe->queue))
                if (TakeTransfer(impl, *state_, t)) closed.push_back(t);
        state_->pipes.clear();
        state_->alternates.clear();
        if (select.ConfigurationDescriptor == nullptr) {
            state_->configured = false;
            state_->configuration.clear();
            lock.unlock();
            for (Transfer* t : closed) {
                PIRP i = t->irp;
                PURB u = t->urb;
                delete t;
                CompleteUrb(i, u, USBD_STATUS_CANCELED);
            }
            // Value 0 tells the device that it is unconfigured, matching the USB convention that 0
            // isn't a usable configuration value.
            device_.ConfigurationSelected(0);
            return CompleteUrb(irp, urb, USBD_STATUS_SUCCESS);
        }
        // Only this value is used from the driver's descriptor. The interfaces and endpoints come
        // from the device's own copy, found by comparing values across its configurations.
        UCHAR value = select.ConfigurationDescriptor->bConfigurationValue;
        std::vector<BYTE> configuration;
        USB_DEVICE_DESCRIPTOR device{};
        lock.unlock();
        std::vector<BYTE> deviceBytes = device_.DeviceDescriptor();
        if (deviceBytes.size() >= sizeof device) std::memcpy(&device, deviceBytes.data(), sizeof device);
        // At least one index is tried, even when the device descriptor is too short to read and
        // leaves the count at 0.
        for (UCHAR index = 0; index < std::max<UCHAR>(device.bNumConfigurations, 1); ++index) {
            std::vector<BYTE> candidate = device_.ConfigurationDescriptor(index);
            if (candidate.size() >= sizeof(USB_CONFIGURATION_DESCRIPTOR) &&
                reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(candidate.data())->bConfigurationValue == value)
                configuration = std::move(candidate);
        }
        for (Transfer* t : closed) {
            PIRP i = t->irp;
            PURB u = t->urb;
            delete t;
            CompleteUrb(i, u, USBD_STATUS_CANCELED);
        }
        if (configuration.empty()) return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        lock.lock();
        // Each interface information record asks for one interface and setting.
        auto* info = &select.Interface;
        auto* end = reinterpret_cast<BYTE*>(urb) + urb->UrbHeader.Length;
        std::vector<std::pair<UCHAR, UCHAR>> selected;
        // Records lie back to back, each with its own Length. The walk ends at the URB's length or
        // at a record of length 0, and the fixed part of a record must fit before its Length is
        // read.
        while (reinterpret_cast<BYTE*>(info) + offsetof(USBD_INTERFACE_INFORMATION, Pipes) <= end && info->Length > 0) {
            const USB_INTERFACE_DESCRIPTOR* interface =
                FindInterface(configuration, info->InterfaceNumber, info->AlternateSetting);
            if (interface == nullptr) return fail(USBD_STATUS_INVALID_PARAMETER);
            if (state_->refused[{info->InterfaceNumber, info->AlternateSetting}]) return fail(USBD_STATUS_NO_BANDWIDTH);
            std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints = EndpointsOf(configuration, interface);
            // Pipes are written for each endpoint found, so the record must have room for all of
            // them. The helper asks for one pipe's space even when the setting has no endpoints.
            if (info->Length < GET_USBD_INTERFACE_SIZE(static_cast<ULONG>(endpoints.size())))
                return fail(USBD_STATUS_BUFFER_TOO_SMALL);
            info->Class = interface->bInterfaceClass;
            info->SubClass = interface->bInterfaceSubClass;
            info->Protocol = interface->bInterfaceProtocol;
            // A plain number for the caller to see, not an address: interface 2 gets 0x102.
            info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(static_cast<ULONG_PTR>(0x100 + info->InterfaceNumber));
            info->NumberOfPipes = static_cast<ULONG>(endpoints.size());
            for (std::size_t p = 0; p < endpoints.size(); ++p) {
                auto pipe = std::make_unique<Pipe>();
                pipe->address = endpoints[p]->bEndpointAddress;
                pipe->type = endpoints[p]->bmAttributes & USB_ENDPOINT_TYPE_MASK;
                pipe->maxPacket = endpoints[p]->wMaxPacketSize;
                pipe->interval = endpoints[p]->bInterval;
                pipe->interfaceNumber = info->InterfaceNumber;
                // A zero leaves the pipe's default of 0x1000. Either way the value in force is
                // written back below.
                if (info->Pipes[p].MaximumTransferSize != 0) pipe->maxTransfer = info->Pipes[p].MaximumTransferSize;
                USBD_PIPE_INFORMATION& out = info->Pipes[p];
                out.MaximumPacketSize = pipe->maxPacket;
                out.EndpointAddress = pipe->address;
                out.Interval = pipe->interval;
                out.PipeType = static_cast<USBD_PIPE_TYPE>(pipe->type);
                out.PipeHandle = pipe->handle;
                out.MaximumTransferSize = pipe->maxTransfer;
                state_->pipes.push_back(std::move(pipe));
            }
            state_->alternates[info->InterfaceNumber] = info->AlternateSetting;
            selected.emplace_back(info->InterfaceNumber, info->AlternateSetting);
            info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(reinterpret_cast<BYTE*>(info) + info->Length);
        }
        state_->configured = true;
        state_->configurationValue = value;
        state_->configuration = configuration;
        // Configuration value 1 gives the handle 0x1001, which can't be null for any value.
        select.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(static_cast<ULONG_PTR>(0x1000 + value));
        lock.unlock();
        device_.ConfigurationSelected(value);
        // The device learns of the configuration first and then of each interface in the order of
        // the records, after the new state is in place and the lock is free.
        for (auto [number, alternate] : selected) device_.InterfaceSelected(number, alternate);
        return CompleteUrb(irp, urb, USBD_STATUS_SUCCESS);
    }

    case URB_FUNCTION_SELECT_INTERFACE: {
        // Interfaces are looked up in the stored configuration, so one must have been selected
        // before.
        if (!state_->configured) return fail(USBD_STATUS_INVALID_PARAMETER);
        USBD_INTERFACE_INFORMATION& info = urb->UrbSelectInterface.Interface;
        const USB_INTERFACE_DESCRIPTOR* interface =
            FindInterface(state_->configuration, info.InterfaceNumber, info.AlternateSetting);
        if (interface == nullptr) return fail(USBD_STATUS_INVALID_PARAMETER);
        if (state_->refused[{info.InterfaceNumber, info.AlternateSetting}]) return fail(USBD_STATUS_NO_BANDWIDTH);
        std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints = EndpointsOf(state_->configuration, interface);
        // The last of the checks. Up to here nothing has changed, so a refused request leaves the
        // old setting and its pipes running.
        if (info.Length < GET_USBD_INTERFACE_SIZE(static_cast<ULONG>(endpoints.size())))
            return fail(USBD_STATUS_BUFFER_TOO_SMALL);
        std::vector<Transfer*> closed;
        std::vector<ULONG> transferSizes;
        for (auto it = state_->pipes.begin(); it != state_->pipes.end();) {
            // Only this interface's pipes are replaced. The other interfaces keep their handles
            // and transfers.
            if ((*it)->interfaceNumber != info.InterfaceNumber) {
                ++it;
                continue;
            }
            for (Transfer* t : std::deque<Transfer*>((*it)->queue))
                if (TakeTransfer(impl, *state_, t)) closed.push_back(t);
            it = state_->pipes.erase(it);
        }
        info.Class = interface->bInterfaceClass;
        info.SubClass = interface->bInterfaceSubClass;
        info.Protocol = interface->bInterfaceProtocol;
        info.NumberOfPipes = static_cast<ULONG>(endpoints.size());
        for (std::size_t p = 0; p < endpoints.size(); ++p) {
            auto pipe = std::make_unique<Pipe>();
            pipe->address = endpoints[p]->bEndpointAddress;
            pipe->type = endpoints[p]->bmAttributes & USB_ENDPOINT_TYPE_MASK;
            pipe->maxPacket = endpoints[p]->wMaxPacketSize;
            pipe->interval = endpoints[p]->bInterval;
            pipe->interfaceNumber = info.InterfaceNumber;
            if (info.Pipes[p].MaximumTransferSize != 0) pipe->maxTransfer = info.Pipes[p].MaximumTransferSize;
            USBD_PIPE_INFORMATION& out = info.Pipes[p];
            out.MaximumPacketSize = pipe->maxPacket;
            out.EndpointAddress = pipe->address;
            out.Interval = pipe->interval;
            out.PipeType = static_cast<USBD_PIPE_TYPE>(pipe->type);
            out.PipeHandle = pipe->handle;
            out.MaximumTransferSize = pipe->maxTransfer;
            state_->pipes.push_back(std::move(pipe));
        }
        state_->alternates[info.InterfaceNumber] = info.AlternateSetting;
        lock.unlock();
        for (Transfer* t : closed) {
            PIRP i = t->irp;
            PURB u = t->urb;
            delete t;
            CompleteUrb(i, u, USBD_STATUS_CANCELED);
        }
        device_.InterfaceSelected(info.InterfaceNumber, info.AlternateSetting);
        return CompleteUrb(irp, urb, USBD_STATUS_SUCCESS);
    }

    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: {
        Pipe* pipe = pipeOf(urb->UrbPipeRequest.PipeHandle);
        if (pipe == nullptr) return fail(USBD_STATUS_INVALID_PIPE_HANDLE);
        if (function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL) {
            // A reset doesn't cancel anything: the driver has to abort the pipe and let its
            // transfers finish first, or the request fails as busy.
            if (!pipe->queue.empty()) return fail(USBD_STATUS_ERROR_BUSY);
            bool wasHalted = pipe->halted;
            pipe->halted = false;
            pipe->nextFreeFrame = 0;
            UCHAR address = pipe->address;
            lock.unlock();
            // The device is told only about a real change, so resetting a healthy pipe stays
            // silent.
            if (wasHalted) device_.EndpointHalt(address, false);
            return CompleteUrb(irp, urb, USBD_STATUS_SUCCESS);
        }
        std::vector<Transfer*> aborted;
        for (Transfer* t : std::deque<Transfer*>(pipe->queue)) {
            // An injection can ask for a held transfer to outlast the abort. It stays queued until
            // it is cancelled, the pipe is closed or the port is unplugged.
            if (t->held && t->fault && t->fault->survivesAbort) continue;
            if (TakeTransfer(impl, *state_, t)) aborted.push_back(t);
        }
        impl.Plan();
        lock.unlock();
        for (Transfer* t : aborted) {
            PIRP i = t->irp;
            PURB u = t->urb;
            delete t;
            CompleteUrb(i, u, USBD_STATUS_CANCELED);
        }
        return CompleteUrb(irp, urb, USBD_STATUS_SUCCESS);
    }

    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT: {
        USHORT feature = urb->UrbControlFeatureRequest.FeatureSelector;
        // The index of an endpoint request carries the endpoint address in its low byte, direction
        // bit included.
        UCHAR address = static_cast<UCHAR>(urb->UrbControlFeatureRequest.Index);
        bool set = function == URB_FUNCTION_SET_FEATURE_TO_ENDPOINT;
        Pipe* pipe = nullptr;
        for (auto& p : state_->pipes)
            if (p->address == address) pipe = p.get();
        if (pipe == nullptr) return fail(USBD_STATUS_STALL_PID);
        if (feature == USB_FEATURE_ENDPOINT_STALL) pipe->halted = set;
        // These requests don't pass through the control path, so the setup they stand for is
        // logged by hand: recipient endpoint (0x02) with SET_FEATURE (3) or CLEAR_FEATURE (1).
        state_->log.push_back({0, Setup{static_cast<UCHAR>(0x02), static_cast<UCHAR>(set ? 3 : 1), feature, address, 0},
                               {}, false});
        lock.unlock();
        if (feature == USB_FEATURE_ENDPOINT_STALL) device_.EndpointHalt(address, set);
        return CompleteUrb(irp, urb, USBD_STATUS_SUCCESS);
    }

    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
        // Accepted with no effect: neither the device nor the control log sees these requests.
        return fail(USBD_STATUS_SUCCESS);

    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT: {
        auto* t = new Transfer;
        t->kind = Transfer::kControl;
        if (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
            _URB_CONTROL_DESCRIPTOR_REQUEST& r = urb->UrbControlDescriptorRequest;
            t->descriptorType = r.DescriptorType;
            t->descriptorIndex = r.Index;
            t->language = r.LanguageId;
            // Builds the standard GET_DESCRIPTOR setup: type 3 with index 2 gives wValue 0x0302.
            // The length field has 16 bits, so a longer buffer is capped at 0xFFFF instead of
            // being cut to its low half.
            t->setup = {0x80, 6, static_cast<USHORT>((r.DescriptorType << 8) | r.Index), r.LanguageId,
                        static_cast<USHORT>(std::min<ULONG>(r.TransferBufferLength, 0xFFFF))};
        } else if (function == URB_FUNCTION_CONTROL_TRANSFER) {
            _URB_CONTROL_TRANSFER& r = urb->UrbControlTransfer;
            t->setup = SetupFrom(r.SetupPacket);
            // The default pipe is used when the handle is null or the flag asks for it. Any other
            // handle has to name an open control pipe.
            if (r.PipeHandle != nullptr && !(r.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER)) {
                Pipe* pipe = pipeOf(r.PipeHandle);
                if (pipe == nullptr || pipe->type != USB_ENDPOINT_TYPE_CONTROL) {
                    delete t;
                    return fail(USBD_STATUS_INVALID_PIPE_HANDLE);
                }
                t->pipe = pipe;
                t->endpoint = pipe->address;
            }
            if (!t->setup.In() && r.TransferBuffer != nullptr)
                t->out.assign(static_cast<BYTE*>(r.TransferBuffer),
                              static_cast<BYTE*>(r.TransferBuffer) + std::min<ULONG>(r.TransferBufferLength, t->setup.wLength));
        } else {
            _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& r = urb->UrbControlVendorClassRequest;
            bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
            // Request type bits: class is 0x20 and vendor 0x40, joined with direction and
            // recipient. A class read from an interface becomes 0x80 | 0x20 | 1 = 0xA1, and a
            // vendor write to the device is 0x40.
            UCHAR type = (function >= URB_FUNCTION_CLASS_DEVICE) ? 0x20 : 0x40;
            UCHAR recipient = function == URB_FUNCTION_VENDOR_INTERFACE || function == URB_FUNCTION_CLASS_INTERFACE ? 1
                              : function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_CLASS_ENDPOINT ? 2
                                                                                                                      : 0;
            t->setup = {static_cast<UCHAR>((in ? 0x80 : 0) | type | recipient | r.RequestTypeReservedBits), r.Request,
                        r.Value, r.Index, static_cast<USHORT>(std::min<ULONG>(r.TransferBufferLength, 0xFFFF))};
            if (!in && r.TransferBuffer != nullptr)
                t->out.assign(static_cast<BYTE*>(r.TransferBuffer),
                              static_cast<BYTE*>(r.TransferBuffer) + r.TransferBufferLength);
        }
        t->irp = irp;
        t->urb = urb;
        t->port = this;
        t->fault = impl.TakeInjection(*state_, t->endpoint);
        // With no latency the transfer is due in the current frame, so the DPC can finish it right
        // away. An injected delay is added on top.
        std::uint64_t due = impl.CurrentFrame() + impl.controlLatency;
        if (t->fault && t->fault->kind == Injection::kDelay) due += t->fault->frames;
        (t->pipe != nullptr ? t->pipe->queue : state_->defaultPipe).push_back(t);
        // Filled before the cancel routine is set, because CancelTransfer finds everything through
        // these slots.
        irp->Tail.Overlay.DriverContext[0] = t;
        irp->Tail.Overlay.DriverContext[1] = &impl;
        irp->Tail.Overlay.DriverContext[2] = &state_->defaultPipe;
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelTransfer);
        t->held = t->fault && t->fault->kind == Injection::kNeverComplete;
        // Control transfers go on the agenda at once, without waiting for those ahead of them in
        // the queue. A held one stays off it until it is cancelled, aborted or unplugged.
        if (!t->held) impl.Schedule(t, due);
        impl.Plan();
        return STATUS_PENDING;
    }

    case URB_FUNCTION_ISOCH_TRANSFER:
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
        bool iso = function == URB_FUNCTION_ISOCH_TRANSFER;
        USBD_PIPE_HANDLE handle = iso ? urb->UrbIsochronousTransfer.PipeHandle : urb->UrbBulkOrInterruptTransfer.PipeHandle;
        Pipe* pipe = pipeOf(handle);
        if (pipe == nullptr) return fail(USBD_STATUS_INVALID_PIPE_HANDLE);
        // The function has to fit the pipe: an isochronous URB needs an isochronous pipe, and a
        // bulk or interrupt URB is refused on one.
        if (iso != (pipe->type == USB_ENDPOINT_TYPE_ISOCHRONOUS)) return fail(USBD_STATUS_INVALID_PARAMETER);
        if (pipe->halted) return fail(USBD_STATUS_ENDPOINT_HALTED);
        auto* t = new Transfer;
        t->irp = irp;
        t->urb = urb;
        t->port = this;
        t->pipe = pipe;
        t->endpoint = pipe->address;
        t->fault = impl.TakeInjection(*state_, pipe->address);
        std::uint64_t now = impl.CurrentFrame();
        std::uint64_t due;
        bool held = t->fault && t->fault->kind == Injection::kNeverComplete;
        t->held = held;
        if (iso) {
            _URB_ISOCH_TRANSFER& r = urb->UrbIsochronousTransfer;
            // Zero packets would take up no frame, and the upper limit keeps one transfer within
            // 1024 frames.
            if (r.NumberOfPackets == 0 || r.NumberOfPackets > 1024) {
                delete t;
                return fail(USBD_STATUS_INVALID_PARAMETER);
            }
            std::uint64_t start;
            if (r.TransferFlags & USBD_START_ISO_TRANSFER_ASAP)
                start = std::max<std::uint64_t>(pipe->nextFreeFrame, now + 1);
            else
                start = r.StartFrame;
            // The start may lie at most 1024 frames ahead: in frame 100, 1124 is accepted and 1125
            // refused. A start in the past is allowed, and its missed frames are reported as late.
            if (start > now + 1024) {
                delete t;
                return fail(USBD_STATUS_BAD_START_FRAME);
            }
            t->kind = Transfer::kIsochronous;
            t->startFrame = static_cast<ULONG>(start);
            // The current frame counts as gone, hence now + 1. The cap at the transfer's end keeps
            // both marks within its own frames.
            t->lateUntil = static_cast<ULONG>(std::min<std::uint64_t>(now + 1, start + r.NumberOfPackets));
            t->overlapUntil = static_cast<ULONG>(std::min<std::uint64_t>(pipe->nextFreeFrame, start + r.NumberOfPackets));
            r.StartFrame = static_cast<ULONG>(start);
            // The larger value is kept, so a transfer placed in earlier frames can't give back
            // those already booked.
            pipe->nextFreeFrame = std::max<std::uint64_t>(pipe->nextFreeFrame, start + r.NumberOfPackets);
            // Due in the frame after the last packet: start 101 with 8 packets covers 101 to 108
            // and finishes in 109.
            due = start + r.NumberOfPackets;
        } else {
            bool in = USB_ENDPOINT_DIRECTION_IN(pipe->address);
            t->kind = in ? Transfer::kBulkIn : Transfer::kBulkOut;
            due = now + 1;
        }
        if (t->fault && t->fault->kind == Injection::kDelay) due += t->fault->frames;
        pipe->queue.push_back(t);
        irp->Tail.Overlay.DriverContext[0] = t;
        irp->Tail.Overlay.DriverContext[1] = &impl;
        irp->Tail.Overlay.DriverContext[2] = &state_->defaultPipe;
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelTransfer);
        // A bulk pipe moves one transfer at a time, in order.
        bool waitsItsTurn = !iso && pipe->queue.size() > 1;
        // The size was tested after adding this transfer, so more than one means that another is
        // ahead. The one waiting is scheduled when its predecessor finishes or is cancelled.
        if (!held && !waitsItsTurn) impl.Schedule(t, due);
        impl.Plan();
        return STATUS_PENDING;
    }

    default:
        return fail(USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

}  // namespace usb
