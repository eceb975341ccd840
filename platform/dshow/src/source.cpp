/*
 * Pushes media from a source filter, with one worker thread for each streaming pin. Active starts
 * the thread and sends CMD_INIT, then CMD_PAUSE, which sets it looping: get a buffer, fill it,
 * deliver it. Inactive decommits the allocator, sends CMD_STOP and CMD_EXIT, and joins. Every
 * command taken must get its Reply, since CallWorker blocks until then. The live variant adds
 * waits for the running state and the clock, which a stop has to break first.
 */
#include "dshow/source.h"

#include <algorithm>

#include "dshow/refclock.h"

CSource::CSource(const char* pName, IUnknown* pUnk, REFCLSID clsid, HRESULT* /*phr*/)
    : CBaseFilter(pName, pUnk, &m_cStateLock, clsid)
{
}

CSource::CSource(const char* pName, IUnknown* pUnk, REFCLSID clsid) : CBaseFilter(pName, pUnk, &m_cStateLock, clsid)
{
}

// Pins still listed are deleted here, so they must have been allocated with new.
CSource::~CSource()
{
    // Each pin takes itself off the list as it goes.
    while (!m_paStreams.empty()) delete m_paStreams.back();
}

int CSource::GetPinCount()
{
    CAutoLock lock(&m_cStateLock);
    return static_cast<int>(m_paStreams.size());
}

CBasePin* CSource::GetPin(int n)
{
    CAutoLock lock(&m_cStateLock);
    if (n < 0 || n >= static_cast<int>(m_paStreams.size())) return nullptr;
    return m_paStreams[static_cast<size_t>(n)];
}

HRESULT CSource::AddPin(CSourceStream* pStream)
{
    CAutoLock lock(&m_cStateLock);
    m_paStreams.push_back(pStream);
    IncrementPinVersion();
    return S_OK;
}

HRESULT CSource::RemovePin(CSourceStream* pStream)
{
    CAutoLock lock(&m_cStateLock);
    auto it = std::find(m_paStreams.begin(), m_paStreams.end(), pStream);
    if (it == m_paStreams.end()) return S_FALSE;
    m_paStreams.erase(it);
    // Tells pin enumerators already handed out that their list is out of date.
    IncrementPinVersion();
    return S_OK;
}

CSourceStream::CSourceStream(const char* pObjectName, HRESULT* phr, CSource* pms, LPCWSTR pName)
    : CBaseOutputPin(pObjectName, pms, pms->pStateLock(), phr, pName), m_pFilter(pms)
{
    HRESULT hr = pms->AddPin(this);
    // Written only on failure, so an error already left by the base constructor survives.
    if (FAILED(hr) && phr != nullptr) *phr = hr;
}

CSourceStream::~CSourceStream()
{
    // A source deleted while running has its thread ended here.
    if (ThreadExists()) {
        // The order matters: while pushing, the thread answers CMD_EXIT with E_UNEXPECTED and goes
        // on, so Close would wait forever. CMD_STOP first brings it back to the outer loop of
        // ThreadProc.
        CallWorker(CMD_STOP);
        CallWorker(CMD_EXIT);
        Close();
    }
    m_pFilter->RemovePin(this);
}

HRESULT CSourceStream::Active()
{
    CAutoLock lock(m_pFilter->pStateLock());
    if (m_pFilter->IsActive()) return S_FALSE;  // already running
    if (!IsConnected()) return S_OK;           // nothing to push to
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr)) return hr;
    if (!Create()) return E_FAIL;
    // The reply carries the result of OnThreadCreate. On failure the thread is already leaving
    // ThreadProc, so it needs no CMD_EXIT, only the join in Close.
    hr = static_cast<HRESULT>(CallWorker(CMD_INIT));
    if (FAILED(hr)) {
        Close();
        return hr;
    }
    // Pushing begins in the paused state. The worker replies before it enters its loop, so this
    // does not wait for a first sample.
    return static_cast<HRESULT>(CallWorker(CMD_PAUSE));
}

HRESULT CSourceStream::Inactive()
{
    CAutoLock lock(m_pFilter->pStateLock());
    if (!IsConnected()) return S_OK;
    // Decommit first: a thread blocked on a buffer returns from GetBuffer.
    HRESULT hr = CBaseOutputPin::Inactive();
    if (FAILED(hr)) return hr;
    if (ThreadExists()) {
        hr = static_cast<HRESULT>(CallWorker(CMD_STOP));
        if (FAILED(hr)) return hr;
        hr = static_cast<HRESULT>(CallWorker(CMD_EXIT));
        if (FAILED(hr)) return hr;
        Close();
    }
    return S_OK;
}

HRESULT CSourceStream::CheckMediaType(const CMediaType* pMediaType)
{
    // No lock: downstream filters ask (QueryAccept) while holding their own.
    CMediaType mine;
    // The pin accepts just the one type it offers, so a failure to produce that type refuses every
    // proposal.
    if (FAILED(GetMediaType(&mine))) return E_FAIL;
    return mine == *pMediaType ? S_OK : E_FAIL;
}

HRESULT CSourceStream::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (iPosition < 0) return E_INVALIDARG;
    // Position 0 is the only one. VFW_S_NO_MORE_ITEMS is a success code, so FAILED does not catch
    // it.
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    return GetMediaType(pMediaType);
}

// A derived class with a single type overrides this one; CheckMediaType and position 0 both rely
// on it.
HRESULT CSourceStream::GetMediaType(CMediaType* /*pMediaType*/) { return E_UNEXPECTED; }

STDMETHODIMP CSourceStream::QueryId(LPWSTR* Id) { return CBaseOutputPin::QueryId(Id); }

DWORD CSourceStream::ThreadProc()
{
    DWORD command;
    do {
        command = GetRequest();
        if (command != CMD_INIT) Reply(static_cast<DWORD>(E_UNEXPECTED));
    } while (command != CMD_INIT);

    HRESULT hr = OnThreadCreate();
    if (FAILED(hr)) {
        // Runs after a failed OnThreadCreate too, so it must cope with a half-finished setup.
        OnThreadDestroy();
        Reply(static_cast<DWORD>(hr));
        return 1;
    }
    Reply(S_OK);

    do {
        command = GetRequest();
        switch (command) {
        case CMD_EXIT:
            Reply(S_OK);
            break;
        case CMD_RUN:
        case CMD_PAUSE:
            // Replying after the loop would hold the caller, and the state lock it has, for as
            // long as the stream plays.
            Reply(S_OK);
            DoBufferProcessingLoop();
            break;
        case CMD_STOP:
            Reply(S_OK);
            break;
        default:
            Reply(static_cast<DWORD>(E_NOTIMPL));
            break;
        }
    } while (command != CMD_EXIT);

    OnThreadDestroy();
    return 0;
}

// Pushes samples until a stop (S_FALSE), the end of the stream or a refusal downstream (S_OK), or
// an error from FillBuffer. In each case the thread returns to ThreadProc and still answers
// commands there.
HRESULT CSourceStream::DoBufferProcessingLoop()
{
    OnThreadStartPlay();
    // Answers a command that came while pushing; true when it ends the loop.
    auto handle = [this](DWORD command) {
        if (command == CMD_RUN || command == CMD_PAUSE) {
            Reply(S_OK);
            return false;
        }
        if (command == CMD_STOP) {
            Reply(S_OK);
            return true;
        }
        Reply(static_cast<DWORD>(E_UNEXPECTED));
        return false;
    };
    for (;;) {
        DWORD command;
        if (CheckRequest(&command)) {
            if (handle(command)) return S_FALSE;
            continue;
        }
        IMediaSample* sample = nullptr;
        HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
        // GetRequest blocks, so a failing allocator does not make the thread spin; CMD_RUN or
        // CMD_PAUSE makes it try for a buffer again.
        if (FAILED(hr)) {
            // Decommitted: a stop is on its way.
            if (handle(GetRequest())) return S_FALSE;
            continue;
        }
        // S_OK means a filled sample and S_FALSE the end of the stream; any other result, even a
        // success code, aborts.
        hr = FillBuffer(sample);
        if (hr == S_OK) {
            hr = Deliver(sample);
            sample->Release();
            // Downstream refused: push nothing more until told to.
            if (hr != S_OK) return S_OK;
        } else if (hr == S_FALSE) {
            sample->Release();
            DeliverEndOfStream();
            return S_OK;
        } else {
            sample->Release();
            DeliverEndOfStream();
            m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
            return hr;
        }
    }
}

// CLiveSourceStream ----------------------------------------------------------

HRESULT CLiveSourceStream::Inactive()
{
    {
        // Both waits of WaitForStreamTime must be broken before the base call: a worker still held
        // in one could not answer CMD_STOP. The flag ends the wait for running, m_cancel the wait
        // on the clock.
        std::lock_guard hold(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_cancel.Set();
    HRESULT hr = CSourceStream::Inactive();
    // Left set, it would cancel each clock wait of the next run.
    m_cancel.Reset();
    std::lock_guard hold(m_lock);
    m_stopping = false;
    return hr;
}

// To be called after a change of state: the state is not guarded by m_lock, and a waiter tests it
// again only when notified.
void CLiveSourceStream::Wake()
{
    { std::lock_guard hold(m_lock); }
    m_changed.notify_all();
}

bool CLiveSourceStream::WaitForStreamTime(REFERENCE_TIME when)
{
    for (;;) {
        {
            std::unique_lock hold(m_lock);
            m_changed.wait(hold, [this] { return m_stopping || m_pFilter->State() == State_Running; });
            if (m_stopping) return false;
        }
        com::ComPtr<IReferenceClock> clock = com::ComPtr<IReferenceClock>::Attach(m_pFilter->GetClock());
        if (!clock) return true;  // no clock: as fast as it is taken
        // With a start time of 1000 and `when` 40, the wait ends at 1040 on the clock. False
        // covers a cancel and a refused advise alike.
        if (!dshow::WaitForClockTime(clock.Get(), m_pFilter->StartTime(), when, m_cancel.Handle())) return false;
        // A pause meanwhile moves the start time: wait for the run again.
        if (m_pFilter->State() == State_Running) return true;
    }
}
