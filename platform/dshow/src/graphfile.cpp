// Rendering a file: the file source ("File Source (Async)", served by the
// playback filters' server) added under the file's name, then each of its
// output pins rendered by intelligent connection (splitter, decoders,
// renderers).
#include "graphfile.h"

#include <vector>

#include "com/objbase.h"
#include "dshow/basefilter.h"
#include "dshow/errors.h"
#include "dshow/playback.h"

namespace dshow::detail {

HRESULT AddFileSource(IGraphBuilder* graph, LPCWSTR file, LPCWSTR name, IBaseFilter** source)
{
    if (source == nullptr) return E_POINTER;
    *source = nullptr;
    if (file == nullptr || *file == 0) return E_INVALIDARG;
    com::ComPtr<IBaseFilter> filter;
    HRESULT hr = CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.PutVoid());
    if (FAILED(hr)) return hr;
    com::ComPtr<IFileSourceFilter> loader;
    hr = filter->QueryInterface(IID_IFileSourceFilter, loader.PutVoid());
    if (FAILED(hr)) return hr;
    // Opened before it joins the graph: a file that is not there leaves
    // nothing behind.
    hr = loader->Load(file, nullptr);
    if (FAILED(hr)) return hr;
    hr = graph->AddFilter(filter.Get(), name != nullptr ? name : file);
    if (FAILED(hr)) return hr;
    *source = filter.Detach();
    return S_OK;
}

namespace {

std::vector<com::ComPtr<IBaseFilter>> FiltersOf(IGraphBuilder* graph)
{
    std::vector<com::ComPtr<IBaseFilter>> filters;
    com::ComPtr<IEnumFilters> all;
    if (FAILED(graph->EnumFilters(all.Put())) || !all) return filters;
    com::ComPtr<IBaseFilter> filter;
    while (all->Next(1, filter.Put(), nullptr) == S_OK) filters.push_back(filter);
    return filters;
}

}  // namespace

HRESULT RenderFile(IGraphBuilder* graph, LPCWSTR file)
{
    const std::vector<com::ComPtr<IBaseFilter>> before = FiltersOf(graph);
    com::ComPtr<IBaseFilter> source;
    HRESULT hr = AddFileSource(graph, file, nullptr, source.Put());
    if (FAILED(hr)) return hr;

    std::vector<com::ComPtr<IPin>> outputs;
    for (const auto& pin : AllPins(source.Get())) {
        PIN_DIRECTION dir = PINDIR_INPUT;
        if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == PINDIR_OUTPUT) outputs.push_back(pin);
    }
    int rendered = 0;
    bool partial = false;
    HRESULT firstFailure = VFW_E_CANNOT_RENDER;
    for (const auto& pin : outputs) {
        hr = graph->Render(pin.Get());
        if (SUCCEEDED(hr)) {
            ++rendered;
            if (hr == VFW_S_PARTIAL_RENDER) partial = true;
        } else if (firstFailure == VFW_E_CANNOT_RENDER) {
            firstFailure = hr;
        }
    }
    if (rendered == 0) {
        // Nothing to play: what came in for the file goes again.
        for (const auto& filter : FiltersOf(graph)) {
            bool old = false;
            for (const auto& b : before) old = old || b.Get() == filter.Get();
            if (!old) graph->RemoveFilter(filter.Get());
        }
        return firstFailure;
    }
    return partial || rendered < static_cast<int>(outputs.size()) ? VFW_S_PARTIAL_RENDER : S_OK;
}

}  // namespace dshow::detail
