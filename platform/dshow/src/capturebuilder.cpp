// The capture graph builder (CLSID_CaptureGraphBuilder2): a helper over a
// filter graph that finds capture pins by category and the interfaces
// around a capture filter, controls capture streams and renders them.
#include <new>
#include <set>
#include <vector>

#include "dshow/basefilter.h"
#include "dshow/capture.h"
#include "dshow/graph.h"
#include "dshow/ks.h"

namespace dshow {

namespace {

bool CategoryIs(IPin* pin, const GUID& category)
{
    com::ComPtr<IKsPropertySet> props;
    if (FAILED(pin->QueryInterface(IID_IKsPropertySet, props.PutVoid())) || !props) return false;
    GUID got = GUID_NULL;
    DWORD returned = 0;
    if (FAILED(props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &got, sizeof got, &returned)))
        return false;
    return returned >= sizeof got && got == category;
}

// Whether the pin carries (when connected) or offers a type of this major
// type; null takes any.
bool CarriesType(IPin* pin, const GUID* type)
{
    if (type == nullptr) return true;
    CMediaType connected;
    if (SUCCEEDED(pin->ConnectionMediaType(&connected))) return *connected.Type() == *type;
    com::ComPtr<IEnumMediaTypes> types;
    if (FAILED(pin->EnumMediaTypes(types.Put())) || !types) return false;
    for (;;) {
        AM_MEDIA_TYPE* mt = nullptr;
        ULONG fetched = 0;
        if (types->Next(1, &mt, &fetched) != S_OK || fetched != 1 || mt == nullptr) return false;
        bool match = mt->majortype == *type;
        DeleteMediaType(mt);
        if (match) return true;
    }
}

PIN_DIRECTION DirectionOf(IPin* pin)
{
    PIN_DIRECTION dir = PINDIR_INPUT;
    pin->QueryDirection(&dir);
    return dir;
}

bool Connected(IPin* pin)
{
    com::ComPtr<IPin> peer;
    return SUCCEEDED(pin->ConnectedTo(peer.Put())) && peer;
}

com::ComPtr<IUnknown> Identity(IUnknown* object)
{
    com::ComPtr<IUnknown> id;
    if (object != nullptr) object->QueryInterface(IID_IUnknown, id.PutVoid());
    return id;
}

// Looks for `riid` along connections from `filter` in one direction: each
// peer pin, then its filter, then on from there. Each filter is asked once.
HRESULT SearchFrom(IBaseFilter* filter, PIN_DIRECTION along, REFIID riid, void** ppint,
                   std::set<IUnknown*>& visited)
{
    for (const auto& pin : AllPins(filter)) {
        if (DirectionOf(pin.Get()) != along) continue;
        com::ComPtr<IPin> peer;
        if (FAILED(pin->ConnectedTo(peer.Put())) || !peer) continue;
        if (SUCCEEDED(peer->QueryInterface(riid, ppint))) return S_OK;
        com::ComPtr<IBaseFilter> next = PeerFilter(pin.Get());
        if (!next) continue;
        com::ComPtr<IUnknown> id = Identity(next.Get());
        if (!visited.insert(id.Get()).second) continue;
        if (SUCCEEDED(next->QueryInterface(riid, ppint))) return S_OK;
        // The next filter's other pins on that side, then beyond.
        for (const auto& other : AllPins(next.Get()))
            if (DirectionOf(other.Get()) == along && SUCCEEDED(other->QueryInterface(riid, ppint))) return S_OK;
        if (SUCCEEDED(SearchFrom(next.Get(), along, riid, ppint, visited))) return S_OK;
    }
    return E_NOINTERFACE;
}

class CCaptureGraphBuilder final : public CUnknown, public ICaptureGraphBuilder2 {
public:
    explicit CCaptureGraphBuilder(IUnknown* outer) : CUnknown("CCaptureGraphBuilder", outer) {}
    ~CCaptureGraphBuilder() override
    {
        if (m_graph != nullptr) m_graph->Release();
    }

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_ICaptureGraphBuilder2) return GetInterface(static_cast<ICaptureGraphBuilder2*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    // A builder works on one graph for its life.
    STDMETHODIMP SetFiltergraph(IGraphBuilder* pfg) override
    {
        if (pfg == nullptr) return E_POINTER;
        if (m_graph != nullptr) return E_UNEXPECTED;
        m_graph = pfg;
        m_graph->AddRef();
        return S_OK;
    }

    // Makes a graph when none was given.
    STDMETHODIMP GetFiltergraph(IGraphBuilder** ppfg) override
    {
        if (ppfg == nullptr) return E_POINTER;
        *ppfg = nullptr;
        if (m_graph == nullptr) {
            HRESULT hr = CreateFilterGraph(&m_graph);
            if (FAILED(hr)) return hr;
        }
        *ppfg = m_graph;
        m_graph->AddRef();
        return S_OK;
    }

    // Writing a capture file is the AVI writer's: not offered here.
    STDMETHODIMP SetOutputFileName(const GUID*, LPCOLESTR, IBaseFilter** ppf, IFileSinkFilter** ppSink) override
    {
        if (ppf != nullptr) *ppf = nullptr;
        if (ppSink != nullptr) *ppSink = nullptr;
        return E_NOTIMPL;
    }

    // With a pin category: the filter's pin of that category (and major
    // type) first, then the filter, then upstream (the device's crossbar
    // and tuner joined by mediums first) and downstream of it; a
    // filter without such a pin has nothing to find. Without a category:
    // the filter, its pins, then upstream and downstream. LOOK_UPSTREAM_ONLY
    // and LOOK_DOWNSTREAM_ONLY search only that way from the filter.
    STDMETHODIMP FindInterface(const GUID* pCategory, const GUID* pType, IBaseFilter* pf, REFIID riid,
                               void** ppint) override
    {
        if (ppint == nullptr || pf == nullptr) return E_POINTER;
        *ppint = nullptr;
        std::set<IUnknown*> visited{Identity(pf).Get()};
        if (pCategory != nullptr && *pCategory == LOOK_UPSTREAM_ONLY) {
            JoinDevice(pf);
            return SearchFrom(pf, PINDIR_INPUT, riid, ppint, visited) == S_OK ? S_OK : E_NOINTERFACE;
        }
        if (pCategory != nullptr && *pCategory == LOOK_DOWNSTREAM_ONLY)
            return SearchFrom(pf, PINDIR_OUTPUT, riid, ppint, visited) == S_OK ? S_OK : E_NOINTERFACE;

        if (pCategory != nullptr) {
            com::ComPtr<IPin> pin;
            for (const auto& p : AllPins(pf)) {
                if (CategoryIs(p.Get(), *pCategory) && CarriesType(p.Get(), pType)) {
                    pin = p;
                    break;
                }
            }
            if (!pin) return E_FAIL;
            if (SUCCEEDED(pin->QueryInterface(riid, ppint))) return S_OK;
            if (SUCCEEDED(pf->QueryInterface(riid, ppint))) return S_OK;
        } else {
            if (SUCCEEDED(pf->QueryInterface(riid, ppint))) return S_OK;
            for (const auto& p : AllPins(pf))
                if (SUCCEEDED(p->QueryInterface(riid, ppint))) return S_OK;
        }
        JoinDevice(pf);
        if (SearchFrom(pf, PINDIR_INPUT, riid, ppint, visited) == S_OK) return S_OK;
        if (SearchFrom(pf, PINDIR_OUTPUT, riid, ppint, visited) == S_OK) return S_OK;
        *ppint = nullptr;
        return E_NOINTERFACE;
    }

    // The source's pin (a pin, or a filter's unconnected output of the
    // category and type), through the compressor when there is one, into
    // the renderer, or rendered by the graph when none is given.
    STDMETHODIMP RenderStream(const GUID* pCategory, const GUID* pType, IUnknown* pSource,
                              IBaseFilter* pfCompressor, IBaseFilter* pfRenderer) override
    {
        if (pSource == nullptr) return E_POINTER;
        if (m_graph == nullptr) return E_UNEXPECTED;
        com::ComPtr<IPin> out;
        if (FAILED(pSource->QueryInterface(IID_IPin, out.PutVoid()))) {
            com::ComPtr<IBaseFilter> source;
            if (FAILED(pSource->QueryInterface(IID_IBaseFilter, source.PutVoid()))) return E_INVALIDARG;
            HRESULT hr = FindPin(source.Get(), PINDIR_OUTPUT, pCategory, pType, TRUE, 0, out.Put());
            if (FAILED(hr)) return hr;
        }
        if (pfCompressor != nullptr) {
            com::ComPtr<IPin> in;
            HRESULT hr = FindPin(pfCompressor, PINDIR_INPUT, nullptr, nullptr, TRUE, 0, in.Put());
            if (SUCCEEDED(hr)) hr = m_graph->Connect(out.Get(), in.Get());
            if (FAILED(hr)) return hr;
            hr = FindPin(pfCompressor, PINDIR_OUTPUT, nullptr, nullptr, TRUE, 0, out.Put());
            if (FAILED(hr)) return hr;
        }
        if (pfRenderer == nullptr) return m_graph->Render(out.Get());
        com::ComPtr<IPin> in;
        HRESULT hr = FindPin(pfRenderer, PINDIR_INPUT, nullptr, nullptr, TRUE, 0, in.Put());
        if (FAILED(hr)) return hr;
        return m_graph->Connect(out.Get(), in.Get());
    }

    // Every pin of the category (and type) on the filter, or on every
    // filter of the graph without one, that controls its stream: start
    // (null: now; MAXLONGLONG: never) and stop (null: now; MAXLONGLONG:
    // never). E_FAIL when no such pin exists, E_NOINTERFACE when none of
    // them controls its stream.
    STDMETHODIMP ControlStream(const GUID* pCategory, const GUID* pType, IBaseFilter* pFilter,
                               REFERENCE_TIME* pstart, REFERENCE_TIME* pstop, WORD wStartCookie,
                               WORD wStopCookie) override
    {
        std::vector<com::ComPtr<IBaseFilter>> filters;
        if (pFilter != nullptr) {
            filters.emplace_back(pFilter);
        } else {
            if (m_graph == nullptr) return E_UNEXPECTED;
            com::ComPtr<IEnumFilters> e;
            if (FAILED(m_graph->EnumFilters(e.Put())) || !e) return E_FAIL;
            for (;;) {
                com::ComPtr<IBaseFilter> f;
                ULONG fetched = 0;
                if (e->Next(1, f.Put(), &fetched) != S_OK || fetched != 1) break;
                filters.push_back(f);
            }
        }
        bool found = false, controlled = false;
        for (const auto& f : filters) {
            for (const auto& pin : AllPins(f.Get())) {
                if (DirectionOf(pin.Get()) != PINDIR_OUTPUT) continue;
                if (pCategory != nullptr && !CategoryIs(pin.Get(), *pCategory)) continue;
                if (!CarriesType(pin.Get(), pType)) continue;
                found = true;
                com::ComPtr<IAMStreamControl> control;
                if (FAILED(pin->QueryInterface(IID_IAMStreamControl, control.PutVoid())) || !control) continue;
                control->StartAt(pstart, wStartCookie);
                control->StopAt(pstop, FALSE, wStopCookie);
                controlled = true;
            }
        }
        if (!found) return E_FAIL;
        return controlled ? S_OK : E_NOINTERFACE;
    }

    // Preallocating and copying capture files belong to file capture,
    // which is not offered here.
    STDMETHODIMP AllocCapFile(LPCOLESTR, DWORDLONG) override { return E_NOTIMPL; }
    STDMETHODIMP CopyCaptureFile(LPOLESTR, LPOLESTR, int, IAMCopyCaptureFileProgress*) override { return E_NOTIMPL; }

    // The num-th pin (0 first) of that direction, category and major type
    // on a filter, or the pin itself when pSource is a pin that fits.
    STDMETHODIMP FindPin(IUnknown* pSource, PIN_DIRECTION pindir, const GUID* pCategory, const GUID* pType,
                         BOOL fUnconnected, int num, IPin** ppPin) override
    {
        if (pSource == nullptr || ppPin == nullptr) return E_POINTER;
        *ppPin = nullptr;
        auto fits = [&](IPin* pin) {
            if (DirectionOf(pin) != pindir) return false;
            if (pCategory != nullptr && !CategoryIs(pin, *pCategory)) return false;
            if (!CarriesType(pin, pType)) return false;
            return !(fUnconnected && Connected(pin));
        };
        com::ComPtr<IPin> asPin;
        if (SUCCEEDED(pSource->QueryInterface(IID_IPin, asPin.PutVoid())) && asPin) {
            if (num != 0 || !fits(asPin.Get())) return E_FAIL;
            *ppPin = asPin.Detach();
            return S_OK;
        }
        com::ComPtr<IBaseFilter> filter;
        if (FAILED(pSource->QueryInterface(IID_IBaseFilter, filter.PutVoid()))) return E_INVALIDARG;
        for (const auto& pin : AllPins(filter.Get())) {
            if (!fits(pin.Get())) continue;
            if (num-- == 0) {
                *ppPin = pin.Get();
                (*ppPin)->AddRef();
                return S_OK;
            }
        }
        return E_FAIL;
    }

private:
    // A device's crossbar and tuner are separate filters joined to its
    // capture filter by mediums: before looking upstream they are brought
    // into the graph, so their interfaces can be found there.
    void JoinDevice(IBaseFilter* filter)
    {
        if (m_graph != nullptr) JoinUpstreamByMedium(m_graph, filter);
    }

    IGraphBuilder* m_graph = nullptr;  // referenced; set once
};

}  // namespace

CUnknown* CreateCaptureGraphBuilderInstance(IUnknown* outer, HRESULT* phr)
{
    auto* builder = new (std::nothrow) CCaptureGraphBuilder(outer);
    if (builder == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
    return builder;
}

}  // namespace dshow
