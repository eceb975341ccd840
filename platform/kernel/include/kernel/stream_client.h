// A client of a stream-class device, as the capture proxy is: it reads the
// streams the device offers and their formats, asks for a data
// intersection, opens a stream with a format, queues reads, runs, pauses and
// stops it, gets and sets device and stream properties, enables device
// events, gives a stream a master clock, and closes.
//
//     kernel::StreamDevice device(node->Fdo());
//     std::vector<BYTE> format;
//     device.DataIntersection(0, *device.Ranges(0)[0], &format);
//     auto stream = device.Open(0, format);
//     stream->SetState(KSSTATE_PAUSE);
//     stream->SetState(KSSTATE_RUN);
//     auto read = stream->QueueRead(frameBytes);
//     kernel::Advance(34);                     // a frame at 30 frames a second
//     for (auto& done : stream->TakeCompleted()) ... done->status, done->header, done->data ...
//     stream->Close();
//
// Every request runs through kernel::Call: it returns when the driver has
// completed it, virtual time moving as the driver needs. Reads complete
// later, when the driver completes them; TakeCompleted hands them over in
// the order they completed. Closing a stream (or dropping it) first cancels
// its reads, as closing a handle does, and waits for them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/ks_media.h"
#include "kernel/stream_class.h"

namespace kernel {

namespace stream {
struct Adapter;
struct Stream;
struct Request;
}  // namespace stream

// A master clock a client gives a stream: its time runs with the kernel's
// clock while it runs, and can be set.
class MasterClock {
public:
    MasterClock();
    ~MasterClock();
    MasterClock(const MasterClock&) = delete;
    MasterClock& operator=(const MasterClock&) = delete;

    HANDLE Handle() const;
    void Run();
    void Pause();
    void Set(LONGLONG time100ns);
    // The stream time, in 100-ns units.
    LONGLONG Time() const;

private:
    mutable std::mutex lock_;  // guards the fields below
    bool running_ = false;
    LONGLONG base_ = 0;       // time at startMs_, or the time while paused
    std::int64_t startMs_ = 0;
};

// One read: the buffer the driver fills and, once completed, its status and
// stream header (with the media-specific part behind it, such as
// KS_FRAME_INFO).
struct StreamRead {
    std::vector<BYTE> data;
    NTSTATUS status = STATUS_PENDING;
    KSSTREAM_HEADER header{};
    std::vector<BYTE> mediaSpecific;
    bool completed = false;

    template <typename T>
    const T* Extension() const
    {
        return mediaSpecific.size() >= sizeof(T) ? reinterpret_cast<const T*>(mediaSpecific.data()) : nullptr;
    }
};

class StreamPin;

class StreamDevice {
public:
    // The device whose stream-class functional device is `fdo`
    // (DeviceNode::Fdo()).
    explicit StreamDevice(PDEVICE_OBJECT fdo);
    ~StreamDevice();
    StreamDevice(const StreamDevice&) = delete;
    StreamDevice& operator=(const StreamDevice&) = delete;

    // What SRB_GET_STREAM_INFO answered.
    const HW_STREAM_HEADER& Header() const;
    ULONG StreamCount() const;
    const HW_STREAM_INFORMATION& Info(ULONG stream) const;
    std::vector<const KSDATARANGE*> Ranges(ULONG stream) const;

    // SRB_GET_DATA_INTERSECTION. `format` gets what the driver wrote
    // (resized to the bytes it returned); `bufferSize` is the buffer offered
    // (0 asks for the size, which comes back in *bytesReturned).
    NTSTATUS DataIntersection(ULONG stream, const KSDATARANGE& range, std::vector<BYTE>* format,
                              ULONG bufferSize = 4096, ULONG* bytesReturned = nullptr);

    // A device property request: `property` starts with a KSPROPERTY whose
    // Flags say get, set or basic support; `data` is the data buffer.
    NTSTATUS Property(void* property, ULONG propertySize, void* data, ULONG dataSize, ULONG* bytesReturned = nullptr);
    // The common form where one record (starting with KSPROPERTY) is both the
    // property and its data.
    template <typename T>
    NTSTATUS Get(const GUID& set, ULONG id, T* record, ULONG* bytesReturned = nullptr)
    {
        return Record(set, id, KSPROPERTY_TYPE_GET, record, sizeof(T), bytesReturned);
    }
    template <typename T>
    NTSTATUS Set(const GUID& set, ULONG id, T* record, ULONG* bytesReturned = nullptr)
    {
        return Record(set, id, KSPROPERTY_TYPE_SET, record, sizeof(T), bytesReturned);
    }

    // Enables a device event; 0 and *status set when refused. The id names it
    // for Signals and DisableEvent.
    ULONG EnableEvent(const GUID& set, ULONG id, NTSTATUS* status = nullptr);
    // How often the driver signalled the event since it was enabled.
    ULONG Signals(ULONG event) const;
    NTSTATUS DisableEvent(ULONG event);

    // Opens stream `number` with `format` (SRB_OPEN_STREAM); null with
    // *status set when refused.
    std::unique_ptr<StreamPin> Open(ULONG number, const std::vector<BYTE>& format, NTSTATUS* status = nullptr);

private:
    NTSTATUS Record(const GUID& set, ULONG id, ULONG flags, void* record, ULONG size, ULONG* bytesReturned);
    std::shared_ptr<stream::Adapter> adapter_;
};

class StreamPin {
public:
    ~StreamPin();  // closes
    StreamPin(const StreamPin&) = delete;
    StreamPin& operator=(const StreamPin&) = delete;

    ULONG Number() const;
    // The bytes the driver wants behind each stream header.
    ULONG MediaSpecificSize() const;

    NTSTATUS SetState(KSSTATE state);
    NTSTATUS GetState(KSSTATE* state);
    NTSTATUS Property(void* property, ULONG propertySize, void* data, ULONG dataSize, ULONG* bytesReturned = nullptr);
    template <typename T>
    NTSTATUS Get(const GUID& set, ULONG id, T* data, ULONG* bytesReturned = nullptr)
    {
        KSPROPERTY property{};
        property.Set = set;
        property.Id = id;
        property.Flags = KSPROPERTY_TYPE_GET;
        return Property(&property, sizeof property, data, sizeof(T), bytesReturned);
    }
    NTSTATUS IndicateMasterClock(MasterClock* clock);
    NTSTATUS ProposeFormat(const std::vector<BYTE>& format);
    NTSTATUS SetFormat(const std::vector<BYTE>& format);

    // Queues a read into a buffer of `frameExtent` bytes (SRB_READ_DATA).
    std::shared_ptr<StreamRead> QueueRead(ULONG frameExtent);
    // The same with the presentation time, duration and option flags of
    // `given` in its stream header, as a downstream allocator sets them.
    std::shared_ptr<StreamRead> QueueRead(ULONG frameExtent, const KSSTREAM_HEADER& given);

    // Keeps `count` reads of `frameExtent` bytes queued with the driver, as a
    // capture proxy does while its pin streams. Each read the driver
    // completes goes to `completed`, on the completing thread (often at
    // DISPATCH_LEVEL: take it and return, never wait); when it answers true
    // a kernel worker queues a new read in its place, into a buffer given
    // back with Recycle when there is one. The worker is a kernel thread, so
    // kernel::Advance settles it: under a ManualClock the new read is with
    // the driver before time moves on. Reads kept so never reach
    // TakeCompleted.
    using ReadHandler = std::function<bool(std::shared_ptr<StreamRead>)>;
    void KeepReading(ULONG frameExtent, ULONG count, ReadHandler completed);
    // Nothing more is queued from now on; returns once no replacement is
    // under way. Reads the driver holds stay with it until it completes them
    // (a stop) or they are cancelled (CancelAll, Close).
    void StopReading();
    // A completed read's buffer, for a read queued later by KeepReading.
    void Recycle(std::shared_ptr<StreamRead> read);
    // Cancels every read the driver still holds.
    void CancelAll();
    // SRB_WRITE_DATA with `data`; returns when the driver completed it.
    NTSTATUS Write(const std::vector<BYTE>& data);
    // Cancels a read the driver still holds; false when it had completed.
    bool Cancel(const std::shared_ptr<StreamRead>& read);
    // The reads completed since the last call, in completion order.
    std::vector<std::shared_ptr<StreamRead>> TakeCompleted();
    // Waits until a completed read is waiting to be taken (moving virtual
    // time under a ManualClock); false when `timeoutMs` passed first.
    bool WaitForCompletion(std::int64_t timeoutMs);
    // Reads queued and not yet completed.
    std::size_t Pending() const;

    // Cancels every read still pending, waits for them, then
    // SRB_CLOSE_STREAM. Later calls fail with STATUS_INVALID_DEVICE_STATE.
    NTSTATUS Close();

private:
    friend class StreamDevice;
    StreamPin(std::shared_ptr<stream::Adapter> adapter, std::shared_ptr<stream::Stream> stream);
    NTSTATUS Control(SRB_COMMAND command, void* data, ULONG size, KSSTATE state = KSSTATE_STOP);

    struct State;  // the reads; shared with their completions, which may outlive the pin

    std::shared_ptr<StreamRead> QueueInto(std::vector<BYTE> buffer, bool kept);
    static std::shared_ptr<StreamRead> Queue(const std::shared_ptr<stream::Adapter>& adapter,
                                             const std::shared_ptr<stream::Stream>& stream,
                                             const std::shared_ptr<State>& state, std::vector<BYTE> buffer,
                                             const KSSTREAM_HEADER& given, bool kept);

    std::shared_ptr<stream::Adapter> adapter_;
    std::shared_ptr<stream::Stream> stream_;
    std::shared_ptr<State> state_;
};

namespace stream {

// A filter without kernel-streaming pins that a driver registered; it is
// forgotten when the device is removed.
struct RegisteredFilter {
    PDEVICE_OBJECT physicalDevice;
    GUID category;
    std::vector<BOOL> pinDirections;  // TRUE = output
    std::vector<KSPIN_MEDIUM> mediums;
};
std::vector<RegisteredFilter> RegisteredFilters();

}  // namespace stream

}  // namespace kernel
