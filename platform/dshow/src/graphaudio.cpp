// The graph's IBasicAudio: a volume or balance set goes to every filter of
// the graph that has IBasicAudio (each audio renderer); a read comes from
// the first. Without one the calls answer E_NOINTERFACE.
#include <new>

#include "dshow/graphcontrol.h"
#include "dshow/notypeinfo.h"
#include "graphplugins.h"

namespace dshow::detail {

namespace {

// Keeps no volume or balance of its own. The filters are looked up on every call, so one added to
// the graph later is reached without any notification.
class CBasicAudioDistributor final : public CUnknown, public CNoTypeInfo<IBasicAudio> {
public:
    CBasicAudioDistributor(IUnknown* owner, GraphAccess& graph) : CUnknown("CBasicAudioDistributor", owner), m_graph(graph)
    {
    }

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IBasicAudio) return GetInterface(static_cast<IBasicAudio*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    STDMETHODIMP put_Volume(LONG lVolume) override
    {
        return ToAll([&](IBasicAudio* a) { return a->put_Volume(lVolume); });
    }
    STDMETHODIMP get_Volume(LONG* plVolume) override
    {
        if (plVolume == nullptr) return E_POINTER;
        // The ComPtr holds a reference for the length of the call; an empty one means that no
        // filter offers the interface.
        com::ComPtr<IBasicAudio> audio = FirstWith<IBasicAudio>(m_graph, IID_IBasicAudio);
        return audio ? audio->get_Volume(plVolume) : E_NOINTERFACE;
    }
    STDMETHODIMP put_Balance(LONG lBalance) override
    {
        return ToAll([&](IBasicAudio* a) { return a->put_Balance(lBalance); });
    }
    STDMETHODIMP get_Balance(LONG* plBalance) override
    {
        if (plBalance == nullptr) return E_POINTER;
        com::ComPtr<IBasicAudio> audio = FirstWith<IBasicAudio>(m_graph, IID_IBasicAudio);
        return audio ? audio->get_Balance(plBalance) : E_NOINTERFACE;
    }

private:
    // The first failure, else S_OK.
    template <typename F>
    HRESULT ToAll(F call)
    {
        // Collected before the first call, with a reference to each, so the loop works on a fixed
        // list.
        std::vector<com::ComPtr<IBasicAudio>> all = AllWith<IBasicAudio>(m_graph, IID_IBasicAudio);
        if (all.empty()) return E_NOINTERFACE;
        HRESULT result = S_OK;
        for (const auto& audio : all) {
            HRESULT hr = call(audio.Get());
            // A failure does not end the loop, so the remaining renderers still get the value.
            // With S_OK, E_FAIL, E_INVALIDARG in turn, all three are called and E_FAIL is
            // returned.
            if (FAILED(hr) && SUCCEEDED(result)) result = hr;
        }
        return result;
    }

    // Not owned: the graph has to outlive this object.
    GraphAccess& m_graph;
};

}  // namespace

CUnknown* CreateBasicAudioDistributor(IUnknown* owner, GraphAccess& graph)
{
    // Gives null when memory runs out instead of throwing, so the result needs a check before use.
    return new (std::nothrow) CBasicAudioDistributor(owner, graph);
}

}  // namespace dshow::detail
