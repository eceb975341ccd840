// AVI Splitter: an AVI file pulled from a File Source through its input
// pin, demultiplexed on libavformat into one output pin per video or audio
// stream ("Stream 00", "Stream 01", ...).
//
// Pushing: while the filter is paused or running, one thread reads the
// file's packets in order and hands each to its stream's pin (which sends
// it on from a thread of its own), with
// stream times counted from the segment's start (the position last sought
// to) and a new segment sent first. Packets before the segment's start are
// left out where every frame stands alone (intra-only video, PCM) and
// marked preroll otherwise, so a decoder builds its picture from the key
// frame before; packets from the segment's stop on end their stream (a few
// frames later for video whose frames come out of order: its decoder cuts
// at the segment's end). The file's end, or every stream's stop, sends
// end-of-stream down every pin.
//
// Seeking: IMediaSeeking on every output pin moves the whole filter (media
// time, or frames of the video stream). A new start while the filter is
// active flushes downstream, ends the thread and starts it again from the
// new position; a new stop alone takes effect on the packets still to come.
//
// The output pins live as long as the filter: when the input disconnects
// they are disconnected and leave the pin list, but their objects stay, so
// a pointer someone still holds never dangles.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dshow/basefilter.h"
#include "dshow/graphcontrol.h"
#include "dshow/playback.h"
#include "libav.h"

namespace dshow::playback {

class CAviSplitter;

class CSplitterOutputPin;

// What an output pin sends downstream, in order, on a thread of its own,
// so that a stream held up downstream (a paused renderer keeping its cue)
// does not hold up the others: the file's packets wait here until their
// pin takes them. A stream that takes nothing for long holds the reader
// only once this much of it waits (a few seconds of the largest pictures
// the suite records), more than any AVI file interleaves.
class CDeliveryQueue {
public:
    static constexpr size_t kMaxWaitingBytes = 64u << 20;

    explicit CDeliveryQueue(CSplitterOutputPin* pin) : m_pin(pin) {}
    ~CDeliveryQueue() { Stop(); }

    void Start();
    // Ends the thread; what was not sent is dropped.
    void Stop();
    // Drops what waits (a flush).
    void Clear();

    // A packet (referenced, not copied) with its times, to be delivered;
    // waits while too much of this stream waits, unless `abandon` is set.
    void Packet(const AVPacket* packet, REFERENCE_TIME start, REFERENCE_TIME stop, bool preroll, bool discontinuity,
                const std::atomic<bool>& abandon);
    void NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);
    void EndOfStream();
    // Stops waiting in Packet (the reader is to end).
    void Wake();
    // A delivery failed: downstream takes no more.
    bool Failed() const { return m_failed; }

private:
    enum class Kind { kPacket, kNewSegment, kEndOfStream };
    struct Item {
        Kind kind = Kind::kPacket;
        PacketPtr packet;
        REFERENCE_TIME start = 0, stop = 0;
        bool preroll = false, discontinuity = false;
        double rate = 1.0;
    };
    void Push(Item item);
    void Run();

    CSplitterOutputPin* m_pin;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Item> m_items;  // guarded by m_lock
    size_t m_bytes = 0;        // guarded by m_lock: of the packets waiting
    bool m_quit = false;       // guarded by m_lock
    std::thread m_thread;
    std::atomic<bool> m_failed{false};
};

class CSplitterInputPin final : public CBasePin {
public:
    CSplitterInputPin(CAviSplitter* filter, CCritSec* lock);

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT BreakConnect() override;
    // The file is pulled: nothing is pushed into this pin.
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }

private:
    CAviSplitter* m_splitter;
};

class CSplitterOutputPin final : public CBaseOutputPin, public IMediaSeeking {
public:
    CSplitterOutputPin(CAviSplitter* filter, CCritSec* lock, LPCWSTR name, int stream, const CMediaType& type,
                       LONG bufferSize, bool intraOnly);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int position, CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;

    // IMediaSeeking: the filter's.
    STDMETHODIMP GetCapabilities(DWORD* pCapabilities) override;
    STDMETHODIMP CheckCapabilities(DWORD* pCapabilities) override;
    STDMETHODIMP IsFormatSupported(const GUID* pFormat) override;
    STDMETHODIMP QueryPreferredFormat(GUID* pFormat) override;
    STDMETHODIMP GetTimeFormat(GUID* pFormat) override;
    STDMETHODIMP IsUsingTimeFormat(const GUID* pFormat) override;
    STDMETHODIMP SetTimeFormat(const GUID* pFormat) override;
    STDMETHODIMP GetDuration(LONGLONG* pDuration) override;
    STDMETHODIMP GetStopPosition(LONGLONG* pStop) override;
    STDMETHODIMP GetCurrentPosition(LONGLONG* pCurrent) override;
    STDMETHODIMP ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                   const GUID* pSourceFormat) override;
    STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) override;
    STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
    STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
    STDMETHODIMP SetRate(double dRate) override;
    STDMETHODIMP GetRate(double* pdRate) override;
    STDMETHODIMP GetPreroll(LONGLONG* pllPreroll) override;

    int Stream() const { return m_stream; }
    LONG BufferSize() const { return m_bufferSize; }
    bool IntraOnly() const { return m_intraOnly; }
    const CMediaType& StreamType() const { return m_type; }
    CDeliveryQueue& Queue() { return m_queue; }

    // Delivers one packet (audio that does not fit a buffer goes in
    // pieces); false when downstream takes no more.
    bool DeliverPacket(const AVPacket* packet, REFERENCE_TIME start, REFERENCE_TIME stop, bool preroll,
                       bool discontinuity);

private:
    CAviSplitter* m_splitter;
    int m_stream;
    CMediaType m_type;
    LONG m_bufferSize;
    bool m_intraOnly;
    CDeliveryQueue m_queue;
};

class CAviSplitter final : public CBaseFilter {
public:
    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
    ~CAviSplitter() override;

    // The input, then the live output pins.
    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;

    // The input pin's connection: reads the file's headers and makes the
    // output pins; VFW_E_INVALID_FILE_FORMAT for what libavformat cannot
    // read as AVI, VFW_E_UNSUPPORTED_STREAM when no stream can be carried.
    HRESULT Open(IAsyncReader* reader);
    void Close();

    // The seeking all output pins answer (in the time format in use).
    HRESULT GetCapabilities(DWORD* caps);
    HRESULT IsFormatSupported(const GUID* format);
    HRESULT GetTimeFormat(GUID* format);
    HRESULT SetTimeFormat(const GUID* format);
    HRESULT GetDuration(LONGLONG* duration);
    HRESULT GetStopPosition(LONGLONG* stop);
    HRESULT GetCurrentPosition(LONGLONG* current);
    HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source, const GUID* sourceFormat);
    HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags);

private:
    CAviSplitter();

    // Opens (or opens again, at the file's start) the demultiplexer on m_io.
    bool OpenFormat();
    // Between the file's bytes and libavformat.
    static int ReadPacket(void* opaque, uint8_t* buffer, int size);
    static int64_t Seek(void* opaque, int64_t offset, int whence);

    // How long the file plays; reads it through when it has no index.
    REFERENCE_TIME MediaDuration();
    // Media time <-> the format in use (frames of the video stream).
    bool ToMediaTime(const GUID& format, LONGLONG value, REFERENCE_TIME* out) const;
    bool FromMediaTime(const GUID& format, REFERENCE_TIME value, LONGLONG* out) const;

    // Starts the reading thread and the pins' delivery threads.
    void StartWorker();
    // Ends the threads; with `flush`, what downstream holds is flushed first
    // so that a blocked delivery returns.
    void StopWorker(bool flush);
    void Worker();

    CCritSec m_lock;        // state, connections and seeks
    std::unique_ptr<CSplitterInputPin> m_input;
    std::vector<std::unique_ptr<CSplitterOutputPin>> m_outputs;  // live; changed only while stopped
    std::vector<std::unique_ptr<CSplitterOutputPin>> m_retired;  // kept until the filter goes

    // The file, from Open to Close; the worker reads it alone while it runs.
    IAsyncReader* m_reader = nullptr;  // referenced
    LONGLONG m_ioPosition = 0;
    AVFormatContext* m_format = nullptr;
    AVIOContext* m_io = nullptr;
    REFERENCE_TIME m_duration = 0;
    REFERENCE_TIME m_frameDuration = 0;  // of the video stream, 0 without one

    // Guarded by m_lock; the worker reads them once as it starts, but for
    // the stop, which it reads as it goes.
    REFERENCE_TIME m_segmentStart = 0;
    std::atomic<REFERENCE_TIME> m_segmentStop{0};
    GUID m_timeFormat = TIME_FORMAT_MEDIA_TIME;

    std::thread m_worker;
    std::atomic<bool> m_stopWorker{false};
};

}  // namespace dshow::playback
