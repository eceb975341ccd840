// Joining a device's filters by their mediums (dshow/ks.h).
#include <vector>

#include "com/objbase.h"
#include "dshow/basefilter.h"
#include "dshow/filtermapper.h"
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

bool Shares(const std::vector<KSPIN_MEDIUM>& a, const std::vector<KSPIN_MEDIUM>& b)
{
    for (const KSPIN_MEDIUM& x : a)
        for (const KSPIN_MEDIUM& y : b)
            if (SameMedium(x, y)) return true;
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

HRESULT Join(IFilterGraph* graph, IBaseFilter* filter, int depth)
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
                joined = true;
                result = S_OK;
                break;
            }
        }
        if (joined) continue;

        for (const CLSID* category : {&AM_KSCATEGORY_CROSSBAR, &AM_KSCATEGORY_TVTUNER}) {
            for (const CategoryEntry& entry : EnumerateCategory(*category)) {
                if (entry.clsid == GUID_NULL) continue;
                com::ComPtr<IBaseFilter> candidate;
                if (FAILED(CoCreateInstance(entry.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                            candidate.PutVoid())))
                    continue;
                com::ComPtr<IPin> output = MatchingOutput(candidate.Get(), wanted);
                if (!output) continue;
                if (FAILED(graph->AddFilter(candidate.Get(), entry.friendlyName.c_str()))) continue;
                if (FAILED(graph->ConnectDirect(output.Get(), input.Get(), nullptr))) {
                    graph->RemoveFilter(candidate.Get());
                    continue;
                }
                Join(graph, candidate.Get(), depth + 1);
                joined = true;
                result = S_OK;
                break;
            }
            if (joined) break;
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
    return Join(graph, filter, 0);
}

}  // namespace dshow
