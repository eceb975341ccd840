/*
 * Makes frames on a source's streaming thread and records them in a sink, with tests looking on
 * from their own thread. In the source, FillBuffer makes or dequeues a frame and Deliver counts it
 * once the receiver is done. In the sink, the input pin's Receive passes each accepted sample to
 * Render, which may hold it for the clock and then stores a copy of its properties. In both,
 * m_lock guards the shared counts and queues, and a change is announced through m_changed, on
 * which the waiting methods sleep.
 */
#include "dshow/testing/testfilters.h"

#include <cstring>
#include <new>

#include "dshow/allocator.h"
#include "dshow/refclock.h"

namespace dshow::testing {

DEFINE_GUID(CLSID_TestSource, 0x6A1D2C01, 0x7E3B, 0x4F51, 0x9A, 0x10, 0x5C, 0x3E, 0x11, 0x22, 0x33, 0x01);
DEFINE_GUID(CLSID_TestSink, 0x6A1D2C01, 0x7E3B, 0x4F51, 0x9A, 0x10, 0x5C, 0x3E, 0x11, 0x22, 0x33, 0x02);

// CTestSourceStream --------------------------------------------------------

CTestSourceStream::CTestSourceStream(HRESULT* phr, CTestSource* filter, const TestSourceConfig& config)
    : CLiveSourceStream("CTestSourceStream", phr, filter, u"Output"), m_config(config)
{
}

HRESULT CTestSourceStream::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition == 0) return pMediaType->Set(m_config.mediaType);
    // Position 0 is the main type and position k is extraTypes[k - 1]: with two extra types, 1 and
    // 2 are valid and 3 ends the list.
    if (static_cast<size_t>(iPosition) > m_config.extraTypes.size()) return VFW_S_NO_MORE_ITEMS;
    return pMediaType->Set(m_config.extraTypes[static_cast<size_t>(iPosition) - 1]);
}

HRESULT CTestSourceStream::CheckMediaType(const CMediaType* pMediaType)
{
    if (*pMediaType == m_config.mediaType) return S_OK;
    for (const CMediaType& t : m_config.extraTypes)
        if (*pMediaType == t) return S_OK;
    return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CTestSourceStream::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest)
{
    // Starts from what the receiver asked for and only raises it, so both sides' needs are met.
    ALLOCATOR_PROPERTIES want = *pRequest;
    want.cBuffers = std::max(want.cBuffers, m_config.buffers);
    LONG size = m_config.bufferSize != 0 ? m_config.bufferSize : static_cast<LONG>(m_mt.GetSampleSize());
    want.cbBuffer = std::max(want.cbBuffer, size);
    if (want.cbAlign == 0) want.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = pAlloc->SetProperties(&want, &actual);
    if (FAILED(hr)) return hr;
    // SetProperties may succeed and still grant less than was asked, so the actual values decide.
    return actual.cBuffers < want.cBuffers || actual.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
}

HRESULT CTestSourceStream::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc)
{
    if (!m_config.readOnlyAllocator) return CSourceStream::DecideAllocator(pPin, ppAlloc);
    // Like a source that hands out buffers it keeps reading from.
    if (*ppAlloc != nullptr) (*ppAlloc)->Release();
    *ppAlloc = nullptr;
    ALLOCATOR_PROPERTIES props{};
    // The result is not needed: a pin without requirements, such as a default CTestSinkInputPin,
    // leaves props all zero, and DecideBufferSize fills in the rest.
    pPin->GetAllocatorRequirements(&props);
    HRESULT hr = InitAllocator(ppAlloc);
    if (SUCCEEDED(hr)) hr = DecideBufferSize(*ppAlloc, &props);
    // TRUE tells the receiver that the buffers are read-only; it must not write into them.
    if (SUCCEEDED(hr)) hr = pPin->NotifyAllocator(*ppAlloc, TRUE);
    if (FAILED(hr) && *ppAlloc != nullptr) {
        (*ppAlloc)->Release();
        *ppAlloc = nullptr;
    }
    return hr;
}

void CTestSourceStream::Push(std::vector<BYTE> frame)
{
    {
        std::lock_guard hold(m_lock);
        m_queue.push_back(std::move(frame));
    }
    // Wakes all waiters, because FillBuffer and WaitDelivered sleep on the same condition
    // variable; waking just one might pick the wrong one.
    m_changed.notify_all();
}

LONGLONG CTestSourceStream::Delivered()
{
    std::lock_guard hold(m_lock);
    return m_delivered;
}

bool CTestSourceStream::WaitDelivered(LONGLONG count, std::chrono::milliseconds timeout)
{
    std::unique_lock hold(m_lock);
    // The count runs on over all runs: after a first run of 4 frames, waiting for 2 more means
    // asking for 6.
    return m_changed.wait_for(hold, timeout, [&] { return m_delivered >= count; });
}

HRESULT CTestSourceStream::OnThreadCreate()
{
    // A new run numbers its frames and times from 0 again; m_delivered and frames still queued
    // carry over.
    m_index = 0;
    return S_OK;
}

HRESULT CTestSourceStream::FillBuffer(IMediaSample* pSample)
{
    // S_FALSE ends the stream. With frameCount 4, frames 0 to 3 are made and the fifth call stops
    // here, before the queue wait, so a queued source ends without a further Push.
    if (m_config.frameCount >= 0 && m_index >= m_config.frameCount) return S_FALSE;
    BYTE* data = nullptr;
    pSample->GetPointer(&data);
    LONG size = pSample->GetSize();

    if (m_config.queued) {
        std::unique_lock hold(m_lock);
        // Without m_stopping in the condition, a stop would leave this thread waiting for a Push
        // that may not come.
        m_changed.wait(hold, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty()) return S_FALSE;  // stopping
        std::vector<BYTE> frame = std::move(m_queue.front());
        m_queue.pop_front();
        // A frame longer than the buffer is cut to fit; a shorter one is marked with its own
        // length.
        LONG length = std::min(size, static_cast<LONG>(frame.size()));
        std::memcpy(data, frame.data(), static_cast<size_t>(length));
        pSample->SetActualDataLength(length);
    } else if (m_config.fill) {
        m_config.fill(m_index, data, size);
        pSample->SetActualDataLength(size);
    } else {
        // Frame 3 starts 3, 4, 5 and wraps to 0 at byte 253, so a test can tell the frame number
        // from the first byte (modulo 256).
        for (LONG i = 0; i < size; ++i) data[i] = static_cast<BYTE>((m_index + i) & 0xFF);
        pSample->SetActualDataLength(size);
    }

    // With the default duration, frame 2 runs from 800000 to 1200000.
    REFERENCE_TIME start = m_index * m_config.frameDuration;
    REFERENCE_TIME stop = start + m_config.frameDuration;
    // A live source makes frames only while running, each when the stream
    // time reaches it.
    if (m_config.live && !WaitForStreamTime(start)) return S_FALSE;
    if (m_config.stamp) {
        m_config.stamp(m_index, pSample);
    } else {
        if (m_config.setTimes) pSample->SetTime(&start, &stop);
        if (m_config.setMediaTimes) {
            LONGLONG mediaStart = m_index, mediaStop = m_index + 1;
            pSample->SetMediaTime(&mediaStart, &mediaStop);
        }
    }
    // These two flags are set after the stamp hook and overwrite whatever it set for them.
    pSample->SetSyncPoint(TRUE);
    pSample->SetDiscontinuity(m_index == 0);
    ++m_index;
    return S_OK;
}

HRESULT CTestSourceStream::Deliver(IMediaSample* pSample)
{
    // Counted once the downstream pin's Receive returned: a test that waits
    // for a frame may then rely on what the receiver did with it.
    HRESULT hr = CLiveSourceStream::Deliver(pSample);
    {
        std::lock_guard hold(m_lock);
        // Counts refused deliveries too; hr still goes back unchanged to the streaming loop.
        ++m_delivered;
    }
    m_changed.notify_all();
    return hr;
}

// CTestSource --------------------------------------------------------------

CTestSource::CTestSource(const TestSourceConfig& config)
    : CSource("CTestSource", nullptr, CLSID_TestSource), m_live(config.live)
{
    HRESULT hr = S_OK;
    m_stream = new CTestSourceStream(&hr, this, config);
}

STDMETHODIMP CTestSource::Run(REFERENCE_TIME tStart)
{
    HRESULT hr = CSource::Run(tStart);
    // Comes after the base class has taken tStart, so a stream that wakes up finds the filter
    // already running.
    m_stream->Wake();
    return hr;
}

STDMETHODIMP CTestSource::GetState(DWORD dwMSecs, FILTER_STATE* State)
{
    HRESULT hr = CSource::GetState(dwMSecs, State);
    // A live source has nothing to show before it runs.
    if (SUCCEEDED(hr) && m_live && *State == State_Paused) return VFW_S_CANT_CUE;
    // While paused, VFW_S_CANT_CUE also replaces an intermediate state, since SUCCEEDED lets that
    // through; State is read only on success.
    return hr;
}

com::ComPtr<CTestSource> CTestSource::Create(const TestSourceConfig& config)
{
    return com::ComPtr<CTestSource>(new CTestSource(config));
}

// CTestSinkInputPin --------------------------------------------------------

CTestSinkInputPin::CTestSinkInputPin(CTestSink* filter, HRESULT* phr)
    : CBaseInputPin("CTestSinkInputPin", filter, &filter->m_filterLock, phr, u"In"), m_sink(filter)
{
}

HRESULT CTestSinkInputPin::CheckMediaType(const CMediaType* pmt)
{
    // A configured accept replaces the default check altogether.
    if (m_sink->m_config.accept) return m_sink->m_config.accept(*pmt);
    return *pmt->Type() == MEDIATYPE_Video || *pmt->Type() == MEDIATYPE_Audio ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CTestSinkInputPin::GetMediaType(int position, CMediaType* pMediaType)
{
    if (position < 0) return E_INVALIDARG;
    if (static_cast<size_t>(position) >= m_sink->m_config.offered.size()) return VFW_S_NO_MORE_ITEMS;
    return pMediaType->Set(m_sink->m_config.offered[static_cast<size_t>(position)]);
}

STDMETHODIMP CTestSinkInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps)
{
    const ALLOCATOR_PROPERTIES& r = m_sink->m_config.requirements;
    // pProps stays untouched here, which callers that pass a zeroed structure can rely on.
    if (r.cBuffers == 0 && r.cbBuffer == 0 && r.cbAlign == 0 && r.cbPrefix == 0) return E_NOTIMPL;
    *pProps = r;
    return S_OK;
}

STDMETHODIMP CTestSinkInputPin::Receive(IMediaSample* pSample)
{
    HRESULT hr = CBaseInputPin::Receive(pSample);
    // S_FALSE, as given during a flush, is a success code, yet such a sample must not be recorded;
    // hence the test against S_OK.
    if (hr != S_OK) return hr;
    return m_sink->Render(pSample);
}

STDMETHODIMP CTestSinkInputPin::EndOfStream()
{
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    return m_sink->EndOfStreamArrived();
}

STDMETHODIMP CTestSinkInputPin::BeginFlush()
{
    // The flushing flag must be set before the wake-up below: Render's wait checks IsFlushing and
    // would otherwise go back to sleep. m_abort ends a wait for the clock in the same way.
    CBaseInputPin::BeginFlush();
    m_sink->m_abort.Set();
    {
        std::lock_guard hold(m_sink->m_lock);
        ++m_sink->m_flushes;
        // The held sample is given up, so a paused sync sink needs a new one to be cued.
        m_sink->m_haveSample = false;
    }
    m_sink->m_changed.notify_all();
    return S_OK;
}

STDMETHODIMP CTestSinkInputPin::EndFlush()
{
    // Reset before the base class lets samples in again; otherwise the first timed one could find
    // the event still set and be dropped.
    m_sink->m_abort.Reset();
    {
        std::lock_guard hold(m_sink->m_lock);
        m_sink->m_eosPending = false;
    }
    return CBaseInputPin::EndFlush();
}

// CTestSink ----------------------------------------------------------------

CTestSink::CTestSink(const TestSinkConfig& config)
    : CSinkFilter("CTestSink", CLSID_TestSink), m_config(config)
{
    HRESULT hr = S_OK;
    m_pin = new CTestSinkInputPin(this, &hr);
}

// The pin uses the filter's m_filterLock, a base class member, so it is deleted while the base
// still exists.
CTestSink::~CTestSink() { delete m_pin; }

com::ComPtr<CTestSink> CTestSink::Create(const TestSinkConfig& config)
{
    return com::ComPtr<CTestSink>(new CTestSink(config));
}

STDMETHODIMP CTestSink::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

// A later pause must be cued by a new sample.
void CTestSink::OnStopping() { m_haveSample = false; }

STDMETHODIMP CTestSink::GetState(DWORD dwMSecs, FILTER_STATE* State)
{
    if (State == nullptr) return E_POINTER;
    *State = m_State;
    if (!m_config.sync || m_State != State_Paused) return S_OK;
    std::unique_lock hold(m_lock);
    // A time-out of 0 only polls. End-of-stream counts as cued, since a stream without frames
    // would otherwise never complete the pause.
    if (!m_haveSample && m_eos == 0 && dwMSecs != 0) {
        // Waits in real time for the cue: the streaming thread brings it.
        if (dwMSecs == INFINITE)
            m_changed.wait(hold, [this] { return m_haveSample || m_eos != 0 || m_State != State_Paused; });
        else
            m_changed.wait_for(hold, std::chrono::milliseconds(dwMSecs),
                               [this] { return m_haveSample || m_eos != 0 || m_State != State_Paused; });
    }
    return m_haveSample || m_eos != 0 ? S_OK : VFW_S_STATE_INTERMEDIATE;
}

HRESULT CTestSink::Render(IMediaSample* pSample)
{
    ReceivedSample r;
    r.stateAtArrival = m_State;
    r.actualLength = pSample->GetActualDataLength();
    r.bufferSize = pSample->GetSize();
    // The result is kept beside the times, so a test can tell a sample without times from one that
    // starts at 0.
    r.timeResult = pSample->GetTime(&r.start, &r.stop);
    r.mediaTimeResult = pSample->GetMediaTime(&r.mediaStart, &r.mediaStop);
    r.syncPoint = pSample->IsSyncPoint() == S_OK;
    r.discontinuity = pSample->IsDiscontinuity() == S_OK;
    r.preroll = pSample->IsPreroll() == S_OK;
    AM_MEDIA_TYPE* type = nullptr;
    // S_OK means the sample carries a type change; the returned type is a copy that the caller
    // must free.
    if (pSample->GetMediaType(&type) == S_OK && type != nullptr) {
        r.typeChanged = true;
        DeleteMediaType(type);
    }

    if (m_config.sync) {
        // A renderer cues the first sample in pause and holds it until run.
        std::unique_lock hold(m_lock);
        // Set before the wait, because GetState waits for just this: a graph that lets the pause
        // complete before it runs would otherwise never get there.
        m_haveSample = true;
        m_changed.notify_all();
        m_changed.wait(hold, [this] { return m_State != State_Paused || m_pin->IsFlushing(); });
        hold.unlock();
        // A stop or flush drops the sample unrecorded, and S_FALSE tells the source to send no
        // more.
        if (m_State != State_Running || m_pin->IsFlushing()) return S_FALSE;
        // A sample without a start time, or a filter without a clock, is taken at once.
        if (SUCCEEDED(r.timeResult)) {
            com::ComPtr<IReferenceClock> clock = com::ComPtr<IReferenceClock>::Attach(GetClock());
            if (clock && !WaitForClockTime(clock.Get(), StartTime(), r.start, m_abort.Handle())) return S_FALSE;
        }
        StreamTime(&r.streamTimeAtRender);
    }

    if (m_config.keepData) {
        BYTE* data = nullptr;
        // With keepData off, data stays empty but the lengths, times and flags are still recorded.
        if (SUCCEEDED(pSample->GetPointer(&data)) && data != nullptr && r.actualLength > 0)
            r.data.assign(data, data + r.actualLength);
    }
    std::function<void(IMediaSample*)> hook;
    {
        std::lock_guard hold(m_lock);
        // The hook is copied under the lock but called outside it, so it may block or call methods
        // such as Count, which take m_lock themselves.
        hook = m_onReceive;
    }
    if (hook) hook(pSample);
    {
        std::lock_guard hold(m_lock);
        // Recorded only after the hook returns: while a hook holds the first sample, Count still
        // gives 0.
        m_samples.push_back(std::move(r));
        m_haveSample = true;
    }
    m_changed.notify_all();
    return S_OK;
}

void CTestSink::OnEndOfStream() { ++m_eos; }

std::vector<ReceivedSample> CTestSink::Samples()
{
    std::lock_guard hold(m_lock);
    // Returns a copy, so the caller can read it while streaming goes on.
    return m_samples;
}

size_t CTestSink::Count()
{
    std::lock_guard hold(m_lock);
    return m_samples.size();
}

int CTestSink::EndOfStreams()
{
    std::lock_guard hold(m_lock);
    return m_eos;
}

int CTestSink::Flushes()
{
    std::lock_guard hold(m_lock);
    return m_flushes;
}

bool CTestSink::WaitForCount(size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock hold(m_lock);
    // At least count, as more samples may arrive before this thread wakes; it returns at once if
    // they are already there.
    return m_changed.wait_for(hold, timeout, [&] { return m_samples.size() >= count; });
}

bool CTestSink::WaitForEndOfStream(std::chrono::milliseconds timeout)
{
    std::unique_lock hold(m_lock);
    return m_changed.wait_for(hold, timeout, [&] { return m_eos > 0; });
}

void CTestSink::Clear()
{
    // m_haveSample is left alone, so a paused sync sink stays cued.
    std::lock_guard hold(m_lock);
    m_samples.clear();
    m_eos = 0;
    m_flushes = 0;
}

void CTestSink::SetOnReceive(std::function<void(IMediaSample*)> hook)
{
    std::lock_guard hold(m_lock);
    // Applies from the next sample on; one whose hook was already copied in Render still uses the
    // old one.
    m_onReceive = std::move(hook);
}

HRESULT CTestSink::SendQuality(const Quality& q)
{
    Quality copy = q;
    return m_pin->PassNotify(copy);
}

}  // namespace dshow::testing
