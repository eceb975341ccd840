/*
 * Gives filters and pins their common COM, state and connection behaviour, which derived classes
 * refine through virtual methods. A connection starts in Connect on one pin, which tries media
 * types until AttemptConnection gets both ends to agree; on an output pin CompleteConnect then
 * settles the allocator both ends share. Stop, Pause and Run move the filter's state and call its
 * connected pins, where output pins commit or decommit that allocator. Samples flow from Deliver
 * on an output pin to Receive on its peer. State and connections change under m_pLock, the clock
 * under a lock of its own.
 */
#include "dshow/basefilter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "com/objbase.h"
#include "dshow/allocator.h"
#include "enums.h"
#include "handout.h"

namespace {

// Cuts a name that is too long and always ends it with a zero: with a capacity of 128, a name of
// 200 characters keeps its first 127. The capacity must be at least 1, or capacity - 1 wraps
// around.
void CopyName(const std::u16string& name, WCHAR* out, size_t capacity)
{
    size_t n = std::min(name.size(), capacity - 1);
    std::copy_n(name.data(), n, out);
    out[n] = 0;
}

// A failure that says only "no" becomes the connection's own refusal.
HRESULT AsRefusal(HRESULT hr)
{
    // S_FALSE counts as success for SUCCEEDED, yet from CheckMediaType it is a refusal, so it has
    // to be turned into a failure here. A telling code such as E_OUTOFMEMORY passes unchanged.
    return (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
}

}  // namespace

// CBaseFilter --------------------------------------------------------------

CBaseFilter::CBaseFilter(const char* pName, IUnknown* pUnk, CCritSec* pLock, REFCLSID clsid)
    : CUnknown(pName, pUnk), m_pLock(pLock), m_clsid(clsid)
{
}

CBaseFilter::CBaseFilter(const char* pName, IUnknown* pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* /*phr*/)
    : CBaseFilter(pName, pUnk, pLock, clsid)
{
}

CBaseFilter::~CBaseFilter()
{
    std::lock_guard hold(m_clockLock);
    if (m_pClock != nullptr) m_pClock->Release();
    m_pClock = nullptr;
}

STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IBaseFilter) return GetInterface(static_cast<IBaseFilter*>(this), ppv);
    if (riid == IID_IMediaFilter) return GetInterface(static_cast<IMediaFilter*>(this), ppv);
    if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID* pClsID)
{
    if (pClsID == nullptr) return E_POINTER;
    *pClsID = m_clsid;
    return S_OK;
}

// Every connected pin is told to stop even when one of them fails; the first failure is returned,
// but the filter is stopped all the same. Pins without a connection are skipped, since they have
// no allocator and Inactive would report VFW_E_NO_ALLOCATOR.
STDMETHODIMP CBaseFilter::Stop()
{
    CAutoLock lock(m_pLock);
    HRESULT result = S_OK;
    if (m_State != State_Stopped) {
        for (int i = 0, n = GetPinCount(); i < n; ++i) {
            CBasePin* pin = GetPin(i);
            if (pin == nullptr || !pin->IsConnected()) continue;
            HRESULT hr = pin->Inactive();
            if (FAILED(hr) && SUCCEEDED(result)) result = hr;
        }
    }
    // Set after the pins, so their Inactive still sees the state the filter is leaving.
    m_State = State_Stopped;
    return result;
}

// Pins are activated only on the way up from stopped. Coming from running, they are active already
// and only the state changes.
STDMETHODIMP CBaseFilter::Pause()
{
    CAutoLock lock(m_pLock);
    if (m_State == State_Stopped) {
        for (int i = 0, n = GetPinCount(); i < n; ++i) {
            CBasePin* pin = GetPin(i);
            if (pin == nullptr || !pin->IsConnected()) continue;
            HRESULT hr = pin->Active();
            if (FAILED(hr)) return hr;
        }
    }
    m_State = State_Paused;
    return S_OK;
}

STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME tStart)
{
    CAutoLock lock(m_pLock);
    m_tStart = tStart;
    if (m_State == State_Stopped) {
        // A stopped filter passes through the paused state first, so that its pins are active
        // before they run. Pause takes m_pLock again on the same thread, which the lock has to
        // allow.
        HRESULT hr = Pause();
        if (FAILED(hr)) return hr;
    }
    if (m_State != State_Running) {
        for (int i = 0, n = GetPinCount(); i < n; ++i) {
            CBasePin* pin = GetPin(i);
            if (pin == nullptr || !pin->IsConnected()) continue;
            HRESULT hr = pin->Run(tStart);
            if (FAILED(hr)) return hr;
        }
    }
    m_State = State_Running;
    return S_OK;
}

STDMETHODIMP CBaseFilter::GetState(DWORD /*dwMSecs*/, FILTER_STATE* State)
{
    if (State == nullptr) return E_POINTER;
    *State = m_State;
    return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock* pClock)
{
    std::lock_guard hold(m_clockLock);
    // The new clock gets its reference before the old one loses its own; otherwise setting the
    // same clock again could destroy it in between.
    if (pClock != nullptr) pClock->AddRef();
    if (m_pClock != nullptr) m_pClock->Release();
    m_pClock = pClock;
    return S_OK;
}

// Having no clock is not an error here: the caller gets S_OK and a null pointer.
STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock** pClock)
{
    if (pClock == nullptr) return E_POINTER;
    *pClock = GetClock();
    return S_OK;
}

// The caller owns the reference returned and must release it. It is taken under the lock, so
// SetSyncSource on another thread cannot release the clock first.
IReferenceClock* CBaseFilter::GetClock()
{
    std::lock_guard hold(m_clockLock);
    if (m_pClock != nullptr) m_pClock->AddRef();
    return m_pClock;
}

HRESULT CBaseFilter::StreamTime(REFERENCE_TIME* pStreamTime)
{
    if (pStreamTime == nullptr) return E_POINTER;
    IReferenceClock* clock = GetClock();
    if (clock == nullptr) return VFW_E_NO_CLOCK;
    REFERENCE_TIME now = 0;
    HRESULT hr = clock->GetTime(&now);
    clock->Release();
    if (FAILED(hr)) return hr;
    *pStreamTime = now - m_tStart;
    return S_OK;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins** ppEnum)
{
    return dshow::detail::CEnumPins::HandOutNew(this, 0, ppEnum);
}

// Pins are found by the same name that CBasePin::QueryId hands out, so an id saved from there
// leads back to its pin. With equal names the first pin wins.
STDMETHODIMP CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin)
{
    if (ppPin == nullptr || Id == nullptr) return E_POINTER;
    *ppPin = nullptr;
    CAutoLock lock(m_pLock);
    std::u16string_view wanted(Id);
    for (int i = 0, n = GetPinCount(); i < n; ++i) {
        CBasePin* pin = GetPin(i);
        if (pin != nullptr && wanted == pin->Name()) {
            *ppPin = pin;
            pin->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo)
{
    if (pInfo == nullptr) return E_POINTER;
    CopyName(m_name, pInfo->achName, MAX_FILTER_NAME);
    pInfo->pGraph = m_pGraph;
    // The caller receives a reference to the graph and has to release it.
    if (m_pGraph != nullptr) m_pGraph->AddRef();
    return S_OK;
}

// A null graph means the filter leaves its graph. Since neither m_pGraph nor m_pSink holds a
// reference, the graph must make that call before it goes away.
STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName)
{
    CAutoLock lock(m_pLock);
    m_pGraph = pGraph;
    m_pSink = nullptr;
    if (pGraph != nullptr) {
        // Kept without a reference: the graph holds this filter.
        IMediaEventSink* sink = nullptr;
        if (SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&sink)))) {
            m_pSink = sink;
            sink->Release();
        }
    }
    m_name = pName != nullptr ? std::u16string(pName) : std::u16string();
    return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR* pVendorInfo)
{
    if (pVendorInfo != nullptr) *pVendorInfo = nullptr;
    return E_NOTIMPL;
}

HRESULT CBaseFilter::NotifyEvent(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2)
{
    IMediaEventSink* sink = m_pSink;
    if (sink == nullptr) return E_NOTIMPL;
    // The second parameter of EC_COMPLETE is replaced by this filter, whatever the caller passed,
    // so that the graph can tell which filter has finished.
    if (EventCode == EC_COMPLETE) EventParam2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
    return sink->Notify(EventCode, EventParam1, EventParam2);
}

// The media type wanted reaches the graph only through IFilterGraph2. A graph without that
// interface reconnects the pin with no type given.
HRESULT CBaseFilter::ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt)
{
    if (m_pGraph == nullptr) return VFW_E_NOT_IN_GRAPH;
    IFilterGraph2* graph2 = nullptr;
    if (SUCCEEDED(m_pGraph->QueryInterface(IID_IFilterGraph2, reinterpret_cast<void**>(&graph2)))) {
        HRESULT hr = graph2->ReconnectEx(pPin, pmt);
        graph2->Release();
        return hr;
    }
    return m_pGraph->Reconnect(pPin);
}

// CBasePin -----------------------------------------------------------------

CBasePin::CBasePin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* /*phr*/, LPCWSTR pName,
                   PIN_DIRECTION dir)
    : CUnknown(pObjectName, nullptr),
      m_name(pName != nullptr ? pName : u""),
      m_pFilter(pFilter),
      m_pLock(pLock),
      m_dir(dir)
{
}

CBasePin::~CBasePin()
{
    if (m_Connected != nullptr) m_Connected->Release();
    m_Connected = nullptr;
}

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IPin) return GetInterface(static_cast<IPin*>(this), ppv);
    if (riid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A pin has no lifetime of its own: references to it count on its filter, so whoever holds a pin
// keeps the whole filter alive. Two connected pins of this class therefore hold each other's
// filters until both ends are disconnected.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingAddRef() { return m_pFilter->AddRef(); }

STDMETHODIMP_(ULONG) CBasePin::NonDelegatingRelease() { return m_pFilter->Release(); }

// The lock is held through the whole negotiation, calls to the other pin included, so the filter's
// state cannot change halfway under the same lock.
STDMETHODIMP CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt)
{
    if (pReceivePin == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_Connected != nullptr) return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
    if (pmt == nullptr) return AgreeMediaType(pReceivePin, nullptr);
    CMediaType wanted(*pmt);
    return AgreeMediaType(pReceivePin, &wanted);
}

// A complete type gets a single attempt. With a partial type or none, the types listed by both
// pins are tried in two rounds, and a partial type serves as a filter on them.
HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt)
{
    if (pmt != nullptr && !pmt->IsPartiallySpecified()) return AttemptConnection(pReceivePin, pmt);

    HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
    for (int round = 0; round < 2; ++round) {
        // With m_bTryMyTypesFirst false, round 0 gives true == false, so the peer's list comes
        // first, and round 1 gives false == false, so this pin's own list follows. With true the
        // order is reversed.
        bool mine = (round == 0) == m_bTryMyTypesFirst;
        IEnumMediaTypes* types = nullptr;
        HRESULT hr = mine ? EnumMediaTypes(&types) : pReceivePin->EnumMediaTypes(&types);
        if (FAILED(hr) || types == nullptr) continue;
        hr = TryMediaTypes(pReceivePin, pmt, types);
        types->Release();
        if (SUCCEEDED(hr)) return S_OK;
        // Keep the reason that says most.
        if (hr != VFW_E_NO_ACCEPTABLE_TYPES && (failure == VFW_E_NO_ACCEPTABLE_TYPES || failure == VFW_E_TYPE_NOT_ACCEPTED))
            failure = hr;
    }
    return failure;
}

HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum)
{
    if (FAILED(pEnum->Reset())) return VFW_E_NO_ACCEPTABLE_TYPES;
    HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
    for (;;) {
        AM_MEDIA_TYPE* offered = nullptr;
        ULONG fetched = 0;
        if (pEnum->Next(1, &offered, &fetched) != S_OK || fetched != 1 || offered == nullptr) break;
        CMediaType type(*offered);
        // The type has been copied, so the enumerator's allocation is freed at once and no path
        // out of the loop has to care for it.
        DeleteMediaType(offered);
        if (pmt != nullptr && !type.MatchesPartial(pmt)) continue;
        HRESULT hr = AttemptConnection(pReceivePin, &type);
        if (SUCCEEDED(hr)) return hr;
        // Only the first refusal is kept. VFW_E_NO_ACCEPTABLE_TYPES remains when no type was tried
        // at all.
        if (failure == VFW_E_NO_ACCEPTABLE_TYPES) failure = hr;
    }
    return failure;
}

// Runs the steps in a fixed order: check the peer, check the type, store both, let the peer
// accept, then complete this side. A failure at any step leaves the pin unconnected with an empty
// type, so the caller can go on with the next one.
HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt)
{
    HRESULT hr = CheckConnect(pReceivePin);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    hr = CheckMediaType(pmt);
    // Only S_OK accepts a type; S_FALSE is a success code that means no.
    if (hr == S_OK) {
        m_Connected = pReceivePin;
        m_Connected->AddRef();
        hr = SetMediaType(pmt);
        if (SUCCEEDED(hr)) {
            hr = pReceivePin->ReceiveConnection(this, pmt);
            if (SUCCEEDED(hr)) {
                // The peer must have accepted before this call, because an output pin now asks it
                // for an allocator.
                hr = CompleteConnect(pReceivePin);
                if (SUCCEEDED(hr)) return hr;
                // The peer believes itself connected by now, so it has to be told that the
                // connection is off.
                pReceivePin->Disconnect();
            }
        }
    } else {
        hr = AsRefusal(hr);
    }
    if (m_Connected != nullptr) {
        m_Connected->Release();
        m_Connected = nullptr;
    }
    m_mt = CMediaType();
    BreakConnect();
    return hr;
}

// The receiving half of AttemptConnection, called by the connecting pin. It takes its own
// reference to that pin and undoes its own side on failure; the connector cleans up its side
// itself.
STDMETHODIMP CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt)
{
    if (pConnector == nullptr || pmt == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_Connected != nullptr) return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;

    HRESULT hr = CheckConnect(pConnector);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    CMediaType type(*pmt);
    hr = CheckMediaType(&type);
    if (hr != S_OK) {
        BreakConnect();
        return AsRefusal(hr);
    }
    m_Connected = pConnector;
    m_Connected->AddRef();
    hr = SetMediaType(&type);
    if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pConnector);
        if (SUCCEEDED(hr)) return S_OK;
    }
    m_Connected->Release();
    m_Connected = nullptr;
    m_mt = CMediaType();
    BreakConnect();
    return hr;
}

STDMETHODIMP CBasePin::Disconnect()
{
    CAutoLock lock(m_pLock);
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    return DisconnectInternal();
}

// Clears this end only; the other pin has to be disconnected by a call of its own. S_FALSE reports
// that there was nothing to undo, and a BreakConnect that fails leaves the connection in place.
HRESULT CBasePin::DisconnectInternal()
{
    if (m_Connected == nullptr) return S_FALSE;
    HRESULT hr = BreakConnect();
    if (FAILED(hr)) return hr;
    m_Connected->Release();
    m_Connected = nullptr;
    m_mt = CMediaType();
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectedTo(IPin** pPin)
{
    if (pPin == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    *pPin = m_Connected;
    if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
    m_Connected->AddRef();
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt)
{
    if (pmt == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_Connected == nullptr) {
        // The caller's structure is initialised on this failure too, so it does not keep whatever
        // stood in it before.
        static_cast<CMediaType*>(pmt)->InitMediaType();
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(pmt, &m_mt);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO* pInfo)
{
    if (pInfo == nullptr) return E_POINTER;
    pInfo->pFilter = m_pFilter;
    // This reference passes to the caller, who must release info.pFilter; PeerFilter below relies
    // on it.
    m_pFilter->AddRef();
    pInfo->dir = m_dir;
    CopyName(m_name, pInfo->achName, MAX_PIN_NAME);
    return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION* pPinDir)
{
    if (pPinDir == nullptr) return E_POINTER;
    *pPinDir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryId(LPWSTR* Id)
{
    if (Id == nullptr) return E_POINTER;
    // One more character for the closing zero: the id "In" takes 3 characters of 2 bytes, 6 bytes
    // in all. The caller frees it with CoTaskMemFree.
    size_t bytes = (m_name.size() + 1) * sizeof(WCHAR);
    *Id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*Id == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*Id, m_name.c_str(), bytes);
    return S_OK;
}

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt)
{
    if (pmt == nullptr) return E_POINTER;
    CMediaType type(*pmt);
    HRESULT hr = CheckMediaType(&type);
    return hr == S_OK ? S_OK : S_FALSE;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum)
{
    return dshow::detail::CEnumMediaTypes::HandOutNew(this, 0, ppEnum);
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin** /*apPin*/, ULONG* /*nPin*/) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::EndOfStream() { return S_OK; }

STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    m_tStart = tStart;
    m_tStop = tStop;
    m_dRate = dRate;
    return S_OK;
}

STDMETHODIMP CBasePin::Notify(IBaseFilter* pSender, Quality q)
{
    if (m_pQSink != nullptr) return m_pQSink->Notify(pSender, q);
    return E_NOTIMPL;
}

// The sink is kept without a reference, so it must outlive its use here or be replaced with null
// first.
STDMETHODIMP CBasePin::SetSink(IQualityControl* piqc)
{
    CAutoLock lock(m_pLock);
    m_pQSink = piqc;
    return S_OK;
}

// By default a pin lists no types of its own, and a connection then depends on those the peer
// offers. The end of the list is a success code, so callers must compare with S_OK.
HRESULT CBasePin::GetMediaType(int position, CMediaType* /*pMediaType*/)
{
    return position < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

HRESULT CBasePin::SetMediaType(const CMediaType* pmt) { return m_mt.Set(*pmt); }

HRESULT CBasePin::CheckConnect(IPin* pPin)
{
    PIN_DIRECTION other;
    HRESULT hr = pPin->QueryDirection(&other);
    if (FAILED(hr)) return hr;
    return other == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

HRESULT CBasePin::CompleteConnect(IPin* /*pReceivePin*/) { return S_OK; }
HRESULT CBasePin::BreakConnect() { return S_OK; }
HRESULT CBasePin::Active() { return S_OK; }
HRESULT CBasePin::Inactive() { return S_OK; }
HRESULT CBasePin::Run(REFERENCE_TIME /*tStart*/) { return S_OK; }

// CBaseInputPin ------------------------------------------------------------

CBaseInputPin::CBaseInputPin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                             LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_INPUT)
{
}

CBaseInputPin::~CBaseInputPin()
{
    if (m_pAllocator != nullptr) m_pAllocator->Release();
    m_pAllocator = nullptr;
}

STDMETHODIMP CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin*>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

// The allocator is made on first request and kept, so later callers get the same one. The pin
// holds one reference and the caller gets another.
STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator** ppAllocator)
{
    if (ppAllocator == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_pAllocator == nullptr) {
        HRESULT hr = CreateMemoryAllocator(&m_pAllocator);
        if (FAILED(hr)) {
            *ppAllocator = nullptr;
            return hr;
        }
    }
    *ppAllocator = m_pAllocator;
    m_pAllocator->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly)
{
    if (pAllocator == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    // The allocator passed in is often the very one GetAllocator handed out. Adding the new
    // reference first keeps it alive when the old one is released.
    pAllocator->AddRef();
    if (m_pAllocator != nullptr) m_pAllocator->Release();
    m_pAllocator = pAllocator;
    m_bReadOnly = bReadOnly != FALSE;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* /*pProps*/) { return E_NOTIMPL; }

// Only decides whether the sample may be processed; a derived pin does the work when this returns
// S_OK. A new type attached to the sample is checked but not stored in m_mt.
STDMETHODIMP CBaseInputPin::Receive(IMediaSample* pSample)
{
    if (pSample == nullptr) return E_POINTER;
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    AM_MEDIA_TYPE* changed = nullptr;
    if (pSample->GetMediaType(&changed) == S_OK && changed != nullptr) {
        CMediaType type(*changed);
        DeleteMediaType(changed);
        if (CheckMediaType(&type) != S_OK) {
            // Set before the stream is ended, so that later samples fail with VFW_E_RUNTIME_ERROR
            // until EndFlush or Inactive clears it.
            m_bRunTimeError = true;
            EndOfStream();
            m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
            return VFW_E_INVALIDMEDIATYPE;
        }
    }
    return S_OK;
}

STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed)
{
    if (pSamples == nullptr || nSamplesProcessed == nullptr) return E_POINTER;
    *nSamplesProcessed = 0;
    HRESULT hr = S_OK;
    while (nSamples-- > 0) {
        // The count of samples done is also the index of the next one. If the second of three is
        // refused, the count stays at 1 and the caller gets that refusal.
        hr = Receive(pSamples[*nSamplesProcessed]);
        if (hr != S_OK) break;
        ++*nSamplesProcessed;
    }
    return hr;
}

STDMETHODIMP CBaseInputPin::ReceiveCanBlock() { return S_OK; }

STDMETHODIMP CBaseInputPin::BeginFlush()
{
    CAutoLock lock(m_pLock);
    m_bFlushing = true;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::EndFlush()
{
    CAutoLock lock(m_pLock);
    m_bFlushing = false;
    m_bRunTimeError = false;
    return S_OK;
}

HRESULT CBaseInputPin::BreakConnect()
{
    if (m_pAllocator != nullptr) {
        m_pAllocator->Decommit();
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    m_bReadOnly = false;
    return S_OK;
}

HRESULT CBaseInputPin::Inactive()
{
    m_bRunTimeError = false;
    if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
    m_bFlushing = false;
    return m_pAllocator->Decommit();
}

// The order decides what upstream hears: stopped comes before flushing, and flushing before an
// earlier error. Flushing gives S_FALSE, which refuses the sample without being a failure.
HRESULT CBaseInputPin::CheckStreaming()
{
    if (IsStopped()) return VFW_E_WRONG_STATE;
    if (m_bFlushing) return S_FALSE;
    if (m_bRunTimeError) return VFW_E_RUNTIME_ERROR;
    return S_OK;
}

// A quality message goes to the sink if one was set, otherwise upstream to the connected pin,
// provided that it offers IQualityControl.
HRESULT CBaseInputPin::PassNotify(Quality& q)
{
    if (m_pQSink != nullptr) return m_pQSink->Notify(m_pFilter, q);
    if (m_Connected == nullptr) return VFW_E_NOT_FOUND;
    IQualityControl* upstream = nullptr;
    if (FAILED(m_Connected->QueryInterface(IID_IQualityControl, reinterpret_cast<void**>(&upstream))))
        return VFW_E_NOT_FOUND;
    HRESULT hr = upstream->Notify(m_pFilter, q);
    upstream->Release();
    return hr;
}

// CBaseOutputPin -----------------------------------------------------------

CBaseOutputPin::CBaseOutputPin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                               LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT)
{
}

CBaseOutputPin::~CBaseOutputPin()
{
    if (m_pAllocator != nullptr) m_pAllocator->Release();
    if (m_pInputPin != nullptr) m_pInputPin->Release();
}

// The pin's own field is passed as the output, so m_pAllocator holds the reference directly, or is
// null if no allocator could be agreed.
HRESULT CBaseOutputPin::CompleteConnect(IPin* /*pReceivePin*/) { return DecideAllocator(m_pInputPin, &m_pAllocator); }

// Besides the direction check this fetches the peer's IMemInputPin, which CompleteConnect and
// Deliver depend on. It runs for each type tried, so an earlier reference is dropped first.
HRESULT CBaseOutputPin::CheckConnect(IPin* pPin)
{
    HRESULT hr = CBasePin::CheckConnect(pPin);
    if (FAILED(hr)) return hr;
    if (m_pInputPin != nullptr) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    hr = pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInputPin));
    if (FAILED(hr)) {
        m_pInputPin = nullptr;
        return E_NOINTERFACE;
    }
    return S_OK;
}

// Undoes CheckConnect and CompleteConnect. It also runs after a connection that got only partway,
// so either pointer may be null.
HRESULT CBaseOutputPin::BreakConnect()
{
    if (m_pAllocator != nullptr) {
        m_pAllocator->Decommit();
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    if (m_pInputPin != nullptr) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    return S_OK;
}

// Commits the shared allocator, without which GetDeliveryBuffer would get no samples. The input
// pin's Active does not commit it.
HRESULT CBaseOutputPin::Active()
{
    if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive()
{
    if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Decommit();
}

// Tries the peer's allocator first and one of this pin's own second. Each has to get through
// DecideBufferSize and be accepted by NotifyAllocator. If both fail, *ppAlloc is null and the
// second failure is returned.
HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc)
{
    if (pPin == nullptr || ppAlloc == nullptr) return E_POINTER;
    if (*ppAlloc != nullptr) {
        (*ppAlloc)->Release();
        *ppAlloc = nullptr;
    }
    ALLOCATOR_PROPERTIES props{};
    // The result is ignored on purpose: a pin without requirements may answer E_NOTIMPL, and props
    // then stays at zero apart from the alignment of 1 set next.
    pPin->GetAllocatorRequirements(&props);
    if (props.cbAlign == 0) props.cbAlign = 1;

    HRESULT hr = pPin->GetAllocator(ppAlloc);
    if (SUCCEEDED(hr)) {
        hr = DecideBufferSize(*ppAlloc, &props);
        if (SUCCEEDED(hr)) {
            hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
            if (SUCCEEDED(hr)) return S_OK;
        }
    }
    if (*ppAlloc != nullptr) {
        (*ppAlloc)->Release();
        *ppAlloc = nullptr;
    }

    hr = InitAllocator(ppAlloc);
    if (SUCCEEDED(hr)) {
        hr = DecideBufferSize(*ppAlloc, &props);
        if (SUCCEEDED(hr)) {
            hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
            if (SUCCEEDED(hr)) return S_OK;
        }
    }
    if (*ppAlloc != nullptr) {
        (*ppAlloc)->Release();
        *ppAlloc = nullptr;
    }
    return hr;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** ppAlloc) { return CreateMemoryAllocator(ppAlloc); }

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                          REFERENCE_TIME* pEndTime, DWORD dwFlags)
{
    if (ppSample == nullptr) return E_POINTER;
    *ppSample = nullptr;
    if (m_pAllocator == nullptr) return E_NOINTERFACE;
    return m_pAllocator->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
}

// Samples go through IMemInputPin, while end of stream, flushes and new segments go through IPin
// on m_Connected.
HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample)
{
    if (m_pInputPin == nullptr) return VFW_E_NOT_CONNECTED;
    return m_pInputPin->Receive(pSample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream()
{
    if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
    return m_Connected->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush()
{
    if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
    return m_Connected->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush()
{
    if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
    return m_Connected->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
    return m_Connected->NewSegment(tStart, tStop, dRate);
}

// Stream calls travel downstream, from an output pin to an input pin, so receiving one of them
// here is an error of the caller.
STDMETHODIMP CBaseOutputPin::EndOfStream() { return E_UNEXPECTED; }
STDMETHODIMP CBaseOutputPin::BeginFlush() { return E_UNEXPECTED; }
STDMETHODIMP CBaseOutputPin::EndFlush() { return E_UNEXPECTED; }

void CBaseOutputPin::SetAllocator(IMemAllocator* pAllocator)
{
    if (pAllocator != nullptr) pAllocator->AddRef();
    if (m_pAllocator != nullptr) m_pAllocator->Release();
    m_pAllocator = pAllocator;
}

// Enumerators --------------------------------------------------------------

namespace dshow::detail {

CEnumPins::CEnumPins(CBaseFilter* filter) : CEnumerator("CEnumPins", filter) { Refresh(); }

// Takes a snapshot of the pins under the filter's lock together with the pin version. Next and
// Skip compare that version and refuse to go on once the filter's pins have changed; Reset takes a
// new snapshot.
void CEnumPins::Refresh()
{
    CAutoLock lock(m_source->pStateLock());
    m_pins.clear();
    m_version = m_source->GetPinVersion();
    for (int i = 0, n = m_source->GetPinCount(); i < n; ++i) {
        CBasePin* pin = m_source->GetPin(i);
        if (pin != nullptr) m_pins.push_back(pin);
    }
    m_position = 0;
}

STDMETHODIMP CEnumPins::Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched)
{
    if (ppPins == nullptr) return E_POINTER;
    // Without pcFetched the caller could not learn how many pins of a larger request were
    // delivered.
    if (pcFetched == nullptr && cPins > 1) return E_INVALIDARG;
    if (m_version != m_source->GetPinVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
    ULONG fetched = 0;
    while (fetched < cPins && m_position < m_pins.size()) {
        ppPins[fetched] = m_pins[m_position++];
        ppPins[fetched]->AddRef();
        ++fetched;
    }
    if (pcFetched != nullptr) *pcFetched = fetched;
    // Asking for 3 pins when 2 are left delivers those 2 and returns S_FALSE; the caller must
    // release them all the same.
    return fetched == cPins ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumPins::Skip(ULONG cPins)
{
    if (m_version != m_source->GetPinVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
    // With 3 pins and position 2, skipping 2 would lead to 4, so the position stops at 3 with
    // S_FALSE. Skipping exactly to the end is still S_OK.
    if (m_position + cPins > m_pins.size()) {
        m_position = m_pins.size();
        return S_FALSE;
    }
    m_position += cPins;
    return S_OK;
}

STDMETHODIMP CEnumPins::Reset()
{
    Refresh();
    return S_OK;
}

CEnumMediaTypes::CEnumMediaTypes(CBasePin* pin) : CEnumerator("CEnumMediaTypes", pin) {}

// Keeps no list: each type is asked from the pin by position at the time of the call. The copies
// belong to the caller, who frees them with DeleteMediaType.
STDMETHODIMP CEnumMediaTypes::Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched)
{
    if (ppMediaTypes == nullptr) return E_POINTER;
    if (pcFetched == nullptr && cMediaTypes > 1) return E_INVALIDARG;
    ULONG fetched = 0;
    while (fetched < cMediaTypes) {
        CMediaType type;
        if (m_source->GetMediaType(m_position, &type) != S_OK) break;
        ++m_position;
        AM_MEDIA_TYPE* copy = CreateMediaType(&type);
        if (copy == nullptr) break;
        ppMediaTypes[fetched++] = copy;
    }
    if (pcFetched != nullptr) *pcFetched = fetched;
    return fetched == cMediaTypes ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumMediaTypes::Skip(ULONG cMediaTypes)
{
    // The number of types is not known in advance, so each one skipped has to be asked for to see
    // that it exists.
    while (cMediaTypes > 0) {
        CMediaType type;
        if (m_source->GetMediaType(m_position, &type) != S_OK) return S_FALSE;
        ++m_position;
        --cMediaTypes;
    }
    return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Reset()
{
    m_position = 0;
    return S_OK;
}

}  // namespace dshow::detail

// Helpers ------------------------------------------------------------------

namespace dshow {

// A null filter gives an empty list. If the pins change during the walk, Next stops returning S_OK
// and the list ends with the pins found so far.
std::vector<com::ComPtr<IPin>> AllPins(IBaseFilter* filter)
{
    std::vector<com::ComPtr<IPin>> result;
    com::ComPtr<IEnumPins> pins;
    if (filter == nullptr || FAILED(filter->EnumPins(pins.Put())) || !pins) return result;
    for (;;) {
        com::ComPtr<IPin> pin;
        ULONG fetched = 0;
        if (pins->Next(1, pin.Put(), &fetched) != S_OK || fetched != 1) break;
        result.push_back(pin);
    }
    return result;
}

com::ComPtr<IPin> FindPinByDirection(IBaseFilter* filter, PIN_DIRECTION direction, int index)
{
    if (filter == nullptr) return {};
    com::ComPtr<IEnumPins> pins;
    if (FAILED(filter->EnumPins(pins.Put()))) return {};
    for (;;) {
        com::ComPtr<IPin> pin;
        ULONG fetched = 0;
        if (pins->Next(1, pin.Put(), &fetched) != S_OK || fetched != 1) return {};
        PIN_DIRECTION dir;
        // The index counts down only on pins of the right direction, because && stops before it
        // otherwise. With index 1 and pins in, out, out, the first output lowers it to 0 and the
        // second is returned.
        if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == direction && index-- == 0) return pin;
    }
}

com::ComPtr<IBaseFilter> PeerFilter(IPin* pin)
{
    if (pin == nullptr) return {};
    com::ComPtr<IPin> peer;
    if (FAILED(pin->ConnectedTo(peer.Put()))) return {};
    PIN_INFO info{};
    if (FAILED(peer->QueryPinInfo(&info))) return {};
    // Attach takes over the reference QueryPinInfo added; a plain copy would add another and leak
    // the first.
    return com::ComPtr<IBaseFilter>::Attach(info.pFilter);
}

}  // namespace dshow
