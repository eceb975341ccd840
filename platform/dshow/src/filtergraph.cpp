/*
 * Keeps a list of filters, connects their pins, moves them together between stopped, paused and
 * running against one shared clock, and collects the events they send. Calls that change the list,
 * the connections or the state hold m_lock; state changes walk the filters downstream first, and
 * leaving the stopped state records which renderers have to finish. Filters report through Notify,
 * which takes only m_eventLock, ticks those renderers off and queues what GetEvent and
 * WaitForCompletion wait for. Where both locks are needed, m_lock is taken first. The video
 * window, audio and seeking interfaces come from helper objects aggregated into the graph on first
 * request.
 */
#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "com/live.h"
#include "com/server.h"
#include "dshow/basefilter.h"
#include "dshow/graph.h"
#include "dshow/graphcontrol.h"
#include "dshow/notypeinfo.h"
#include "dshow/refclock.h"
#include "dshow/sync.h"
#include "graphfile.h"
#include "graphplugins.h"
#include "handout.h"
#include "intelligent.h"
#include "win32/clock.h"
#include "win32/message.h"

namespace dshow {

namespace {

// A stream starts this long after Run, so every filter has its start time
// before the first sample is due.
constexpr REFERENCE_TIME kRunDelay = 10 * MILLISECONDS;

// Walks a copy of the filter list, so filters added to or removed from the graph later do not
// disturb an enumeration under way. Each enumerator holds its own reference on every filter in its
// copy until it is destroyed, so a filter that has left the graph stays valid here.
class CEnumFilters final : public CUnknown, public IEnumFilters {
public:
    explicit CEnumFilters(std::vector<IBaseFilter*> filters) : CUnknown("CEnumFilters", nullptr), m_filters(std::move(filters))
    {
        for (IBaseFilter* f : m_filters) f->AddRef();
    }
    ~CEnumFilters() override
    {
        for (IBaseFilter* f : m_filters) f->Release();
    }

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IEnumFilters) return GetInterface(static_cast<IEnumFilters*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    STDMETHODIMP Next(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) override
    {
        if (ppFilter == nullptr) return E_POINTER;
        // The count may be left out only when at most one filter is asked for: then S_OK or
        // S_FALSE alone tells the caller how many pointers were filled in.
        if (pcFetched == nullptr && cFilters > 1) return E_INVALIDARG;
        ULONG fetched = 0;
        while (fetched < cFilters && m_position < m_filters.size()) {
            ppFilter[fetched] = m_filters[m_position++];
            ppFilter[fetched++]->AddRef();
        }
        if (pcFetched != nullptr) *pcFetched = fetched;
        // A short result is not an error. With three filters and the position at 2, asking for two
        // stores one referenced filter, reports 1 and returns S_FALSE.
        return fetched == cFilters ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG cFilters) override
    {
        // Skipping too far parks the position at the end, so the next Next finds nothing. With
        // three filters and the position at 1, Skip(5) moves to 3 and returns S_FALSE, while
        // Skip(2) also reaches 3 but returns S_OK.
        if (m_position + cFilters > m_filters.size()) {
            m_position = m_filters.size();
            return S_FALSE;
        }
        m_position += cFilters;
        return S_OK;
    }
    STDMETHODIMP Reset() override
    {
        m_position = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumFilters** ppEnum) override
    {
        if (ppEnum == nullptr) return E_POINTER;
        // The constructor takes new references for the copy, so the clone does not depend on this
        // enumerator staying alive.
        auto* e = new (std::nothrow) CEnumFilters(m_filters);
        if (e == nullptr) return E_OUTOFMEMORY;
        e->m_position = m_position;
        return dshow::detail::HandOut(e, IID_IEnumFilters, reinterpret_cast<void**>(ppEnum));
    }

private:
    std::vector<IBaseFilter*> m_filters;
    size_t m_position = 0;
};

PIN_DIRECTION DirectionOf(IPin* pin)
{
    // The result of QueryDirection is not looked at, so a pin that fails to answer counts as an
    // input.
    PIN_DIRECTION dir = PINDIR_INPUT;
    pin->QueryDirection(&dir);
    return dir;
}

// The filter holding a pin (no reference), or null.
IBaseFilter* OwnerOf(IPin* pin)
{
    PIN_INFO info{};
    if (FAILED(pin->QueryPinInfo(&info)) || info.pFilter == nullptr) return nullptr;
    IBaseFilter* filter = info.pFilter;
    filter->Release();  // the graph holds it, if it is in the graph
    return filter;
}

// Decides whose completion the graph waits for. A filter with IAMFilterMiscFlags is taken at its
// word. Any other counts as a renderer if it has no output pin and at least one connected input; a
// filter with no pins, or with none connected, gets no stream to finish and is left out.
bool IsRenderer(IBaseFilter* filter)
{
    com::ComPtr<IAMFilterMiscFlags> flags;
    if (SUCCEEDED(filter->QueryInterface(IID_IAMFilterMiscFlags, flags.PutVoid())))
        return (flags->GetMiscFlags() & AM_FILTER_MISC_FLAGS_IS_RENDERER) != 0;
    bool connectedInput = false;
    for (const auto& pin : dshow::AllPins(filter)) {
        if (DirectionOf(pin.Get()) == PINDIR_OUTPUT) return false;
        com::ComPtr<IPin> peer;
        if (SUCCEEDED(pin->ConnectedTo(peer.Put()))) connectedInput = true;
    }
    return connectedInput;
}

// The interfaces the graph gives through its plug-in distributors.
struct Distributor {
    const IID* iid;
    detail::DistributorFactory create;
};
// The position in this table is also the slot in CFilterGraph::m_plugins, so both are indexed
// alike and the array takes its size from here.
const Distributor kDistributors[] = {
    {&IID_IVideoWindow, detail::CreateVideoWindowDistributor},
    {&IID_IBasicAudio, detail::CreateBasicAudioDistributor},
    {&IID_IMediaSeeking, detail::CreateSeekingDistributor},
};
constexpr size_t kDistributorCount = sizeof kDistributors / sizeof kDistributors[0];

class CFilterGraph final : public CUnknown,
                           public IFilterGraph2,
                           public CNoTypeInfo<IMediaControl>,
                           public IMediaFilter,
                           public CNoTypeInfo<IMediaEventEx>,
                           public IMediaEventSink,
                           public detail::GraphAccess {
public:
    explicit CFilterGraph(IUnknown* outer) : CUnknown("CFilterGraph", outer) {}

    // Tears down in a fixed order: first the distributors, which were given access to this graph,
    // then the stream, the filters and the clock, and last the events nobody fetched. As the
    // plug-in slots are already null when Stop runs, StopAll finds no listener to tell.
    ~CFilterGraph() override
    {
        {
            std::lock_guard hold(m_pluginLock);
            for (CUnknown*& plugin : m_plugins) {
                // Matches the NonDelegatingAddRef in Plugin. A plain Release would go to the
                // graph's owner and not to the plug-in's own count.
                if (plugin != nullptr) plugin->NonDelegatingRelease();
                plugin = nullptr;
            }
        }
        Stop();
        {
            CAutoLock lock(&m_lock);
            while (!m_filters.empty()) RemoveAt(m_filters.size() - 1);
            if (m_pClock != nullptr) m_pClock->Release();
            m_pClock = nullptr;
        }
        std::lock_guard hold(m_eventLock);
        // Events still queued may own a reference (EC_DEVICE_LOST does), which would leak if the
        // queue were simply dropped.
        for (const Event& e : m_events) FreeEventParams(e.code, e.param1, e.param2);
    }

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        // The casts name the path to each base because several bases bring their own IUnknown, and
        // a direct conversion could be ambiguous.
        if (riid == IID_IFilterGraph) return GetInterface(static_cast<IFilterGraph*>(static_cast<IFilterGraph2*>(this)), ppv);
        if (riid == IID_IGraphBuilder) return GetInterface(static_cast<IGraphBuilder*>(this), ppv);
        if (riid == IID_IFilterGraph2) return GetInterface(static_cast<IFilterGraph2*>(this), ppv);
        if (riid == IID_IMediaControl) return GetInterface(static_cast<IMediaControl*>(this), ppv);
        if (riid == IID_IMediaFilter) return GetInterface(static_cast<IMediaFilter*>(this), ppv);
        if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), ppv);
        if (riid == IID_IMediaEvent || riid == IID_IMediaEventEx)
            return GetInterface(static_cast<IMediaEventEx*>(this), ppv);
        if (riid == IID_IMediaEventSink) return GetInterface(static_cast<IMediaEventSink*>(this), ppv);
        // Both IMediaControl and IMediaEventEx derive from IDispatch; a caller asking for plain
        // IDispatch gets the IMediaControl one.
        if (riid == IID_IDispatch) return GetInterface(static_cast<IMediaControl*>(this), ppv);
        for (size_t i = 0; i < kDistributorCount; ++i) {
            if (riid != *kDistributors[i].iid) continue;
            CUnknown* plugin = Plugin(i);
            if (plugin == nullptr) return E_OUTOFMEMORY;
            // Asks the plug-in itself, past its owner. Its delegating QueryInterface would lead
            // back to the graph, which would come here again without end.
            return plugin->NonDelegatingQueryInterface(riid, ppv);
        }
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    // GraphAccess ----------------------------------------------------------

    std::vector<com::ComPtr<IBaseFilter>> Filters() override
    {
        CAutoLock lock(&m_lock);
        std::vector<com::ComPtr<IBaseFilter>> filters;
        for (const Entry& e : m_filters) filters.emplace_back(e.filter);
        return filters;
    }

    FILTER_STATE GraphState() override
    {
        CAutoLock lock(&m_lock);
        return m_state;
    }

    REFERENCE_TIME StreamTime() override
    {
        CAutoLock lock(&m_lock);
        return StreamTimeLocked();
    }

    // Pauses a running graph, calls `move` and runs it again, with m_lock held throughout so no
    // other state change gets in between. Because the paused stream time is cleared, Run then
    // picks a start of now + kRunDelay and the stream counts from 0. A graph that was paused or
    // stopped stays so. An error from `move` takes precedence over one from the restart.
    HRESULT Reposition(const std::function<HRESULT()>& move) override
    {
        CAutoLock lock(&m_lock);
        const bool running = m_state == State_Running;
        if (running) Pause();
        HRESULT hr = move();
        // The sources deliver from the new place with times from 0.
        m_pausedStreamTime = 0;
        // Renderers that had already finished get data again after a move, so each has to report
        // completion anew.
        if (m_state != State_Stopped) ArmCompletion();
        if (running) {
            HRESULT run = Run();
            if (SUCCEEDED(hr) && FAILED(run)) hr = run;
        }
        return hr;
    }

    // IFilterGraph ---------------------------------------------------------

    STDMETHODIMP AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override
    {
        if (pFilter == nullptr) return E_POINTER;
        CAutoLock lock(&m_lock);
        if (IndexOf(pFilter) >= 0) return E_INVALIDARG;
        std::u16string base = pName != nullptr && *pName != 0 ? std::u16string(pName) : std::u16string(u"Filter");
        std::u16string name = base;
        bool renamed = false;
        // Tries the plain name first, then numbered ones: a second "Filter" becomes "Filter 0001",
        // a third "Filter 0002". The suffix is always a space and four digits, which is why five
        // characters are copied and why the numbers end at 9999.
        for (int n = 1; NameTaken(name); ++n) {
            if (n > 9999) return VFW_E_DUPLICATE_NAME;
            char digits[8];
            std::snprintf(digits, sizeof digits, " %04d", n);
            name = base + std::u16string(digits, digits + 5);
            renamed = true;
        }
        // The filter joins before it is referenced and listed, so a refusal leaves nothing to
        // undo.
        HRESULT hr = pFilter->JoinFilterGraph(static_cast<IFilterGraph2*>(this), name.c_str());
        if (FAILED(hr)) return hr;
        pFilter->AddRef();
        m_filters.push_back({pFilter, name});
        // A filter that arrives after the clock was chosen gets it here; the others got it from
        // UseClock.
        if (m_pClock != nullptr) pFilter->SetSyncSource(m_pClock);
        return renamed ? VFW_S_DUPLICATE_NAME : S_OK;
    }

    STDMETHODIMP RemoveFilter(IBaseFilter* pFilter) override
    {
        if (pFilter == nullptr) return E_POINTER;
        CAutoLock lock(&m_lock);
        int index = IndexOf(pFilter);
        if (index < 0) return VFW_E_NOT_FOUND;
        RemoveAt(static_cast<size_t>(index));
        return S_OK;
    }

    STDMETHODIMP EnumFilters(IEnumFilters** ppEnum) override
    {
        if (ppEnum == nullptr) return E_POINTER;
        *ppEnum = nullptr;
        std::vector<IBaseFilter*> filters;
        {
            CAutoLock lock(&m_lock);
            for (const Entry& e : m_filters) filters.push_back(e.filter);
        }
        auto* e = new (std::nothrow) CEnumFilters(std::move(filters));
        if (e == nullptr) return E_OUTOFMEMORY;
        return dshow::detail::HandOut(e, IID_IEnumFilters, reinterpret_cast<void**>(ppEnum));
    }

    STDMETHODIMP FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override
    {
        if (pName == nullptr || ppFilter == nullptr) return E_POINTER;
        *ppFilter = nullptr;
        CAutoLock lock(&m_lock);
        for (const Entry& e : m_filters) {
            // The match is exact, case included. At most one filter can match, since AddFilter
            // does not let two entries share a name.
            if (e.name == pName) {
                *ppFilter = e.filter;
                e.filter->AddRef();
                return S_OK;
            }
        }
        return VFW_E_NOT_FOUND;
    }

    STDMETHODIMP ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override
    {
        if (ppinOut == nullptr || ppinIn == nullptr) return E_POINTER;
        CAutoLock lock(&m_lock);
        HRESULT check = CheckPinsForConnect(ppinOut, ppinIn);
        if (FAILED(check)) return check;
        // While this count is above zero, ReconnectEx only queues what filters ask for. The queue
        // is run once the outermost connection is done, whether or not it succeeded.
        ++m_connecting;
        HRESULT hr = ppinOut->Connect(ppinIn, pmt);
        --m_connecting;
        if (m_connecting == 0) RunQueuedReconnects();
        return hr;
    }

    STDMETHODIMP Reconnect(IPin* ppin) override { return ReconnectEx(ppin, nullptr); }

    STDMETHODIMP Disconnect(IPin* ppin) override
    {
        if (ppin == nullptr) return E_POINTER;
        CAutoLock lock(&m_lock);
        return ppin->Disconnect();
    }

    STDMETHODIMP SetDefaultSyncSource() override
    {
        CAutoLock lock(&m_lock);
        com::ComPtr<IReferenceClock> chosen;
        // Takes the first filter that offers a clock, searching from the renderers upwards, so a
        // renderer's clock is preferred to that of a source feeding it. Without one the system
        // clock is used.
        for (IBaseFilter* f : DownstreamFirst()) {
            if (SUCCEEDED(f->QueryInterface(IID_IReferenceClock, chosen.PutVoid()))) break;
        }
        if (!chosen) {
            HRESULT hr = S_OK;
            CUnknown* clock = CSystemClock::CreateInstance(nullptr, &hr);
            if (clock == nullptr) return FAILED(hr) ? hr : E_OUTOFMEMORY;
            hr = dshow::detail::HandOut(clock, IID_IReferenceClock, chosen.PutVoid());
            if (FAILED(hr)) return hr;
        }
        return UseClock(chosen.Get());
    }

    // IGraphBuilder --------------------------------------------------------

    STDMETHODIMP Connect(IPin* ppinOut, IPin* ppinIn) override
    {
        if (ppinOut == nullptr || ppinIn == nullptr) return E_POINTER;
        CAutoLock lock(&m_lock);
        HRESULT hr = CheckPinsForConnect(ppinOut, ppinIn);
        if (FAILED(hr)) return hr;
        // Checked before the search for a connection starts. ConnectDirect has no such test and
        // leaves the answer to the output pin's own Connect.
        com::ComPtr<IPin> peer;
        if (SUCCEEDED(ppinOut->ConnectedTo(peer.Put())) || SUCCEEDED(ppinIn->ConnectedTo(peer.Put())))
            return VFW_E_ALREADY_CONNECTED;
        return detail::ConnectIntelligently(static_cast<IFilterGraph2*>(this), ppinOut, ppinIn);
    }

    STDMETHODIMP Render(IPin* ppinOut) override { return RenderEx(ppinOut, 0, nullptr); }

    STDMETHODIMP RenderFile(LPCWSTR file, LPCWSTR /*playList*/) override
    {
        return detail::RenderFile(static_cast<IGraphBuilder*>(this), file);
    }
    STDMETHODIMP AddSourceFilter(LPCWSTR file, LPCWSTR name, IBaseFilter** ppFilter) override
    {
        return detail::AddFileSource(static_cast<IGraphBuilder*>(this), file, name, ppFilter);
    }
    STDMETHODIMP SetLogFile(DWORD_PTR /*hFile*/) override { return S_OK; }
    STDMETHODIMP Abort() override { return S_OK; }
    STDMETHODIMP ShouldOperationContinue() override { return S_OK; }

    // IFilterGraph2 --------------------------------------------------------

    STDMETHODIMP AddSourceFilterForMoniker(IMoniker* /*moniker*/, IBindCtx* /*ctx*/, LPCWSTR /*name*/,
                                           IBaseFilter** ppFilter) override
    {
        // The out pointer is cleared even though the call fails, so a caller that tests only the
        // pointer does not use a stale one.
        if (ppFilter != nullptr) *ppFilter = nullptr;
        return E_NOTIMPL;
    }

    STDMETHODIMP ReconnectEx(IPin* ppin, const AM_MEDIA_TYPE* pmt) override
    {
        if (ppin == nullptr) return E_POINTER;
        CAutoLock lock(&m_lock);
        if (m_state != State_Stopped) return VFW_E_WRONG_STATE;
        com::ComPtr<IPin> peer;
        if (FAILED(ppin->ConnectedTo(peer.Put()))) return VFW_E_NOT_CONNECTED;
        if (m_connecting > 0) {
            // Asked by a filter while it completes a connection (holding its
            // own lock): done once that connection is made, so that no filter
            // lock is held while pins of other filters are reconnected.
            m_reconnects.push_back({com::ComPtr<IPin>(ppin), pmt != nullptr ? CMediaType(*pmt) : CMediaType(), pmt != nullptr});
            return S_OK;
        }
        return ReconnectNow(ppin, pmt);
    }

    // Takes either end of a connection and works out which pin is the output, since Connect is
    // called on that one. The current media type has to be read before the pins part: it is what
    // the fallback connects with if the new attempt fails. The caller holds m_lock and has made
    // sure the graph is stopped.
    HRESULT ReconnectNow(IPin* ppin, const AM_MEDIA_TYPE* pmt)
    {
        com::ComPtr<IPin> peer;
        if (FAILED(ppin->ConnectedTo(peer.Put()))) return VFW_E_NOT_CONNECTED;
        IPin* out = DirectionOf(ppin) == PINDIR_OUTPUT ? ppin : peer.Get();
        IPin* in = out == ppin ? peer.Get() : ppin;
        CMediaType previous;
        out->ConnectionMediaType(&previous);
        out->Disconnect();
        in->Disconnect();
        // Raised so that a filter asking for another reconnection during this one is queued and
        // not served from inside its own call.
        ++m_connecting;
        HRESULT hr = out->Connect(in, pmt);
        // Leave the pins as they were rather than apart.
        if (FAILED(hr) && previous.IsValid()) out->Connect(in, &previous);
        --m_connecting;
        return hr;
    }

    // The reconnections filters asked for while connections were made; a
    // failed one leaves its pins connected as they were.
    void RunQueuedReconnects()
    {
        // Tests the queue afresh each time round, because ReconnectNow may lead filters to add
        // further requests.
        while (!m_reconnects.empty()) {
            // Moved out and erased before it is served: a request added meanwhile may reallocate
            // the vector and would invalidate a reference into it.
            QueuedReconnect request = std::move(m_reconnects.front());
            m_reconnects.erase(m_reconnects.begin());
            com::ComPtr<IPin> peer;
            // The pin may have been disconnected since it asked; there is then nothing to
            // reconnect.
            if (FAILED(request.pin->ConnectedTo(peer.Put()))) continue;
            ReconnectNow(request.pin.Get(), request.hasType ? &request.type : nullptr);
        }
    }

    // AM_RENDEREX_RENDERTOEXISTINGRENDERERS: only filters already in the
    // graph take the stream.
    STDMETHODIMP RenderEx(IPin* pPinOut, DWORD dwFlags, DWORD* /*context*/) override
    {
        if (pPinOut == nullptr) return E_POINTER;
        CAutoLock lock(&m_lock);
        // A pin that does not name its filter gives a null owner, for which IndexOf returns -1, so
        // it is refused as not in the graph.
        if (IndexOf(OwnerOf(pPinOut)) < 0) return VFW_E_NOT_IN_GRAPH;
        if (DirectionOf(pPinOut) != PINDIR_OUTPUT) return VFW_E_INVALID_DIRECTION;
        if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
        com::ComPtr<IPin> peer;
        if (SUCCEEDED(pPinOut->ConnectedTo(peer.Put())) && peer) return VFW_E_ALREADY_CONNECTED;
        return detail::RenderIntelligently(static_cast<IFilterGraph2*>(this), pPinOut,
                                           (dwFlags & AM_RENDEREX_RENDERTOEXISTINGRENDERERS) != 0);
    }

    // IMediaControl and IMediaFilter --------------------------------------

    STDMETHODIMP Run() override
    {
        CAutoLock lock(&m_lock);
        if (m_state == State_Running) return S_OK;
        HRESULT hr = EnsureClock();
        if (FAILED(hr)) return hr;
        REFERENCE_TIME now = 0;
        if (m_pClock != nullptr) m_pClock->GetTime(&now);
        // Places the start so that the stream goes on where the pause caught it. If the clock
        // reads 500 and 200 had been played, the start is 300 + kRunDelay; when the clock reaches
        // 500 + kRunDelay, the stream time is 200 again. After a stop the paused time is 0 and the
        // stream begins at its start.
        return RunAt(now + kRunDelay - m_pausedStreamTime);
    }

    // Uses the caller's start time as it is: neither kRunDelay nor the time reached at the last
    // pause is worked in.
    STDMETHODIMP Run(REFERENCE_TIME tStart) override
    {
        CAutoLock lock(&m_lock);
        if (m_state == State_Running) return S_OK;
        HRESULT hr = EnsureClock();
        if (FAILED(hr)) return hr;
        return RunAt(tStart);
    }

    STDMETHODIMP Pause() override
    {
        CAutoLock lock(&m_lock);
        if (m_state == State_Paused) return S_OK;
        HRESULT hr = EnsureClock();
        if (FAILED(hr)) return hr;
        // Read before the filters are paused, so the time they take to do so is not counted as
        // played. Run subtracts this value when it resumes.
        if (m_state == State_Running && m_pClock != nullptr) {
            REFERENCE_TIME now = 0;
            m_pClock->GetTime(&now);
            m_pausedStreamTime = now - m_tStart;
        }
        // Only on leaving the stopped state. Arming again when a running graph is paused would
        // make the graph wait a second time for renderers that have already finished.
        if (m_state == State_Stopped) ArmCompletion();
        for (IBaseFilter* f : DownstreamFirst()) {
            hr = f->Pause();
            if (FAILED(hr)) {
                // One refusal stops the whole graph, including the filters already paused, so that
                // it is not left half in one state and half in another.
                StopAll();
                return hr;
            }
        }
        m_state = State_Paused;
        return S_OK;
    }

    STDMETHODIMP Stop() override
    {
        CAutoLock lock(&m_lock);
        if (m_state == State_Stopped) return S_OK;
        StopAll();
        return S_OK;
    }

    STDMETHODIMP GetState(LONG msTimeout, OAFilterState* pfs) override
    {
        if (pfs == nullptr) return E_POINTER;
        FILTER_STATE state;
        // The cast keeps the meaning of -1, which becomes INFINITE.
        HRESULT hr = GetState(static_cast<DWORD>(msTimeout), &state);
        *pfs = state;
        return hr;
    }

    STDMETHODIMP RenderFile(BSTR file) override { return detail::RenderFile(static_cast<IGraphBuilder*>(this), file); }
    STDMETHODIMP AddSourceFilter(BSTR /*file*/, IDispatch** ppUnk) override
    {
        if (ppUnk != nullptr) *ppUnk = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP get_FilterCollection(IDispatch** ppUnk) override
    {
        if (ppUnk != nullptr) *ppUnk = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP get_RegFilterCollection(IDispatch** ppUnk) override
    {
        if (ppUnk != nullptr) *ppUnk = nullptr;
        return E_NOTIMPL;
    }

    STDMETHODIMP StopWhenReady() override
    {
        HRESULT hr = Pause();
        if (FAILED(hr)) return hr;
        return Stop();
    }

    STDMETHODIMP GetClassID(CLSID* pClsID) override
    {
        if (pClsID == nullptr) return E_POINTER;
        *pClsID = CLSID_FilterGraph;
        return S_OK;
    }

    // A live source (VFW_S_CANT_CUE) answers for the graph at once: its
    // renderers get nothing to cue while paused. Otherwise each filter may
    // take up to the time-out to finish its transition.
    STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override
    {
        if (State == nullptr) return E_POINTER;
        CAutoLock lock(&m_lock);
        *State = m_state;
        std::vector<IBaseFilter*> filters = DownstreamFirst();
        for (IBaseFilter* f : filters) {
            FILTER_STATE fs;
            // Asked of all filters with no waiting first, so that a live source is found before
            // time is spent on a renderer that cannot get its sample.
            if (f->GetState(0, &fs) == VFW_S_CANT_CUE) return VFW_S_CANT_CUE;
        }
        HRESULT result = S_OK;
        for (IBaseFilter* f : filters) {
            FILTER_STATE fs;
            HRESULT hr = f->GetState(dwMilliSecsTimeout, &fs);
            if (FAILED(hr)) return hr;
            // An unfinished filter does not end the loop, as a later one may still report a
            // failure, which takes precedence.
            if (hr == VFW_S_STATE_INTERMEDIATE) result = hr;
        }
        return result;
    }

    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override
    {
        CAutoLock lock(&m_lock);
        // The start time given to the filters and the stream time kept here are readings of the
        // current clock, and would mean nothing on another one.
        if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
        // Remembers that null was a choice, so that EnsureClock does not put a default clock in
        // its place on the next Run or Pause.
        m_noClock = pClock == nullptr;
        return UseClock(pClock);
    }

    STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override
    {
        if (pClock == nullptr) return E_POINTER;
        CAutoLock lock(&m_lock);
        *pClock = m_pClock;
        // The caller gets a reference of its own. A graph without a clock answers with null and
        // S_OK.
        if (m_pClock != nullptr) m_pClock->AddRef();
        return S_OK;
    }

    // IMediaEvent ----------------------------------------------------------

    STDMETHODIMP GetEventHandle(OAEVENT* hEvent) override
    {
        // Gives out the graph's own handle and no duplicate. It is signalled while events are
        // queued: Queue sets it and GetEvent resets it after taking the last one.
        if (hEvent == nullptr) return E_POINTER;
        *hEvent = reinterpret_cast<OAEVENT>(m_eventsWaiting.Handle());
        return S_OK;
    }

    STDMETHODIMP GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) override
    {
        if (lEventCode == nullptr || lParam1 == nullptr || lParam2 == nullptr) return E_POINTER;
        std::unique_lock hold(m_eventLock);
        // A time-out of 0 only polls. One of -1 equals INFINITE once cast to DWORD and waits
        // without a deadline; 500 waits until 500 ms from now. The wait gives up m_eventLock, as
        // Notify needs it to add an event.
        if (m_events.empty() && msTimeout != 0) {
            win32::Clock& clock = win32::CurrentClock();
            std::int64_t deadline = static_cast<DWORD>(msTimeout) == INFINITE ? win32::kNever : clock.NowMs() + msTimeout;
            clock.WaitUntil(hold, m_eventArrived, deadline, [this] { return !m_events.empty(); });
        }
        if (m_events.empty()) {
            *lEventCode = 0;
            *lParam1 = *lParam2 = 0;
            return E_ABORT;
        }
        // The event leaves the queue with any reference it holds, which the caller gives back
        // through FreeEventParams.
        Event e = m_events.front();
        m_events.pop_front();
        if (m_events.empty()) m_eventsWaiting.Reset();
        *lEventCode = e.code;
        *lParam1 = e.param1;
        *lParam2 = e.param2;
        return S_OK;
    }

    // Waits for m_completion and not for a queued event, so it neither takes events from GetEvent
    // nor misses a completion that GetEvent has already handed out. The code stays set until the
    // next ArmCompletion, and calling again returns it at once.
    STDMETHODIMP WaitForCompletion(LONG msTimeout, LONG* pEvCode) override
    {
        if (pEvCode == nullptr) return E_POINTER;
        *pEvCode = 0;
        {
            // m_lock is held for this test only. Kept during the wait, it would block a Stop from
            // another thread for as long as the wait lasts.
            CAutoLock lock(&m_lock);
            if (m_state != State_Running) return VFW_E_WRONG_STATE;
        }
        std::unique_lock hold(m_eventLock);
        if (m_completion == 0 && msTimeout != 0) {
            win32::Clock& clock = win32::CurrentClock();
            std::int64_t deadline = static_cast<DWORD>(msTimeout) == INFINITE ? win32::kNever : clock.NowMs() + msTimeout;
            clock.WaitUntil(hold, m_eventArrived, deadline, [this] { return m_completion != 0; });
        }
        if (m_completion == 0) return E_ABORT;
        *pEvCode = m_completion;
        return S_OK;
    }

    // With EC_COMPLETE cancelled, Notify stops counting renderers: each one's completion is queued
    // as it comes, and none of them ends WaitForCompletion.
    STDMETHODIMP CancelDefaultHandling(LONG lEvCode) override
    {
        std::lock_guard hold(m_eventLock);
        m_cancelled.insert(lEvCode);
        return S_OK;
    }

    STDMETHODIMP RestoreDefaultHandling(LONG lEvCode) override
    {
        std::lock_guard hold(m_eventLock);
        m_cancelled.erase(lEvCode);
        return S_OK;
    }

    STDMETHODIMP FreeEventParams(LONG lEvCode, LONG_PTR lParam1, LONG_PTR /*lParam2*/) override
    {
        // Gives back the reference Notify took on the device object. Other event codes own nothing
        // here, so their parameters are left alone.
        if (lEvCode == EC_DEVICE_LOST && lParam1 != 0) reinterpret_cast<IUnknown*>(lParam1)->Release();
        return S_OK;
    }

    // IMediaEventEx --------------------------------------------------------

    STDMETHODIMP SetNotifyWindow(OAHWND hwnd, LONG lMsg, LONG_PTR lInstanceData) override
    {
        Notice notice;
        {
            std::lock_guard hold(m_eventLock);
            m_notifyWindow = hwnd;
            m_notifyMessage = lMsg;
            m_notifyInstance = lInstanceData;
            // Events that came before the window was named are not lost.
            if (!m_events.empty()) notice = NoticeLocked();
        }
        Post(notice);
        return S_OK;
    }

    // Turning notification off silences only the window message; events are still queued, and the
    // event handle and the waiting calls work as before.
    STDMETHODIMP SetNotifyFlags(LONG lNoNotifyFlags) override
    {
        if (lNoNotifyFlags != 0 && lNoNotifyFlags != AM_MEDIAEVENT_NONOTIFY) return E_INVALIDARG;
        std::lock_guard hold(m_eventLock);
        m_notifyFlags = lNoNotifyFlags;
        return S_OK;
    }

    STDMETHODIMP GetNotifyFlags(LONG* lplNoNotifyFlags) override
    {
        if (lplNoNotifyFlags == nullptr) return E_POINTER;
        std::lock_guard hold(m_eventLock);
        *lplNoNotifyFlags = m_notifyFlags;
        return S_OK;
    }

    // IMediaEventSink ------------------------------------------------------

    STDMETHODIMP Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) override
    {
        Notice notice;
        {
            std::lock_guard hold(m_eventLock);
            if (EventCode == EC_COMPLETE && m_cancelled.count(EC_COMPLETE) == 0) {
                // One completion per renderer; the application hears of the
                // last one.
                auto* sender = reinterpret_cast<IBaseFilter*>(EventParam2);
                // With renderers A and B expected, a completion from a filter C is ignored, A's
                // leaves B outstanding, and B's empties the set and goes on to be queued. If no
                // renderers were recorded, the first completion from any sender counts.
                if (m_renderers.erase(sender) == 0 && !m_renderers.empty()) return S_OK;
                // The second test keeps it to one completion a run and also drops one that comes
                // after an abort has already ended the run.
                if (!m_renderers.empty() || m_completion != 0) return S_OK;
                m_completion = EC_COMPLETE;
                notice = Queue({EC_COMPLETE, EventParam1, 0});
            } else {
                // The event may sit in the queue long after the sender is done with the object, so
                // the queue holds a reference until FreeEventParams.
                if (EventCode == EC_DEVICE_LOST && EventParam1 != 0)
                    reinterpret_cast<IUnknown*>(EventParam1)->AddRef();
                // An abort also ends WaitForCompletion, without waiting for the remaining
                // renderers. The first code to arrive is kept.
                if ((EventCode == EC_ERRORABORT || EventCode == EC_USERABORT) && m_completion == 0)
                    m_completion = EventCode;
                notice = Queue({EventCode, EventParam1, EventParam2});
            }
        }
        // Posted outside the lock: the window's thread may be asking for
        // events at this moment.
        Post(notice);
        return S_OK;
    }

private:
    struct Entry {
        IBaseFilter* filter;  // referenced
        std::u16string name;
    };
    struct QueuedReconnect {
        com::ComPtr<IPin> pin;
        CMediaType type;
        // Tells a request without a type, which passes null to Connect, from one that names a
        // type.
        bool hasType;
    };
    struct Event {
        LONG code;
        LONG_PTR param1;
        LONG_PTR param2;
    };
    // A message owed to the notify window.
    struct Notice {
        HWND window = nullptr;
        UINT message = 0;
        LPARAM instance = 0;
    };

    // Checks what both ConnectDirect and Connect need.
    HRESULT CheckPinsForConnect(IPin* out, IPin* in)
    {
        // Expects m_lock to be held by the caller, as the list and the state must not change
        // between this check and the connection.
        if (IndexOf(OwnerOf(out)) < 0 || IndexOf(OwnerOf(in)) < 0) return VFW_E_NOT_IN_GRAPH;
        if (DirectionOf(out) != PINDIR_OUTPUT || DirectionOf(in) != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
        if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
        return S_OK;
    }

    // The distributor at `index`, made on first use (null when out of
    // memory); it lives as long as the graph.
    CUnknown* Plugin(size_t index)
    {
        std::lock_guard hold(m_pluginLock);
        if (m_plugins[index] == nullptr) {
            // The plug-in is aggregated: the references its users take count on the graph's owner,
            // so a held interface keeps the whole graph alive.
            CUnknown* plugin = kDistributors[index].create(GetOwner(), *this);
            if (plugin == nullptr) return nullptr;
            // Must be the non-delegating count. A delegating AddRef would have the graph hold a
            // reference on itself, and it would never be destroyed.
            plugin->NonDelegatingAddRef();
            m_plugins[index] = plugin;
        }
        return m_plugins[index];
    }

    // Finds a filter's place in the list, or -1. The cheap pointer comparison comes first; only if
    // it fails are the IUnknown pointers compared, which COM requires to be the same for every
    // query on one object. Needs m_lock, and the index holds only until the list changes.
    int IndexOf(IBaseFilter* filter) const
    {
        if (filter == nullptr) return -1;
        for (size_t i = 0; i < m_filters.size(); ++i)
            if (m_filters[i].filter == filter) return static_cast<int>(i);
        // A filter may be asked about through another of its interfaces.
        com::ComPtr<IUnknown> identity;
        if (FAILED(filter->QueryInterface(IID_IUnknown, identity.PutVoid()))) return -1;
        for (size_t i = 0; i < m_filters.size(); ++i) {
            com::ComPtr<IUnknown> other;
            if (SUCCEEDED(m_filters[i].filter->QueryInterface(IID_IUnknown, other.PutVoid())) &&
                other.Get() == identity.Get())
                return static_cast<int>(i);
        }
        return -1;
    }

    bool NameTaken(const std::u16string& name) const
    {
        return std::any_of(m_filters.begin(), m_filters.end(), [&](const Entry& e) { return e.name == name; });
    }

    // Takes a filter out cleanly: stopped, disconnected, without clock and graph, and only then
    // erased and released. Later entries move down by one.
    void RemoveAt(size_t index)
    {
        IBaseFilter* filter = m_filters[index].filter;
        if (m_state != State_Stopped) filter->Stop();
        for (const auto& pin : dshow::AllPins(filter)) {
            com::ComPtr<IPin> peer;
            if (SUCCEEDED(pin->ConnectedTo(peer.Put()))) {
                // Each end keeps its own record of the connection, so both have to be told.
                peer->Disconnect();
                pin->Disconnect();
            }
        }
        filter->SetSyncSource(nullptr);
        filter->JoinFilterGraph(nullptr, nullptr);
        m_filters.erase(m_filters.begin() + static_cast<std::ptrdiff_t>(index));
        // Last, since this may be the final reference and the calls above still use the filter.
        filter->Release();
    }

    // Every filter after all filters downstream of it.
    std::vector<IBaseFilter*> DownstreamFirst() const
    {
        std::vector<IBaseFilter*> order;
        std::set<IBaseFilter*> placed;
        // downstream[i] lists the filters fed directly by filter i. An unconnected output has no
        // peer, for which IndexOf gives -1, and adds nothing.
        std::vector<std::vector<IBaseFilter*>> downstream(m_filters.size());
        for (size_t i = 0; i < m_filters.size(); ++i) {
            for (const auto& pin : dshow::AllPins(m_filters[i].filter)) {
                if (DirectionOf(pin.Get()) != PINDIR_OUTPUT) continue;
                com::ComPtr<IBaseFilter> peer = PeerFilter(pin.Get());
                int at = IndexOf(peer.Get());
                if (at >= 0) downstream[i].push_back(m_filters[static_cast<size_t>(at)].filter);
            }
        }
        // Each pass places the filters whose downstream neighbours are all placed. For source,
        // decoder and renderer listed in that order, the first pass places the renderer, the
        // second the decoder and the third the source. State changes use this order so that a
        // filter is ready before the one feeding it starts to deliver.
        while (order.size() < m_filters.size()) {
            bool progress = false;
            for (size_t i = 0; i < m_filters.size(); ++i) {
                IBaseFilter* f = m_filters[i].filter;
                if (placed.count(f) != 0) continue;
                // A filter connected to itself does not wait for itself, which would otherwise
                // look like a loop.
                bool ready = std::all_of(downstream[i].begin(), downstream[i].end(),
                                         [&](IBaseFilter* d) { return placed.count(d) != 0 || d == f; });
                if (!ready) continue;
                order.push_back(f);
                placed.insert(f);
                progress = true;
            }
            if (!progress) {  // a loop: take the rest as they are
                for (const Entry& e : m_filters)
                    if (placed.insert(e.filter).second) order.push_back(e.filter);
            }
        }
        return order;
    }

    HRESULT UseClock(IReferenceClock* clock)
    {
        // The new clock is referenced before the old one is released; if both are the same object,
        // the other order could destroy it in between.
        if (clock != nullptr) clock->AddRef();
        if (m_pClock != nullptr) m_pClock->Release();
        m_pClock = clock;
        for (const Entry& e : m_filters) e.filter->SetSyncSource(clock);
        return S_OK;
    }

    HRESULT EnsureClock()
    {
        // Keeps a clock that is already set and respects a wish for none; otherwise the first
        // Pause or Run picks the default.
        if (m_pClock != nullptr || m_noClock) return S_OK;
        return SetDefaultSyncSource();
    }

    HRESULT RunAt(REFERENCE_TIME tStart)
    {
        // Filters go through paused on the way to running. This Pause also arms completion and
        // sets m_state to paused, so a failure below still counts as a stop from there.
        if (m_state == State_Stopped) {
            HRESULT hr = Pause();
            if (FAILED(hr)) return hr;
        }
        // Every filter gets this same start, and StreamTimeLocked measures from it.
        m_tStart = tStart;
        for (IBaseFilter* f : DownstreamFirst()) {
            HRESULT hr = f->Run(tStart);
            if (FAILED(hr)) {
                StopAll();
                return hr;
            }
        }
        m_state = State_Running;
        return S_OK;
    }

    void StopAll()
    {
        // Must be read first: the stream time depends on m_state and m_pausedStreamTime, both
        // reset below, and would come out as 0 afterwards.
        const REFERENCE_TIME reached = StreamTimeLocked();
        for (IBaseFilter* f : DownstreamFirst()) f->Stop();
        m_state = State_Stopped;
        m_pausedStreamTime = 0;
        // Seeking goes on from where the stream got (a stop is no rewind).
        std::vector<detail::StopListener*> listeners;
        {
            std::lock_guard hold(m_pluginLock);
            // Only collected under m_pluginLock and called after it is released: the mutex is not
            // recursive, and a listener that asked the graph for a plug-in interface would
            // deadlock. The pointers stay valid because plug-ins are kept until the graph is
            // destroyed. An empty slot makes the cast give null.
            for (CUnknown* plugin : m_plugins)
                if (auto* listener = dynamic_cast<detail::StopListener*>(plugin)) listeners.push_back(listener);
        }
        for (detail::StopListener* listener : listeners) listener->GraphStopped(reached);
    }

    // Running: the clock's now less the start; paused: where the pause
    // caught it; stopped: 0.
    REFERENCE_TIME StreamTimeLocked()
    {
        if (m_state == State_Paused) return m_pausedStreamTime;
        // Without a clock there is nothing to measure by, so a running graph reports 0.
        if (m_state != State_Running || m_pClock == nullptr) return 0;
        REFERENCE_TIME now = 0;
        m_pClock->GetTime(&now);
        // Negative just after a fresh start, until the clock has reached m_tStart.
        return now - m_tStart;
    }

    // A new run: completion is reported once every renderer has finished.
    void ArmCompletion()
    {
        // Built before m_eventLock is taken, because IsRenderer calls into the filters, and one
        // that sent an event from there would block on that lock.
        std::set<IBaseFilter*> renderers;
        for (const Entry& e : m_filters)
            if (IsRenderer(e.filter)) renderers.insert(e.filter);
        std::lock_guard hold(m_eventLock);
        m_renderers = std::move(renderers);
        // Clears the last run's result, so that WaitForCompletion does not return it for the new
        // run.
        m_completion = 0;
    }

    // With m_eventLock held; gives the message the notify window is owed.
    Notice Queue(const Event& e)
    {
        m_events.push_back(e);
        // Two kinds of waiter are woken: the handle serves applications that wait on it
        // themselves, the condition variable GetEvent and WaitForCompletion.
        m_eventsWaiting.Set();
        m_eventArrived.notify_all();
        return NoticeLocked();
    }

    Notice NoticeLocked() const
    {
        // An empty Notice has a null window, which Post takes as nothing to send, so callers need
        // not test for it.
        if (m_notifyWindow == 0 || m_notifyFlags == AM_MEDIAEVENT_NONOTIFY) return {};
        return {reinterpret_cast<HWND>(m_notifyWindow), static_cast<UINT>(m_notifyMessage),
                static_cast<LPARAM>(m_notifyInstance)};
    }

    static void Post(const Notice& notice)
    {
        if (notice.window != nullptr) PostMessageA(notice.window, notice.message, 0, notice.instance);
    }

    // Has to be re-entrant: Reposition, for one, holds it while calling Pause and Run, which take
    // it again.
    CCritSec m_lock;                       // the filter list and the state
    std::vector<Entry> m_filters;          // guarded by m_lock
    FILTER_STATE m_state = State_Stopped;  // guarded by m_lock
    REFERENCE_TIME m_tStart = 0;           // guarded by m_lock
    REFERENCE_TIME m_pausedStreamTime = 0; // guarded by m_lock: stream time reached when paused
    IReferenceClock* m_pClock = nullptr;   // referenced, guarded by m_lock
    bool m_noClock = false;                // guarded by m_lock: the application asked for none
    int m_connecting = 0;                  // guarded by m_lock: connections being made now
    std::vector<QueuedReconnect> m_reconnects;   // guarded by m_lock: asked for meanwhile

    // Kept apart from m_lock so that a filter's thread can report an event while another thread
    // holds m_lock to stop that filter. Not recursive: Queue and NoticeLocked expect it to be held
    // and do not take it.
    std::mutex m_eventLock;
    std::condition_variable_any m_eventArrived;
    std::deque<Event> m_events;            // guarded by m_eventLock
    std::set<LONG> m_cancelled;            // guarded by m_eventLock
    // Unreferenced pointers, compared with the sender of EC_COMPLETE but not followed.
    std::set<IBaseFilter*> m_renderers;    // guarded by m_eventLock: yet to complete
    LONG m_completion = 0;                 // guarded by m_eventLock
    CAMEvent m_eventsWaiting{TRUE, FALSE};
    OAHWND m_notifyWindow = 0;             // guarded by m_eventLock
    LONG m_notifyMessage = 0;              // guarded by m_eventLock
    LONG_PTR m_notifyInstance = 0;         // guarded by m_eventLock
    LONG m_notifyFlags = 0;                // guarded by m_eventLock

    std::mutex m_pluginLock;
    CUnknown* m_plugins[kDistributorCount] = {};  // guarded by m_pluginLock; each holds one reference
};

}  // namespace

// Writes *phr only when the allocation fails, so the caller has to set it to a success code
// beforehand, as CreateFilterGraph does.
CUnknown* CreateFilterGraphInstance(IUnknown* outer, HRESULT* phr)
{
    auto* graph = new (std::nothrow) CFilterGraph(outer);
    if (graph == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
    return graph;
}

HRESULT CreateFilterGraph(IGraphBuilder** graph)
{
    if (graph == nullptr) return E_POINTER;
    *graph = nullptr;
    HRESULT hr = S_OK;
    CUnknown* object = CreateFilterGraphInstance(nullptr, &hr);
    // Falls back to E_OUTOFMEMORY so that a missing object cannot be reported as success.
    if (object == nullptr) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    hr = dshow::detail::HandOut(object, IID_IGraphBuilder, reinterpret_cast<void**>(graph));
    return hr;
}

HRESULT CanUnloadNow() { return com::ModuleCanUnloadNow(COM_MODULE_ADDRESS()); }

}  // namespace dshow
