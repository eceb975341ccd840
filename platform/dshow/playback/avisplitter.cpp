/*
 * Demultiplexes an AVI stream pulled through the upstream pin's IAsyncReader and delivers its
 * streams on separate output pins. Connecting the input opens the file through an FFmpeg I/O
 * context built on that reader, measures its length and creates the output pins; disconnecting
 * undoes it. While the filter is paused or running, one worker thread reads packets and puts them
 * on the queues of the connected pins, and a thread per queue copies them into media samples, so a
 * slow branch blocks reading only once its queue is full. The segment, the time format and the pin
 * list belong to the filter, so a seek through any output pin moves them all. A seek to a new
 * start joins the threads before the segment changes and then starts them again.
 */
#include "avisplitter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "dshow/errors.h"

namespace dshow::playback {

namespace {

constexpr int kIoBufferSize = 64 * 1024;
// A floor, not a fixed count: DecideBufferSize keeps a larger request from downstream.
constexpr LONG kOutputBuffers = 4;
constexpr REFERENCE_TIME kReorderFrames = 4;  // more than a codec holds frames back
constexpr DWORD kCapabilities = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards |
                                AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanGetCurrentPos |
                                AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;

// Counts in a stream's own time base become 100 ns units: 3 in a base of 1/25 s gives 1,200,000.
// Packets without a timestamp are dealt with by the callers before they convert.
REFERENCE_TIME ToReferenceTime(int64_t value, AVRational base) { return av_rescale_q(value, base, kReferenceTimeBase); }

}  // namespace

// CDeliveryQueue ------------------------------------------------------------------

void CDeliveryQueue::Start()
{
    // A second Start while the thread exists changes nothing. Both flags are reset before the
    // thread is created, or a queue that was stopped or had failed would quit or swallow its
    // packets at once in the new run.
    if (m_thread.joinable()) return;
    {
        std::lock_guard hold(m_lock);
        m_quit = false;
    }
    m_failed = false;
    m_thread = std::thread([this] { Run(); });
}

// Ends the thread without delivering what still waits. The lock is let go before the join because
// Run needs it to see m_quit. A delivery in progress is waited for, so whoever calls this must
// first make downstream give up a blocked call, by decommitting or flushing.
void CDeliveryQueue::Stop()
{
    if (m_thread.joinable()) {
        {
            std::lock_guard hold(m_lock);
            m_quit = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    Clear();
}

// The items are swapped into a local declared outside the locked block, so the packets are freed
// after the lock is released. The notification matters because zero waiting bytes is what a reader
// blocked in Packet is waiting for.
void CDeliveryQueue::Clear()
{
    std::deque<Item> dropped;
    {
        std::lock_guard hold(m_lock);
        dropped.swap(m_items);
        m_bytes = 0;
    }
    m_changed.notify_all();
}

// Takes the item without waiting for room, so segment and end marks get in even when the queue is
// full. Only packets count towards m_bytes.
void CDeliveryQueue::Push(Item item)
{
    {
        std::lock_guard hold(m_lock);
        if (item.packet) m_bytes += static_cast<size_t>(item.packet->size);
        m_items.push_back(std::move(item));
    }
    m_changed.notify_all();
}

// Queues a new reference to the packet's data, so the caller may unref its own packet afterwards.
// The limit is tested before the packet is added, so the waiting bytes can pass kMaxWaitingBytes
// by up to one packet. The lock is dropped between the wait and Push, which does no harm as long
// as a single thread fills the queue, as the splitter's worker does.
void CDeliveryQueue::Packet(const AVPacket* packet, REFERENCE_TIME start, REFERENCE_TIME stop, bool preroll,
                            bool discontinuity, const std::atomic<bool>& abandon)
{
    {
        std::unique_lock hold(m_lock);
        // abandon is not guarded by m_lock, so setting it does not end this wait by itself: the
        // setter has to call Wake afterwards, as StopWorker does.
        m_changed.wait(hold, [&] { return m_bytes < kMaxWaitingBytes || m_quit || m_failed || abandon; });
        if (m_quit || m_failed || abandon) return;
    }
    Item item;
    item.packet.reset(av_packet_clone(packet));
    if (!item.packet) return;
    item.start = start;
    item.stop = stop;
    item.preroll = preroll;
    item.discontinuity = discontinuity;
    Push(std::move(item));
}

void CDeliveryQueue::Wake()
{
    // Under the lock, so a reader about to wait sees the change first.
    { std::lock_guard hold(m_lock); }
    m_changed.notify_all();
}

// Queued rather than delivered directly, so that downstream gets it from the same thread as the
// packets and ahead of those it applies to.
void CDeliveryQueue::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate)
{
    Item item;
    item.kind = Kind::kNewSegment;
    item.start = start;
    item.stop = stop;
    item.rate = rate;
    Push(std::move(item));
}

// Waits its turn behind the packets already queued, so downstream hears of the end after the last
// of the data.
void CDeliveryQueue::EndOfStream()
{
    Item item;
    item.kind = Kind::kEndOfStream;
    Push(std::move(item));
}

// The delivery thread. It takes one item at a time under the lock and delivers it without the
// lock, so the reader can go on filling the queue while downstream blocks. m_quit is looked at
// before the items, so a stop leaves the rest undelivered for Stop to clear.
void CDeliveryQueue::Run()
{
    for (;;) {
        Item item;
        {
            std::unique_lock hold(m_lock);
            m_changed.wait(hold, [this] { return m_quit || !m_items.empty(); });
            if (m_quit) return;
            item = std::move(m_items.front());
            m_items.pop_front();
            // Subtracted when the packet is taken, not when it has been delivered: the one in
            // delivery no longer counts against the limit.
            if (item.packet) m_bytes -= static_cast<size_t>(item.packet->size);
        }
        m_changed.notify_all();  // room for the reader
        switch (item.kind) {
        case Kind::kPacket:
            // After one failed delivery the packets are still taken off but no longer delivered,
            // while segment and end marks still go through. The notification below wakes a reader
            // waiting for room, which then returns from Packet and finds Failed() set.
            if (!m_failed &&
                !m_pin->DeliverPacket(item.packet.get(), item.start, item.stop, item.preroll, item.discontinuity)) {
                {
                    std::lock_guard hold(m_lock);
                    m_failed = true;
                }
                m_changed.notify_all();
            }
            break;
        case Kind::kNewSegment: m_pin->DeliverNewSegment(item.start, item.stop, item.rate); break;
        case Kind::kEndOfStream: m_pin->DeliverEndOfStream(); break;
        }
    }
}

// CSplitterInputPin -------------------------------------------------------------

CSplitterInputPin::CSplitterInputPin(CAviSplitter* filter, CCritSec* lock)
    : CBasePin("CSplitterInputPin", filter, lock, nullptr, u"Input", PINDIR_INPUT), m_splitter(filter)
{
}

HRESULT CSplitterInputPin::CheckMediaType(const CMediaType* pmt)
{
    return *pmt->Type() == MEDIATYPE_Stream && *pmt->Subtype() == MEDIASUBTYPE_Avi ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// The splitter pulls its data, so a peer without IAsyncReader is of no use. The interface is asked
// for here just as a test and released again; CompleteConnect asks for it anew.
HRESULT CSplitterInputPin::CheckConnect(IPin* pPin)
{
    HRESULT hr = CBasePin::CheckConnect(pPin);
    if (FAILED(hr)) return hr;
    com::ComPtr<IAsyncReader> reader;
    return SUCCEEDED(pPin->QueryInterface(IID_IAsyncReader, reader.PutVoid())) ? S_OK : E_NOINTERFACE;
}

// The file is opened as part of connecting, so a file that cannot be parsed, or has no usable
// stream, makes the connection fail with Open's error. The output pins do not exist before this
// succeeds.
HRESULT CSplitterInputPin::CompleteConnect(IPin* pReceivePin)
{
    com::ComPtr<IAsyncReader> reader;
    HRESULT hr = pReceivePin->QueryInterface(IID_IAsyncReader, reader.PutVoid());
    if (FAILED(hr)) return hr;
    return m_splitter->Open(reader.Get());
}

// The output pins describe the file behind this connection, so Close disconnects and withdraws
// them too.
HRESULT CSplitterInputPin::BreakConnect()
{
    m_splitter->Close();
    return S_OK;
}

// CSplitterOutputPin ------------------------------------------------------------

CSplitterOutputPin::CSplitterOutputPin(CAviSplitter* filter, CCritSec* lock, LPCWSTR name, int stream,
                                       const CMediaType& type, LONG bufferSize, bool intraOnly)
    : CBaseOutputPin("CSplitterOutputPin", filter, lock, nullptr, name),
      m_splitter(filter),
      m_stream(stream),
      m_type(type),
      m_bufferSize(bufferSize),
      m_intraOnly(intraOnly),
      m_queue(this)
{
}

STDMETHODIMP CSplitterOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

// The pin copies packets as they come and converts nothing, so it accepts exactly the type made
// from the stream's parameters.
HRESULT CSplitterOutputPin::CheckMediaType(const CMediaType* pmt)
{
    return *pmt == m_type ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CSplitterOutputPin::GetMediaType(int position, CMediaType* pMediaType)
{
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    return pMediaType->Set(m_type);
}

// Raises the peer's wishes to what the pin needs: a request of 0 buffers of 0 bytes becomes 4
// buffers of m_bufferSize with alignment 1. An allocator that grants smaller buffers is refused,
// because DeliverPacket cannot split a video frame. The granted count is not checked.
HRESULT CSplitterOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest)
{
    ALLOCATOR_PROPERTIES want = *pRequest;
    want.cBuffers = std::max(want.cBuffers, kOutputBuffers);
    want.cbBuffer = std::max(want.cbBuffer, m_bufferSize);
    if (want.cbAlign <= 0) want.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = pAlloc->SetProperties(&want, &actual);
    if (FAILED(hr)) return hr;
    return actual.cbBuffer < m_bufferSize ? E_FAIL : S_OK;
}

// The seeking calls go to the filter, which holds one segment and one time format for all output
// pins.
STDMETHODIMP CSplitterOutputPin::GetCapabilities(DWORD* pCapabilities) { return m_splitter->GetCapabilities(pCapabilities); }

// Leaves in *pCapabilities those of the asked-for bits that the splitter has. All present gives
// S_OK, some S_FALSE, none E_FAIL: asking for CanSeekAbsolute and CanPlayBackwards leaves the
// first and returns S_FALSE. Asking for nothing returns S_OK.
STDMETHODIMP CSplitterOutputPin::CheckCapabilities(DWORD* pCapabilities)
{
    if (pCapabilities == nullptr) return E_POINTER;
    DWORD have = 0;
    m_splitter->GetCapabilities(&have);
    DWORD wanted = *pCapabilities;
    *pCapabilities &= have;
    return *pCapabilities == wanted ? S_OK : (*pCapabilities != 0 ? S_FALSE : E_FAIL);
}

STDMETHODIMP CSplitterOutputPin::IsFormatSupported(const GUID* pFormat) { return m_splitter->IsFormatSupported(pFormat); }

STDMETHODIMP CSplitterOutputPin::QueryPreferredFormat(GUID* pFormat)
{
    if (pFormat == nullptr) return E_POINTER;
    *pFormat = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
}

STDMETHODIMP CSplitterOutputPin::GetTimeFormat(GUID* pFormat) { return m_splitter->GetTimeFormat(pFormat); }

STDMETHODIMP CSplitterOutputPin::IsUsingTimeFormat(const GUID* pFormat)
{
    if (pFormat == nullptr) return E_POINTER;
    GUID current{};
    m_splitter->GetTimeFormat(&current);
    return current == *pFormat ? S_OK : S_FALSE;
}

STDMETHODIMP CSplitterOutputPin::SetTimeFormat(const GUID* pFormat) { return m_splitter->SetTimeFormat(pFormat); }
STDMETHODIMP CSplitterOutputPin::GetDuration(LONGLONG* pDuration) { return m_splitter->GetDuration(pDuration); }
STDMETHODIMP CSplitterOutputPin::GetStopPosition(LONGLONG* pStop) { return m_splitter->GetStopPosition(pStop); }
STDMETHODIMP CSplitterOutputPin::GetCurrentPosition(LONGLONG* pCurrent) { return m_splitter->GetCurrentPosition(pCurrent); }

STDMETHODIMP CSplitterOutputPin::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                                   const GUID* pSourceFormat)
{
    return m_splitter->ConvertTimeFormat(pTarget, pTargetFormat, Source, pSourceFormat);
}

STDMETHODIMP CSplitterOutputPin::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                              DWORD dwStopFlags)
{
    return m_splitter->SetPositions(pCurrent, dwCurrentFlags, pStop, dwStopFlags);
}

STDMETHODIMP CSplitterOutputPin::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop)
{
    if (pCurrent == nullptr || pStop == nullptr) return E_POINTER;
    HRESULT hr = m_splitter->GetCurrentPosition(pCurrent);
    return FAILED(hr) ? hr : m_splitter->GetStopPosition(pStop);
}

// The whole file can be reached, from 0 to its duration in the current time format. Either pointer
// may be null.
STDMETHODIMP CSplitterOutputPin::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest)
{
    if (pEarliest != nullptr) *pEarliest = 0;
    return pLatest != nullptr ? m_splitter->GetDuration(pLatest) : S_OK;
}

// Only the normal rate is played.
STDMETHODIMP CSplitterOutputPin::SetRate(double dRate) { return dRate == 1.0 ? S_OK : E_INVALIDARG; }

STDMETHODIMP CSplitterOutputPin::GetRate(double* pdRate)
{
    if (pdRate == nullptr) return E_POINTER;
    *pdRate = 1.0;
    return S_OK;
}

STDMETHODIMP CSplitterOutputPin::GetPreroll(LONGLONG* pllPreroll)
{
    if (pllPreroll == nullptr) return E_POINTER;
    *pllPreroll = 0;
    return S_OK;
}

// CAviSplitter -----------------------------------------------------------------

CAviSplitter::CAviSplitter() : CBaseFilter("CAviSplitter", nullptr, &m_lock, CLSID_AviSplitter)
{
    m_input = std::make_unique<CSplitterInputPin>(this, &m_lock);
}

CAviSplitter::~CAviSplitter()
{
    // The worker uses m_format and the pins' queues, so it has to be joined before Close takes
    // them away.
    StopWorker(false);
    Close();
}

CUnknown* CAviSplitter::CreateInstance(IUnknown* outer, HRESULT* phr)
{
    if (outer != nullptr) {
        *phr = CLASS_E_NOAGGREGATION;
        return nullptr;
    }
    auto* filter = new (std::nothrow) CAviSplitter();
    if (filter == nullptr) *phr = E_OUTOFMEMORY;
    return filter;
}

int CAviSplitter::GetPinCount()
{
    CAutoLock lock(&m_lock);
    return 1 + static_cast<int>(m_outputs.size());
}

// Pin 0 is the input and pin n is output n - 1: with two streams, 1 and 2 are outputs and 3 gives
// null. An index that was valid may stop being so when the input is disconnected.
CBasePin* CAviSplitter::GetPin(int n)
{
    CAutoLock lock(&m_lock);
    if (n == 0) return m_input.get();
    if (n < 1 || n > static_cast<int>(m_outputs.size())) return nullptr;
    return m_outputs[static_cast<size_t>(n - 1)].get();
}

// FFmpeg's read callback. IAsyncReader reads at given positions, so the running position is kept
// here in m_ioPosition. A request is cut to what is left: with 100,000 bytes in all, a read of
// 65,536 at position 65,536 returns 34,464, and the next one AVERROR_EOF.
int CAviSplitter::ReadPacket(void* opaque, uint8_t* buffer, int size)
{
    auto* self = static_cast<CAviSplitter*>(opaque);
    LONGLONG total = 0, available = 0;
    if (FAILED(self->m_reader->Length(&total, &available))) return AVERROR(EIO);
    if (self->m_ioPosition >= total) return AVERROR_EOF;
    LONG n = static_cast<LONG>(std::min<LONGLONG>(size, total - self->m_ioPosition));
    if (FAILED(self->m_reader->SyncRead(self->m_ioPosition, n, buffer))) return AVERROR(EIO);
    self->m_ioPosition += n;
    return n;
}

// FFmpeg's seek callback; it moves m_ioPosition and reads nothing. AVSEEK_SIZE asks for the length
// and must leave the position alone. AVSEEK_FORCE is a flag added to whence, so it is masked off
// before the switch. A position past the end is accepted, and the next ReadPacket reports the end.
int64_t CAviSplitter::Seek(void* opaque, int64_t offset, int whence)
{
    auto* self = static_cast<CAviSplitter*>(opaque);
    LONGLONG total = 0, available = 0;
    if (FAILED(self->m_reader->Length(&total, &available))) return -1;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return total;
    case SEEK_SET: break;
    case SEEK_CUR: offset += self->m_ioPosition; break;
    case SEEK_END: offset += total; break;
    default: return -1;
    }
    if (offset < 0) return -1;
    self->m_ioPosition = offset;
    return offset;
}

// Builds the chain from reader to I/O context to demultiplexer to pins. Close runs first, and
// again on each failure, so a failed Open leaves nothing half made. The pins join m_outputs once
// everything else has succeeded.
HRESULT CAviSplitter::Open(IAsyncReader* reader)
{
    Close();
    // CompleteConnect gives up its own reference when it returns, so one is taken here and held
    // until Close.
    reader->AddRef();
    m_reader = reader;
    m_ioPosition = 0;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    // Once the context exists it owns the buffer, and Close frees it through m_io. If the context
    // could not be made, the buffer still belongs to this function and is freed below.
    m_io = buffer != nullptr ? avio_alloc_context(buffer, kIoBufferSize, 0, this, ReadPacket, nullptr, Seek) : nullptr;
    if (m_io == nullptr) {
        av_free(buffer);
        Close();
        return E_OUTOFMEMORY;
    }
    if (!OpenFormat()) {
        Close();
        return VFW_E_INVALID_FILE_FORMAT;
    }

    std::vector<std::unique_ptr<CSplitterOutputPin>> pins;
    // Streams without a media type get no pin, but the others keep their number in the file. If
    // stream 0 is skipped, the first output pin is "Stream 01", and its Stream() is 1, the index
    // Worker needs to match packets to pins.
    for (unsigned i = 0; i < m_format->nb_streams; ++i) {
        const AVStream* stream = m_format->streams[i];
        CMediaType type;
        LONG bufferSize = 0;
        if (!StreamMediaType(stream, &type, &bufferSize)) continue;
        // The first video stream that has a frame time sets the length of a frame for the whole
        // filter: for the frame time format and for video packets that carry no duration.
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && m_frameDuration == 0)
            m_frameDuration = VideoInfo(type)->AvgTimePerFrame;
        // Tells whether packets can be dropped or cut one by one. A codec without a descriptor
        // counts as not intra-only, so its packets before the start are still sent to the decoder
        // and it is read a little past the stop.
        const AVCodecDescriptor* d = avcodec_descriptor_get(stream->codecpar->codec_id);
        bool intraOnly = stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ||
                         (d != nullptr && (d->props & AV_CODEC_PROP_INTRA_ONLY) != 0);
        char name[32];
        std::snprintf(name, sizeof name, "Stream %02u", i);
        std::u16string wide(name, name + std::strlen(name));
        pins.push_back(std::make_unique<CSplitterOutputPin>(this, &m_lock, wide.c_str(), static_cast<int>(i), type,
                                                            bufferSize, intraOnly));
    }
    if (pins.empty()) {
        Close();
        return VFW_E_UNSUPPORTED_STREAM;
    }
    // Comes after the loop because it may reopen the demultiplexer, which would leave the AVStream
    // pointers used there dangling.
    m_duration = MediaDuration();
    m_segmentStart = 0;
    m_segmentStop = m_duration;
    m_timeFormat = TIME_FORMAT_MEDIA_TIME;
    // GetPin and GetPinCount read m_outputs under this lock. The new pin version tells existing
    // pin enumerators that their list is out of date.
    CAutoLock lock(&m_lock);
    for (auto& pin : pins) m_outputs.push_back(std::move(pin));
    IncrementPinVersion();
    return S_OK;
}

// Starts the demultiplexer from the beginning on the existing m_io, for the first open and
// wherever seeking back fails. A previous m_format is destroyed, so AVStream and index pointers
// taken from it must not be used afterwards.
bool CAviSplitter::OpenFormat()
{
    if (m_format != nullptr) avformat_close_input(&m_format);
    // The I/O context has a buffer and a position of its own, so it is emptied and sent back to 0
    // along with m_ioPosition. Otherwise probing could begin with bytes left from the previous
    // reading.
    m_ioPosition = 0;
    avio_flush(m_io);
    avio_seek(m_io, 0, SEEK_SET);
    m_format = avformat_alloc_context();
    if (m_format == nullptr) return false;
    m_format->pb = m_io;
    // Makes avformat_close_input leave m_io alone, so the same context can serve the next
    // OpenFormat and is freed in Close.
    m_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // On failure avformat_open_input frees the context itself.
    return avformat_open_input(&m_format, nullptr, av_find_input_format("avi"), nullptr) >= 0 &&
           avformat_find_stream_info(m_format, nullptr) >= 0;
}

// Takes things down from the top: the pins, then the demultiplexer that reads through m_io, then
// m_io, whose callbacks use m_reader, then the reader. Each part is tested first, so it also works
// on a half-finished Open or when nothing is open. The worker must not be running, since it uses
// m_format without m_lock.
void CAviSplitter::Close()
{
    {
        CAutoLock lock(&m_lock);
        for (auto& pin : m_outputs) {
            com::ComPtr<IPin> peer;
            // Disconnect acts on one end of a connection, so both ends are told. The ComPtr keeps
            // the peer alive meanwhile.
            if (pin->ConnectedTo(peer.Put()) == S_OK) {
                peer->Disconnect();
                pin->Disconnect();
            }
            // A client may still hold an interface of this pin, so the object is kept and not
            // destroyed.
            m_retired.push_back(std::move(pin));
        }
        // The moved-from entries still count in the vector, so this has to come before clear; the
        // version then changes only if there were pins.
        if (!m_outputs.empty()) IncrementPinVersion();
        m_outputs.clear();
    }
    if (m_format != nullptr) avformat_close_input(&m_format);
    if (m_io != nullptr) {
        // FFmpeg may have replaced the buffer given to it in Open, so the one to free is the
        // context's current one. avio_context_free does not free it.
        av_freep(&m_io->buffer);
        avio_context_free(&m_io);
    }
    if (m_reader != nullptr) m_reader->Release();
    m_reader = nullptr;
    m_duration = 0;
    m_frameDuration = 0;
}

REFERENCE_TIME CAviSplitter::MediaDuration()
{
    // The index need not reach the end: a recording cut short has none, and
    // what the demultiplexer indexed while probing covers its first packets
    // only. So the packets from the earliest of the streams' last indexed
    // ones to the file's end are read (a few for a whole file, all of them
    // for one without an index), and the latest end among them counts.
    int seekStream = -1;
    int64_t seekTime = 0;
    REFERENCE_TIME seekAt = 0;
    for (unsigned i = 0; i < m_format->nb_streams; ++i) {
        AVStream* stream = m_format->streams[i];
        int entries = avformat_index_get_entries_count(stream);
        const AVIndexEntry* last = entries > 0 ? avformat_index_get_entry(stream, entries - 1) : nullptr;
        if (last == nullptr) continue;
        REFERENCE_TIME at = ToReferenceTime(last->timestamp, stream->time_base);
        // Streams may have different time bases, so they are compared in reference time, while the
        // seek needs the timestamp in the chosen stream's own base. With last entries at 60 s for
        // video and 58.5 s for audio, reading starts from 58.5 s.
        if (seekStream < 0 || at < seekAt) {
            seekStream = static_cast<int>(i);
            seekTime = last->timestamp;
            seekAt = at;
        }
    }
    if (seekStream >= 0 && av_seek_frame(m_format, seekStream, seekTime, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0)
        OpenFormat();

    REFERENCE_TIME scanned = 0;
    PacketPtr packet(av_packet_alloc());
    while (packet && av_read_frame(m_format, packet.get()) >= 0) {
        const AVStream* stream = m_format->streams[packet->stream_index];
        int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (at != AV_NOPTS_VALUE) {
            // What counts is where a packet ends. Frame 99 at 25 frames a second without a
            // duration, with m_frameDuration at 400,000, gives 39,600,000 + 400,000 = 40,000,000,
            // or 4 s. An audio packet without a duration counts with its start alone.
            REFERENCE_TIME length = packet->duration > 0 ? ToReferenceTime(packet->duration, stream->time_base)
                                    : stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? m_frameDuration
                                                                                         : 0;
            scanned = std::max(scanned, ToReferenceTime(at, stream->time_base) + length);
        }
        av_packet_unref(packet.get());
    }
    // Back to the start; a file the demultiplexer cannot seek back in is
    // read anew.
    if (av_seek_frame(m_format, -1, 0, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0) OpenFormat();
    if (scanned > 0) return scanned;
    // No packet gave a time, so the container's own figure is used, turned from microseconds into
    // 100 ns units: 2,500,000 becomes 25,000,000.
    if (m_format->duration != AV_NOPTS_VALUE && m_format->duration > 0)
        return av_rescale(m_format->duration, 10000000, AV_TIME_BASE);
    return 0;
}

STDMETHODIMP CAviSplitter::Pause()
{
    CAutoLock lock(&m_lock);
    // Asked before the base class changes the state, since afterwards the filter is no longer
    // stopped. Pausing a running filter leaves the worker as it is.
    bool starting = IsStopped();
    HRESULT hr = CBaseFilter::Pause();
    if (SUCCEEDED(hr) && starting && m_format != nullptr) StartWorker();
    return hr;
}

STDMETHODIMP CAviSplitter::Stop()
{
    CAutoLock lock(&m_lock);
    // Set before the base class decommits, so the worker quits at its next check instead of
    // reading on while deliveries begin to fail. StopWorker joins it with m_lock held, so Worker
    // must not wait for that lock.
    m_stopWorker = true;
    // Decommitting the allocators first lets a thread blocked on a buffer
    // return.
    HRESULT hr = CBaseFilter::Stop();
    StopWorker(false);
    return hr;
}

// A worker that has reached the end of the file is still joinable, so StopWorker has to come
// before a new start even then. The queues are started first so that the packets have a thread to
// take them.
void CAviSplitter::StartWorker()
{
    if (m_worker.joinable()) return;
    m_stopWorker = false;
    for (auto& pin : m_outputs)
        if (pin->IsConnected()) pin->Queue().Start();
    m_worker = std::thread([this] { Worker(); });
}

// Joins the worker first and then the queues, so nothing is pushed to a queue that has stopped.
// Without flush, the allocators must already be decommitted, as in Stop; with flush,
// DeliverBeginFlush is what releases a delivery blocked downstream. With no worker to join it
// returns at once and sends no flush.
void CAviSplitter::StopWorker(bool flush)
{
    if (!m_worker.joinable()) return;
    m_stopWorker = true;
    for (auto& pin : m_outputs) pin->Queue().Wake();
    if (flush) {
        // Downstream lets go of what it holds, and what waits here goes.
        for (auto& pin : m_outputs)
            if (pin->IsConnected()) pin->DeliverBeginFlush();
        // Also makes room for a worker waiting in Packet. The worker may still push one packet it
        // had already been let through with; the queue's Stop clears that one as well.
        for (auto& pin : m_outputs) pin->Queue().Clear();
    }
    m_worker.join();
    for (auto& pin : m_outputs) pin->Queue().Stop();
    // The flush ends after all threads have been joined, so no sample from before the seek can
    // arrive behind it.
    if (flush)
        for (auto& pin : m_outputs)
            if (pin->IsConnected()) pin->DeliverEndFlush();
}

// The reading thread: it finds the starting point, announces the segment, hands out packets until
// the stop or the end of the file, and then queues the end of stream. The times it hands on count
// from the segment's start, not from the file's.
void CAviSplitter::Worker()
{
    const REFERENCE_TIME start = m_segmentStart;
    // From the key frame at or before the start; a file without an index
    // is read anew from its beginning.
    int64_t target = av_rescale(start, AV_TIME_BASE, 10000000);
    // Tries the key frame, then the beginning, then a fresh open. If all of them fail, the
    // connected pins still get an end of stream, so downstream is not left waiting for data.
    if (av_seek_frame(m_format, -1, target, AVSEEK_FLAG_BACKWARD) < 0 &&
        av_seek_frame(m_format, -1, 0, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0 && !OpenFormat()) {
        for (auto& pin : m_outputs)
            if (pin->IsConnected()) pin->Queue().EndOfStream();
        return;
    }

    // Indexed by the stream's number in the file, not by pin order. pin stays null for a stream
    // without a connected pin. ended means that the stop was passed or that delivery failed.
    struct Stream {
        CSplitterOutputPin* pin = nullptr;
        bool ended = false;
        bool first = true;
    };
    std::vector<Stream> streams(m_format->nb_streams);
    for (auto& pin : m_outputs)
        if (pin->IsConnected()) streams[static_cast<size_t>(pin->Stream())].pin = pin.get();
    for (const Stream& s : streams)
        if (s.pin != nullptr) s.pin->Queue().NewSegment(start, m_segmentStop, 1.0);

    PacketPtr packet(av_packet_alloc());
    while (packet && !m_stopWorker) {
        if (av_read_frame(m_format, packet.get()) < 0) break;  // the end, or a file cut short
        const size_t index = static_cast<size_t>(packet->stream_index);
        Stream* s = index < streams.size() ? &streams[index] : nullptr;
        if (s == nullptr || s->pin == nullptr || s->ended) {
            av_packet_unref(packet.get());
            continue;
        }
        const AVStream* stream = m_format->streams[index];
        // The decoding time stands in for a missing presentation time, and 0 for both missing, so
        // AV_NOPTS_VALUE does not reach the conversion.
        int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (pts == AV_NOPTS_VALUE) pts = 0;
        REFERENCE_TIME at = ToReferenceTime(pts, stream->time_base);
        REFERENCE_TIME length = packet->duration > 0 ? ToReferenceTime(packet->duration, stream->time_base) : 0;
        if (length <= 0 && stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) length = m_frameDuration;
        // Frames of a stream that reorders them come in decoding order: a
        // frame to be shown before the stop may follow one after it, so such
        // a stream goes on a little past the stop and its decoder cuts at the
        // segment's end.
        const REFERENCE_TIME reorder = s->pin->IntraOnly() ? 0 : kReorderFrames * std::max<REFERENCE_TIME>(length, 1);
        // With frames of 400,000 and a stop at 10,000,000, a reordering stream ends at the first
        // frame at or after 11,600,000, an intra-only one at the first at or after 10,000,000.
        // Reading stops early once all connected streams have ended.
        if (at >= m_segmentStop + reorder) {
            s->ended = true;
            av_packet_unref(packet.get());
            if (std::all_of(streams.begin(), streams.end(), [](const Stream& x) { return x.pin == nullptr || x.ended; }))
                break;
            continue;
        }
        // A packet that ends exactly at the start counts as before it. Intra-only streams can do
        // without such packets; for the others the decoder needs them to build later frames, so
        // they go on marked as preroll.
        const bool before = at + length <= start;
        if (before && s->pin->IntraOnly()) {
            av_packet_unref(packet.get());
            continue;
        }
        // With the start at 10,000,000, a frame at 9,600,000 lasting 400,000 goes out as -400,000
        // to 0 with preroll set. This call blocks while the pin's queue is full and so holds up
        // reading for the other pins too; m_stopWorker is passed in to break that wait.
        s->pin->Queue().Packet(packet.get(), at - start, at + length - start, before, s->first, m_stopWorker);
        s->first = false;
        av_packet_unref(packet.get());
        // A branch that refuses data stops being fed, while the other pins carry on.
        if (s->pin->Queue().Failed()) s->ended = true;
    }
    // A stopped run has not reached the end, so none is announced.
    if (m_stopWorker) return;
    for (const Stream& s : streams)
        if (s.pin != nullptr) s.pin->Queue().EndOfStream();
}

// Runs on the queue's thread and copies a packet into one or more samples. It returns false when
// no buffer can be had or downstream refuses a sample, which makes Run drop the packets that
// follow. A video frame too large for the buffer is skipped and still returns true, so the stream
// goes on. An empty packet delivers nothing, and the divisions by whole are not reached.
bool CSplitterOutputPin::DeliverPacket(const AVPacket* packet, REFERENCE_TIME start, REFERENCE_TIME stop,
                                       bool preroll, bool discontinuity)
{
    CSplitterOutputPin* pin = this;
    const BYTE* data = packet->data;
    LONG left = packet->size;
    const CMediaType& type = pin->StreamType();
    const bool audio = *type.Type() == MEDIATYPE_Audio;
    const WAVEFORMATEX* wfx = audio ? reinterpret_cast<const WAVEFORMATEX*>(type.Format()) : nullptr;
    const LONG block = wfx != nullptr && wfx->nBlockAlign > 0 ? wfx->nBlockAlign : 1;
    const LONG whole = left;
    while (left > 0) {
        IMediaSample* sample = nullptr;
        // Waits for a free buffer. Decommitting the allocator makes it fail, which is how a stop
        // gets this thread out.
        if (FAILED(pin->GetDeliveryBuffer(&sample, nullptr, nullptr, 0))) return false;
        LONG room = sample->GetSize();
        LONG n = left;
        if (n > room) {
            // A video frame must arrive whole; audio goes in whole blocks.
            if (!audio || room < block) {
                sample->Release();
                return true;
            }
            // Rounds down to whole blocks: room for 4,096 bytes with blocks of 6 takes 4,092. Room
            // is at least one block here, so the loop moves forward every time.
            n = room - room % block;
        }
        BYTE* buffer = nullptr;
        sample->GetPointer(&buffer);
        std::memcpy(buffer, data, static_cast<size_t>(n));
        sample->SetActualDataLength(n);
        // A piece's times are its share of the packet's.
        REFERENCE_TIME pieceStart = start + (stop - start) * (whole - left) / whole;
        // Multiplying before dividing makes one piece end exactly where the next begins. A packet
        // of 10,000 bytes from 0 to 1,000,000, cut into 4,000, 4,000 and 2,000 bytes, gives 0 to
        // 400,000, 400,000 to 800,000 and 800,000 to 1,000,000.
        REFERENCE_TIME pieceStop = start + (stop - start) * (whole - left + n) / whole;
        // A packet without a length, such as audio that carries no duration, gets a start time and
        // no stop.
        if (pieceStop > pieceStart)
            sample->SetTime(&pieceStart, &pieceStop);
        else
            sample->SetTime(&pieceStart, nullptr);
        sample->SetSyncPoint((packet->flags & AV_PKT_FLAG_KEY) != 0 || audio);
        sample->SetPreroll(preroll);
        sample->SetDiscontinuity(discontinuity);
        // Just the first piece follows a break; the others continue it.
        discontinuity = false;
        HRESULT hr = pin->Deliver(sample);
        sample->Release();
        if (FAILED(hr)) return false;
        data += n;
        left -= n;
    }
    return true;
}

// ---- Seeking -------------------------------------------------------------------

HRESULT CAviSplitter::GetCapabilities(DWORD* caps)
{
    if (caps == nullptr) return E_POINTER;
    *caps = kCapabilities;
    return S_OK;
}

// Frames can be counted only if a video stream gave a frame time. An unsupported format answers
// S_FALSE, which is a success code, so callers must compare with S_OK, as SetTimeFormat does.
HRESULT CAviSplitter::IsFormatSupported(const GUID* format)
{
    if (format == nullptr) return E_POINTER;
    if (*format == TIME_FORMAT_MEDIA_TIME) return S_OK;
    CAutoLock lock(&m_lock);
    return *format == TIME_FORMAT_FRAME && m_frameDuration > 0 ? S_OK : S_FALSE;
}

HRESULT CAviSplitter::GetTimeFormat(GUID* format)
{
    if (format == nullptr) return E_POINTER;
    CAutoLock lock(&m_lock);
    *format = m_timeFormat;
    return S_OK;
}

// Changes the unit for all output pins at once. The segment and duration are kept in media time,
// so they need no conversion here.
HRESULT CAviSplitter::SetTimeFormat(const GUID* format)
{
    if (format == nullptr) return E_POINTER;
    if (IsFormatSupported(format) != S_OK) return E_INVALIDARG;
    CAutoLock lock(&m_lock);
    m_timeFormat = *format;
    return S_OK;
}

// Frame numbers are multiplied by the frame time: with 400,000, frame 25 is 10,000,000. On false
// *out is left untouched. The callers hold m_lock, as this reads m_frameDuration.
bool CAviSplitter::ToMediaTime(const GUID& format, LONGLONG value, REFERENCE_TIME* out) const
{
    if (format == TIME_FORMAT_MEDIA_TIME) {
        *out = value;
        return true;
    }
    if (format == TIME_FORMAT_FRAME && m_frameDuration > 0) {
        *out = value * m_frameDuration;
        return true;
    }
    return false;
}

// Division drops the remainder: with frames of 400,000, a time of 10,200,000 is frame 25, which
// converts back to 10,000,000.
bool CAviSplitter::FromMediaTime(const GUID& format, REFERENCE_TIME value, LONGLONG* out) const
{
    if (format == TIME_FORMAT_MEDIA_TIME) {
        *out = value;
        return true;
    }
    if (format == TIME_FORMAT_FRAME && m_frameDuration > 0) {
        *out = value / m_frameDuration;
        return true;
    }
    return false;
}

HRESULT CAviSplitter::GetDuration(LONGLONG* duration)
{
    if (duration == nullptr) return E_POINTER;
    CAutoLock lock(&m_lock);
    if (m_format == nullptr) return E_UNEXPECTED;
    return FromMediaTime(m_timeFormat, m_duration, duration) ? S_OK : E_FAIL;
}

HRESULT CAviSplitter::GetStopPosition(LONGLONG* stop)
{
    if (stop == nullptr) return E_POINTER;
    CAutoLock lock(&m_lock);
    if (m_format == nullptr) return E_UNEXPECTED;
    return FromMediaTime(m_timeFormat, m_segmentStop, stop) ? S_OK : E_FAIL;
}

HRESULT CAviSplitter::GetCurrentPosition(LONGLONG* current)
{
    if (current == nullptr) return E_POINTER;
    CAutoLock lock(&m_lock);
    if (m_format == nullptr) return E_UNEXPECTED;
    // Where the segment starts: how far playback has got is the graph's to
    // say, from its clock.
    return FromMediaTime(m_timeFormat, m_segmentStart, current) ? S_OK : E_FAIL;
}

// Goes through media time, so any two supported formats can be paired. A null format means the
// current one.
HRESULT CAviSplitter::ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                        const GUID* sourceFormat)
{
    if (target == nullptr) return E_POINTER;
    CAutoLock lock(&m_lock);
    REFERENCE_TIME media = 0;
    if (!ToMediaTime(sourceFormat != nullptr ? *sourceFormat : m_timeFormat, source, &media)) return E_INVALIDARG;
    return FromMediaTime(targetFormat != nullptr ? *targetFormat : m_timeFormat, media, target) ? S_OK : E_INVALIDARG;
}

// Positions come in the current time format. Everything is checked and worked out in locals first,
// so a call that returns an error leaves the segment and the worker as they were.
HRESULT CAviSplitter::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags)
{
    CAutoLock lock(&m_lock);
    if (m_format == nullptr) return E_UNEXPECTED;
    // The mask separates how a position is meant from extra flags such as AM_SEEKING_ReturnTime,
    // which is looked at near the end.
    const DWORD currentHow = currentFlags & AM_SEEKING_PositioningBitsMask;
    const DWORD stopHow = stopFlags & AM_SEEKING_PositioningBitsMask;
    if ((currentHow != AM_SEEKING_NoPositioning && current == nullptr) ||
        (stopHow != AM_SEEKING_NoPositioning && stop == nullptr))
        return E_POINTER;

    REFERENCE_TIME newStart = m_segmentStart;
    REFERENCE_TIME newStop = m_segmentStop;
    if (currentHow != AM_SEEKING_NoPositioning) {
        REFERENCE_TIME value = 0;
        if (!ToMediaTime(m_timeFormat, *current, &value)) return E_INVALIDARG;
        newStart = currentHow == AM_SEEKING_AbsolutePositioning ? value : m_segmentStart + value;
    }
    if (stopHow != AM_SEEKING_NoPositioning) {
        REFERENCE_TIME value = 0;
        if (!ToMediaTime(m_timeFormat, *stop, &value)) return E_INVALIDARG;
        // With an old stop of 100,000,000, a new start of 20,000,000 and a value of 5,000,000,
        // absolute gives 5,000,000, relative 105,000,000 and incremental 25,000,000. The clamp
        // below then lifts the absolute one to 20,000,000.
        newStop = stopHow == AM_SEEKING_AbsolutePositioning ? value
                  : stopHow == AM_SEEKING_RelativePositioning ? m_segmentStop + value
                                                              : newStart + value;  // incremental: from the new start
    }
    // Within the file.
    newStart = std::clamp<REFERENCE_TIME>(newStart, 0, m_duration);
    // Uses the start already clamped, so the stop cannot fall before it and the bounds given to
    // clamp are in order.
    newStop = std::clamp<REFERENCE_TIME>(newStop, newStart, m_duration);

    if (currentHow != AM_SEEKING_NoPositioning) {
        // A new start while active: flush what is on its way, start over.
        const bool restart = !IsStopped();
        // Worker takes its start from m_segmentStart when it begins, so the old one is joined
        // before the segment is written and the new one is started after.
        StopWorker(restart);
        m_segmentStart = newStart;
        m_segmentStop = newStop;
        if (restart) StartWorker();
    } else {
        m_segmentStop = newStop;
    }
    // Reports the positions after clamping, so the caller sees where the segment really lies. In
    // frame format they are rounded down to whole frames.
    if ((currentFlags & AM_SEEKING_ReturnTime) != 0 && current != nullptr) FromMediaTime(m_timeFormat, newStart, current);
    if ((stopFlags & AM_SEEKING_ReturnTime) != 0 && stop != nullptr) FromMediaTime(m_timeFormat, newStop, stop);
    return S_OK;
}

}  // namespace dshow::playback
