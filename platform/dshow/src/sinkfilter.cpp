/*
 * Gives filters at the end of a stream their state changes and their reporting of completion.
 * m_filterLock covers the move out of the stopped state, while m_lock guards m_eosPending and is
 * held around OnStopping and OnEndOfStream. Stop sets m_abort, and the next start clears it.
 */
#include "dshow/sinkfilter.h"

#include "dshow/errors.h"

CSinkFilter::CSinkFilter(const char* name, REFCLSID clsid) : CBaseFilter(name, nullptr, &m_filterLock, clsid) {}

// Passing through the lock makes sure that a waiter which has just tested its condition is asleep
// before the notify, and so is not missed.
void CSinkFilter::WakeAll()
{
    { std::lock_guard hold(m_lock); }
    m_changed.notify_all();
}

STDMETHODIMP CSinkFilter::Stop()
{
    // Every wait ends first, so the sample in hand lets go of the pin
    // before its allocator is decommitted.
    m_abort.Set();
    WakeAll();
    HRESULT hr = CBaseFilter::Stop();
    {
        std::lock_guard hold(m_lock);
        m_eosPending = false;
        OnStopping();
    }
    m_changed.notify_all();
    OnStateChanged(State_Stopped);
    return hr;
}

STDMETHODIMP CSinkFilter::Pause()
{
    HRESULT hr;
    {
        CAutoLock lock(&m_filterLock);
        // Pausing from running is no new start, so the hook is skipped.
        if (m_State == State_Stopped) {
            m_abort.Reset();
            OnStarting();
        }
        hr = CBaseFilter::Pause();
    }
    WakeAll();
    OnStateChanged(State_Paused);
    return hr;
}

STDMETHODIMP CSinkFilter::Run(REFERENCE_TIME tStart)
{
    HRESULT hr;
    {
        CAutoLock lock(&m_filterLock);
        if (m_State == State_Stopped) {
            m_abort.Reset();
            OnStarting();
        }
        hr = CBaseFilter::Run(tStart);
    }
    bool complete = false;
    {
        std::lock_guard hold(m_lock);
        // An end of stream that arrived before running was held back; it is taken once here and
        // reported outside m_lock.
        complete = m_eosPending;
        m_eosPending = false;
    }
    if (complete) NotifyEvent(EC_COMPLETE, S_OK, 0);
    WakeAll();
    OnStateChanged(State_Running);
    return hr;
}

HRESULT CSinkFilter::EndOfStreamArrived()
{
    bool running = m_State == State_Running;
    {
        std::lock_guard hold(m_lock);
        OnEndOfStream();
        if (!running) m_eosPending = true;
    }
    m_changed.notify_all();
    // A filter where the stream ends reports completion only while running.
    if (running) NotifyEvent(EC_COMPLETE, S_OK, 0);
    return S_OK;
}
