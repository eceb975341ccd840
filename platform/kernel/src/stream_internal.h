// Inside the stream class: the adapter (one per device), its open streams
// and the requests it has handed to the minidriver.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/stream_class.h"
#include "kernel/stream_client.h"

namespace kernel::stream {

struct Adapter;
struct Stream;

// A request block and its bookkeeping. The block (prefix, SRB, the
// minidriver's per-request extension) is allocated with it; the IRP carries
// the cancel routine while the minidriver holds the request.
struct Request {
    enum State : int { kNew, kAtDriver, kCompleted };

    Adapter* adapter = nullptr;
    Stream* stream = nullptr;  // null for device requests
    BYTE* block = nullptr;
    std::size_t blockBytes = 0;
    HW_STREAM_REQUEST_BLOCK* srb = nullptr;
    PIRP irp = nullptr;
    std::atomic<int> state{kNew};
    std::atomic<int> references{1};
    bool inReceive = false;  // guarded by the adapter's lock: the receive routine still runs
    KEVENT done;             // set at completion when there is no onComplete
    std::function<void(Request&)> onComplete;  // runs on the completing thread
    std::vector<BYTE> headers;  // KSSTREAM_HEADER and the media-specific part, for data requests
    std::shared_ptr<StreamRead> read;

    void AddRef() { references.fetch_add(1); }
    void Release();
};

struct Stream {
    Adapter* adapter = nullptr;
    ULONG number = 0;
    BYTE* block = nullptr;  // prefix, HW_STREAM_OBJECT, the minidriver's per-stream extension
    std::size_t blockBytes = 0;
    HW_STREAM_OBJECT* object = nullptr;
    std::vector<BYTE> openFormat;      // the minidriver may keep pointing at it
    std::vector<BYTE> proposedFormat;  // likewise for the last propose or set
    bool open = false;                 // guarded by the adapter's mutex
    ~Stream();
};

struct EventRecord {
    BYTE* block = nullptr;  // prefix, KSEVENT_ENTRY, extra entry data
    KSEVENT_ENTRY* entry = nullptr;
    KSEVENTDATA data{};
    GUID set{};
    ULONG id = 0;
    ULONG setIndex = 0;
    ULONG handle = 0;
    std::atomic<ULONG> signals{0};
};

struct Adapter {
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;  // the device below the class's
    PDEVICE_OBJECT pdo = nullptr;    // the bus's physical device
    HW_INITIALIZATION_DATA init{};
    PVOID hwExtension = nullptr;
    PORT_CONFIGURATION_INFORMATION config{};
    std::vector<BYTE> descriptor;  // what SRB_GET_STREAM_INFO filled
    bool started = false;          // guarded by mutex
    bool removed = false;          // guarded by mutex
    // Pulled out: the minidriver heard SRB_SURPRISE_REMOVAL, so a client's
    // property or open can no longer reach hardware and is refused.
    std::atomic<bool> surpriseRemoved{false};
    std::atomic<bool> gone{false};  // removed and uninitialised: nothing reaches the minidriver any more
    std::mutex mutex;              // client-side state: streams, events, started/removed
    std::vector<std::shared_ptr<Stream>> streams;
    std::vector<std::unique_ptr<EventRecord>> events;
    ULONG nextEvent = 1;
    std::vector<UNICODE_STRING> interfaces;  // links registered for the topology's categories

    KSPIN_LOCK lock = 0;              // guards pending and each request's inReceive
    std::vector<Request*> pending;    // requests the minidriver holds
    KTIMER tick;
    KDPC tickDpc;
    bool tickArmed = false;

    const HW_STREAM_HEADER* Header() const;
    const HW_STREAM_INFORMATION* Info(ULONG stream) const;
};

// The adapter of a stream-class functional device (null for another device).
std::shared_ptr<Adapter> AdapterOf(PDEVICE_OBJECT fdo);

// A new request for `command` on the adapter (and stream).
Request* NewRequest(Adapter& adapter, Stream* stream, SRB_COMMAND command);
// Hands the request to the minidriver. With `wait`, returns once it is
// completed, with its status; otherwise STATUS_PENDING.
NTSTATUS Send(Request& request, bool wait);

// The class's side of each client operation; all at PASSIVE_LEVEL.
NTSTATUS PropertyRequest(Adapter& adapter, Stream* stream, void* property, ULONG propertySize, void* data,
                         ULONG dataSize, ULONG* bytesReturned);
std::shared_ptr<Stream> OpenStream(Adapter& adapter, ULONG number, const std::vector<BYTE>& format, NTSTATUS* status);
// Cancels what the minidriver still holds of the stream, waits for it, then
// SRB_CLOSE_STREAM.
NTSTATUS CloseStream(Adapter& adapter, Stream& stream);
ULONG EnableEvent(Adapter& adapter, const GUID& set, ULONG id, NTSTATUS* status);
NTSTATUS DisableEvent(Adapter& adapter, ULONG handle);
ULONG EventSignals(Adapter& adapter, ULONG handle);
// The master clock a handle names (null when none).
MasterClock* ClockOf(HANDLE handle);

}  // namespace kernel::stream
