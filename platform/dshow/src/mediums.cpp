// Joining a device's filters by their mediums (dshow/ks.h).
#include <vector>

#include "com/cunknown.h"
#include "com/objbase.h"
#include "com/oleauto.h"
#include "dshow/basefilter.h"
#include "dshow/devenum.h"
#include "dshow/ks.h"

namespace dshow {

namespace {

std::vector<com::ComPtr<IPin>> PinsOf(IBaseFilter* filter, PIN_DIRECTION direction)
{
    std::vector<com::ComPtr<IPin>> result;
    for (int i = 0;; ++i) {
        com::ComPtr<IPin> pin = FindPinByDirection(filter, direction, i);
        if (!pin) break;
        result.push_back(pin);
    }
    return result;
}

bool Connected(IPin* pin)
{
    com::ComPtr<IPin> peer;
    return pin->ConnectedTo(peer.Put()) == S_OK;
}

// The standard medium (KSMEDIUMSETID_Standard) says a pin is wired to
// nothing in particular: it joins nothing.
const GUID kStandardMediums = {0x4747B320, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};

bool Shares(const std::vector<KSPIN_MEDIUM>& a, const std::vector<KSPIN_MEDIUM>& b)
{
    for (const KSPIN_MEDIUM& x : a)
        for (const KSPIN_MEDIUM& y : b)
            if (x.Set != kStandardMediums && SameMedium(x, y)) return true;
    return false;
}

// An unconnected output pin of `filter` sharing a medium with `wanted`.
com::ComPtr<IPin> MatchingOutput(IBaseFilter* filter, const std::vector<KSPIN_MEDIUM>& wanted)
{
    for (const auto& pin : PinsOf(filter, PINDIR_OUTPUT))
        if (!Connected(pin.Get()) && Shares(PinMediums(pin.Get()), wanted)) return pin;
    return {};
}

std::vector<com::ComPtr<IBaseFilter>> FiltersOf(IFilterGraph* graph)
{
    std::vector<com::ComPtr<IBaseFilter>> result;
    com::ComPtr<IEnumFilters> filters;
    if (FAILED(graph->EnumFilters(filters.Put())) || !filters) return result;
    IBaseFilter* next = nullptr;
    while (filters->Next(1, &next, nullptr) == S_OK) result.push_back(com::ComPtr<IBaseFilter>::Attach(next));
    return result;
}

// The upstream filters registered for devices, in category order, each
// made from its category entry (its moniker, so that a filter serving many
// devices learns from the entry's property bag which one it is) the first
// time a join looks at it, and at most once per join: making one may load
// its device.
class Candidates {
public:
    struct Candidate {
        com::ComPtr<IMoniker> moniker;
        bool made = false;
        com::ComPtr<IBaseFilter> filter;  // null when it could not be made, or once in the graph
        std::u16string name;
    };

    std::vector<Candidate>& All()
    {
        if (!m_listed) List();
        return m_all;
    }

    static IBaseFilter* Filter(Candidate& candidate)
    {
        if (!candidate.made) {
            candidate.made = true;
            // A device not there now is no candidate.
            if (FAILED(candidate.moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, candidate.filter.PutVoid())))
                candidate.filter.Reset();
            else
                candidate.name = FriendlyName(candidate.moniker.Get());
        }
        return candidate.filter.Get();
    }

private:
    void List()
    {
        m_listed = true;
        HRESULT hr = S_OK;
        CUnknown* made = CreateSystemDeviceEnumInstance(nullptr, &hr);
        if (made == nullptr) return;
        com::ComPtr<ICreateDevEnum> enumerator;
        made->NonDelegatingAddRef();
        if (SUCCEEDED(hr)) made->NonDelegatingQueryInterface(IID_ICreateDevEnum, enumerator.PutVoid());
        made->NonDelegatingRelease();
        if (!enumerator) return;
        for (const CLSID* category : {&AM_KSCATEGORY_CROSSBAR, &AM_KSCATEGORY_TVTUNER}) {
            com::ComPtr<IEnumMoniker> monikers;
            if (enumerator->CreateClassEnumerator(*category, monikers.Put(), 0) != S_OK || !monikers) continue;
            IMoniker* next = nullptr;
            while (monikers->Next(1, &next, nullptr) == S_OK) {
                Candidate candidate;
                candidate.moniker = com::ComPtr<IMoniker>::Attach(next);
                m_all.push_back(std::move(candidate));
            }
        }
    }

    static std::u16string FriendlyName(IMoniker* moniker)
    {
        com::ComPtr<IPropertyBag> bag;
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid()))) return {};
        VARIANT name;
        VariantInit(&name);
        name.vt = VT_BSTR;
        std::u16string text;
        if (SUCCEEDED(bag->Read(u"FriendlyName", &name, nullptr)) && name.vt == VT_BSTR && name.bstrVal != nullptr)
            text.assign(name.bstrVal, SysStringLen(name.bstrVal));
        VariantClear(&name);
        return text;
    }

    bool m_listed = false;
    std::vector<Candidate> m_all;
};

HRESULT Join(IFilterGraph* graph, IBaseFilter* filter, int depth, Candidates& candidates)
{
    // A device has a tuner before a crossbar before its capture filter; a
    // deeper chain is a registry that wires pins in a loop.
    if (depth > 8) return S_FALSE;
    HRESULT result = S_FALSE;
    for (const auto& input : PinsOf(filter, PINDIR_INPUT)) {
        if (Connected(input.Get())) continue;
        std::vector<KSPIN_MEDIUM> wanted = PinMediums(input.Get());
        if (wanted.empty()) continue;

        // A filter of the device already in the graph first (one tuner
        // feeds both the crossbar's video and audio inputs).
        bool joined = false;
        for (const auto& present : FiltersOf(graph)) {
            com::ComPtr<IPin> output = MatchingOutput(present.Get(), wanted);
            if (output && SUCCEEDED(graph->ConnectDirect(output.Get(), input.Get(), nullptr))) {
                // Its own upstream pins are completed in turn.
                Join(graph, present.Get(), depth + 1, candidates);
                joined = true;
                result = S_OK;
                break;
            }
        }
        if (joined) continue;

        for (Candidates::Candidate& candidate : candidates.All()) {
            IBaseFilter* made = Candidates::Filter(candidate);
            if (made == nullptr) continue;
            com::ComPtr<IPin> output = MatchingOutput(made, wanted);
            if (!output) continue;
            if (FAILED(graph->AddFilter(made, candidate.name.c_str()))) continue;
            if (FAILED(graph->ConnectDirect(output.Get(), input.Get(), nullptr))) {
                graph->RemoveFilter(made);
                continue;
            }
            com::ComPtr<IBaseFilter> added = std::move(candidate.filter);
            Join(graph, added.Get(), depth + 1, candidates);
            result = S_OK;
            break;
        }
    }
    return result;
}

}  // namespace

std::vector<KSPIN_MEDIUM> PinMediums(IPin* pin)
{
    std::vector<KSPIN_MEDIUM> result;
    com::ComPtr<IKsPin> ks;
    if (pin == nullptr || FAILED(pin->QueryInterface(IID_IKsPin, ks.PutVoid()))) return result;
    KSMULTIPLE_ITEM* list = nullptr;
    if (FAILED(ks->KsQueryMediums(&list)) || list == nullptr) return result;
    // Only what the list's own size covers.
    const size_t room = list->Size >= sizeof(KSMULTIPLE_ITEM) ? (list->Size - sizeof(KSMULTIPLE_ITEM)) / sizeof(KSPIN_MEDIUM) : 0;
    const auto* mediums = reinterpret_cast<const KSPIN_MEDIUM*>(list + 1);
    for (size_t i = 0; i < list->Count && i < room; ++i) result.push_back(mediums[i]);
    CoTaskMemFree(list);
    return result;
}

HRESULT JoinUpstreamByMedium(IFilterGraph* graph, IBaseFilter* filter)
{
    if (graph == nullptr || filter == nullptr) return E_POINTER;
    Candidates candidates;
    return Join(graph, filter, 0, candidates);
}

}  // namespace dshow
