// Push sources: CSource, a filter of output pins only, and CSourceStream, an
// output pin with a streaming thread of its own that fills buffers and
// pushes them downstream.
//
// Use cases: the simulated capture devices, test sources, anything that
// makes data rather than receiving it.
//
// CSourceStream: a subclass must give
//   FillBuffer(sample)            fill one buffer; S_OK delivers it, S_FALSE
//                                 ends the stream (end-of-stream goes down),
//                                 a failure ends it with EC_ERRORABORT
//   DecideBufferSize(alloc, props) ask for its buffers
//   GetMediaType(position, type) and CheckMediaType, or GetMediaType(type)
//                                 for a pin with one type
// and may override OnThreadCreate/OnThreadDestroy (the thread's start and
// end) and OnThreadStartPlay (before the first buffer of a run).
// The thread starts when the filter leaves the stopped state and pushes from
// then on, in pause too (a renderer holds the first sample until it runs).
// Stop decommits the allocator first, so a thread blocked on a buffer or in
// a delivery returns, then ends the thread. Each pin is its own thread.
//
// CLiveSourceStream: a CSourceStream whose frames are due at stream times,
// as a camera's are. FillBuffer waits with WaitForStreamTime; the filter
// calls Wake when its state changes; Inactive ends every wait first.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "dshow/basefilter.h"
#include "dshow/sync.h"

class CSourceStream;

class CSource : public CBaseFilter {
public:
    CSource(const char* pName, IUnknown* pUnk, REFCLSID clsid, HRESULT* phr);
    CSource(const char* pName, IUnknown* pUnk, REFCLSID clsid);
    ~CSource() override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

    // Pins add themselves when they are made; the filter deletes them.
    HRESULT AddPin(CSourceStream* pStream);
    HRESULT RemovePin(CSourceStream* pStream);

    CCritSec* pStateLock() { return &m_cStateLock; }

protected:
    CCritSec m_cStateLock;
    std::vector<CSourceStream*> m_paStreams;  // guarded by m_cStateLock
};

class CSourceStream : public CAMThread, public CBaseOutputPin {
public:
    CSourceStream(const char* pObjectName, HRESULT* phr, CSource* pms, LPCWSTR pName);
    ~CSourceStream() override;

    // Commits the allocator and starts the thread.
    HRESULT Active() override;
    // Decommits the allocator and ends the thread.
    HRESULT Inactive() override;

    HRESULT CheckMediaType(const CMediaType* pMediaType) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    // For a pin with exactly one type.
    virtual HRESULT GetMediaType(CMediaType* pMediaType);

    STDMETHODIMP QueryId(LPWSTR* Id) override;

protected:
    virtual HRESULT FillBuffer(IMediaSample* pSample) = 0;
    virtual HRESULT OnThreadCreate() { return S_OK; }
    virtual HRESULT OnThreadDestroy() { return S_OK; }
    virtual HRESULT OnThreadStartPlay() { return S_OK; }
    // Gets, fills and delivers buffers until a command arrives or the
    // stream ends.
    virtual HRESULT DoBufferProcessingLoop();

    enum Command : DWORD { CMD_INIT, CMD_PAUSE, CMD_RUN, CMD_STOP, CMD_EXIT };

    DWORD ThreadProc() override;

    CSource* m_pFilter;
};

class CLiveSourceStream : public CSourceStream {
public:
    using CSourceStream::CSourceStream;

    // Ends the waits of the streaming thread before it is stopped.
    HRESULT Inactive() override;
    // The filter's state changed: a waiting stream looks again.
    void Wake();

protected:
    // Waits while the graph is paused and until the stream time reaches
    // `when` (at once without a clock); false when the pin stops meanwhile.
    bool WaitForStreamTime(REFERENCE_TIME when);

    CAMEvent m_cancel{TRUE, FALSE};  // set while the pin is stopping: ends clock waits
    std::mutex m_lock;
    std::condition_variable_any m_changed;
    bool m_stopping = false;  // guarded by m_lock
};
