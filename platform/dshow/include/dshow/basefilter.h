// The base classes every filter stands on: CBaseFilter (state, clock, graph
// membership, events), CBasePin (the connection protocol), CBaseInputPin
// (receiving samples) and CBaseOutputPin (allocator decision and delivery).
//
// CBaseFilter
//   Use: the base of every filter. A subclass must give GetPinCount and
//   GetPin; it may override Stop/Pause/Run (call the base) and
//   NonDelegatingQueryInterface (its own interfaces first, then the base).
//   Stop deactivates every connected pin, Pause (from stopped) activates
//   them, Run remembers the start time; streaming threads may read the state
//   at any time. NotifyEvent hands events to the graph.
//
// CBasePin
//   Use: through CBaseInputPin or CBaseOutputPin. A pin has no reference
//   count of its own: it lives as long as its filter and its references are
//   the filter's. A subclass must give CheckMediaType; it may override
//   GetMediaType (the types it offers, by position), SetMediaType,
//   CheckConnect, CompleteConnect, BreakConnect, Active and Inactive.
//   Connecting: the output pin's Connect agrees a type (a complete type given
//   by the caller, else the input's offered types, then its own, each one
//   checked by CheckMediaType on both sides through ReceiveConnection) and
//   then completes the connection (an output pin decides the allocator).
//   Connections change only while the filter is stopped.
//
// CBaseInputPin
//   Use: an input pin that receives samples. A subclass overrides Receive
//   (call the base first: it refuses samples while stopped or flushing and
//   checks a format change carried by the sample), and BeginFlush/EndFlush
//   (call the base).
//
// CBaseOutputPin
//   Use: an output pin that delivers samples. A subclass must give
//   DecideBufferSize (ask its allocator for buffers); it may override
//   DecideAllocator. GetDeliveryBuffer/Deliver and the Deliver* calls pass
//   samples and stream events to the connected input pin.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "com/cunknown.h"
#include "com/live.h"
#include "dshow/interfaces.h"
#include "dshow/sync.h"

class CBasePin;

class CBaseFilter : public CUnknown, public IBaseFilter {
public:
    CBaseFilter(const char* pName, IUnknown* pUnk, CCritSec* pLock, REFCLSID clsid);
    CBaseFilter(const char* pName, IUnknown* pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* phr);
    ~CBaseFilter() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IPersist
    STDMETHODIMP GetClassID(CLSID* pClsID) override;

    // IMediaFilter
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;

    // IBaseFilter
    STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
    // By the pin's name.
    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
    // The filter keeps the graph and its event sink without references (the
    // graph holds the filter).
    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;

    virtual int GetPinCount() = 0;
    // The pin at index n (no reference), null beyond the last.
    virtual CBasePin* GetPin(int n) = 0;

    bool IsActive() const { return m_State != State_Stopped; }
    bool IsStopped() const { return m_State == State_Stopped; }
    FILTER_STATE State() const { return m_State; }
    REFERENCE_TIME StartTime() const { return m_tStart; }

    // The clock (with a reference for the caller), or null.
    IReferenceClock* GetClock();
    // The stream time now: clock time minus the start time; VFW_E_NO_CLOCK.
    HRESULT StreamTime(REFERENCE_TIME* pStreamTime);

    // Hands an event to the graph: S_OK, or E_NOTIMPL outside a graph.
    // EC_COMPLETE carries this filter as its second parameter.
    HRESULT NotifyEvent(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2);

    // Asks the graph to reconnect the pin (with the given type, or any).
    HRESULT ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt);

    IFilterGraph* GetFilterGraph() const { return m_pGraph; }
    CCritSec* pStateLock() const { return m_pLock; }
    const std::u16string& FilterName() const { return m_name; }

    LONG GetPinVersion() const { return m_PinVersion; }
    void IncrementPinVersion() { ++m_PinVersion; }

protected:
    // Set under *m_pLock; read by streaming threads at any time.
    std::atomic<FILTER_STATE> m_State{State_Stopped};
    std::atomic<REFERENCE_TIME> m_tStart{0};
    CCritSec* m_pLock;
    CLSID m_clsid;

    // The clock is set by the graph and read by streaming threads.
    std::mutex m_clockLock;
    IReferenceClock* m_pClock = nullptr;  // referenced, guarded by m_clockLock

    // Set by JoinFilterGraph while stopped.
    IFilterGraph* m_pGraph = nullptr;
    IMediaEventSink* m_pSink = nullptr;
    std::u16string m_name;
    std::atomic<LONG> m_PinVersion{1};

private:
    com::LiveObject m_live{"CBaseFilter"};
};

class CBasePin : public CUnknown, public IPin, public IQualityControl {
public:
    CBasePin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
             PIN_DIRECTION dir);
    ~CBasePin() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    // A pin's references are its filter's.
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

    // IPin
    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin** pPin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) override;
    STDMETHODIMP QueryId(LPWSTR* Id) override;
    // S_OK when CheckMediaType accepts the type, else S_FALSE.
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // IQualityControl: passed to the sink set with SetSink, else E_NOTIMPL.
    STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;
    STDMETHODIMP SetSink(IQualityControl* piqc) override;

    // S_OK: acceptable; anything else refuses the type.
    virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
    // The type at `position` (0 first): S_OK, VFW_S_NO_MORE_ITEMS after the
    // last, E_INVALIDARG below 0. The base offers none.
    virtual HRESULT GetMediaType(int position, CMediaType* pMediaType);
    virtual HRESULT SetMediaType(const CMediaType* pmt);
    virtual HRESULT CheckConnect(IPin* pPin);
    virtual HRESULT CompleteConnect(IPin* pReceivePin);
    virtual HRESULT BreakConnect();
    // Called when the filter leaves or enters the stopped state.
    virtual HRESULT Active();
    virtual HRESULT Inactive();
    virtual HRESULT Run(REFERENCE_TIME tStart);

    bool IsConnected() const { return m_Connected != nullptr; }
    // The connected pin (no reference), or null.
    IPin* GetConnected() const { return m_Connected; }
    bool IsStopped() const { return m_pFilter->IsStopped(); }
    const CMediaType& CurrentMediaType() const { return m_mt; }
    LPCWSTR Name() const { return m_name.c_str(); }
    CBaseFilter* Filter() const { return m_pFilter; }
    PIN_DIRECTION Direction() const { return m_dir; }

    REFERENCE_TIME CurrentStartTime() const { return m_tStart; }
    REFERENCE_TIME CurrentStopTime() const { return m_tStop; }
    double CurrentRate() const { return m_dRate; }

protected:
    // Tries the caller's type, else the types offered by both pins.
    HRESULT AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt);
    HRESULT TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum);
    HRESULT AttemptConnection(IPin* pReceivePin, const CMediaType* pmt);
    HRESULT DisconnectInternal();

    std::u16string m_name;
    CBaseFilter* m_pFilter;
    CCritSec* m_pLock;              // the filter's lock
    PIN_DIRECTION m_dir;
    IPin* m_Connected = nullptr;    // referenced; changes only while stopped
    CMediaType m_mt;                // the connection's type
    std::atomic<bool> m_bRunTimeError{false};
    bool m_bCanReconnectWhenActive = false;
    bool m_bTryMyTypesFirst = false;  // offer this pin's types before the peer's
    IQualityControl* m_pQSink = nullptr;  // not referenced
    REFERENCE_TIME m_tStart = 0;    // the last segment
    REFERENCE_TIME m_tStop = 0;
    double m_dRate = 1.0;

private:
    com::LiveObject m_live{"CBasePin"};
};

class CBaseInputPin : public CBasePin, public IMemInputPin {
public:
    CBaseInputPin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);
    ~CBaseInputPin() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMemInputPin
    // The pin's allocator, made on first use (a CMemAllocator).
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    // The checks every sample passes: VFW_E_WRONG_STATE while stopped,
    // S_FALSE while flushing, VFW_E_RUNTIME_ERROR after a stream error;
    // a format change the pin refuses ends the stream with
    // VFW_E_INVALIDMEDIATYPE.
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) override;
    STDMETHODIMP ReceiveCanBlock() override;

    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    HRESULT BreakConnect() override;
    HRESULT Inactive() override;

    // S_OK when samples may be received now (see Receive).
    HRESULT CheckStreaming();
    bool IsReadOnly() const { return m_bReadOnly; }
    bool IsFlushing() const { return m_bFlushing; }
    // The allocator in use (no reference), or null.
    IMemAllocator* PeekAllocator() const { return m_pAllocator; }
    // Sends a quality message upstream.
    HRESULT PassNotify(Quality& q);

protected:
    IMemAllocator* m_pAllocator = nullptr;  // referenced; changes only while stopped
    bool m_bReadOnly = false;
    std::atomic<bool> m_bFlushing{false};
};

class CBaseOutputPin : public CBasePin {
public:
    CBaseOutputPin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);
    ~CBaseOutputPin() override;

    // Decides the allocator.
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    // The input pin must offer IMemInputPin.
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT BreakConnect() override;
    HRESULT Active() override;    // commits the allocator
    HRESULT Inactive() override;  // decommits it, which unblocks GetDeliveryBuffer

    // Asks the input pin for its allocator and requirements, sizes it with
    // DecideBufferSize and tells the input pin; when the input pin has no
    // allocator or refuses, uses one of its own. An allocator already in
    // *ppAlloc is released first.
    virtual HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc);
    virtual HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* ppropInputRequest) = 0;
    virtual HRESULT InitAllocator(IMemAllocator** ppAlloc);

    // A free buffer of the allocator (blocks while none is free).
    virtual HRESULT GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                      REFERENCE_TIME* pEndTime, DWORD dwFlags);
    // Hands the sample to the connected input pin.
    virtual HRESULT Deliver(IMediaSample* pSample);
    virtual HRESULT DeliverEndOfStream();
    virtual HRESULT DeliverBeginFlush();
    virtual HRESULT DeliverEndFlush();
    virtual HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

    // Stream events come to input pins only.
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    IMemInputPin* ConnectedIMemInputPin() const { return m_pInputPin; }
    IMemAllocator* PeekAllocator() const { return m_pAllocator; }
    // Replaces the allocator (an in-place filter shares its input's).
    void SetAllocator(IMemAllocator* pAllocator);

protected:
    IMemAllocator* m_pAllocator = nullptr;  // referenced; changes only while stopped
    IMemInputPin* m_pInputPin = nullptr;    // referenced
};

namespace dshow {

// Every pin of `filter` (each with a reference), in its order; none for a
// null filter.
std::vector<com::ComPtr<IPin>> AllPins(IBaseFilter* filter);
// The pin of `filter` with this direction and index among the pins of that
// direction (with a reference), or null.
com::ComPtr<IPin> FindPinByDirection(IBaseFilter* filter, PIN_DIRECTION direction, int index = 0);
// The connected pin's filter, or null.
com::ComPtr<IBaseFilter> PeerFilter(IPin* pin);

}  // namespace dshow
