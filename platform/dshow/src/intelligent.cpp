/*
 * Searches depth first, with backtracking, for filters that can join an output pin to a given
 * input or carry it to a renderer. Both entry points seed the set of used classes from the
 * output's own filter and hand over to a Builder, which calls itself for the outputs of each
 * filter it joins. Candidates come from the registry, filtered by the types the output offers and
 * sorted by merit. A branch that fails undoes its links and removes the filters it added before
 * the next one is tried, so the order of undoing matters throughout.
 */
#include "intelligent.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "com/objbase.h"
#include "dshow/basefilter.h"
#include "dshow/filtermapper.h"

namespace dshow::detail {

namespace {

struct TypePair {
    GUID major;
    GUID minor;
};

// Returns a counted snapshot in the filter's pin order, so callers can connect and disconnect pins
// while walking it. With freeOnly, a pin that reports a peer is left out; a pin whose direction
// cannot be read is left out in either case.
std::vector<com::ComPtr<IPin>> PinsOf(IBaseFilter* filter, PIN_DIRECTION direction, bool freeOnly)
{
    std::vector<com::ComPtr<IPin>> result;
    for (const auto& pin : AllPins(filter)) {
        PIN_DIRECTION dir;
        if (FAILED(pin->QueryDirection(&dir)) || dir != direction) continue;
        if (freeOnly) {
            com::ComPtr<IPin> peer;
            if (SUCCEEDED(pin->ConnectedTo(peer.Put())) && peer) continue;
        }
        result.push_back(pin);
    }
    return result;
}

com::ComPtr<IBaseFilter> FilterOf(IPin* pin)
{
    PIN_INFO info{};
    if (FAILED(pin->QueryPinInfo(&info))) return {};
    // QueryPinInfo hands out a counted pFilter. Attach takes over that reference without adding
    // another, so it is released exactly once.
    return com::ComPtr<IBaseFilter>::Attach(info.pFilter);
}

CLSID ClassOf(IBaseFilter* filter)
{
    // Stays GUID_NULL if the filter does not give its class.
    CLSID clsid = GUID_NULL;
    filter->GetClassID(&clsid);
    return clsid;
}

// The major and minor types an output pin offers; empty when it offers
// none (then any registered filter may take it).
std::vector<TypePair> OfferedTypes(IPin* out)
{
    std::vector<TypePair> types;
    com::ComPtr<IEnumMediaTypes> e;
    if (FAILED(out->EnumMediaTypes(e.Put())) || !e) return types;
    for (;;) {
        AM_MEDIA_TYPE* mt = nullptr;
        ULONG fetched = 0;
        if (e->Next(1, &mt, &fetched) != S_OK || fetched != 1 || mt == nullptr) break;
        // The GUIDs are copied out before the media type, which the enumerator allocated for us,
        // is freed.
        types.push_back({mt->majortype, mt->subtype});
        DeleteMediaType(mt);
    }
    return types;
}

// GUID_NULL on either side is a wildcard.
bool Matches(const GUID& registered, const GUID& offered)
{
    return registered == GUID_NULL || offered == GUID_NULL || registered == offered;
}

// Major and minor type must match within the same pair. A pin registered for video with a
// GUID_NULL minor type takes an offer of video/RGB24, but not one of audio/PCM. An empty list on
// either side says nothing about types, so the pin counts as fit and the real connection decides.
bool TakesAny(const RegFilterPin& pin, const std::vector<TypePair>& offered)
{
    if (offered.empty() || pin.mediaTypes.empty()) return true;
    for (const RegPinMediaType& r : pin.mediaTypes)
        for (const TypePair& o : offered)
            if (Matches(r.majorType, o.major) && Matches(r.minorType, o.minor)) return true;
    return false;
}

// Registered filters fit to take one of these types, highest merit first
// (the registry's order among equals). A filter that must have an output
// leaves out those without one.
std::vector<RegFilterInfo> Candidates(const std::vector<TypePair>& offered, bool needOutput,
                                      const std::set<std::string>& used)
{
    std::vector<RegFilterInfo> result;
    for (const CategoryEntry& e : EnumerateCategory(CLSID_LegacyAmFilterCategory)) {
        // Merit must lie strictly above MERIT_DO_NOT_USE; a filter exactly at that value is not
        // picked automatically.
        if (!e.hasFilterData || e.clsid == GUID_NULL || e.filter.merit <= MERIT_DO_NOT_USE) continue;
        if (used.count(win32::GuidToString(e.clsid)) != 0) continue;
        bool input = false, output = false;
        for (const RegFilterPin& pin : e.filter.pins) {
            // Output pins are only noted as present, as their types are not compared. One fitting
            // input is enough.
            if (pin.output)
                output = true;
            else if (TakesAny(pin, offered))
                input = true;
        }
        if (!input || (needOutput && !output)) continue;
        result.push_back(e.filter);
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const RegFilterInfo& a, const RegFilterInfo& b) { return a.merit > b.merit; });
    return result;
}

// A registered filter made and added to the graph under its friendly name.
com::ComPtr<IBaseFilter> AddRegistered(IFilterGraph* graph, const RegFilterInfo& info)
{
    com::ComPtr<IBaseFilter> filter;
    if (FAILED(CoCreateInstance(info.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.PutVoid())) ||
        !filter)
        return {};
    const std::u16string& name = info.friendlyName;
    // If the graph refuses the filter, the smart pointer drops the sole reference held here.
    if (FAILED(graph->AddFilter(filter.Get(), name.empty() ? nullptr : name.c_str()))) return {};
    return filter;
}

// Each pin keeps its own connection state, so both ends must be told; disconnecting one would
// leave the other believing it is still joined.
void Unlink(IPin* out, IPin* in)
{
    out->Disconnect();
    in->Disconnect();
}

// Carries the search for one request. The depth and the set of used classes travel as arguments,
// so every branch has its own view of its chain and nothing needs resetting on the way back.
class Builder {
public:
    explicit Builder(IFilterGraph* graph) : m_graph(graph) {}

    // Tries the direct connection, then puts one candidate after out and calls itself from that
    // candidate's outputs. On success the filters added stay in the graph; on failure they have
    // been removed.
    HRESULT Connect(IPin* out, IPin* in, int depth, std::set<std::string> used)
    {
        HRESULT direct = m_graph->ConnectDirect(out, in, nullptr);
        if (SUCCEEDED(direct)) return direct;
        // Depths 0 to 4 may add a filter and depth 5 tries only the direct connection, so at most
        // five filters come between the two original pins.
        if (depth >= kMaxChain) return direct;
        bool tried = false;
        for (const RegFilterInfo& info : Candidates(OfferedTypes(out), true, used)) {
            com::ComPtr<IBaseFilter> filter = AddRegistered(m_graph, info);
            if (!filter) continue;
            tried = true;
            // A copy for this candidate alone: its class is barred further down its own chain but
            // stays open to sibling branches.
            std::set<std::string> chain = used;
            chain.insert(win32::GuidToString(info.clsid));
            for (const auto& input : PinsOf(filter.Get(), PINDIR_INPUT, true)) {
                if (FAILED(m_graph->ConnectDirect(out, input.Get(), nullptr))) continue;
                for (const auto& output : PinsOf(filter.Get(), PINDIR_OUTPUT, true))
                    if (SUCCEEDED(Connect(output.Get(), in, depth + 1, chain))) return S_OK;
                // Frees out again, without which the next input or candidate could not be
                // connected to it.
                Unlink(out, input.Get());
            }
            m_graph->RemoveFilter(filter.Get());
        }
        // The direct error is kept when no candidate could be created and added, since it then
        // says more than the general code.
        return tried ? VFW_E_CANNOT_CONNECT : direct;
    }

    HRESULT Render(IPin* out, int depth, std::set<std::string> used, bool existingOnly)
    {
        // Depths 0 to 5 may each join a filter. A sixth filter is thus accepted only if it has no
        // free outputs, because rendering them would start at depth 6 and fail here.
        if (depth > kMaxChain) return VFW_E_CANNOT_RENDER;
        std::vector<com::ComPtr<IBaseFilter>> upstream = Upstream(out);
        // Filters already in the graph with a free input come first (never
        // one the stream comes from: that would make a loop).
        for (const auto& filter : GraphFilters()) {
            if (std::any_of(upstream.begin(), upstream.end(),
                            [&](const com::ComPtr<IBaseFilter>& u) { return com::SameObject(u.Get(), filter.Get()); }))
                continue;
            for (const auto& input : PinsOf(filter.Get(), PINDIR_INPUT, true)) {
                if (FAILED(m_graph->ConnectDirect(out, input.Get(), nullptr))) continue;
                HRESULT hr = RenderOutputs(filter.Get(), depth + 1, used, existingOnly);
                // A partial render is a success code too, so the first filter that carries at
                // least one stream on is kept and no fuller result is looked for.
                if (SUCCEEDED(hr)) return hr;
                // RenderOutputs has already undone what lay further down, so just this link is
                // left to break.
                Unlink(out, input.Get());
            }
        }
        if (existingOnly) return VFW_E_CANNOT_RENDER;
        // Candidates without an output are welcome here, unlike in Connect, because a renderer is
        // what ends the stream.
        for (const RegFilterInfo& info : Candidates(OfferedTypes(out), false, used)) {
            com::ComPtr<IBaseFilter> filter = AddRegistered(m_graph, info);
            if (!filter) continue;
            std::set<std::string> chain = used;
            chain.insert(win32::GuidToString(info.clsid));
            for (const auto& input : PinsOf(filter.Get(), PINDIR_INPUT, true)) {
                if (FAILED(m_graph->ConnectDirect(out, input.Get(), nullptr))) continue;
                HRESULT hr = RenderOutputs(filter.Get(), depth + 1, chain, existingOnly);
                if (SUCCEEDED(hr)) return hr;
                Unlink(out, input.Get());
            }
            m_graph->RemoveFilter(filter.Get());
        }
        return VFW_E_CANNOT_RENDER;
    }

private:
    // Every free output of a filter just joined rendered in turn. A filter
    // without free outputs ends the stream. One stream is enough; the
    // others that fail make the render partial. On failure what this call
    // added downstream is gone again.
    HRESULT RenderOutputs(IBaseFilter* filter, int depth, const std::set<std::string>& used, bool existingOnly)
    {
        std::vector<com::ComPtr<IPin>> outputs = PinsOf(filter, PINDIR_OUTPUT, true);
        // A renderer, or a filter of the graph whose streams go on already.
        if (outputs.empty()) return S_OK;
        int rendered = 0;
        bool partial = false;
        for (const auto& output : outputs) {
            HRESULT hr = Render(output.Get(), depth, used, existingOnly);
            if (SUCCEEDED(hr)) {
                ++rendered;
                // Passes a partial result from deeper down up to the first caller.
                if (hr == VFW_S_PARTIAL_RENDER) partial = true;
            } else {
                partial = true;
            }
        }
        // With two outputs, both rendered in full give S_OK, one failing gives
        // VFW_S_PARTIAL_RENDER and both failing give VFW_E_CANNOT_RENDER.
        if (rendered == 0) return VFW_E_CANNOT_RENDER;
        return partial ? VFW_S_PARTIAL_RENDER : S_OK;
    }

    // The pin's filter and every filter its inputs come from.
    static std::vector<com::ComPtr<IBaseFilter>> Upstream(IPin* out)
    {
        std::vector<com::ComPtr<IBaseFilter>> found;
        std::vector<com::ComPtr<IBaseFilter>> todo;
        if (com::ComPtr<IBaseFilter> f = FilterOf(out)) todo.push_back(f);
        while (!todo.empty()) {
            com::ComPtr<IBaseFilter> f = todo.back();
            todo.pop_back();
            // A filter can be reached through several inputs; skipping those already found avoids
            // repeated work and ends the walk even on a cycle.
            if (std::any_of(found.begin(), found.end(),
                            [&](const com::ComPtr<IBaseFilter>& g) { return com::SameObject(g.Get(), f.Get()); }))
                continue;
            found.push_back(f);
            // Asks for connected inputs as well as free ones, since the connected ones lead
            // upstream.
            for (const auto& input : PinsOf(f.Get(), PINDIR_INPUT, false))
                if (com::ComPtr<IBaseFilter> up = PeerFilter(input.Get())) todo.push_back(up);
        }
        return found;
    }

    // Collects the filters before the search changes the graph, as an enumerator goes out of step
    // once filters are added or removed.
    std::vector<com::ComPtr<IBaseFilter>> GraphFilters()
    {
        std::vector<com::ComPtr<IBaseFilter>> result;
        com::ComPtr<IEnumFilters> e;
        if (FAILED(m_graph->EnumFilters(e.Put())) || !e) return result;
        for (;;) {
            com::ComPtr<IBaseFilter> f;
            ULONG fetched = 0;
            if (e->Next(1, f.Put(), &fetched) != S_OK || fetched != 1) break;
            result.push_back(f);
        }
        return result;
    }

    // Borrowed from the caller; a Builder lives no longer than the call that made it.
    IFilterGraph* m_graph;
};

// Starts the used set with the class of the output's filter, so the search does not add a second
// one of it. If the class is unknown, GUID_NULL goes in, which bars nothing because Candidates
// skips that class anyway.
std::set<std::string> ChainOf(IPin* out)
{
    std::set<std::string> used;
    if (com::ComPtr<IBaseFilter> f = FilterOf(out)) used.insert(win32::GuidToString(ClassOf(f.Get())));
    return used;
}

}  // namespace

HRESULT ConnectIntelligently(IFilterGraph* graph, IPin* out, IPin* in)
{
    if (graph == nullptr || out == nullptr || in == nullptr) return E_POINTER;
    return Builder(graph).Connect(out, in, 0, ChainOf(out));
}

HRESULT RenderIntelligently(IFilterGraph* graph, IPin* out, bool existingOnly)
{
    if (graph == nullptr || out == nullptr) return E_POINTER;
    return Builder(graph).Render(out, 0, ChainOf(out), existingOnly);
}

}  // namespace dshow::detail
