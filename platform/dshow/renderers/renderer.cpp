/*
 * Paces samples from the streaming thread and passes them to the subclass's DoRenderSample. The
 * pin lets its base class vet each call, then forwards it to the renderer. In pause, Receive sets
 * m_cued, which GetState waits for, and blocks on m_changed; while running it waits on the clock,
 * and m_abort cuts either wait short. Render publishes the last sample and the count under m_lock
 * for the IRenderedSamples methods. Where both locks are needed, m_renderLock is taken before
 * m_lock.
 */
#include "renderer.h"

#include <chrono>
#include <cstring>
#include <new>

#include "dshow/refclock.h"

// CRendererInputPin ----------------------------------------------------------

CRendererInputPin::CRendererInputPin(CRendererBase* filter, HRESULT* phr, LPCWSTR name)
    : CBaseInputPin("CRendererInputPin", filter, &filter->m_filterLock, phr, name), m_renderer(filter)
{
}

HRESULT CRendererInputPin::CheckMediaType(const CMediaType* pmt) { return m_renderer->CheckMediaType(pmt); }

HRESULT CRendererInputPin::SetMediaType(const CMediaType* pmt)
{
    HRESULT hr = CBaseInputPin::SetMediaType(pmt);
    if (FAILED(hr)) return hr;
    return m_renderer->SetMediaType(pmt);
}

STDMETHODIMP CRendererInputPin::Receive(IMediaSample* pSample)
{
    HRESULT hr = CBaseInputPin::Receive(pSample);
    // The test is against S_OK rather than FAILED because S_FALSE, a success code, also means the
    // sample must not be rendered.
    if (hr != S_OK) return hr;
    return m_renderer->Receive(pSample);
}

STDMETHODIMP CRendererInputPin::EndOfStream()
{
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    return m_renderer->EndOfStream();
}

STDMETHODIMP CRendererInputPin::BeginFlush()
{
    // The base goes first so that the pin counts as flushing by the time the renderer wakes a held
    // Receive, which then returns S_FALSE.
    HRESULT hr = CBaseInputPin::BeginFlush();
    m_renderer->BeginFlush();
    return hr;
}

STDMETHODIMP CRendererInputPin::EndFlush()
{
    // The reverse order of BeginFlush: the cue and abort events are reset while the pin still
    // refuses samples, so a new sample cannot meet the old abort or have its own cue wiped.
    m_renderer->EndFlush();
    return CBaseInputPin::EndFlush();
}

// CRendererBase --------------------------------------------------------------

CRendererBase::CRendererBase(const char* name, REFCLSID clsid, LPCWSTR pinName, bool dropLate)
    : CSinkFilter(name, clsid), m_dropLate(dropLate)
{
    HRESULT hr = S_OK;
    m_pin = new (std::nothrow) CRendererInputPin(this, &hr, pinName);
}

CRendererBase::~CRendererBase() { delete m_pin; }

STDMETHODIMP CRendererBase::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
    if (riid == IID_IRenderedSamples) return GetInterface(static_cast<IRenderedSamples*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* CRendererBase::GetPin(int n) { return n == 0 ? m_pin : nullptr; }

void CRendererBase::OnStopping()
{
    m_eos = false;
    m_cued.Reset();
}

void CRendererBase::OnStarting() { m_cued.Reset(); }

STDMETHODIMP CRendererBase::GetState(DWORD dwMSecs, FILTER_STATE* State)
{
    if (State == nullptr) return E_POINTER;
    *State = m_State;
    // An unconnected pin will never get a sample to cue on, so waiting would only run into the
    // time-out.
    if (m_State != State_Paused || !m_pin->IsConnected()) return S_OK;
    return m_cued.Wait(dwMSecs) ? S_OK : VFW_S_STATE_INTERMEDIATE;
}

HRESULT CRendererBase::SetMediaType(const CMediaType* /*pmt*/) { return S_OK; }

void CRendererBase::KeepSample(IMediaSample* pSample, std::vector<BYTE>& kept)
{
    BYTE* data = nullptr;
    LONG length = pSample->GetActualDataLength();
    if (FAILED(pSample->GetPointer(&data)) || data == nullptr || length <= 0) {
        // Clearing keeps an earlier sample's bytes from being reported as this one's.
        kept.clear();
        return;
    }
    kept.assign(data, data + length);
}

HRESULT CRendererBase::Receive(IMediaSample* pSample)
{
    CAutoLock render(&m_renderLock);
    // Cued in pause: held until the filter runs, stops or flushes.
    bool shown = false;
    if (m_State == State_Paused) {
        // A picture shows its cue at once, and only then; not while a stop
        // or flush is letting samples through on their way out.
        shown = ShowsCue() && !m_pin->IsFlushing() && !m_abort.Check();
        if (shown) Render(pSample);
        // Set only after the cue has been rendered, so once GetState reports the pause complete
        // the picture is already showing.
        m_cued.Set();
        std::unique_lock hold(m_lock);
        // The wait gives up m_lock but keeps m_renderLock, so any other Receive queues behind the
        // held sample. The predicate is checked again on each wake-up.
        m_changed.wait(hold, [this] { return m_State != State_Paused || m_pin->IsFlushing() || m_abort.Check(); });
    }
    if (m_State != State_Running || m_pin->IsFlushing()) return S_FALSE;
    // The cue was already rendered in pause and must not be shown or counted twice. Without
    // ShowsCue the held sample goes on to the clock wait below.
    if (shown) return S_OK;

    REFERENCE_TIME start = 0, stop = 0;
    if (SUCCEEDED(pSample->GetTime(&start, &stop))) {
        // Attach takes over the reference GetClock returns without adding another, and the ComPtr
        // releases it.
        com::ComPtr<IReferenceClock> clock = com::ComPtr<IReferenceClock>::Attach(GetClock());
        if (clock) {
            REFERENCE_TIME now = 0;
            if (m_dropLate && SUCCEEDED(StreamTime(&now)) && now > start + kLateLimit) {
                {
                    std::lock_guard hold(m_lock);
                    ++m_dropped;
                }
                m_changed.notify_all();
                // A dropped sample still returns S_OK, because S_FALSE would tell the upstream
                // filter to stop sending.
                return S_OK;
            }
            if (!dshow::WaitForClockTime(clock.Get(), StartTime(), start, m_abort.Handle())) return S_FALSE;
        }
    }
    // The state is checked again because a pause, stop or flush may have come during the clock
    // wait.
    if (m_State != State_Running || m_pin->IsFlushing()) return S_FALSE;

    Render(pSample);
    return S_OK;
}

void CRendererBase::Render(IMediaSample* pSample)
{
    // Called without m_lock, so slow drawing or playback does not block GetCounts or
    // GetLastSample.
    DoRenderSample(pSample);
    KeepSample(pSample, m_scratch);
    {
        std::lock_guard hold(m_lock);
        // Swapping keeps the time under the lock short and hands the old buffer back as scratch
        // space for the next sample.
        m_last.swap(m_scratch);
        if (!m_haveLast || m_lastType != m_pin->CurrentMediaType()) m_lastType = m_pin->CurrentMediaType();
        m_haveLast = true;
        ++m_rendered;
    }
    m_changed.notify_all();
}

HRESULT CRendererBase::EndOfStream() { return EndOfStreamArrived(); }

void CRendererBase::OnEndOfStream()
{
    m_eos = true;
    // The end is a cue too: a paused renderer with nothing more to come has
    // finished its transition.
    m_cued.Set();
}

void CRendererBase::BeginFlush()
{
    m_abort.Set();
    {
        // Taking m_lock between setting m_abort and notifying closes a gap: a Receive about to
        // wait either sees the abort in its predicate or is already asleep when the notification
        // comes.
        std::lock_guard hold(m_lock);
        m_eosPending = false;
        m_eos = false;
    }
    m_changed.notify_all();
}

void CRendererBase::EndFlush()
{
    // The flushed sample was the cue: a paused renderer waits for the next.
    if (m_State == State_Paused) m_cued.Reset();
    // After a stop the abort stays set, so a Receive still on its way out is not caught in another
    // wait.
    if (m_State != State_Stopped) m_abort.Reset();
}

STDMETHODIMP CRendererBase::GetCounts(LONGLONG* rendered, LONGLONG* dropped)
{
    if (rendered == nullptr || dropped == nullptr) return E_POINTER;
    std::lock_guard hold(m_lock);
    *rendered = m_rendered;
    *dropped = m_dropped;
    return S_OK;
}

STDMETHODIMP CRendererBase::GetLastSample(AM_MEDIA_TYPE* pmt, BYTE* buffer, LONG* pcb)
{
    if (pcb == nullptr) return E_POINTER;
    std::lock_guard hold(m_lock);
    if (!m_haveLast) return VFW_E_NOT_FOUND;
    LONG size = static_cast<LONG>(m_last.size());
    // pcb carries the capacity in and the size out. For a 24-byte sample, a capacity of 10 fails
    // with *pcb = 24, while a null buffer just returns 24 with S_OK.
    if (buffer != nullptr && *pcb < size) {
        *pcb = size;
        return VFW_E_BUFFER_OVERFLOW;
    }
    *pcb = size;
    if (buffer != nullptr && size > 0) std::memcpy(buffer, m_last.data(), m_last.size());
    if (pmt != nullptr) return CopyMediaType(pmt, &m_lastType);
    return S_OK;
}

STDMETHODIMP CRendererBase::WaitForRendered(LONGLONG count, DWORD milliseconds)
{
    std::unique_lock hold(m_lock);
    // The count is a running total that is never reset: after 5 rendered samples, waiting for one
    // more means passing 6.
    auto done = [&] { return m_rendered >= count; };
    // INFINITE needs its own branch, since as a number of milliseconds it would time out after
    // about 49 days.
    if (milliseconds == INFINITE)
        m_changed.wait(hold, done);
    else if (!m_changed.wait_for(hold, std::chrono::milliseconds(milliseconds), done))
        return VFW_E_TIMEOUT;
    return S_OK;
}
