// CSinkFilter: the state changes of a filter where a stream ends, whose
// streaming thread waits (for the clock, for the filter to run) on its way
// through.
//
// Use cases: the system's renderers (CRendererBase) and the tests' sink.
//
// What the base does: Stop ends every wait first (m_abort, then a wake of
// m_changed), so that the sample in hand lets go of the pin before its
// allocator is decommitted; Pause or Run from stopped clears m_abort again.
// End-of-stream (EndOfStreamArrived, from the pin) sends EC_COMPLETE while
// running, or when the filter next runs; a stop forgets it. Every change
// wakes the waits on m_changed.
//
// A subclass must give GetPinCount and GetPin, and may override
//   OnStopping()           forget its stream state (under m_lock, at Stop)
//   OnStarting()           ready itself to stream again (under the filter
//                          lock, leaving Stopped)
//   OnEndOfStream()        note the end of the stream (under m_lock)
//   OnStateChanged(state)  after Stop, Pause and Run
#pragma once

#include <condition_variable>
#include <mutex>

#include "dshow/basefilter.h"
#include "dshow/sync.h"

class CSinkFilter : public CBaseFilter {
public:
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;

protected:
    CSinkFilter(const char* name, REFCLSID clsid);

    virtual void OnStopping() {}
    virtual void OnStarting() {}
    virtual void OnEndOfStream() {}
    virtual void OnStateChanged(FILTER_STATE /*state*/) {}

    // The input's end-of-stream: S_OK.
    HRESULT EndOfStreamArrived();
    // Taking the lock orders a change before any waiter's next look.
    void WakeAll();

    CCritSec m_filterLock;
    CAMEvent m_abort{TRUE, FALSE};  // set while stopping (or flushing): ends clock waits

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_eosPending = false;  // guarded by m_lock: EC_COMPLETE waits for Run
};
