// The graph manager's plug-in distributors: objects that give one
// application interface of the graph (IVideoWindow, IBasicAudio, ...) by
// passing its calls on to the filters of the graph that have it. Internal
// to the graph manager.
//
// Each distributor is aggregated in the graph: its IUnknown is the graph's,
// and the graph makes it the first time its interface is asked for and
// deletes it with the graph. A new graph-level interface is a new file with
// its distributor and one line in the graph's table (filtergraph.cpp).
#pragma once

#include <functional>
#include <vector>

#include "com/cunknown.h"
#include "dshow/interfaces.h"

namespace dshow::detail {

// What a distributor sees of its graph.
class GraphAccess {
public:
    // The graph's filters, each with a reference, in the order they were
    // added.
    virtual std::vector<com::ComPtr<IBaseFilter>> Filters() = 0;
    virtual FILTER_STATE GraphState() = 0;
    // The stream time reached: running, the clock's now less the start;
    // paused, where the pause caught it; stopped, 0.
    virtual REFERENCE_TIME StreamTime() = 0;
    // Calls `move` (a seek of the graph's sources) with the graph paused if
    // it runs, then starts the stream time again from 0 (the sources deliver
    // from the new place with times from 0) and runs again if it ran.
    virtual HRESULT Reposition(const std::function<HRESULT()>& move) = 0;

protected:
    ~GraphAccess() = default;
};

// A distributor that follows the graph's stops: told after the filters
// stopped, with the stream time they had reached.
class StopListener {
public:
    virtual void GraphStopped(REFERENCE_TIME reached) = 0;

protected:
    ~StopListener() = default;
};

// Makes a distributor aggregated in `owner` (the graph's IUnknown).
using DistributorFactory = CUnknown* (*)(IUnknown* owner, GraphAccess& graph);

// The first filter of the graph that gives `iid`, with that interface.
template <typename T>
com::ComPtr<T> FirstWith(GraphAccess& graph, REFIID iid)
{
    for (const auto& f : graph.Filters()) {
        com::ComPtr<T> found;
        if (SUCCEEDED(f->QueryInterface(iid, found.PutVoid())) && found) return found;
    }
    return {};
}

// Every filter of the graph that gives `iid`.
template <typename T>
std::vector<com::ComPtr<T>> AllWith(GraphAccess& graph, REFIID iid)
{
    std::vector<com::ComPtr<T>> result;
    for (const auto& f : graph.Filters()) {
        com::ComPtr<T> found;
        if (SUCCEEDED(f->QueryInterface(iid, found.PutVoid())) && found) result.push_back(found);
    }
    return result;
}

CUnknown* CreateVideoWindowDistributor(IUnknown* owner, GraphAccess& graph);
CUnknown* CreateBasicAudioDistributor(IUnknown* owner, GraphAccess& graph);
CUnknown* CreateSeekingDistributor(IUnknown* owner, GraphAccess& graph);

}  // namespace dshow::detail
