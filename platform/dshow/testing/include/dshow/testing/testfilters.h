// Filters for tests of filters and graphs: a push source that makes frames
// on its own streaming thread, and a sink that records what reaches it.
// Both are real filters on the base classes and go into a graph like any
// other; tests hold them as C++ objects to configure and inspect them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "dshow/basefilter.h"
#include "dshow/sinkfilter.h"
#include "dshow/source.h"
#include "dshow/sync.h"

namespace dshow::testing {

struct TestSourceConfig {
    CMediaType mediaType;                      // the type the pin offers first
    std::vector<CMediaType> extraTypes;        // further types it offers and takes
    LONG buffers = 2;
    LONG bufferSize = 0;                       // 0: the type's sample size
    REFERENCE_TIME frameDuration = 400000;     // 25 frames per second
    LONGLONG frameCount = -1;                  // then end-of-stream; -1 endless
    // Deliver a frame only when the stream time reaches its start.
    bool live = false;
    // Take frames only from Push (the thread waits for them).
    bool queued = false;
    // Insist on its own allocator and mark it read-only.
    bool readOnlyAllocator = false;
    bool setTimes = true;
    bool setMediaTimes = true;
    // Sets the times and media times of frame `index` (counted from 0 in
    // each run) in place of the two flags above.
    std::function<void(LONGLONG index, IMediaSample* sample)> stamp;
    // Fills frame `index` (default: byte i = (index + i) & 0xFF). Unused for
    // queued frames.
    std::function<void(LONGLONG index, BYTE* data, LONG size)> fill;
};

class CTestSource;

class CTestSourceStream final : public CLiveSourceStream {
public:
    CTestSourceStream(HRESULT* phr, CTestSource* filter, const TestSourceConfig& config);

    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT CheckMediaType(const CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;
    HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) override;

    void Push(std::vector<BYTE> frame);
    // Frames handed on (the receiver's Receive returned), all runs.
    LONGLONG Delivered();
    // Blocks (real time) until `count` frames were delivered in all.
    bool WaitDelivered(LONGLONG count, std::chrono::milliseconds timeout);

protected:
    HRESULT FillBuffer(IMediaSample* pSample) override;
    HRESULT Deliver(IMediaSample* pSample) override;
    HRESULT OnThreadCreate() override;

private:
    TestSourceConfig m_config;
    std::deque<std::vector<BYTE>> m_queue;  // guarded by m_lock
    LONGLONG m_delivered = 0;                // guarded by m_lock: handed on, all runs
    LONGLONG m_index = 0;                    // streaming thread: frame number of this run
};

class CTestSource final : public CSource {
public:
    // A new source with one reference held by the returned pointer.
    static com::ComPtr<CTestSource> Create(const TestSourceConfig& config);

    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    // VFW_S_CANT_CUE for a paused live source.
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;

    CTestSourceStream* Stream() const { return m_stream; }
    IPin* OutputPin() const { return m_stream; }
    IBaseFilter* Filter() { return this; }

private:
    explicit CTestSource(const TestSourceConfig& config);
    CTestSourceStream* m_stream = nullptr;  // owned through CSource
    bool m_live;
};

struct ReceivedSample {
    std::vector<BYTE> data;
    LONG actualLength = 0;
    LONG bufferSize = 0;
    HRESULT timeResult = S_OK;
    REFERENCE_TIME start = 0, stop = 0;
    HRESULT mediaTimeResult = S_OK;
    LONGLONG mediaStart = 0, mediaStop = 0;
    bool syncPoint = false;
    bool discontinuity = false;
    bool preroll = false;
    bool typeChanged = false;
    FILTER_STATE stateAtArrival = State_Stopped;
    REFERENCE_TIME streamTimeAtRender = 0;  // when it was taken (sync sinks)
};

struct TestSinkConfig {
    // Whether the pin takes a type (default: any video or audio type).
    std::function<HRESULT(const CMediaType&)> accept;
    // Types the pin offers when a connection is negotiated.
    std::vector<CMediaType> offered;
    // Renderer behaviour: hold samples while paused, take each one at its
    // stream time.
    bool sync = false;
    bool keepData = true;
    ALLOCATOR_PROPERTIES requirements{};  // all 0: none
};

class CTestSink;

class CTestSinkInputPin final : public CBaseInputPin {
public:
    CTestSinkInputPin(CTestSink* filter, HRESULT* phr);

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int position, CMediaType* pMediaType) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

private:
    CTestSink* m_sink;
};

class CTestSink final : public CSinkFilter, public IAMFilterMiscFlags {
public:
    static com::ComPtr<CTestSink> Create(const TestSinkConfig& config = {});
    ~CTestSink() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? m_pin : nullptr; }

    // VFW_S_STATE_INTERMEDIATE while a sync sink is paused without a sample.
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;

    IPin* InputPin() const { return m_pin; }
    IBaseFilter* Filter() { return this; }
    CMediaType ConnectedType() const { return m_pin->CurrentMediaType(); }
    IMemAllocator* Allocator() const { return m_pin->PeekAllocator(); }
    bool ReadOnly() const { return m_pin->IsReadOnly(); }

    std::vector<ReceivedSample> Samples();
    size_t Count();
    int EndOfStreams();
    int Flushes();
    // Block (real time) until the condition holds; false on time-out.
    bool WaitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool WaitForEndOfStream(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void Clear();

    // Called on the streaming thread for each sample before it is recorded.
    void SetOnReceive(std::function<void(IMediaSample*)> hook);
    // Sends a quality message upstream, as a late renderer would.
    HRESULT SendQuality(const Quality& q);

private:
    friend class CTestSinkInputPin;
    explicit CTestSink(const TestSinkConfig& config);

    HRESULT Render(IMediaSample* pSample);
    void OnStopping() override;
    void OnEndOfStream() override;

    TestSinkConfig m_config;
    CTestSinkInputPin* m_pin = nullptr;

    std::vector<ReceivedSample> m_samples;       // guarded by m_lock
    int m_eos = 0;                               // guarded by m_lock
    bool m_haveSample = false;                   // guarded by m_lock: cued in pause
    int m_flushes = 0;                           // guarded by m_lock
    std::function<void(IMediaSample*)> m_onReceive;  // guarded by m_lock
};

}  // namespace dshow::testing
