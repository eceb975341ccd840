// The client of a stream-class device (the capture proxy's side).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <utility>

#include "kernel/faults.h"
#include "kernel/stream_client.h"
#include "kernel/virtual_time.h"
#include "dispatcher.h"
#include "stream_internal.h"
#include "win32/clock.h"

namespace kernel {

namespace stream {
// Ties a clock's handle to its object; passing nullptr clears the entry, as the destructor does,
// so the handle never leads to a destroyed clock.
void RegisterClock(HANDLE handle, MasterClock* clock);
}  // namespace stream

// ---- master clock ----

MasterClock::MasterClock() { stream::RegisterClock(Handle(), this); }

MasterClock::~MasterClock() { stream::RegisterClock(Handle(), nullptr); }

// The handle is the object's own address, so it stays constant for the clock's lifetime and
// belongs to that one object.
HANDLE MasterClock::Handle() const { return reinterpret_cast<HANDLE>(const_cast<MasterClock*>(this)); }

// Starts counting from the current moment on top of base_. A second Run while running returns
// early, because moving startMs_ would lose the time elapsed since the first.
void MasterClock::Run()
{
    std::lock_guard guard(lock_);
    if (running_) return;
    running_ = true;
    startMs_ = win32::CurrentClock().NowMs();
}

void MasterClock::Pause()
{
    std::lock_guard guard(lock_);
    if (!running_) return;
    // Folds the elapsed run into base_, turning milliseconds into 100 ns units. Run at 1000 ms and
    // paused at 1250 ms, the clock gains 250 * 10000 = 2500000.
    base_ += (win32::CurrentClock().NowMs() - startMs_) * 10000;
    running_ = false;
}

// Jumps to a given time whether running or paused. Restarting startMs_ keeps a running clock from
// adding the time before the jump on top of the new base.
void MasterClock::Set(LONGLONG time100ns)
{
    std::lock_guard guard(lock_);
    base_ = time100ns;
    startMs_ = win32::CurrentClock().NowMs();
}

// Computes the time on demand instead of ticking. With base_ at 2500000, run at 5000 ms and asked
// at 5100 ms, it gives 3500000; while paused it gives base_ unchanged.
LONGLONG MasterClock::Time() const
{
    std::lock_guard guard(lock_);
    return running_ ? base_ + (win32::CurrentClock().NowMs() - startMs_) * 10000 : base_;
}

// ---- device ----

StreamDevice::StreamDevice(PDEVICE_OBJECT fdo) : adapter_(stream::AdapterOf(fdo))
{
    if (adapter_ == nullptr) ReportFault("StreamDevice: the device is not a started stream-class device");
}

StreamDevice::~StreamDevice() = default;

const HW_STREAM_HEADER& StreamDevice::Header() const { return *adapter_->Header(); }

ULONG StreamDevice::StreamCount() const { return adapter_->Header()->NumberOfStreams; }

const HW_STREAM_INFORMATION& StreamDevice::Info(ULONG stream) const { return *adapter_->Info(stream); }

// Gathers the pointers from the stream's format array without copying the ranges, so they are
// usable only as long as the stream information is. A stream with no information yields an empty
// list.
std::vector<const KSDATARANGE*> StreamDevice::Ranges(ULONG stream) const
{
    std::vector<const KSDATARANGE*> ranges;
    const HW_STREAM_INFORMATION* info = adapter_->Info(stream);
    for (ULONG i = 0; info != nullptr && i < info->NumberOfFormatArrayEntries; ++i)
        ranges.push_back(info->StreamFormatsArray[i]);
    return ranges;
}

// Asks the driver for a concrete format matching the range. A bufferSize of 0 makes it a size
// query: the driver gets a null buffer and the size comes back through bytesReturned.
NTSTATUS StreamDevice::DataIntersection(ULONG stream, const KSDATARANGE& range, std::vector<BYTE>* format,
                                        ULONG bufferSize, ULONG* bytesReturned)
{
    // At least one byte is allocated, but the driver is told the real bufferSize.
    std::vector<BYTE> buffer(std::max<ULONG>(bufferSize, 1));
    // The range as the client holds it, whole (a video range is longer than
    // its header).
    std::vector<BYTE> request(reinterpret_cast<const BYTE*>(&range),
                              reinterpret_cast<const BYTE*>(&range) + std::max<ULONG>(range.FormatSize, sizeof range));
    STREAM_DATA_INTERSECT_INFO info{stream, reinterpret_cast<PKSDATARANGE>(request.data()),
                                    bufferSize > 0 ? buffer.data() : nullptr, bufferSize};
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG bytes = 0;
    // Results come back through locals captured by reference, so this and the similar methods
    // below rely on Call having run the work before it returns.
    Call([&] {
        stream::Request* r = stream::NewRequest(*adapter_, nullptr, SRB_GET_DATA_INTERSECTION);
        r->srb->CommandData.IntersectInfo = &info;
        status = stream::Send(*r, true);
        // Read before Release, since the SRB is reached through the request and may go with it.
        bytes = r->srb->ActualBytesTransferred;
        r->Release();
    });
    if (bytesReturned != nullptr) *bytesReturned = bytes;
    // The reported count may exceed what was supplied, so the copy is clamped. With bufferSize 0
    // and 88 bytes reported, bytesReturned is 88 and format ends up empty.
    if (format != nullptr) format->assign(buffer.begin(), buffer.begin() + std::min<std::size_t>(bytes, bufferSize));
    return status;
}

NTSTATUS StreamDevice::Property(void* property, ULONG propertySize, void* data, ULONG dataSize, ULONG* bytesReturned)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    Call([&] { status = stream::PropertyRequest(*adapter_, nullptr, property, propertySize, data, dataSize, bytesReturned); });
    return status;
}

// Handles properties whose structure begins with KSPROPERTY and also carries the value. The same
// memory goes in as the request and as the data, so the record must be at least a KSPROPERTY long,
// and its Set, Id and Flags are overwritten here.
NTSTATUS StreamDevice::Record(const GUID& set, ULONG id, ULONG flags, void* record, ULONG size, ULONG* bytesReturned)
{
    auto* property = static_cast<KSPROPERTY*>(record);
    property->Set = set;
    property->Id = id;
    property->Flags = flags;
    return Property(record, size, record, size, bytesReturned);
}

// Returns the handle that Signals and DisableEvent take; the outcome goes to status when the
// caller passes one.
ULONG StreamDevice::EnableEvent(const GUID& set, ULONG id, NTSTATUS* status)
{
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    ULONG handle = 0;
    Call([&] { handle = stream::EnableEvent(*adapter_, set, id, &result); });
    if (status != nullptr) *status = result;
    return handle;
}

ULONG StreamDevice::Signals(ULONG event) const { return stream::EventSignals(*adapter_, event); }

NTSTATUS StreamDevice::DisableEvent(ULONG event)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    Call([&] { status = stream::DisableEvent(*adapter_, event); });
    return status;
}

// Opens a stream by number and wraps it in a pin. The result is null when no stream was opened,
// with the reason in status. The pin shares the adapter, so it can outlive this StreamDevice.
std::unique_ptr<StreamPin> StreamDevice::Open(ULONG number, const std::vector<BYTE>& format, NTSTATUS* status)
{
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    std::shared_ptr<stream::Stream> opened;
    Call([&] { opened = stream::OpenStream(*adapter_, number, format, &result); });
    if (status != nullptr) *status = result;
    if (opened == nullptr) return nullptr;
    return std::unique_ptr<StreamPin>(new StreamPin(adapter_, opened));
}

// ---- pin ----

struct StreamPin::State {
    // Not recursive, so it is released before any call that may complete a read, because the
    // completion routine takes it too.
    std::mutex lock;  // guards the fields below
    std::condition_variable completion;  // a read completed
    std::condition_variable replaced;    // a replacement read was queued (or given up)
    // Reads sent and not yet completed. Each entry owns one reference on its request, released by
    // whoever removes the entry: the completion routine or Close.
    std::vector<std::pair<std::shared_ptr<StreamRead>, stream::Request*>> reads;
    // Finished reads awaiting TakeCompleted. Reads queued by KeepReading go to the handler instead
    // and never appear here.
    std::vector<std::shared_ptr<StreamRead>> completed;
    bool closed = false;
    // KeepReading
    ReadHandler handler;
    bool reading = false;
    ULONG extent = 0;
    // StopReading and Close wait for this to reach zero, so it is raised under the lock before the
    // work is queued and lowered only after the new read has been sent.
    int replacing = 0;  // replacements queued to a worker and not yet done
    std::vector<std::vector<BYTE>> spare;  // buffers given back
};

// State is held by shared_ptr because completions and queued workers keep their own copies and may
// run after the pin object is gone.
StreamPin::StreamPin(std::shared_ptr<stream::Adapter> adapter, std::shared_ptr<stream::Stream> stream)
    : adapter_(std::move(adapter)), stream_(std::move(stream)), state_(std::make_shared<State>())
{
}

StreamPin::~StreamPin() { Close(); }

ULONG StreamPin::Number() const { return stream_->number; }

ULONG StreamPin::MediaSpecificSize() const { return stream_->object->StreamHeaderMediaSpecific; }

// Sends one control SRB for the stream and waits for it. The command decides how data is used: as
// a clock handle, as a format of size bytes, or as the place for the returned state. A closed pin
// is refused without reaching the driver.
NTSTATUS StreamPin::Control(SRB_COMMAND command, void* data, ULONG size, KSSTATE state)
{
    {
        std::lock_guard guard(state_->lock);
        if (state_->closed) return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    Call([&] {
        stream::Request* r = stream::NewRequest(*adapter_, stream_.get(), command);
        HW_STREAM_REQUEST_BLOCK& srb = *r->srb;
        switch (command) {
        case SRB_SET_STREAM_STATE:
            srb.CommandData.StreamState = state;
            break;
        case SRB_INDICATE_MASTER_CLOCK:
            srb.CommandData.MasterClockHandle = static_cast<HANDLE>(data);
            break;
        case SRB_PROPOSE_DATA_FORMAT:
        case SRB_SET_DATA_FORMAT:
            srb.CommandData.OpenFormat = static_cast<PKSDATAFORMAT>(data);
            srb.NumberOfBytesToTransfer = size;
            break;
        default:
            break;
        }
        status = stream::Send(*r, true);
        // The driver answers inside the SRB, so the state is copied out after the synchronous send
        // and before the request is released.
        if (command == SRB_GET_STREAM_STATE && data != nullptr) *static_cast<KSSTATE*>(data) = srb.CommandData.StreamState;
        r->Release();
    });
    return status;
}

NTSTATUS StreamPin::SetState(KSSTATE state) { return Control(SRB_SET_STREAM_STATE, nullptr, 0, state); }

NTSTATUS StreamPin::GetState(KSSTATE* state) { return Control(SRB_GET_STREAM_STATE, state, sizeof *state); }

NTSTATUS StreamPin::Property(void* property, ULONG propertySize, void* data, ULONG dataSize, ULONG* bytesReturned)
{
    {
        std::lock_guard guard(state_->lock);
        if (state_->closed) return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    Call([&] {
        status = stream::PropertyRequest(*adapter_, stream_.get(), property, propertySize, data, dataSize, bytesReturned);
    });
    return status;
}

// A null clock sends a null handle, leaving the stream without a master clock.
NTSTATUS StreamPin::IndicateMasterClock(MasterClock* clock)
{
    return Control(SRB_INDICATE_MASTER_CLOCK, clock != nullptr ? clock->Handle() : nullptr, 0);
}

NTSTATUS StreamPin::ProposeFormat(const std::vector<BYTE>& format)
{
    // The SRB carries a pointer to the format, so it is aimed at a copy held by the stream and not
    // at the caller's vector.
    stream_->proposedFormat = format;
    return Control(SRB_PROPOSE_DATA_FORMAT, stream_->proposedFormat.data(), static_cast<ULONG>(format.size()));
}

NTSTATUS StreamPin::SetFormat(const std::vector<BYTE>& format)
{
    stream_->proposedFormat = format;
    return Control(SRB_SET_DATA_FORMAT, stream_->proposedFormat.data(), static_cast<ULONG>(format.size()));
}

std::shared_ptr<StreamRead> StreamPin::QueueRead(ULONG frameExtent) { return QueueRead(frameExtent, KSSTREAM_HEADER{}); }

// Queues a single read with a zeroed buffer. Of the given header only PresentationTime, Duration
// and OptionsFlags are used; the rest is filled in by Queue.
std::shared_ptr<StreamRead> StreamPin::QueueRead(ULONG frameExtent, const KSSTREAM_HEADER& given)
{
    return Queue(adapter_, stream_, state_, std::vector<BYTE>(frameExtent, 0), given, false);
}

std::shared_ptr<StreamRead> StreamPin::QueueInto(std::vector<BYTE> buffer, bool kept)
{
    return Queue(adapter_, stream_, state_, std::move(buffer), KSSTREAM_HEADER{}, kept);
}

// Common path of every read. It uses only its arguments and no pin object, which lets a worker
// queue a replacement through the shared state. The read is returned at once and filled in later
// by the completion routine.
std::shared_ptr<StreamRead> StreamPin::Queue(const std::shared_ptr<stream::Adapter>& adapter_,
                                             const std::shared_ptr<stream::Stream>& stream_,
                                             const std::shared_ptr<State>& state_, std::vector<BYTE> buffer,
                                             const KSSTREAM_HEADER& given,
                                             bool kept)  // named as the members, whose work it does
{
    auto read = std::make_shared<StreamRead>();
    read->data = std::move(buffer);
    const auto frameExtent = static_cast<ULONG>(read->data.size());
    {
        std::lock_guard guard(state_->lock);
        // On a closed pin the caller gets a read already marked completed with an error. It enters
        // neither reads nor completed, so WaitForCompletion will not report it.
        if (state_->closed) {
            read->status = STATUS_INVALID_DEVICE_STATE;
            read->completed = true;
            return read;
        }
    }
    stream::Request* r = stream::NewRequest(*adapter_, stream_.get(), SRB_READ_DATA);
    ULONG extension = stream_->object->StreamHeaderMediaSpecific;
    // One zeroed block holds the stream header followed directly by the driver's media-specific
    // bytes, and Size covers both. With an extension of 8 the block is sizeof(KSSTREAM_HEADER) + 8
    // bytes.
    r->headers.assign(sizeof(KSSTREAM_HEADER) + extension, 0);
    auto* header = reinterpret_cast<KSSTREAM_HEADER*>(r->headers.data());
    header->Size = static_cast<ULONG>(r->headers.size());
    header->FrameExtent = frameExtent;
    header->Data = read->data.data();
    header->PresentationTime = given.PresentationTime;
    header->Duration = given.Duration;
    header->OptionsFlags = given.OptionsFlags;
    // The request shares the read, so the buffer behind header->Data stays alive while the driver
    // fills it, even if the caller drops its pointer.
    r->read = read;
    HW_STREAM_REQUEST_BLOCK& srb = *r->srb;
    srb.Flags |= SRB_HW_FLAGS_DATA_TRANSFER;
    srb.CommandData.DataBufferArray = header;
    srb.NumberOfBuffers = 1;
    srb.NumberOfBytesToTransfer = frameExtent;
    // Runs when the driver finishes the read. It captures shared pointers and not the pin, so it
    // stays valid whatever happens to the pin meanwhile.
    r->onComplete = [state = state_, kept, owner = stream_, device = adapter_](stream::Request& done) {
        auto* h = reinterpret_cast<const KSSTREAM_HEADER*>(done.headers.data());
        std::shared_ptr<StreamRead> read = done.read;
        ReadHandler handler;
        {
            std::lock_guard guard(state->lock);
            StreamRead& result = *read;
            result.status = done.srb->Status;
            result.header = *h;
            result.mediaSpecific.assign(done.headers.begin() + sizeof(KSSTREAM_HEADER), done.headers.end());
            result.completed = true;
            // The handler is copied here and called after the lock is dropped, so it can call pin
            // methods such as Recycle that take the same lock.
            if (kept)
                handler = state->handler;
            else
                state->completed.push_back(read);
            state->completion.notify_all();
            auto it = std::find_if(state->reads.begin(), state->reads.end(),
                                   [&](const auto& entry) { return entry.second == &done; });
            if (it != state->reads.end()) {
                state->reads.erase(it);
                done.Release();  // the pin's reference
            }
        }
        // A handler returning false ends the chain for this one read. If KeepReading queued 4, one
        // such answer leaves 3 in circulation.
        if (!kept || !handler || !handler(read)) return;
        {
            std::lock_guard guard(state->lock);
            // The check and the increment share one lock hold, so a stopping thread either
            // prevents this replacement or sees it counted and waits for it.
            if (!state->reading || state->closed) return;
            ++state->replacing;
        }
        // The driver is called at PASSIVE_LEVEL, from a worker.
        detail::QueueSystemWork(
            [state, owner, device] {
                std::vector<BYTE> buffer;
                bool queue;
                {
                    std::lock_guard guard(state->lock);
                    // Checked again because reading may have stopped between queuing the work and
                    // running it.
                    queue = state->reading && !state->closed;
                    if (queue && !state->spare.empty()) {
                        buffer = std::move(state->spare.back());
                        state->spare.pop_back();
                    }
                    // A recycled buffer keeps its old bytes and is only fitted to the current
                    // extent; with no spare, this allocates a zeroed one.
                    if (queue) buffer.resize(state->extent);
                }
                // Called without the lock, since Queue takes it. The count drops only afterwards,
                // so waiters know the new read is already listed and sent.
                if (queue) Queue(device, owner, state, std::move(buffer), KSSTREAM_HEADER{}, true);
                std::lock_guard guard(state->lock);
                --state->replacing;
                state->replaced.notify_all();
            },
            nullptr, nullptr, "stream client: replacing a read");
    };
    {
        std::lock_guard guard(state_->lock);
        // Listed before sending, because the read may complete during Send and the completion
        // routine must find the entry to remove it and release its reference.
        state_->reads.emplace_back(read, r);
    }
    Call([&] { stream::Send(*r, false); });
    return read;
}

// Sends the data synchronously as one buffer, with FrameExtent and DataUsed both equal to its
// size. The driver works on a copy, so the caller's const vector is untouched.
NTSTATUS StreamPin::Write(const std::vector<BYTE>& data)
{
    {
        std::lock_guard guard(state_->lock);
        if (state_->closed) return STATUS_INVALID_DEVICE_STATE;
    }
    std::vector<BYTE> buffer = data;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    Call([&] {
        stream::Request* r = stream::NewRequest(*adapter_, stream_.get(), SRB_WRITE_DATA);
        r->headers.assign(sizeof(KSSTREAM_HEADER) + stream_->object->StreamHeaderMediaSpecific, 0);
        auto* header = reinterpret_cast<KSSTREAM_HEADER*>(r->headers.data());
        header->Size = static_cast<ULONG>(r->headers.size());
        header->FrameExtent = static_cast<ULONG>(buffer.size());
        header->DataUsed = static_cast<ULONG>(buffer.size());
        header->Data = buffer.empty() ? nullptr : buffer.data();
        r->srb->Flags |= SRB_HW_FLAGS_DATA_TRANSFER;
        r->srb->CommandData.DataBufferArray = header;
        r->srb->NumberOfBuffers = 1;
        r->srb->NumberOfBytesToTransfer = header->DataUsed;
        status = stream::Send(*r, true);
        r->Release();
    });
    return status;
}

// Keeps count reads in circulation: each completion goes to the handler, and a true answer queues
// a replacement of the same extent. The handler and flags are set before the first read is sent,
// since it may complete at once.
void StreamPin::KeepReading(ULONG frameExtent, ULONG count, ReadHandler completed)
{
    {
        std::lock_guard guard(state_->lock);
        if (state_->closed) return;
        state_->handler = std::move(completed);
        state_->reading = true;
        state_->extent = frameExtent;
    }
    for (ULONG i = 0; i < count; ++i) QueueInto(std::vector<BYTE>(frameExtent, 0), true);
}

// Ends replacement and waits for those under way. Reads already with the driver are not cancelled
// and still reach the handler when they complete.
void StreamPin::StopReading()
{
    std::unique_lock guard(state_->lock);
    state_->reading = false;
    state_->replaced.wait(guard, [&] { return state_->replacing == 0; });
}

// Returns a read's buffer for use by later replacements. The read's data is moved out, so the
// caller must be finished with it; beyond 16 spares the buffer is left in the read.
void StreamPin::Recycle(std::shared_ptr<StreamRead> read)
{
    if (read == nullptr) return;
    std::lock_guard guard(state_->lock);
    if (state_->spare.size() < 16) state_->spare.push_back(std::move(read->data));
}

// Works from a snapshot, because cancelling may complete reads and so change the list. The extra
// reference keeps each request valid even if it completes before its turn.
void StreamPin::CancelAll()
{
    std::vector<stream::Request*> pending;
    {
        std::lock_guard guard(state_->lock);
        for (auto& entry : state_->reads) {
            entry.second->AddRef();
            pending.push_back(entry.second);
        }
    }
    for (stream::Request* r : pending) {
        Call([&] { IoCancelIrp(r->irp); });
        r->Release();
    }
}

// Returns false when the read is no longer pending or when IoCancelIrp found no cancel routine to
// call. The final status arrives through the read's completion.
bool StreamPin::Cancel(const std::shared_ptr<StreamRead>& read)
{
    stream::Request* r = nullptr;
    {
        std::lock_guard guard(state_->lock);
        for (auto& [pending, request] : state_->reads)
            if (pending == read) {
                r = request;
                r->AddRef();
            }
    }
    if (r == nullptr) return false;
    bool cancelled = false;
    Call([&] { cancelled = IoCancelIrp(r->irp) != FALSE; });
    r->Release();
    return cancelled;
}

std::vector<std::shared_ptr<StreamRead>> StreamPin::TakeCompleted()
{
    std::lock_guard guard(state_->lock);
    return std::exchange(state_->completed, {});
}

// Waits until a read is ready for TakeCompleted, returning false on timeout. It does not remove
// the read, so a second call succeeds at once.
bool StreamPin::WaitForCompletion(std::int64_t timeoutMs)
{
    auto ready = [&] {
        std::lock_guard guard(state_->lock);
        return !state_->completed.empty();
    };
    // Under a manual clock a real-time wait would not advance virtual time, so RunUntil drives it
    // instead. The predicate locks for itself there, while the one for wait_for runs with the lock
    // already held.
    if (dynamic_cast<win32::ManualClock*>(&win32::CurrentClock()) != nullptr) return RunUntil(ready, timeoutMs);
    std::unique_lock guard(state_->lock);
    return state_->completion.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                       [&] { return !state_->completed.empty(); });
}

// Counts reads still with the driver, both single ones and those from KeepReading.
std::size_t StreamPin::Pending() const
{
    std::lock_guard guard(state_->lock);
    return state_->reads.size();
}

// Closes once; later calls return STATUS_SUCCESS without touching the driver. The order matters:
// refuse new work, wait for replacements, close the stream unlocked so that completions can run,
// then release what remains.
NTSTATUS StreamPin::Close()
{
    {
        std::unique_lock guard(state_->lock);
        if (state_->closed) return STATUS_SUCCESS;
        state_->closed = true;
        state_->reading = false;
        state_->replaced.wait(guard, [&] { return state_->replacing == 0; });
    }
    NTSTATUS status = STATUS_SUCCESS;
    Call([&] { status = stream::CloseStream(*adapter_, *stream_); });
    // Whatever the driver never completed stays with it; the pin lets go.
    std::lock_guard guard(state_->lock);
    for (auto& [read, request] : state_->reads) request->Release();
    state_->reads.clear();
    return status;
}

}  // namespace kernel
